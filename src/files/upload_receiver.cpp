/*
 * Receives files that a phone uploads, one at a time for each client. A file:upload request
 * resolves the scope, checks the target folder on a disk queue, and then either asks the phone
 * about a name conflict or opens a partial file. file:conflict-resolve continues with skip, rename
 * or overwrite. Binary blocks are held while the file opens, written while receiving, and dropped
 * otherwise, and file-complete finalises the upload. Each client's RecvState carries a phase and a
 * generation that _reset increments, and each coroutine checks _current after an await so it
 * leaves alone a receive that ended meanwhile.
 */
#include "files/upload_receiver.h"
#include "files/upload_receiver_detail.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/file_table.h"
#include "core/models.h"
#include "files/backup_service.h"
#include "files/file_browser.h"
#include "files/names.h"
#include "files/transfer_item.h"
#include "files/transfer_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {
using namespace UploadDetail;

// A request value as the log prints it: absent ones as "null".
QString rawText(const QJsonValue& value) {
    // This keeps an absent field apart from an empty string in the request log line.
    if (value.isUndefined() || value.isNull()) return QStringLiteral("null");
    return Json::text(value);
}

// Names reach the log verbatim; control characters are escaped so no name can forge a line.
QString printable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString orNull(const std::optional<QString>& text) { return text ? *text : QStringLiteral("null"); }

// What the target folder looked like when an upload was announced.
struct TargetCheck {
    std::optional<QString> folderError;
    bool nameTaken = false;  // a file (or a link) of the announced name is there
};

} // namespace

UploadReceiver::UploadReceiver(FileAccess& access, FileBrowser& browser, BackupService& backup, TransferLog& transfers,
                               Hooks hooks, QObject* parent)
    : QObject(parent),
      m_access(access),
      m_browser(browser),
      m_backup(backup),
      m_transfers(transfers),
      m_hooks(std::move(hooks)),
      m_style(browser.style()) {
    // The watchdog handle is reset first in the destructor, so no timeout check runs while the
    // states are cleared.
    m_watchdog = m_access.clock().every(kWatchdogPeriodMs, this, [this] { _checkRecvTimeouts(); });
}

UploadReceiver::~UploadReceiver() {
    m_watchdog.reset();
    for (const auto& st : std::as_const(recvStates)) _stopProgressReport(*st);
    recvStates.clear();
    // Whatever a writer still holds goes to the disk queue, which runs it before it ends.
    for (const auto& writer : m_openWriters) writer->closeNow();
    m_openWriters.clear();
}

// ---------------------------------------------------------------------------------------
// Names, speed, folders

QString UploadReceiver::freeName(Paths::Style style, const QString& folder, const QString& name) {
    // A dot at position 0 is not taken as an extension, so ".profile" becomes ".profile (1)",
    // while "a.txt" becomes "a (1).txt".
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    // The count starts at 1 with no upper limit and returns the first candidate that nothing
    // occupies.
    for (qint64 n = 1;; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(ext);
        // A folder or link of that name counts as taken too: the rename could not use it.
        if (!occupied(Paths::join(style, folder, candidate))) return candidate;
    }
}

QString UploadReceiver::formatSpeed(qint64 bytes, qint64 elapsedMs) {
    const double seconds = static_cast<double>(elapsedMs) / 1000.0;
    // Zero or negative elapsed time gives an empty speed. Example: 3,145,728 bytes in 1500 ms
    // gives 3 MiB / 1.5 s = "2.00 MB/s".
    if (seconds <= 0) return {};
    return QString::number(static_cast<double>(bytes) / 1'048'576.0 / seconds, 'f', 2) + QStringLiteral(" MB/s");
}

QString UploadReceiver::_fmtSpeed(qint64 bytes, qint64 startMs) const {
    return formatSpeed(bytes, m_access.clock().nowMs() - startMs);
}

QString UploadReceiver::_connType() const { return m_hooks.connTypeRaw ? m_hooks.connTypeRaw() : QString(); }

std::optional<QString> UploadReceiver::_targetDir(const QString& clientId, const RecvState& state) {
    // Backup uploads go to the backup service's folder, share uploads to a fresh share scope, and
    // the rest to the administrator's visible scope at this moment.
    if (state.backup) return m_backup._backupTargetDir(state.subPath, clientId);
    if (state.share) return m_browser.scopes().ofShare(*state.share).dirAt(state.subPath);
    return m_browser.scopes().administrator().dirAt(state.subPath);
}

