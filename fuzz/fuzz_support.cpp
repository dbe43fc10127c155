#include "fuzz_support.h"

#include "core/app_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

void fuzzSetUp(int* argc, char*** argv) {
    // In memory when the machine has a tmpfs: the data files are saved with fsync, which on a
    // disk would make the waiting, not the reading, the cost of each input.
    const QString base = QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    static QTemporaryDir home(base + QStringLiteral("/mirohost-fuzz-XXXXXX"));
    const QByteArray root = home.path().toUtf8();
    qputenv("HOME", root);
    qputenv("XDG_CONFIG_HOME", root + "/.config");
    qputenv("XDG_DATA_HOME", root + "/.local/share");
    qputenv("XDG_CACHE_HOME", root + "/.cache");
    qputenv("XDG_PICTURES_DIR", root + "/Pictures");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt keeps references to both for the life of the application object.
    static QCoreApplication app(*argc, *argv);
    AppLog::instance().setConsoleEnabled(false);
}

void fuzzFail(const char* what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
}
