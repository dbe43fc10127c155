#include "app/startup.h"

namespace Startup {

bool isSelfTestChild(const QStringList& arguments) {
    // Arguments after the program name only; compared exactly, so a capitalised flag is
    // an ordinary argument.
    return arguments.mid(1).contains(QLatin1String(kSelfTestFlag), Qt::CaseSensitive);
}

bool connectAtStart(const QStringList& arguments) {
    return arguments.mid(1).contains(QLatin1String(kConnectFlag), Qt::CaseSensitive);
}

} // namespace Startup