QCoro::Task<QString> UploadReceiver::_autoRename(QString clientId, QString name) {
    const auto st = recvStates.value(clientId);
    // With no state for the client, the visible scope's root folder is used.
    const std::optional<QString> folder = st ? _targetDir(clientId, *st) : m_browser.scopes().administrator().dirAt(QString());
    if (!folder) co_return name;
    // The lambda copies the style, folder and name, so the scan on the disk queue does not touch
    // this object.
    std::function<QString()> lookup = [style = m_style, folder = *folder, name] { return freeName(style, folder, name); };
    auto looking = m_disk.call<QString>(std::move(lookup));
    const QString free = co_await std::move(looking);
    co_return free;
}

bool UploadReceiver::_current(const QString& clientId, const std::shared_ptr<RecvState>& state, quint64 generation) const {
    // Both the same state object and the same generation are required: a later receive for the
    // client either replaces the slot or bumps the generation through _reset.
    return recvStates.value(clientId) == state && state->generation == generation;
}

void UploadReceiver::_reset(RecvState& state, bool keepRequestId) {
    _stopProgressReport(state);
    // Bumping the generation makes every coroutine still waiting on the earlier receive give up at
    // its next _current check.
    ++state.generation;
    state.phase = Phase::idle;
    state.completeEarly = false;
    state.fileName.reset();
    if (!keepRequestId) state.requestId.reset();
    state.saveAs.reset();
    state.overwrite = state.wantProgress = false;
    state.expected = state.received = state.startMs = state.startOffset = state.loggedAt = state.overflowBytes = 0;
    state.subPath.clear();
    state.share.reset();
    state.backup = false;
    state.partFile.reset();
    state.writer.reset();
    state.item.reset();
    state.pending.clear();
    state.pendingBytes = 0;
    state.lastActivity.reset();
}

// ---------------------------------------------------------------------------------------
// Entry points

void UploadReceiver::handleFileUpload(const QString& clientId, const QJsonObject& message) {
    auto task = _handleFileUpload(clientId, message);
    // The coroutine runs detached; an error it reports is only logged under the message type.
    detach(std::move(task), [](const QString& what) { AppLog::w(kHost, QStringLiteral("处理消息失败: file:upload"), what); });
}

void UploadReceiver::handleConflictResolve(const QString& clientId, const QJsonObject& message) {
    auto task = _handleConflictResolve(clientId, message);
    detach(std::move(task),
           [](const QString& what) { AppLog::w(kHost, QStringLiteral("处理消息失败: file:conflict-resolve"), what); });
}

void UploadReceiver::handleFileComplete(const QString& clientId) {
    auto task = _finalizeUpload(clientId);
    detach(std::move(task), [](const QString& what) { AppLog::w(kHost, QStringLiteral("处理消息失败: file-complete"), what); });
}

// ---------------------------------------------------------------------------------------
// file:upload

