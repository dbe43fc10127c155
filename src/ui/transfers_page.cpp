/*
 * Shows the transfer log as a list of painted tiles, with a selection mode for deleting records
 * and a clear-all button. The controller's transfersChanged feeds onChanged, which either rebuilds
 * TransferListModel or marks rows dirty for repaintDirty to repaint after a 50 ms single-shot
 * timer. TransferDelegate paints each row from the model's TransferItem and reads the page's
 * TransferSelection by reference, so every selection change ends in redrawChrome. redrawChrome
 * also updates the bar, the buttons and the empty state. eventFilter intercepts presses on the
 * list viewport and turns them into taps or long presses.
 */
#include "ui/transfers_page.h"

#include "core/async.h"
#include "core/clock.h"
#include "host/host_controller.h"
#include "ui/dialogs.h"
#include "ui/theme.h"
#include "ui/ui_kit.h"

#include <QHBoxLayout>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

// ---- TransferListModel ----

TransferListModel::TransferListModel(QObject* parent) : QAbstractListModel(parent) {}

// A list model has no children, so any valid parent has zero rows.
int TransferListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant TransferListModel::data(const QModelIndex& index, int role) const {
    const TransferItem* item = at(index.row());
    if (!item) return {};
    // The page reads ids through IdRole, while the delegate reaches the record through at() rather
    // than data().
    if (role == IdRole) return item->id;
    if (role == Qt::DisplayRole) return item->fileName;
    return {};
}

bool TransferListModel::update(const std::vector<std::shared_ptr<TransferItem>>& oldestFirst) {
    // The log comes oldest first, and reversing it puts the newest record on row 0.
    std::vector<std::shared_ptr<TransferItem>> rows(oldestFirst.rbegin(), oldestFirst.rend());
    // The shared pointers are compared, so records changed in place (progress, status) compare
    // equal. Only a different set or order of records resets the model.
    if (rows == m_rows) return false;
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    return true;
}

const TransferItem* TransferListModel::at(int row) const {
    // Out-of-range rows, including -1 from an invalid index, give nullptr.
    return row >= 0 && row < int(m_rows.size()) ? m_rows[size_t(row)].get() : nullptr;
}

QStringList TransferListModel::ids() const {
    QStringList out;
    out.reserve(qsizetype(m_rows.size()));
    for (const auto& r : m_rows) out << r->id;
    return out;
}

int TransferListModel::rowOf(const QString& id) const {
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i]->id == id) return int(i);
    return -1;
}

void TransferListModel::repaintAll() {
    // Sends one dataChanged over the whole range instead of one per row, and nothing for an empty
    // list.
    if (!m_rows.empty()) Q_EMIT dataChanged(index(0), index(int(m_rows.size()) - 1));
}

int TransferListModel::repaintRows(const QSet<QString>& ids) {
    int n = 0;
    // The loop stops once it has found as many rows as there are ids. Ids with no row are not
    // counted, so the result can be below ids.size().
    for (size_t i = 0; i < m_rows.size() && n < ids.size(); ++i) {
        if (!ids.contains(m_rows[i]->id)) continue;
        Q_EMIT dataChanged(index(int(i)), index(int(i)));
        ++n;
    }
    return n;
}

// ---- TransferDelegate ----

TransferDelegate::TransferDelegate(const TransferSelection& selection, std::function<QString()> liveLabel, std::function<QDateTime()> now,
                                   QObject* parent)
    : QStyledItemDelegate(parent), m_selection(selection), m_liveLabel(std::move(liveLabel)), m_now(std::move(now)) {}

QSize TransferDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // Every row has the same height whatever its content, which matches setUniformItemSizes on the
    // page's list.
    return {option.rect.width(), kRowHeight};
}

void TransferDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto* model = qobject_cast<const TransferListModel*>(index.model());
    const TransferItem* item = model ? model->at(index.row()) : nullptr;
    // A row with no record in the model draws nothing.
    if (!item) return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const bool selecting = m_selection.active();
    const bool selected = selecting && m_selection.contains(item->id);
    // The half-pixel inset puts the 1 px border on pixel centres. The 4 px inset at top and bottom
    // leaves an 8 px gap between neighbouring tiles.
    const QRectF tile = QRectF(option.rect).adjusted(0.5, 4.5, -0.5, -4.5);
    p->setPen(QPen(selected ? Theme::kSelectedBorder : Theme::kBorder, 1));
    p->setBrush(selected ? Theme::kAccentTint : Theme::kSurface);
    p->drawRoundedRect(tile, 12, 12);

    // Any status other than done or error counts as running, which gives the tile the progress bar
    // and the accent colour.
    const bool running = item->status != QLatin1String("done") && item->status != QLatin1String("error");
    const QColor stateColor = item->status == QLatin1String("error") ? Theme::kRed
                              : item->status == QLatin1String("done") ? Theme::kGreen
                                                                      : Theme::kAccent;
    // Leading icon.
    const int lead = 28;
    const QRect leadRect(int(tile.left()) + Theme::lg, int(tile.center().y()) - lead / 2, lead, lead);
    Theme::Glyph leading = item->direction == QLatin1String("upload") ? Theme::Glyph::upload : Theme::Glyph::download;
    QColor leadColor = stateColor;
    // In the selection mode the direction icon gives way to a check mark: filled in the accent
    // colour when chosen, a grey circle otherwise.
    if (selecting) {
        leading = selected ? Theme::Glyph::checkFilled : Theme::Glyph::circle;
        leadColor = selected ? Theme::kAccent : Theme::kGrey;
    }
    p->drawPixmap(leadRect, Theme::glyph(leading, lead, leadColor));
    // Trailing icon.
    const int trail = 22;
    const QRect trailRect(int(tile.right()) - Theme::lg - trail, int(tile.center().y()) - trail / 2, trail, trail);
    const Theme::Glyph trailing = item->status == QLatin1String("error") ? Theme::Glyph::errorMark
                                  : item->status == QLatin1String("done") ? Theme::Glyph::check
                                                                          : Theme::Glyph::sync;
    // While running, the sync icon stays grey. A finished or failed record colours its mark green
    // or red.
    p->drawPixmap(trailRect, Theme::glyph(trailing, trail, running ? Theme::kGrey : stateColor));

    // The text column runs from just after the leading icon to just before the trailing one, with
    // md spacing on each side.
    const int x = leadRect.right() + 1 + Theme::md;
    const int w = trailRect.left() - Theme::md - x;
    int y = int(tile.top()) + 12;
    QFont title = option.font;
    title.setPixelSize(14);
    title.setWeight(QFont::DemiBold);
    p->setFont(title);
    p->setPen(Theme::kText);
    const QFontMetrics tm(title);
    // Long names keep their start and end, with the middle elided to fit w.
    p->drawText(QRect(x, y, w, tm.height()), Qt::AlignLeft | Qt::AlignVCenter, tm.elidedText(item->fileName, Qt::ElideMiddle, w));
    y += tm.height() + 4;
    if (running) {
        // The track is 4 px high. The accent fill spans progress() of its width, and none is drawn
        // at zero.
        const QRectF track(x, y, w, 4);
        p->setPen(Qt::NoPen);
        p->setBrush(Theme::kProgressTrack);
        p->drawRoundedRect(track, 2, 2);
        const double ratio = item->progress();
        if (ratio > 0) {
            p->setBrush(Theme::kAccent);
            p->drawRoundedRect(QRectF(track.left(), track.top(), track.width() * ratio, track.height()), 2, 2);
        }
        // Moves down the bar height plus a 4 px gap. Tiles without a bar move down only 2 px, so
        // their lower lines sit higher.
        y += 8;
    } else {
        y += 2;
    }
    QFont small = option.font;
    small.setPixelSize(12);
    p->setFont(small);
    const QFontMetrics sm(small);
    p->setPen(Theme::kMuted);
    p->drawText(QRect(x, y, w, sm.height()), Qt::AlignLeft | Qt::AlignVCenter, sm.elidedText(TransferRow::detailLine(*item), Qt::ElideRight, w));
    y += sm.height() + 3;
    int cx = x;
    // Without a live-label source, a running record gets an empty label and shows no connection
    // entry.
    const QString label = TransferRow::connLabel(*item, m_liveLabel ? m_liveLabel() : QString());
    if (!label.isEmpty()) {
        // Colour and icon follow from the text: a label containing "直连" is drawn green with the
        // link glyph, any other orange with the hub glyph.
        const bool direct = label.contains(QStringLiteral("直连"));
        const QColor c = direct ? Theme::kGreen : Theme::kOrange;
        const int icon = 14;
        p->drawPixmap(QRect(cx, y + (sm.height() - icon) / 2, icon, icon), Theme::glyph(direct ? Theme::Glyph::link : Theme::Glyph::hub, icon, c));
        cx += icon + 4;
        p->setPen(c);
        p->drawText(QRect(cx, y, w, sm.height()), Qt::AlignLeft | Qt::AlignVCenter, label);
        // cx advances past the label so that the end time follows on the same line.
        cx += sm.horizontalAdvance(label) + Theme::md;
    }
    const QString end = TransferRow::endText(*item, m_now ? m_now() : QDateTime::currentDateTime());
    if (!end.isEmpty()) {
        p->setPen(Theme::kMuted);
        // The end text gets only the width of the column left after the label.
        p->drawText(QRect(cx, y, x + w - cx, sm.height()), Qt::AlignLeft | Qt::AlignVCenter, end);
    }
    p->restore();
}

