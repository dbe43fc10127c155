/*
 * Widget tests for the home page, the share pages and the administrator pages, each built on a
 * Host fixture whose controller and fake link drive the page, and a RecordingEnv whose env records
 * posts, opened folders and picked folders. A test sets fields of the controller's model, calls
 * notify(HostChange::all) and runs the event loop so the page catches up, then reads labels,
 * cards, toasts and dialogs found by object name. Coroutine actions such as uploadLog or handOver
 * are started with detach and observed by polling with spinUntil, because their dialogs open while
 * the coroutine waits. Ui::clearLastToast before an action lets the next check tell a new toast
 * from an old one.
 */
#include "core/async.h"
#include "host/host_test_support.h"
#include "core/config.h"
#include "core/file_table.h"
#include "media/wall_library.h"
#include "ui/dialogs.h"
#include "ui/home_page.h"
#include "ui/mirohost_app.h"
#include "ui/navigator.h"
#include "ui/share_pages.h"
#include "ui/window_shell.h"
#include "ui_test_support.h"

#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QTextEdit>

#include <cstring>

#include <gtest/gtest.h>

namespace {
// The predicate is never true, so this just runs the event loop for the full ms (30 by default),
// letting queued updates and layouts run; the false result is dropped.
void settle(int ms = 30) { spinUntil([] { return false; }, ms); }

// Keeps the order visibleCards returns, so comparing the lists checks the order of the cards as
// well as which ones show.
QStringList titles(const QList<EntryCard*>& cards) {
    QStringList t;
    for (EntryCard* c : cards) t << c->title();
    return t;
}
} // namespace

// Worked through the rule: 716 gives (716 − 56) / 3 = 220, three of 220; 715 gives 659 / 3 = 219,
// too narrow, so two of (715 − 44) / 2 = 335; 483 gives 439 / 2 = 219, so one of 451. 251 still
// yields one card of 219, below 220, because the single-card case has no minimum.
TEST(HomePageCards, WidthRuleAcrossWidths) {
    struct Case { int width; int perRow; int cardWidth; };
    // Three per row while (W − 56) / 3 ≥ 220, two while (W − 44) / 2 ≥ 220, else one of W − 32.
    const Case cases[] = {{1920, 3, 621}, {716, 3, 220}, {715, 2, 335}, {484, 2, 220}, {483, 1, 451}, {251, 1, 219}, {800, 3, 248}};
    for (const Case& c : cases) {
        const CardGrid::Fit fit = CardGrid::fitFor(c.width);
        // Streaming the width names the failing case in the report.
        EXPECT_EQ(fit.perRow, c.perRow) << c.width;
        EXPECT_EQ(fit.cardWidth, c.cardWidth) << c.width;
    }
    // Laid out for real: the cards take those widths, 12 apart, 16 from the edge.
    Host h;
    RecordingEnv r;
    h.controller.model().state = HostState::registered;
    HomePage page(h.controller, r.env);
    page.show();
    for (int w : {1000, 600, 400}) {
        // Sizing the grid to its own heightForWidth makes it lay out every row at that width: 1000
        // gives three per row, 600 gives two of (600 − 44) / 2 = 278, and 400 gives one of 368.
        page.grid()->resize(w, page.grid()->heightForWidth(w));
        const CardGrid::Fit fit = CardGrid::fitFor(w);
        const QList<EntryCard*> cards = page.visibleCards();
        // Six cards because the state is registered, which shows the full set that the next test
        // lists.
        ASSERT_EQ(cards.size(), 6);
        EXPECT_EQ(cards[0]->geometry().x(), 16) << w;
        EXPECT_EQ(cards[0]->width(), fit.cardWidth) << w;
        // On a shared row the second card starts after the 16 margin, the first card and the 12
        // gap; with one per row it must sit lower instead.
        if (fit.perRow > 1) EXPECT_EQ(cards[1]->x(), 16 + fit.cardWidth + 12) << w;
        else EXPECT_GT(cards[1]->y(), cards[0]->y()) << w;
    }
}

