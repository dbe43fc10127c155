/*
 * Turns the host controller's changes into terminal lines. HeadlessView listens for state, user
 * and code changes and for transfer updates. For each kind it compares what the model holds now
 * with what it last printed: the pairing and boot code, the administrator, the online client ids,
 * the pending request and each transfer's status. Only the differences are printed. Most lines go
 * both to the output callback and to the app log through say; the codes block goes to the output
 * alone, with a short log line of its own. Transfers are kept as weak pointers keyed by id, and a
 * change to the list itself rebuilds both maps.
 */
#include "headless/headless_host.h"

#include "core/app_log.h"
#include "files/transfer_item.h"
#include "headless/control.h"
#include "headless/terminal_qr.h"
#include "host/host_controller.h"

namespace {

const QString kTag = QStringLiteral("headless");

// When no user owns the administrator device, the raw device id is shown instead; with no
// administrator id at all the name is empty.
QString adminName(HostModel& m) {
    const HostUser* user = m.adminDeviceId ? m.userOfDevice(*m.adminDeviceId) : nullptr;
    return user ? user->displayName() : m.adminDeviceId.value_or(QString());
}

} // namespace

HeadlessView::HeadlessView(HostController& controller, Output out, QObject* parent)
    : QObject(parent), m_controller(controller), m_out(std::move(out)) {
    m_controller.watch(this, HostChange::state | HostChange::users | HostChange::codes, [this] { onChanged(); });
    connect(&m_controller, &HostController::transfersChanged, this, &HeadlessView::onTransfers);
    // Only what happens while this host runs is told: records loaded from an earlier run are history.
    _readTransferList(false);
}

void HeadlessView::say(const QString& line) {
    m_out(line);
    AppLog::i(kTag, line);
}

QString HeadlessView::codesText() const {
    HostModel& m = m_controller.model();
    // Offline, or online before the pairing code has arrived, the text is a hint to go online
    // rather than any code.
    if (!Control::isOnline(m.state) || m.pairCode.isEmpty()) return QStringLiteral("not online: no codes yet (mirohost ctl online)\n");
    QString out = QStringLiteral("pairing code: ") + m.pairCode + QLatin1Char('\n');
    if (m.hasAdmin()) {
        out += QStringLiteral("administrator: ") + adminName(m) +
               QStringLiteral("\nnew phones join with a share's link or QR code, made by the administrator\n");
        return out;
    }
    // Reached only while there is no administrator; if no boot code exists yet, only the pairing
    // code is shown.
    const QString code = m.bootAdminCode.value_or(QString());
    if (code.isEmpty()) return out;
    out += QStringLiteral("boot code: ") + code + QStringLiteral("  (the first phone that joins with it becomes the administrator)\n");
    out += QStringLiteral("\nscan with the phone app (扫码激活):\n") + terminalQr(HostCodes::actCodePayload(code));
    const QString link = m_controller.codes().browserJoinLink(code);
    if (!link.isEmpty())
        out += QStringLiteral("\nor open the phone page with the phone's camera (浏览器扫码): ") + link + QLatin1Char('\n') + terminalQr(link);
    return out;
}

