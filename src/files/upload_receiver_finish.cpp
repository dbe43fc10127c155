/*
 * Finishes a phone's upload when "file-complete" arrives. It copies what it needs from the receive
 * state, then acts on the phase: skipping and idle get a failed reply at once, deciding and
 * opening may wait for the file to open, and receiving goes on to finish. For receiving, the
 * writer is closed, the byte counts are checked and the record is finished. The part file is then
 * placed on the disk queue, after every earlier write, and the phone gets its progress and reply.
 */
#include "files/upload_receiver.h"
#include "files/upload_receiver_detail.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "files/file_browser.h"
#include "files/transfer_item.h"
#include "files/transfer_log.h"

#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

// The end of an upload, on "file-complete": the writer closed and checked, the record finished, the
// part file put in its place under its name (replacing, or beside a file of that name), and the phone answered.

using namespace UploadDetail;

QCoro::Task<> UploadReceiver::_finalizeUpload(QString clientId) {
    // A peer with no entry gets no reply at all.
    const auto st = recvStates.value(clientId);
    if (!st) co_return;
    // These are copied here because `_reset` clears the state before the reply and the placement
    // use them.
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

    switch (st->phase) {
    case Phase::skipping:
        _reset(*st);
        // A skipped upload ends its record as an error, and the phone is told "skipped".
        if (item) item->finish(m_access.clock(), QStringLiteral("error"), _connType());
        m_transfers._saveTransfers();
        _ack(clientId, name, replyId, false, QStringLiteral("skipped"));
        _rowChanged(item);
        co_return;
    case Phase::deciding:
    case Phase::opening:
        // While bytes are still expected, the complete is only remembered, and opening finishes
        // the upload later. A zero-byte upload falls through and gets the same reply as idle.
        if (expected > 0) {
            st->completeEarly = true;
            co_return;
        }
        [[fallthrough]];
    case Phase::idle:
        // There is no receive to finish here, so the held byte count and the progress report are
        // cleared and the phone gets "no-recv".
        st->pendingBytes = 0;
        _stopProgressReport(*st);
        st->wantProgress = false;
        _ack(clientId, name, replyId, false, QStringLiteral("no-recv"));
        m_access.notify(HostChange::transfers);
        co_return;
    case Phase::receiving: break;
    }

    // Detached first: blocks that come late are dropped instead of written after the close.
    const std::shared_ptr<PartWriter> writer = std::move(st->writer);
    // The state goes idle before the close is awaited, so the rest of this function works only
    // from the copies above.
    _reset(*st);
    auto closing = writer->close();
    // The writer leaves `m_openWriters` only once its close has finished.
    const Failure closeError = co_await m_tasks.guard(std::move(closing));
    m_openWriters.erase(writer);

    if (closeError) {
        AppLog::e(kTag, QStringLiteral("完成校验异常: %1").arg(name.value_or(QString())), *closeError);
        // Only a record that is still transferring is failed; one that was already finished keeps
        // its status.
        if (item && item->status == QStringLiteral("transferring")) {
            item->finish(m_access.clock(), QStringLiteral("error"), _connType());
            m_transfers._saveTransfers();
        }
        _ack(clientId, name, replyId, false, std::nullopt);
        _rowChanged(item);
        co_return;
    }

    // Success needs exactly the announced count and no overflow. For example, 1000 of 1000 with no
    // overflow is ok, while 900 of 1000, or any overflow, fails.
    const bool ok = received == expected && overflow == 0;
    AppLog::i(kTag, QStringLiteral("接收完成: %1 %2/%3 B 溢出=%4B => %5 [%6]")
                        .arg(name.value_or(QString()))
                        .arg(received)
                        .arg(expected)
                        .arg(overflow)
                        .arg(ok ? QStringLiteral("成功") : QStringLiteral("失败(字节数不匹配/超量)"), clientId));
    if (item) item->finish(m_access.clock(), ok ? QStringLiteral("done") : QStringLiteral("error"), _connType());
    m_transfers._saveTransfers();

    // A failed upload looks up no folder, so its part file is deleted below.
    const std::optional<QString> folder = ok ? _targetDir(clientId, where) : std::nullopt;
    const Paths::Style style = m_style;
    const QString part = writer->path();
    // Runs on the disk queue and returns the name the file was stored under. If "a.txt" is taken
    // and overwrite is off, it is stored as "a (n).txt".
    std::function<QString()> place = [ok, folder, part, saved, overwrite, style]() -> QString {
        if (!ok) {
            QFile::remove(part);
            return saved;
        }
        // With no folder, the part file is left where it is.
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
    // Queued behind this writer's close, so the part file is complete before it is moved.
    auto placing = m_disk.call<QString>(std::move(place));
    saved = co_await std::move(placing);

    if (wantProgress) {
        // Progress carries the request id only when it is a string.
        const std::optional<QString> rid = replyId.isString() ? std::optional<QString>(replyId.toString()) : std::nullopt;
        _sendProgress(clientId, name, rid, received, expected);
    }
    const QString fileName = name.value_or(QString());
    // A final name is reported only when it differs from the phone's name, for example when it was
    // saved under another name or renamed.
    const std::optional<QString> finalName = !saved.isEmpty() && saved != fileName ? std::optional<QString>(saved) : std::nullopt;
    _ack(clientId, name, replyId, ok, ok ? std::nullopt : std::optional<QString>(QStringLiteral("size-mismatch")), finalName);
    // The local listing is refreshed only for uploads to the shared folder's top level. It is
    // detached, so the reply does not wait for it.
    if (ok && m_browser.sharedDir && where.subPath.isEmpty()) {
        auto refresh = m_browser.refreshLocalFiles();
        detach(std::move(refresh));
    }
    _rowChanged(item);
}
