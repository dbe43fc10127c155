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

// The window's root: the one HostController, the maintenance gate over every page, the page
// stack (start page, home page and the pages opened from it) and the administrator
// confirmation, opened by itself whenever a phone's request waits and none is open.
class MirohostApp : public QObject {
    Q_OBJECT
public:
    // The program: its own controller, the real desktop and services.
    MirohostApp(WindowShell& shell, QString serverUrl, QObject* parent = nullptr);
    // Tests and the screenshot mode: a controller and services of their own.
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

    std::unique_ptr<HostController> m_ownController;
    std::unique_ptr<SelfTestView> m_selfTest;
    HostController* m_controller = nullptr;
    UiEnv m_env;
    MaintenanceGate* m_gate = nullptr;
    Navigator* m_navigator = nullptr;
    QPointer<ConnectPage> m_connectPage;
    QPointer<HomePage> m_homePage;
    bool m_confirmOpen = false;
    bool m_confirmScheduled = false;
};
