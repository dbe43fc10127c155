#include "files/upload_receiver.h"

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
#include <QFuture>
#include <QPointer>
#include <QPromise>

#include <QCoroFuture>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

const QString kTag = QStringLiteral("upload");
const QString kHost = QStringLiteral("host");

QString key(const char* text) { return QString::fromLatin1(text); }

// A request value as the log prints it: absent ones as "null".
QString rawText(const QJsonValue& value) {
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

QJsonValue jsonOrNull(const std::optional<QString>& text) { return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null); }

// Hours:minutes:seconds with six decimals, as the stall message words its limit.
QString durationText(qint64 ms) {
    const qint64 us = ms * 1000;
    const qint64 h = us / 3'600'000'000LL;
    const qint64 m = (us / 60'000'000LL) % 60;
    const qint64 s = (us / 1'000'000LL) % 60;
    const qint64 frac = us % 1'000'000LL;
    return QStringLiteral("%1:%2:%3.%4")
        .arg(h)
        .arg(m, 2, 10, QLatin1Char('0'))
        .arg(s, 2, 10, QLatin1Char('0'))
        .arg(frac, 6, 10, QLatin1Char('0'));
}

// Anything at all under that name, a dangling link included: such a name is taken.
bool occupied(const QString& path) {
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

std::optional<QString> makeFolder(const QString& folder) {
    std::error_code error;
    std::filesystem::create_directories(QFileInfo(folder).filesystemAbsoluteFilePath(), error);
    if (error) return QString::fromStdString(error.message());
    if (!QFileInfo(folder).isDir()) return QStringLiteral("not a folder");
    return std::nullopt;
}

// What preparing the partial file found and did, reported back to the loop, which logs it.
struct Prepared {
    std::optional<QString> folderError;
    bool partExisted = false;
    qint64 length = 0;
    qint64 offset = 0;
    bool anomalous = false;
    bool removed = false;
    std::optional<QString> removeError;
    std::optional<QString> openError;
};

} // namespace

// ---------------------------------------------------------------------------------------
// The worker that does every disk operation of the receiver, one at a time, in order.

struct UploadReceiver::PartSink {
    QString path;
    std::unique_ptr<QFile> file;
    std::optional<QString> error;  // the first failed write; later writes are skipped
};

class UploadReceiver::DiskWorker {
public:
    DiskWorker() { m_thread = std::thread([this] { loop(); }); }
    ~DiskWorker() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();  // every queued job still runs: received bytes reach the disk
    }

    // Queues a job. When more than kMaxQueuedBytes wait for the disk, the caller waits until
    // the disk catches up: memory stays bounded when the channel outruns the disk.
    void post(std::function<void()> job, qint64 bytes = 0) {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_queuedBytes <= kMaxQueuedBytes; });
        m_jobs.push_back({std::move(job), bytes});
        m_queuedBytes += bytes;
        m_wake.notify_one();
    }

    template <class T>
    QFuture<T> call(std::function<T()> fn) {
        auto promise = std::make_shared<QPromise<T>>();
        QFuture<T> future = promise->future();
        promise->start();
        post([promise, fn = std::move(fn)] {
            promise->addResult(fn());
            promise->finish();
        });
        return future;
    }

private:
    struct Job {
        std::function<void()> run;
        qint64 bytes = 0;
    };
    void loop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            try {
                job.run();
            } catch (...) {
                // A job reports its own failures; nothing may end the worker.
            }
            {
                std::lock_guard lock(m_mutex);
                m_queuedBytes -= job.bytes;
            }
            m_room.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_room;
    std::deque<Job> m_jobs;
    qint64 m_queuedBytes = 0;
    bool m_stop = false;
    std::thread m_thread;
};

namespace {

std::optional<QString> closeSinkNow(UploadReceiver::PartSink& sink);

} // namespace

// ---------------------------------------------------------------------------------------

