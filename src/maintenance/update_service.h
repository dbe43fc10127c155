#pragma once

#include "core/task_scope.h"
#include "maintenance/silent_updater.h"
#include "maintenance/update_check.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

class Clock;
class ClockTimer;

// What the update service shows. The window implements it with its dialogs; tests with a fake.
class UpdateUi {
public:
    enum class Answer { later, download };
    virtual ~UpdateUi() = default;
    // Whether there is a window to open dialogs over.
    virtual bool hasContext() const = 0;
    // The prompt for `info`; none when it was closed without an answer.
    virtual QCoro::Task<std::optional<Answer>> prompt(UpdateInfo info) = 0;
    // The error dialog "升级失败" with `message`.
    virtual void showError(const QString& message) = 0;
    // The progress dialog "正在升级", which cannot be closed by the user.
    virtual void showProgress() = 0;
    virtual void setProgress(std::optional<double> fraction, const QString& text) = 0;
    virtual void closeProgress() = 0;
};

// The update schedule and its prompts: a check at start, every 6 hours (every 5 minutes while
// the server calls the upgrade important or forced), on the server's announcements; "later"
// silences every check for a while; "立即升级" runs the silent upgrade, or opens the download
// page when the server gave no checksum. `upgradeNow` is an administrator's confirmation from a
// phone: no prompt, and every outcome that does not end the process is reported.
class UpdateService : public QObject {
    Q_OBJECT
public:
    using ResultCallback = std::function<void(bool ok, const QString& message)>;

    UpdateService(Clock& clock, std::function<QString()> baseUrl, QObject* parent = nullptr);
    ~UpdateService() override;

    // The window's dialogs; none while there is no window.
    void setUi(UpdateUi* ui) { m_ui = ui; }

    void start();
    QCoro::Task<> _checkUpdate();
    QCoro::Task<> upgradeNow(ResultCallback onResult);
    QCoro::Task<> _runSilentUpgrade(UpdateInfo info, ResultCallback onResult);
    void _showUpdateError(const QString& message);
    void openDownloadUrl(const QString& path);

    bool dialogShowing = false;
    bool upgrading = false;
    bool urgentMode = false;
    std::optional<qint64> snoozeUntil;
    // The running periodic check's period in ms, 0 when none runs.
    qint64 timerPeriodMs() const;

    static constexpr qint64 kNormalPeriodMs = 21'600'000;
    static constexpr qint64 kUrgentPeriodMs = 300'000;
    static constexpr qint64 kSnoozeForceMs = 300'000;
    static constexpr qint64 kSnoozeUrgentMs = 3'600'000;
    static constexpr qint64 kSnoozeNormalMs = 86'400'000;
    static constexpr qint64 kRepromptMs = 800;

    // ---- What the service does outside itself; the program's own unless a test sets them ----
    std::function<QCoro::Task<std::optional<UpdateInfo>>()> checker;
    std::function<QCoro::Task<bool>(UpdateInfo info, UpdatePhaseCallback onPhase, UpdateRefetch refetch)> upgrader;
    std::function<void(const QString& path)> browser;
    // Ends the process at once after the replacement script has started.
    std::function<void()> exitProcess;

private:
    void _useUrgentTimer();
    void _useNormalTimer();
    void _startTimer(qint64 periodMs);
    QCoro::Task<std::optional<UpdateInfo>> _check();

    Clock& m_clock;
    std::function<QString()> m_baseUrl;
    UpdateUi* m_ui = nullptr;
    std::unique_ptr<ClockTimer> m_timer;
    TaskScope m_tasks;  // last
};
