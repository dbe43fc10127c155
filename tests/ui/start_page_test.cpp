/*
 * Tests the connect (start) page: the activation-code card with its app and browser QR codes, a
 * browser link that follows pairing-code changes, the middle-elided scope line, and the website
 * base used for that link. It also covers the start button with an administrator, the auto-start
 * and automatic-logon switches under both the Windows and the Linux wording, re-reading switches
 * changed elsewhere, the self-test banner, the maintenance gate and the download button. Each test
 * builds a Host and a RecordingEnv, drives the page through its widgets and the link listener's
 * callbacks, and waits on the event loop with spinUntil or settle.
 */
#include "core/async.h"
#include "host/host_test_support.h"
#include "host/auto_start.h"
#include "core/config.h"
#include "platform/words.h"
#include "ui/connect_page.h"
#include "ui/maintenance_gate.h"
#include "ui/self_test_banner.h"
#include "ui_test_support.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QStackedWidget>

#include <gtest/gtest.h>

namespace {
void settle(int ms = 30) { spinUntil([] { return false; }, ms); }
} // namespace

TEST(StartPage, BootCardShowsTheCodeAsItsQrAndStaysBesideTheFailure) {
    Host h;
    RecordingEnv r;
    ConnectPage page(h.controller, r.env);
    page.show();
    // The card stays hidden until registration gives the model a boot admin code.
    EXPECT_FALSE(page.bootCodeCard()->isVisibleTo(&page));
    h.link->listener().onRegistered("482913", false);
    // The QR widget may not exist right after registration, so the wait covers both the card and
    // its QR.
    ASSERT_TRUE(spinUntil([&] { return page.bootCodeCard()->isVisibleTo(&page) && page.bootQr(); }));
    const QString code = *h.controller.model().bootAdminCode;
    EXPECT_EQ(page.bootCodeLabel()->text(), code);
    // The app QR carries HostCodes::actCodePayload of the code, which begins with "p2p-act:".
    EXPECT_EQ(decodeQr(page.bootQr()), HostCodes::actCodePayload(code));
    EXPECT_TRUE(decodeQr(page.bootQr()).startsWith("p2p-act:"));
    // Beside it, the phone page's link with both codes, for a phone without the app.
    const QString website = AppConfig::current().websiteUrl;
    // The browser QR is the website base plus "/tool" with the pairing code as p and the
    // activation code as c.
    EXPECT_EQ(decodeQr(page.browserQr()), website + "/tool?p=482913&c=" + code);
    EXPECT_TRUE(page.pairCodeView()->isVisibleTo(&page));
    EXPECT_EQ(page.pairCodeView()->codeLabel()->text(), "482913");
    // While registered, the start button and waiting box are hidden and the disconnect button is
    // shown.
    EXPECT_FALSE(page.startButton()->isVisibleTo(&page));
    EXPECT_FALSE(page.waitingBox()->isVisibleTo(&page));
    EXPECT_TRUE(buttonIn(page, "断开")->isVisibleTo(&page));
    // A failure reason shown while still registered leaves the card where it is.
    h.controller.model().failureReason = "信令异常";
    // The failure reason is written straight into the model; notify with HostChange::all makes the
    // page redraw from it.
    h.controller.notify(HostChange::all);
    settle();
    EXPECT_TRUE(page.bootCodeCard()->isVisibleTo(&page));
    EXPECT_TRUE(page.failureLabel()->isVisibleTo(&page));
    EXPECT_EQ(page.failureLabel()->text(), "信令异常");

    buttonIn(page, "复制激活码")->click();
    EXPECT_EQ(QApplication::clipboard()->text(), code);
    EXPECT_EQ(Ui::lastToast()->text, "已复制");
    // The copy toast stays for 1,000 ms.
    EXPECT_EQ(Ui::lastToast()->ms, 1000);
}

