/*
 * Builds the window's page stack and the maintenance screen into the same grid cell, so the screen
 * lies over whatever page is shown. redraw() sets the screen's visibility from the model's
 * maintenance message and from a marker property on the current page. It runs when the
 * controller's state changes, when the shown page changes, and after the reconnect button is
 * pressed. Reconnect clears the message before it starts a new connection, so the screen drops at
 * once.
 */
#include "ui/maintenance_gate.h"

#include "core/async.h"
#include "core/version.h"
#include "host/host_controller.h"
#include "ui/theme.h"
#include "ui/ui_env.h"
#include "ui/ui_kit.h"

#include <QGridLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
// Key of the dynamic property that setShowsOwnMaintenance writes and redraw reads; both go through
// this one constant so they cannot drift apart.
const char* kOwnMaintenance = "showsOwnMaintenance";
}

void MaintenanceGate::setShowsOwnMaintenance(QWidget* page) { page->setProperty(kOwnMaintenance, true); }

MaintenanceGate::MaintenanceGate(HostController& controller, const UiEnv& env, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_env(env) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    m_stack = new QStackedWidget(this);
    // The stack and the screen share cell (0, 0); the screen is added later and raised in redraw,
    // so it draws over the stack rather than beside it.
    grid->addWidget(m_stack, 0, 0);

    m_screen = new QWidget(this);
    m_screen->setObjectName(QStringLiteral("page"));
    m_screen->setAttribute(Qt::WA_StyledBackground);
    auto* outer = new QVBoxLayout(m_screen);
    outer->setContentsMargins(Theme::xl, Theme::xl, Theme::xl, Theme::xl);
    auto* column = new QWidget(m_screen);
    column->setMaximumWidth(Theme::kColumnWidth);
    auto* v = new QVBoxLayout(column);
    v->setSpacing(Theme::md);
    v->addWidget(Ui::icon(int(Theme::Glyph::engineering), 64, Theme::kOrange, column), 0, Qt::AlignHCenter);
    QLabel* title = Ui::label(QStringLiteral("服务器维护中"), QStringLiteral("title"), column);
    title->setAlignment(Qt::AlignCenter);
    m_message = Ui::label(QString(), QString(), column);
    m_message->setAlignment(Qt::AlignCenter);
    m_reconnect = Ui::button(QStringLiteral("重新连接"), QStringLiteral("primary"), column);
    QLabel* note = Ui::label(QStringLiteral("已开启自动重连：每 30 秒自动尝试一次，服务器恢复后自动进入"), QStringLiteral("muted"), column);
    note->setAlignment(Qt::AlignCenter);
    QLabel* version = Ui::label(QStringLiteral("v") + QLatin1String(kAppVersion), QStringLiteral("muted"), column);
    version->setAlignment(Qt::AlignCenter);
    v->addWidget(title);
    v->addWidget(m_message);
    v->addSpacing(Theme::sm);
    v->addWidget(m_reconnect, 0, Qt::AlignHCenter);
    v->addWidget(note);
    v->addWidget(version);
    outer->addStretch();
    outer->addWidget(column, 0, Qt::AlignHCenter);
    outer->addStretch();
    grid->addWidget(m_screen, 0, 0);

    connect(m_reconnect, &QPushButton::clicked, this, [this] {
        // The message is cleared and announced before connect is called, so every listener and the
        // redraw below already see no maintenance while the attempt runs.
        m_controller.model().maintenanceMessage.reset();
        m_controller.notify(HostChange::state);
        redraw();
        // The connection task is handed to detach and not awaited, so the click handler returns
        // without waiting for the attempt.
        detach(m_controller.connect(m_controller.model().serverUrl));
    });
    connect(&m_controller, &HostController::stateChanged, this, &MaintenanceGate::redraw);
    connect(m_stack, &QStackedWidget::currentChanged, this, &MaintenanceGate::redraw);
    redraw();
}

void MaintenanceGate::redraw() {
    const auto& message = m_controller.model().maintenanceMessage;
    QWidget* page = m_stack->currentWidget();
    // An empty stack gives no current page, which counts as a page without its own maintenance
    // view.
    const bool own = page && page->property(kOwnMaintenance).toBool();
    // Shown only when a message exists and the page does not draw its own; e.g. an empty message
    // while the home page is shown gives the screen with the default text.
    m_screen->setVisible(message.has_value() && !own);
    if (message)
        m_message->setText(message->isEmpty() ? QStringLiteral("服务器正在进行维护，请稍后再试。") : *message);
    // raise() puts the screen above its sibling, the stack, in z-order; the hidden case needs no
    // raise.
    if (m_screen->isVisible()) m_screen->raise();
}
