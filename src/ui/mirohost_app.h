#pragma once

#include <QObject>

#include <memory>

class HostController;
class WindowShell;
class ConnectPage;

// The window's root: owns the one HostController and the first page.
class MirohostApp : public QObject {
    Q_OBJECT
public:
    MirohostApp(WindowShell& shell, QString serverUrl, QObject* parent = nullptr);
    ~MirohostApp() override;

    HostController& controller() { return *m_controller; }
    ConnectPage* connectPage() const { return m_connectPage; }

private:
    std::unique_ptr<HostController> m_controller;
    ConnectPage* m_connectPage = nullptr;
};