void HeadlessView::onChanged() {
    HostModel& m = m_controller.model();
    const bool online = Control::isOnline(m.state);
    // While there is no administrator, a boot code is always on offer, as on the window's start page.
    if (online && !m.hasAdmin() && !m.pairCode.isEmpty()) m_controller.codes().ensureBootAdminCode();
    // Once an administrator exists this is empty. Example: boot code X was shown, then a phone
    // becomes administrator. boot turns empty and differs from m_shownBoot, so the codes block is
    // printed again, now naming the administrator.
    const QString boot = online && !m.hasAdmin() ? m.bootAdminCode.value_or(QString()) : QString();
    if (online && !m.pairCode.isEmpty() && (m.pairCode != m_shownPair || boot != m_shownBoot)) {
        m_shownPair = m.pairCode;
        m_shownBoot = boot;
        AppLog::i(kTag, QStringLiteral("终端显示配对码=") + m.pairCode + (boot.isEmpty() ? QString() : QStringLiteral(" 激活码=") + boot));
        m_out(codesText());
    } else if (!online && !m_shownPair.isEmpty()) {
        m_shownPair.clear();
        m_shownBoot.clear();
        say(QStringLiteral("offline: phones cannot reach this computer") +
            (m.failureReason ? QStringLiteral(" (") + *m.failureReason + QLatin1Char(')') : QString()));
    }
    // Tracked by device id; losing the administrator only resets the memory, without a line.
    const QString admin = m.hasAdmin() ? *m.adminDeviceId : QString();
    if (admin != m_shownAdmin) {
        m_shownAdmin = admin;
        if (!admin.isEmpty()) say(QStringLiteral("administrator: ") + adminName(m) + QStringLiteral(" (") + admin + QLatin1Char(')'));
    }

    // A user counts as online when it has a client id. Comparing this set with the last one gives
    // one "connected" line for each new id and one "left" line for each id that vanished.
    QSet<QString> online_;
    for (const HostUser& u : m.users) {
        if (u.clientId.isEmpty()) continue;
        online_.insert(u.clientId);
        if (!m_online.contains(u.clientId))
            say(QStringLiteral("phone connected: %1 (%2)%3").arg(u.displayName(), u.deviceId, u.isAdmin ? QStringLiteral(", administrator") : QString()));
    }
    for (const QString& gone : m_online)
        if (!online_.contains(gone)) say(QStringLiteral("phone left (%1)").arg(gone));
    m_online = online_;

    // Only the requesting device id is compared, so a request renewed by the same device is not
    // told twice; a cleared request resets the memory silently.
    const QString request = m.pendingAdminRequest ? m.pendingAdminRequest->value(QLatin1String("deviceId")).toString() : QString();
    if (request != m_shownRequest) {
        m_shownRequest = request;
        if (!request.isEmpty())
            say(QStringLiteral("administrator request from %1 (%2): answer with `mirohost ctl approve` or `mirohost ctl reject`")
                    .arg(m.pendingAdminRequest->value(QLatin1String("name")).toString(), request));
    }
}

void HeadlessView::onTransfers(const QStringList& ids) {
    // An empty list means records were added or removed. The whole log is read again, and this
    // time each status change is spoken.
    if (ids.isEmpty()) {
        _readTransferList(true);
        return;
    }
    // A transfer moving on touches its own record only: the log may hold thousands.
    for (const QString& id : ids)
        if (const auto t = m_transfers.value(id).lock()) _sayTransfer(*t);
}

// Rebuilds the id→record and id→status maps from the log, so records gone from the log drop out of
// both. With speak false the statuses are only stored, so nothing is announced.
void HeadlessView::_readTransferList(bool speak) {
    QHash<QString, std::weak_ptr<TransferItem>> items;
    QHash<QString, QString> statuses;
    for (const auto& t : m_controller.transferLog().transfers()) {
        items.insert(t->id, t);
        statuses.insert(t->id, speak ? _sayTransfer(*t) : t->status);
    }
    m_transfers = std::move(items);
    m_transferStatus = std::move(statuses);
}

QString HeadlessView::_sayTransfer(const TransferItem& t) {
    // A reference into the map: an unseen id gets an empty entry, and the assignment at the end
    // writes through it.
    QString& before = m_transferStatus[t.id];
    if (before != t.status) {
        const QString what = QStringLiteral("%1 %2 (%3, %4)").arg(t.direction == QLatin1String("upload") ? QStringLiteral("↑") : QStringLiteral("↓"),
                                                                t.fileName, Control::sizeText(t.total), t.clientName);
        // Three moves are told: empty to transferring is a start, transferring to done an end, and
        // transferring to anything else a failure. Any other move, such as a record first seen
        // already done, is stored silently.
        if (before.isEmpty() && t.status == QLatin1String("transferring")) say(QStringLiteral("transfer started: ") + what);
        else if (before == QLatin1String("transferring") && t.status == QLatin1String("done")) say(QStringLiteral("transfer done: ") + what);
        else if (before == QLatin1String("transferring")) say(QStringLiteral("transfer failed: ") + what);
        before = t.status;
    }
    return t.status;
}