QCoro::Task<> UploadReceiver::_handleFileUpload(QString clientId, QJsonObject request) {
    const QString fileName = Field::text(request, "fileName");
    // A request with no file name gets no reply at all.
    if (fileName.isEmpty()) co_return;
    const std::optional<QString> requestId = Field::optionalText(request, "requestId");
    const QJsonValue replyId = jsonOrNull(requestId);
    if (Names::isRefusedUploadName(m_style, fileName)) {
        AppLog::w(kTag, QStringLiteral("拒绝非法文件名: %1 [%2]").arg(printable(fileName), clientId));
        _ack(clientId, fileName, replyId, false, QStringLiteral("invalid-name"));
        co_return;
    }
    // Upload permission is judged once here; later steps rebuild the scope from the stored share
    // without asking the resolver again.
    const ResolvedScope scope = m_browser.scopes().resolve(clientId, Field::text(request, "share"), Permission::upload);
    if (!scope) {
        _ack(clientId, fileName, replyId, false, scope.refusal().text);
        co_return;
    }
    const std::optional<ShareRef> share = scope->share();
    const qint64 expected = Json::integer(request.value(key("fileSize"))).value_or(0);
    // A negative resume position proposes nothing: it reads as a fresh upload, which asks
    // before touching an existing file.
    const qint64 offset = std::max<qint64>(0, Json::integer(request.value(key("offset"))).value_or(0));
    const QString subPath = Field::text(request, "subPath");
    // Only a JSON true counts; the string "true" or the number 1 does not.
    const bool backup = request.value(key("backup")) == QJsonValue(true);
    const bool wantProgress = request.value(key("wantProgress")) == QJsonValue(true);
    const QString shareName = !share ? QStringLiteral("null")
                              : m_hooks.shareName ? m_hooks.shareName(*share)
                                                  : share->folder.section(u'/', -1);
    AppLog::i(kTag, QStringLiteral("收到上传请求: %1 size=%2 offset=%3 subPath=%4 share=%5 backup=%6 [%7]")
                        .arg(fileName, rawText(request.value(key("fileSize"))), rawText(request.value(key("offset"))),
                             rawText(request.value(key("subPath"))), shareName, rawText(request.value(key("backup"))), clientId));

    // st keeps its own shared pointer, so the state survives across the awaits below even if the
    // map changes.
    std::shared_ptr<RecvState>& slot = recvStates[clientId];
    if (!slot) slot = std::make_shared<RecvState>();
    const std::shared_ptr<RecvState> st = slot;
    st->lastActivity = m_access.clock().nowMs();
    // Each client has at most one receive at a time: any phase other than idle refuses the new
    // file with "busy".
    if (st->phase != Phase::idle) {
        AppLog::e(kTag, QStringLiteral("拒绝上传(busy): %1 当前接收=%2 [%3]").arg(fileName, orNull(st->fileName), clientId));
        _ack(clientId, fileName, replyId, false, QStringLiteral("busy"));
        co_return;
    }
    // Without a share, a backup, the whole-computer view or a chosen folder, there is nowhere to
    // put the file.
    if (!share && !backup && !scope->wholeComputer() && !scope->root()) {
        _ack(clientId, fileName, QJsonValue(QJsonValue::Undefined), false, QStringLiteral("no-dir"));
        co_return;
    }

    // The reset bumps the generation before the fields of the new receive are filled in.
    _reset(*st);
    st->phase = Phase::opening;
    st->fileName = fileName;
    st->requestId = requestId.value_or(QString());
    st->expected = expected;
    st->subPath = subPath;
    st->startMs = m_access.clock().nowMs();
    st->lastActivity = st->startMs;
    st->share = share;
    st->backup = backup;
    st->wantProgress = wantProgress;
    // After the await below, this generation shows whether the receive was reset or replaced
    // meanwhile.
    const quint64 generation = st->generation;

    // The folder is made and looked at on the disk queue; blocks that arrive meanwhile are
    // held like those that arrive while the partial file is prepared.
    const std::optional<QString> folder = _targetDir(clientId, *st);
    Failure failure;
    if (!folder) failure = QStringLiteral("no target folder");
    if (folder) {
        const QString existing = Paths::join(m_style, *folder, fileName);
        std::function<TargetCheck()> check = [folder = *folder, existing] {
            TargetCheck c;
            // The folder is created if needed before the name is checked; a creation error skips
            // the name check.
            if ((c.folderError = makeFolder(folder))) return c;
            const QFileInfo info(existing);
            // A folder of the announced name is not a conflict here; only a file or a link is.
            c.nameTaken = info.isFile() || info.isSymLink();
            return c;
        };
        auto checking = m_disk.call<TargetCheck>(std::move(check));
        const TargetCheck c = co_await std::move(checking);
        if (!_current(clientId, st, generation)) co_return;
        failure = c.folderError;
        // A conflict is raised only for a fresh upload (offset 0); a resume continues its partial
        // file and never asks.
        if (!failure && offset == 0 && c.nameTaken) {
            AppLog::i(kTag, QStringLiteral("文件名冲突，等待手机端决策: %1 [%2]").arg(fileName, clientId));
            // While deciding, incoming blocks are held by _holdPending, up to kPendingLimit.
            st->phase = Phase::deciding;
            st->completeEarly = false;
            JsonFields f;
            f << qMakePair(key("type"), QJsonValue(QStringLiteral("file:conflict")));
            f << qMakePair(key("fileName"), QJsonValue(fileName));
            f << qMakePair(key("requestId"), QJsonValue(*st->requestId));
            m_access.outbox().sendText(clientId, Json::orderedText(f));
            co_return;
        }
    }
    if (failure) {
        _reset(*st);
        _ack(clientId, fileName, QJsonValue(*st->requestId), false, QStringLiteral("no-dir"));
        co_return;
    }
    // This line is reached when there is no conflict, or when a resume offset was given.
    auto begin = _beginUpload(clientId, offset);
    co_await std::move(begin);
}

