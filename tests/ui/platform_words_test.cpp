/*
 * Checks that the Linux wording set never names Windows places, tools or rights, and that the
 * Windows set keeps its exact strings. readableTexts gathers every readable string from a widget
 * tree, and windowsOnly keeps those that contain a marker word. The last test walks the connect
 * page in its registered state, its automatic-logon dialog and failure toast, then the home,
 * share, admin, transfers, local-directory and wall pages and the wall settings dialog. It
 * collects all their texts and expects none to be flagged, which relies on Platform::words() being
 * the Linux set in this build.
 */
#include "core/async.h"
#include "host/host_test_support.h"
#include "platform/words.h"
#include "ui/connect_page.h"
#include "ui/home_page.h"
#include "ui/local_dir_page.h"
#include "ui/share_pages.h"
#include "ui/transfers_page.h"
#include "ui/wall_page.h"
#include "ui_test_support.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QTextEdit>

#include <gtest/gtest.h>

namespace {

// Every text a person can read in a widget tree: labels, buttons, fields, tooltips, titles.
QStringList readableTexts(const QWidget& root) {
    // The root's own title and tooltip are read here because findChildren below returns only
    // descendants, not the root itself.
    QStringList out{root.windowTitle(), root.toolTip()};
    for (const QWidget* w : root.findChildren<QWidget*>()) {
        out << w->toolTip() << w->windowTitle();
        if (auto* l = qobject_cast<const QLabel*>(w)) out << l->text();
        // A button may show a shortened text, so its "fullText" property is read as well; when the
        // property is unset it converts to an empty string, which the cleanup below removes.
        if (auto* b = qobject_cast<const QAbstractButton*>(w)) out << b->text() << b->property("fullText").toString();
        if (auto* e = qobject_cast<const QLineEdit*>(w)) out << e->text() << e->placeholderText();
        if (auto* t = qobject_cast<const QTextEdit*>(w)) out << t->toPlainText();
    }
    // Most widgets have no tooltip or title, so many empty strings are added; removing them keeps
    // the later size check counting only real texts.
    out.removeAll(QString());
    return out;
}

// What names Windows' own places, tools and rights.
QStringList windowsOnly(const QStringList& texts) {
    // A text holding two marker words is added twice; the checks only compare the result with an
    // empty list, so duplicates do not matter.
    QStringList found;
    for (const QString& t : texts)
        for (const char* word : {"Windows", "C:", "UAC", "注册表", "BitLocker", "右键图标"})
            if (t.contains(QString::fromUtf8(word))) found << t;
    return found;
}

// Only the fields listed here are checked against the Windows markers, so a new wording field has
// to be added here to be covered.
QStringList allFields(const PlatformWords& w) {
    return {w.scopeAllDisks,         w.autoLogonOn,           w.autoLogonOff,         w.elevationNote,       w.autoLogonPasswordLabel,
            w.autoLogonPasswordHint, w.autoLogonExplanation,  w.autoLogonDiskNote,    w.autoLogonEnableFailed, w.autoLogonDisableFailed,
            w.remoteNotElevated,     w.remoteEnableFailed,    w.remoteDisableFailed,  w.serviceInstallHint};
}

// The predicate never holds, so spinUntil can only end at its time limit; this runs the event loop
// for about ms milliseconds.
void settle(int ms = 40) { spinUntil([] { return false; }, ms); }

} // namespace

// Each field is compared with a literal, so any change to the Windows wording, even one character,
// fails here.
TEST(PlatformWords, WindowsKeepsItsOwnTextsByteForByte) {
    const PlatformWords& w = Platform::windowsWords();
    EXPECT_EQ(w.scopeAllDisks, "手机端可见范围: 全部磁盘（C:~F: 等）");
    EXPECT_EQ(w.autoLogonOn, "已开启：电脑重启后免输 Windows 密码，直接进入桌面");
    EXPECT_EQ(w.autoLogonOff, "已关闭：电脑重启后需输入 Windows 密码");
    EXPECT_EQ(w.elevationNote, "提示：远程设置自动登录需以管理员身份运行（右键图标 → 以管理员身份运行）");
    EXPECT_EQ(w.autoLogonPasswordLabel, "Windows 登录密码");
    EXPECT_EQ(w.autoLogonPasswordHint, "请输入开机登录时用的密码");
    EXPECT_EQ(w.autoLogonDiskNote, "若系统盘启用了 BitLocker 加密，电脑重启时仍需先解锁磁盘，本功能无效。");
    EXPECT_EQ(w.autoLogonEnableFailed, "开启自动登录失败（UAC 未确认或注册表写入失败）");
    EXPECT_EQ(w.autoLogonDisableFailed, "关闭自动登录失败（UAC 未确认）");
    EXPECT_EQ(w.remoteNotElevated, "电脑端未以管理员身份运行，请在电脑上右键本程序选择“以管理员身份运行”后重试");
    EXPECT_EQ(w.remoteEnableFailed, "注册表写入失败，请检查电脑端权限");
    EXPECT_EQ(w.remoteDisableFailed, "注册表清理失败，请检查电脑端权限");
}