TEST(StartPage, TheBrowserCodeFollowsThePairingCodeAndSaysWhyItIsMissing) {
    Host h;
    RecordingEnv r;
    ConnectPage page(h.controller, r.env);
    page.show();
    h.link->listener().onRegistered("482913", false);
    ASSERT_TRUE(spinUntil([&] { return page.browserQr() != nullptr; }));
    const QString code = *h.controller.model().bootAdminCode;
    // The server changes the pairing code while the page is open: both the code and the link follow.
    h.link->listener().onPairCodeChanged("730164");
    ASSERT_TRUE(spinUntil([&] { return page.pairCodeView()->codeLabel()->text() == "730164"; }));
    EXPECT_EQ(decodeQr(page.browserQr()), AppConfig::current().websiteUrl + "/tool?p=730164&c=" + code);
    page.pairCodeView()->copyButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text(), "730164");
    // No pairing code (reset, a new one not given yet): no link that could reach no host, and the card says why.
    h.link->listener().onPairCodeChanged("");
    // With no pairing code the browser QR's payload property is empty, it has no pixmap, and its
    // text explains why.
    ASSERT_TRUE(spinUntil([&] { return page.browserQr()->property("qrPayload").toString().isEmpty(); }));
    EXPECT_TRUE(page.browserQr()->pixmap().isNull());
    EXPECT_TRUE(page.browserQr()->text().contains("配对码")) << page.browserQr()->text().toStdString();
    EXPECT_FALSE(page.pairCodeView()->isVisibleTo(&page));
    // The app QR depends only on the activation code, so it stays when the pairing code is lost.
    EXPECT_EQ(decodeQr(page.bootQr()), HostCodes::actCodePayload(code)) << "the app's code stays";
}

TEST(StartPage, TheScopeLineIsCutOnlyWhenItDoesNotFit) {
    Host h;
    RecordingEnv r;
    FileBrowser& files = h.controller.fileBrowser();
    files.allDisks = false;
    files.sharedDir = "/home/demo/文档/共享资料/家庭相册/2024 春节";
    ConnectPage page(h.controller, r.env);
    // At 900 pixels wide the short path fits, so the shown text equals the full text.
    page.resize(900, 800);
    page.show();
    settle();
    const QString whole = "手机端可见范围: /home/demo/文档/共享资料/家庭相册/2024 春节";
    EXPECT_EQ(page.scopeButton()->fullText(), whole);
    EXPECT_EQ(page.scopeButton()->text(), whole) << "room enough: shown whole";
    // Twelve copies of a seven-character name make the path far wider than the button, forcing the
    // cut.
    files.sharedDir = "/home/demo/" + QString("很长的文件夹名").repeated(12) + "/末尾";
    h.controller.notify(HostChange::all);
    settle();
    // The cut inserts an ellipsis, U+2026, in the middle, so the path's last part stays readable.
    EXPECT_TRUE(page.scopeButton()->text().contains(QChar(0x2026))) << page.scopeButton()->text().toStdString();
    EXPECT_TRUE(page.scopeButton()->text().endsWith("/末尾")) << "cut in the middle, the end stays";
    // When the line is cut, the tooltip holds the full text.
    EXPECT_EQ(page.scopeButton()->toolTip(), page.scopeButton()->fullText());
}

TEST(StartPage, TheWebsiteSettingGivesTheLinkItsBaseWithoutADoubleSlash) {
    Host h;
    // The website base is given with a trailing slash; reloadForTests rereads it, and the link
    // must still join with a single slash.
    qputenv("MIROHOST_WEBSITE_URL", "http://127.0.0.1:8080/corvina/");
    AppConfig::reloadForTests();
    h.controller.model().pairCode = "482913";
    EXPECT_EQ(h.controller.codes().browserJoinLink("ABCD2345"), "http://127.0.0.1:8080/corvina/tool?p=482913&c=ABCD2345");
    // An empty activation code gives an empty link, not a half-filled one.
    EXPECT_EQ(h.controller.codes().browserJoinLink(""), "");
    // The variable is unset and the configuration reloaded, so later tests see the default website
    // base.
    qunsetenv("MIROHOST_WEBSITE_URL");
    AppConfig::reloadForTests();
}

