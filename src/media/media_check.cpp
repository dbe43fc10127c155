/*
 * Decides once per run whether the video player library can be used, keeps the answer in two
 * process-wide atomic flags, and logs why when it cannot. playerAvailable() runs the default check
 * on its first call. The overload that takes a check and a start function makes the decision: a
 * failed library check, a start that returns error text, or an exception all clear availability.
 * The default overload feeds it the platform's check and the platform's start of the library.
 */
#include "media/media_check.h"

#include "core/app_log.h"
#include "platform/platform.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <exception>

namespace MediaCheck {

namespace {
// Cleared by any failed check; it is read only once g_checked has been set.
std::atomic<bool> g_available{true};
std::atomic<bool> g_checked{false};
const QString kTag = QStringLiteral("media");
} // namespace

bool playerAvailable() {
    // Only the first call runs the check; later calls just read the stored result.
    if (!g_checked) initVideoPlayer();
    return g_available;
}

void initVideoPlayer() {
    // Set before the attempt, so a check that throws is not retried.
    g_checked = true;
    try {
        // This try catches exceptions thrown by Platform::checkPlayerLibrary itself, which runs
        // before the inner overload's own try.
        initVideoPlayer(Platform::checkPlayerLibrary(), [] { return Platform::initPlayerLibrary(); });
    } catch (const std::exception& e) {
        g_available = false;
        AppLog::e(kTag, QStringLiteral("影视库初始化失败，已降级禁用影视库（其余功能不受影响）"), QString::fromUtf8(e.what()));
    }
}

void initVideoPlayer(const Platform::PlayerLibraryCheck& check, const std::function<std::optional<QString>()>& start) {
    g_checked = true;
    try {
        // Reset here, so a later call with a good check and a good start makes the library
        // available again.
        g_available = true;
        if (!check.ok) {
            g_available = false;
            AppLog::e(kTag, QStringLiteral("影视库组件缺失或异常: %1（%2），已降级禁用影视库，请重新安装修复")
                                .arg(check.missingFile, QDir::toNativeSeparators(check.folder)));
            return;
        }
        // start() returns the failure's text, or an empty optional on success.
        if (const std::optional<QString> error = start()) {
            g_available = false;
            AppLog::e(kTag, QStringLiteral("影视库初始化失败，已降级禁用影视库（其余功能不受影响）"), *error);
            return;
        }
        AppLog::i(kTag, QStringLiteral("影视库组件初始化成功"));
    } catch (const std::exception& e) {
        g_available = false;
        AppLog::e(kTag, QStringLiteral("影视库初始化失败，已降级禁用影视库（其余功能不受影响）"), QString::fromUtf8(e.what()));
    }
}

} // namespace MediaCheck
