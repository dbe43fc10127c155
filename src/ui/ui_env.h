#pragma once

#include "maintenance/update_check.h"
#include "maintenance/webrtc_guard.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include <QCoroTask>

class QObject;
class QWidget;
class WebRtcGuard;
struct PlatformWords;

// What the self-test banner shows and does: the guard's warning, "重新自检" and "上传日志".
class SelfTestView : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual std::optional<QString> warning() const = 0;
    virtual QCoro::Task<> rerun() = 0;
    virtual QCoro::Task<bool> uploadLog(QString reason) = 0;
Q_SIGNALS:
    void changed();
};

// The guard's one instance as the banner sees it.
class GuardSelfTestView : public SelfTestView {
public:
    explicit GuardSelfTestView(WebRtcGuard& guard, QObject* parent = nullptr);
    std::optional<QString> warning() const override;
    QCoro::Task<> rerun() override;
    QCoro::Task<bool> uploadLog(QString reason) override;

private:
    WebRtcGuard& m_guard;
};

// The pages' ties to the desktop and to system services, in one place so that tests and the
// screenshot mode put in their own.
struct UiEnv {
    QString serverUrl;
    // Keeps the service server chosen on the start page for the next start; false when it could not.
    std::function<bool(const QString& url)> saveServerUrl;
    // How the start page asks a server whether it answers; the network itself when unset.
    std::function<QCoro::Task<ServerProbe>(QString baseUrl)> probeServer;
    // The start page asks the server as it opens, to say at once when nothing answers there.
    bool probeServerAtStart = false;
    SelfTestView* selfTest = nullptr;
    // The platform's folder picker; "" when cancelled.
    std::function<QString(QWidget* parent, const QString& title)> pickFolder;
    std::function<bool(const QString& nativePath)> openFolder;
    std::function<bool(const QString& url)> openUrl;
    std::function<QCoro::Task<bool>()> autoStartEnabled, autoStartEnable, autoStartDisable;
    std::function<QCoro::Task<bool>()> autoLogonEnabled, autoLogonElevated, autoLogonDisable;
    std::function<QCoro::Task<bool>(QString password)> autoLogonEnable;
    // Calls `onChange` (while `context` lives) whenever a switch above was changed by anyone.
    std::function<void(QObject* context, std::function<void()> onChange)> watchSwitches;
    // The texts that name the system's places and rights; the running system's when none.
    const PlatformWords* words = nullptr;
    // How the home page's log upload goes out: HTTP status (0 = no answer) and the reply's body.
    using Reply = LogUpload::Reply;
    LogUpload::Post postText;
    std::function<QString()> machineId;
    // Whether the local player works (the start-up check's verdict unless a test says otherwise).
    std::function<bool()> playerAvailable;

    // The real desktop, services and network.
    static UiEnv system(const QString& serverUrl, SelfTestView* selfTest);
};

// Opens the service server's page at `path` (for example "/#download") in the default browser.
void openDownloadUrl(const UiEnv& env, const QString& serverUrl, const QString& path);
