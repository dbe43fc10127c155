#pragma once

#include "core/message_router.h"

#include "host/host_context.h"

#include <QJsonObject>
#include <QString>

#include <optional>

#include <QCoroTask>

// Join and administrator codes: the boot code shown while no administrator exists, codes the
// administrator phone asks for, and the codes of an administrator transfer started on the
// PC. Every code is kept in act-codes.json and the valid ones are given to the server, which
// lets phones join with them; what a code grants is decided by the admission (users).
class HostCodes {
public:
    explicit HostCodes(HostContext& context) : m_ctx(context) {}

    // The messages this area serves, registered with the controller's router.
    void registerHandlers(MessageRouter& router);

    // ---- For the pages ----
    // None while an administrator exists; else the boot code, a new one once it was used or expired.
    std::optional<QString> ensureBootAdminCode();
    QString generateTransferCode();
    bool isTransferCodeActive(const QString& code) const;
    // "p2p-act:{website}|{code}": the QR and text form shown on the PC.
    static QString actCodePayload(const QString& code);
    // "{website}/tool?p={pair code}&{key}={value}": the phone page's link, which a phone camera opens in the browser.
    static QString phonePageLink(const QString& pairCode, QChar key, const QString& value);
    // The phone page's link that joins with `code` ("&c="), shown as a QR code beside the app's. Empty while the
    // host has no pairing code: such a link could reach no host.
    QString browserJoinLink(const QString& code) const;

    // ---- For the controller and the service ----
    QString generateActCode(bool isAuto = false);
    void markActCodeUsed(const QString& code);
    void revokeActCode(const QString& code);
    void revokeTransferCode(const QString& code);
    bool isActCodeExpired(const ActCodeEntry& entry) const;
    void purgeExpiredActCodes();
    void _cleanupBootCodes();
    void _syncActCodesToServer();
    QCoro::Task<> _loadActCodes();

private:
    void _handleCreateActCode(const QString& clientId);
    void _handleRevokeActCode(const QString& clientId, const QJsonObject& message);
    void _persistActCodes();
    // A new code in the list, not yet saved or announced.
    QString _appendCode(bool isAuto);
    void _changed(bool sync);
    HostModel& m() { return m_ctx.model(); }
    const HostModel& m() const { return m_ctx.model(); }

    HostContext& m_ctx;
};