UploadReceiver::UploadReceiver(FileAccess& access, FileBrowser& browser, BackupService& backup, TransferLog& transfers,
                               Hooks hooks, QObject* parent)
    : QObject(parent),
      m_access(access),
      m_browser(browser),
      m_backup(backup),
      m_transfers(transfers),
      m_hooks(std::move(hooks)),
      m_style(browser.style()),
      m_disk(std::make_unique<DiskWorker>()) {
    m_watchdog = m_access.clock().every(kWatchdogPeriodMs, this, [this] { _checkRecvTimeouts(); });
}

UploadReceiver::~UploadReceiver() {
    m_watchdog.reset();
    for (const auto& st : std::as_const(recvStates)) {
        _stopProgressReport(*st);
        if (st->sink) _closeSink({}, std::move(st->sink), false);
    }
    recvStates.clear();
    m_disk.reset();
}

// ---------------------------------------------------------------------------------------
// Names, speed, folders

QString UploadReceiver::freeName(Paths::Style style, const QString& folder, const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    for (qint64 n = 1;; ++n) {
        const QString candidate = QStringLiteral("%1 (%2)%3").arg(base).arg(n).arg(ext);
        // A folder or link of that name counts as taken too: the rename could not use it.
        if (!occupied(Paths::join(style, folder, candidate))) return candidate;
    }
}

QString UploadReceiver::formatSpeed(qint64 bytes, qint64 elapsedMs) {
    const double seconds = static_cast<double>(elapsedMs) / 1000.0;
    if (seconds <= 0) return {};
    return QString::number(static_cast<double>(bytes) / 1'048'576.0 / seconds, 'f', 2) + QStringLiteral(" MB/s");
}

QString UploadReceiver::_fmtSpeed(qint64 bytes, qint64 startMs) const {
    return formatSpeed(bytes, m_access.clock().nowMs() - startMs);
}

QString UploadReceiver::_connType() const { return m_hooks.connTypeRaw ? m_hooks.connTypeRaw() : QString(); }

std::optional<QString> UploadReceiver::_targetDir(const QString& clientId, const RecvState& state) {
    if (state.backup) return m_backup._backupTargetDir(state.subPath, clientId);
    if (state.share) return m_browser.scopes().ofShare(*state.share).dirAt(state.subPath);
    return m_browser.scopes().administrator().dirAt(state.subPath);
}

QString UploadReceiver::_autoRename(const QString& clientId, const QString& name) {
    const auto st = recvStates.value(clientId);
    const std::optional<QString> folder = st ? _targetDir(clientId, *st) : m_browser.scopes().administrator().dirAt(QString());
    if (!folder) return name;
    return freeName(m_style, *folder, name);
}

bool UploadReceiver::_current(const QString& clientId, const std::shared_ptr<RecvState>& state, quint64 generation) const {
    return recvStates.value(clientId) == state && state->generation == generation;
}

// ---------------------------------------------------------------------------------------
// Messages to the phone (keys in protocol order)

void UploadReceiver::_ack(const QString& clientId, const std::optional<QString>& fileName, const QJsonValue& requestId,
                          bool success, const std::optional<QString>& reason, const std::optional<QString>& finalName) {
    JsonFields f;
    f << qMakePair(key("type"), QJsonValue(QStringLiteral("file-ack")));
    f << qMakePair(key("fileName"), jsonOrNull(fileName));
    if (!requestId.isUndefined()) f << qMakePair(key("requestId"), requestId);
    f << qMakePair(key("success"), QJsonValue(success));
    if (reason) f << qMakePair(key("reason"), QJsonValue(*reason));
    if (finalName) f << qMakePair(key("finalName"), QJsonValue(*finalName));
    m_access.sendJsonText(clientId, Json::orderedText(f));
}

void UploadReceiver::_sendProgress(const QString& clientId, const RecvState& state) {
    JsonFields f;
    f << qMakePair(key("type"), QJsonValue(QStringLiteral("file:progress")));
    f << qMakePair(key("fileName"), jsonOrNull(state.fileName));
    f << qMakePair(key("requestId"), jsonOrNull(state.requestId));
    f << qMakePair(key("received"), QJsonValue(state.received));
    f << qMakePair(key("expected"), QJsonValue(state.expected));
    m_access.sendJsonText(clientId, Json::orderedText(f));
}

// ---------------------------------------------------------------------------------------
// Entry points