// dev-a is the administrator and always online through its client id; dev-b is online only in the
// case that gives it one, which moves the count between one and two phones.
TEST(HomePageStatus, TextsCardsAndItemsFollowTheState) {
    Host h;
    RecordingEnv r;
    HostModel& m = h.controller.model();
    m.users.push_back(makeUser("dev-a", "甲", "c-a"));
    m.users.push_back(makeUser("dev-b", "乙", ""));
    m.adminDeviceId = "dev-a";
    HomePage page(h.controller, r.env);
    page.show();
    struct Case { HostState state; bool secondOnline; const char* title; const char* bar; bool cardsOfRegistered; };
    const Case cases[] = {
        {HostState::idle, false, "未连接", "未连接", false},
        {HostState::registered, false, "等待手机连接", "等待手机连接", true},
        {HostState::offline, false, "离线（不接受手机连接）", "离线", true},
        // Only the administrator online: "（管理员）"; two phones: no suffix.
        {HostState::peerConnected, false, "已连接 1 台手机（管理员）", "已连接 1 台手机（管理员）", true},
        {HostState::peerConnected, true, "已连接 2 台手机", "已连接 2 台手机", true},
    };
    for (const Case& c : cases) {
        m.state = c.state;
        // An empty clientId is what marks this user as offline for the page's counts.
        m.users[1].clientId = c.secondOnline ? "c-b" : "";
        // notify alone only queues the change; settle gives the page time to redraw from the model
        // before it is read.
        h.controller.notify(HostChange::all);
        settle();
        EXPECT_EQ(page.statusLine()->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(page.barStatus()->text(), QString::fromUtf8(c.bar));
        // The badge shows only while at least one phone is connected.
        EXPECT_EQ(page.badge()->isVisibleTo(&page), c.state == HostState::peerConnected);
        // Idle shows three cards; every other state, offline included, shows all six in this
        // order.
        const QStringList expected = c.cardsOfRegistered
                                         ? QStringList{"管理员目录", "传输记录", "影视库", "共享文件夹", "管理员设置", "备份相册"}
                                         : QStringList{"管理员目录", "传输记录", "备份相册"};
        EXPECT_EQ(titles(page.visibleCards()), expected);
        // The wall and phone items need a server connection, so only idle disables them; transfers
        // stay usable in every state.
        EXPECT_EQ(page.wallItem()->isEnabled(), c.state != HostState::idle);
        EXPECT_EQ(page.phonesItem()->isEnabled(), c.state != HostState::idle);
        EXPECT_TRUE(page.transfersItem()->isEnabled());
        // The switch is checked only in registered and peerConnected; offline and idle both read
        // as off, with the matching tooltip.
        const bool on = c.state == HostState::registered || c.state == HostState::peerConnected;
        EXPECT_EQ(page.onlineSwitch()->isChecked(), on);
        EXPECT_EQ(page.onlineSwitch()->toolTip(), on ? "在线，点击切换离线" : "离线，点击切换在线");
    }
    // Read after the last case, with both phones online and no transfer running.
    EXPECT_EQ(page.phonesItem()->text(), "手机 2");
    EXPECT_EQ(page.transfersItem()->text(), "传输中 0");
}

TEST(HomePageActions, DeviceNameOfSpacesIsRefusedAndResetReturnsToStartOnce) {
    Host h;
    RecordingEnv r;
    h.controller.model().state = HostState::registered;
    HomePage page(h.controller, r.env);
    page.show();
    const QString before = h.controller.deviceName();
    // The dialog opens while the detached coroutine waits for an answer, so it is found by polling
    // for its object name.
    detach(page.editDeviceName());
    QDialog* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialogNamed("deviceNameDialog")) != nullptr; }));
    auto* field = dialog->findChild<QLineEdit*>();
    EXPECT_EQ(field->maxLength(), 20);
    EXPECT_EQ(field->placeholderText(), "不填则显示默认名");
    EXPECT_EQ(field->text(), "");  // the default name is not prefilled
    // Only spaces counts as empty: the save is refused with a 4 s toast and the name stays as it
    // was.
    field->setText("   ");
    Ui::clearLastToast();
    buttonIn(*dialog, "保存")->click();
    ASSERT_TRUE(spinUntil([&] { return Ui::lastToast().has_value(); }));
    EXPECT_EQ(Ui::lastToast()->text, "名称为空，未修改");
    EXPECT_EQ(Ui::lastToast()->ms, 4000);
    EXPECT_EQ(h.controller.deviceName(), before);

    // Offline: the log upload stops before asking.
    h.controller.model().state = HostState::offline;
    Ui::clearLastToast();
    // The offline check comes before the confirmation dialog, so no dialog appears and nothing is
    // posted.
    detach(page.uploadLog());
    ASSERT_TRUE(spinUntil([&] { return Ui::lastToast().has_value(); }));
    EXPECT_EQ(Ui::lastToast()->text, "当前离线（不连接服务器），无法上传日志");
    EXPECT_TRUE(r.posts.isEmpty());

    // returnToStart must fire exactly once: the page clears the model flag when it reacts, so the
    // second notify finds it false.
    int returns = 0;
    QObject::connect(&page, &HomePage::returnToStart, [&] { ++returns; });
    h.controller.model().returnToStart = true;
    h.controller.notify(HostChange::all);
    settle();
    h.controller.notify(HostChange::all);
    settle();
    EXPECT_EQ(returns, 1);
    EXPECT_FALSE(h.controller.model().returnToStart);
}

