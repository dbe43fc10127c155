/*
 * Shows the host's local folder: a header with the scope phones can see and a button that switches
 * between all disks and one shared folder, a row of breadcrumb chips, and the list of entries.
 * Nothing is held apart from the controller's file browser; redraw reads it again on every file or
 * state change. The list model keeps a thumbnail per entry key. The delegate asks for it while
 * painting, so the first paint of a file row starts a fetch through the loader. The bytes are then
 * decoded on the image pool, and dataChanged repaints the row.
 */
#include "ui/local_dir_page.h"

#include "core/async.h"
#include "host/host_controller.h"
#include "ui/image_work.h"
#include "ui/theme.h"
#include "ui/transfers_logic.h"
#include "ui/ui_kit.h"

#include <QFuture>
#include <QHBoxLayout>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <QCoroFuture>

namespace {
constexpr int kIcon = 24;
constexpr qreal kThumbRadius = 4;
// Thumbnails are made at 24 × 2 = 48 device pixels with a radius of 8, then drawn in the 24-pixel
// icon box.
constexpr qreal kThumbScale = 2.0;  // drawn sharp on high-density screens
} // namespace

// ---- LocalEntryModel ----

LocalEntryModel::LocalEntryModel(ThumbLoader loader, QObject* parent) : QAbstractListModel(parent), m_loader(std::move(loader)) {}

// A flat list: only the invalid root index has rows.
int LocalEntryModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_entries.size()); }

QVariant LocalEntryModel::data(const QModelIndex& index, int role) const {
    const FileEntry* e = at(index.row());
    if (!e) return {};
    if (role == Qt::DisplayRole) return e->name;
    return {};
}

// Rows out of range give nullptr, and every caller checks for it.
const FileEntry* LocalEntryModel::at(int row) const { return row >= 0 && row < int(m_entries.size()) ? &m_entries[size_t(row)] : nullptr; }

void LocalEntryModel::setEntries(const std::vector<FileEntry>& entries) {
    // An identical listing returns without a model reset, so each redraw that brings the same
    // files leaves the view and the cached thumbnails as they are.
    const bool same = entries.size() == m_entries.size() &&
                      std::equal(entries.begin(), entries.end(), m_entries.begin(), [](const FileEntry& a, const FileEntry& b) {
                          return a.name == b.name && a.path == b.path && a.isDir == b.isDir && a.size == b.size;
                      });
    if (same) return;
    beginResetModel();
    m_entries = entries;
    // Pictures of entries still listed stay; the others are forgotten, and so are their
    // requests, so a result still on its way is dropped when it comes.
    QSet<QString> keys;
    for (const FileEntry& e : m_entries) keys.insert(keyOf(e));
    // erase returns the following iterator, so the loop moves on whether or not the entry is kept.
    for (auto it = m_thumbs.begin(); it != m_thumbs.end();) it = keys.contains(it.key()) ? std::next(it) : m_thumbs.erase(it);
    for (auto it = m_requested.begin(); it != m_requested.end();) it = keys.contains(*it) ? std::next(it) : m_requested.erase(it);
    endResetModel();
}

QPixmap LocalEntryModel::thumbnail(int row) {
    const FileEntry* e = at(row);
    // Folders never get a thumbnail. A file whose picture is still pending gets a null pixmap, and
    // the delegate draws the glyph instead.
    if (!e || e->isDir) return {};
    const QString key = keyOf(*e);
    if (const auto it = m_thumbs.constFind(key); it != m_thumbs.constEnd()) return *it;
    // Each key is requested at most once while it is listed. A load that fails stays in
    // m_requested, so it is not tried again until the entry leaves the listing. Without a loader,
    // nothing is fetched.
    if (!m_requested.contains(key) && m_loader) {
        m_requested.insert(key);
        ++m_asked;
        detach(load(*e, key));
    }
    return {};
}

// The entry and key are taken by value because the coroutine runs on after thumbnail() returns.
QCoro::Task<> LocalEntryModel::load(FileEntry entry, QString key) {
    auto asking = m_tasks.guard(m_loader(entry));
    const std::optional<QByteArray> bytes = co_await std::move(asking);
    // No bytes, or a key that setEntries has since forgotten, ends the load without caching
    // anything.
    if (!bytes || !m_requested.contains(key)) co_return;
    const QSize size(int(kIcon * kThumbScale), int(kIcon * kThumbScale));
    // The bytes are copied into the job, so decoding on the pool uses no model state.
    auto decoding = m_tasks.onWorker(&ImageWork::pool(), [data = *bytes, size] {
        return ImageWork::cover(data, size, kThumbRadius * kThumbScale);
    });
    const QImage image = co_await std::move(decoding);
    // The row may have gone while the picture was made.
    if (image.isNull() || !m_requested.contains(key)) co_return;
    QPixmap pm = QPixmap::fromImage(image);
    // With a ratio of 2, the 48-pixel pixmap fills the 24-pixel icon box at full sharpness.
    pm.setDevicePixelRatio(kThumbScale);
    m_thumbs.insert(key, pm);
    // Every row with the matching key is repainted, not only the row that asked.
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (keyOf(m_entries[i]) == key) Q_EMIT dataChanged(index(int(i)), index(int(i)));
}

