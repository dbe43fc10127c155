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
