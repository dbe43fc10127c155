/*
 * The start page: connecting to the server, first-time activation of an administrator, visible
 * scope, the auto-start and automatic-logon switches, and the server address. A main view and a
 * maintenance view share one layout, and redraw shows only one of them, chosen by the model's
 * maintenance message. Controller changes drive redraw and followConnect. startConnect numbers
 * each attempt in m_flow, and followConnect acts only on the newest attempt, emitting enterHome
 * once a phone is connected or an administrator exists. System switches and server probes go
 * through the UiEnv callbacks, each wait guarded by m_tasks. Read counters and busy or changing
 * flags keep a late read from overwriting a newer answer.
 */
#include "ui/connect_page.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/config.h"
#include "core/clock.h"
#include "core/version.h"
#include "host/host_controller.h"
#include "platform/words.h"
#include "ui/dialogs.h"
#include "ui/maintenance_gate.h"
#include "ui/self_test_banner.h"
#include "ui/theme.h"
#include "ui/ui_env.h"
#include "ui/ui_kit.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// Both boot QR codes: big enough for a phone camera across a desk, small enough to sit side by side.
constexpr int kBootQrSize = 124;
// Wider than the QR code, so a caption can wrap onto a few short lines beneath it.
constexpr int kBootQrCaptionWidth = 180;

// Fills the out parameter with the column's layout; callers use its parent widget as the parent of
// what they add. Stretches on both sides centre the column, which is held between 320 and
// Theme::kColumnWidth wide. The resizable scroll area makes it follow the viewport's width.
QWidget* centredColumn(QWidget* page, QVBoxLayout*& column) {
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    auto* h = new QHBoxLayout(inner);
    h->setContentsMargins(Theme::xl, Theme::xl, Theme::xl, Theme::xl);
    auto* col = new QWidget(inner);
    col->setMaximumWidth(Theme::kColumnWidth);
    col->setMinimumWidth(320);
    column = new QVBoxLayout(col);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Theme::md);
    h->addStretch();
    h->addWidget(col, 10);
    h->addStretch();
    scroll->setWidget(inner);
    return scroll;
}

// A row of a settings card: title and subtitle on the left, the switch on the right.
QWidget* switchRow(const QString& title, QLabel*& subtitle, ToggleSwitch*& toggle, QWidget* parent) {
    // Fills both out parameters. The subtitle starts empty until redraw writes the state into it.
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(Theme::md);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    text->addWidget(Ui::label(title, QString(), row));
    subtitle = Ui::label(QString(), QStringLiteral("muted"), row);
    text->addWidget(subtitle);
    h->addLayout(text, 1);
    toggle = new ToggleSwitch(row);
    h->addWidget(toggle, 0, Qt::AlignVCenter);
    return row;
}

// Local to this file, like the other helpers in this unnamed namespace.
QLabel* centred(QLabel* l) {
    l->setAlignment(Qt::AlignCenter);
    return l;
}

// A label's style role changed after it was shown: the style sheet is applied again.
void setRole(QLabel* l, const QString& role) {
    // The object name serves as the style-sheet role. Nothing is repolished when the role is
    // unchanged, so repeated results with the same role cost nothing.
    if (l->objectName() == role) return;
    l->setObjectName(role);
    l->style()->unpolish(l);
    l->style()->polish(l);
}

} // namespace

