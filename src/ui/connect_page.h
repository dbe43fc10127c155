#pragma once

#include "core/task_scope.h"
#include "maintenance/update_check.h"

#include <QWidget>

#include <QCoroTask>

class BusyRing;
class ElidedButton;
class HostController;
class PairCodeView;
struct PlatformWords;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class SelfTestBanner;
class ToggleSwitch;
struct UiEnv;

// The start page: the boot code for the first phone, the visible scope, the auto-start and
// automatic-logon switches, and "开始使用", which connects to the service server and goes on to
// the home page once a phone may use the host. While the server is in maintenance it shows
// the maintenance view with this PC's id instead. The service server's address is chosen here:
// tried with "测试连接", kept for the next start, and when nothing answers at it, the page
// says how to get a server.
class ConnectPage : public QWidget {
    Q_OBJECT
public:
    ConnectPage(HostController& controller, const UiEnv& env, QWidget* parent = nullptr);

    bool connecting() const { return m_connecting; }
    bool autoStartBusy() const { return m_autoStartBusy; }
    bool autoLogonBusy() const { return m_autoLogonBusy; }
    // The "开始使用" flow; a second press while one runs does nothing. `automatic`: the host
    // connects by itself at start and keeps retrying a server it cannot reach yet.
    QCoro::Task<> startConnect(bool automatic = false);

    QPushButton* startButton() const { return m_start; }
    QLabel* failureLabel() const { return m_failure; }
    QWidget* bootCodeCard() const { return m_bootCard; }
    QLabel* bootCodeLabel() const { return m_bootCode; }
    QLabel* bootQr() const { return m_bootQr; }
    // The phone page's link with both codes as a QR code, or the reason none can be drawn yet.
    QLabel* browserQr() const { return m_browserQr; }
    PairCodeView* pairCodeView() const { return m_pairCode; }
    BusyRing* startRing() const { return m_startRing; }
    QWidget* waitingBox() const { return m_waiting; }
    QWidget* maintenanceView() const { return m_maintenance; }
    ElidedButton* scopeButton() const { return m_scope; }
    QPushButton* restoreButton() const { return m_restore; }
    ToggleSwitch* autoStartSwitch() const { return m_autoStart; }
    ToggleSwitch* autoLogonSwitch() const { return m_autoLogon; }
    QLabel* autoStartSubtitle() const { return m_autoStartSub; }
    QLabel* autoLogonSubtitle() const { return m_autoLogonSub; }
    QLabel* elevationNote() const { return m_elevationNote; }
    // The service server: the address in use, its field, "测试连接", "保存", what the last test or
    // save found, and how to get a server when nothing answers at the address.
    const QString& serverUrl() const { return m_serverUrl; }
    QLineEdit* serverField() const { return m_serverField; }
    QPushButton* serverTestButton() const { return m_serverTest; }
    QPushButton* serverSaveButton() const { return m_serverSave; }
    QLabel* serverResult() const { return m_serverResult; }
    QLabel* serverHint() const { return m_serverHint; }
    // "测试连接" on the field's address; "保存": the field's address becomes the host's server.
    QCoro::Task<> testServer();
    QCoro::Task<> applyServer();

Q_SIGNALS:
    // The host is ready for phones: the root replaces this page with the home page.
    void enterHome();
    // The host now uses this service server (already kept for the next start).
    void serverUrlChanged(const QString& url);

private:
    void redraw();
    // Enters the home page, or ends the attempt, once the host says how the connection went.
    void followConnect();
    QCoro::Task<> readSwitches();
    QCoro::Task<> toggleAutoStart(bool on);
    QCoro::Task<> toggleAutoLogon(bool on);
    QCoro::Task<> goOffline();
    QWidget* buildMain();
    QWidget* buildMaintenance();
    QWidget* buildServer(QWidget* parent);
    QCoro::Task<ServerProbe> probe(QString url);
    QCoro::Task<> probeAtStart();
    void showServerResult(const QString& text, bool failed);

    HostController& m_controller;
    const UiEnv& m_env;
    const PlatformWords& m_words;
    bool m_connecting = false;
    int m_switchReads = 0;
    bool m_autoStartChanging = false;
    bool m_autoLogonChanging = false;
    int m_flow = 0;
    int m_outcomeFlow = 0;  // the attempt whose outcome the host's changes are watched for
    bool m_autoStartOn = false;
    bool m_autoStartBusy = true;
    bool m_autoLogonOn = false;
    bool m_autoLogonBusy = true;
    bool m_elevated = false;
    QString m_shownCode;
    QString m_shownLink;
    QString m_serverUrl;
    bool m_lastAutomatic = false;
    bool m_testing = false;
    // The last probe of m_serverUrl got no answer at all.
    bool m_serverSilent = false;

    QWidget* m_main = nullptr;
    QWidget* m_maintenance = nullptr;
    SelfTestBanner* m_banner = nullptr;
    QWidget* m_bootCard = nullptr;
    QLabel* m_bootCode = nullptr;
    QLabel* m_bootQr = nullptr;
    QWidget* m_bootQrHolder = nullptr;
    QLabel* m_browserQr = nullptr;
    QWidget* m_browserQrHolder = nullptr;
    PairCodeView* m_pairCode = nullptr;
    BusyRing* m_startRing = nullptr;
    QPushButton* m_bootDownload = nullptr;
    ElidedButton* m_scope = nullptr;
    QPushButton* m_restore = nullptr;
    ToggleSwitch* m_autoStart = nullptr;
    QLabel* m_autoStartSub = nullptr;
    ToggleSwitch* m_autoLogon = nullptr;
    QLabel* m_autoLogonSub = nullptr;
    QLabel* m_elevationNote = nullptr;
    QPushButton* m_start = nullptr;
    QWidget* m_waiting = nullptr;
    QPushButton* m_disconnect = nullptr;
    QLabel* m_peerLine = nullptr;
    QLabel* m_failure = nullptr;
    QLabel* m_machineId = nullptr;
    QLabel* m_maintenanceMessage = nullptr;
    QLineEdit* m_serverField = nullptr;
    QPushButton* m_serverTest = nullptr;
    QPushButton* m_serverSave = nullptr;
    QLabel* m_serverResult = nullptr;
    QLabel* m_serverHint = nullptr;
    TaskScope m_tasks;  // last
};