// ---------------------------------------------------------------------------------------
// file:conflict-resolve

QCoro::Task<> UploadReceiver::_handleConflictResolve(QString clientId, QJsonObject request) {
    const auto st = recvStates.value(clientId);
    if (!st) co_return;
    const QString fileName = Field::text(request, "fileName");
    const QString requestId = Field::text(request, "requestId");
    // An answer for a file that is not being decided is ignored without a reply.
    if (st->phase != Phase::deciding || st->fileName != fileName) co_return;
    // An empty requestId in the answer skips the id check; a non-empty one must match.
    if (!requestId.isEmpty() && requestId != st->requestId.value_or(QString())) co_return;
    // A missing action counts as skip.
    const QString action = Field::text(request, "action", QStringLiteral("skip"));
    st->lastActivity = m_access.clock().nowMs();
    if (action == QStringLiteral("skip")) {
        // In the skipping phase _onBinary drops every block that follows; nothing is opened and no
        // reply is sent here.
        st->phase = Phase::skipping;
        co_return;
    }
    if (action == QStringLiteral("rename")) {
        // No second decision may start while the free name is looked up.
        st->phase = Phase::opening;
        const quint64 generation = st->generation;
        auto renaming = _autoRename(clientId, fileName);
        const QString saveAs = co_await std::move(renaming);
        if (!_current(clientId, st, generation)) co_return;
        auto begin = _beginUpload(clientId, 0, saveAs);
        co_await std::move(begin);
        co_return;
    }
    // Any action other than skip or rename, not only an explicit overwrite, replaces the file from
    // offset 0.
    st->overwrite = true;
    auto begin = _beginUpload(clientId, 0);
    co_await std::move(begin);
}

// ---------------------------------------------------------------------------------------
// Opening the receive

QCoro::Task<> UploadReceiver::_beginUpload(QString clientId, qint64 reqOffset, std::optional<QString> saveAsArg) {
    const auto st = recvStates.value(clientId);
    if (!st) co_return;
    const QString fileName = st->fileName.value_or(QString());
    // saveAsArg is the renamed target; without it the announced name is used.
    const QString saved = saveAsArg.value_or(fileName);
    st->saveAs = saved;
    st->phase = Phase::opening;
    const quint64 generation = st->generation;
    AppLog::i(kTag, QStringLiteral("初始化接收流: %1 (保存名: %2) 请求offset=%3 [%4]").arg(fileName, saved).arg(reqOffset).arg(clientId));

    auto opening = _openPart(clientId, st, reqOffset);
    const Failure failure = co_await std::move(opening);
    if (!_current(clientId, st, generation)) co_return;
    if (failure) {
        _reset(*st);
        AppLog::e(kTag, QStringLiteral("初始化接收失败(no-dir): %1 [%2]").arg(fileName, clientId), *failure);
        _ack(clientId, fileName, jsonOrNull(st->requestId), false, QStringLiteral("no-dir"));
        co_return;
    }
    // When completeEarly is set, the finish runs right after the partial file is open.
    if (st->completeEarly) {
        st->completeEarly = false;
        auto finishing = _finalizeUpload(clientId);
        co_await std::move(finishing);
    }
}