TEST(HomePageActions, LogUploadAsksThenPostsAndShowsTheLogId) {
    Host h;
    RecordingEnv r;
    h.controller.model().state = HostState::registered;
    // The post goes through r.env, which records its URL and body instead of sending it.
    h.controller.model().serverUrl = "http://127.0.0.1:3999";
    HomePage page(h.controller, r.env);
    page.show();
    detach(page.uploadLog());
    QDialog* ask = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (ask = openDialogNamed("logUploadDialog")) != nullptr; }));
    Ui::clearLastToast();
    buttonIn(*ask, "上传")->click();
    // The first toast is the in-progress one; waiting past it reaches the result.
    ASSERT_TRUE(spinUntil([&] { return Ui::lastToast() && Ui::lastToast()->text != "正在上传日志…"; }));
    EXPECT_EQ(Ui::lastToast()->text, "日志已上传（L-42），请告知开发者");
    ASSERT_EQ(r.posts.size(), 1);
    // The query carries the device id, version and platform after serverUrl and the /log-upload
    // path.
    EXPECT_EQ(r.posts[0], "http://127.0.0.1:3999/log-upload?deviceId=machine-0001&version=1.2&platform=desktop");
    // The log as it is: the closing reason line belongs to the guard's automatic reports only.
    EXPECT_FALSE(QString::fromUtf8(r.postBodies[0]).contains("自动上报原因")) << r.postBodies[0].toStdString();
}

TEST(HomePageActions, ALogUploadThatFailsLogsWhatWentWrong) {
    Host h;
    RecordingEnv r;
    h.controller.model().state = HostState::registered;
    // The real client against a loopback port nobody listens on: the network's own reason is logged.
    h.controller.model().serverUrl = "http://127.0.0.1:9";
    // Reset again per case below; this gives the page the real network client from construction.
    r.env.postText = UiEnv::system(QString(), nullptr).postText;
    HomePage page(h.controller, r.env);
    page.show();
    struct Case {
        // An empty optional selects the real client; a reply selects a stub returning it.
        std::optional<UiEnv::Reply> reply;  // none: the real client
        const char* logged;
    };
    const Case cases[] = {
        {UiEnv::Reply{503, "busy", {}}, "[E][upload] 日志上传失败: HTTP 503"},
        {std::nullopt, "[E][upload] 日志上传异常 | 异常: Connection refused"},
    };
    for (const Case& c : cases) {
        if (c.reply) {
            r.postReply = *c.reply;
            // The stub captures r by reference, so it returns whatever postReply holds when
            // called, here the reply set just above.
            r.env.postText = [&r](QString, QByteArray) -> QCoro::Task<UiEnv::Reply> { co_return r.postReply; };
        } else {
            r.env.postText = UiEnv::system(QString(), nullptr).postText;
        }
        // A fresh capture per case, so each case checks only the lines logged during its own
        // upload.
        LogCapture logs;
        detach(page.uploadLog());
        QDialog* ask = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (ask = openDialogNamed("logUploadDialog")) != nullptr; }));
        Ui::clearLastToast();
        buttonIn(*ask, "上传")->click();
        // The longer wait covers the real client's connection attempt; both failure kinds end in
        // the same toast and differ only in the logged line.
        ASSERT_TRUE(spinUntil([&] { return Ui::lastToast() && Ui::lastToast()->text == "日志上传失败，请稍后重试"; }, 15000));
        EXPECT_TRUE(logs.contains(QString::fromUtf8(c.logged))) << logs.lines().join('\n').toStdString();
    }
}

