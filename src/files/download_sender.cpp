/*
 * Streams a file to a phone over a data channel in chunks, with support for resume, moov-first
 * video layouts and seeking. A "file:download" request is resolved in the client's scope, then
 * _startFileSend allows one send per client through activeDownloads, runs _runSend and clears the
 * per-client state afterwards. _runSend builds a queue of half-open byte ranges, taken from the
 * layout pieces or the start offset and reduced by what the phone already has. It reads each range
 * chunk by chunk on the m_readers pool and hands every chunk to sendPiece, which waits for the
 * channel's buffer and send permit. "download:seek" and "recv-error" only record per-client state
 * (seekOffsets, recvAborted), and the send loop checks that state before each chunk.
 */
#include "files/download_sender.h"

#include "core/app_log.h"
#include "core/clock.h"
#include "core/models.h"
#include "core/thread_handover.h"
#include "files/file_browser.h"
#include "files/paths.h"
#include "files/transfer_log.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <QCoroFuture>

#include <algorithm>
#include <cmath>

namespace {

const QString kTag = QStringLiteral("download");

// Only a JSON true counts.
bool flag(const QJsonObject& request, const char* key) {
    const QJsonValue v = request.value(QLatin1String(key));
    return v.isBool() && v.toBool();
}

// A whole number within 0..max, or none when the value is no whole number (fractions and
// other kinds). Whole numbers beyond 64 bits still clamp.
std::optional<qint64> wholeClamped(const QJsonValue& value, qint64 max) {
    // Examples with max 1000: 3.5 gives none, -7 gives 0, 1e30 gives 1000, and a string gives
    // none.
    if (!value.isDouble()) return std::nullopt;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    if (d <= 0) return 0;
    if (d >= double(max)) return max;
    return std::min(qint64(d), max);
}

// A number truncated to an integer and clamped to 0..max; anything that is not a finite
// number (null included) reads as 0.
qint64 numberClamped(const QJsonValue& value, qint64 max) {
    // Examples with max 1000: 3.9 gives 3, -2 gives 0, 2000 gives 1000, and null or a string gives
    // 0.
    if (!value.isDouble()) return 0;
    const double d = std::trunc(value.toDouble());
    if (!std::isfinite(d) || d <= 0) return 0;
    if (d >= double(max)) return max;
    return std::min(qint64(d), max);
}

// A non-empty error means the read failed and data is empty.
struct ReadResult {
    QByteArray data;
    QString error;
};

// One chunk from the range's handle, which is opened and positioned on its first read. Runs
// on a worker; the reads of one range never overlap, each starts after the previous ended.
ReadResult readChunk(const std::shared_ptr<QFile>& file, qint64 pos, qint64 length) {
    // The handle is shared with later chunk jobs of the same range, so it is opened only on the
    // first call.
    ReadResult r;
    if (!file->isOpen() && !file->open(QIODevice::ReadOnly)) {
        r.error = QStringLiteral("打开文件失败: %1").arg(file->errorString());
        return r;
    }
    // Consecutive chunks of a range continue where the last read stopped, so no seek is needed
    // between them.
    if (file->pos() != pos && !file->seek(pos)) {
        r.error = QStringLiteral("定位文件失败: %1").arg(file->errorString());
        return r;
    }
    r.data.resize(length);
    const qint64 n = file->read(r.data.data(), length);
    if (n < 0) {
        r.error = file->errorString();
        r.data.clear();
        return r;
    }
    // At end of file n is 0, which yields empty data with no error; the caller treats that as a
    // failure.
    r.data.truncate(n);
    return r;
}

} // namespace

// All state for one running send. It is owned by _startFileSend's frame and passed by reference to
// _runSend and sendPiece.
struct DownloadSender::Send {
    QString clientId;
    QJsonObject request;
    QString file;
    QString fileName;
    qint64 fileSize = 0;
    qint64 startOffset = 0;
    bool moovFirst = false;
    bool seekable = false;
    // have is what the request says the phone already holds. queue is what is still to go, in
    // sending order. sent holds the merged ranges already sent, with have folded in.
    Ranges have;
    Ranges queue;
    Ranges sent;
    std::shared_ptr<TransferItem> record;
    qint64 startMs = 0;
    qint64 sentCount = 0;
    qint64 chunk = kChunk;  // smaller when the phone takes smaller messages
};

