/*
 * Builds the home page shown once the host is ready. A top bar holds the title, the host's status,
 * a connection badge, the pair code and the actions. Below it come a scrollable self-test banner,
 * a grid of entry cards, and a status bar with counts. The page watches HostController: state,
 * users and files changes run redraw(), while transfer and wall changes only recount. When the
 * model sets returnToStart, the page hides and leaves on the next event-loop turn. Each action
 * opens a PageDialog awaited through m_tasks, saves through the controller and reports the outcome
 * with a toast.
 */
#include "ui/home_page.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/identity_store.h"
#include "host/host_controller.h"
#include "media/wall_library.h"
#include "ui/dialogs.h"
#include "ui/self_test_banner.h"
#include "ui/theme.h"
#include "ui/ui_env.h"
#include "ui/ui_kit.h"

#include <QButtonGroup>
#include <QDir>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

// ---- EntryCard ----

EntryCard::EntryCard(int glyph, const QString& title, QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("card"));
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(96);
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(Theme::lg, Theme::lg, Theme::lg, Theme::lg);
    h->setSpacing(Theme::md);
    auto* tile = new QLabel(this);
    tile->setFixedSize(44, 44);
    tile->setAlignment(Qt::AlignCenter);
    tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 12px;").arg(Theme::css(Theme::kAccentTint)));
    // The constructor takes the glyph as an int and casts it back to Theme::Glyph, so callers pass
    // int(Theme::Glyph::…).
    tile->setPixmap(Theme::glyph(static_cast<Theme::Glyph>(glyph), 26, Theme::kAccent));
    h->addWidget(tile, 0, Qt::AlignTop);
    auto* v = new QVBoxLayout;
    v->setSpacing(Theme::xs);
    m_title = Ui::label(title, QStringLiteral("heading"), this);
    m_subtitle = Ui::label(QString(), QStringLiteral("muted"), this);
    v->addWidget(m_title);
    v->addWidget(m_subtitle);
    v->addStretch();
    h->addLayout(v, 1);
}

QString EntryCard::title() const { return m_title->text(); }
void EntryCard::setSubtitle(const QString& text) { m_subtitle->setText(text); }

void EntryCard::mouseReleaseEvent(QMouseEvent* event) {
    // clicked is emitted only when the left button is released over the card, so a press that is
    // dragged off the card and released outside it is dropped.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Q_EMIT clicked();
    QFrame::mouseReleaseEvent(event);
}

// ---- CardGrid ----

namespace {
// The margin around the whole grid; the banner row above uses the same margin so that its edges
// line up with the cards.
constexpr int kMargin = 16;
// The one-card layout starts below (2 × 220 + 44) units.
constexpr int kMinimumWidth = 300;
// What the title block needs beside the actions: icon, title and status line.
constexpr int kTitleRoom = 320;
// Two margins plus the gaps between cards give the constants in fitFor: 16·2 + 12·2 = 56 for three
// columns, 32 + 12 = 44 for two, and 32 for one.
constexpr int kGap = 12;
constexpr int kMinCard = 220;
} // namespace

