/*
 * Builds the shared-folder management page and its dialogs on top of the controller's share API.
 * ShareManagePage keeps one card per share in m_list and rebuilds them from the controller's share
 * list when shares or users change. Each card has an operations menu built from menuEntries;
 * picking an entry looks the share up again by token and opens the QR dialog or runs editRemark,
 * editPerms or confirmRemove. These coroutines await their dialog through m_tasks, read the fields
 * in the dialog's accepted handler, then call the shares API and toast. addShare picks a folder,
 * asks for a remark and permissions, creates a public share and opens its QR dialog.
 */
#include "ui/share_pages.h"

#include "core/async.h"
#include "host/host_controller.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "ui/ui_env.h"
#include "ui/ui_kit.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// Any key other than "download" or "upload", including an unknown one, gets the delete label.
QString permLabel(const QString& perm) {
    if (perm == QLatin1String("download")) return QStringLiteral("下载");
    if (perm == QLatin1String("upload")) return QStringLiteral("上传");
    return QStringLiteral("删除");
}

// A share counts as public when it targets neither a device nor a phone; every other share is
// directed.
bool isPublic(const ShareConfig& s) { return !s.targetDeviceId && !s.targetPhone; }

// The three permission boxes, ticked as `perms`.
QList<QCheckBox*> permBoxes(const QStringList& perms, QWidget* parent, QBoxLayout* into) {
    QList<QCheckBox*> boxes;
    auto* row = new QHBoxLayout;
    row->setSpacing(Theme::lg);
    for (const QString& p : {QStringLiteral("download"), QStringLiteral("upload"), QStringLiteral("delete")}) {
        auto* box = new QCheckBox(permLabel(p), parent);
        // The object name holds the permission key so ticked() can read it back. Boxes come in the
        // fixed order download, upload, delete.
        box->setObjectName(p);
        box->setChecked(perms.contains(p));
        row->addWidget(box);
        boxes << box;
    }
    row->addStretch();
    into->addLayout(row);
    return boxes;
}

// Returns the keys of the ticked boxes in box order; with nothing ticked the list is empty.
QStringList ticked(const QList<QCheckBox*>& boxes) {
    QStringList perms;
    for (QCheckBox* b : boxes)
        if (b->isChecked()) perms << b->objectName();
    return perms;
}

