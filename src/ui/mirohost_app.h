#pragma once

#include "ui/connect_page.h"
#include "ui/home_page.h"
#include "ui/ui_env.h"

#include <QObject>
#include <QPointer>

#include <memory>

class HostController;
class WindowShell;
class ConnectPage;
class HomePage;
class MaintenanceGate;
class Navigator;

// The window's root, over a HostController it is given: the maintenance gate over every page, the page
// stack (start page, home page and the pages opened from it) and the administrator
// confirmation, opened by itself whenever a phone's request waits and none is open.
class MirohostApp : public QObject {
    Q_OBJECT
public:
    // The controller and the services (the desktop's, or a test's) are handed in by whoever built them.
    MirohostApp(WindowShell& shell, HostController& controller, UiEnv env, QObject* parent = nullptr);
    ~MirohostApp() override;

    HostController& controller() { return *m_controller; }
    const UiEnv& env() const { return m_env; }
    Navigator& navigator() { return *m_navigator; }
    MaintenanceGate* gate() const { return m_gate; }
    ConnectPage* connectPage() const { return m_connectPage; }
    HomePage* homePage() const { return m_homePage; }
    bool confirmationOpen() const { return m_confirmOpen; }

    void showStart();
    void showHome();

private:
    void setUp(WindowShell& shell);
    void onChanged();
    void openConfirmation();

    HostController* m_controller = nullptr;
    UiEnv m_env;
    MaintenanceGate* m_gate = nullptr;
    Navigator* m_navigator = nullptr;
    QPointer<ConnectPage> m_connectPage;
    QPointer<HomePage> m_homePage;
    bool m_confirmOpen = false;
    bool m_confirmScheduled = false;
};
