#pragma once

#include "core/task_scope.h"
#include "ui/sub_page.h"
#include "ui/transfers_logic.h"

#include <QAbstractListModel>
#include <QSet>
#include <QStyledItemDelegate>
#include <QTimer>

#include <memory>
#include <vector>

#include <QCoroTask>

class ClockTimer;
class HostController;
class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;

// The transfer records, newest first, for the list view. A change that keeps the same records
// in the same order (progress of running transfers) only repaints; any other rebuilds.
class TransferListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdRole = Qt::UserRole + 1 };
    explicit TransferListModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // Takes the log's records (oldest first); true when the rows changed, not only their values.
    bool update(const std::vector<std::shared_ptr<TransferItem>>& oldestFirst);
    const TransferItem* at(int row) const;
    QStringList ids() const;
    int rowOf(const QString& id) const;
    // Tells the view that every row's values may have changed.
    void repaintAll();
    // Tells the view that these records' rows changed; returns how many rows that was.
    int repaintRows(const QSet<QString>& ids);

private:
    std::vector<std::shared_ptr<TransferItem>> m_rows;
};

// Draws one record as a tile: leading icon, name, progress bar, amounts, connection, end time
// and trailing status icon; tinted when selected.
class TransferDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 96;
    TransferDelegate(const TransferSelection& selection, std::function<QString()> liveLabel, std::function<QDateTime()> now,
                     QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    const TransferSelection& m_selection;
    std::function<QString()> m_liveLabel;
    std::function<QDateTime()> m_now;
};

// "传输记录": live and past transfers, with a selection mode to delete records and a button to
// clear them all. Running transfers repaint at most every 50 ms, however fast their blocks come.
class TransfersPage : public SubPage {
    Q_OBJECT
public:
    static constexpr int kRepaintMs = 50;
    static constexpr qint64 kLongPressMs = 500;
    TransfersPage(HostController& controller, QWidget* parent = nullptr);

    const TransferSelection& selection() const { return m_selection; }
    TransferListModel* model() const { return m_model; }
    QListView* list() const { return m_list; }
    QPushButton* clearButton() const { return m_clear; }
    QLabel* selectedLabel() const { return m_selectedLabel; }
    QWidget* selectionBar() const { return m_selectionBar; }
    QPushButton* deleteButton() const { return m_delete; }
    QWidget* emptyState() const { return m_empty; }
    // How many times the rows were rebuilt (not just repainted).
    int rebuilds() const { return m_rebuilds; }
    // How many rows were repainted for changes of their records (every row counts in a repaint of all).
    int rowRepaints() const { return m_rowRepaints; }

    // A record's tile pressed briefly or held.
    void tapRecord(const QString& id);
    void longPressRecord(const QString& id);
    void toggleAll();
    void cancelSelection();
    QCoro::Task<> confirmDelete();
    QCoro::Task<> confirmClear();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void onChanged(const QStringList& ids);
    void repaintDirty();
    void redrawChrome();

    HostController& m_controller;
    TransferSelection m_selection;
    TransferListModel* m_model = nullptr;
    QListView* m_list = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_empty = nullptr;
    QPushButton* m_clear = nullptr;
    QWidget* m_selectionBar = nullptr;
    QLabel* m_selectedLabel = nullptr;
    QPushButton* m_delete = nullptr;
    QTimer m_repaint;
    std::unique_ptr<ClockTimer> m_pressTimer;
    QString m_pressedId;
    bool m_longPressed = false;
    int m_rebuilds = 0;
    int m_rowRepaints = 0;
    QSet<QString> m_dirty;
    bool m_dirtyAll = false;
    TaskScope m_tasks;  // last
};