QCoro::Task<UploadReceiver::Failure> UploadReceiver::_openPart(QString clientId, std::shared_ptr<RecvState> st, qint64 reqOffset) {
    const quint64 generation = st->generation;
    const QString fileName = st->fileName.value_or(QString());
    const QString saved = st->saveAs.value_or(fileName);
    const std::optional<QString> folder = _targetDir(clientId, *st);
    if (!folder) co_return QStringLiteral("共享目录未选择");
    // The partial file's name comes from the save-as name, so a renamed upload gets its own
    // partial file.
    const QString partPath = FileTable::partialUploadFile(Paths::join(m_style, *folder, saved));
    const qint64 expected = st->expected;
    auto opening = PartWriter::open(m_disk, kDiskQueueBudget, *folder, partPath, expected);
    // The writer is recorded in m_openWriters at once, so the destructor can close it even if the
    // receive ends right now.
    const PartWriter::Opened p = co_await m_tasks.guard(std::move(opening));
    if (p.writer) m_openWriters.insert(p.writer);
    if (!_current(clientId, st, generation)) {
        // The receive ended while the file was being prepared (peer gone, overflow).
        _closeWriter(clientId, p.writer, false);
        co_return Failure();
    }
    // Folder errors return before the logs below; the caller answers with "no-dir".
    if (p.folderError) co_return p.folderError;
    if (p.anomalous)
        AppLog::w(kTag, QStringLiteral(".part异常(len=%1, expected=%2)，从头接收 [%3]").arg(p.length).arg(expected).arg(clientId));
    else if (p.partExisted && reqOffset > 0 && reqOffset != p.length)
        AppLog::w(kTag, QStringLiteral("续传起点不一致: 请求=%1 磁盘.part=%2，以磁盘为准 [%3]").arg(reqOffset).arg(p.length).arg(clientId));
    if (!p.partExisted && reqOffset > 0)
        AppLog::w(kTag, QStringLiteral("续传请求 offset=%1 但 .part 不存在，从头接收 [%2]").arg(reqOffset).arg(clientId));
    if (p.removed) AppLog::i(kTag, QStringLiteral("删除残留.part（全新/从头接收）: %1 [%2]").arg(partPath, clientId));
    if (p.removeError) AppLog::e(kTag, QStringLiteral("删除残留.part失败: %1").arg(partPath), *p.removeError);
    if (p.openError) co_return p.openError;

    // a is the offset that PartWriter::open settled on. Held blocks and progress count from it,
    // and the accept message carries it when it is above 0.
    const qint64 a = p.offset;
    st->phase = Phase::receiving;
    st->partFile = partPath;
    st->writer = p.writer;
    st->startOffset = st->received = st->loggedAt = a;

    std::shared_ptr<TransferItem> item;
    const QString rid = st->requestId.value_or(QString());
    // With a requestId, an unfinished upload record with the same id is revived instead of a new
    // one added, so a resume keeps a single history row.
    if (!rid.isEmpty()) {
        for (const auto& t : m_transfers.transfers()) {
            if (t->direction == QStringLiteral("upload") && t->requestId == rid && t->status != QStringLiteral("done")) {
                item = t;
                item->status = QStringLiteral("transferring");
                item->endTime.reset();
                item->speed.clear();
                item->total = st->expected;
                break;
            }
        }
    }
    // Otherwise a new record is added, which also saves the history.
    if (!item) item = m_transfers._addTransfer(fileName, QStringLiteral("upload"), st->expected, clientId, st->requestId);
    item->transferred = a;
    st->item = item;

    // Blocks held while deciding or opening are written now, in arrival order, before the accept
    // is sent.
    const QList<QByteArray> held = std::exchange(st->pending, {});
    st->pendingBytes = 0;
    for (const QByteArray& block : held) {
        st->writer->append(block);
        st->received += block.size();
    }
    if (!held.isEmpty()) {
        item->transferred = st->received;
        item->speed = _fmtSpeed(st->received - a, st->startMs);
    }

    AppLog::i(kTag, QStringLiteral("发送accept: %1 offset=%2 [%3]").arg(fileName).arg(a).arg(clientId));
    JsonFields f;
    f << qMakePair(key("type"), QJsonValue(QStringLiteral("file:accept")));
    f << qMakePair(key("fileName"), QJsonValue(fileName));
    f << qMakePair(key("requestId"), QJsonValue(rid));
    // offset appears only for a resume, and saveAs only when the name changed.
    if (a > 0) f << qMakePair(key("offset"), QJsonValue(a));
    if (saved != fileName) f << qMakePair(key("saveAs"), QJsonValue(saved));
    m_access.outbox().sendText(clientId, Json::orderedText(f));
    m_access.notifyTransfer(item->id);
    _startProgressReport(clientId);
    co_return Failure();
}

// ---------------------------------------------------------------------------------------
// Binary blocks

void UploadReceiver::_onBinary(const QString& clientId, const QByteArray& bytes) {
    const auto st = recvStates.value(clientId);
    if (!st) return;
    switch (st->phase) {
    case Phase::idle:
    // Blocks are dropped while the phase is idle or skipping.
    case Phase::skipping: return;
    case Phase::deciding:
    case Phase::opening: _holdPending(clientId, *st, bytes); return;
    case Phase::receiving: _write(clientId, *st, bytes); return;
    }
}