DownloadSender::DownloadSender(FileAccess& access, FileBrowser& browser, TransferLog& transfers, DownloadChannel& channel,
                               QObject* parent)
    : QObject(parent), m_access(access), m_browser(browser), m_transfers(transfers), m_channel(channel) {
    // At most four reads run at once across all sends and layout walks.
    m_readers.setMaxThreadCount(4);
}

// Waits for reads still running on the pool before the members they use are destroyed.
DownloadSender::~DownloadSender() { m_readers.waitForDone(); }

// ---------------------------------------------------------------------------------------
// Range algebra

void DownloadSender::markSent(Ranges& sent, qint64 start, qint64 end) {
    // Keeps `sent` sorted and disjoint; touching ranges merge. Example: with sent =
    // [(0,10),(20,30)], markSent(10,20) leaves [(0,30)].
    if (start >= end) return;
    size_t i = 0;
    while (i < sent.size() && sent[i].second < start) ++i;
    size_t j = i;
    while (j < sent.size() && end >= sent[j].first) {
        start = std::min(start, sent[j].first);
        end = std::max(end, sent[j].second);
        ++j;
    }
    // Replaces the absorbed ranges i..j-1 with their union. When j == i, nothing is erased and the
    // new range is simply inserted in order.
    sent.erase(sent.begin() + qsizetype(i), sent.begin() + qsizetype(j));
    sent.insert(sent.begin() + qsizetype(i), Range{start, end});
}

// Ranges are half-open. Example: [(0,100)] minus [(20,30)] gives [(0,20),(30,100)], and the order
// of `ranges` is kept.
DownloadSender::Ranges DownloadSender::subtractRanges(const Ranges& ranges, const Ranges& minus) {
    Ranges out = ranges;
    for (const Range& m : minus) {
        if (out.empty()) break;
        Ranges next;
        next.reserve(out.size() + 1);
        for (const Range& r : out) {
            // No overlap (sharing only an end point counts as none): the range survives whole.
            if (r.first >= m.second || m.first >= r.second) {
                next.push_back(r);
                continue;
            }
            if (r.first < m.first) next.emplace_back(r.first, m.first);
            if (m.second < r.second) next.emplace_back(m.second, r.second);
        }
        out = std::move(next);
    }
    return out;
}

// A layout with two or more pieces is sent piece by piece in layout order; otherwise one range
// runs from the start offset to the end. `have` is merged into `sent` here, so later seeks do not
// resend it either.
DownloadSender::Ranges DownloadSender::buildQueue(const Moov::Layout& layout, qint64 startOffset, qint64 fileSize,
                                                  const Ranges& have, Ranges& sent) {
    Ranges queue;
    if (layout.size() >= 2) {
        for (const Moov::Piece& p : layout) queue.emplace_back(p.offset, p.offset + p.size);
    } else {
        queue.emplace_back(startOffset, fileSize);
    }
    for (const Range& h : have) markSent(sent, h.first, h.second);
    return subtractRanges(queue, sent);
}

// The rest of the current range, (o,t), goes back to the queue front. Then the window starting at
// the seek position is cut out of the queue, and its parts not yet sent are put in front of
// everything. Example: with fileSize 1000, a pending offset of 5000 is clamped to b = 999.
DownloadSender::SeekResult DownloadSender::applySeek(Ranges& queue, const Ranges& sent, qint64 o, qint64 t, qint64 pending,
                                                     qint64 fileSize) {
    const qint64 b = fileSize <= 0 ? 0 : std::clamp<qint64>(pending, 0, fileSize - 1);
    queue.insert(queue.begin(), Range{o, t});
    const Range window{b, std::min(b + kSeekWindow, fileSize)};
    queue = subtractRanges(queue, {window});
    // Only the parts of the window not in `sent` are resent; `extra` may be empty.
    const Ranges extra = subtractRanges({window}, sent);
    queue.insert(queue.begin(), extra.begin(), extra.end());
    return {b, int(extra.size())};
}