// ---- TransfersPage ----

TransfersPage::TransfersPage(HostController& controller, QWidget* parent)
    : SubPage(QStringLiteral("传输记录"), parent, Body::fixed), m_controller(controller) {
    setObjectName(QStringLiteral("page"));
    m_clear = Ui::button(QStringLiteral("清空传输记录"), QStringLiteral("text"), this);
    // The disabled colour shows while the log is empty, because redrawChrome disables this button
    // then.
    m_clear->setStyleSheet(QStringLiteral("QPushButton { color: %1; } QPushButton:disabled { color: %2; }").arg(Theme::kMuted.name(), Theme::css(Theme::kInactive)));
    addAction(m_clear);
    // confirmClear's task is passed to detach and not awaited, so the click handler returns while
    // the dialog is open.
    connect(m_clear, &QPushButton::clicked, this, [this] { detach(confirmClear()); });

    // The selection bar, above the list while selecting.
    m_selectionBar = Ui::card(this);
    auto* bar = new QHBoxLayout(m_selectionBar);
    bar->setContentsMargins(Theme::lg, Theme::sm, Theme::sm, Theme::sm);
    bar->setSpacing(Theme::sm);
    m_selectedLabel = Ui::label(QString(), QStringLiteral("heading"), m_selectionBar);
    m_selectedLabel->setWordWrap(false);
    bar->addWidget(m_selectedLabel, 1);
    QPushButton* all = Ui::button(QStringLiteral("全选"), QString(), m_selectionBar);
    m_delete = Ui::button(QStringLiteral("删除"), QStringLiteral("danger"), m_selectionBar);
    QPushButton* cancel = Ui::button(QStringLiteral("取消"), QString(), m_selectionBar);
    for (QPushButton* b : {all, m_delete, cancel}) bar->addWidget(b);
    connect(all, &QPushButton::clicked, this, &TransfersPage::toggleAll);
    connect(m_delete, &QPushButton::clicked, this, [this] { detach(confirmDelete()); });
    connect(cancel, &QPushButton::clicked, this, &TransfersPage::cancelSelection);
    // The bar sits above the stack, and redrawChrome shows it only while selecting.
    content()->addWidget(m_selectionBar);

    m_stack = new QStackedWidget(this);
    m_model = new TransferListModel(this);
    m_list = new QListView(m_stack);
    m_list->setObjectName(QStringLiteral("transferList"));
    m_list->setModel(m_model);
    // The delegate receives the page's selection by reference, the controller's live connection
    // label and the controller clock's time, and reads all three on every paint.
    m_list->setItemDelegate(new TransferDelegate(
        m_selection, [this] { return m_controller.connTypeLabel(); },
        [this] { return QDateTime::fromMSecsSinceEpoch(m_controller.clock().nowMs()); }, m_list));
    m_list->setUniformItemSizes(true);
    // The view's own selection is off; the tint comes from TransferSelection only.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_list->viewport()->setAutoFillBackground(false);
    // The viewport's mouse events go through this page's eventFilter, which handles presses
    // itself.
    m_list->viewport()->installEventFilter(this);
    m_stack->addWidget(m_list);

    m_empty = new QWidget(m_stack);
    auto* ev = new QVBoxLayout(m_empty);
    ev->addStretch();
    ev->addWidget(Ui::icon(int(Theme::Glyph::history), 56, Theme::kGrey, m_empty), 0, Qt::AlignHCenter);
    QLabel* none = Ui::label(QStringLiteral("暂无传输记录"), QStringLiteral("muted"), m_empty);
    none->setAlignment(Qt::AlignCenter);
    ev->addWidget(none);
    ev->addStretch();
    m_stack->addWidget(m_empty);
    content()->addWidget(m_stack, 1);

    // The press timer comes from the controller's clock, the same clock the delegate reads its
    // time from.
    m_pressTimer = m_controller.clock().createTimer();
    m_pressTimer->setSingleShot(true);
    connect(m_pressTimer.get(), &ClockTimer::timeout, this, [this] {
        // The flag is set before acting, so the release that follows does not also count as a tap.
        m_longPressed = true;
        longPressRecord(m_pressedId);
    });

    // Progress of running transfers comes with every data block: the rows it changed repaint at a
    // steady pace, the others not at all.
    m_repaint.setSingleShot(true);
    m_repaint.setInterval(kRepaintMs);
    // repaintDirty runs once per timer run and then clears the dirty state.
    connect(&m_repaint, &QTimer::timeout, this, &TransfersPage::repaintDirty);
    connect(&m_controller, &HostController::transfersChanged, this, &TransfersPage::onChanged);
    // The first fill and redrawChrome run directly, before any change signal arrives.
    m_model->update(m_controller.transferLog().transfers());
    redrawChrome();
}

