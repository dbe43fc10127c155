#pragma once

#include "media/wall_item.h"
#include "ui/sub_page.h"
#include "ui/wall_logic.h"

#include <QAbstractScrollArea>
#include <QCache>
#include <QFont>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <functional>

#include <QCoroTask>

class BusyRing;
class HostController;
class QButtonGroup;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class ToggleSwitch;
class WallLibrary;
struct UiEnv;

// The poster grid: draws only the cards in view, straight from the list of items, so a library
// of any size scrolls at the same cost. Posters are decoded and scaled on the image workers for
// the cards in view only, kept as ready pixmaps (within a memory budget), and a card drawn
// before its poster is there shows the dark panel until it comes.
class PosterGrid : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kCaptionHeight = 46;
    static constexpr int kMargin = 2;
    static constexpr qint64 kCacheBytes = 96LL * 1024 * 1024;
    // Path of the poster file of an item, or "" for none (the dark panel is drawn).
    using PosterPath = std::function<QString(const WallItem&)>;
    PosterGrid(PosterPath posterPath, QWidget* parent = nullptr);

    void setItems(QList<WallItem> items);
    const QList<WallItem>& items() const { return m_items; }
    WallView::GridGeometry geometryNow() const;
    // The card under a point of the viewport, or -1.
    int indexAt(const QPoint& viewportPos) const;
    QRect cardRect(int index) const;  // in viewport coordinates
    // Posters decoded, and loads still running or waiting.
    int postersReady() const { return m_cache.count(); }
    int loadsPending() const { return int(m_running.size() + m_waiting.size()); }
    int loadsStarted() const { return m_started; }

Q_SIGNALS:
    void cardClicked(const WallItem& item);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    struct Load {
        QString key;
        QString path;
        QSize size;
    };
    void relayout();
    void paintCard(QPainter& p, const WallItem& item, const QRect& card, const WallView::GridGeometry& g);
    QString keyOf(const WallItem& item, const QSize& size) const;
    void want(const WallItem& item, const QSize& size);
    void pump();

    PosterPath m_posterPath;
    QList<WallItem> m_items;
    QCache<QString, QPixmap> m_cache;
    QSet<QString> m_failed;
    QSet<QString> m_running;
    QList<Load> m_waiting;
    QSet<QString> m_visibleKeys;
    int m_started = 0;
    int m_pressed = -1;
    struct Layers {
        QSize size;
        qreal dpr = 0;
        QPixmap panel;
        QPixmap shade;
        QPixmap play;
        QHash<QString, QPixmap> badges;
    };
    const Layers& layersFor(const QSize& picture);
    Layers m_layers;
    // Titles cut to the card's width, by item id, for the current width.
    QHash<QString, QString> m_elided;
    bool m_fontsReady = false;
    QFont m_titleFont;
    QFont m_yearFont;
};

// "影视库": the poster wall with its progress lines, search, kind filter and settings.
class WallPage : public SubPage {
    Q_OBJECT
public:
    WallPage(HostController& controller, const UiEnv& env, QWidget* parent = nullptr);

    PosterGrid* grid() const { return m_grid; }
    QPushButton* scanButton() const { return m_scan; }
    QPushButton* rescrapeButton() const { return m_rescrape; }
    QPushButton* settingsButton() const { return m_settings; }
    QWidget* playerWarning() const { return m_warning; }
    QLabel* scanLine() const { return m_scanText; }
    QLabel* scrapeLine() const { return m_scrapeText; }
    QLabel* scanErrorLine() const { return m_scanError; }
    QLabel* countLine() const { return m_count; }
    QLineEdit* searchField() const { return m_search; }
    QWidget* emptyState() const { return m_empty; }
    QStringList emptyTexts() const;
    QString kindFilter() const { return m_kind; }
    void setKindFilter(const QString& kind);
    bool picking() const { return m_picking; }

    // A card pressed: the player, or the notice when it cannot play.
    void openItem(const WallItem& item);
    // The settings dialog, open until closed; redrawn with the library.
    QDialog* openSettings();
    void addRoot();

Q_SIGNALS:
    void openPlayer(const QString& path, const QString& title);
    void pickingChanged();

private:
    void redraw();
    void refilter();

    HostController& m_controller;
    WallLibrary& m_wall;
    const UiEnv& m_env;
    QString m_searchText;
    QString m_kind = QStringLiteral("全部");
    bool m_picking = false;
    QTimer m_coalesce;
    QPushButton* m_scan = nullptr;
    QPushButton* m_rescrape = nullptr;
    QPushButton* m_settings = nullptr;
    QWidget* m_warning = nullptr;
    QWidget* m_scanRow = nullptr;
    QLabel* m_scanText = nullptr;
    QLabel* m_scanError = nullptr;
    QWidget* m_scrapeRow = nullptr;
    QLabel* m_scrapeText = nullptr;
    QLineEdit* m_search = nullptr;
    QButtonGroup* m_kinds = nullptr;
    QLabel* m_count = nullptr;
    QStackedWidget* m_stack = nullptr;
    PosterGrid* m_grid = nullptr;
    QWidget* m_empty = nullptr;
    QLabel* m_emptyLine1 = nullptr;
    QLabel* m_emptyLine2 = nullptr;
};
