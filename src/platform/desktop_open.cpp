/*
 * Opens a folder or web address on the desktop: on Windows by starting explorer.exe detached with
 * it as argument, elsewhere through QDesktopServices with a file or web URL.
 */
#include "platform/desktop_open.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace DesktopOpen {

bool openFolder(const QString& nativePath) {
#ifdef _WIN32
    return QProcess::startDetached(QStringLiteral("explorer.exe"), {nativePath});
#else
    return QDesktopServices::openUrl(QUrl::fromLocalFile(nativePath));
#endif
}

bool openUrl(const QString& url) {
#ifdef _WIN32
    return QProcess::startDetached(QStringLiteral("explorer.exe"), {url});
#else
    return QDesktopServices::openUrl(QUrl(url));
#endif
}

} // namespace DesktopOpen