TEST(HomePageStatus, PairingCodeWallCountAndANarrowWindow) {
    Host h;
    RecordingEnv r;
    HostModel& m = h.controller.model();
    m.state = HostState::registered;
    m.pairCode = "482913";
    HomePage page(h.controller, r.env);
    page.resize(1000, 700);
    page.show();
    settle();
    EXPECT_TRUE(page.pairCodeView()->isVisibleTo(&page));
    EXPECT_EQ(page.pairCodeView()->codeLabel()->text(), "482913");
    // The link listener changes the code directly, without a notify from the test, and the view
    // follows.
    h.link->listener().onPairCodeChanged("730164");
    settle();
    EXPECT_EQ(page.pairCodeView()->codeLabel()->text(), "730164");
    m.state = HostState::offline;
    h.controller.notify(HostChange::all);
    settle();
    // Offline hides the pairing code, since phones cannot connect then.
    EXPECT_FALSE(page.pairCodeView()->isVisibleTo(&page));

    // The wall loads by itself after the page is up: its count follows.
    EXPECT_EQ(page.wallItem()->text(), "影视库 0");
    // Builds a wall cache of two items, version 1, joined by commas, the format that wall().init()
    // reads back.
    QByteArray cache = R"({"version":1,"items":[)";
    for (int i = 0; i < 2; ++i) {
        WallItem w;
        w.path = QStringLiteral("/videos/v%1.mp4").arg(i);
        w.id = WallItem::idOf(w.path);
        w.name = w.title = QStringLiteral("v%1").arg(i);
        w.type = "other";
        if (i) cache += ',';
        w.appendJson(cache);
    }
    cache += "]}";
    Host::write(FileTable::wallCacheFile(), cache);
    // init runs to completion here; the page then updates its count through the event loop, hence
    // the polling.
    ASSERT_TRUE(runTask(h.controller.wall().init()));
    ASSERT_TRUE(spinUntil([&] { return page.wallItem()->text() == "影视库 2"; }));

    // Narrow enough for one card per row: the actions fold under the title, the cards stack.
    EXPECT_FALSE(page.topBarFolded());
    // The minimum stays below 484, the narrowest two-per-row width, so the window can shrink into
    // the one-card layout.
    EXPECT_LT(page.minimumSizeHint().width(), 484);
    EXPECT_LE(page.minimumWidth(), 483);
    // At 420 only one card fits per row: the top bar folds and the cards share one x, stacked
    // downward.
    page.resize(420, 700);
    settle();
    EXPECT_TRUE(page.topBarFolded());
    const QList<EntryCard*> cards = page.visibleCards();
    ASSERT_GE(cards.size(), 2);
    EXPECT_GT(cards[1]->y(), cards[0]->y());
    EXPECT_EQ(cards[0]->x(), cards[1]->x());
    // Widening again must undo the fold, so folding follows the width both ways.
    page.resize(1000, 700);
    settle();
    EXPECT_FALSE(page.topBarFolded());
}

