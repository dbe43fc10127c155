#pragma once

#include "core/task_scope.h"
#include "maintenance/update_service.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class HostController;
class QDialog;
class QLabel;
class QProgressBar;

// The update service's dialogs over the main window: the prompt, the progress of a silent
// upgrade and the error. Each is opened without blocking the event loop.
class UpdateDialogs final : public UpdateUi {
public:
    explicit UpdateDialogs(QWidget* window);
    ~UpdateDialogs() override;

    bool hasContext() const override { return !m_window.isNull(); }
    QCoro::Task<std::optional<Answer>> prompt(UpdateInfo info) override;
    void showError(const QString& message) override;
    void showProgress() override;
    void setProgress(std::optional<double> fraction, const QString& text) override;
    void closeProgress() override;

    // The prompt's texts, as shown.
    static QString promptTitle(const UpdateInfo& info);
    static QString promptBody(const UpdateInfo& info);
    static QString laterLabel(const UpdateInfo& info);

private:
    QPointer<QWidget> m_window;
    QPointer<QDialog> m_progress;
    QPointer<QProgressBar> m_bar;
    QPointer<QLabel> m_progressText;
    TaskScope m_tasks;  // last
};

// The program's update service for `window`: its server is the controller's (or `fallbackUrl`
// before the first connection); the controller's update check and an administrator's confirmed
// upgrade go through it, each failure of the latter reported to the server.
std::unique_ptr<UpdateService> makeUpdateService(HostController& controller, QWidget* window, QString fallbackUrl);
