#pragma once

#include <QString>
#include <QStringList>

// Settings the program leaves to its installation: read from settings.ini in the settings
// folder, each overridable by an environment variable (listed in the README).
struct AppConfig {
    // Service server base URL, without a trailing "/".          MIROHOST_SERVER_URL
    QString serverUrl = QStringLiteral("http://127.0.0.1:3000");
    // Product website base URL (share links, administrator QR). MIROHOST_WEBSITE_URL
    // Defaults to the service server, which serves the download page.
    QString websiteUrl;
    // Public STUN hosts: two on port 19302, two on port 3478.   MIROHOST_STUN_HOSTS_19302 / MIROHOST_STUN_HOSTS_3478
    QStringList stunHosts19302 = {QStringLiteral("stun.l.google.com"), QStringLiteral("stun1.l.google.com")};
    QStringList stunHosts3478 = {QStringLiteral("stun.miwifi.com"), QStringLiteral("stun.qq.com")};
    // Douban's sites and image domain (image hosts are "img{n}.{domain}").
    QString doubanUrl = QStringLiteral("https://www.douban.com");             // MIROHOST_DOUBAN_URL
    QString doubanMovieUrl = QStringLiteral("https://movie.douban.com");      // MIROHOST_DOUBAN_MOVIE_URL
    QString doubanImageDomain = QStringLiteral("doubanio.com");               // MIROHOST_DOUBAN_IMAGE_DOMAIN
    // Where the image hosts are reached: empty for the hosts themselves; otherwise a base URL that
    // stands in for them, a cover "https://img1.{domain}/view/..." being fetched from
    // "{base}/img1.{domain}/view/..." (a Douban stand-in on loopback for tests and demos).
    QString doubanImageUrl;                                                    // MIROHOST_DOUBAN_IMAGE_URL
    // The website URL was not given: it goes where the service server goes.
    bool websiteFollowsServer = true;

    // settings.ini from `iniPath` ("" = the settings folder's), then the environment.
    static AppConfig load(const QString& iniPath = {});
    // The process-wide configuration, loaded on first use.
    static const AppConfig& current();
    static void reloadForTests();
    // The service server chosen on the start page (checked by checkServerUrl): kept in settings.ini
    // for the next start and the process's from now on. False when the file cannot be written.
    static bool saveServerUrl(const QString& url, const QString& iniPath = {});
};

// A typed service server address as the host can use it: an http or https URL with a host, no
// query or fragment, without the trailing "/" (`url`), or why it is not one (`error`, shown as is).
struct ServerUrlInput {
    QString url;
    QString error;
};
ServerUrlInput checkServerUrl(const QString& text);

// One trailing "/" removed.
QString withoutTrailingSlash(const QString& url);