TEST(HomePageActions, CloseBehaviourChoiceIsStoredAndConfirmed) {
    Host h;
    RecordingEnv r;
    HomePage page(h.controller, r.env);
    page.show();
    struct Case { const char* choose; CloseAction stored; const char* message; };
    const Case cases[] = {{"minimize", CloseAction::minimize, "关闭窗口行为已设为「最小化到托盘」"},
                          {"quit", CloseAction::quit, "关闭窗口行为已设为「退出应用」"},
                          {"ask", CloseAction::ask, "关闭窗口行为已设为「每次询问」"}};
    // before holds the choice the dialog should preselect; the radios are named by
    // closeActionText, so the stored action maps to the object name to look for.
    CloseAction before = h.controller.closeAction();
    for (const Case& c : cases) {
        detach(page.chooseCloseAction());
        QDialog* dialog = nullptr;
        ASSERT_TRUE(spinUntil([&] { return (dialog = openDialogNamed("closeActionDialog")) != nullptr; }));
        // The current choice is the one selected.
        EXPECT_TRUE(dialog->findChild<QRadioButton*>(IdentityStore::closeActionText(before))->isChecked());
        Ui::clearLastToast();
        // Clicking a radio applies at once, with no save button; the dialog then closes itself,
        // which the loop waits for before the next case.
        dialog->findChild<QRadioButton*>(c.choose)->click();
        ASSERT_TRUE(spinUntil([&] { return Ui::lastToast().has_value(); }));
        EXPECT_EQ(Ui::lastToast()->text, QString::fromUtf8(c.message));
        EXPECT_EQ(h.controller.closeAction(), c.stored);
        before = c.stored;
        ASSERT_TRUE(spinUntil([&] { return !openDialogNamed("closeActionDialog"); }));
    }
    // "取消" changes nothing.
    detach(page.chooseCloseAction());
    QDialog* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialogNamed("closeActionDialog")) != nullptr; }));
    Ui::clearLastToast();
    buttonIn(*dialog, "取消")->click();
    ASSERT_TRUE(spinUntil([&] { return !openDialogNamed("closeActionDialog"); }));
    settle();
    EXPECT_FALSE(Ui::lastToast().has_value());
    // The last case stored ask, so cancel must leave it at ask.
    EXPECT_EQ(h.controller.closeAction(), CloseAction::ask);
}

TEST(HomePageActions, BackupFolderOpensWhenItExists) {
    Host h;
    RecordingEnv r;
    HomePage page(h.controller, r.env);
    page.show();
    h.controller.backupConfig().dir = "";
    // The backup cases run without spinning: the toast or the folder request happens during the
    // call.
    page.openBackupFolder();
    EXPECT_EQ(Ui::lastToast()->text, "备份目录未设置，请在手机端备份页选择备份位置");
    const QString missing = h.home.path() + "/nowhere";
    h.controller.backupConfig().dir = missing;
    page.openBackupFolder();
    EXPECT_EQ(Ui::lastToast()->text, "备份目录不存在：" + missing + "（磁盘未连接？请在手机端重新选择备份位置）");
    // Creating the folder turns the not-found case into an opened one; the recorded path uses
    // native separators.
    QDir().mkpath(h.home.path() + "/相册");
    h.controller.backupConfig().dir = h.home.path() + "/相册";
    page.openBackupFolder();
    EXPECT_EQ(r.openedFolders, QStringList({QDir::toNativeSeparators(h.home.path() + "/相册")}));
}

TEST(SharePages, ChipsMenusAndTheQrOfTheLink) {
    Host h;
    RecordingEnv r;
    const QString dir = h.home.path() + "/资料";
    QDir().mkpath(dir);
    h.controller.model().pairCode = "482913";
    // A public share with download and upload and remark 工作; targeted is a copy given a target
    // phone.
    const SharePtr pub = h.controller.shares().createShare(dir, {"download", "upload"}, std::nullopt, "工作");
    ASSERT_TRUE(pub);
    ShareConfig targeted = *pub;
    targeted.targetPhone = "138";
    EXPECT_EQ(ShareManagePage::chips(*pub), QStringList({"二维码（扫码加入）", "公开", "下载", "上传"}));
    // A target phone with no device yet reads as waiting for a scan; once targetDeviceId is set it
    // reads as in effect, and the permission chips follow perms in order.
    EXPECT_EQ(ShareManagePage::chips(targeted), QStringList({"定向共享", "待对方扫码加入", "下载", "上传"}));
    targeted.targetDeviceId = "dev-x";
    targeted.perms = {"delete"};
    EXPECT_EQ(ShareManagePage::chips(targeted), QStringList({"定向共享", "已生效", "删除"}));
    EXPECT_EQ(ShareManagePage::menuEntries(*pub), QStringList({"查看共享二维码", "备注名称", "修改权限", "删除共享"}));
    // Only a public share offers its QR code in the menu.
    EXPECT_EQ(ShareManagePage::menuEntries(targeted), QStringList({"备注名称", "修改权限", "删除共享"}));

    // Made without a parent, so the test deletes it at the end.
    PageDialog* qr = makeShareQrDialog(h.controller, *pub, nullptr);
    EXPECT_EQ(qr->windowTitle(), "共享 - 工作");
    QLabel* view = nullptr;
    // The QR label is found by its qrPayload property, and decodeQr reads the drawn code back to
    // compare it with the link.
    for (QLabel* l : qr->findChildren<QLabel*>())
        if (l->property("qrPayload").isValid()) view = l;
    ASSERT_TRUE(view);
    const QString link = h.controller.shares().shareLink(pub->token);
    // The link carries the pairing code as p and the share token as s.
    EXPECT_TRUE(link.endsWith("/tool?p=482913&s=" + pub->token));
    EXPECT_EQ(decodeQr(view), link);
    EXPECT_EQ(view->width(), 176);
    EXPECT_EQ(qr->width(), 320);
    auto* linkText = qr->findChild<QTextEdit*>("shareLink");
    ASSERT_TRUE(linkText);
    EXPECT_EQ(linkText->toPlainText(), link) << "the whole link, to select and copy";
    delete qr;
}