// The texts come from env.words when it is set, otherwise from the running system's table. The
// server address starts from env.serverUrl and is changed only by applyServer.
ConnectPage::ConnectPage(HostController& controller, const UiEnv& env, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_env(env), m_words(env.words ? *env.words : Platform::words()),
      m_serverUrl(env.serverUrl) {
    setObjectName(QStringLiteral("page"));
    setAttribute(Qt::WA_StyledBackground);
    MaintenanceGate::setShowsOwnMaintenance(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Both views are built up front and live side by side in one layout; redraw hides whichever
    // does not apply.
    m_main = buildMain();
    m_maintenance = buildMaintenance();
    layout->addWidget(m_main);
    layout->addWidget(m_maintenance);

    // redraw runs before followConnect, so the page already shows the new state when followConnect
    // emits enterHome.
    m_controller.watch(this, HostChange::state | HostChange::users | HostChange::codes, [this] {
        redraw();
        followConnect();
    });
    redraw();
    // The start-up work may switch auto-start on while the page reads it, and a phone may change
    // automatic logon while it is shown: every change is read again.
    if (m_env.watchSwitches) m_env.watchSwitches(this, [this] { detach(readSwitches()); });
    // The switches are read once at start whether or not a watcher is given.
    detach(readSwitches());
    // The start-up probe runs only when env asks for it; its result only sets the hint about a
    // silent server.
    if (m_env.probeServerAtStart) detach(probeAtStart());
}

QWidget* ConnectPage::buildMain() {
    QVBoxLayout* col = nullptr;
    QWidget* scroll = centredColumn(this, col);
    // Everything in the main view is parented to the column's widget inside the scroll area.
    QWidget* host = col->parentWidget();

    m_banner = new SelfTestBanner(m_env.selfTest, host);
    col->addWidget(m_banner);
    col->addSpacing(Theme::sm);
    col->addWidget(Ui::icon(int(Theme::Glyph::app), 64, Theme::kAccent, host), 0, Qt::AlignHCenter);
    col->addWidget(centred(Ui::label(QStringLiteral("Corvina - 电脑端"), QStringLiteral("title"), host)));
    col->addWidget(centred(Ui::label(QStringLiteral("与手机 App 互通 · WebRTC 直连"), QStringLiteral("muted"), host)));
    col->addSpacing(Theme::sm);

    // The host's pairing code, which a phone types to find this PC, whenever the server gave one.
    m_pairCode = new PairCodeView(host);
    // Shown by redraw only while online with a non-empty code.
    col->addWidget(m_pairCode, 0, Qt::AlignHCenter);

    // The one-time code that makes the first phone the administrator: as the app's QR code, and as the
    // phone page's link for a phone without the app, which a camera opens in the browser.
    auto* boot = Ui::card(host);
    // Kept so redraw can show the card only while registered without an administrator.
    m_bootCard = boot;
    auto* bv = new QVBoxLayout(boot);
    bv->setContentsMargins(Theme::xl, Theme::lg, Theme::xl, Theme::lg);
    bv->setSpacing(Theme::sm);
    bv->addWidget(centred(Ui::label(QStringLiteral("首次使用：手机扫码激活成为管理员"), QStringLiteral("heading"), boot)));
    auto* codes = new QHBoxLayout;
    codes->setSpacing(Theme::xl);
    // Each holder is a fixed-size placeholder with its own layout. redraw swaps the QR widget
    // inside it, so the card's layout never changes. The holder is passed by reference, so the
    // member is set through it.
    auto qrColumn = [boot](QWidget*& holder, const QString& caption) {
        auto* column = new QVBoxLayout;
        column->setSpacing(Theme::xs);
        holder = new QWidget(boot);
        holder->setFixedSize(kBootQrSize, kBootQrSize);
        auto* inner = new QVBoxLayout(holder);
        inner->setContentsMargins(0, 0, 0, 0);
        column->addWidget(holder, 0, Qt::AlignHCenter);
        QLabel* text = centred(Ui::label(caption, QStringLiteral("muted"), boot));
        // A fixed width, so the wrapped caption gets the height it needs.
        text->setFixedWidth(kBootQrCaptionWidth);
        column->addWidget(text, 0, Qt::AlignHCenter);
        return column;
    };
    codes->addStretch();
    // Both columns get no stretch; the stretches on either side keep the pair centred.
    codes->addLayout(qrColumn(m_bootQrHolder, QStringLiteral("已装 App：请用 App 内「扫一扫」")), 0);
    codes->addLayout(qrColumn(m_browserQrHolder, QStringLiteral("未装 App：手机相机扫码，直接进浏览器（免安装）")), 0);
    codes->addStretch();
    bv->addLayout(codes);
    // Empty until redraw fills in the boot code.
    m_bootCode = centred(Ui::selectable(QString(), QStringLiteral("code"), boot));
    bv->addWidget(m_bootCode);
    bv->addWidget(centred(Ui::label(QStringLiteral("24 小时内有效，使用一次后作废"), QStringLiteral("muted"), boot)));
    QPushButton* copy = Ui::button(QStringLiteral("复制激活码"), QString(), boot);
    bv->addWidget(copy, 0, Qt::AlignHCenter);
    connect(copy, &QPushButton::clicked, this, [this] {
        // Copies whatever redraw last put in the code label, so it always matches the QR codes
        // shown.
        QApplication::clipboard()->setText(m_bootCode->text());
        Ui::toast(this, QStringLiteral("已复制"), 1000);
    });
    col->addWidget(boot);
    m_bootDownload = Ui::button(QStringLiteral("下载手机 App"), QStringLiteral("text"), host);
    connect(m_bootDownload, &QPushButton::clicked, this, [this] { openDownloadUrl(m_env, m_controller.model().serverUrl, QStringLiteral("/#download")); });
    col->addWidget(m_bootDownload, 0, Qt::AlignHCenter);

    // Visible scope.
    m_scope = new ElidedButton(host);
    m_scope->setCursor(Qt::PointingHandCursor);
    m_scope->setMinimumHeight(40);
    m_restore = Ui::button(QStringLiteral("恢复默认: 全部磁盘"), QStringLiteral("text"), host);
    // The chosen scope is read back from the file browser on a later redraw, not from these
    // handlers.
    connect(m_scope, &QPushButton::clicked, this, [this] { detach(m_controller.fileBrowser().pickSharedDir()); });
    connect(m_restore, &QPushButton::clicked, this, [this] { detach(m_controller.fileBrowser().restoreMyComputer()); });
    col->addWidget(m_scope);
    col->addWidget(m_restore, 0, Qt::AlignHCenter);

    // The two switches in one card.
    auto* settings = Ui::card(host);
    auto* sv = new QVBoxLayout(settings);
    sv->setContentsMargins(Theme::lg, Theme::md, Theme::lg, Theme::md);
    sv->setSpacing(Theme::md);
    sv->addWidget(switchRow(QStringLiteral("开机自动运行"), m_autoStartSub, m_autoStart, settings));
    auto* line = new QFrame(settings);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(Theme::kBorder.name()));
    sv->addWidget(line);
    sv->addWidget(switchRow(QStringLiteral("电脑重启后自动登录"), m_autoLogonSub, m_autoLogon, settings));
    // Redraw hides the note once the elevation check reports true; a missing check leaves it
    // shown.
    m_elevationNote = Ui::label(m_words.elevationNote, QString(), settings);
    m_elevationNote->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(Theme::kOrange.name()));
    sv->addWidget(m_elevationNote);
    col->addWidget(settings);
    col->addWidget(buildServer(host));
    // A click asks for the change; the switch shows the outcome once the service answered.
    connect(m_autoStart, &QAbstractButton::clicked, this, [this](bool on) {
        // The switch flips itself on click. Setting it back to the last known state keeps it there
        // until toggleAutoStart has the answer.
        m_autoStart->setChecked(m_autoStartOn);
        detach(toggleAutoStart(on));
    });
    connect(m_autoLogon, &QAbstractButton::clicked, this, [this](bool on) {
        // Same as above for automatic logon. The dialog may still be cancelled, which leaves the
        // switch unchanged.
        m_autoLogon->setChecked(m_autoLogonOn);
        detach(toggleAutoLogon(on));
    });

    m_start = Ui::button(QStringLiteral("开始使用"), QStringLiteral("primary"), host);
    m_start->setIcon(QIcon(Theme::glyph(Theme::Glyph::link, 18, Theme::kOnAccent)));
    m_start->setMinimumHeight(44);
    // The ring turns inside the button while a connection is being made.
    auto* startInside = new QHBoxLayout(m_start);
    startInside->setContentsMargins(Theme::lg, 0, Theme::lg, 0);
    m_startRing = new BusyRing(20, m_start);
    m_startRing->setColors(Theme::kOnAccent, Theme::kOnAccentFaint);
    startInside->addWidget(m_startRing, 0, Qt::AlignVCenter);
    startInside->addStretch();
    // Hidden until redraw sees a connection attempt.
    m_startRing->hide();
    connect(m_start, &QPushButton::clicked, this, [this] { detach(startConnect()); });
    col->addWidget(m_start);

    // Registered with an administrator: waiting for a phone.
    auto* waiting = Ui::card(host);
    m_waiting = waiting;
    auto* wv = new QVBoxLayout(waiting);
    wv->setContentsMargins(Theme::xl, Theme::lg, Theme::xl, Theme::lg);
    wv->setSpacing(Theme::sm);
    // Placed in the card shown while registered with an administrator and waiting for a phone.
    wv->addWidget(new BusyRing(28, waiting), 0, Qt::AlignHCenter);
    wv->addWidget(centred(Ui::label(QStringLiteral("等待手机连接..."), QStringLiteral("heading"), waiting)));
    wv->addWidget(centred(Ui::label(QStringLiteral("新手机请扫「共享文件夹管理」中的共享二维码加入\n（一台电脑仅一位管理员，可在「管理员设置」页更换）"),
                                    QStringLiteral("muted"), waiting)));
    QPushButton* download = Ui::button(QStringLiteral("下载手机 App"), QStringLiteral("text"), waiting);
    connect(download, &QPushButton::clicked, this, [this] { openDownloadUrl(m_env, m_controller.model().serverUrl, QStringLiteral("/#download")); });
    wv->addWidget(download, 0, Qt::AlignHCenter);
    col->addWidget(waiting);

    m_disconnect = Ui::button(QStringLiteral("断开"), QString(), host);
    connect(m_disconnect, &QPushButton::clicked, this, [this] {
        detach(goOffline());
    });
    col->addWidget(m_disconnect);

    // Shown only in the peer-connected state.
    m_peerLine = centred(Ui::label(QStringLiteral("手机已连接，正在进入主界面..."), QString(), host));
    col->addWidget(m_peerLine);
    m_failure = centred(Ui::label(QString(), QStringLiteral("error"), host));
    col->addWidget(m_failure);
    col->addWidget(centred(Ui::label(QStringLiteral("v") + QLatin1String(kAppVersion), QStringLiteral("muted"), host)));
    col->addStretch();
    return scroll;
}

