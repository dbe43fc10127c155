#pragma once

#include "core/message_router.h"

#include "files/file_access.h"
#include "files/paths.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

class BackupService;
class ClockTimer;
class FileBrowser;
class TransferLog;
struct TransferItem;

// Files that phones upload: "file:upload", "file:conflict-resolve", "file-complete" and the
// binary blocks between them. Bytes go into "{name}.p2p.part" beside the target so that an
// interrupted upload resumes from the partial file's length; the final rename never replaces
// an existing file unless the phone chose to overwrite it.
//
// Every disk operation (preparing the partial file, each block, closing, the final rename)
// runs on one worker thread in the order requested, so the event loop never waits on the
// disk, and a partial file's length is only read after every earlier write and close of it
// has finished. The loop waits only when the disk falls far behind the channel (more than
// kMaxQueuedBytes not yet written), which bounds the memory an upload can take.
class UploadReceiver : public QObject {
    Q_OBJECT
public:
    // The messages this area serves, registered with the controller's router.
    void registerHandlers(MessageRouter& router);
    static constexpr qint64 kPendingLimit = 67'108'864;
    static constexpr qint64 kProgressLogStep = 8'388'607;
    static constexpr qint64 kReportPeriodMs = 1'000;
    static constexpr qint64 kStallLimitMs = 60'000;
    static constexpr qint64 kWatchdogPeriodMs = 30'000;
    static constexpr qint64 kMaxQueuedBytes = 16'777'216;

    struct Hooks {
        // The connection type of the first open channel ("direct", "relay", "unknown", "").
        std::function<QString()> connTypeRaw;
        // How a share is named in log lines (its remark, else its folder's last segment).
        std::function<QString(const ShareRef&)> shareName;
        // A broken peer also stops counting as downloading.
        std::function<void(const QString& clientId)> forgetDownload;
    };

    struct PartSink;  // the open partial file; touched only on the worker
    class DiskWorker;

    struct RecvState {
        std::optional<QString> partFile;
        std::shared_ptr<PartSink> sink;
        std::shared_ptr<TransferItem> item;
        qint64 expected = 0;
        qint64 received = 0;
        qint64 startMs = 0;
        qint64 startOffset = 0;
        qint64 loggedAt = 0;
        std::optional<QString> fileName;  // set = a receive is in progress
        std::optional<QString> requestId;
        QString subPath;
        std::optional<QString> saveAs;
        bool overwrite = false;
        bool conflictPending = false;
        bool skipping = false;
        bool completeRequested = false;
        std::optional<qint64> lastActivity;
        std::optional<ShareRef> share;
        bool backup = false;
        QList<QByteArray> pending;
        qint64 pendingBytes = 0;
        qint64 overflowBytes = 0;
        bool wantProgress = false;
        std::unique_ptr<ClockTimer> progressTimer;
        // Bumped whenever the receive is filled or reset: a step that resumes after a wait
        // and finds another number belongs to a receive that no longer exists.
        quint64 generation = 0;
    };

    // Starts the 30-second stall watchdog on the clock of `access`.
    UploadReceiver(FileAccess& access, FileBrowser& browser, BackupService& backup, TransferLog& transfers, Hooks hooks,
                   QObject* parent = nullptr);
    // Finishes every queued disk operation: received bytes are never lost at exit.
    ~UploadReceiver() override;

    QHash<QString, std::shared_ptr<RecvState>> recvStates;

    // ---- Entry points of the dispatcher (they start the coroutines below) ----
    void handleFileUpload(const QString& clientId, const QJsonObject& message);
    void handleConflictResolve(const QString& clientId, const QJsonObject& message);
    void handleFileComplete(const QString& clientId);
    // Every binary block that is not a control message.
    void _onBinary(const QString& clientId, const QByteArray& bytes);

    QCoro::Task<> _handleFileUpload(QString clientId, QJsonObject request);
    QCoro::Task<> _handleConflictResolve(QString clientId, QJsonObject request);
    QCoro::Task<> _beginUpload(QString clientId, qint64 reqOffset = 0, std::optional<QString> saveAs = std::nullopt);
    QCoro::Task<> _finalizeUpload(QString clientId);

    // A name not yet taken in the peer's target folder: "{base} ({n}){ext}".
    QString _autoRename(const QString& clientId, const QString& name);
    void _startProgressReport(const QString& clientId);
    void _stopProgressReport(RecvState& state);

    void _checkRecvTimeouts();
    // The phone is gone or stalled: its records fail, its partial file stays for a resume.
    void _cleanupBrokenTransfers(const QString& clientId);
    void _clearAllRecvStates();
    // The peer's entry goes (after `_cleanupBrokenTransfers`, when the peer is dropped).
    void forgetPeer(const QString& clientId);
    // An entry counts as a running transfer whatever its state.
    bool hasState(const QString& clientId) const { return recvStates.contains(clientId); }

    QString _fmtSpeed(qint64 bytes, qint64 startMs) const;
    static QString formatSpeed(qint64 bytes, qint64 elapsedMs);
    // The first "{base} ({n}){ext}" that names nothing in `folder`.
    static QString freeName(Paths::Style style, const QString& folder, const QString& name);

    // Completes once every disk operation requested so far has finished.
    QCoro::Task<> drained();

private:
    std::optional<QString> _targetDir(const QString& clientId, const RecvState& state);
    bool _current(const QString& clientId, const std::shared_ptr<RecvState>& state, quint64 generation) const;
    void _resetReceive(RecvState& state);
    void _resetCompletely(RecvState& state);
    void _closeSink(const QString& clientId, std::shared_ptr<PartSink> sink, bool logOutcome);
    void _ack(const QString& clientId, const std::optional<QString>& fileName, const QJsonValue& requestId, bool success,
              const std::optional<QString>& reason, const std::optional<QString>& finalName = std::nullopt);
    void _sendProgress(const QString& clientId, const RecvState& state);
    QString _connType() const;

    FileAccess& m_access;
    FileBrowser& m_browser;
    BackupService& m_backup;
    TransferLog& m_transfers;
    Hooks m_hooks;
    Paths::Style m_style;
    std::unique_ptr<DiskWorker> m_disk;
    std::unique_ptr<ClockTimer> m_watchdog;
};