TEST(SharePages, EachMenuEntryOpensItsOwnDialog) {
    Host h;
    RecordingEnv r;
    const QString dir = h.home.path() + "/资料";
    QDir().mkpath(dir);
    ASSERT_TRUE(h.controller.shares().createShare(dir, {"download"}, std::nullopt, "工作"));
    ShareManagePage page(h.controller, r.env);
    page.show();
    settle();
    QPushButton* ops = buttonIn(page, "操作");
    ASSERT_TRUE(ops && ops->menu());
    const QList<QAction*> actions = ops->menu()->actions();
    ASSERT_EQ(actions.size(), 4);
    // In the same order as the menu actions, so action i must open dialogs[i] and no other.
    const char* dialogs[] = {"shareQrDialog", "remarkDialog", "permsDialog", "removeShareDialog"};
    for (int i = 0; i < 4; ++i) {
        actions[i]->trigger();
        ASSERT_TRUE(spinUntil([&] { return openDialogNamed(dialogs[i]) != nullptr; }, 2000)) << actions[i]->text().toStdString();
        for (const char* other : dialogs) {
            if (std::strcmp(other, dialogs[i]) != 0) {
                EXPECT_EQ(openDialogNamed(other), nullptr) << dialogs[i];
            }
        }
        // Rejecting each dialog, the removal dialog included, leaves the share in place, as
        // checked below.
        openDialogNamed(dialogs[i])->reject();
        ASSERT_TRUE(spinUntil([&] { return openDialogNamed(dialogs[i]) == nullptr; }, 2000));
    }
    // Nothing was removed on the way.
    EXPECT_EQ(h.controller.model().shares.size(), 1u);
}

TEST(SharePages, NewShareFromThePickerAndPermissionsSavedEmpty) {
    Host h;
    RecordingEnv r;
    ShareManagePage page(h.controller, r.env);
    page.show();
    EXPECT_TRUE(buttonIn(page, "新增共享"));
    // Cancelling the picker opens nothing.
    detach(page.addShare());
    settle();
    EXPECT_FALSE(openDialogNamed("newShareDialog"));
    r.folderToPick = h.home.path() + "/照片";
    QDir().mkpath(r.folderToPick);
    detach(page.addShare());
    QDialog* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialogNamed("newShareDialog")) != nullptr; }));
    // The remark field is prefilled with the picked folder's name.
    EXPECT_EQ(dialog->findChild<QLineEdit*>()->text(), "照片");
    buttonIn(*dialog, "生成共享二维码")->click();
    ASSERT_TRUE(spinUntil([&] { return openDialogNamed("shareQrDialog") != nullptr; }));
    ASSERT_EQ(h.controller.shares().shareList().size(), 1u);
    const SharePtr share = h.controller.shares().shareList().front();
    // A new share starts with all three permissions.
    EXPECT_EQ(share->perms, QStringList({"download", "upload", "delete"}));
    EXPECT_EQ(share->remark, "照片");
    openDialogNamed("shareQrDialog")->reject();

    detach(page.editPerms(share));
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialogNamed("permsDialog")) != nullptr; }));
    // Unchecking every box and saving is accepted and stores an empty permission list.
    for (QCheckBox* box : dialog->findChildren<QCheckBox*>()) box->setChecked(false);
    buttonIn(*dialog, "保存")->click();
    ASSERT_TRUE(spinUntil([&] { return share->perms.isEmpty(); }));
    EXPECT_EQ(Ui::lastToast()->text, "权限已更新");
}