// Trailing separators are dropped, but a single character is kept. For example, "C:\docs\work\"
// gives "work", "C:\" gives "C:", and "/" stays "/".
QString lastPart(const QString& path) {
    QString p = path;
    while (p.size() > 1 && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\')))) p.chop(1);
    // Taking the larger of the two indexes handles mixed separators. Both are -1 when there is no
    // separator, and then the whole string is returned.
    const int cut = std::max(p.lastIndexOf(QLatin1Char('/')), p.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? p : p.mid(cut + 1);
}

} // namespace

// ---- Share QR dialog ----

PageDialog* makeShareQrDialog(HostController& controller, const ShareConfig& share, QWidget* parent) {
    auto* dialog = new PageDialog(parent, QStringLiteral("共享 - ") + share.name(), 320);
    dialog->setObjectName(QStringLiteral("shareQrDialog"));
    dialog->setFixedWidth(320);
    // The link comes from the share's token and is used both for the QR code and for the text box
    // and clipboard below.
    const QString link = controller.shares().shareLink(share.token);
    QVBoxLayout* b = dialog->body();
    b->addWidget(Ui::qrView(link, 176, dialog), 0, Qt::AlignHCenter);
    auto centred = [dialog](const QString& text, const QString& role) {
        QLabel* l = Ui::label(text, role, dialog);
        l->setAlignment(Qt::AlignCenter);
        return l;
    };
    b->addWidget(centred(QStringLiteral("扫码打开互传页面"), QStringLiteral("heading")));
    b->addWidget(centred(QStringLiteral("未装 App：手机相机扫码，直接进浏览器（免安装）"), QStringLiteral("muted")));
    b->addWidget(centred(QStringLiteral("已装 App：请用 App 内「扫一扫」"), QStringLiteral("muted")));
    // Selectable, and broken anywhere when longer than a line: a link has no spaces to wrap at.
    auto* linkText = new QTextEdit(dialog);
    linkText->setObjectName(QStringLiteral("shareLink"));
    linkText->setReadOnly(true);
    linkText->setPlainText(link);
    linkText->setWordWrapMode(QTextOption::WrapAnywhere);
    linkText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    linkText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    linkText->setFrameShape(QFrame::NoFrame);
    linkText->setStyleSheet(QStringLiteral("QTextEdit { background: %1; border-radius: 8px; padding: 4px; font-size: 12px; }").arg(Theme::kBackground.name()));
    // The box height fits three text lines plus 2*Theme::sm of padding. With both scrollbars off,
    // that height is all the link space there is.
    linkText->setFixedHeight(3 * linkText->fontMetrics().lineSpacing() + 2 * Theme::sm);
    b->addWidget(linkText);
    QPushButton* copy = Ui::button(QStringLiteral("复制链接"), QString(), dialog);
    // The link is captured by value, so the button keeps its own copy after this function returns.
    QObject::connect(copy, &QPushButton::clicked, dialog, [dialog, link] {
        QApplication::clipboard()->setText(link);
        Ui::toast(dialog, QStringLiteral("链接已复制"), 2000);
    });
    b->addWidget(copy, 0, Qt::AlignHCenter);
    b->addWidget(centred(QStringLiteral("电脑用户点「复制链接」转发给任何人即可打开"), QStringLiteral("muted")));
    QPushButton* close = dialog->addButton(QStringLiteral("关闭"), QStringLiteral("primary"));
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    dialog->fitHeightToWidth();
    return dialog;
}

// ---- ShareManagePage ----

QStringList ShareManagePage::menuEntries(const ShareConfig& share) {
    // The QR entry comes first and only for public shares. shareCard dispatches on these exact
    // strings, so a renamed entry must be renamed there too.
    QStringList entries;
    if (isPublic(share)) entries << QStringLiteral("查看共享二维码");
    entries << QStringLiteral("备注名称") << QStringLiteral("修改权限") << QStringLiteral("删除共享");
    return entries;
}

// Two status chips come first, followed by permission chips in download, upload, delete order. For
// example, a public share with perms {delete, download} gives "二维码（扫码加入）", "公开", "下载", "删除". A
// directed share reads "已生效" once a target device is set, and otherwise waits for the scan.
QStringList ShareManagePage::chips(const ShareConfig& share) {
    QStringList c;
    if (isPublic(share))
        c << QStringLiteral("二维码（扫码加入）") << QStringLiteral("公开");
    else
        c << QStringLiteral("定向共享") << (share.targetDeviceId ? QStringLiteral("已生效") : QStringLiteral("待对方扫码加入"));
    for (const QString& p : {QStringLiteral("download"), QStringLiteral("upload"), QStringLiteral("delete")})
        if (share.perms.contains(p)) c << permLabel(p);
    return c;
}

ShareManagePage::ShareManagePage(HostController& controller, const UiEnv& env, QWidget* parent)
    : SubPage(QStringLiteral("共享文件夹管理"), parent), m_controller(controller), m_env(env) {
    QPushButton* add = Ui::button(QStringLiteral("新增共享"), QStringLiteral("primary"), this);
    connect(add, &QPushButton::clicked, this, [this] { detach(addShare()); });
    addAction(add);
    m_list = new QWidget(this);
    auto* v = new QVBoxLayout(m_list);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(Theme::md);
    content()->addWidget(m_list);
    content()->addStretch();
    // A users-only change also reaches redraw, but its key covers only share fields, so it
    // rebuilds just when a share's shown data differs.
    m_controller.watch(this, HostChange::shares | HostChange::users, [this] { redraw(); });
    redraw();
}

void ShareManagePage::redraw() {
    // Rebuilt only when what the cards show changed, so an open menu is not torn down.
    QString key;
    // A missing target is written as "-", so a share with no target and one with a target differ
    // in the key.
    for (const SharePtr& s : m_controller.shares().shareList())
        key += s->token + s->folder + s->remark + s->perms.join(',') + s->targetDeviceId.value_or("-") + s->targetPhone.value_or("-") + '\n';
    // An empty share list gives an empty key, which can equal m_drawn before anything is drawn.
    // The child check makes sure the empty-state card is still built.
    if (key == m_drawn && !m_list->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).isEmpty()) return;
    m_drawn = key;
    // deleteLater defers deletion to the event loop, so a redraw started from inside one of these
    // cards (for example, a menu action) does not destroy the widget that is still emitting.
    for (QWidget* w : m_list->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->deleteLater();
    // The constructor installed a QVBoxLayout on m_list, so this cast holds.
    auto* v = static_cast<QVBoxLayout*>(m_list->layout());
    const auto& shares = m_controller.shares().shareList();
    // With no shares, a single card with its own add button stands in for the list.
    if (shares.empty()) {
        auto* empty = Ui::card(m_list);
        auto* ev = new QVBoxLayout(empty);
        ev->setContentsMargins(Theme::xl, Theme::xxl, Theme::xl, Theme::xxl);
        ev->setSpacing(Theme::md);
        ev->addWidget(Ui::icon(int(Theme::Glyph::share), 48, Theme::kGrey, empty), 0, Qt::AlignHCenter);
        QLabel* none = Ui::label(QStringLiteral("暂无共享文件夹"), QStringLiteral("muted"), empty);
        none->setAlignment(Qt::AlignCenter);
        ev->addWidget(none);
        QPushButton* add = Ui::button(QStringLiteral("新增共享"), QStringLiteral("primary"), empty);
        connect(add, &QPushButton::clicked, this, [this] { detach(addShare()); });
        ev->addWidget(add, 0, Qt::AlignHCenter);
        v->addWidget(empty);
        return;
    }
    for (const SharePtr& s : shares) v->addWidget(shareCard(s));
}

QWidget* ShareManagePage::shareCard(const SharePtr& share) {
    auto* card = Ui::card(m_list);
    // Records on the widget which share the card shows.
    card->setProperty("shareToken", share->token);
    auto* h = new QHBoxLayout(card);
    h->setContentsMargins(Theme::lg, Theme::lg, Theme::lg, Theme::lg);
    h->setSpacing(Theme::md);
    auto* tile = new QLabel(card);
    tile->setFixedSize(44, 44);
    tile->setAlignment(Qt::AlignCenter);
    tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 12px;").arg(Theme::css(Theme::kAccentTint)));
    tile->setPixmap(Theme::glyph(Theme::Glyph::folder, 26, Theme::kAccent));
    h->addWidget(tile, 0, Qt::AlignTop);
    auto* v = new QVBoxLayout;
    v->setSpacing(Theme::xs);
    v->addWidget(Ui::label(share->name(), QStringLiteral("heading"), card));
    QLabel* folder = Ui::label(share->folder, QStringLiteral("muted"), card);
    v->addWidget(folder);
    auto* chipRow = new QHBoxLayout;
    chipRow->setSpacing(Theme::xs + 2);
    const QStringList chipTexts = chips(*share);
    // Only the second chip of a public share, "公开", gets the muted style.
    for (int i = 0; i < chipTexts.size(); ++i)
        chipRow->addWidget(Ui::label(chipTexts[i], i == 1 && isPublic(*share) ? QStringLiteral("chipMuted") : QStringLiteral("chip"), card));
    chipRow->addStretch();
    v->addSpacing(Theme::xs);
    v->addLayout(chipRow);
    h->addLayout(v, 1);
    QPushButton* ops = Ui::button(QStringLiteral("操作"), QString(), card);
    auto* menu = new QMenu(ops);
    // The action captures the token, not the SharePtr, so it acts on the share as it is when
    // triggered. If the share was removed meanwhile, shareOf returns null and the action does
    // nothing.
    const QString token = share->token;
    for (const QString& entry : menuEntries(*share)) {
        QAction* a = menu->addAction(entry);
        connect(a, &QAction::triggered, this, [this, entry, token] {
            const SharePtr s = m_controller.model().shareOf(token);
            if (!s) return;
            // Any entry other than the first three falls through to removal.
            if (entry == QStringLiteral("查看共享二维码")) openDialog(makeShareQrDialog(m_controller, *s, window()));
            else if (entry == QStringLiteral("备注名称")) detach(editRemark(s));
            else if (entry == QStringLiteral("修改权限")) detach(editPerms(s));
            else detach(confirmRemove(s));
        });
    }
    ops->setMenu(menu);
    h->addWidget(ops, 0, Qt::AlignTop);
    return card;
}

QCoro::Task<> ShareManagePage::editRemark(SharePtr share) {
    auto* dialog = new PageDialog(window(), QStringLiteral("备注名称 - ") + share->name(), 400);
    dialog->setObjectName(QStringLiteral("remarkDialog"));
    dialog->body()->addWidget(Ui::label(QStringLiteral("备注名称（留空则显示文件夹名）"), QString(), dialog));
    auto* field = new QLineEdit(share->remark, dialog);
    field->setPlaceholderText(QStringLiteral("例如：工作资料"));
    // The remark is capped at 30 characters, the same as in the new-share dialog.
    field->setMaxLength(30);
    dialog->body()->addWidget(field);
    dialog->body()->addWidget(Ui::label(share->folder, QStringLiteral("muted"), dialog));
    connect(dialog->addButton(QStringLiteral("取消")), &QPushButton::clicked, dialog, &QDialog::reject);
    connect(dialog->addButton(QStringLiteral("保存"), QStringLiteral("primary")), &QPushButton::clicked, dialog, &QDialog::accept);
    QString text;
    // text lives in the coroutine frame, which stays alive while the coroutine is suspended at the
    // co_await below, so the accepted handler can write to it by reference.
    connect(dialog, &QDialog::accepted, dialog, [&text, field] { text = field->text(); });
    auto shown = m_tasks.guard(awaitDialog(dialog));
    const int answer = co_await std::move(shown);
    if (answer != QDialog::Accepted) co_return;
    // An empty remark is saved as is; the label above says the folder name is then shown instead.
    m_controller.shares().setShareRemark(share->token, text);
    Ui::toast(this, QStringLiteral("备注已更新"), 2000);
}

QCoro::Task<> ShareManagePage::editPerms(SharePtr share) {
    auto* dialog = new PageDialog(window(), QStringLiteral("修改权限 - ") + share->name(), 400);
    dialog->setObjectName(QStringLiteral("permsDialog"));
    // The boxes start ticked from the share's current permissions.
    const QList<QCheckBox*> boxes = permBoxes(share->perms, dialog, dialog->body());
    connect(dialog->addButton(QStringLiteral("取消")), &QPushButton::clicked, dialog, &QDialog::reject);
    connect(dialog->addButton(QStringLiteral("保存"), QStringLiteral("primary")), &QPushButton::clicked, dialog, &QDialog::accept);
    QStringList perms;
    connect(dialog, &QDialog::accepted, dialog, [&perms, boxes] { perms = ticked(boxes); });
    auto shown = m_tasks.guard(awaitDialog(dialog));
    const int answer = co_await std::move(shown);
    if (answer != QDialog::Accepted) co_return;
    // If every box was unticked, an empty list is passed on unchanged.
    m_controller.shares().updateSharePerms(share->token, perms);
    Ui::toast(this, QStringLiteral("权限已更新"), 2000);
}

QCoro::Task<> ShareManagePage::confirmRemove(SharePtr share) {
    // The name is taken before removal so the final toast can still show it.
    const QString name = share->name();
    auto* dialog = new PageDialog(window(), QStringLiteral("删除共享"), 400);
    dialog->setObjectName(QStringLiteral("removeShareDialog"));
    dialog->body()->addWidget(Ui::label(QStringLiteral("确定删除「%1」的共享吗？\n所有已加入用户将无法再访问该文件夹。").arg(name), QString(), dialog));
    connect(dialog->addButton(QStringLiteral("取消")), &QPushButton::clicked, dialog, &QDialog::reject);
    connect(dialog->addButton(QStringLiteral("删除"), QStringLiteral("danger")), &QPushButton::clicked, dialog, &QDialog::accept);
    auto shown = m_tasks.guard(awaitDialog(dialog));
    const int answer = co_await std::move(shown);
    if (answer != QDialog::Accepted) co_return;
    m_controller.shares().removeShare(share->token);
    Ui::toast(this, QStringLiteral("已删除共享「%1」").arg(name), 2000);
}

QCoro::Task<> ShareManagePage::addShare() {
    // Because the picker runs its own event loop, the page can be destroyed meanwhile; self is
    // checked before this is used again.
    QPointer<ShareManagePage> self(this);  // the folder picker runs an event loop of its own
    // Without a pickFolder hook the path is empty and the coroutine ends at once, as it does on a
    // cancelled pick.
    const QString path = m_env.pickFolder ? m_env.pickFolder(window(), QStringLiteral("选择要共享的文件夹")) : QString();
    if (path.isEmpty() || !self) co_return;
    auto* dialog = new PageDialog(window(), QStringLiteral("新增共享"), 420);
    dialog->setObjectName(QStringLiteral("newShareDialog"));
    QLabel* chosen = Ui::label(path, QString(), dialog);
    chosen->setStyleSheet(QStringLiteral("background: %1; border-radius: 8px; padding: 8px;").arg(Theme::css(Theme::kNeutralTint)));
    dialog->body()->addWidget(chosen);
    dialog->body()->addWidget(Ui::label(QStringLiteral("生成二维码后，对方扫码加入才能看到此共享文件夹"), QStringLiteral("muted"), dialog));
    dialog->body()->addWidget(Ui::label(QStringLiteral("备注名称（对方看到的名称，可修改）"), QString(), dialog));
    // The remark defaults to the folder's last path part; for example, "/home/u/photos/" gives
    // "photos".
    auto* field = new QLineEdit(lastPart(path), dialog);
    field->setMaxLength(30);
    dialog->body()->addWidget(field);
    dialog->body()->addWidget(Ui::label(QStringLiteral("权限设置："), QString(), dialog));
    // A new share starts with all three permissions ticked.
    const QList<QCheckBox*> boxes = permBoxes({QStringLiteral("download"), QStringLiteral("upload"), QStringLiteral("delete")}, dialog,
                                              dialog->body());
    connect(dialog->addButton(QStringLiteral("取消")), &QPushButton::clicked, dialog, &QDialog::reject);
    connect(dialog->addButton(QStringLiteral("生成共享二维码"), QStringLiteral("primary")), &QPushButton::clicked, dialog, &QDialog::accept);
    QStringList perms;
    QString remark;
    connect(dialog, &QDialog::accepted, dialog, [&perms, &remark, boxes, field] {
        perms = ticked(boxes);
        remark = field->text();
    });
    auto shown = m_tasks.guard(awaitDialog(dialog));
    const int answer = co_await std::move(shown);
    if (answer != QDialog::Accepted) co_return;
    // Passing no target creates a public share, which is why its QR dialog follows. A null result
    // shows the failure toast instead.
    const SharePtr created = m_controller.shares().createShare(path, perms, std::nullopt, remark);
    if (!created) {
        Ui::toast(this, QStringLiteral("创建共享失败"), 2000);
        co_return;
    }
    openDialog(makeShareQrDialog(m_controller, *created, window()));
}