// ---- LocalEntryDelegate ----

QSize LocalEntryDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const { return {option.rect.width(), kRowHeight}; }

void LocalEntryDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // thumbnail() changes the cache and may start a load, so the const model is cast. With any
    // other model, e is null and nothing is painted.
    auto* model = const_cast<LocalEntryModel*>(qobject_cast<const LocalEntryModel*>(index.model()));
    const FileEntry* e = model ? model->at(index.row()) : nullptr;
    if (!e) return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QRect r = option.rect;
    // Only folders get the hover fill, since activate ignores files.
    if (option.state & QStyle::State_MouseOver && e->isDir) p->fillRect(r, Theme::kRowHover);
    p->setPen(Theme::kBorder);
    p->drawLine(r.bottomLeft() + QPoint(Theme::lg, 0), r.bottomRight() - QPoint(Theme::lg, 0));
    // The icon is centred vertically, one pixel lower, and inset by the large margin.
    const QRect icon(r.left() + Theme::lg, r.center().y() - kIcon / 2 + 1, kIcon, kIcon);
    const QPixmap thumb = model->thumbnail(index.row());
    if (!thumb.isNull()) p->drawPixmap(icon, thumb);
    else p->drawPixmap(icon, Theme::glyph(e->isDir ? Theme::Glyph::folder : Theme::Glyph::file, kIcon, e->isDir ? Theme::kFolder : Theme::kMuted));
    const int x = icon.right() + 1 + Theme::md;
    QFont f = option.font;
    f.setPixelSize(14);
    p->setFont(f);
    const QFontMetrics fm(f);
    QString size;
    // A file with no known size is shown as size 0. Folders have no size column.
    if (!e->isDir) size = PageFormat::size(e->size.value_or(0));
    const int sizeWidth = size.isEmpty() ? 0 : fm.horizontalAdvance(size) + Theme::lg;
    // The name gets what remains between the icon and the size column, elided in the middle so the
    // extension stays visible.
    const int w = r.right() - Theme::lg - x - sizeWidth;
    p->setPen(Theme::kText);
    p->drawText(QRect(x, r.top(), w, r.height()), Qt::AlignLeft | Qt::AlignVCenter, fm.elidedText(e->name, Qt::ElideMiddle, w));
    if (!size.isEmpty()) {
        p->setPen(Theme::kMuted);
        p->drawText(QRect(r.right() - Theme::lg - sizeWidth, r.top(), sizeWidth, r.height()), Qt::AlignRight | Qt::AlignVCenter, size);
    }
    p->restore();
}

// ---- LocalDirPage ----

LocalDirPage::LocalDirPage(HostController& controller, QWidget* parent)
    : SubPage(QStringLiteral("管理员目录"), parent, Body::fixed), m_controller(controller) {
    // Header: the visible scope and its switch.
    QFrame* header = Ui::card(this);
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(Theme::lg, Theme::md, Theme::lg, Theme::md);
    h->setSpacing(Theme::md);
    auto* dot = new QLabel(header);
    dot->setFixedSize(10, 10);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(Theme::kGreen.name()));
    h->addWidget(dot, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_scope = Ui::label(QString(), QStringLiteral("heading"), header);
    m_note = Ui::label(QString(), QStringLiteral("muted"), header);
    texts->addWidget(m_scope);
    texts->addWidget(m_note);
    h->addLayout(texts, 1);
    m_switch = Ui::button(QString(), QString(), header);
    h->addWidget(m_switch, 0, Qt::AlignVCenter);
    connect(m_switch, &QPushButton::clicked, this, [this] {
        FileBrowser& files = m_controller.fileBrowser();
        // When all disks are visible, the button picks a shared folder; otherwise it restores the
        // all-disks view.
        detach(files.allDisks ? files.pickSharedDir() : files.restoreMyComputer());
    });
    content()->addWidget(header);

    // Breadcrumb chips, scrolling sideways when the path is long.
    auto* chipScroll = new QScrollArea(this);
    chipScroll->setWidgetResizable(true);
    chipScroll->setFrameShape(QFrame::NoFrame);
    chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipScroll->setFixedHeight(44);
    m_chipRow = new QWidget(chipScroll);
    m_chipLayout = new QHBoxLayout(m_chipRow);
    m_chipLayout->setContentsMargins(0, 0, 0, 0);
    m_chipLayout->setSpacing(Theme::xs);
    chipScroll->setWidget(m_chipRow);
    content()->addWidget(chipScroll);

    QFrame* listCard = Ui::card(this);
    auto* lv = new QVBoxLayout(listCard);
    lv->setContentsMargins(0, Theme::xs, 0, Theme::xs);
    m_stack = new QStackedWidget(listCard);
    // The loader asks the controller for the bytes of one entry's thumbnail; the model is a child
    // of this page.
    m_model = new LocalEntryModel([this](FileEntry e) { return m_controller.localThumb(std::move(e)); }, this);
    m_list = new QListView(m_stack);
    m_list->setObjectName(QStringLiteral("localList"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new LocalEntryDelegate(m_list));
    m_list->setUniformItemSizes(true);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setMouseTracking(true);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // Clicks reach activate, which opens only folders.
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) { activate(index.row()); });
    m_stack->addWidget(m_list);
    m_empty = new QWidget(m_stack);
    auto* ev = new QVBoxLayout(m_empty);
    QLabel* empty = Ui::label(QStringLiteral("此目录为空"), QStringLiteral("muted"), m_empty);
    empty->setAlignment(Qt::AlignCenter);
    ev->addWidget(empty);
    m_stack->addWidget(m_empty);
    lv->addWidget(m_stack);
    content()->addWidget(listCard, 1);
    content()->addSpacing(Theme::lg);

    // Redraw follows every file or state change; the first redraw runs at once so the page is
    // filled before any change.
    m_controller.watch(this, HostChange::files | HostChange::state, [this] { redraw(); });
    redraw();
    // The folder shown is read again each time the page opens.
    detach(m_controller.fileBrowser().refreshLocalFiles());
}