TEST(AdminPages, TransferDialogCancelledLeavesTheAdministratorAndCancelsTheCode) {
    Host h;
    RecordingEnv r;
    h.makeAdmin("c-admin", "dev-admin");
    h.controller.model().pairCode = "482913";
    AdminPage page(h.controller, r.env);
    page.show();
    bool sawCard = false;
    // The administrator's card line shows it online with its role.
    for (QLabel* l : page.findChildren<QLabel*>()) sawCard |= l->objectName() == "adminLine" && l->text().startsWith("在线 · 管理员 · ");
    EXPECT_TRUE(sawCard);
    detach(page.handOver());
    QDialog* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialogNamed("transferQrDialog")) != nullptr; }));
    EXPECT_EQ(dialog->windowTitle(), "更换管理员");
    // handOver creates exactly one transfer code, read back below for the QR checks.
    ASSERT_EQ(h.controller.model().transferCodes.size(), 1);
    const QString code = *h.controller.model().transferCodes.begin();
    QLabel* view = nullptr;
    QLabel* browser = nullptr;
    for (QLabel* l : dialog->findChildren<QLabel*>())
        if (l->property("qrPayload").isValid()) (l->objectName() == "transferBrowserQr" ? browser : view) = l;
    ASSERT_TRUE(view);
    EXPECT_EQ(decodeQr(view), HostCodes::actCodePayload(code));
    // The same code for a phone without the app, as the phone page's link.
    ASSERT_TRUE(browser);
    EXPECT_EQ(decodeQr(browser), AppConfig::current().websiteUrl + "/tool?p=482913&c=" + code);
    // Escape does not close it; "取消" does.
    dialog->reject();
    EXPECT_TRUE(dialog->isVisible());
    buttonIn(*dialog, "取消")->click();
    ASSERT_TRUE(spinUntil([&] { return h.controller.model().transferCodes.isEmpty(); }));
    EXPECT_EQ(h.controller.model().adminDeviceId, "dev-admin");
}

TEST(AdminPages, TransferDialogClosesItselfWhenTheRoleMoved) {
    Host h;
    RecordingEnv r;
    AdminPage page(h.controller, r.env);
    page.show();
    detach(page.handOver());
    QDialog* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialogNamed("transferQrDialog")) != nullptr; }));
    // With no administrator yet the same dialog is titled to appoint one rather than to change
    // one.
    EXPECT_EQ(dialog->windowTitle(), "指定管理员");
    const QString code = *h.controller.model().transferCodes.begin();
    // The new phone scans the code and waits for the PC.
    h.join("c-new", "dev-new", code, std::nullopt, "新机");
    settle();
    ASSERT_TRUE(h.controller.model().pendingAdminRequest);
    QLabel* live = dialog->findChild<QLabel*>("transferLive");
    EXPECT_EQ(live->text(), "已收到连接，请在弹出的确认窗中确认");
    Ui::clearLastToast();
    // Approving moves the role; the dialog closes itself and the toast names the new phone.
    h.controller.users().approveAdmin("dev-new");
    ASSERT_TRUE(spinUntil([&] { return !openDialogNamed("transferQrDialog"); }));
    ASSERT_TRUE(spinUntil([&] { return Ui::lastToast().has_value(); }));
    EXPECT_EQ(Ui::lastToast()->text, "管理员已变更为「新机」");
}

