/*
 * Hosts the pages in a stacked widget, one at a time, and carries out the close button's choice.
 * closeEvent takes the stored action from the reader, turns "ask" into minimize, quit or cancel
 * through askCloseChoice (the dialog unless replaced), then hides to the tray, minimizes or quits,
 * and records the result in m_lastOutcome. ensureTray builds the tray icon on first need, and
 * showTrayIcon and minimizeToTray share it. quitNow sets m_quitting first, so any close event
 * after it is accepted without asking again.
 */
#include "ui/window_shell.h"

#include "ui/theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>

WindowShell::WindowShell(std::function<CloseAction()> closeActionReader, QWidget* parent)
    : QMainWindow(parent), m_closeActionReader(std::move(closeActionReader)) {
    m_stack = new QStackedWidget(this);
    setCentralWidget(m_stack);
    setWindowIcon(Theme::appIcon());
    setMinimumSize(800, 600);
    resize(1100, 760);
    // The dialog is the default chooser; tests may overwrite it after construction.
    askCloseChoice = [this] { return askWithDialog(); };
}

QString WindowShell::setTitle(const QString& title) {
    // The error goes back to the caller and the window keeps its current title.
    if (title.isEmpty()) return QStringLiteral("缺少 title");
    setWindowTitle(title);
    return {};
}

void WindowShell::setPage(QWidget* page) {
    // Every old page is removed and deleted later through the event loop, so a page that asks for
    // the switch from its own handler is not destroyed while that handler still runs.
    while (m_stack->count() > 0) {
        QWidget* old = m_stack->widget(0);
        m_stack->removeWidget(old);
        old->deleteLater();
    }
    m_stack->addWidget(page);
    m_stack->setCurrentWidget(page);
}

void WindowShell::afterFirstFrame(std::function<void()> callback) { m_firstFrame = std::move(callback); }

bool WindowShell::event(QEvent* e) {
    const bool result = QMainWindow::event(e);
    // The flag flips on the first Paint whether or not a callback is set, so afterFirstFrame must
    // be called before the window first paints.
    if (e->type() == QEvent::Paint && !m_firstFrameDone) {
        m_firstFrameDone = true;
        // Queued, so it runs once the frame being painted has been delivered.
        if (auto cb = std::move(m_firstFrame)) QTimer::singleShot(0, this, std::move(cb));
    }
    return result;
}

void WindowShell::closeEvent(QCloseEvent* event) {
    if (m_quitting) {
        event->accept();
        return;
    }
    // With no reader the choice falls back to asking; nullopt stands for a cancelled choice.
    std::optional<CloseAction> action = m_closeActionReader ? m_closeActionReader() : CloseAction::ask;
    if (action == CloseAction::ask) action = askCloseChoice ? askCloseChoice() : std::nullopt;
    if (action == CloseAction::minimize) {
        // Ignoring the event keeps the window from closing, so minimizeToTray alone decides how it
        // goes away.
        event->ignore();
        minimizeToTray();
    } else if (action == CloseAction::quit) {
        event->accept();
        quitNow();
    } else {
        event->ignore();
        m_lastOutcome = CloseOutcome::cancelled;
    }
}

std::optional<CloseAction> WindowShell::askWithDialog() {
    QMessageBox box(this);
    box.setWindowTitle(QStringLiteral("关闭窗口"));
    box.setText(QStringLiteral("关闭窗口后，手机将无法继续访问本电脑。"));
    box.setInformativeText(QStringLiteral("要最小化到系统托盘继续运行，还是退出程序？"));
    QPushButton* minimize = box.addButton(QStringLiteral("最小化到托盘"), QMessageBox::AcceptRole);
    QPushButton* quit = box.addButton(QStringLiteral("退出程序"), QMessageBox::DestructiveRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // Enter picks minimize rather than the destructive quit.
    box.setDefaultButton(minimize);
    box.exec();
    if (box.clickedButton() == minimize) return CloseAction::minimize;
    if (box.clickedButton() == quit) return CloseAction::quit;
    // Cancel, Escape and any other way out of the dialog return nullopt.
    return std::nullopt;
}

void WindowShell::minimizeToTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Without a tray the window would be unreachable once hidden.
        showMinimized();
        m_lastOutcome = CloseOutcome::minimized;
        return;
    }
    ensureTray();
    m_tray->show();
    hide();
    m_lastOutcome = CloseOutcome::hidden;
}

void WindowShell::showTrayIcon() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    ensureTray();
    m_tray->show();
}

void WindowShell::ensureTray() {
    if (m_tray) return;
    m_tray = new QSystemTrayIcon(Theme::appIcon(), this);
    // The tooltip copies the title once; later setTitle calls leave it unchanged.
    m_tray->setToolTip(windowTitle());
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("显示主窗口"), this, [this] {
        showNormal();
        raise();
        activateWindow();
    });
    menu->addAction(QStringLiteral("退出"), this, [this] { quitNow(); });
    m_tray->setContextMenu(menu);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Single and double clicks restore the window; the right-click is left to the context
        // menu.
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            showNormal();
            raise();
            activateWindow();
        }
    });
}

void WindowShell::quitNow() {
    m_quitting = true;
    m_lastOutcome = CloseOutcome::quit;
    if (m_tray) m_tray->hide();
    // Queued, so the current handler, such as closeEvent, returns before the application quits.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
}