// The field starts with the current address. Test probes the typed address without keeping it;
// Save and Enter both go through applyServer.
QWidget* ConnectPage::buildServer(QWidget* parent) {
    auto* card = Ui::card(parent);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(Theme::lg, Theme::md, Theme::lg, Theme::md);
    v->setSpacing(Theme::sm);
    v->addWidget(Ui::label(QStringLiteral("服务器"), QString(), card));
    auto* row = new QHBoxLayout;
    row->setSpacing(Theme::sm);
    m_serverField = new QLineEdit(m_serverUrl, card);
    m_serverField->setPlaceholderText(QStringLiteral("http://127.0.0.1:3000"));
    m_serverField->setMinimumHeight(32);
    row->addWidget(m_serverField, 1);
    m_serverTest = Ui::button(QStringLiteral("测试连接"), QString(), card);
    m_serverSave = Ui::button(QStringLiteral("保存"), QString(), card);
    row->addWidget(m_serverTest);
    row->addWidget(m_serverSave);
    v->addLayout(row);
    m_serverResult = Ui::selectable(QString(), QStringLiteral("muted"), card);
    m_serverResult->hide();
    v->addWidget(m_serverResult);
    m_serverHint = Ui::selectable(QString(), QStringLiteral("muted"), card);
    v->addWidget(m_serverHint);
    connect(m_serverTest, &QPushButton::clicked, this, [this] { detach(testServer()); });
    connect(m_serverSave, &QPushButton::clicked, this, [this] { detach(applyServer()); });
    connect(m_serverField, &QLineEdit::returnPressed, this, [this] { detach(applyServer()); });
    return card;
}