void UploadReceiver::_holdPending(const QString& clientId, RecvState& st, const QByteArray& bytes) {
    // With no announced size nothing is held, so such blocks are dropped.
    if (st.expected < 1) return;
    st.pending.append(bytes);
    st.pendingBytes += bytes.size();
    // Above kPendingLimit the receive is abandoned with "no-recv" instead of buffering without
    // bound.
    if (st.pendingBytes <= kPendingLimit) return;
    const std::optional<QString> name = st.fileName;
    _reset(st);
    _ack(clientId, name, jsonOrNull(st.requestId), false, QStringLiteral("no-recv"));
    m_access.notify(HostChange::transfers);
}

// Ends a receive part-way: the record fails, the partial file is closed and kept for a resume,
// and the phone gets its failing answer.
void UploadReceiver::_rowChanged(const std::shared_ptr<TransferItem>& item) {
    // With no record, a general transfers change is signalled instead.
    if (item) m_access.notifyTransfer(item->id);
    else m_access.notify(HostChange::transfers);
}

// The steps run in order: the record is marked error and saved, the writer is closed without
// finishing, the state is reset, and then the phone is answered.
void UploadReceiver::_abortReceive(const QString& clientId, RecvState& st, const QString& name, const std::optional<QString>& reason) {
    if (st.item) st.item->finish(m_access.clock(), QStringLiteral("error"), _connType());
    m_transfers._saveTransfers();
    _closeWriter(clientId, std::move(st.writer), false);
    _reset(st);
    _ack(clientId, name, jsonOrNull(st.requestId), false, reason);
    m_access.notify(HostChange::transfers);
}

void UploadReceiver::_write(const QString& clientId, RecvState& st, const QByteArray& bytes) {
    st.lastActivity = m_access.clock().nowMs();
    const QString name = st.fileName.value_or(QString());
    // Bytes past the announced size are counted and discarded, never written: with 100 expected
    // and 100 received, a 20-byte block adds 20 to overflowBytes.
    if (st.expected > 0 && st.received >= st.expected) {
        st.overflowBytes += bytes.size();
        AppLog::w(kTag, QStringLiteral("超量数据丢弃: %1 已收=%2/%3 溢出+%4B [%5]")
                            .arg(name)
                            .arg(st.received)
                            .arg(st.expected)
                            .arg(bytes.size())
                            .arg(clientId));
        return;
    }
    if (const std::optional<QString> failure = st.writer->failure()) {
        // The disk refused a block (full, removed, read-only). What reached it is a clean start
        // of the file, kept for a resume once there is room; the rest of this receive is refused.
        AppLog::e(kTag, QStringLiteral("写入失败，中止接收（保留.part供续传）: %1 已收=%2/%3 [%4]")
                            .arg(name)
                            .arg(st.received)
                            .arg(st.expected)
                            .arg(clientId), *failure);
        _abortReceive(clientId, st, name, std::nullopt);
        return;
    }
    // The bytes still queued in the writer plus this block must stay within kPendingLimit, the
    // same bound that applies to held blocks.
    if (st.writer->unwritten() + bytes.size() > kPendingLimit) {
        // The disk has fallen too far behind the phone. What was written is a clean start of
        // the file, kept for a resume; the rest of this receive is refused.
        AppLog::e(kTag, QStringLiteral("磁盘写入跟不上，中止接收（保留.part供续传）: %1 已收=%2/%3 待写=%4B [%5]")
                            .arg(name)
                            .arg(st.received)
                            .arg(st.expected)
                            .arg(st.writer->unwritten())
                            .arg(clientId));
        _abortReceive(clientId, st, name, QStringLiteral("no-recv"));
        return;
    }
    st.writer->append(bytes);
    st.received += bytes.size();
    TransferItem* item = st.item.get();
    // Progress goes only to a live upload record; a record already finished is left as it is.
    if (item && item->status == QStringLiteral("transferring") && item->direction == QStringLiteral("upload")) {
        item->transferred = st.received;
        item->speed = _fmtSpeed(st.received - st.startOffset, st.startMs);
        // A progress log line is written only after more than kProgressLogStep bytes since the
        // last one.
        if (st.received - st.loggedAt > kProgressLogStep) {
            st.loggedAt = st.received;
            AppLog::i(kTag, QStringLiteral("进度: %1 %2/%3B (%4) [%5]").arg(name).arg(st.received).arg(st.expected).arg(item->speed, clientId));
        }
        // Every written block notifies watchers of this record's row.
        m_access.notifyTransfer(item->id);
    }
}