CardGrid::CardGrid(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets the scroll area's body ask how tall the grid must be at its current
    // width, so the rows never overlap whatever follows.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Picks the most columns whose cards stay at least kMinCard wide. At w = 760, (760−56)/3 = 234,
// giving 3 columns of 234. At w = 600, 544/3 = 181 is too narrow but 556/2 = 278 fits, giving 2
// columns. At w = 400, 356/2 = 178 fails, so 1 column of 368.
CardGrid::Fit CardGrid::fitFor(int w) {
    if ((w - 56) / 3 >= kMinCard) return {3, (w - 56) / 3};
    if ((w - 44) / 2 >= kMinCard) return {2, (w - 44) / 2};
    return {1, w - 32};
}

void CardGrid::setCards(const QList<QWidget*>& cards) {
    // Every card is reparented, hidden ones included; redraw() calls this again after changing
    // visibility, and then geometry and placement are refreshed.
    m_cards = cards;
    for (QWidget* c : m_cards) c->setParent(this);
    updateGeometry();
    place(width(), true);
}

// A single routine both measures and places, so the height reported to layouts always matches what
// was laid out. With apply false it only measures. Hidden cards are skipped in both modes, and
// each row is as tall as its tallest card.
int CardGrid::place(int width, bool apply) const {
    const Fit fit = fitFor(width);
    int y = kMargin, rowHeight = 0, column = 0;
    for (QWidget* c : m_cards) {
        if (c->isHidden() && apply) continue;
        if (!apply && c->isHidden()) continue;
        // A card's height is its minimum height or its height-for-width at the card width (its
        // size hint when it has none), whichever is larger.
        const int h = std::max(c->minimumHeight(), c->hasHeightForWidth() ? c->heightForWidth(fit.cardWidth) : c->sizeHint().height());
        if (apply) c->setGeometry(kMargin + column * (fit.cardWidth + kGap), y, fit.cardWidth, h);
        rowHeight = std::max(rowHeight, h);
        if (++column == fit.perRow) {
            column = 0;
            y += rowHeight + kGap;
            rowHeight = 0;
        }
    }
    // A partly filled last row still adds its height and gap. Example: two 96-high cards in a
    // three-column fit give y = 16 + 108 = 124, and the return is 124 − 12 + 16 = 128. With no
    // visible cards it is 20.
    if (column > 0) y += rowHeight + kGap;
    return y - kGap + kMargin;
}

QSize CardGrid::sizeHint() const { return {760, heightForWidth(760)}; }
// Minimum height is measured at the current width, but never below 260, the narrowest allowed.
QSize CardGrid::minimumSizeHint() const { return {260, heightForWidth(std::max(260, width()))}; }
int CardGrid::heightForWidth(int width) const { return place(width, false); }

void CardGrid::resizeEvent(QResizeEvent*) {
    place(width(), true);
    // The grid's minimum height follows every resize, so the scroll area's body cannot squeeze the
    // rows it has just placed.
    setMinimumHeight(heightForWidth(width()));
}

// ---- HomePage ----

namespace {
QPushButton* barItem(QWidget* parent) {
    // A text button for the status bar that greys out when disabled; redraw disables the wall and
    // phones items while the host is idle.
    QPushButton* b = Ui::button(QString(), QStringLiteral("text"), parent);
    b->setStyleSheet(QStringLiteral("QPushButton { font-size: 13px; } QPushButton:disabled { color: %1; }").arg(Theme::kGrey.name()));
    return b;
}
QString colored(const QColor& c) { return QStringLiteral("color: %1;").arg(c.name()); }
} // namespace

// With titleBlock set, the offline text is the longer wording, and a peer state with no phone
// online reads 未连接. The status bar instead says 已连接 0 台手机. The admin suffix appears only when
// exactly one phone is online and its deviceId equals the model's admin id. Idle falls through to
// 未连接.
QString HomePage::statusText(const HostController& controller, bool titleBlock) {
    const HostModel& m = controller.model();
    switch (m.state) {
    case HostState::offline: return titleBlock ? QStringLiteral("离线（不接受手机连接）") : QStringLiteral("离线");
    case HostState::peerConnected: {
        int n = 0;
        const HostUser* only = nullptr;
        for (const HostUser& u : m.users)
            if (u.online()) {
                ++n;
                only = &u;
            }
        if (n == 0 && titleBlock) return QStringLiteral("未连接");
        QString text = QStringLiteral("已连接 %1 台手机").arg(n);
        // `only` is set whenever n is 1, so it is not dereferenced unset here.
        if (n == 1 && m.adminDeviceId && only->deviceId == *m.adminDeviceId) text += QStringLiteral("（管理员）");
        return text;
    }
    case HostState::registered: return QStringLiteral("等待手机连接");
    case HostState::idle: break;
    }
    return QStringLiteral("未连接");
}

QColor HomePage::statusColor(const HostController& controller) {
    switch (controller.model().state) {
    case HostState::offline: return Theme::kGrey;
    case HostState::peerConnected: return Theme::kGreen;
    case HostState::registered: return Theme::kOrange;
    case HostState::idle: break;
    }
    // Red is reached only for idle or a state value the switch does not name.
    return Theme::kRed;
}

HomePage::HomePage(HostController& controller, const UiEnv& env, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_env(env) {
    QVBoxLayout* layout = Ui::page(this);

    // Top bar: title block on the left, the actions on the right.
    QHBoxLayout* th = Ui::topBar(layout, Theme::xl);
    // Ui::topBar hands back a layout on a frame; the frame is reached through it so that it can
    // parent the title widgets and be kept as m_topBar.
    auto* top = static_cast<QFrame*>(th->parentWidget());
    th->addWidget(Ui::icon(int(Theme::Glyph::app), 36, Theme::kAccent, top));
    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(2);
    QLabel* title = Ui::label(QStringLiteral("Corvina - 电脑端"), QStringLiteral("heading"), top);
    title->setWordWrap(false);
    titleBlock->addWidget(title);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(Theme::sm);
    m_status = Ui::label(QString(), QString(), top);
    m_status->setWordWrap(false);
    m_badge = Ui::label(QString(), QStringLiteral("chip"), top);
    statusRow->addWidget(m_status);
    statusRow->addWidget(m_badge);
    statusRow->addStretch();
    titleBlock->addLayout(statusRow);
    // Kept so that foldTopBar can move the actions into this column and back out.
    m_titleBlock = titleBlock;
    m_pairCode = new PairCodeView(top);
    titleBlock->addWidget(m_pairCode, 0, Qt::AlignLeft);
    th->addLayout(titleBlock, 1);
    // The actions stand beside the title block and move under it when the window is narrow.
    m_actions = new QWidget(top);
    auto* ah = new QHBoxLayout(m_actions);
    ah->setContentsMargins(0, 0, 0, 0);
    ah->setSpacing(Theme::xs);
    QPushButton* name = Ui::button(QStringLiteral("备注名称（手机端显示）"), QStringLiteral("text"), m_actions);
    QPushButton* log = Ui::button(QStringLiteral("上传日志给开发者"), QStringLiteral("text"), m_actions);
    QPushButton* close = Ui::button(QStringLiteral("关闭窗口行为"), QStringLiteral("text"), m_actions);
    for (QPushButton* b : {name, log, close}) ah->addWidget(b);
    m_online = new ToggleSwitch(m_actions);
    ah->addWidget(m_online);
    th->addWidget(m_actions);
    // Side by side they may not hold the window wide: below their width they fold instead.
    m_actions->setMinimumWidth(1);
    m_topBar = top;
    connect(name, &QPushButton::clicked, this, [this] { detach(editDeviceName()); });
    connect(log, &QPushButton::clicked, this, [this] { detach(uploadLog()); });
    connect(close, &QPushButton::clicked, this, [this] { detach(chooseCloseAction()); });
    // clicked carries the switch's new position. redraw() later sets the switch from the model's
    // state, so the switch shows the outcome rather than the click.
    connect(m_online, &QAbstractButton::clicked, this, [this](bool on) { detach(m_controller.setOnline(on)); });

    // Body: banner and cards, scrollable.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    auto* bv = new QVBoxLayout(body);
    bv->setContentsMargins(Theme::sm, Theme::lg, Theme::sm, Theme::lg);
    bv->setSpacing(0);
    m_banner = new SelfTestBanner(m_env.selfTest, body);
    auto* bannerRow = new QHBoxLayout;
    bannerRow->setContentsMargins(kMargin, 0, kMargin, 0);
    bannerRow->addWidget(m_banner);
    bv->addLayout(bannerRow);
    m_grid = new CardGrid(body);
    // These cards are created without a parent; setCards reparents them into the grid.
    m_local = new EntryCard(int(Theme::Glyph::folder), QStringLiteral("管理员目录"));
    m_transfers = new EntryCard(int(Theme::Glyph::transfer), QStringLiteral("传输记录"));
    m_transfers->setSubtitle(QStringLiteral("收发文件的实时进度与历史记录"));
    m_wall = new EntryCard(int(Theme::Glyph::film), QStringLiteral("影视库"));
    m_wall->setSubtitle(QStringLiteral("本地视频海报墙，注册后即可使用"));
    m_shares = new EntryCard(int(Theme::Glyph::share), QStringLiteral("共享文件夹"));
    m_shares->setSubtitle(QStringLiteral("新增共享、修改权限、查看二维码"));
    m_admin = new EntryCard(int(Theme::Glyph::admin), QStringLiteral("管理员设置"));
    m_admin->setSubtitle(QStringLiteral("查看当前管理员、更换管理员"));
    m_backup = new EntryCard(int(Theme::Glyph::backup), QStringLiteral("备份相册"));
    m_grid->setCards({m_local, m_transfers, m_wall, m_shares, m_admin, m_backup});
    connect(m_local, &EntryCard::clicked, this, &HomePage::openLocal);
    connect(m_transfers, &EntryCard::clicked, this, &HomePage::openTransfers);
    connect(m_wall, &EntryCard::clicked, this, &HomePage::openWall);
    connect(m_shares, &EntryCard::clicked, this, &HomePage::openShares);
    connect(m_admin, &EntryCard::clicked, this, &HomePage::openAdmin);
    connect(m_backup, &EntryCard::clicked, this, &HomePage::openBackupFolder);
    bv->addSpacing(Theme::sm);
    bv->addWidget(m_grid);
    bv->addStretch();
    scroll->setWidget(body);
    layout->addWidget(scroll, 1);

    // Status bar.
    auto* bar = new QFrame(this);
    bar->setObjectName(QStringLiteral("statusBar"));
    auto* bh = new QHBoxLayout(bar);
    bh->setContentsMargins(Theme::xl, Theme::sm, Theme::lg, Theme::sm);
    bh->setSpacing(Theme::sm);
    m_barDot = new QLabel(bar);
    m_barDot->setFixedSize(10, 10);
    m_barStatus = Ui::label(QString(), QString(), bar);
    m_barStatus->setWordWrap(false);
    // In a narrow window the status text gives way before the items beside it.
    m_barStatus->setMinimumWidth(60);
    m_barBadge = Ui::label(QString(), QStringLiteral("chip"), bar);
    bh->addWidget(m_barDot);
    bh->addWidget(m_barStatus);
    bh->addWidget(m_barBadge);
    bh->addStretch();
    m_itemTransfers = barItem(bar);
    m_itemWall = barItem(bar);
    m_itemPhones = barItem(bar);
    for (QPushButton* b : {m_itemTransfers, m_itemWall, m_itemPhones}) bh->addWidget(b);
    connect(m_itemTransfers, &QPushButton::clicked, this, &HomePage::openTransfers);
    connect(m_itemWall, &QPushButton::clicked, this, &HomePage::openWall);
    connect(m_itemPhones, &QPushButton::clicked, this, &HomePage::openAdmin);
    layout->addWidget(bar);

    // Narrow enough for one card per row; the top bar folds its actions below the title block then.
    setMinimumSize(kMinimumWidth, 480);
    // One watch covers everything redraw() depends on: status, badges, pair code, card visibility
    // and subtitles.
    m_controller.watch(this, HostChange::state | HostChange::users | HostChange::files, [this] { redraw(); });
    // Transfers moving on and the wall scanning change only the status bar's counts.
    m_controller.watch(this, HostChange::transfers | HostChange::wall, [this] { drawCounts(); });
    // Draws the current model once, before any change arrives.
    redraw();
}

void HomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    foldTopBar();
}

bool HomePage::topBarFolded() const { return m_topBar->layout()->indexOf(m_actions) < 0; }

void HomePage::foldTopBar() {
    auto* bar = static_cast<QBoxLayout*>(m_topBar->layout());
    const bool folded = bar->indexOf(m_actions) < 0;
    // Measured side by side only: folded, the actions are narrower and would unfold at once.
    if (!folded) m_wideActions = m_actions->sizeHint().width();
    // Folds when the window is narrower than the unfolded actions plus kTitleRoom. For example,
    // actions 500 wide fold below 820. Nothing moves while the wanted layout matches the current
    // one.
    const bool narrow = width() < m_wideActions + kTitleRoom;
    if (narrow == folded) return;
    auto* actions = static_cast<QBoxLayout*>(m_actions->layout());
    if (narrow) {
        bar->removeWidget(m_actions);
        // Folded, the actions stack vertically and follow the pair code in the title column;
        // unfolding restores the row at the bar's right end.
        actions->setDirection(QBoxLayout::TopToBottom);
        m_titleBlock->addWidget(m_actions, 0, Qt::AlignLeft);
    } else {
        m_titleBlock->removeWidget(m_actions);
        actions->setDirection(QBoxLayout::LeftToRight);
        bar->addWidget(m_actions);
    }
}

// Uses isHidden, so a card counts as shown whenever it has not been explicitly hidden, in the
// fixed order of the grid.
QList<EntryCard*> HomePage::visibleCards() const {
    QList<EntryCard*> shown;
    for (EntryCard* c : {m_local, m_transfers, m_wall, m_shares, m_admin, m_backup})
        if (!c->isHidden()) shown << c;
    return shown;
}

void HomePage::redraw() {
    HostModel& m = m_controller.model();
    // The flag is cleared once consumed. m_leaving makes repeat requests harmless. The page hides
    // at once, and returnToStart fires on the next event-loop turn, after the current watch
    // callback has finished. From then on neither redraw nor drawCounts touches the widgets.
    if (m.returnToStart) {
        m.returnToStart = false;
        if (!m_leaving) {
            m_leaving = true;
            hide();
            QTimer::singleShot(0, this, &HomePage::returnToStart);
        }
        return;
    }
    if (m_leaving) return;
    ++m_redraws;
    const QColor color = statusColor(m_controller);
    m_status->setText(statusText(m_controller, true));
    m_status->setStyleSheet(colored(color) + QStringLiteral(" font-size: 13px;"));
    const bool peer = m.state == HostState::peerConnected;
    const QString label = m_controller.connTypeLabel();
    // A label mentioning server relay gets the orange badge; any other label gets green, each with
    // its matching tint.
    const QColor badgeColor = label.contains(QStringLiteral("服务器中转")) ? Theme::kOrange : Theme::kGreen;
    const QString badgeStyle = QStringLiteral("color: %1; background: %2; border-radius: 10px; padding: 2px 8px; font-size: 12px;")
                                   .arg(badgeColor.name(), Theme::css(badgeColor == Theme::kOrange ? Theme::kOrangeTint : Theme::kGreenTint));
    for (QLabel* b : {m_badge, m_barBadge}) {
        b->setVisible(peer);
        b->setText(label);
        b->setStyleSheet(badgeStyle);
    }
    // Online means registered or peer-connected; the pair code also needs a non-empty code before
    // it shows.
    const bool on = m.state == HostState::registered || m.state == HostState::peerConnected;
    m_pairCode->setVisible(on && !m.pairCode.isEmpty());
    m_pairCode->setCode(m.pairCode);
    m_online->setChecked(on);
    m_online->setToolTip(on ? QStringLiteral("在线，点击切换离线") : QStringLiteral("离线，点击切换在线"));

    // Every state except idle counts here, offline included, so the wall, shares and admin cards
    // stay visible after going offline.
    const bool registeredOnce = m.state != HostState::idle;
    const FileBrowser& files = m_controller.fileBrowser();
    m_local->setSubtitle(files.allDisks ? QStringLiteral("手机可浏览全部磁盘和文件夹")
                                        : QStringLiteral("手机端可见范围：") + files.sharedDir.value_or(QStringLiteral("未选择")));
    m_wall->setVisible(registeredOnce);
    m_shares->setVisible(registeredOnce);
    m_admin->setVisible(registeredOnce);
    const QString backupDir = m_controller.backupConfig().dir;
    m_backup->setSubtitle(backupDir.isEmpty() ? QStringLiteral("请在手机端设置备份位置") : QStringLiteral("备份位置：") + backupDir);
    // Passed again so the grid re-places its cards after their visibility has just changed.
    m_grid->setCards({m_local, m_transfers, m_wall, m_shares, m_admin, m_backup});

    m_barDot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(color.name()));
    m_barStatus->setText(statusText(m_controller, false));
    m_barStatus->setStyleSheet(colored(color));
    m_itemWall->setEnabled(registeredOnce);
    // The phones item counts onlineCount(), not the count computed in statusText.
    m_itemPhones->setText(QStringLiteral("手机 %1").arg(m.onlineCount()));
    m_itemPhones->setEnabled(registeredOnce);
    drawCounts();
}