void UploadReceiver::handleFileUpload(const QString& clientId, const QJsonObject& message) {
    auto task = _handleFileUpload(clientId, message);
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
    if (fileName.isEmpty()) co_return;
    const std::optional<QString> requestId = Field::optionalText(request, "requestId");
    const QJsonValue replyId = jsonOrNull(requestId);
    if (Names::isRefusedUploadName(m_style, fileName)) {
        AppLog::w(kTag, QStringLiteral("拒绝非法文件名: %1 [%2]").arg(printable(fileName), clientId));
        _ack(clientId, fileName, replyId, false, QStringLiteral("invalid-name"));
        co_return;
    }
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
    const bool backup = request.value(key("backup")) == QJsonValue(true);
    const bool wantProgress = request.value(key("wantProgress")) == QJsonValue(true);
    const QString shareName = !share ? QStringLiteral("null")
                              : m_hooks.shareName ? m_hooks.shareName(*share)
                                                  : share->folder.section(u'/', -1);
    AppLog::i(kTag, QStringLiteral("收到上传请求: %1 size=%2 offset=%3 subPath=%4 share=%5 backup=%6 [%7]")
                        .arg(fileName, rawText(request.value(key("fileSize"))), rawText(request.value(key("offset"))),
                             rawText(request.value(key("subPath"))), shareName, rawText(request.value(key("backup"))), clientId));

    std::shared_ptr<RecvState>& slot = recvStates[clientId];
    if (!slot) slot = std::make_shared<RecvState>();
    const std::shared_ptr<RecvState> st = slot;
    st->lastActivity = m_access.clock().nowMs();
    if (st->fileName || st->conflictPending) {
        AppLog::e(kTag, QStringLiteral("拒绝上传(busy): %1 当前接收=%2 [%3]").arg(fileName, orNull(st->fileName), clientId));
        _ack(clientId, fileName, replyId, false, QStringLiteral("busy"));
        co_return;
    }
    if (!share && !backup && !scope->wholeComputer() && !scope->root()) {
        _ack(clientId, fileName, QJsonValue(QJsonValue::Undefined), false, QStringLiteral("no-dir"));
        co_return;
    }

    ++st->generation;
    st->fileName = fileName;
    st->requestId = requestId.value_or(QString());
    st->saveAs.reset();
    st->overwrite = false;
    st->expected = expected;
    st->subPath = subPath;
    st->received = 0;
    st->startOffset = 0;
    st->startMs = m_access.clock().nowMs();
    st->share = share;
    st->backup = backup;
    st->wantProgress = wantProgress;
    // Left-overs of an earlier receive on this state must not judge this one.
    st->overflowBytes = 0;
    st->skipping = false;
    st->completeRequested = false;
    st->partFile.reset();
    const quint64 generation = st->generation;

    bool failed = false;
    try {
        const std::optional<QString> folder = _targetDir(clientId, *st);
        if (!folder) throw std::runtime_error("no target folder");
        if (const std::optional<QString> error = makeFolder(*folder)) throw std::runtime_error(error->toStdString());
        const QFileInfo existing(Paths::join(m_style, *folder, fileName));
        if (offset == 0 && (existing.isFile() || existing.isSymLink())) {
            AppLog::i(kTag, QStringLiteral("文件名冲突，等待手机端决策: %1 [%2]").arg(fileName, clientId));
            st->conflictPending = true;
            JsonFields f;
            f << qMakePair(key("type"), QJsonValue(QStringLiteral("file:conflict")));
            f << qMakePair(key("fileName"), QJsonValue(fileName));
            f << qMakePair(key("requestId"), QJsonValue(*st->requestId));
            m_access.sendJsonText(clientId, Json::orderedText(f));
            co_return;
        }
    } catch (const std::exception&) {
        failed = true;
    }
    if (!failed) {
        auto begin = _beginUpload(clientId, offset);
        co_await std::move(begin);
        co_return;
    }
    if (!_current(clientId, st, generation)) co_return;
    ++st->generation;
    st->fileName.reset();
    st->pending.clear();
    st->pendingBytes = 0;
    _ack(clientId, fileName, QJsonValue(*st->requestId), false, QStringLiteral("no-dir"));
}

