#include "media/media_check.h"
#include "platform/linux/linux_api.h"
#include "platform/platform.h"
#include "support/test_env.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {
int* counter(const char* name) {
    void* handle = ::dlopen(FAKE_MPV_PATH, RTLD_NOW | RTLD_NOLOAD);
    return handle ? static_cast<int*>(::dlsym(handle, name)) : nullptr;
}
} // namespace

// The player library through the loader: the first name that loads and has the player API,
// then one player created, initialised and destroyed through it.
TEST(PlayerCheckTest, LoadsTheFirstLibraryWithThePlayerApi) {
    const std::string fake = FAKE_MPV_PATH;
    // A library without the API (the C library) is passed over.
    const linuxapi::MpvProbe found = linuxapi::probeMpv({"/nonexistent/libmpv.so.2", "libc.so.6", fake}, false);
    EXPECT_EQ(found.loaded, fake);
    EXPECT_FALSE(found.error);

    const linuxapi::MpvProbe none = linuxapi::probeMpv({"/nonexistent/libmpv.so.2", "libc.so.6"}, true);
    EXPECT_EQ(none.loaded, "");
    EXPECT_TRUE(none.error);

    const linuxapi::MpvProbe started = linuxapi::probeMpv({fake}, true);
    EXPECT_FALSE(started.error) << *started.error;
    int* created = counter("fake_mpv_created");
    int* destroyed = counter("fake_mpv_destroyed");
    int* result = counter("fake_mpv_init_result");
    ASSERT_TRUE(created && destroyed && result) << "kept loaded after a good start";
    // (Counted over the process: a repeated run finds earlier starts.)
    const int before = *created - 1;
    EXPECT_GE(before, 0);
    EXPECT_EQ(*destroyed, *created);

    // A player that fails to start is still destroyed, and the failure is told.
    *result = -3;
    const linuxapi::MpvProbe failed = linuxapi::probeMpv({fake}, true);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(*failed.error, "mpv_initialize: -3 fake failure");
    EXPECT_EQ(*created, before + 2);
    EXPECT_EQ(*destroyed, before + 2);
    *result = 0;
}

// Each outcome of the start-up check, on libraries the test names: none found, one that does not start, the fake one.
TEST(PlayerCheckTest, EachOutcomeOfTheStartUpCheck) {
    const auto checkOf = [](const std::vector<std::string>& names) {
        const linuxapi::MpvProbe probe = linuxapi::probeMpv(names, false);
        return probe.loaded.empty() ? Platform::PlayerLibraryCheck{false, QString::fromStdString(names.front()), QStringLiteral("loader path")}
                                    : Platform::PlayerLibraryCheck{true, {}, {}};
    };
    const auto startOf = [](const std::vector<std::string>& names) {
        return [names]() -> std::optional<QString> {
            const linuxapi::MpvProbe probe = linuxapi::probeMpv(names, true);
            return probe.error ? std::optional<QString>(QString::fromStdString(*probe.error)) : std::nullopt;
        };
    };
    {
        const std::vector<std::string> missing = {"/nonexistent/libmpv.so.2", "libc.so.6"};
        LogCapture log;
        MediaCheck::initVideoPlayer(checkOf(missing), startOf(missing));
        EXPECT_TRUE(log.contains("[E][media] 影视库组件缺失或异常: /nonexistent/libmpv.so.2（loader path），已降级禁用影视库，请重新安装修复"))
            << log.lines().join('\n').toStdString();
        EXPECT_FALSE(MediaCheck::playerAvailable());
    }
    const std::vector<std::string> fake = {FAKE_MPV_PATH};
    int* result = nullptr;
    {
        ASSERT_FALSE(linuxapi::probeMpv(fake, true).error);  // loaded and kept, so its counters can be reached
        result = counter("fake_mpv_init_result");
        ASSERT_TRUE(result);
        *result = -3;
        LogCapture log;
        MediaCheck::initVideoPlayer(checkOf(fake), startOf(fake));
        *result = 0;
        EXPECT_TRUE(log.contains("[E][media] 影视库初始化失败，已降级禁用影视库（其余功能不受影响） | 异常: mpv_initialize: -3 fake failure"))
            << log.lines().join('\n').toStdString();
        EXPECT_FALSE(MediaCheck::playerAvailable());
    }
    LogCapture log;
    MediaCheck::initVideoPlayer(checkOf(fake), startOf(fake));
    EXPECT_TRUE(log.contains("[I][media] 影视库组件初始化成功"));
    EXPECT_TRUE(MediaCheck::playerAvailable());
}

// On this machine's loader path: without libmpv the wall goes on and the player is off.
TEST(PlayerCheckTest, StartUpCheckDisablesThePlayerWithoutLibmpv) {
    const bool present = Platform::checkPlayerLibrary().ok;
    LogCapture log;
    MediaCheck::initVideoPlayer();
    if (present) {
        EXPECT_TRUE(log.contains(QStringLiteral("[I][media] 影视库组件初始化成功")));
        EXPECT_TRUE(MediaCheck::playerAvailable());
    } else {
        EXPECT_TRUE(log.contains(QStringLiteral("[E][media] 影视库组件缺失或异常: libmpv.so.2（loader path），已降级禁用影视库，请重新安装修复")));
        EXPECT_FALSE(MediaCheck::playerAvailable());
    }
}