QStringList LocalDirPage::chips() const {
    QStringList out;
    for (QPushButton* c : m_chips) out << c->text();
    return out;
}

QPushButton* LocalDirPage::chip(int index) const { return index >= 0 && index < m_chips.size() ? m_chips[index] : nullptr; }

void LocalDirPage::activate(int row) {
    const FileEntry* e = m_model->at(row);
    // Files and invalid rows do nothing.
    if (!e || !e->isDir) return;
    detach(m_controller.fileBrowser().openLocalDir(*e));
}

void LocalDirPage::redraw() {
    const FileBrowser& files = m_controller.fileBrowser();
    // Header texts and the switch label follow allDisks. With no shared folder set, a placeholder
    // is shown.
    m_scope->setText(files.allDisks ? QStringLiteral("手机端可见范围：全部磁盘")
                                    : QStringLiteral("手机端可见范围：") + files.sharedDir.value_or(QStringLiteral("未选择")));
    m_note->setText(files.allDisks ? QStringLiteral("手机可浏览此电脑所有磁盘和文件夹") : QStringLiteral("手机端仅可浏览此目录"));
    m_switch->setText(files.allDisks ? QStringLiteral("切换目录") : QStringLiteral("恢复默认"));

    QStringList labels{files.allDisks ? QStringLiteral("全部磁盘") : QStringLiteral("根目录")};
    // E.g. localPath "D:/Music/Live" in all-disks mode gives chips for the root, "D:", "Music" and
    // "Live", with navigation targets −1, 0, 1 and 2.
    for (const QString& segment : files.localPath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) labels << segment;
    // The joined labels are the fingerprint: chips are rebuilt only when it changes, so redraws
    // that come from state changes keep the existing buttons.
    const QString drawn = labels.join(QLatin1Char('\n'));
    if (drawn != m_drawnChips) {
        m_drawnChips = drawn;
        // This removes the chips, the separators and the trailing stretch; the stretch has no
        // widget, so deleting its widget is a no-op.
        while (QLayoutItem* item = m_chipLayout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        m_chips.clear();
        for (int i = 0; i < labels.size(); ++i) {
            if (i > 0) m_chipLayout->addWidget(Ui::label(QStringLiteral("›"), QStringLiteral("muted"), m_chipRow));
            QPushButton* c = Ui::button(labels[i], QString(), m_chipRow);
            // The last chip is the folder shown now and gets the accent colours.
            const bool last = i == labels.size() - 1;
            c->setStyleSheet(QStringLiteral("QPushButton { border-radius: 14px; padding: 4px 12px; min-height: 18px; %1 }")
                                 .arg(last ? QStringLiteral("background: %1; color: %2; border-color: %3;")
                                                  .arg(Theme::css(Theme::kAccentTint), Theme::kAccent.name(), Theme::css(Theme::kAccentTintBorder))
                                           : QString()));
            // The first chip is the scope's root (-1), then one per segment.
            const int target = i - 1;
            connect(c, &QPushButton::clicked, this, [this, target] { detach(m_controller.fileBrowser().navigateLocal(target)); });
            m_chipLayout->addWidget(c);
            m_chips << c;
        }
        m_chipLayout->addStretch();
    }
    m_model->setEntries(files.localFiles);
    // An empty listing swaps the list for the centred "empty folder" note.
    m_stack->setCurrentWidget(files.localFiles.empty() ? m_empty : static_cast<QWidget*>(m_list));
}
