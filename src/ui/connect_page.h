#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

class HostController;
class QLabel;
class QPushButton;

// The start page: connection status, the pairing code once registered, the failure reason,
// and "开始使用", which connects to the service server.
class ConnectPage : public QWidget {
    Q_OBJECT
public:
    ConnectPage(HostController& controller, QString serverUrl, QWidget* parent = nullptr);

    bool connecting() const { return m_connecting; }
    // The "开始使用" flow; a second press while one runs does nothing. `automatic`: the host
    // connects by itself at start and keeps retrying a server it cannot reach yet.
    QCoro::Task<> startConnect(bool automatic = false);

    QPushButton* startButton() const { return m_start; }
    QLabel* pairCodeLabel() const { return m_pairCode; }
    QLabel* statusLabel() const { return m_status; }
    QLabel* failureLabel() const { return m_failure; }
    QWidget* bootCodeCard() const { return m_bootCard; }
    QLabel* bootCodeLabel() const { return m_bootCode; }

private:
    void redraw();

    HostController& m_controller;
    QString m_serverUrl;
    bool m_connecting = false;
    QLabel* m_status = nullptr;
    QLabel* m_pairCode = nullptr;
    QLabel* m_failure = nullptr;
    QWidget* m_bootCard = nullptr;
    QLabel* m_bootCode = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_disconnect = nullptr;
};