void HomePage::drawCounts() {
    if (m_leaving) return;
    int running = 0;
    for (const auto& t : m_controller.transferLog().transfers())
        if (t->status == QLatin1String("transferring")) ++running;
    // Unchanged text is not set again: a transfer's every block would repaint the bar.
    const QString transfers = QStringLiteral("传输中 %1").arg(running);
    if (m_itemTransfers->text() != transfers) m_itemTransfers->setText(transfers);
    const QString wall = QStringLiteral("影视库 %1").arg(m_controller.wall().itemCount());
    if (m_itemWall->text() != wall) m_itemWall->setText(wall);
}

QCoro::Task<> HomePage::editDeviceName() {
    auto* dialog = new PageDialog(window(), QStringLiteral("备注名称"), 400);
    dialog->setObjectName(QStringLiteral("deviceNameDialog"));
    dialog->body()->addWidget(Ui::label(QStringLiteral("设置后手机端在选择连接时会显示此名称\n（例如：办公室电脑、家里电脑）"), QStringLiteral("muted"), dialog));
    dialog->body()->addWidget(Ui::label(QStringLiteral("名称"), QString(), dialog));
    auto* field = new QLineEdit(dialog);
    field->setPlaceholderText(QStringLiteral("不填则显示默认名"));
    field->setMaxLength(20);
    const QString current = m_controller.deviceName();
    // The default name shows as an empty field, so the placeholder explains it.
    field->setText(current == QString::fromUtf8(IdentityStore::kDefaultDeviceName) ? QString() : current);
    dialog->body()->addWidget(field);
    QPushButton* cancel = dialog->addButton(QStringLiteral("取消"));
    QPushButton* save = dialog->addButton(QStringLiteral("保存"), QStringLiteral("primary"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    // Set only by 保存. The lambda holds a reference to this coroutine frame, which stays alive
    // until awaitDialog returns. Cancel, Escape or the dialog's destruction leave it empty, and
    // nothing is saved.
    std::optional<QString> text;
    connect(save, &QPushButton::clicked, dialog, [&text, field, dialog] {
        text = field->text();
        dialog->accept();
    });
    auto shown = m_tasks.guard(awaitDialog(dialog));
    co_await std::move(shown);
    if (!text) co_return;
    const QString trimmed = text->trimmed();
    // A name of only spaces is refused with a toast and no save; the success toast quotes the
    // trimmed name.
    if (trimmed.isEmpty()) {
        Ui::toast(this, QStringLiteral("名称为空，未修改"), 4000);
        co_return;
    }
    auto saving = m_tasks.guard(m_controller.setDeviceName(*text));
    co_await std::move(saving);
    Ui::toast(this, QStringLiteral("名称已保存为「%1」，重新连接中…").arg(trimmed));
}

QCoro::Task<> HomePage::chooseCloseAction() {
    auto* dialog = new PageDialog(window(), QStringLiteral("关闭窗口行为"), 400);
    dialog->setObjectName(QStringLiteral("closeActionDialog"));
    dialog->body()->addWidget(Ui::label(QStringLiteral("点击窗口右上角关闭按钮时的行为"), QStringLiteral("muted"), dialog));
    struct Choice {
        CloseAction action;
        QString title;
        QString note;
    };
    // Each choice becomes a card with a radio button and a note. The radio for the current action
    // starts checked, and its objectName is the action's stored text.
    const QList<Choice> choices = {{CloseAction::ask, QStringLiteral("每次询问"), QStringLiteral("弹窗选择最小化或退出")},
                                   {CloseAction::minimize, QStringLiteral("最小化到托盘"), QStringLiteral("程序继续后台运行，收发文件不受影响")},
                                   {CloseAction::quit, QStringLiteral("退出应用"), QStringLiteral("结束全部进程，不再接收文件")}};
    std::optional<CloseAction> chosen;
    const CloseAction current = m_controller.closeAction();
    for (const Choice& c : choices) {
        auto* frame = Ui::card(dialog);
        auto* v = new QVBoxLayout(frame);
        v->setContentsMargins(Theme::md, Theme::sm, Theme::md, Theme::sm);
        v->setSpacing(2);
        auto* radio = new QRadioButton(c.title, frame);
        radio->setObjectName(IdentityStore::closeActionText(c.action));
        radio->setChecked(c.action == current);
        v->addWidget(radio);
        QLabel* note = Ui::label(c.note, QStringLiteral("muted"), frame);
        note->setContentsMargins(26, 0, 0, 0);
        v->addWidget(note);
        dialog->body()->addWidget(frame);
        const CloseAction action = c.action;
        // Choosing closes the dialog with the choice.
        connect(radio, &QRadioButton::clicked, dialog, [&chosen, action, dialog] {
            chosen = action;
            dialog->accept();
        });
    }
    QPushButton* cancel = dialog->addButton(QStringLiteral("取消"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto shown = m_tasks.guard(awaitDialog(dialog));
    co_await std::move(shown);
    if (!chosen) co_return;
    // The action is stored as IdentityStore's text for it, and the toast repeats the choice's
    // title.
    auto saving = m_tasks.guard(m_controller.setCloseAction(IdentityStore::closeActionText(*chosen)));
    co_await std::move(saving);
    const QString label = *chosen == CloseAction::minimize ? QStringLiteral("最小化到托盘")
                          : *chosen == CloseAction::quit   ? QStringLiteral("退出应用")
                                                           : QStringLiteral("每次询问");
    Ui::toast(this, QStringLiteral("关闭窗口行为已设为「%1」").arg(label));
}

QCoro::Task<> HomePage::uploadLog() {
    // Nothing is uploaded while offline, since there is no server connection; the user is told so.
    if (m_controller.model().state == HostState::offline) {
        Ui::toast(this, QStringLiteral("当前离线（不连接服务器），无法上传日志"), 4000);
        co_return;
    }
    auto* dialog = new PageDialog(window(), QStringLiteral("上传日志给开发者"), 420);
    dialog->setObjectName(QStringLiteral("logUploadDialog"));
    dialog->body()->addWidget(Ui::label(
        QStringLiteral("将把本机运行日志上传到服务器，用于开发者远程排查问题。\n日志仅包含运行状态信息，不含您的文件内容。是否继续？"), QString(), dialog));
    QPushButton* cancel = dialog->addButton(QStringLiteral("取消"));
    QPushButton* upload = dialog->addButton(QStringLiteral("上传"), QStringLiteral("primary"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(upload, &QPushButton::clicked, dialog, &QDialog::accept);
    auto shown = m_tasks.guard(awaitDialog(dialog));
    const int answer = co_await std::move(shown);
    // Only 上传 proceeds; cancel, Escape or the dialog going away end here.
    if (answer != QDialog::Accepted) co_return;
    Ui::toast(this, QStringLiteral("正在上传日志…"), 2000);
    // The log goes to the model's server URL with the machine id, or with an empty id when the
    // environment provides no machine-id function.
    auto sending = m_tasks.guard(LogUpload::send(m_tasks, m_env.postText, m_controller.model().serverUrl,
                                                 m_env.machineId ? m_env.machineId() : QString(), std::nullopt));
    const UiEnv::Reply reply = co_await std::move(sending);
    if (reply.status == 200) {
        // A body without a logId string yields an empty id, which still shows in the toast.
        const QString logId = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("logId")).toString();
        AppLog::i(QStringLiteral("upload"), QStringLiteral("日志上传成功: ") + logId);
        Ui::toast(this, QStringLiteral("日志已上传（%1），请告知开发者").arg(logId));
    } else {
        // A positive status is an HTTP failure logged with its code; zero or less means no HTTP
        // answer, and reply.error is logged instead.
        if (reply.status > 0)
            AppLog::e(QStringLiteral("upload"), QStringLiteral("日志上传失败: HTTP %1").arg(reply.status));
        else
            AppLog::e(QStringLiteral("upload"), QStringLiteral("日志上传异常"), reply.error);
        Ui::toast(this, QStringLiteral("日志上传失败，请稍后重试"), 4000);
    }
}

void HomePage::openBackupFolder() {
    const QString dir = m_controller.backupConfig().dir;
    if (dir.isEmpty()) {
        Ui::toast(this, QStringLiteral("备份目录未设置，请在手机端备份页选择备份位置"), 3000);
        return;
    }
    // The file manager takes the system's own separators.
    const QString native = QDir::toNativeSeparators(dir);
    // Existence is checked on the stored path, while the folder is opened with native separators;
    // a missing folder only gets a toast naming the path.
    if (QDir(dir).exists())
        m_env.openFolder(native);
    else
        Ui::toast(this, QStringLiteral("备份目录不存在：%1（磁盘未连接？请在手机端重新选择备份位置）").arg(dir));
}