// An empty text hides the result; failed switches its role to "error" and back.
void ConnectPage::showServerResult(const QString& text, bool failed) {
    setRole(m_serverResult, failed ? QStringLiteral("error") : QStringLiteral("muted"));
    m_serverResult->setText(text);
    m_serverResult->setVisible(!text.isEmpty());
}

// env.probeServer replaces the real probe when given. The URL is taken by value because a
// coroutine keeps its parameters in its frame across the wait, where a reference could dangle.
QCoro::Task<ServerProbe> ConnectPage::probe(QString url) {
    auto asked = m_tasks.guard(m_env.probeServer ? m_env.probeServer(url) : probeServer(url, m_controller.clock()));
    const ServerProbe found = co_await std::move(asked);
    co_return found;
}

// The address is copied before the wait, so the check afterwards can tell whether it changed
// meanwhile.
QCoro::Task<> ConnectPage::probeAtStart() {
    const QString url = m_serverUrl;
    auto asked = probe(url);
    const ServerProbe found = co_await std::move(asked);
    // A newer address or a test of it has the last word.
    if (url != m_serverUrl || m_testing) co_return;
    // Only whether the server answered matters here. A silent server is logged with its error, and
    // redraw shows the hint.
    m_serverSilent = !found.answered;
    if (m_serverSilent) AppLog::w(QStringLiteral("host"), QStringLiteral("服务器无应答: ") + url, found.error);
    redraw();
}

