/*
 * Wires the window's root: the maintenance gate becomes the shell's page, and a Navigator drives
 * the gate's stack. The start and home pages replace each other through showStart and showHome,
 * while sub-pages opened from home are pushed and popped through their back signals. On each
 * usersChanged it checks for a pending administrator request. If one waits, it opens the
 * confirmation dialog on the next event-loop turn, and the two flags keep at most one dialog
 * scheduled or open.
 */
#include "ui/mirohost_app.h"

#include "host/host_controller.h"
#include "ui/connect_page.h"
#include "ui/dialogs.h"
#include "ui/home_page.h"
#include "ui/maintenance_gate.h"
#include "ui/navigator.h"
#include "ui/local_dir_page.h"
#include "ui/share_pages.h"
#include "ui/transfers_page.h"
#include "ui/wall_page.h"
#include "ui/wall_player_page.h"
#include "ui/window_shell.h"

#include <QTimer>

MirohostApp::MirohostApp(WindowShell& shell, HostController& controller, UiEnv env, QObject* parent)
    : QObject(parent), m_controller(&controller), m_env(std::move(env)) {
    setUp(shell);
}

MirohostApp::~MirohostApp() = default;

void MirohostApp::setUp(WindowShell& shell) {
    // The visible scope's picker is the platform's folder dialog, over the window.
    m_controller->fileBrowser().setFolderPicker([this, &shell] {
        // Without a pickFolder service the picker yields an empty string, which is what it would
        // get if the user cancelled.
        return m_env.pickFolder ? m_env.pickFolder(&shell, QStringLiteral("选择共享目录")) : QString();
    });
    // The gate must exist before the Navigator, which is built on the gate's stack.
    m_gate = new MaintenanceGate(*m_controller, m_env);
    shell.setPage(m_gate);
    m_navigator = new Navigator(m_gate->stack(), this);
    shell.showTrayIcon();
    connect(m_controller, &HostController::usersChanged, this, &MirohostApp::onChanged);
    showStart();
}

void MirohostApp::showStart() {
    auto* page = new ConnectPage(*m_controller, m_env);
    m_connectPage = page;
    // Cleared by hand because replaceAll below only schedules the old home page's deletion; the
    // QPointer would stay non-null until the event loop runs it.
    m_homePage = nullptr;
    connect(page, &ConnectPage::enterHome, this, &MirohostApp::showHome);
    // A start page opened later (after a reset) starts from the server chosen on this one.
    connect(page, &ConnectPage::serverUrlChanged, this, [this](const QString& url) { m_env.serverUrl = url; });
    // Removes and schedules deletion of every earlier page, including the home page whose
    // returnToStart signal may have led here.
    m_navigator->replaceAll(page);
}

void MirohostApp::showHome() {
    auto* page = new HomePage(*m_controller, m_env);
    m_homePage = page;
    connect(page, &HomePage::returnToStart, this, &MirohostApp::showStart);
    connect(page, &HomePage::openShares, this, [this] {
        auto* shares = new ShareManagePage(*m_controller, m_env);
        connect(shares, &SubPage::back, m_navigator, &Navigator::back);
        m_navigator->push(shares);
    });
    connect(page, &HomePage::openTransfers, this, [this] {
        auto* transfers = new TransfersPage(*m_controller);
        connect(transfers, &SubPage::back, m_navigator, &Navigator::back);
        m_navigator->push(transfers);
    });
    connect(page, &HomePage::openLocal, this, [this] {
        auto* local = new LocalDirPage(*m_controller);
        connect(local, &SubPage::back, m_navigator, &Navigator::back);
        m_navigator->push(local);
    });
    connect(page, &HomePage::openWall, this, [this] {
        auto* wall = new WallPage(*m_controller, m_env);
        connect(wall, &SubPage::back, m_navigator, &Navigator::back);
        // Each wall page gets its own openPlayer connection; the player page is pushed above the
        // wall, so its back returns to the wall.
        connect(wall, &WallPage::openPlayer, this, [this](const QString& path, const QString& title) {
            auto* player = new WallPlayerPage(path, title);
            connect(player, &WallPlayerPage::back, m_navigator, &Navigator::back);
            m_navigator->push(player);
        });
        m_navigator->push(wall);
    });
    connect(page, &HomePage::openAdmin, this, [this] {
        auto* admin = new AdminPage(*m_controller, m_env);
        connect(admin, &SubPage::back, m_navigator, &Navigator::back);
        m_navigator->push(admin);
    });
    m_navigator->replaceAll(page);
    // replaceAll deletes the start page only later, so the page whose enterHome signal called this
    // method still exists while the handler finishes.
    m_connectPage = nullptr;
}

void MirohostApp::onChanged() {
    // Any open dialog, any already scheduled open, or no waiting request ends here, so a burst of
    // usersChanged signals schedules at most one open.
    if (m_confirmOpen || m_confirmScheduled || !m_controller->model().pendingAdminRequest) return;
    // After the frame being drawn, so the page under it is up to date.
    m_confirmScheduled = true;
    // A zero-delay single shot runs openConfirmation on the next turn of the event loop.
    QTimer::singleShot(0, this, &MirohostApp::openConfirmation);
}

void MirohostApp::openConfirmation() {
    m_confirmScheduled = false;
    // Checked again because the request may have been cleared, or a dialog opened, between
    // scheduling and now.
    if (m_confirmOpen || !m_controller->model().pendingAdminRequest) return;
    QWidget* parent = m_navigator->dialogParent();
    // With no window there is nothing to open on; no retry is set up, so the next usersChanged
    // tries again.
    if (!parent) return;
    m_confirmOpen = true;
    PageDialog* dialog = makeAdminConfirmDialog(*m_controller, *m_controller->model().pendingAdminRequest, parent);
    connect(dialog, &QDialog::finished, this, [this, dialog] {
        // deleteLater, not delete, because finished is emitted from inside the dialog itself.
        dialog->deleteLater();
        m_confirmOpen = false;
        // A request that came while this one was shown gets its own dialog now.
        onChanged();
    });
    dialog->open();
}
