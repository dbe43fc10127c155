/*
 * Builds the configuration in layers: compiled defaults, then settings.ini, then environment
 * variables, where a non-blank later value wins; the URLs then lose one trailing slash. current()
 * keeps one process-wide copy behind a mutex, saveServerUrl writes the server URL to the file and
 * to that copy, and checkServerUrl vets a typed address before it is saved.
 */
#include "core/config.h"

#include "core/file_table.h"

#include <QSettings>
#include <QUrl>

#include <mutex>
#include <optional>

namespace {

QStringList hostList(const QString& text) {
    QStringList out;
    // Splitting skips empty parts and trimming drops blank ones, so "a, ,b" gives ["a", "b"].
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString host = part.trimmed();
        if (!host.isEmpty()) out << host;
    }
    return out;
}

// Exactly two hosts per port; a shorter list repeats its last entry.
QStringList twoHosts(QStringList hosts, const QStringList& fallback) {
    // An empty list keeps the defaults; ["x"] becomes ["x", "x"] and a list of three keeps its
    // first two.
    if (hosts.isEmpty()) return fallback;
    while (hosts.size() < 2) hosts << hosts.last();
    return hosts.mid(0, 2);
}

void apply(QString& target, const QString& value) {
    // A blank or whitespace-only value leaves the default in place; any other value is stored
    // trimmed.
    if (!value.trimmed().isEmpty()) target = value.trimmed();
}

std::mutex g_mutex;
// Stays empty until current() or saveServerUrl first loads it.
std::optional<AppConfig> g_current;

} // namespace

QString withoutTrailingSlash(const QString& url) {
    return url.endsWith(QLatin1Char('/')) ? url.chopped(1) : url;
}

AppConfig AppConfig::load(const QString& iniPath) {
    AppConfig c;
    QSettings ini(iniPath.isEmpty() ? FileTable::settingsIniFile() : iniPath, QSettings::IniFormat);
    auto setting = [&](const char* key) { return ini.value(QLatin1String(key)).toString(); };
    // The environment wins only when it is not blank; apply trims whatever is chosen.
    auto envOr = [](const char* name, const QString& fallback) {
        const QString v = qEnvironmentVariable(name);
        return v.trimmed().isEmpty() ? fallback : v;
    };

    apply(c.serverUrl, envOr("MIROHOST_SERVER_URL", setting("server/url")));
    apply(c.websiteUrl, envOr("MIROHOST_WEBSITE_URL", setting("website/url")));
    // QSettings may read an unquoted comma list as a string list, so it is joined back and parsed
    // by hostList exactly like the environment value.
    c.stunHosts19302 = twoHosts(hostList(envOr("MIROHOST_STUN_HOSTS_19302", ini.value("stun/hosts19302").toStringList().join(','))), c.stunHosts19302);
    c.stunHosts3478 = twoHosts(hostList(envOr("MIROHOST_STUN_HOSTS_3478", ini.value("stun/hosts3478").toStringList().join(','))), c.stunHosts3478);
    apply(c.doubanUrl, envOr("MIROHOST_DOUBAN_URL", setting("douban/url")));
    apply(c.doubanMovieUrl, envOr("MIROHOST_DOUBAN_MOVIE_URL", setting("douban/movieUrl")));
    apply(c.doubanImageDomain, envOr("MIROHOST_DOUBAN_IMAGE_DOMAIN", setting("douban/imageDomain")));
    apply(c.doubanImageUrl, envOr("MIROHOST_DOUBAN_IMAGE_URL", setting("douban/imageUrl")));

    c.serverUrl = withoutTrailingSlash(c.serverUrl);
    // Decided after both layers: only when neither the file nor the environment gave a website
    // does it track the server.
    c.websiteFollowsServer = c.websiteUrl.isEmpty();
    c.websiteUrl = c.websiteFollowsServer ? c.serverUrl : withoutTrailingSlash(c.websiteUrl);
    c.doubanUrl = withoutTrailingSlash(c.doubanUrl);
    c.doubanMovieUrl = withoutTrailingSlash(c.doubanMovieUrl);
    c.doubanImageUrl = withoutTrailingSlash(c.doubanImageUrl);
    return c;
}

const AppConfig& AppConfig::current() {
    std::lock_guard lock(g_mutex);
    if (!g_current) g_current = load();
    return *g_current;
}

void AppConfig::reloadForTests() {
    std::lock_guard lock(g_mutex);
    // The next current() reads the file and environment again.
    g_current.reset();
}

bool AppConfig::saveServerUrl(const QString& url, const QString& iniPath) {
    QSettings ini(iniPath.isEmpty() ? FileTable::settingsIniFile() : iniPath, QSettings::IniFormat);
    ini.setValue(QStringLiteral("server/url"), url);
    ini.sync();
    {
        // The pages and areas that read the configuration afterwards (the administrator QR's website,
        // the self-test's STUN host, log uploads) follow the new server at once.
        std::lock_guard lock(g_mutex);
        // Without a cached copy yet, the file just written is loaded first, then the new URL is
        // placed in it as given.
        if (!g_current) g_current = load(iniPath);
        g_current->serverUrl = url;
        if (g_current->websiteFollowsServer) g_current->websiteUrl = url;
    }
    // The cached copy is updated even when the write failed; only the return value reports it.
    return ini.status() == QSettings::NoError;
}

ServerUrlInput checkServerUrl(const QString& text) {
    const QString typed = text.trimmed();
    if (typed.isEmpty()) return {QString(), QStringLiteral("请填写服务器地址")};
    const QUrl url(typed, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The scheme is checked first, so "example.com" gets the http/https message rather than a
    // parse error.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return {QString(), QStringLiteral("服务器地址须以 http:// 或 https:// 开头")};
    if (!url.isValid()) return {QString(), QStringLiteral("服务器地址无效：") + url.errorString()};
    if (url.host().isEmpty()) return {QString(), QStringLiteral("服务器地址缺少主机名")};
    // Paths are appended to the base as text: a query or fragment would swallow them.
    if (url.hasQuery() || url.hasFragment()) return {QString(), QStringLiteral("服务器地址不能带 ? 或 # 部分")};
    QString tidy = url.toString();
    while (tidy.endsWith(QLatin1Char('/'))) tidy.chop(1);
    return {tidy, QString()};
}
