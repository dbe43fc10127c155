/*
 * Keeps the model's list of activation codes. Every change goes through _changed, which saves the
 * list, sends the unused and unexpired codes to the server and announces a codes change, in that
 * order. A boot code is reused while it stays unused and unexpired and no administrator exists.
 * Transfer codes are ordinary entries that are also named in a set, and the set is pruned whenever
 * their entry vanishes. Loading replaces the list from the file, drops boot and used codes once an
 * administrator exists, purges expired ones and syncs the rest.
 */
#include "host/codes.h"

#include "core/app_log.h"
#include "core/config.h"
#include "core/clock.h"
#include "core/file_queue.h"
#include "core/file_table.h"
#include "core/secure_random.h"
#include "host/data_file.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

namespace {
const QString kHost = QStringLiteral("host");
} // namespace

QString HostCodes::actCodePayload(const QString& code) {
    return QStringLiteral("p2p-act:") + AppConfig::current().websiteUrl + QLatin1Char('|') + code;
}

QString HostCodes::phonePageLink(const QString& pairCode, QChar key, const QString& value) {
    return AppConfig::current().websiteUrl + QStringLiteral("/tool?p=") + pairCode + QLatin1Char('&') + key + QLatin1Char('=') + value;
}

QString HostCodes::browserJoinLink(const QString& code) const {
    return code.isEmpty() || m().pairCode.isEmpty() ? QString() : phonePageLink(m().pairCode, QLatin1Char('c'), code);
}

bool HostCodes::isActCodeExpired(const ActCodeEntry& entry) const { return entry.expiredAt(m_ctx.clock().nowMs()); }

void HostCodes::_changed(bool sync) {
    _persistActCodes();
    // Skipped only for a code the server itself reported as used.
    if (sync) _syncActCodesToServer();
    m_ctx.notify(HostChange::codes);
}

QString HostCodes::generateActCode(bool isAuto) {
    const QString code = _appendCode(isAuto);
    _changed(true);
    return code;
}

QString HostCodes::_appendCode(bool isAuto) {
    QString code;
    // Draws again until the code is not in the list. An expired entry still in the list also
    // blocks its code from reuse.
    do code = SecureRandom::code(8);
    while (m().actCodeOf(code));
    ActCodeEntry entry;
    entry.code = code;
    // Boot, transfer and phone-requested codes alike get the type "admin".
    entry.type = QStringLiteral("admin");
    entry.createdAt = m_ctx.clock().nowMs();
    entry.isAuto = isAuto;
    m().actCodes.push_back(entry);
    return code;
}

std::optional<QString> HostCodes::ensureBootAdminCode() {
    if (m().hasAdmin()) return std::nullopt;
    // A boot code whose entry was revoked, used or expired falls through and is replaced by a new
    // auto code. The old entry stays in the list until it is purged or cleaned up.
    if (m().bootAdminCode) {
        const ActCodeEntry* entry = m().actCodeOf(*m().bootAdminCode);
        if (entry && !entry->used && !isActCodeExpired(*entry)) return entry->code;
    }
    // Remember the code before announcing it: the start page asks for it again as it redraws.
    const QString code = _appendCode(true);
    m().bootAdminCode = code;
    _changed(true);
    return code;
}

QString HostCodes::generateTransferCode() {
    const QString code = generateActCode(false);
    // The code is added to the set after generateActCode has already saved, synced and notified.
    // The set is not part of what _persistActCodes writes.
    m().transferCodes.insert(code);
    AppLog::i(kHost, QStringLiteral("生成更换管理员码: ") + code);
    return code;
}

bool HostCodes::isTransferCodeActive(const QString& code) const {
    // Both must hold: a code revoked or purged from the list no longer counts, even if the set
    // still names it.
    return m().transferCodes.contains(code) && m_ctx.model().actCodeOf(code);
}

void HostCodes::markActCodeUsed(const QString& code) {
    ActCodeEntry* entry = m().actCodeOf(code);
    // Unknown or already used codes change nothing, so a repeated report is ignored.
    if (!entry || entry->used) return;
    entry->used = true;
    m().codeUsedReportedAt.insert(code, m_ctx.clock().nowMs());
    // The server already knows: it told us.
    _changed(false);
}

void HostCodes::revokeActCode(const QString& code) {
    auto& codes = m().actCodes;
    // Removes every entry with that code; when none matched, nothing is saved or announced.
    const auto removed = std::erase_if(codes, [&](const ActCodeEntry& e) { return e.code == code; });
    if (removed) _changed(true);
}

void HostCodes::revokeTransferCode(const QString& code) {
    m().transferCodes.remove(code);
    revokeActCode(code);
}

