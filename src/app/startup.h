#pragma once

#include <QStringList>

namespace Startup {
inline constexpr const char* kSelfTestFlag = "--webrtc-selftest";
inline constexpr const char* kConnectFlag = "--connect";
// True when any argument equals the self-test flag exactly (anywhere in the list).
bool isSelfTestChild(const QStringList& arguments);
// True when the host should connect at start, as if "开始使用" were pressed.
bool connectAtStart(const QStringList& arguments);
} // namespace Startup