// Example: 5242880 bytes over 2000 ms gives "2.50 MB/s". An elapsed time of zero or less gives an
// empty text.
QString DownloadSender::_fmtSpeed(qint64 bytes, qint64 startMs, qint64 nowMs) {
    const double seconds = double(nowMs - startMs) / 1000.0;
    if (seconds <= 0) return {};
    return QString::number(double(bytes) / 1048576.0 / seconds, 'f', 2) + QStringLiteral(" MB/s");
}

// ---------------------------------------------------------------------------------------
// Control messages

void DownloadSender::sendAck(const QString& clientId, const QJsonValue& fileName, const QString& reason) {
    // Fields keep this order in the text. Every ack built here reports failure; the reason is
    // added only when given.
    JsonFields fields{{QStringLiteral("type"), QStringLiteral("file-ack")},
                      {QStringLiteral("fileName"), fileName},
                      {QStringLiteral("success"), false}};
    if (!reason.isEmpty()) fields.append({QStringLiteral("reason"), reason});
    m_access.outbox().sendText(clientId, Json::orderedText(fields));
}

QCoro::Task<> DownloadSender::_handleFileDownload(QString clientId, QJsonObject request) {
    const QString path = Field::text(request, "path");
    const std::optional<QString> token = Field::optionalText(request, "share");
    const QJsonValue rawName = request.value(QLatin1String("fileName"));
    // The phone's fileName is echoed back only if it is a string; otherwise the ack carries null.
    const QJsonValue echoedName = rawName.isString() ? rawName : QJsonValue(QJsonValue::Null);

    // A share token, if present, decides the scope; a refused scope sends the refusal text in the
    // ack.
    const ResolvedScope scope = m_browser.scopes().resolve(clientId, token.value_or(QString()), Permission::download);
    if (!scope) {
        sendAck(clientId, echoedName, scope.refusal().text);
        co_return;
    }

    const QString name = Paths::splitLast(scope->style(), path, true).name;
    const std::optional<QString> file = scope->fileAt(path);
    // A path outside the scope, or one that is not a regular file, gets a failure ack with no
    // reason.
    if (!file || !QFileInfo(*file).isFile()) {
        sendAck(clientId, name);
        co_return;
    }
    auto send = _startFileSend(clientId, request, *file, name);
    co_await std::move(send);
}

void DownloadSender::_handleDownloadSeek(const QString& clientId, const QJsonObject& message) {
    const QJsonValue raw = message.value(QLatin1String("offset"));
    // A missing offset reads as -1; one of another kind fails the message.
    const std::optional<qint64> offset = raw.isUndefined() || raw.isNull() ? std::optional<qint64>(-1) : Json::truncated(raw);
    // A seek is kept only while a send for this client is running, and only the latest offset is
    // kept. It is applied only if that send is seekable.
    if (!offset || *offset < 0 || !activeDownloads.contains(clientId)) return;
    seekOffsets.insert(clientId, *offset);
}

// Clears every per-client mark. A send still running then meets an unusable channel at its next
// chunk.
void DownloadSender::dropPeer(const QString& clientId) {
    activeDownloads.remove(clientId);
    seekOffsets.remove(clientId);
    recvAborted.remove(clientId);
}

void DownloadSender::clearAll() {
    activeDownloads.clear();
    seekOffsets.clear();
    recvAborted.clear();
}

void DownloadSender::_handleRecvError(const QString& clientId, const QJsonObject& message) {
    if (!m_channel.hasSession(clientId)) return;
    // Only a send still running can stop. A report that crosses a finished send (the player closed
    // just as the last bytes went out) would otherwise stay set and fail the phone's next download
    // at its first chunk.
    if (isActive(clientId)) recvAborted.insert(clientId);
    AppLog::w(kTag, QStringLiteral("手机端接收失败(%1) %2 → 中止发送 [%3]")
                        .arg(Json::text(message, "reason"), Json::text(message, "fileName"), clientId));
}

// ---------------------------------------------------------------------------------------
// The send

