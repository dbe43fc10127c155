/*
 * Drives the update schedule. start runs a check and sets a periodic Clock timer, which checks may
 * switch between the 6-hour and 5-minute periods. A check that finds an update prompts through
 * UpdateUi, and a confirmed upgrade runs silently and ends the process or falls back to the
 * download page. The flags dialogShowing, upgrading, urgentMode and snoozeUntil are shared by
 * timer checks, reprompts and upgradeNow, and keep one prompt or upgrade at a time. Every await
 * goes through m_tasks, and the checker, upgrader, browser and exitProcess hooks replace the real
 * actions when set.
 */
#include "maintenance/update_service.h"

#include "core/app_log.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/version.h"

#include <QPointer>

#include <cstdlib>

namespace {
// Used as the refetch result once the service is gone, so the upgrade step still gets a task to
// await.
QCoro::Task<std::optional<UpdateInfo>> noUpdateInfo() { co_return std::nullopt; }
} // namespace

UpdateService::UpdateService(Clock& clock, std::function<QString()> baseUrl, QObject* parent)
    : QObject(parent), m_clock(clock), m_baseUrl(std::move(baseUrl)) {}

UpdateService::~UpdateService() = default;

// Gives 0 both when no timer was made and when it is not active.
qint64 UpdateService::timerPeriodMs() const { return m_timer && m_timer->isActive() ? m_timer->interval() : 0; }

QCoro::Task<std::optional<UpdateInfo>> UpdateService::_check() {
    // A set checker replaces the network request entirely.
    if (checker) return checker();
    return checkDesktopUpdate(m_baseUrl(), m_clock);
}

void UpdateService::start() {
    // The first check runs at once and is not awaited.
    detach(_checkUpdate());
    // An existing timer is kept, so a second start does not reset an urgent period back to 6
    // hours.
    if (!m_timer) _startTimer(kNormalPeriodMs);
}

void UpdateService::_startTimer(qint64 periodMs) {
    // Assigning replaces the previous timer object, so only one periodic check is held at a time.
    m_timer = m_clock.every(periodMs, this, [this] { detach(_checkUpdate()); });
}

void UpdateService::_useUrgentTimer() {
    // The flag makes repeated urgent answers harmless: the timer is restarted only on the switch,
    // not on every 5-minute check.
    if (urgentMode) return;
    urgentMode = true;
    _startTimer(kUrgentPeriodMs);
    AppLog::i(kUpdateTag, QStringLiteral("重要升级模式：切换为每 5 分钟高频检查"));
}

void UpdateService::_useNormalTimer() {
    if (!urgentMode) return;
    urgentMode = false;
    _startTimer(kNormalPeriodMs);
    AppLog::i(kUpdateTag, QStringLiteral("服务器已无重要升级，恢复每 6 小时常规检查"));
}

QCoro::Task<> UpdateService::_checkUpdate() {
    // Checks from the timer are dropped while a prompt is open or an upgrade runs.
    if (dialogShowing || upgrading) co_return;
    // Example: "later" on an urgent update at nowMs 1,000,000 sets snoozeUntil to 4,600,000, and
    // every scheduled check before then returns here.
    if (snoozeUntil && m_clock.nowMs() < *snoozeUntil) co_return;
    auto checking = m_tasks.guard(_check());
    const std::optional<UpdateInfo> found = co_await std::move(checking);
    // A failed check changes nothing, not even the timer period.
    if (!found) co_return;
    const UpdateInfo info = *found;
    if (!info.needUpdate) {
        if (urgentMode) _useNormalTimer();
        co_return;
    }
    // The switch comes before the UI test, so the 5-minute checks go on even when there is no
    // window to prompt in.
    if (info.force || info.urgent) _useUrgentTimer();
    if (!m_ui || !m_ui->hasContext()) {
        AppLog::w(kUpdateTag, QStringLiteral("导航上下文不可用，升级弹窗被跳过"));
        co_return;
    }
    // A second check may be under way from another origin: only one prompt at a time.
    if (dialogShowing || upgrading) co_return;
    dialogShowing = true;
    auto asking = m_tasks.guard(m_ui->prompt(info));
    const std::optional<UpdateUi::Answer> answer = co_await std::move(asking);
    // Cleared before any return below, so a later check can prompt again.
    dialogShowing = false;
    if (!m_ui || !m_ui->hasContext()) co_return;
    // The prompt was closed or displaced without an answer: after 800 ms the whole check runs
    // again with fresh server data rather than reusing info.
    if (!answer) {
        AppLog::w(kUpdateTag, QStringLiteral("升级弹窗被关闭/顶掉，延迟后重新弹出"));
        auto pause = m_tasks.sleep(m_clock, kRepromptMs);
        co_await std::move(pause);
        if (dialogShowing || upgrading) co_return;
        auto again = _checkUpdate();
        co_await std::move(again);
        co_return;
    }
    if (*answer == UpdateUi::Answer::later) {
        // 5 minutes when forced, 1 hour when urgent, otherwise 24 hours; force wins when both are
        // set.
        snoozeUntil = m_clock.nowMs() + (info.force ? kSnoozeForceMs : info.urgent ? kSnoozeUrgentMs : kSnoozeNormalMs);
        co_return;
    }
    if (!info.url) co_return;
    // The silent upgrade needs a non-empty MD5; without one, the download page is opened for a
    // manual install.
    if (info.md5 && !info.md5->isEmpty()) {
        auto upgrade = _runSilentUpgrade(info, {});
        co_await std::move(upgrade);
        co_return;
    }
    openDownloadUrl(*info.url);
    _showUpdateError(QStringLiteral("服务器未提供升级包校验信息，已为你打开下载页面，请手动下载并解压覆盖程序目录"));
}