// m_testing both blocks a second test and tells probeAtStart to drop its result. The button stays
// disabled until the probe returns.
QCoro::Task<> ConnectPage::testServer() {
    if (m_testing) co_return;
    // An invalid address is reported in the result line without any probe.
    const ServerUrlInput input = checkServerUrl(m_serverField->text());
    if (!input.error.isEmpty()) {
        showServerResult(input.error, true);
        co_return;
    }
    m_testing = true;
    m_serverTest->setEnabled(false);
    showServerResult(QStringLiteral("正在连接 %1 ...").arg(input.url), false);
    auto asked = probe(input.url);
    const ServerProbe found = co_await std::move(asked);
    m_testing = false;
    m_serverTest->setEnabled(true);
    // Shown as an error whenever the address did not answer as the service, even when something
    // answered.
    showServerResult(found.summary(), !found.isService);
    // The hint follows the test only when the tested address is the current one; testing another
    // address leaves it alone.
    if (input.url == m_serverUrl) m_serverSilent = !found.answered;
    redraw();
}

// The field is rewritten with the normalized address. When that equals the current one, nothing is
// saved or reconnected.
QCoro::Task<> ConnectPage::applyServer() {
    const ServerUrlInput input = checkServerUrl(m_serverField->text());
    if (!input.error.isEmpty()) {
        showServerResult(input.error, true);
        co_return;
    }
    m_serverField->setText(input.url);
    if (input.url == m_serverUrl) {
        showServerResult(QStringLiteral("地址未改变"), false);
        co_return;
    }
    // Without a save callback, the change counts as kept. When saving fails, the new address still
    // applies to this run.
    const bool kept = !m_env.saveServerUrl || m_env.saveServerUrl(input.url);
    m_serverUrl = input.url;
    // The hint is cleared until a new probe reports the new address as silent.
    m_serverSilent = false;
    AppLog::i(QStringLiteral("host"), QStringLiteral("服务器地址已改为: ") + input.url);
    Q_EMIT serverUrlChanged(input.url);
    // Up means an attempt is under way or the host is in any state other than idle. Only then is
    // the host moved to the new server.
    const bool wasUp = m_connecting || m_controller.model().state != HostState::idle;
    showServerResult(kept ? (wasUp ? QStringLiteral("已保存，正在连接新服务器...") : QStringLiteral("已保存"))
                          : QStringLiteral("本次运行已改用新地址，但保存失败，下次启动仍用原地址"),
                     !kept);
    redraw();
    if (m_env.probeServerAtStart) detach(probeAtStart());
    if (!wasUp) co_return;
    // The host leaves the old server and registers with the new one, as "开始使用" would.
    ++m_flow;
    // Incrementing m_flow, just above, makes followConnect ignore the old attempt's outcome.
    // Clearing m_connecting lets startConnect pass its guard once the disconnect finishes.
    m_connecting = false;
    auto down = m_tasks.guard(m_controller.disconnect());
    co_await std::move(down);
    // Reconnects with the same automatic flag as the last attempt.
    auto up = startConnect(m_lastAutomatic);
    co_await std::move(up);
}

// The maintenance view: the server's message, this machine's id for a whitelist, and a manual
// reconnect.
QWidget* ConnectPage::buildMaintenance() {
    QVBoxLayout* col = nullptr;
    QWidget* scroll = centredColumn(this, col);
    QWidget* host = col->parentWidget();
    col->addStretch();
    col->addWidget(Ui::icon(int(Theme::Glyph::engineering), 64, Theme::kOrange, host), 0, Qt::AlignHCenter);
    col->addWidget(centred(Ui::label(QStringLiteral("服务器维护中"), QStringLiteral("title"), host)));
    m_maintenanceMessage = centred(Ui::label(QString(), QString(), host));
    col->addWidget(m_maintenanceMessage);
    auto* idCard = Ui::card(host);
    auto* iv = new QVBoxLayout(idCard);
    iv->setContentsMargins(Theme::lg, Theme::md, Theme::lg, Theme::md);
    // Filled once by redraw from env.machineId.
    m_machineId = centred(Ui::selectable(QString(), QString(), idCard));
    iv->addWidget(m_machineId);
    iv->addWidget(centred(Ui::label(QStringLiteral("维护期间如需测试，请让管理员将此ID加入维护白名单"), QStringLiteral("muted"), idCard)));
    col->addWidget(idCard);
    QPushButton* reconnect = Ui::button(QStringLiteral("重新连接"), QStringLiteral("primary"), host);
    // Clearing the message and notifying the state change leaves maintenance for every watcher,
    // including this page. Clearing m_connecting lets the new attempt start.
    connect(reconnect, &QPushButton::clicked, this, [this] {
        m_controller.model().maintenanceMessage.reset();
        m_connecting = false;
        m_controller.notify(HostChange::state);
        redraw();
        detach(startConnect());
    });
    col->addWidget(reconnect, 0, Qt::AlignHCenter);
    col->addWidget(centred(Ui::label(QStringLiteral("已开启自动重连：每 30 秒自动尝试一次，服务器恢复后自动进入"), QStringLiteral("muted"), host)));
    col->addWidget(centred(Ui::label(QStringLiteral("v") + QLatin1String(kAppVersion), QStringLiteral("muted"), host)));
    col->addStretch();
    return scroll;
}