TEST(AdminConfirmation, TextsByTheRequestsFlags) {
    HostModel m;
    HostUser admin = makeUser("dev-a", "旧机", "");
    admin.remark = "办公室";
    m.users.push_back(admin);
    m.adminDeviceId = "dev-a";
    struct Case { bool manual, claim; const char* title; const char* start; bool namesPrevious; };
    // manual selects the QR-scan wording and claim the take-over wording; only claims name the
    // previous administrator, by its remark 办公室 rather than its device name.
    const Case cases[] = {{false, false, "管理员激活确认", "「小米」使用管理员激活码连接了本电脑，", false},
                          {false, true, "管理员更换申请", "「小米」申请成为本电脑的管理员，是否同意？", true},
                          {true, false, "指定管理员", "「小米」扫描了二维码，是否将其指定为本电脑管理员？", false},
                          {true, true, "更换管理员", "「小米」扫描了更换二维码，是否将管理员移交给它？", true}};
    for (const Case& c : cases) {
        const auto [title, text] = adminConfirmTexts(m, {{"name", "小米"}, {"manual", c.manual}, {"claim", c.claim}});
        EXPECT_EQ(title, QString::fromUtf8(c.title));
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.start))) << text.toStdString();
        EXPECT_EQ(text.contains("确认后原管理员「办公室」将自动删除并断开连接，\n需重新获取激活码或共享码才能再连接。"), c.namesPrevious);
    }
    // With no name in the request the text falls back to 该手机.
    EXPECT_TRUE(adminConfirmTexts(m, {}).second.startsWith("「该手机」"));
}

TEST(AdminConfirmation, TheRootOpensItApproveAndRejectAndAWithdrawnRequestClosesIt) {
    Host h;
    RecordingEnv r;
    // The shell's close callback always answers quit, so closing the window never waits on a
    // question.
    WindowShell shell([] { return CloseAction::quit; });
    MirohostApp root(shell, h.controller, r.env);
    shell.show();
    h.makeAdmin("c-admin", "dev-admin");
    settle();
    // A second phone with an administrator code asks to take over.
    auto claim = [&](const QString& client, const QString& device) {
        const QString code = h.controller.codes().generateActCode();
        h.join(client, device, code, std::nullopt, "新手机");
    };
    claim("c-2", "dev-2");
    QDialog* dialog = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialogNamed("adminConfirmDialog")) != nullptr; }));
    EXPECT_EQ(dialog->windowTitle(), "管理员更换申请");
    buttonIn(*dialog, "拒绝")->click();
    // After 拒绝 the second press has no effect: the administrator stays, and the phone is told of
    // the refusal.
    buttonIn(*dialog, "确认")->click();  // later presses are ignored
    ASSERT_TRUE(spinUntil([&] { return !openDialogNamed("adminConfirmDialog"); }));
    EXPECT_EQ(h.controller.model().adminDeviceId, "dev-admin");
    EXPECT_EQ(h.last("c-2", "user:claim-result").value("error").toString(), "管理员申请已被电脑端拒绝");
    EXPECT_FALSE(root.confirmationOpen());

    // A later request gets a dialog of its own; approving moves the role.
    claim("c-3", "dev-3");
    ASSERT_TRUE(spinUntil([&] { return (dialog = openDialogNamed("adminConfirmDialog")) != nullptr; }));
    buttonIn(*dialog, "确认")->click();
    ASSERT_TRUE(spinUntil([&] { return h.controller.model().adminDeviceId == QString("dev-3"); }));
    ASSERT_TRUE(spinUntil([&] { return !openDialogNamed("adminConfirmDialog"); }));

    // Withdrawn while open: the dialog closes without an answer.
    claim("c-4", "dev-4");
    ASSERT_TRUE(spinUntil([&] { return openDialogNamed("adminConfirmDialog") != nullptr; }));
    // Clearing the pending request and notifying stands for a withdrawn claim: the dialog closes
    // and no claim result goes to c-4.
    h.controller.model().pendingAdminRequest.reset();
    h.controller.notify(HostChange::all);
    ASSERT_TRUE(spinUntil([&] { return !openDialogNamed("adminConfirmDialog"); }));
    EXPECT_EQ(h.controller.model().adminDeviceId, "dev-3");
    EXPECT_TRUE(h.last("c-4", "user:claim-result").isEmpty());
}