// ---------------------------------------------------------------------------------------
// file:conflict-resolve

QCoro::Task<> UploadReceiver::_handleConflictResolve(QString clientId, QJsonObject request) {
    const auto st = recvStates.value(clientId);
    if (!st) co_return;
    const QString fileName = Field::text(request, "fileName");
    const QString requestId = Field::text(request, "requestId");
    if (!st->fileName || *st->fileName != fileName || !st->conflictPending) co_return;
    if (!requestId.isEmpty() && requestId != st->requestId.value_or(QString())) co_return;
    const QString action = Field::text(request, "action", QStringLiteral("skip"));
    st->lastActivity = m_access.clock().nowMs();
    if (action == QStringLiteral("skip")) {
        st->conflictPending = false;
        st->skipping = true;
        co_return;
    }
    if (action == QStringLiteral("rename")) {
        const QString saveAs = _autoRename(clientId, fileName);
        auto begin = _beginUpload(clientId, 0, saveAs);
        co_await std::move(begin);
        co_return;
    }
    st->overwrite = true;
    auto begin = _beginUpload(clientId, 0);
    co_await std::move(begin);
}

// ---------------------------------------------------------------------------------------
// Opening the receive

QCoro::Task<> UploadReceiver::_beginUpload(QString clientId, qint64 reqOffset, std::optional<QString> saveAsArg) {
    QPointer<UploadReceiver> self(this);
    const auto st = recvStates.value(clientId);
    if (!st) co_return;
    const QString fileName = st->fileName.value_or(QString());
    const QString saved = saveAsArg.value_or(fileName);
    st->saveAs = saved;
    st->conflictPending = false;
    const quint64 generation = st->generation;
    AppLog::i(kTag, QStringLiteral("初始化接收流: %1 (保存名: %2) 请求offset=%3 [%4]").arg(fileName, saved).arg(reqOffset).arg(clientId));

    std::optional<QString> failure;
    try {
        const std::optional<QString> folder = _targetDir(clientId, *st);
        if (!folder) throw std::runtime_error(QStringLiteral("共享目录未选择").toStdString());
        const QString partPath = FileTable::partialUploadFile(Paths::join(m_style, *folder, saved));
        auto sink = std::make_shared<PartSink>();
        sink->path = partPath;
        const qint64 expected = st->expected;
        std::function<Prepared()> prepare = [folder = *folder, sink, expected]() {
            Prepared p;
            if ((p.folderError = makeFolder(folder))) return p;
            const QFileInfo info(sink->path);
            p.partExisted = info.exists() || info.isSymLink();
            if (p.partExisted) {
                // Only a plain file is ever resumed: a link could lead the writes elsewhere.
                p.length = info.isFile() && !info.isSymLink() ? info.size() : 0;
                if (p.length <= 0 || p.length >= expected)
                    p.anomalous = true;
                else
                    p.offset = p.length;
            }
            if (p.offset == 0 && p.partExisted) {
                QFile old(sink->path);
                p.removed = old.remove();
                if (!p.removed) p.removeError = old.errorString();
            }
            sink->file = std::make_unique<QFile>(sink->path);
            const QIODevice::OpenMode mode = p.offset == 0 ? QIODevice::WriteOnly | QIODevice::Truncate : QIODevice::WriteOnly | QIODevice::Append;
            if (!sink->file->open(mode)) {
                p.openError = sink->file->errorString();
                sink->file.reset();
            }
            return p;
        };
        QFuture<Prepared> preparing = m_disk->call(std::move(prepare));
        const Prepared p = co_await preparing;
        if (!self) co_return;
        if (!_current(clientId, st, generation)) {
            // The receive ended while the file was being prepared (peer gone, overflow).
            _closeSink(clientId, sink, false);
            co_return;
        }
        if (p.folderError) throw std::runtime_error(p.folderError->toStdString());
        if (p.anomalous)
            AppLog::w(kTag, QStringLiteral(".part异常(len=%1, expected=%2)，从头接收 [%3]").arg(p.length).arg(expected).arg(clientId));
        else if (p.partExisted && reqOffset > 0 && reqOffset != p.length)
            AppLog::w(kTag, QStringLiteral("续传起点不一致: 请求=%1 磁盘.part=%2，以磁盘为准 [%3]").arg(reqOffset).arg(p.length).arg(clientId));
        if (!p.partExisted && reqOffset > 0)
            AppLog::w(kTag, QStringLiteral("续传请求 offset=%1 但 .part 不存在，从头接收 [%2]").arg(reqOffset).arg(clientId));
        if (p.removed) AppLog::i(kTag, QStringLiteral("删除残留.part（全新/从头接收）: %1 [%2]").arg(partPath, clientId));
        if (p.removeError) AppLog::e(kTag, QStringLiteral("删除残留.part失败: %1").arg(partPath), *p.removeError);
        if (p.openError) throw std::runtime_error(p.openError->toStdString());

        const qint64 a = p.offset;
        st->partFile = partPath;
        st->sink = sink;
        st->startOffset = st->received = st->loggedAt = a;

        std::shared_ptr<TransferItem> item;
        const QString rid = st->requestId.value_or(QString());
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
        if (!item) item = m_transfers._addTransfer(fileName, QStringLiteral("upload"), st->expected, clientId, st->requestId);
        item->transferred = a;
        st->item = item;

        const QList<QByteArray> held = std::exchange(st->pending, {});
        st->pendingBytes = 0;
        for (const QByteArray& block : held) {
            m_disk->post([sink, block] {
                if (sink->error || !sink->file) return;
                if (sink->file->write(block) != block.size()) sink->error = sink->file->errorString();
            }, block.size());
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
        if (a > 0) f << qMakePair(key("offset"), QJsonValue(a));
        if (saved != fileName) f << qMakePair(key("saveAs"), QJsonValue(saved));
        m_access.sendJsonText(clientId, Json::orderedText(f));
        m_access.notify();

        _startProgressReport(clientId);
        if (st->completeRequested) {
            st->completeRequested = false;
            auto finishing = _finalizeUpload(clientId);
            co_await std::move(finishing);
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!failure || !self || !_current(clientId, st, generation)) co_return;
    ++st->generation;
    st->completeRequested = false;
    st->fileName.reset();
    st->saveAs.reset();
    st->pending.clear();
    st->pendingBytes = 0;
    _stopProgressReport(*st);
    if (st->sink) _closeSink(clientId, std::move(st->sink), false);
    AppLog::e(kTag, QStringLiteral("初始化接收失败(no-dir): %1 [%2]").arg(fileName, clientId), *failure);
    _ack(clientId, fileName, jsonOrNull(st->requestId), false, QStringLiteral("no-dir"));
}

// ---------------------------------------------------------------------------------------
// Binary blocks

void UploadReceiver::_onBinary(const QString& clientId, const QByteArray& bytes) {
    const auto st = recvStates.value(clientId);
    if (!st || !st->sink) {
        if (!st || st->skipping || !st->fileName || st->expected < 1) return;
        st->pending.append(bytes);
        st->pendingBytes += bytes.size();
        if (st->pendingBytes > kPendingLimit) {
            const std::optional<QString> name = st->fileName;
            ++st->generation;
            st->fileName.reset();
            st->saveAs.reset();
            st->expected = 0;
            st->pending.clear();
            st->pendingBytes = 0;
            st->conflictPending = false;
            st->completeRequested = false;
            st->wantProgress = false;
            _stopProgressReport(*st);
            _ack(clientId, name, jsonOrNull(st->requestId), false, QStringLiteral("no-recv"));
            m_access.notify();
        }
        return;
    }
    if (st->skipping) return;
    st->lastActivity = m_access.clock().nowMs();
    const QString name = st->fileName.value_or(QString());
    if (st->expected > 0 && st->received >= st->expected) {
        st->overflowBytes += bytes.size();
        AppLog::w(kTag, QStringLiteral("超量数据丢弃: %1 已收=%2/%3 溢出+%4B [%5]")
                            .arg(name)
                            .arg(st->received)
                            .arg(st->expected)
                            .arg(bytes.size())
                            .arg(clientId));
        return;
    }
    m_disk->post([sink = st->sink, bytes] {
        if (sink->error || !sink->file) return;
        if (sink->file->write(bytes) != bytes.size()) sink->error = sink->file->errorString();
    }, bytes.size());
    st->received += bytes.size();
    TransferItem* item = st->item.get();
    if (item && item->status == QStringLiteral("transferring") && item->direction == QStringLiteral("upload")) {
        item->transferred = st->received;
        item->speed = _fmtSpeed(st->received - st->startOffset, st->startMs);
        if (st->received - st->loggedAt > kProgressLogStep) {
            st->loggedAt = st->received;
            AppLog::i(kTag, QStringLiteral("进度: %1 %2/%3B (%4) [%5]").arg(name).arg(st->received).arg(st->expected).arg(item->speed, clientId));
        }
        m_access.notify();
    }
}

// ---------------------------------------------------------------------------------------
// file-complete

void UploadReceiver::_resetReceive(RecvState& state) {
    ++state.generation;
    state.fileName.reset();
    state.saveAs.reset();
    state.overwrite = false;
    state.item.reset();
    state.pending.clear();
    state.pendingBytes = 0;
    state.conflictPending = false;
    state.wantProgress = false;
}

QCoro::Task<> UploadReceiver::_finalizeUpload(QString clientId) {
    QPointer<UploadReceiver> self(this);
    const auto st = recvStates.value(clientId);
    if (!st) co_return;
    const std::optional<QString> name = st->fileName;
    const QJsonValue replyId = jsonOrNull(st->requestId);
    QString saved = st->saveAs.value_or(name.value_or(QString()));
    const bool overwrite = st->overwrite;
    const qint64 received = st->received;
    const qint64 expected = st->expected;
    const qint64 overflow = st->overflowBytes;
    const bool wantProgress = st->wantProgress;
    const std::shared_ptr<TransferItem> item = st->item;
    RecvState where;  // the target folder's inputs, as they were for this receive
    where.subPath = st->subPath;
    where.share = st->share;
    where.backup = st->backup;
    const std::optional<QString> partFile = st->partFile;

    const auto skipped = [&] {
        if (item) item->finish(QStringLiteral("error"), _connType());
        m_transfers._saveTransfers();
        _ack(clientId, name, replyId, false, QStringLiteral("skipped"));
    };

    if (!st->sink) {
        if (st->skipping) {
            st->skipping = false;
            _resetReceive(*st);
            _stopProgressReport(*st);
            skipped();
        } else if (st->fileName && st->expected > 0) {
            st->completeRequested = true;
            co_return;
        } else {
            st->pendingBytes = 0;
            _stopProgressReport(*st);
            st->wantProgress = false;
            _ack(clientId, name, replyId, false, QStringLiteral("no-recv"));
        }
        m_access.notify();
        co_return;
    }

    std::shared_ptr<PartSink> sink = std::move(st->sink);
    _resetReceive(*st);
    _stopProgressReport(*st);
    if (st->skipping) {
        st->skipping = false;
        _closeSink(clientId, std::move(sink), false);
        skipped();
        m_access.notify();
        co_return;
    }

    std::optional<QString> failure;
    try {
        std::function<std::optional<QString>()> closing = [sink] { return closeSinkNow(*sink); };
        QFuture<std::optional<QString>> closed = m_disk->call(std::move(closing));
        const std::optional<QString> closeError = co_await closed;
        if (!self) co_return;
        if (closeError) throw std::runtime_error(closeError->toStdString());

        const bool ok = received == expected && overflow == 0;
        AppLog::i(kTag, QStringLiteral("接收完成: %1 %2/%3 B 溢出=%4B => %5 [%6]")
                            .arg(name.value_or(QString()))
                            .arg(received)
                            .arg(expected)
                            .arg(overflow)
                            .arg(ok ? QStringLiteral("成功") : QStringLiteral("失败(字节数不匹配/超量)"), clientId));
        if (item) item->finish(ok ? QStringLiteral("done") : QStringLiteral("error"), _connType());
        m_transfers._saveTransfers();

        const std::optional<QString> folder = ok ? _targetDir(clientId, where) : std::nullopt;
        const Paths::Style style = m_style;
        const QString part = sink->path;
        std::function<QString()> place = [ok, folder, part, saved, overwrite, style]() -> QString {
            if (!ok) {
                QFile::remove(part);
                return saved;
            }
            if (!folder) return saved;
            QString stored = saved;
            QString target = Paths::join(style, *folder, stored);
            if (occupied(target)) {
                if (overwrite) {
                    // Replaced in one step: the old file stays until the new one takes its name.
                    std::error_code error;
                    std::filesystem::rename(QFileInfo(part).filesystemAbsoluteFilePath(),
                                            QFileInfo(target).filesystemAbsoluteFilePath(), error);
                    return stored;
                }
                stored = freeName(style, *folder, stored);
                target = Paths::join(style, *folder, stored);
            }
            // QFile::rename never replaces an existing file, even one that appeared just now.
            QFile::rename(part, target);
            return stored;
        };
        QFuture<QString> placing = m_disk->call(std::move(place));
        saved = co_await placing;
        if (!self) co_return;

        if (wantProgress) {
            RecvState last;
            last.fileName = name;
            last.requestId = replyId.isString() ? std::optional<QString>(replyId.toString()) : std::nullopt;
            last.received = received;
            last.expected = expected;
            _sendProgress(clientId, last);
        }
        const QString fileName = name.value_or(QString());
        const std::optional<QString> finalName = !saved.isEmpty() && saved != fileName ? std::optional<QString>(saved) : std::nullopt;
        _ack(clientId, name, replyId, ok, ok ? std::nullopt : std::optional<QString>(QStringLiteral("size-mismatch")), finalName);
        if (ok && m_browser.sharedDir && where.subPath.isEmpty()) {
            auto refresh = m_browser.refreshLocalFiles();
            detach(std::move(refresh));
        }
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    if (failure) {
        AppLog::e(kTag, QStringLiteral("完成校验异常: %1").arg(name.value_or(QString())), *failure);
        if (item && item->status == QStringLiteral("transferring")) {
            item->finish(QStringLiteral("error"), _connType());
            m_transfers._saveTransfers();
        }
        _ack(clientId, name, replyId, false, std::nullopt);
    }
    m_access.notify();
}

// ---------------------------------------------------------------------------------------
// Progress reports

void UploadReceiver::_startProgressReport(const QString& clientId) {
    const auto st = recvStates.value(clientId);
    if (!st || !st->wantProgress) return;
    _stopProgressReport(*st);
    AppLog::i(kTag, QStringLiteral("启用实收进度回报(1Hz): %1 [%2]").arg(st->fileName.value_or(QString()), clientId));
    std::weak_ptr<RecvState> weak = st;
    st->progressTimer = m_access.clock().every(kReportPeriodMs, this, [this, clientId, weak] {
        const auto state = weak.lock();
        if (!state) return;
        if (!state->fileName) {
            if (state->progressTimer) state->progressTimer->stop();
            return;
        }
        try {
            _sendProgress(clientId, *state);
        } catch (const std::exception& e) {
            AppLog::w(kTag, QStringLiteral("实收进度回报发送失败（通道可能已断）[%1]").arg(clientId), QString::fromUtf8(e.what()));
        }
    });
}

void UploadReceiver::_stopProgressReport(RecvState& state) {
    if (!state.progressTimer) return;
    state.progressTimer->stop();
    // The timer may be the one whose tick is running now: it goes once the tick is over.
    state.progressTimer.release()->deleteLater();
}

// ---------------------------------------------------------------------------------------
// Watchdog, broken transfers, clearing

void UploadReceiver::_checkRecvTimeouts() {
    const qint64 now = m_access.clock().nowMs();
    for (const QString& clientId : recvStates.keys()) {
        const auto st = recvStates.value(clientId);
        if (!st || !st->fileName || st->expected <= 0 || st->completeRequested || st->conflictPending) continue;
        if (!st->lastActivity || now - *st->lastActivity <= kStallLimitMs) continue;
        AppLog::e(kTag, QStringLiteral("接收超时(%1 无数据块)，判定失败: %2 [%3]").arg(durationText(kStallLimitMs), *st->fileName, clientId));
        _ack(clientId, st->fileName, jsonOrNull(st->requestId), false, QStringLiteral("timeout"));
        _cleanupBrokenTransfers(clientId);
    }
}

namespace {

std::optional<QString> closeSinkNow(UploadReceiver::PartSink& sink) {
    std::optional<QString> error = sink.error;
    if (sink.file) {
        if (!sink.file->flush() && !error) error = sink.file->errorString();
        sink.file->close();
        if (sink.file->error() != QFileDevice::NoError && !error) error = sink.file->errorString();
        sink.file.reset();
    }
    return error;
}

} // namespace

void UploadReceiver::_closeSink(const QString& clientId, std::shared_ptr<PartSink> sink, bool logOutcome) {
    if (!sink) return;
    m_disk->post([sink, clientId, logOutcome] {
        const std::optional<QString> error = closeSinkNow(*sink);
        if (!logOutcome) return;
        if (error)
            AppLog::e(kHost, QStringLiteral("关闭中断传输写流失败（缓冲数据可能丢失）[%1]").arg(clientId), *error);
        else
            AppLog::i(kHost, QStringLiteral("中断传输写流已关闭（缓冲数据已落盘）[%1]").arg(clientId));
    });
}

void UploadReceiver::_resetCompletely(RecvState& state) {
    _stopProgressReport(state);
    ++state.generation;
    state.partFile.reset();
    state.sink.reset();
    state.item.reset();
    state.expected = state.received = state.startMs = state.startOffset = state.loggedAt = 0;
    state.fileName.reset();
    state.requestId.reset();
    state.subPath.clear();
    state.saveAs.reset();
    state.overwrite = state.conflictPending = state.skipping = state.completeRequested = false;
    state.lastActivity.reset();
    state.share.reset();
    state.backup = false;
    state.pending.clear();
    state.pendingBytes = state.overflowBytes = 0;
    state.wantProgress = false;
}

void UploadReceiver::_cleanupBrokenTransfers(const QString& clientId) {
    AppLog::i(kHost, QStringLiteral("清理中断传输（保留.part供续传）[%1]").arg(clientId));
    const QString connType = _connType();
    for (const auto& t : m_transfers.transfers())
        if (t->clientId == clientId && t->status == QStringLiteral("transferring")) t->finish(QStringLiteral("error"), connType);
    m_transfers._saveTransfers();
    if (const auto st = recvStates.value(clientId)) {
        if (st->sink) _closeSink(clientId, std::move(st->sink), true);
        _resetCompletely(*st);
        if (m_hooks.forgetDownload) m_hooks.forgetDownload(clientId);
    }
    m_access.notify();
}

void UploadReceiver::_clearAllRecvStates() {
    for (const auto& st : std::as_const(recvStates)) {
        _stopProgressReport(*st);
        ++st->generation;
        if (st->sink) _closeSink({}, std::move(st->sink), false);
    }
    recvStates.clear();
}

void UploadReceiver::forgetPeer(const QString& clientId) {
    const auto st = recvStates.take(clientId);
    if (!st) return;
    _stopProgressReport(*st);
    ++st->generation;
    if (st->sink) _closeSink(clientId, std::move(st->sink), false);
}

QCoro::Task<> UploadReceiver::drained() {
    std::function<bool()> nothing = [] { return true; };
    QFuture<bool> done = m_disk->call(std::move(nothing));
    co_await done;
}

void UploadReceiver::registerHandlers(MessageRouter& router) {
    router.on(QStringLiteral("file:upload"), [this](const QString& id, const QJsonObject& m) { handleFileUpload(id, m); });
    router.on(QStringLiteral("file:conflict-resolve"), [this](const QString& id, const QJsonObject& m) { handleConflictResolve(id, m); });
    router.on(QStringLiteral("file-complete"), [this](const QString& id, const QJsonObject&) { handleFileComplete(id); });
}
