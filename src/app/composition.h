#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class Clock;
class ControlServer;
class GuardSelfTestView;
class HeadlessView;
class HostController;
class MirohostApp;
class UpdateService;
class WebRtcGuard;
class WindowShell;

// The program put together, the one way for both ways it runs: the clock, the host with the connection
// self-test guard handed in, the update service, and then either the window or, without one, the
// terminal's view of the host and its local control command. Everything the host needs is built here
// and passed in; nothing below reaches for a global to find it.
class Composition {
public:
    using Output = std::function<void(const QString& text)>;
    struct Window {};
    struct Headless {
        Output out;
    };

    // With a window: `shell` holds it. The caller has a QApplication.
    Composition(Clock& clock, WebRtcGuard& guard, const QString& serverUrl, WindowShell& shell, Window);
    // Without: what the host does is told through `out`. A QGuiApplication is enough (pictures are drawn offscreen).
    Composition(Clock& clock, WebRtcGuard& guard, const QString& serverUrl, Headless headless);
    ~Composition();
    Composition(const Composition&) = delete;
    Composition& operator=(const Composition&) = delete;

    HostController& host() { return *m_host; }
    WebRtcGuard& guard() { return m_guard; }
    UpdateService& updates() { return *m_updates; }
    // Only with a window.
    MirohostApp* window() { return m_window.get(); }
    // Only without a window.
    HeadlessView* terminal() { return m_terminal.get(); }
    ControlServer* control() { return m_control.get(); }

    // What waits for the first frame (or, without a window, the first turn of the event loop): the update
    // schedule and the guard's look at a connection a crash may have left half made.
    void afterStart();

private:
    Composition(Clock& clock, WebRtcGuard& guard);

    Clock& m_clock;
    WebRtcGuard& m_guard;
    std::unique_ptr<HostController> m_host;
    std::unique_ptr<UpdateService> m_updates;
    std::unique_ptr<GuardSelfTestView> m_selfTestView;
    std::unique_ptr<MirohostApp> m_window;
    std::unique_ptr<HeadlessView> m_terminal;
    std::unique_ptr<ControlServer> m_control;
};

// The program's modes, each from QApplication (or its lighter kin) to the end of its event loop.
int runWindow(int& argc, char** argv, const QStringList& arguments);
int runHeadless(int& argc, char** argv);
int runScreenshots(int& argc, char** argv, const QString& dir);
