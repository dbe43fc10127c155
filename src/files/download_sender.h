#pragma once

#include "core/message_router.h"
#include "core/task_scope.h"

#include "files/file_access.h"
#include "media/moov_layout.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <memory>
#include <utility>
#include <vector>

#include <QCoroTask>

class FileBrowser;
class TransferLog;
struct TransferItem;

// What a download needs from a phone's connection, keyed by the phone's client id. The host
// implements it over its peer sessions; tests use a fake. Control messages go through
// FileAccess::outbox(), which must reach the same channel in call order.
class DownloadChannel {
public:
    virtual ~DownloadChannel() = default;
    virtual bool hasSession(const QString& clientId) const = 0;
    // The session has a data channel and it is open.
    virtual bool channelOpen(const QString& clientId) const = 0;
    // Bytes queued on the data channel; 0 without a session or channel.
    virtual qint64 bufferedAmount(const QString& clientId) const = 0;
    // Completes once the channel holds at most `threshold` queued bytes, or the session or
    // its open channel is gone (at once when either holds already). It may also complete
    // early: the caller looks again.
    virtual QCoro::Task<> waitBufferedLow(const QString& clientId, qint64 threshold) = 0;
    // The largest message the phone accepts (65536 when it states none); 0 or less = no limit.
    virtual qint64 maxMessageSize(const QString& clientId) const = 0;
    // One binary message; dropped silently without an open channel.
    virtual void sendBinary(const QString& clientId, const QByteArray& bytes) = 0;
    // Completes when `bytes` more may be sent at the session's pace (at once without session).
    virtual QCoro::Task<> waitSendPermit(const QString& clientId, qint64 bytes) = 0;
    // The connection type of a phone with an open channel ("direct", "relay", ...), or "".
    virtual QString connTypeRaw() const = 0;
};

// Sends PC files to phones over their data channels ("file:download", and the wall's
// downloads): resume from an offset or from ranges the phone holds, MP4 index first for
// playback while downloading, and seeking during playback. One send per phone at a time;
// sends to different phones interleave on the event loop. Reads run on workers, one chunk
// ahead of the channel at most, so a file never sits in memory whole.
class DownloadSender : public QObject {
    Q_OBJECT
public:
    // The messages this area serves, registered with the controller's router.
    void registerHandlers(MessageRouter& router);
    static constexpr qint64 kChunk = 262'144;
    static constexpr qint64 kMaxBuffered = 2'097'152;
    static constexpr qint64 kSeekWindow = 8'388'608;
    static constexpr qint64 kProgressLogStep = 2'097'151;

    // Half-open byte ranges [first, second).
    using Range = std::pair<qint64, qint64>;
    using Ranges = std::vector<Range>;

    DownloadSender(FileAccess& access, FileBrowser& browser, TransferLog& transfers, DownloadChannel& channel,
                   QObject* parent = nullptr);
    ~DownloadSender() override;

    // Phones with a send running; pending seek positions; the count at which progress was
    // last logged (one value for all sends, reset whenever a send ends).
    QSet<QString> activeDownloads;
    QHash<QString, qint64> seekOffsets;
    // Phones that reported a receive error ("recv-error") during their running send: it stops.
    QSet<QString> recvAborted;
    qint64 progressLogAt = 0;

    // "file:download": permission, path, then the send. Completes when the send has ended.
    // A field of the wrong kind ("path", "share") throws BadField before anything is sent.
    QCoro::Task<> _handleFileDownload(QString clientId, QJsonObject request);
    // The send itself (also for the wall's downloads); completes when done, refused or failed.
    QCoro::Task<> _startFileSend(QString clientId, QJsonObject request, QString file, QString fileName);
    // "download:seek": stored for a running send; read by it between two chunks.
    void _handleDownloadSeek(const QString& clientId, const QJsonObject& message);
    // "recv-error": the phone cannot take more (disk full, player closed); a running send stops.
    void _handleRecvError(const QString& clientId, const QJsonObject& message);

    bool isActive(const QString& clientId) const { return activeDownloads.contains(clientId); }
    // The phone left: its send fails at its next chunk (the session is gone).
    void dropPeer(const QString& clientId);
    // Every phone left at once (the host went offline or was reset).
    void clearAll();

    // ---- Range algebra and order, shared with the tests ----
    // Keeps `sent` sorted and merged; touching ranges merge.
    static void markSent(Ranges& sent, qint64 start, qint64 end);
    // `ranges` without the bytes of `minus`, in the same order.
    static Ranges subtractRanges(const Ranges& ranges, const Ranges& minus);
    // The ranges to send: the layout's pieces (or [startOffset, fileSize) without one) minus
    // `have`, which is marked in `sent`.
    static Ranges buildQueue(const Moov::Layout& layout, qint64 startOffset, qint64 fileSize, const Ranges& have, Ranges& sent);
    struct SeekResult {
        qint64 position = 0;  // the pending position clamped to the file
        int extra = 0;        // undelivered ranges of the window put first
    };
    // Reorders `queue` for a seek to `pending` read while [o, t) was being sent: the unsent
    // part of the window, then the rest of [o, t), then the rest in the former order.
    static SeekResult applySeek(Ranges& queue, const Ranges& sent, qint64 o, qint64 t, qint64 pending, qint64 fileSize);
    // "{x.xx} MB/s", or "" before any time has passed.
    static QString _fmtSpeed(qint64 bytes, qint64 startMs, qint64 nowMs);

private:
    struct Send;
    // How a step of a send ended: it went through, or it failed (with the text that is logged).
    // A sender that goes away meanwhile cancels the step instead.
    struct Step {
        enum class Kind { done, failed } kind = Kind::done;
        QString failure;
        static Step failed(QString text) { return {Kind::failed, std::move(text)}; }
    };
    QCoro::Task<Step> _runSend(Send& s);
    QCoro::Task<Step> sendPiece(Send& s, qint64 offset, QByteArray bytes);
    void sendAck(const QString& clientId, const QJsonValue& fileName, const QString& reason = {});
    bool usable(const QString& clientId) const;

    FileAccess& m_access;
    FileBrowser& m_browser;
    TransferLog& m_transfers;
    DownloadChannel& m_channel;
    // Reads of every send; separate from the shared pool so thumbnails never hold them up.
    QThreadPool m_readers;
    TaskScope m_tasks;  // last
};
