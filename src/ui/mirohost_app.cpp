#include "ui/mirohost_app.h"

#include "core/clock.h"
#include "host/host_controller.h"
#include "ui/connect_page.h"
#include "ui/window_shell.h"

#include <QFileDialog>

MirohostApp::MirohostApp(WindowShell& shell, QString serverUrl, QObject* parent)
    : QObject(parent), m_controller(std::make_unique<HostController>(Clock::system())) {
    m_controller->fileBrowser().setFolderPicker(
        [] { return QFileDialog::getExistingDirectory(nullptr, QStringLiteral("选择共享目录")); });
    m_connectPage = new ConnectPage(*m_controller, std::move(serverUrl));
    shell.setPage(m_connectPage);
}

MirohostApp::~MirohostApp() = default;