QCoro::Task<> DownloadSender::_startFileSend(QString clientId, QJsonObject request, QString file, QString fileName) {
    // A second request while one is running gets a "busy" ack, and the running send is left
    // untouched.
    if (activeDownloads.contains(clientId)) {
        AppLog::e(kTag, QStringLiteral("拒绝发送(busy): %1 [%2]").arg(fileName, clientId));
        sendAck(clientId, fileName, QStringLiteral("busy"));
        co_return;
    }
    activeDownloads.insert(clientId);
    // Drops any seek left over from before, so it cannot jump the new send.
    seekOffsets.remove(clientId);

    Send s;
    s.clientId = clientId;
    s.request = request;
    s.file = file;
    s.fileName = fileName;

    auto run = _runSend(s);
    const Step step = co_await std::move(run);

    // Every transfer of this client still marked "transferring" is ended as an error, then the
    // phone gets a failure ack.
    if (step.kind == Step::Kind::failed) {
        AppLog::e(kTag, QStringLiteral("发送异常: %1 已发送=%2 B").arg(fileName).arg(s.sentCount), step.failure);
        const QString connType = m_channel.connTypeRaw();
        for (const auto& item : m_transfers.transfers())
            if (item->clientId == clientId && item->status == QLatin1String("transferring")) item->finish(m_access.clock(), QStringLiteral("error"), connType);
        m_transfers._saveTransfers();
        sendAck(clientId, fileName);
        m_access.notify(HostChange::transfers);
    }

    // This runs after success and after failure alike, so the next request from this client is
    // accepted. progressLogAt starts again from 0.
    activeDownloads.remove(clientId);
    seekOffsets.remove(clientId);
    progressLogAt = 0;
    recvAborted.remove(clientId);
}

