#pragma once

#include "core/identity_store.h"

#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <functional>

class QStackedWidget;

// The native window around the pages: applies the title it is sent and carries out the
// stored close-button choice (ask, minimise to the tray, quit).
class WindowShell : public QMainWindow {
    Q_OBJECT
public:
    explicit WindowShell(std::function<CloseAction()> closeActionReader, QWidget* parent = nullptr);

    // Sets the window's title. Returns an error text, or "" on success (an empty title is
    // refused: the window keeps the one it has).
    QString setTitle(const QString& title);

    void setPage(QWidget* page);
    // The program's icon in the system tray, where the desktop has one.
    void showTrayIcon();
    // Runs `callback` once, after the window's first frame has been drawn.
    void afterFirstFrame(std::function<void()> callback);

    // How the last close request was resolved (for the pages and tests).
    enum class CloseOutcome { none, hidden, minimized, quit, cancelled };
    CloseOutcome lastCloseOutcome() const { return m_lastOutcome; }

    // Chooses for the "ask" dialog (minimise or quit; none = cancelled); tests replace it.
    std::function<std::optional<CloseAction>()> askCloseChoice;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void minimizeToTray();
    void ensureTray();
    void quitNow();
    std::optional<CloseAction> askWithDialog();

    std::function<CloseAction()> m_closeActionReader;
    QStackedWidget* m_stack = nullptr;
    QPointer<QSystemTrayIcon> m_tray;
    std::function<void()> m_firstFrame;
    bool m_firstFrameDone = false;
    bool m_quitting = false;
    CloseOutcome m_lastOutcome = CloseOutcome::none;
};
