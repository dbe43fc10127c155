#pragma once

#include <QWidget>

class HostController;
class Navigator;
class QStackedWidget;
class QLabel;
class QPushButton;
struct UiEnv;

// Holds the window's page stack and, while the server is in maintenance, lies an opaque screen
// over it. The start page shows its own maintenance view (with this PC's id), so the screen
// stays away while it is the page shown.
class MaintenanceGate : public QWidget {
    Q_OBJECT
public:
    MaintenanceGate(HostController& controller, const UiEnv& env, QWidget* parent = nullptr);

    QStackedWidget* stack() const { return m_stack; }
    QWidget* screen() const { return m_screen; }
    QLabel* messageLabel() const { return m_message; }
    QPushButton* reconnectButton() const { return m_reconnect; }
    // Marks a page that shows maintenance by itself.
    static void setShowsOwnMaintenance(QWidget* page);

private:
    void redraw();

    HostController& m_controller;
    const UiEnv& m_env;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_screen = nullptr;
    QLabel* m_message = nullptr;
    QPushButton* m_reconnect = nullptr;
};