// Returns a failed Step with its reason, or a default Step on success. Any early return leaves the
// state cleanup to _startFileSend.
QCoro::Task<DownloadSender::Step> DownloadSender::_runSend(Send& s) {
    const QString& id = s.clientId;

    const QFileInfo info(s.file);
    if (!info.exists()) co_return Step::failed(QStringLiteral("文件不存在: %1").arg(s.file));
    s.fileSize = info.size();
    // An offset that is not a whole number reads as 0, and one past the end is clamped to the file
    // size.
    s.startOffset = wholeClamped(s.request.value(QLatin1String("offset")), s.fileSize).value_or(0);
    // Seeking needs both play and moovFirst as well as seek, each a JSON true.
    s.moovFirst = flag(s.request, "play") && flag(s.request, "moovFirst");
    s.seekable = s.moovFirst && flag(s.request, "seek");

    qint64 skipped = 0;
    const QJsonValue haveValue = s.request.value(QLatin1String("have"));
    // Malformed entries are skipped, and clamped empty or reversed ranges are dropped. Example:
    // with fileSize 1000, [900, 5000] becomes (900,1000). Overlapping entries are counted twice in
    // `skipped`.
    if (haveValue.isArray()) {
        const QJsonArray list = haveValue.toArray();
        for (const QJsonValue& entry : list) {
            if (!entry.isArray()) continue;
            const QJsonArray pair = entry.toArray();
            if (pair.size() < 2) continue;
            const qint64 start = numberClamped(pair.at(0), s.fileSize);
            const qint64 end = numberClamped(pair.at(1), s.fileSize);
            if (start >= end) continue;
            s.have.emplace_back(start, end);
            skipped += end - start;
        }
    }
    const bool resume = !s.have.empty();

    Moov::Layout layout;
    // A layout is only looked for when sending from the start of the file.
    if (s.moovFirst && s.startOffset == 0) {
        const QString file = s.file;
        const qint64 size = s.fileSize;
        // The walk reads a few headers, possibly far apart: keep it off the event loop. A read
        // failure comes back as a failed send.
        auto job = [file, size]() -> std::pair<Moov::Layout, QString> {
            try {
                return {Moov::layoutForFile(file, size), QString()};
            } catch (const std::exception& e) {
                return {Moov::Layout{}, QString::fromUtf8(e.what())};
            }
        };
        // Exceptions are caught inside the job, so they come back as text and not as a throw
        // across threads.
        auto walking = m_tasks.onWorker(&m_readers, std::move(job));
        std::pair<Moov::Layout, QString> found = co_await std::move(walking);
        if (!found.second.isEmpty()) co_return Step::failed(found.second);
        layout = std::move(found.first);
    }
    // Fewer than two pieces means plain sequential sending.
    const bool hasLayout = layout.size() >= 2;

    AppLog::i(kTag, QStringLiteral("开始发送: %1 size=%2B offset=%3 layout=%4 seek=%5%6 [%7]")
                        .arg(s.fileName)
                        .arg(s.fileSize)
                        .arg(s.startOffset)
                        .arg(hasLayout ? QString::number(layout.size()) : QStringLiteral("顺序"),
                             s.seekable ? QStringLiteral("支持") : QStringLiteral("否"),
                             resume ? QStringLiteral(" 续传跳过=%1B").arg(skipped) : QString(), id));

    s.record = m_transfers._addTransfer(s.fileName, QStringLiteral("download"), s.fileSize, id);
    // Progress starts with the bytes the phone already has plus the skipped prefix.
    s.record->transferred = skipped + s.startOffset;

    // The phone's largest message is known once its channel is open and does not change.
    const qint64 limit = m_channel.maxMessageSize(id);
    // A positive limit smaller than kChunk shrinks the chunk. totalChunks below is a ceiling
    // division: a 10-byte file with 4-byte chunks has (10+3)/4 = 3 chunks.
    s.chunk = limit > 0 ? std::min(kChunk, limit) : kChunk;
    JsonFields meta{{QStringLiteral("type"), QStringLiteral("file-meta")},
                    {QStringLiteral("fileName"), s.fileName},
                    {QStringLiteral("fileSize"), s.fileSize},
                    {QStringLiteral("totalChunks"), (s.fileSize + s.chunk - 1) / s.chunk},
                    {QStringLiteral("path"), s.file}};
    if (s.startOffset > 0) meta.append({QStringLiteral("offset"), s.startOffset});
    if (hasLayout) meta.append({QStringLiteral("layout"), Moov::toJson(layout)});
    if (s.seekable) meta.append({QStringLiteral("seek"), true});
    if (resume) meta.append({QStringLiteral("resume"), true});
    m_access.outbox().sendText(id, Json::orderedText(meta));
    s.startMs = m_access.clock().nowMs();

    // Must follow the meta message, since the phone learns about the layout and resume from it
    // before any bytes arrive.
    s.queue = buildQueue(layout, s.startOffset, s.fileSize, s.have, s.sent);

    while (!s.queue.empty()) {
        auto [o, t] = s.queue.front();
        s.queue.erase(s.queue.begin());
        if (o >= t) continue;
        // For a seekable send, each range is announced with its offset so the phone knows where
        // the next bytes belong.
        if (s.seekable) {
            JsonFields announce{{QStringLiteral("type"), QStringLiteral("download:offset")},
                                {QStringLiteral("fileName"), s.fileName},
                                {QStringLiteral("offset"), o}};
            m_access.outbox().sendText(id, Json::orderedText(announce));
        }
        // One handle per range, opened by its first read on the worker and closed when the
        // range ends, however it ends.
        const auto handle = std::make_shared<QFile>(s.file);
        while (o < t) {
            // A pending seek is checked before every chunk and breaks this range off. The outer
            // loop then takes the new queue front, which is the seek window.
            if (s.seekable && seekOffsets.contains(id)) {
                const qint64 pending = seekOffsets.take(id);
                const SeekResult seek = applySeek(s.queue, s.sent, o, t, pending, s.fileSize);
                AppLog::i(kTag, QStringLiteral("拖动优先插队: %1 @%2 补发%3段，队首剩余%4段")
                                    .arg(s.fileName)
                                    .arg(seek.position)
                                    .arg(seek.extra)
                                    .arg(qsizetype(s.queue.size())));
                break;
            }
            // Chunks are at most s.chunk bytes; the last one in a range may be shorter.
            const qint64 length = std::min(t - o, s.chunk);
            const qint64 at = o;
            auto job = [handle, at, length] { return readChunk(handle, at, length); };
            auto reading = m_tasks.onWorker(&m_readers, std::move(job));
            ReadResult read = co_await std::move(reading);
            if (!read.error.isEmpty()) co_return Step::failed(read.error);
            // Empty data with no error means the file ended early. Failing here stops the loop
            // that would otherwise never advance o.
            if (read.data.isEmpty())
                co_return Step::failed(QStringLiteral("读取文件失败: %1 offset=%2 remain=%3").arg(s.fileName).arg(o).arg(t - o));
            const qint64 got = read.data.size();
            auto piece = sendPiece(s, o, std::move(read.data));
            const Step sent = co_await std::move(piece);
            if (sent.kind != Step::Kind::done) co_return sent;
            // Advances by the bytes actually read, which may be fewer than asked.
            o += got;
        }
    }

    JsonFields complete{{QStringLiteral("type"), QStringLiteral("file-complete")},
                        {QStringLiteral("fileName"), s.fileName},
                        {QStringLiteral("fileSize"), s.fileSize}};
    m_access.outbox().sendText(id, Json::orderedText(complete));
    s.record->finish(m_access.clock(), QStringLiteral("done"), m_channel.connTypeRaw());
    m_transfers._saveTransfers();
    AppLog::i(kTag, QStringLiteral("发送完成: %1 (%2/%3B) [%4]").arg(s.fileName).arg(s.record->transferred).arg(s.fileSize).arg(id));
    m_access.notifyTransfer(s.record->id);
    co_return Step{};
}

