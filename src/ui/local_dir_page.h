#pragma once

#include "core/task_scope.h"
#include "files/file_entry.h"
#include "ui/sub_page.h"

#include <QAbstractListModel>
#include <QCache>
#include <QHash>
#include <QPixmap>
#include <QSet>
#include <QStyledItemDelegate>

#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>

class HostController;
class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;
class QHBoxLayout;

// The local panel's entries for the list view, with each image file's thumbnail once loaded.
// A thumbnail is asked for when its row is first painted and kept under the entry's path and
// name; a result for an entry no longer listed is dropped.
class LocalEntryModel : public QAbstractListModel {
    Q_OBJECT
public:
    // Loads a thumbnail (JPEG bytes, or none) for an entry; the model decodes it off the event loop.
    using ThumbLoader = std::function<QCoro::Task<std::optional<QByteArray>>(FileEntry)>;
    explicit LocalEntryModel(ThumbLoader loader, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    void setEntries(const std::vector<FileEntry>& entries);
    const FileEntry* at(int row) const;
    // The thumbnail of a row, asking for it the first time; a null pixmap until it is there.
    QPixmap thumbnail(int row);
    int thumbnailsLoaded() const { return int(m_thumbs.size()); }
    int thumbnailsAsked() const { return m_asked; }

private:
    static QString keyOf(const FileEntry& e) { return e.path + QLatin1Char('\n') + e.name; }
    QCoro::Task<> load(FileEntry entry, QString key);
    ThumbLoader m_loader;
    std::vector<FileEntry> m_entries;
    QSet<QString> m_requested;
    QHash<QString, QPixmap> m_thumbs;
    int m_asked = 0;
    TaskScope m_tasks;  // last
};

// Draws an entry: its 24-pixel folder, file or thumbnail icon (rounded corners), its name and,
// for files, its size.
class LocalEntryDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 48;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// "管理员目录": which part of this PC phones may browse, the folders inside it, and the switch
// between the whole computer and one chosen folder. Keeps no state of its own.
class LocalDirPage : public SubPage {
    Q_OBJECT
public:
    explicit LocalDirPage(HostController& controller, QWidget* parent = nullptr);

    QLabel* scopeLabel() const { return m_scope; }
    QLabel* scopeNote() const { return m_note; }
    QPushButton* scopeButton() const { return m_switch; }
    QStringList chips() const;
    QPushButton* chip(int index) const;
    LocalEntryModel* model() const { return m_model; }
    QListView* list() const { return m_list; }
    QWidget* emptyState() const { return m_empty; }
    void activate(int row);

private:
    void redraw();

    HostController& m_controller;
    QLabel* m_scope = nullptr;
    QLabel* m_note = nullptr;
    QPushButton* m_switch = nullptr;
    QWidget* m_chipRow = nullptr;
    QHBoxLayout* m_chipLayout = nullptr;
    QList<QPushButton*> m_chips;
    QString m_drawnChips;
    LocalEntryModel* m_model = nullptr;
    QListView* m_list = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_empty = nullptr;
};