QCoro::Task<> UpdateService::upgradeNow(ResultCallback onResult) {
    // Unlike the scheduled check, it ignores snooze and open prompts; only a running upgrade stops
    // it.
    if (upgrading) co_return;
    const auto report = [&onResult](bool ok, const QString& message) {
        if (onResult) onResult(ok, message);
    };
    auto checking = m_tasks.guard(_check());
    const std::optional<UpdateInfo> info = co_await std::move(checking);
    if (!info) {
        report(false, QStringLiteral("无法连接服务器，请稍后再试"));
        co_return;
    }
    if (!info->needUpdate || !info->url) {
        report(false, QStringLiteral("当前已是最新版本，无需升级"));
        co_return;
    }
    if (info->md5 && !info->md5->isEmpty()) {
        auto upgrade = _runSilentUpgrade(*info, onResult);
        co_await std::move(upgrade);
        co_return;
    }
    openDownloadUrl(*info->url);
    report(false, QStringLiteral("服务器未提供升级包校验信息，已打开下载页面"));
}

QCoro::Task<> UpdateService::_runSilentUpgrade(UpdateInfo info, ResultCallback onResult) {
    if (upgrading) co_return;
    // Set before the first await, so a second upgrade started meanwhile returns at its first line.
    upgrading = true;
    const auto report = [&onResult](const QString& message) {
        if (onResult) onResult(false, message);
    };
    if (!m_ui || !m_ui->hasContext()) {
        upgrading = false;
        report(QStringLiteral("界面未就绪，无法执行升级"));
        co_return;
    }
    m_ui->showProgress();
    const QPointer<UpdateService> self(this);  // the callbacks are called by steps of their own
    // Progress is forwarded only while both the service and its UI still exist.
    UpdatePhaseCallback onPhase = [self](UpdatePhase, std::optional<double> fraction, const QString& text) {
        if (self && self->m_ui) self->m_ui->setProgress(fraction, text);
    };
    // The upgrade may ask for fresh server data; once the service is gone it gets none.
    UpdateRefetch refetch = [self] { return self ? self->_check() : noUpdateInfo(); };
    const QString url = info.url.value_or(QString());
    bool ok = false;
    if (upgrader) {
        auto running = m_tasks.guard(upgrader(info, onPhase, refetch));
        ok = co_await std::move(running);
    } else {
        SilentUpgradeSetup setup = SilentUpgradeSetup::forThisProgram(m_baseUrl(), m_clock);
        setup.scope = &m_tasks;
        auto running = m_tasks.guard(runSilentUpgrade(std::move(setup), url, info.md5, onPhase, refetch));
        ok = co_await std::move(running);
    }
    // If the window went away during the run, the result is not acted on: the flag is cleared and
    // the caller is told to handle it by hand.
    if (!m_ui || !m_ui->hasContext()) {
        upgrading = false;
        report(QStringLiteral("升级执行异常，请到电脑前手动处理"));
        co_return;
    }
    m_ui->closeProgress();
    if (ok) {
        AppLog::i(kUpdateTag, QStringLiteral("静默升级成功，主程序退出"));
        // upgrading stays true on this path, so nothing else starts while the process ends.
        if (exitProcess) {
            exitProcess();
        } else {
            // The replacement waits for this process: nothing else is shut down first.
            AppLog::instance().flushBlocking(2000);
            // _Exit skips destructors and atexit handlers; flushBlocking waits up to 2000 ms so
            // the success line reaches the log first.
            std::_Exit(0);
        }
        co_return;
    }
    upgrading = false;
    report(QStringLiteral("自动升级失败，请到电脑前手动处理"));
    openDownloadUrl(url);
    _showUpdateError(QStringLiteral("自动升级失败，已为你打开下载页面，请手动下载并解压覆盖程序目录"));
}

void UpdateService::_showUpdateError(const QString& message) {
    if (m_ui && m_ui->hasContext()) m_ui->showError(message);
}

void UpdateService::openDownloadUrl(const QString& path) {
    // A set browser hook receives the bare path, not the joined URL.
    if (browser) {
        browser(path);
        return;
    }
    ::openDownloadUrl(m_baseUrl(), path);
}