void TransfersPage::onChanged(const QStringList& ids) {
    // An empty id list means the change may have added, removed or reordered records.
    if (ids.isEmpty()) {
        if (m_model->update(m_controller.transferLog().transfers())) {
            ++m_rebuilds;
            // A reset redraws every row, so pending repaints are dropped. The row count may have
            // changed, so the chrome is redrawn too.
            m_dirty.clear();
            m_dirtyAll = false;
            redrawChrome();
            return;
        }
        // The records are the same and in the same order, but their values may still have changed,
        // so all rows repaint on the next tick.
        m_dirtyAll = true;
    } else {
        // Ids from many signals gather in one set, so a record named several times repaints once.
        m_dirty.unite(QSet<QString>(ids.cbegin(), ids.cend()));
    }
    // The timer starts only when idle, so bursts coalesce: twenty block updates within 50 ms give
    // one repaint, at most 50 ms after the first.
    if (!m_repaint.isActive()) m_repaint.start();
}

void TransfersPage::repaintDirty() {
    if (m_dirtyAll) {
        m_model->repaintAll();
        // A full repaint counts every row, as rowRepaints describes.
        m_rowRepaints += m_model->rowCount();
    } else {
        m_rowRepaints += m_model->repaintRows(m_dirty);
    }
    m_dirty.clear();
    m_dirtyAll = false;
}

void TransfersPage::redrawChrome() {
    const bool any = m_model->rowCount() > 0;
    // The list emptied while selecting: the selection ends with it.
    if (!any && m_selection.active()) m_selection.leave();
    m_clear->setEnabled(any);
    m_stack->setCurrentWidget(any ? static_cast<QWidget*>(m_list) : m_empty);
    m_selectionBar->setVisible(m_selection.active());
    // The count includes chosen ids whose records have since been removed.
    m_selectedLabel->setText(QStringLiteral("已选 %1 项").arg(m_selection.count()));
    m_delete->setEnabled(m_selection.count() > 0);
    // Tiles paint their selection state from m_selection, which the model knows nothing of, so the
    // viewport is repainted here.
    m_list->viewport()->update();
}