QCoro::Task<> ConnectPage::readSwitches() {
    // Only the newest read is shown: an older one may have asked the system before a change.
    const int read = ++m_switchReads;
    // Without a callback the current value stays, so redraw then only clears the busy flag.
    bool start = m_autoStartOn;
    if (m_env.autoStartEnabled) {
        auto reading = m_tasks.guard(m_env.autoStartEnabled());
        start = co_await std::move(reading);
    }
    // Applied only when no newer read has started and no toggle is in flight. For example, if read
    // 1 returns after read 2 began, m_switchReads is 2 and read 1 is dropped.
    if (read == m_switchReads && !m_autoStartChanging) {
        m_autoStartOn = start;
        m_autoStartBusy = false;
        redraw();
    }
    // Missing callbacks read as off and not elevated, which shows the elevation note.
    bool logon = false, elevated = false;
    if (m_env.autoLogonEnabled) {
        auto reading = m_tasks.guard(m_env.autoLogonEnabled());
        logon = co_await std::move(reading);
    }
    if (m_env.autoLogonElevated) {
        auto reading = m_tasks.guard(m_env.autoLogonElevated());
        elevated = co_await std::move(reading);
    }
    // The same check is made again, since a newer read or a toggle may have begun during these two
    // waits.
    if (read == m_switchReads && !m_autoLogonChanging) {
        m_autoLogonOn = logon;
        m_elevated = elevated;
        m_autoLogonBusy = false;
        redraw();
    }
}

// Busy rejects a second click while a change runs, and Changing keeps readSwitches from
// overwriting the state meanwhile. Success shows the requested state; failure shows the opposite
// one, taken as the state before the click.
QCoro::Task<> ConnectPage::toggleAutoStart(bool on) {
    if (m_autoStartBusy) co_return;
    m_autoStartBusy = m_autoStartChanging = true;
    redraw();
    auto call = m_tasks.guard(on ? m_env.autoStartEnable() : m_env.autoStartDisable());
    const bool ok = co_await std::move(call);
    m_autoStartOn = ok ? on : !on;
    m_autoStartBusy = m_autoStartChanging = false;
    redraw();
    if (!ok) Ui::toast(this, on ? QStringLiteral("开启开机自启失败") : QStringLiteral("关闭开机自启失败"));
}

QCoro::Task<> ConnectPage::goOffline() {
    // The user took the host offline: the next start waits for "开始使用" again.
    m_controller.lifecycle().rememberOnline(false);
    // Remembering offline first means a restart during the disconnect still waits for "开始使用".
    auto down = m_controller.disconnect();
    co_await m_tasks.guard(std::move(down));
    // Cleared after the disconnect in case an attempt was still marked as under way.
    m_connecting = false;
    redraw();
}

