/*
 * Shows who administers this PC and lets the local user assign or replace that administrator, and
 * lets the local user approve or reject a phone's request to become one. AdminPage rebuilds its
 * card from the controller's model whenever users change. Its hand-over button creates a transfer
 * code and awaits the QR dialog, which closes by itself once the model shows a different
 * administrator or the code is no longer active. The confirmation dialog answers one pending
 * request through the controller's users object and closes itself once the model holds no pending
 * request.
 */
#include "core/async.h"
#include "host/host_controller.h"
#include "ui/dialogs.h"
#include "ui/share_pages.h"
#include "ui/theme.h"
#include "ui/ui_env.h"
#include "ui/ui_kit.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Null when the model has no administrator; callers also cope with a null lookup of the
// administrator's device.
const HostUser* adminUser(HostModel& m) {
    if (!m.hasAdmin()) return nullptr;
    return m.userOfDevice(*m.adminDeviceId);
}

// Returns the same label, so it can be centred inline inside an addWidget call.
QLabel* centred(QLabel* l) {
    l->setAlignment(Qt::AlignCenter);
    return l;
}

} // namespace

// ---- Administrator page ----

AdminPage::AdminPage(HostController& controller, const UiEnv& env, QWidget* parent)
    : SubPage(QStringLiteral("管理员设置"), parent), m_controller(controller), m_env(env) {
    QPushButton* download = Ui::button(QStringLiteral("下载手机 App"), QString(), this);
    connect(download, &QPushButton::clicked, this, [this] { openDownloadUrl(m_env, m_controller.model().serverUrl, QStringLiteral("/#download")); });
    addAction(download);
    m_body = new QWidget(this);
    auto* v = new QVBoxLayout(m_body);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(Theme::md);
    content()->addWidget(m_body);
    content()->addStretch();
    // Any change to the users list redraws, but redraw itself skips the rebuild when nothing it
    // shows has changed.
    m_controller.watch(this, HostChange::users, [this] { redraw(); });
    redraw();
}

