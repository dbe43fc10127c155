/*
 * Builds the file-ack and file:progress messages sent to the phone, runs a timed progress report
 * for each client, and handles uploads that stall or lose their phone. Each client's RecvState in
 * recvStates is shared by these paths. The progress timer holds its state only weakly. The
 * watchdog sends a timeout ack and then hands the client to _cleanupBrokenTransfers, which marks
 * its running transfers as errors, closes the writer in the background and resets the state. A
 * writer stays in m_openWriters until its close completes, and drained() checks those writers
 * along with the disk queue. registerHandlers connects three incoming message types to their
 * handlers.
 */
#include "files/upload_receiver.h"
#include "files/upload_receiver_detail.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/models.h"
#include "files/transfer_item.h"
#include "files/transfer_log.h"

// The receiver's replies and upkeep: the answers and reports to the phone, the 1 Hz progress
// timer, the stall watchdog, and clearing what a dropped phone leaves behind.

using namespace UploadDetail;

// ---------------------------------------------------------------------------------------
// Messages to the phone (keys in protocol order)

void UploadReceiver::_ack(const QString& clientId, const std::optional<QString>& fileName, const QJsonValue& requestId,
                          bool success, const std::optional<QString>& reason, const std::optional<QString>& finalName) {
    JsonFields f;
    f << qMakePair(key("type"), QJsonValue(QStringLiteral("file-ack")));
    f << qMakePair(key("fileName"), jsonOrNull(fileName));
    // requestId is left out when it is undefined. reason and finalName are added only when they
    // are given.
    if (!requestId.isUndefined()) f << qMakePair(key("requestId"), requestId);
    f << qMakePair(key("success"), QJsonValue(success));
    if (reason) f << qMakePair(key("reason"), QJsonValue(*reason));
    if (finalName) f << qMakePair(key("finalName"), QJsonValue(*finalName));
    m_access.outbox().sendText(clientId, Json::orderedText(f));
}

void UploadReceiver::_sendProgress(const QString& clientId, const std::optional<QString>& fileName,
                                   const std::optional<QString>& requestId, qint64 received, qint64 expected) {
    JsonFields f;
    f << qMakePair(key("type"), QJsonValue(QStringLiteral("file:progress")));
    f << qMakePair(key("fileName"), jsonOrNull(fileName));
    f << qMakePair(key("requestId"), jsonOrNull(requestId));
    f << qMakePair(key("received"), QJsonValue(received));
    f << qMakePair(key("expected"), QJsonValue(expected));
    m_access.outbox().sendText(clientId, Json::orderedText(f));
}

// ---------------------------------------------------------------------------------------
// Progress reports

void UploadReceiver::_startProgressReport(const QString& clientId) {
    // value() gives an empty pointer for an unknown client, so this return covers both an unknown
    // client and one that did not ask for progress.
    const auto st = recvStates.value(clientId);
    if (!st || !st->wantProgress) return;
    // Any earlier timer is stopped first, so a restart does not leave two timers reporting for one
    // client.
    _stopProgressReport(*st);
    AppLog::i(kTag, QStringLiteral("启用实收进度回报(1Hz): %1 [%2]").arg(st->fileName.value_or(QString()), clientId));
    // The state owns its timer, so the tick holds the state weakly. A strong capture would keep
    // the state alive through its own timer.
    std::weak_ptr<RecvState> weak = st;
    st->progressTimer = m_access.clock().every(kReportPeriodMs, this, [this, clientId, weak] {
        const auto state = weak.lock();
        if (!state) return;
        // An idle state means the transfer is over or was reset. The timer stops itself instead of
        // reporting stale counts. It stays allocated until _stopProgressReport runs or the state
        // is freed.
        if (state->phase == Phase::idle) {
            if (state->progressTimer) state->progressTimer->stop();
            return;
        }
        _sendProgress(clientId, state->fileName, state->requestId, state->received, state->expected);
    });
}

void UploadReceiver::_stopProgressReport(RecvState& state) {
    // With no timer there is nothing to stop, so calling this twice does nothing.
    if (!state.progressTimer) return;
    state.progressTimer->stop();
    // The timer may be the one whose tick is running now: it goes once the tick is over.
    state.progressTimer.release()->deleteLater();
}

// ---------------------------------------------------------------------------------------
// Watchdog, broken transfers, clearing