TEST(StartPage, WithAnAdministratorItWaitsAndEntersHome) {
    Host h;
    RecordingEnv r;
    h.makeAdmin("c-admin", "dev-admin");
    // An administrator is made and its peer then dropped, so the page starts with the start button
    // while an administrator exists.
    h.controller._dropPeer("c-admin");
    ASSERT_TRUE(h.drain());
    ConnectPage page(h.controller, r.env);
    page.show();
    int entered = 0;
    QObject::connect(&page, &ConnectPage::enterHome, [&] { ++entered; });
    // Pressed twice quickly: one connection.
    h.link->holdConnect = true;
    page.startButton()->click();
    page.startButton()->click();
    ASSERT_TRUE(spinUntil([&] { return h.link->connects == 1; }));
    EXPECT_TRUE(page.connecting());
    EXPECT_FALSE(page.startButton()->isEnabled());
    EXPECT_EQ(page.startButton()->text(), "连接中...");
    EXPECT_TRUE(page.startRing()->isVisibleTo(&page));
    EXPECT_FALSE(page.scopeButton()->isEnabled());
    h.link->holdConnect = false;
    // The fake clock moves on 100 ms before registration arrives.
    h.clock.advance(100);
    h.link->listener().onRegistered("482913", false);
    // With an administrator, registering emits enterHome once and shows the waiting box instead of
    // the activation card.
    ASSERT_TRUE(spinUntil([&] { return entered == 1; }, 3000));
    EXPECT_EQ(h.link->connects, 1);
    EXPECT_TRUE(page.waitingBox()->isVisibleTo(&page));
    EXPECT_FALSE(page.bootCodeCard()->isVisibleTo(&page));
}

TEST(StartPage, SwitchesReadTheirStateAndKeepItWhenAChangeFails) {
    // Each system's own words: Windows asks for its password, Linux explains that none is needed.
    struct Case {
        const char* system;
        const PlatformWords& words;
    };
    // Both wording sets run through the same steps; SCOPED_TRACE names the set in any failure.
    for (const Case& c : {Case{"windows", Platform::windowsWords()}, Case{"linux", Platform::linuxWords()}}) {
        SCOPED_TRACE(c.system);
        Host h;
        RecordingEnv r;
        // The page takes its system words from the env, so each set can be tested in one build.
        r.env.words = &c.words;
        r.autoStart = true;
        r.logon = false;
        // Auto-start starts on, automatic logon off, and the process is not elevated, so the
        // elevation note must be shown.
        r.elevated = false;
        ConnectPage page(h.controller, r.env);
        page.show();
        // Busy until read (the reads finish on the next turns).
        ASSERT_TRUE(spinUntil([&] { return !page.autoStartBusy() && !page.autoLogonBusy(); }));
        EXPECT_TRUE(page.autoStartSwitch()->isChecked());
        EXPECT_EQ(page.autoStartSubtitle()->text(), "已开启：开机后自动启动本程序");
        EXPECT_EQ(page.autoLogonSubtitle()->text(), c.words.autoLogonOff);
        EXPECT_TRUE(page.elevationNote()->isVisibleTo(&page));
        EXPECT_EQ(page.elevationNote()->text(), c.words.elevationNote);

        // Failing calls: the click's change is refused, the toast names it, and the switch and
        // subtitle keep the old on state.
        r.autoStartCallsSucceed = false;
        Ui::clearLastToast();
        page.autoStartSwitch()->click();
        ASSERT_TRUE(spinUntil([&] { return Ui::lastToast().has_value(); }));
        EXPECT_EQ(Ui::lastToast()->text, "关闭开机自启失败");
        EXPECT_TRUE(page.autoStartSwitch()->isChecked());
        EXPECT_EQ(page.autoStartSubtitle()->text(), "已开启：开机后自动启动本程序");

        QStringList passwords;
        // The enable callback records each password it receives so the set's password handling can
        // be checked.
        r.env.autoLogonEnable = [&passwords](QString password) -> QCoro::Task<bool> {
            passwords << password;
            co_return true;
        };
        page.autoLogonSwitch()->click();
        QDialog* ask = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (ask = openDialogNamed("autoLogonDialog")) != nullptr; }));
        EXPECT_TRUE(labelTexts(*ask).contains(c.words.autoLogonDiskNote));
        // A password field exists only when the set has a password label: the Windows set asks for
        // one, the Linux set shows its explanation instead.
        if (auto* field = ask->findChild<QLineEdit*>()) {
            // Asked for the password: "开启" with an empty field does nothing.
            EXPECT_FALSE(c.words.autoLogonPasswordLabel.isEmpty());
            EXPECT_EQ(field->placeholderText(), c.words.autoLogonPasswordHint);
            // Clicking enable with an empty field does nothing, so the dialog stays open.
            buttonIn(*ask, "开启")->click();
            EXPECT_TRUE(ask->isVisible());
            field->setText("secret");
        } else {
            EXPECT_TRUE(c.words.autoLogonPasswordLabel.isEmpty());
            EXPECT_TRUE(labelTexts(*ask).contains(c.words.autoLogonExplanation));
        }
        Ui::clearLastToast();
        buttonIn(*ask, "开启")->click();
        ASSERT_TRUE(spinUntil([&] { return Ui::lastToast().has_value(); }));
        EXPECT_EQ(Ui::lastToast()->text, "已开启电脑重启后自动登录，下次重启电脑生效");
        EXPECT_EQ(Ui::lastToast()->ms, 3000);
        // Exactly one enable call: with "secret" when a field was shown, with an empty QString
        // when the set asks for no password.
        EXPECT_EQ(passwords, QStringList({c.words.autoLogonPasswordLabel.isEmpty() ? QString() : QStringLiteral("secret")}));
        EXPECT_TRUE(page.autoLogonSwitch()->isChecked());
        EXPECT_EQ(page.autoLogonSubtitle()->text(), c.words.autoLogonOn);

        // Failures name what fails on this system.
        r.env.autoLogonDisable = []() -> QCoro::Task<bool> { co_return false; };
        Ui::clearLastToast();
        page.autoLogonSwitch()->click();
        ASSERT_TRUE(spinUntil([&] { return Ui::lastToast().has_value(); }));
        EXPECT_EQ(Ui::lastToast()->text, c.words.autoLogonDisableFailed);
        EXPECT_TRUE(page.autoLogonSwitch()->isChecked());
    }
}