// The key joins everything the card shows: device id, name, online flag and join time. For
// example, "d1", "Tom", online, joined at 1000 gives "d1Tom11000", and "-" stands for no
// administrator. An unchanged key keeps the drawn widgets.
void AdminPage::redraw() {
    HostModel& m = m_controller.model();
    const HostUser* admin = adminUser(m);
    const QString key = admin ? admin->deviceId + admin->displayName() + (admin->online() ? "1" : "0") + QString::number(admin->joinedAt)
                              : QStringLiteral("-");
    // The children test forces a build on the first call, or whenever the body has nothing in it,
    // even when the key matches.
    if (key == m_drawn && !m_body->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty()) return;
    m_drawn = key;
    // deleteLater rather than delete: the hand-over button may be the widget whose click led here,
    // so it must outlive the running handler and is removed once control is back in the event
    // loop.
    for (QWidget* w : m_body->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->deleteLater();
    auto* v = static_cast<QVBoxLayout*>(m_body->layout());
    auto* card = Ui::card(m_body);
    card->setObjectName(QStringLiteral("card"));
    v->addWidget(card);
    // Both states use this button. The hand-over coroutine is detached, so redraw never waits for
    // the dialog.
    auto handOverButton = [this, card](const QString& text) {
        QPushButton* b = Ui::button(text, QStringLiteral("primary"), card);
        connect(b, &QPushButton::clicked, this, [this] { detach(handOver()); });
        return b;
    };
    // Without an administrator the card shows only the empty state and the button, and no note is
    // added below it.
    if (!admin) {
        auto* cv = new QVBoxLayout(card);
        cv->setContentsMargins(Theme::xl, Theme::xxl, Theme::xl, Theme::xxl);
        cv->setSpacing(Theme::md);
        cv->addWidget(Ui::icon(int(Theme::Glyph::shield), 56, Theme::kGrey, card), 0, Qt::AlignHCenter);
        cv->addWidget(centred(Ui::label(QStringLiteral("暂无管理员"), QStringLiteral("heading"), card)));
        cv->addWidget(centred(Ui::label(QStringLiteral("手机端扫描二维码并经本机确认后，将显示在这里"), QStringLiteral("muted"), card)));
        cv->addWidget(handOverButton(QStringLiteral("指定管理员")), 0, Qt::AlignHCenter);
        return;
    }
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(Theme::xl, Theme::lg, Theme::xl, Theme::lg);
    h->setSpacing(Theme::lg);
    auto* avatar = new QLabel(card);
    avatar->setFixedSize(52, 52);
    avatar->setAlignment(Qt::AlignCenter);
    avatar->setStyleSheet(QStringLiteral("background: %1; border-radius: 26px;").arg(Theme::css(Theme::kAccentTint)));
    avatar->setPixmap(Theme::glyph(Theme::Glyph::shield, 30, Theme::kAccent));
    h->addWidget(avatar, 0, Qt::AlignTop);
    auto* info = new QVBoxLayout;
    info->setSpacing(Theme::xs);
    info->addWidget(Ui::label(admin->displayName(), QStringLiteral("heading"), card));
    // joinedAt is milliseconds since the epoch, shown in local time. Month and day are not
    // zero-padded: 7 March at 14:05 reads "3/7 14:05".
    const QDateTime joined = QDateTime::fromMSecsSinceEpoch(admin->joinedAt);
    const QString line = QStringLiteral("%1 · 管理员 · %2/%3 %4 加入")
                             .arg(admin->online() ? QStringLiteral("在线") : QStringLiteral("离线"))
                             .arg(joined.date().month())
                             .arg(joined.date().day())
                             .arg(joined.toString(QStringLiteral("HH:mm")));
    QLabel* status = Ui::label(line, QString(), card);
    status->setObjectName(QStringLiteral("adminLine"));
    status->setStyleSheet(QStringLiteral("color: %1;").arg((admin->online() ? Theme::kGreen : Theme::kMuted).name()));
    info->addWidget(status);
    info->addWidget(Ui::selectable(QStringLiteral("设备 ") + admin->deviceId, QStringLiteral("muted"), card));
    h->addLayout(info, 1);
    h->addWidget(handOverButton(QStringLiteral("更换管理员")), 0, Qt::AlignVCenter);
    // Parented to m_body, so it is a direct child and is removed by the next rebuild along with
    // the card.
    QLabel* note = Ui::label(QStringLiteral("更换后原管理员将自动删除并断开连接，需重新获取激活码或共享码才能再连接；管理员不可删除。"), QStringLiteral("muted"), m_body);
    v->addWidget(note);
}

// The administrator before the dialog is compared with the one after it. A toast appears only when
// they differ, so a cancelled or expired hand-over stays silent.
QCoro::Task<> AdminPage::handOver() {
    // Not a guarded wait: the code must be withdrawn even when the page has gone meanwhile.
    QPointer<AdminPage> self(this);
    // A local reference, so the steps after the wait reach the controller without going through a
    // page that may be gone.
    HostController& controller = m_controller;
    // nullopt when there was no administrator, so any administrator found afterwards counts as a
    // change.
    const std::optional<QString> before = controller.model().hasAdmin() ? controller.model().adminDeviceId : std::nullopt;
    const QString code = controller.codes().generateTransferCode();
    // The dialog's parent is the window, not the page, so the dialog does not depend on the page's
    // lifetime.
    auto shown = awaitDialog(makeTransferQrDialog(controller, code, before, window()));
    co_await std::move(shown);
    // The code lives only while its dialog is open, whatever the outcome.
    controller.users().cancelTransfer(code);
    // Past this point the toast needs the page itself, so the coroutine ends here when the page
    // was destroyed during the wait.
    if (!self) co_return;
    HostModel& m = controller.model();
    if (m.hasAdmin() && m.adminDeviceId != before) {
        const HostUser* admin = adminUser(m);
        // Falls back to a generic name when the new administrator's device has no matching user.
        Ui::toast(this, QStringLiteral("管理员已变更为「%1」").arg(admin ? admin->displayName() : QStringLiteral("新手机")));
    }
}

// ---- Transfer QR dialog ----

PageDialog* makeTransferQrDialog(HostController& controller, const QString& code, const std::optional<QString>& previousAdmin,
                                 QWidget* parent) {
    // Wide enough for both codes side by side: the app's and, for a phone without the app, the phone page's.
    auto* dialog = new PageDialog(parent, previousAdmin ? QStringLiteral("更换管理员") : QStringLiteral("指定管理员"), 500);
    // The object names here and below let the dialog and its parts be found by name. The title
    // says "更换" only when an administrator existed before.
    dialog->setObjectName(QStringLiteral("transferQrDialog"));
    dialog->setUndismissable(true);
    QVBoxLayout* b = dialog->body();
    b->addWidget(centred(Ui::label(QStringLiteral("请用新手机扫描下方二维码：\n扫描连接后，本电脑会弹窗请你确认"), QString(), dialog)));
    auto* codes = new QHBoxLayout;
    codes->setSpacing(Theme::lg);
    // Each code sits in its own column above a caption of fixed width, so long captions wrap
    // instead of widening the dialog.
    auto column = [dialog, codes](QLabel* qr, const QString& caption) {
        auto* v = new QVBoxLayout;
        v->setSpacing(Theme::xs);
        v->addWidget(qr, 0, Qt::AlignHCenter);
        QLabel* text = centred(Ui::label(caption, QStringLiteral("muted"), dialog));
        text->setFixedWidth(210);
        v->addWidget(text, 0, Qt::AlignHCenter);
        codes->addLayout(v);
    };
    codes->addStretch();
    column(Ui::qrView(HostCodes::actCodePayload(code), 200, dialog), QStringLiteral("已装 App：请用 App 内「扫一扫」"));
    const QString link = controller.codes().browserJoinLink(code);
    // The browser QR code is added only when the join link is non-empty; otherwise the dialog
    // shows the app's code alone.
    if (!link.isEmpty()) {
        QLabel* browserQr = Ui::qrView(link, 200, dialog);
        browserQr->setObjectName(QStringLiteral("transferBrowserQr"));
        column(browserQr, QStringLiteral("未装 App：手机相机扫码，直接进浏览器（免安装）"));
    }
    codes->addStretch();
    b->addLayout(codes);
    QLabel* codeLabel = centred(Ui::selectable(code, QStringLiteral("code"), dialog));
    b->addWidget(codeLabel);
    QPushButton* copy = Ui::button(QStringLiteral("复制码"), QString(), dialog);
    // The code is captured by value, so the copy handler does not depend on this function's
    // arguments after it returns.
    QObject::connect(copy, &QPushButton::clicked, dialog, [dialog, code] {
        QApplication::clipboard()->setText(code);
        Ui::toast(dialog, QStringLiteral("已复制"), 1000);
    });
    b->addWidget(copy, 0, Qt::AlignHCenter);
    b->addWidget(centred(Ui::label(QStringLiteral("扫不上时可在手机端手动输入此码"), QStringLiteral("muted"), dialog)));
    QLabel* live = centred(Ui::label(QString(), QString(), dialog));
    live->setObjectName(QStringLiteral("transferLive"));
    b->addWidget(live);
    // Cancel only closes the dialog. The transfer code is withdrawn by the caller once the awaited
    // dialog finishes.
    QObject::connect(dialog->addButton(QStringLiteral("取消")), &QPushButton::clicked, dialog, [dialog] { dialog->done(QDialog::Rejected); });

    // Shared so that every copy of the redraw handler sees the same flag. Once a close has been
    // queued, later redraws before it runs do not queue another.
    auto closing = std::make_shared<bool>(false);
    auto redraw = [dialog, live, &controller, code, previousAdmin, closing] {
        HostModel& m = controller.model();
        // The live line turns orange only when the pending request carries this dialog's code, not
        // just any pending request.
        const bool scanned = m.pendingAdminRequest && m.pendingAdminRequest->value(QStringLiteral("code")).toString() == code;
        live->setText(scanned ? QStringLiteral("已收到连接，请在弹出的确认窗中确认") : QStringLiteral("等待新手机扫码…"));
        live->setStyleSheet(scanned ? QStringLiteral("color: %1; font-weight: 600;").arg(Theme::kOrange.name())
                                    : QStringLiteral("color: %1;").arg(Theme::kMuted.name()));
        // moved is true, for example, when there was no administrator and now "B" is one, or when
        // "A" became "B". It stays false while "A" remains.
        const bool moved = m.hasAdmin() && m.adminDeviceId != previousAdmin;
        // The dialog closes either when the administrator changed or when the controller no longer
        // counts this code as active.
        if ((moved || !controller.codes().isTransferCodeActive(code)) && !*closing) {
            *closing = true;
            // Queued with the dialog as context rather than done at once. The first redraw below
            // runs before the dialog is even shown, and the queued call is dropped if the dialog
            // is destroyed first.
            QTimer::singleShot(0, dialog, [dialog] { dialog->done(QDialog::Accepted); });
        }
    };
    // The dialog is the watch's context, so the handler follows the dialog's lifetime. Changes to
    // codes as well as users can end it.
    controller.watch(dialog, HostChange::users | HostChange::codes, redraw);
    redraw();
    dialog->fitHeightToWidth();
    return dialog;
}

// ---- Administrator confirmation ----

std::pair<QString, QString> adminConfirmTexts(const HostModel& model, const QJsonObject& request) {
    // A request without a name is shown as "该手机".
    QString name = request.value(QStringLiteral("name")).toString();
    if (name.isEmpty()) name = QStringLiteral("该手机");
    // Stays "原管理员" when there is no administrator or its device matches no user; if several users
    // match, the last one wins.
    QString previous = QStringLiteral("原管理员");
    if (model.hasAdmin())
        for (const HostUser& u : model.users)
            if (u.deviceId == *model.adminDeviceId) previous = u.displayName();
    // Missing flags read as false. The two flags choose one of four title and text pairs.
    const bool manual = request.value(QStringLiteral("manual")).toBool();
    const bool claim = request.value(QStringLiteral("claim")).toBool();
    // Only the two claim cases add this tail, because only they remove an existing administrator.
    const QString tail = QStringLiteral("\n\n确认后原管理员「%1」将自动删除并断开连接，\n需重新获取激活码或共享码才能再连接。").arg(previous);
    // Neither flag set: a phone connected with the activation code. Only this text says that
    // rejecting disconnects the device.
    if (!manual && !claim)
        return {QStringLiteral("管理员激活确认"),
                QStringLiteral("「%1」使用管理员激活码连接了本电脑，\n是否确认其为管理员？\n\n确认后仅此设备可管理本电脑；拒绝将断开该设备。").arg(name)};
    if (!manual && claim) return {QStringLiteral("管理员更换申请"), QStringLiteral("「%1」申请成为本电脑的管理员，是否同意？").arg(name) + tail};
    if (manual && !claim) return {QStringLiteral("指定管理员"), QStringLiteral("「%1」扫描了二维码，是否将其指定为本电脑管理员？").arg(name)};
    return {QStringLiteral("更换管理员"), QStringLiteral("「%1」扫描了更换二维码，是否将管理员移交给它？").arg(name) + tail};
}

// The device id is read once from the request. Approve and reject each send exactly one answer for
// that device.
PageDialog* makeAdminConfirmDialog(HostController& controller, const QJsonObject& request, QWidget* parent) {
    const auto [title, text] = adminConfirmTexts(controller.model(), request);
    auto* dialog = new PageDialog(parent, title, 420);
    dialog->setObjectName(QStringLiteral("adminConfirmDialog"));
    dialog->setUndismissable(true);
    auto* row = new QHBoxLayout;
    row->setSpacing(Theme::md);
    row->addWidget(Ui::icon(int(Theme::Glyph::shield), 40, Theme::kAccent, dialog), 0, Qt::AlignTop);
    QLabel* body = Ui::label(text, QString(), dialog);
    body->setObjectName(QStringLiteral("confirmText"));
    row->addWidget(body, 1);
    dialog->body()->addLayout(row);
    const QString deviceId = request.value(QStringLiteral("deviceId")).toString();
    // Shared by all three handlers, so only the first of approve, reject or the automatic close
    // acts, and done is never called twice.
    auto closed = std::make_shared<bool>(false);
    QPushButton* reject = dialog->addButton(QStringLiteral("拒绝"), QStringLiteral("danger"));
    QPushButton* approve = dialog->addButton(QStringLiteral("确认"), QStringLiteral("primary"));
    QObject::connect(reject, &QPushButton::clicked, dialog, [dialog, &controller, deviceId, closed] {
        if (*closed) return;
        *closed = true;
        controller.users().rejectAdmin(deviceId);
        dialog->done(QDialog::Rejected);
    });
    QObject::connect(approve, &QPushButton::clicked, dialog, [dialog, &controller, deviceId, closed] {
        if (*closed) return;
        *closed = true;
        controller.users().approveAdmin(deviceId);
        dialog->done(QDialog::Accepted);
    });
    // The phone went away: nothing is left to answer.
    QObject::connect(&controller, &HostController::usersChanged, dialog, [dialog, &controller, closed] {
        // Any users change while some request is still pending leaves the dialog open. The dialog
        // closes only once the model holds no pending request at all.
        if (*closed || controller.model().pendingAdminRequest) return;
        *closed = true;
        // Deferred to the event loop, with the dialog as context, so done does not run inside the
        // controller's signal.
        QTimer::singleShot(0, dialog, [dialog] { dialog->done(QDialog::Rejected); });
    });
    return dialog;
}