void HostCodes::purgeExpiredActCodes() {
    auto& codes = m().actCodes;
    const auto removed = std::erase_if(codes, [&](const ActCodeEntry& e) { return isActCodeExpired(e); });
    // Transfer codes whose entry is gone are pruned even when nothing expired. Only an actual
    // removal from the list leads to saving, syncing and notifying.
    for (auto it = m().transferCodes.begin(); it != m().transferCodes.end();) {
        if (m().actCodeOf(*it)) ++it;
        else it = m().transferCodes.erase(it);
    }
    if (!removed) return;
    AppLog::i(kHost, QStringLiteral("清理已过期激活码: %1 个").arg(removed));
    _changed(true);
}

void HostCodes::_cleanupBootCodes() {
    // Removes auto-made codes and used ones; called when an administrator exists, as after
    // loading.
    const auto removed = std::erase_if(m().actCodes, [](const ActCodeEntry& e) { return e.isAuto || e.used; });
    if (removed) _changed(true);
}

void HostCodes::_syncActCodesToServer() {
    QJsonArray list;
    for (const ActCodeEntry& e : m().actCodes)
        if (!e.used && !isActCodeExpired(e)) list.append(e.syncJson());
    m_ctx.syncActCodes(list);
}

void HostCodes::_persistActCodes() {
    QList<QByteArray> entries;
    for (const ActCodeEntry& e : m().actCodes) entries << Json::orderedText(e.fields());
    // The write is queued; a failure is only logged, and the list in memory stays as it is.
    m_ctx.fileQueue().write(FileTable::actCodesFile(), Json::arrayText(entries), [](const std::optional<QString>& error) {
        if (error) AppLog::w(kHost, QStringLiteral("保存激活码文件失败"), *error);
    });
}

QCoro::Task<> HostCodes::_loadActCodes() {
    auto read = m_ctx.fileQueue().read(FileTable::actCodesFile());
    const FileQueue::ReadResult file = co_await std::move(read);
    const std::optional<QJsonValue> doc = dataFileJson(m_ctx.fileQueue(), FileTable::actCodesFile(), file, QStringLiteral("读取激活码文件失败"));
    // No file, an unreadable or unparsable one, or a value that is not an array leaves the current
    // list untouched.
    if (!doc || !doc->isArray()) co_return;
    m().actCodes.clear();
    for (const QJsonValue& v : doc->toArray()) {
        if (!v.isObject()) continue;
        const std::optional<ActCodeEntry> entry = ActCodeEntry::fromJson(v.toObject());
        if (!entry) continue;
        // A code listed twice keeps its first place and its last content.
        if (ActCodeEntry* existing = m().actCodeOf(entry->code)) *existing = *entry;
        else m().actCodes.push_back(*entry);
    }
    AppLog::i(kHost, QStringLiteral("恢复激活码: %1 个").arg(m().actCodes.size()));
    if (m().hasAdmin()) _cleanupBootCodes();
    purgeExpiredActCodes();
    // Called even when purging removed nothing, so the server receives the loaded list.
    _syncActCodesToServer();
}

void HostCodes::_handleCreateActCode(const QString& clientId) {
    // Non-administrators get a failed result and no code is made.
    if (!m_ctx.isAdmin(clientId)) {
        m_ctx.outbox().send(clientId, {{QStringLiteral("type"), QStringLiteral("user:code-result")},
                                {QStringLiteral("ok"), false},
                                {QStringLiteral("error"), QStringLiteral("仅管理员可生成激活码")}});
        return;
    }
    const QString code = generateActCode(false);
    m_ctx.outbox().send(clientId, {{QStringLiteral("type"), QStringLiteral("user:code-result")}, {QStringLiteral("ok"), true},
                            {QStringLiteral("code"), code}});
}

void HostCodes::_handleRevokeActCode(const QString& clientId, const QJsonObject& message) {
    auto reply = [&](bool ok, const QString& error) {
        QJsonObject r{{QStringLiteral("type"), QStringLiteral("user:code-result")}, {QStringLiteral("ok"), ok}};
        if (!ok) r.insert(QStringLiteral("error"), error);
        m_ctx.outbox().send(clientId, r);
    };
    if (!m_ctx.isAdmin(clientId)) return reply(false, QStringLiteral("仅管理员可撤销激活码"));
    const QString code = Field::text(message, "code");
    // Only a code missing from the list is refused; a used or expired entry that is still listed
    // is revoked.
    if (!m().actCodeOf(code)) return reply(false, QStringLiteral("激活码不存在或已使用"));
    revokeActCode(code);
    reply(true, {});
}

void HostCodes::registerHandlers(MessageRouter& router) {
    router.on(QStringLiteral("user:create-code"), [this](const QString& id, const QJsonObject&) { _handleCreateActCode(id); }, MessageRouter::LockPolicy::refusedByHandler);
    router.on(QStringLiteral("user:revoke-code"), [this](const QString& id, const QJsonObject& m) { _handleRevokeActCode(id, m); }, MessageRouter::LockPolicy::refusedByHandler);
}
