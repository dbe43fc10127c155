#pragma once

#include "core/message_router.h"

#include "files/file_access.h"
#include "core/serial_queue.h"
#include "core/task_scope.h"
#include "files/part_writer.h"
#include "files/paths.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <set>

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
// Each phone's receive is in one phase at a time (see Phase); one function puts it back to
// idle. Every disk operation (preparing the partial file, each block, closing, the final
// rename) runs on one disk queue in the order requested, so the event loop never waits on
// the disk and a partial file's length is only read after every earlier write and close of
// it has finished. Blocks keep arriving on the event loop whatever the disk does: what an
// upload has not yet written stays within kPendingLimit, and an upload whose disk falls
// further behind fails like one whose stream never opened, keeping what was written for a
// resume.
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
    // Bytes of all uploads waiting on the disk queue at once; an upload holds the rest of
    // its backlog itself until the disk catches up.
    static constexpr qint64 kDiskQueueBudget = 16'777'216;

    struct Hooks {
        // The connection type of the first open channel ("direct", "relay", "unknown", "").
        std::function<QString()> connTypeRaw;
        // How a share is named in log lines (its remark, else its folder's last segment).
        std::function<QString(const ShareRef&)> shareName;
        // A broken peer also stops counting as downloading.
        std::function<void(const QString& clientId)> forgetDownload;
    };

    enum class Phase {
        idle,       // no receive: the next "file:upload" may start one
        deciding,   // "file:conflict" went out; waiting for the phone's decision
        skipping,   // the phone chose "skip": blocks are dropped until "file-complete"
        opening,    // the partial file is being prepared; blocks are held in `pending`
        receiving,  // the partial file is open; blocks go to `writer`
    };

    struct RecvState {
        Phase phase = Phase::idle;
        // "file-complete" came before the partial file was open: opening finishes the upload.
        bool completeEarly = false;
        std::optional<QString> fileName;  // set in every phase but idle
        std::optional<QString> requestId; // outlives the receive: late replies still carry it
        std::optional<QString> saveAs;
        bool overwrite = false;
        bool wantProgress = false;
        qint64 expected = 0;
        qint64 received = 0;
        qint64 startMs = 0;
        qint64 startOffset = 0;
        qint64 loggedAt = 0;
        qint64 overflowBytes = 0;
        // Where the file goes, as the request named it.
        QString subPath;
        std::optional<ShareRef> share;
        bool backup = false;
        std::optional<QString> partFile;
        std::shared_ptr<PartWriter> writer;
        std::shared_ptr<TransferItem> item;
        QList<QByteArray> pending;
        qint64 pendingBytes = 0;
        std::optional<qint64> lastActivity;
        std::unique_ptr<ClockTimer> progressTimer;
        // Bumped whenever the receive is filled or reset: a step that resumes after a wait
        // and finds another number belongs to a receive that no longer exists.
        quint64 generation = 0;
    };

    // Starts the 30-second stall watchdog on the clock of `access`.
    UploadReceiver(FileAccess& access, FileBrowser& browser, BackupService& backup, TransferLog& transfers, Hooks hooks,
                   QObject* parent = nullptr);
    // Finishes every disk operation handed over: received bytes are never lost at exit.
    ~UploadReceiver() override;

    QHash<QString, std::shared_ptr<RecvState>> recvStates;

    // ---- Entry points of the dispatcher (they start the coroutines below) ----
    void handleFileUpload(const QString& clientId, const QJsonObject& message);
    void handleConflictResolve(const QString& clientId, const QJsonObject& message);
    void handleFileComplete(const QString& clientId);
    // Every binary block that is not a control message. Never waits.
    void _onBinary(const QString& clientId, const QByteArray& bytes);

    QCoro::Task<> _handleFileUpload(QString clientId, QJsonObject request);
    QCoro::Task<> _handleConflictResolve(QString clientId, QJsonObject request);
    QCoro::Task<> _beginUpload(QString clientId, qint64 reqOffset = 0, std::optional<QString> saveAs = std::nullopt);
    QCoro::Task<> _finalizeUpload(QString clientId);

    // A name not yet taken in the peer's target folder: "{base} ({n}){ext}" (looked up on
    // the disk queue).
    QCoro::Task<QString> _autoRename(QString clientId, QString name);
    void _startProgressReport(const QString& clientId);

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

    // The queue every disk operation of the receiver runs on.
    SerialQueue& disk() { return m_disk; }
    // Completes once every disk operation requested so far has finished.
    QCoro::Task<> drained();

private:
    // What a failed step reports: empty when it went through, else the text to log.
    using Failure = std::optional<QString>;

    std::optional<QString> _targetDir(const QString& clientId, const RecvState& state);
    bool _current(const QString& clientId, const std::shared_ptr<RecvState>& state, quint64 generation) const;
    // Back to idle: the one place a receive ends. The request id stays for late replies
    // unless the whole state is forgotten.
    void _reset(RecvState& state, bool keepRequestId = true);
    // The row of this record changed, or the list when there is none.
    void _rowChanged(const std::shared_ptr<TransferItem>& item);
    QCoro::Task<Failure> _openPart(QString clientId, std::shared_ptr<RecvState> st, qint64 reqOffset);
    void _holdPending(const QString& clientId, RecvState& st, const QByteArray& bytes);
    void _write(const QString& clientId, RecvState& st, const QByteArray& bytes);
    void _abortReceive(const QString& clientId, RecvState& st, const QString& name, const std::optional<QString>& reason);
    void _stopProgressReport(RecvState& state);
    void _closeWriter(const QString& clientId, std::shared_ptr<PartWriter> writer, bool logOutcome);
    void _ack(const QString& clientId, const std::optional<QString>& fileName, const QJsonValue& requestId, bool success,
              const std::optional<QString>& reason, const std::optional<QString>& finalName = std::nullopt);
    void _sendProgress(const QString& clientId, const std::optional<QString>& fileName,
                       const std::optional<QString>& requestId, qint64 received, qint64 expected);
    QString _connType() const;

    FileAccess& m_access;
    FileBrowser& m_browser;
    BackupService& m_backup;
    TransferLog& m_transfers;
    Hooks m_hooks;
    Paths::Style m_style;
    // Writers whose file is still open, so that none is forgotten when the receiver goes.
    std::set<std::shared_ptr<PartWriter>> m_openWriters;
    std::unique_ptr<ClockTimer> m_watchdog;
    SerialQueue m_disk;  // destroyed after m_tasks, running what was handed over
    TaskScope m_tasks;   // last
};