void TransfersPage::tapRecord(const QString& id) {
    m_selection.tap(id);
    redrawChrome();
}

void TransfersPage::longPressRecord(const QString& id) {
    m_selection.longPress(id);
    redrawChrome();
}

void TransfersPage::toggleAll() {
    m_selection.toggleAll(m_model->ids());
    redrawChrome();
}

void TransfersPage::cancelSelection() {
    m_selection.leave();
    redrawChrome();
}

bool TransfersPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched != m_list->viewport()) return SubPage::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        // Presses with other buttons are swallowed and do nothing on the list.
        if (e->button() != Qt::LeftButton) return true;
        const QModelIndex index = m_list->indexAt(e->position().toPoint());
        // A press on empty space leaves no pressed id, so no long-press timer starts and no tap
        // follows.
        m_pressedId = index.isValid() ? index.data(TransferListModel::IdRole).toString() : QString();
        m_longPressed = false;
        // If the press is not released within kLongPressMs (500 ms), the timer's handler makes it
        // a long press.
        if (!m_pressedId.isEmpty()) m_pressTimer->start(kLongPressMs);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* e = static_cast<QMouseEvent*>(event);
        // The timer is stopped first, so a release before 500 ms can never also become a long
        // press.
        m_pressTimer->stop();
        const QModelIndex index = m_list->indexAt(e->position().toPoint());
        const QString id = index.isValid() ? index.data(TransferListModel::IdRole).toString() : QString();
        // A tap needs the release on the same record as the press and no long press in between;
        // moving off the tile cancels it.
        if (!m_longPressed && !id.isEmpty() && id == m_pressedId) tapRecord(id);
        m_pressedId.clear();
        return true;
    }
    case QEvent::MouseButtonDblClick:
        // Double clicks are swallowed, so the view never handles the second click of a pair.
        return true;
    default:
        return SubPage::eventFilter(watched, event);
    }
}

QCoro::Task<> TransfersPage::confirmDelete() {
    // The count is read as the dialog opens, for its message.
    const int n = m_selection.count();
    auto* dialog = new PageDialog(window(), QStringLiteral("删除传输记录"), 380);
    dialog->setObjectName(QStringLiteral("deleteTransfersDialog"));
    dialog->body()->addWidget(Ui::label(QStringLiteral("确定删除选中的 %1 条传输记录吗？").arg(n), QString(), dialog));
    QPushButton* cancel = dialog->addButton(QStringLiteral("取消"));
    QPushButton* remove = dialog->addButton(QStringLiteral("删除"), QStringLiteral("danger"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(remove, &QPushButton::clicked, dialog, &QDialog::accept);
    auto shown = m_tasks.guard(awaitDialog(dialog));
    const int answer = co_await std::move(shown);
    // Any answer other than accept, such as closing the dialog, leaves the selection as it was.
    if (answer != QDialog::Accepted) co_return;
    // The ids are read after the dialog closes and copied into a local set, so the loop walks a
    // fixed set while records are removed.
    const QSet<QString> chosen = m_selection.ids();
    for (const QString& id : chosen) m_controller.transferLog().removeTransfer(id);
    // A finished deletion ends the mode whatever the list now holds.
    m_selection.leave();
    redrawChrome();
}

QCoro::Task<> TransfersPage::confirmClear() {
    auto* dialog = new PageDialog(window(), QStringLiteral("清空传输记录"), 380);
    dialog->setObjectName(QStringLiteral("clearTransfersDialog"));
    dialog->body()->addWidget(Ui::label(QStringLiteral("确定清除全部传输记录吗？此操作不可恢复。"), QString(), dialog));
    QPushButton* cancel = dialog->addButton(QStringLiteral("取消"));
    QPushButton* clear = dialog->addButton(QStringLiteral("清空"), QStringLiteral("danger"));
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(clear, &QPushButton::clicked, dialog, &QDialog::accept);
    auto shown = m_tasks.guard(awaitDialog(dialog));
    const int answer = co_await std::move(shown);
    if (answer != QDialog::Accepted) co_return;
    // The selection is not touched here; redrawChrome ends it once the model reports no rows.
    m_controller.transferLog().clearTransfers();
}