TEST(PlatformWords, LinuxTextsNameNothingOfWindows) {
    const QStringList linux = allFields(Platform::linuxWords());
    EXPECT_EQ(windowsOnly(linux), QStringList());
    // Linux asks for no password: it explains instead.
    EXPECT_TRUE(Platform::linuxWords().autoLogonPasswordLabel.isEmpty());
    EXPECT_FALSE(Platform::linuxWords().autoLogonExplanation.isEmpty());
    // Same address, not just equal text: the app-wide set in this build is the Linux set, so the
    // pages walked below show Linux words.
    EXPECT_EQ(&Platform::words(), &Platform::linuxWords());
}

// Every page and dialog of the window in the states that show the system's words, walked widget by
// widget: nothing a Linux user reads names Windows' places, tools or rights.
TEST(PlatformWords, NoPageShowsALinuxUserWindowsWords) {
    Host h;
    RecordingEnv r;
    // Not elevated, so the elevation note is shown and its wording is collected too.
    r.elevated = false;
    QStringList texts;
    // All-disks scope makes the scope line use the scopeAllDisks wording, which is checked for at
    // the end.
    h.controller.fileBrowser().allDisks = true;
    {
        ConnectPage page(h.controller, r.env);
        page.resize(900, 700);
        page.show();
        // The automatic-logon state is read asynchronously; waiting until it is no longer busy
        // makes the switch and subtitle show settled text.
        ASSERT_TRUE(spinUntil([&] { return !page.autoLogonBusy(); }));
        texts << readableTexts(page);
        // Registration brings up the registered-state widgets, so the page is read a second time
        // after it.
        h.link->listener().onRegistered("482913", false);
        settle();
        texts << readableTexts(page);
        // The automatic-logon dialog and both failures.
        page.autoLogonSwitch()->click();
        QDialog* ask = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (ask = openDialogNamed("autoLogonDialog")) != nullptr; }));
        texts << readableTexts(*ask);
        // Enabling is made to fail so the failure toast appears; its text is the enable-failed
        // wording, checked for at the end.
        r.env.autoLogonEnable = [](QString) -> QCoro::Task<bool> { co_return false; };
        Ui::clearLastToast();
        buttonIn(*ask, "开启")->click();
        ASSERT_TRUE(spinUntil([&] { return Ui::lastToast().has_value(); }));
        texts << Ui::lastToast()->text;
    }
    h.makeAdmin("c-admin", "dev-admin");
    {
        HomePage home(h.controller, r.env);
        home.show();
        settle();
        texts << readableTexts(home);
        ShareManagePage shares(h.controller, r.env);
        texts << readableTexts(shares);
        AdminPage admin(h.controller, r.env);
        texts << readableTexts(admin);
        TransfersPage transfers(h.controller);
        texts << readableTexts(transfers);
        LocalDirPage local(h.controller);
        local.show();
        settle();
        texts << readableTexts(local);
        WallPage wall(h.controller, r.env);
        wall.show();
        settle();
        texts << readableTexts(wall);
        QDialog* settings = wall.openSettings();
        ASSERT_TRUE(settings);
        texts << readableTexts(*settings);
        settings->done(QDialog::Rejected);
    }
    // Guards against a walk that read almost nothing, which would let the empty Windows-word
    // result below pass without proving anything.
    EXPECT_GT(texts.size(), 100) << "the walk read the pages";
    // These two checks prove that the states showing system words were really reached during the
    // walk.
    EXPECT_TRUE(texts.contains(Platform::linuxWords().scopeAllDisks));
    EXPECT_TRUE(texts.contains(Platform::linuxWords().autoLogonEnableFailed));
    EXPECT_EQ(windowsOnly(texts), QStringList());
}