TEST(StartPage, ASwitchChangedElsewhereIsReadAgain) {
    Host h;
    RecordingEnv r;
    std::function<void()> announce;
    // The page registers its change callback through watchSwitches; keeping it lets the test
    // announce a change made elsewhere.
    r.env.watchSwitches = [&announce](QObject*, std::function<void()> onChange) { announce = std::move(onChange); };
    ConnectPage page(h.controller, r.env);
    page.show();
    ASSERT_TRUE(spinUntil([&] { return !page.autoStartBusy() && !page.autoLogonBusy(); }));
    EXPECT_FALSE(page.autoStartSwitch()->isChecked());
    // The start-up check switched auto-start on after the page read it; a phone switched automatic logon on.
    r.autoStart = true;
    r.logon = true;
    ASSERT_TRUE(announce);
    announce();
    ASSERT_TRUE(spinUntil([&] { return page.autoStartSwitch()->isChecked() && page.autoLogonSwitch()->isChecked(); }));
    EXPECT_EQ(page.autoStartSubtitle()->text(), "已开启：开机后自动启动本程序");
}

// The real auto-start entry in a fresh profile: the start-up check writes it while the page reads it,
// and the page must end up showing it on, as a second start would.
TEST(StartPage, OnAFirstStartTheAutoStartSwitchShowsWhatTheStartUpCheckDid) {
    Host h;
    // The real entry path under the test's home; it must not exist yet, as on a first start.
    const QString entry = QDir::homePath() + "/.config/autostart/mirohost.desktop";
    ASSERT_FALSE(QFile::exists(entry));
    // A system env uses the real auto-start service, so the page reads the real file.
    UiEnv env = UiEnv::system(QStringLiteral("http://127.0.0.1:3999"), nullptr);
    LogCapture logs;
    ConnectPage page(h.controller, env);
    page.show();
    // runTask runs the start-up check to completion while the page's first read may already be
    // under way; the page must still end showing the switch on.
    ASSERT_TRUE(runTask(AutoStartService::ensureAutoStart()));
    ASSERT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(logs.contains("已配置开机自动运行"));
    ASSERT_TRUE(spinUntil([&] { return !page.autoStartBusy() && page.autoStartSwitch()->isChecked(); }));
    EXPECT_EQ(page.autoStartSubtitle()->text(), "已开启：开机后自动启动本程序");
}