void UploadReceiver::_checkRecvTimeouts() {
    const qint64 now = m_access.clock().nowMs();
    // The loop runs over a snapshot of the keys and looks up each state again by key.
    for (const QString& clientId : recvStates.keys()) {
        const auto st = recvStates.value(clientId);
        // Only states that are receiving data with a known size are checked: idle, deciding,
        // completeEarly and non-positive expected sizes are skipped.
        if (!st || st->phase == Phase::idle || st->phase == Phase::deciding || st->completeEarly || st->expected <= 0) continue;
        // A state with no activity stamp is never judged. The gap must exceed the limit strictly:
        // with limit L and the last block at t, now = t+L passes, while t+L+1 fails.
        if (!st->lastActivity || now - *st->lastActivity <= kStallLimitMs) continue;
        AppLog::e(kTag, QStringLiteral("接收超时(%1 无数据块)，判定失败: %2 [%3]").arg(durationText(kStallLimitMs), *st->fileName, clientId));
        // The ack reads fileName and requestId from the state, so it has to go out before the
        // cleanup resets that state.
        _ack(clientId, st->fileName, jsonOrNull(st->requestId), false, QStringLiteral("timeout"));
        _cleanupBrokenTransfers(clientId);
    }
}

// The close runs as a detached coroutine. The QPointer lets it finish after the receiver is gone,
// and it only touches m_openWriters while the receiver still exists.
void UploadReceiver::_closeWriter(const QString& clientId, std::shared_ptr<PartWriter> writer, bool logOutcome) {
    if (!writer) return;
    auto closing = [](QPointer<UploadReceiver> self, std::shared_ptr<PartWriter> w, QString id, bool log) -> QCoro::Task<> {
        // w is held by value, so the writer lives until its close has finished, even though the
        // caller has given up its pointer.
        auto t = w->close();
        const std::optional<QString> error = co_await std::move(t);
        if (self) self->m_openWriters.erase(w);
        if (!log) co_return;
        if (error)
            AppLog::e(kHost, QStringLiteral("关闭中断传输写流失败（缓冲数据可能丢失）[%1]").arg(id), *error);
        else
            AppLog::i(kHost, QStringLiteral("中断传输写流已关闭（缓冲数据已落盘）[%1]").arg(id));
    };
    // Callers move the state's writer in, which empties that slot before _reset runs.
    auto task = closing(QPointer<UploadReceiver>(this), std::move(writer), clientId, logOutcome);
    detach(std::move(task));
}

// Each transfer of this client that is still "transferring" ends as "error" and the list is saved.
// The client's state is reset but stays in recvStates, unlike forgetPeer, which removes it. The
// notify goes out even when the client had no state.
void UploadReceiver::_cleanupBrokenTransfers(const QString& clientId) {
    AppLog::i(kHost, QStringLiteral("清理中断传输（保留.part供续传）[%1]").arg(clientId));
    const QString connType = _connType();
    for (const auto& t : m_transfers.transfers())
        if (t->clientId == clientId && t->status == QStringLiteral("transferring")) t->finish(m_access.clock(), QStringLiteral("error"), connType);
    m_transfers._saveTransfers();
    if (const auto st = recvStates.value(clientId)) {
        _closeWriter(clientId, std::move(st->writer), true);
        _reset(*st, false);
        // The forgetDownload hook is optional and is called only when it is set.
        if (m_hooks.forgetDownload) m_hooks.forgetDownload(clientId);
    }
    m_access.notify(HostChange::transfers);
}

void UploadReceiver::_clearAllRecvStates() {
    // The writers are closed without logging the outcome. The map is cleared only after the loop,
    // because the loop iterates over it.
    for (auto it = recvStates.cbegin(); it != recvStates.cend(); ++it) {
        _closeWriter(it.key(), std::move(it.value()->writer), false);
        _reset(*it.value(), false);
    }
    recvStates.clear();
}

// take() removes the entry. Unlike _cleanupBrokenTransfers, this sends no ack and leaves the
// transfer log untouched.
void UploadReceiver::forgetPeer(const QString& clientId) {
    const auto st = recvStates.take(clientId);
    if (!st) return;
    _closeWriter(clientId, std::move(st->writer), false);
    _reset(*st, false);
}

QCoro::Task<> UploadReceiver::drained() {
    // A close may hand its last blocks over only after the disk made room: wait for the
    // writers, then for the queue.
    for (int round = 0; round < 1000; ++round) {
        auto t = m_disk.drained();
        co_await std::move(t);
        bool holding = false;
        // The method keeps waiting while any writer still reports unwritten bytes.
        for (const auto& w : m_openWriters) holding = holding || w->unwritten() > 0;
        if (!holding) break;
    }
}

void UploadReceiver::registerHandlers(MessageRouter& router) {
    // Only file:upload is registered with the refusedByHandler lock policy. file-complete ignores
    // the message body.
    router.on(QStringLiteral("file:upload"), [this](const QString& id, const QJsonObject& m) { handleFileUpload(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("file:conflict-resolve"), [this](const QString& id, const QJsonObject& m) { handleConflictResolve(id, m); });
    router.on(QStringLiteral("file-complete"), [this](const QString& id, const QJsonObject&) { handleFileComplete(id); });
}