// A recv-error from the phone makes the channel unusable for the rest of this send.
bool DownloadSender::usable(const QString& clientId) const {
    return m_channel.hasSession(clientId) && m_channel.channelOpen(clientId) && !recvAborted.contains(clientId);
}

QCoro::Task<DownloadSender::Step> DownloadSender::sendPiece(Send& s, qint64 offset, QByteArray bytes) {
    const QString& id = s.clientId;
    if (!usable(id)) co_return Step::failed(QStringLiteral("数据通道已关闭或手机端中止，终止发送: %1 [%2]").arg(s.fileName, id));
    const qint64 length = bytes.size();
    // The channel says when its buffer has drained; nothing is polled.
    while (m_channel.bufferedAmount(id) > kMaxBuffered) {
        auto low = m_channel.waitBufferedLow(id, kMaxBuffered);
        co_await m_tasks.guard(std::move(low));
        if (!usable(id)) co_return Step::failed(QStringLiteral("等待背压期间通道关闭或手机端中止，终止发送: %1 [%2]").arg(s.fileName, id));
    }
    auto permit = m_channel.waitSendPermit(id, length);
    co_await m_tasks.guard(std::move(permit));
    m_channel.sendBinary(id, bytes);
    // Recording happens after the bytes are handed to the channel, so a seek after this point will
    // not resend them.
    markSent(s.sent, offset, offset + length);
    s.record->transferred += length;
    s.sentCount = s.record->transferred;
    // The speed counts bytes since the start offset, measured from when the meta message went out.
    s.record->speed = _fmtSpeed(s.record->transferred - s.startOffset, s.startMs, m_access.clock().nowMs());
    // Logs about once per kProgressLogStep bytes. progressLogAt is one member shared by all sends.
    if (s.record->transferred - progressLogAt > kProgressLogStep) {
        progressLogAt = s.record->transferred;
        const qint64 buffered = m_channel.hasSession(id) ? m_channel.bufferedAmount(id) : -1;
        AppLog::i(kTag, QStringLiteral("发送进度: %1 %2/%3 B buffered=%4B")
                            .arg(s.fileName)
                            .arg(s.record->transferred)
                            .arg(s.fileSize)
                            .arg(buffered));
    }
    m_access.notifyTransfer(s.record->id);
    co_return Step{};
}

// "recv-error" may be handled under the lock, so a phone can still stop a send while the host is
// locked.
void DownloadSender::registerHandlers(MessageRouter& router) {
    router.on(QStringLiteral("download:seek"), [this](const QString& id, const QJsonObject& m) { _handleDownloadSeek(id, m); });
    router.on(QStringLiteral("recv-error"), [this](const QString& id, const QJsonObject& m) { _handleRecvError(id, m); },
              MessageRouter::LockPolicy::allowed);
    router.onTask(QStringLiteral("file:download"), [this](QString id, QJsonObject m) { return _handleFileDownload(std::move(id), std::move(m)); }, MessageRouter::LockPolicy::refusedByHandler);
}
