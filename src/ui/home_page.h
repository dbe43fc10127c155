#pragma once

#include "core/task_scope.h"

#include <QFrame>
#include <QWidget>

#include <QCoroTask>

class HostController;
class PairCodeView;
class QVBoxLayout;
class QLabel;
class QPushButton;
class SelfTestBanner;
class ToggleSwitch;
struct UiEnv;

// One entry of the home page: an icon, a title and a subtitle; the whole card is the button.
class EntryCard : public QFrame {
    Q_OBJECT
public:
    EntryCard(int glyph, const QString& title, QWidget* parent = nullptr);
    QString title() const;
    QLabel* subtitleLabel() const { return m_subtitle; }
    void setSubtitle(const QString& text);

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
};

// Lays out the entry cards in rows: three across while each is at least 220 wide, else two,
// else one per row; 12 between cards, 16 around them.
class CardGrid : public QWidget {
    Q_OBJECT
public:
    explicit CardGrid(QWidget* parent = nullptr);
    struct Fit {
        int perRow;
        int cardWidth;
    };
    static Fit fitFor(int availableWidth);
    void setCards(const QList<QWidget*>& cards);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    int place(int width, bool apply) const;
    QList<QWidget*> m_cards;
};

// The main page once the host is registered: status, settings of this PC, the entry cards to
// the other pages and the status bar. Holds no host state: everything is read from the
// controller at each redraw.
class HomePage : public QWidget {
    Q_OBJECT
public:
    HomePage(HostController& controller, const UiEnv& env, QWidget* parent = nullptr);

    QLabel* statusLine() const { return m_status; }
    QLabel* badge() const { return m_badge; }
    ToggleSwitch* onlineSwitch() const { return m_online; }
    QLabel* barStatus() const { return m_barStatus; }
    QPushButton* transfersItem() const { return m_itemTransfers; }
    QPushButton* wallItem() const { return m_itemWall; }
    QPushButton* phonesItem() const { return m_itemPhones; }
    CardGrid* grid() const { return m_grid; }
    PairCodeView* pairCodeView() const { return m_pairCode; }
    // Whether the top bar's actions stand under the title block (a narrow window).
    bool topBarFolded() const;
    // The cards shown now, in their order.
    QList<EntryCard*> visibleCards() const;

    // The top bar's actions.
    QCoro::Task<> editDeviceName();
    QCoro::Task<> uploadLog();
    QCoro::Task<> chooseCloseAction();
    void openBackupFolder();

    // How often the whole page was drawn again.
    int redraws() const { return m_redraws; }

    // The status line's text and colour for the controller's state.
    static QString statusText(const HostController& controller, bool titleBlock);
    static QColor statusColor(const HostController& controller);

Q_SIGNALS:
    void openLocal();
    void openTransfers();
    void openWall();
    void openShares();
    void openAdmin();
    // The host was reset by the server: the root puts the start page back.
    void returnToStart();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void redraw();
    void drawCounts();
    void foldTopBar();

    HostController& m_controller;
    const UiEnv& m_env;
    bool m_leaving = false;
    int m_redraws = 0;
    QLabel* m_status = nullptr;
    QWidget* m_topBar = nullptr;
    QWidget* m_actions = nullptr;
    int m_wideActions = 0;
    QVBoxLayout* m_titleBlock = nullptr;
    PairCodeView* m_pairCode = nullptr;
    QLabel* m_badge = nullptr;
    ToggleSwitch* m_online = nullptr;
    SelfTestBanner* m_banner = nullptr;
    CardGrid* m_grid = nullptr;
    EntryCard* m_local = nullptr;
    EntryCard* m_transfers = nullptr;
    EntryCard* m_wall = nullptr;
    EntryCard* m_shares = nullptr;
    EntryCard* m_admin = nullptr;
    EntryCard* m_backup = nullptr;
    QLabel* m_barDot = nullptr;
    QLabel* m_barStatus = nullptr;
    QLabel* m_barBadge = nullptr;
    QPushButton* m_itemTransfers = nullptr;
    QPushButton* m_itemWall = nullptr;
    QPushButton* m_itemPhones = nullptr;
    TaskScope m_tasks;  // last
};