// Turning off needs no dialog. m_autoLogonOn becomes !ok: off when it worked, still on when it
// failed.
QCoro::Task<> ConnectPage::toggleAutoLogon(bool on) {
    if (m_autoLogonBusy) co_return;
    if (!on) {
        m_autoLogonBusy = m_autoLogonChanging = true;
        redraw();
        auto call = m_tasks.guard(m_env.autoLogonDisable());
        const bool ok = co_await std::move(call);
        m_autoLogonOn = !ok;
        m_autoLogonBusy = m_autoLogonChanging = false;
        redraw();
        if (!ok) Ui::toast(this, m_words.autoLogonDisableFailed);
        co_return;
    }
    // Where the system logs on without the password, the dialog explains that instead of asking.
    const bool asksPassword = !m_words.autoLogonPasswordLabel.isEmpty();
    // The dialog's parent is the window, and the dialog is awaited below through m_tasks.
    auto* dialog = new PageDialog(window(), QStringLiteral("开启电脑重启后自动登录"), 400);
    dialog->setObjectName(QStringLiteral("autoLogonDialog"));
    QLineEdit* field = nullptr;
    if (asksPassword) {
        dialog->body()->addWidget(Ui::label(m_words.autoLogonPasswordLabel, QString(), dialog));
        field = new QLineEdit(dialog);
        field->setEchoMode(QLineEdit::Password);
        field->setPlaceholderText(m_words.autoLogonPasswordHint);
        dialog->body()->addWidget(field);
    } else {
        dialog->body()->addWidget(Ui::label(m_words.autoLogonExplanation, QString(), dialog));
    }
    QLabel* note = Ui::label(m_words.autoLogonDiskNote, QString(), dialog);
    note->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(Theme::kOrange.name()));
    dialog->body()->addWidget(note);
    QPushButton* cancel = dialog->addButton(QStringLiteral("取消"));
    QPushButton* enable = dialog->addButton(QStringLiteral("开启"), QStringLiteral("primary"));
    // Stays nullopt unless "开启" accepted the dialog. The handler writes to it by reference, which
    // holds because the coroutine's frame keeps this local alive across the wait.
    std::optional<QString> password;
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(enable, &QPushButton::clicked, dialog, [dialog, field, &password] {
        // With a password field, an empty password ignores the click and the dialog stays open.
        // Without a field the password is an empty string.
        if (field && field->text().isEmpty()) return;
        password = field ? field->text() : QString();
        dialog->accept();
    });
    if (field) field->setFocus();
    auto shown = m_tasks.guard(awaitDialog(dialog));
    const int result = co_await std::move(shown);
    // A cancelled dialog changes nothing, and the switch was never marked busy.
    if (result != QDialog::Accepted || !password) co_return;
    m_autoLogonBusy = m_autoLogonChanging = true;
    redraw();
    auto call = m_tasks.guard(m_env.autoLogonEnable(*password));
    const bool ok = co_await std::move(call);
    // The switch shows on only when enabling worked.
    m_autoLogonOn = ok;
    m_autoLogonBusy = m_autoLogonChanging = false;
    redraw();
    if (ok)
        Ui::toast(this, QStringLiteral("已开启电脑重启后自动登录，下次重启电脑生效"), 3000);
    else
        Ui::toast(this, m_words.autoLogonEnableFailed);
}

QCoro::Task<> ConnectPage::startConnect(bool automatic) {
    // Ignored while the host is not idle or an attempt is already running, so repeated clicks
    // start one attempt.
    if (m_controller.model().state != HostState::idle || m_connecting) co_return;
    // Each attempt gets a new number; anything that increments m_flow later makes this attempt's
    // outcome stale.
    const int flow = ++m_flow;
    m_connecting = true;
    redraw();
    // Saved so applyServer can reconnect the same way after the address changes.
    m_lastAutomatic = automatic;
    auto up = m_tasks.guard(m_controller.connect(m_serverUrl, automatic));
    co_await std::move(up);
    // From here the outcome comes with the host's changes, while this attempt is still the page's.
    m_outcomeFlow = flow;
    // The first check runs right after the connect call returns. Later ones run on each controller
    // change through the watch.
    followConnect();
}

void ConnectPage::followConnect() {
    // Acts only on the newest attempt and only while it is still marked as connecting.
    if (m_outcomeFlow != m_flow || !m_connecting) return;
    const HostModel& m = m_controller.model();
    // Home is entered once a phone is connected, or once registered with an administrator.
    // Resetting m_outcomeFlow stops a second enterHome for the same attempt.
    if (m.state == HostState::peerConnected || (m.state == HostState::registered && m.hasAdmin())) {
        m_outcomeFlow = 0;
        Q_EMIT enterHome();
    } else if (m.state == HostState::idle && m.failureReason) {
        // Idle with a failure reason ends the attempt. Any other state waits for the next change.
        m_outcomeFlow = 0;
        m_connecting = false;
        redraw();
    }
}