TEST(StartPage, BannerFollowsTheWarningAndItsButtonsWork) {
    Host h;
    RecordingEnv r;
    SelfTestBanner banner(&r.selfTest);
    // Before any warning the banner is hidden.
    EXPECT_FALSE(banner.isVisibleTo(nullptr) && !banner.isHidden());
    EXPECT_TRUE(banner.isHidden());
    // Setting a warning shows the banner with that text; setting nullopt hides it again.
    r.selfTest.set(QStringLiteral("本机 P2P 连接组件自检未通过：连接组件无响应（自检超时）。"));
    EXPECT_FALSE(banner.isHidden());
    EXPECT_EQ(banner.textLabel()->text(), "本机 P2P 连接组件自检未通过：连接组件无响应（自检超时）。");

    banner.rerunButton()->click();
    ASSERT_TRUE(spinUntil([&] { return r.selfTest.reruns == 1; }));

    struct Case { bool ok; const char* message; };
    // One successful and one failed upload; each shows its own toast, and both uploads carry the
    // "manual-banner" tag.
    for (const Case c : {Case{true, "日志已上传，请告知客服"}, Case{false, "日志上传失败，请检查网络后重试"}}) {
        r.selfTest.uploadSucceeds = c.ok;
        Ui::clearLastToast();
        banner.uploadButton()->click();
        ASSERT_TRUE(spinUntil([&] { return Ui::lastToast().has_value(); }));
        EXPECT_EQ(Ui::lastToast()->text, QString::fromUtf8(c.message));
    }
    EXPECT_EQ(r.selfTest.uploads, QStringList({"manual-banner", "manual-banner"}));
    r.selfTest.set(std::nullopt);
    EXPECT_TRUE(banner.isHidden());
}

TEST(StartPage, MaintenanceShowsTheMachineIdAndTheGateCoversOtherPages) {
    Host h;
    RecordingEnv r;
    // addWidget reparents the pages into the gate's stack, so they are deleted with the gate.
    MaintenanceGate gate(h.controller, r.env);
    auto* start = new ConnectPage(h.controller, r.env);
    auto* other = new QWidget;
    gate.stack()->addWidget(start);
    gate.stack()->addWidget(other);
    gate.stack()->setCurrentWidget(start);
    // An empty but present message still means maintenance; the gate shows its default wording in
    // that case.
    h.controller.model().maintenanceMessage = "";
    h.controller.notify(HostChange::all);
    settle();
    // The start page shows its own view, with this PC's id.
    EXPECT_FALSE(gate.screen()->isVisibleTo(&gate));
    EXPECT_TRUE(start->maintenanceView()->isVisibleTo(start));
    bool sawId = false;
    // The view must include a label naming this machine's id as the harness reports it.
    for (QLabel* l : start->maintenanceView()->findChildren<QLabel*>()) sawId |= l->text() == "本机设备ID：machine-0001";
    EXPECT_TRUE(sawId);
    // Any other page lies under the screen.
    gate.stack()->setCurrentWidget(other);
    EXPECT_TRUE(gate.screen()->isVisibleTo(&gate));
    EXPECT_EQ(gate.messageLabel()->text(), "服务器正在进行维护，请稍后再试。");
    // "重新连接" removes the screen at once and connects to the last server.
    h.controller.model().serverUrl = "http://127.0.0.1:3999";
    gate.reconnectButton()->click();
    // The screen is removed at once, before the connect completes.
    EXPECT_FALSE(gate.screen()->isVisibleTo(&gate));
    ASSERT_TRUE(spinUntil([&] { return h.link->connects == 1; }));
    // The server still answers with maintenance: the screen comes back.
    h.link->listener().onMaintenance("升级中");
    ASSERT_TRUE(spinUntil([&] { return gate.screen()->isVisibleTo(&gate); }));
    EXPECT_EQ(gate.messageLabel()->text(), "升级中");
}

TEST(StartPage, DownloadButtonsOpenTheServersDownloadPage) {
    Host h;
    RecordingEnv r;
    h.makeAdmin("c-admin", "dev-admin");
    h.controller.model().serverUrl = "http://127.0.0.1:3999";
    // The state is set straight in the model, without a link, so the registered layout with the
    // download button shows.
    h.controller.model().state = HostState::registered;
    ConnectPage page(h.controller, r.env);
    page.show();
    settle();
    QPushButton* download = nullptr;
    // Searches by text among visible buttons; if several match, the last one found is used.
    for (QPushButton* b : page.findChildren<QPushButton*>())
        if (b->text() == "下载手机 App" && b->isVisibleTo(&page)) download = b;
    ASSERT_TRUE(download);
    download->click();
    // The recorded url is the server base followed by "/#download"; RecordingEnv only records it.
    EXPECT_EQ(r.openedUrls, QStringList({"http://127.0.0.1:3999/#download"}));
}