void ConnectPage::redraw() {
    const HostModel& m = m_controller.model();
    // During maintenance only that view is updated; the main view keeps its old contents until
    // maintenance ends.
    const bool maintenance = m.maintenanceMessage.has_value();
    m_main->setVisible(!maintenance);
    m_maintenance->setVisible(maintenance);
    if (maintenance) {
        m_maintenanceMessage->setText(m.maintenanceMessage->isEmpty() ? QStringLiteral("服务器正在进行维护，请稍后再试。") : *m.maintenanceMessage);
        // The id is fetched only while the label is still empty.
        if (m_machineId->text().isEmpty() && m_env.machineId) m_machineId->setText(QStringLiteral("本机设备ID：") + m_env.machineId());
        return;
    }
    const HostState state = m.state;
    const bool registered = state == HostState::registered;
    // The activation card appears only while registered and still without an administrator.
    const bool bootCard = registered && !m.hasAdmin();
    m_bootCard->setVisible(bootCard);
    m_bootDownload->setVisible(bootCard);
    const bool online = registered || state == HostState::peerConnected;
    m_pairCode->setVisible(online && !m.pairCode.isEmpty());
    m_pairCode->setCode(m.pairCode);
    if (bootCard) {
        // A missing boot code is shown as empty, and the empty code then yields whatever join link
        // the codes object gives for it.
        const QString code = m_controller.codes().ensureBootAdminCode().value_or(QString());
        const QString link = m_controller.codes().browserJoinLink(code);
        // Both QR widgets are rebuilt only when the code or link changed, or none exists yet, so
        // repeated redraws keep the same widgets. Deleting a null pointer does nothing.
        if (code != m_shownCode || link != m_shownLink || !m_bootQr) {
            m_shownCode = code;
            m_shownLink = link;
            delete m_bootQr;
            m_bootQr = Ui::qrView(HostCodes::actCodePayload(code), kBootQrSize, m_bootQrHolder);
            m_bootQrHolder->layout()->addWidget(m_bootQr);
            delete m_browserQr;
            // No pairing code (the server reset this host and has not given a new one yet): a link
            // without it would open a page that cannot find this PC.
            if (link.isEmpty()) {
                m_browserQr = centred(Ui::label(code.isEmpty() ? QStringLiteral("暂无激活码") : QStringLiteral("等待服务器分配配对码，\n分配后显示浏览器二维码"),
                                                QStringLiteral("muted"), m_browserQrHolder));
                // The placeholder carries an empty qrPayload property where a QR view would hold
                // its payload.
                m_browserQr->setProperty("qrPayload", QString());
            } else {
                m_browserQr = Ui::qrView(link, kBootQrSize, m_browserQrHolder);
            }
            m_browserQrHolder->layout()->addWidget(m_browserQr);
        }
        m_bootCode->setText(code);
    }
    const FileBrowser& files = m_controller.fileBrowser();
    // All disks, or no shared folder chosen, shows the table's all-disks text; otherwise the
    // folder's path.
    m_scope->setFullText(files.allDisks || !files.sharedDir ? m_words.scopeAllDisks : QStringLiteral("手机端可见范围: ") + *files.sharedDir);
    m_scope->setEnabled(!m_connecting);
    // Restore appears only when a specific folder is shared. Both scope buttons are disabled
    // during an attempt.
    m_restore->setVisible(!files.allDisks && files.sharedDir.has_value());
    m_restore->setEnabled(!m_connecting);

    m_autoStart->setChecked(m_autoStartOn);
    m_autoStart->setEnabled(!m_autoStartBusy);
    m_autoStartSub->setText(m_autoStartBusy ? QStringLiteral("读取中...")
                                            : (m_autoStartOn ? QStringLiteral("已开启：开机后自动启动本程序") : QStringLiteral("已关闭：开机不自动启动")));
    m_autoLogon->setChecked(m_autoLogonOn);
    m_autoLogon->setEnabled(!m_autoLogonBusy);
    m_autoLogonSub->setText(m_autoLogonBusy ? QStringLiteral("读取中...") : (m_autoLogonOn ? m_words.autoLogonOn : m_words.autoLogonOff));
    // The note is shown whenever the last read did not report elevation.
    m_elevationNote->setVisible(!m_elevated);

    // Start shows in every state except registered and peer-connected.
    m_start->setVisible(!online);
    m_start->setEnabled(!m_connecting);
    m_startRing->setVisible(m_connecting);
    m_start->setText(m_connecting ? QStringLiteral("连接中...") : QStringLiteral("开始使用"));
    m_waiting->setVisible(registered && m.hasAdmin());
    m_disconnect->setVisible(registered);
    m_peerLine->setVisible(state == HostState::peerConnected);
    // The silent-server hint is hidden while online, whatever the last probe said.
    const bool silent = m_serverSilent && !online;
    m_serverHint->setVisible(silent);
    if (silent)
        m_serverHint->setText(QStringLiteral("%1 没有应答。服务在别的电脑上：把它的地址填在上面，按「保存」。\n").arg(m_serverUrl) +
                              m_words.serviceInstallHint);
    // The failure line follows the model's failure reason and hides when there is none.
    m_failure->setVisible(m.failureReason.has_value());
    m_failure->setText(m.failureReason.value_or(QString()));
}
