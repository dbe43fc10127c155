/*
 * Tests the server-address setting: checkServerUrl's validation and tidying, the connect page's
 * test button that probes "/update-check", its eight-second timeout, saving with a reconnect, and
 * the hint shown when the configured server is silent at start. StubServer is a loopback HTTP
 * server on QTcpServer that records each request line and answers with one fixed response built by
 * httpResponse. silentPort gives an address where nothing listens. NoServerOverride clears the
 * server environment variable for the saving test so the saved setting itself is read, and
 * restores it afterwards.
 */
#include "core/async.h"
#include "core/config.h"
#include "core/file_table.h"
#include "host/host_test_support.h"
#include "platform/words.h"
#include "ui/connect_page.h"
#include "ui_test_support.h"

#include <QLineEdit>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

namespace {

void settle(int ms = 30) { spinUntil([] { return false; }, ms); }

// A loopback HTTP server that answers every request with one fixed response (or never, when
// `response` is empty), and remembers the request lines it got.
class StubServer {
public:
    // Listening on port 0 lets the system pick a free port; url() reads the chosen port back.
    explicit StubServer(QByteArray response) : m_response(std::move(response)) {
        m_server.listen(QHostAddress::LocalHost, 0);
        // One newConnection signal can stand for several waiting sockets, so the loop drains every
        // pending connection.
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                // The socket is the connection's context object, so this handler goes away with
                // the socket; bytes can arrive in pieces, so they are accumulated per socket.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    m_pending[socket] += socket->readAll();
                    // Nothing is done until the blank line that ends the headers arrives; a
                    // request body is never read.
                    if (!m_pending[socket].contains("\r\n\r\n")) return;
                    // Records only the request line, the bytes before the first CRLF, such as the
                    // GET line the button test compares.
                    requests << QString::fromLatin1(m_pending[socket].left(m_pending[socket].indexOf("\r\n")));
                    // With an empty response the socket stays open and unanswered, which gives the
                    // timeout test a server that never replies.
                    if (m_response.isEmpty()) return;
                    socket->write(m_response);
                    // Closing after the write matches the "Connection: close" header, so the
                    // client sees the whole response and then the end of the stream.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()); }
    QStringList requests;

private:
    QByteArray m_response;
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_pending;
};

// Content-Length is the body's byte count; for example the 12-byte body "no such page" gives
// "Content-Length: 12".
QByteArray httpResponse(int status, const QByteArray& reason, const QByteArray& body) {
    return "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A loopback port where nothing listens: taken, then given back.
QString silentPort() {
    // Binding to port 0 gets a free port; closing the server leaves that port with no listener, so
    // a connection to it fails instead of hanging.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// The environment variable overrides the saved setting; these tests read the setting itself.
struct NoServerOverride {
    // Member initializers run before the constructor body, so the old value and whether it was set
    // are captured before it is unset.
    QByteArray saved = qgetenv("MIROHOST_SERVER_URL");
    bool was = qEnvironmentVariableIsSet("MIROHOST_SERVER_URL");
    NoServerOverride() { qunsetenv("MIROHOST_SERVER_URL"); }
    ~NoServerOverride() {
        // Restores the value only if it existed; a variable that was unset before stays unset.
        if (was) qputenv("MIROHOST_SERVER_URL", saved);
    }
};

} // namespace

TEST(ServerUrl, TypedAddressesAreCheckedAndTidied) {
    struct Case {
        const char* what;
        const char* typed;
        // The empty string marks a refused address, so each case checks both fields: accepted ones
        // carry no error, refused ones no url.
        const char* url;    // "" when refused
        const char* error;  // "" when accepted
    };
    const Case cases[] = {
        {"a loopback server loses its trailing slash", "http://127.0.0.1:3000/", "http://127.0.0.1:3000", ""},
        {"spaces around a pasted address are dropped", "  https://files.example.org  ", "https://files.example.org", ""},
        {"a server under a path behind a proxy keeps the path", "https://example.org/corvina/", "https://example.org/corvina", ""},
        {"the scheme may be written in capitals", "HTTP://nas.local:3000", "http://nas.local:3000", ""},
        {"nothing typed", "   ", "", "请填写服务器地址"},
        {"no scheme", "127.0.0.1:3000", "", "服务器地址须以 http:// 或 https:// 开头"},
        {"another scheme", "ftp://nas.local", "", "服务器地址须以 http:// 或 https:// 开头"},
        {"a WebSocket address", "ws://nas.local:3000", "", "服务器地址须以 http:// 或 https:// 开头"},
        {"a scheme without a host", "http://", "", "服务器地址缺少主机名"},
        {"a path without a host", "http:///update-check", "", "服务器地址缺少主机名"},
        {"a query would swallow the paths appended to it", "http://nas.local/?a=1", "", "服务器地址不能带 ? 或 # 部分"},
        {"a fragment likewise", "http://nas.local/#download", "", "服务器地址不能带 ? 或 # 部分"},
    };
    for (const Case& c : cases) {
        const ServerUrlInput got = checkServerUrl(QString::fromUtf8(c.typed));
        EXPECT_EQ(got.url, QString::fromUtf8(c.url)) << c.what;
        EXPECT_EQ(got.error, QString::fromUtf8(c.error)) << c.what;
    }
    // Broken hosts and ports are refused with the parser's reason.
    for (const char* typed : {"http://nas local:3000", "http://nas.local:99999", "http://[::1"}) {
        const ServerUrlInput got = checkServerUrl(QString::fromUtf8(typed));
        EXPECT_TRUE(got.url.isEmpty()) << typed;
        EXPECT_TRUE(got.error.startsWith("服务器地址")) << typed << " " << got.error.toStdString();
    }
}

// "测试连接" asks "/update-check" on the typed address, without blocking the window, and says what it found.
TEST(ServerSetting, TestButtonSaysWhatAnswered) {
    Host h;
    RecordingEnv r;
    // The expected result line is built from this body: latest "1.3" and needUpdate true become
    // the version and the needs-upgrade wording.
    StubServer service(httpResponse(200, "OK", R"({"latest":"1.3","needUpdate":true,"urgent":false,"force":false,"notes":""})"));
    StubServer website(httpResponse(404, "Not Found", "no such page"));
    StubServer broken(httpResponse(200, "OK", "<html>router login</html>"));
    const QString nothing = silentPort();
    struct Case {
        const char* what;
        QString typed;
        QString result;
        bool failed;
        // The stub expected to receive the probe, or null when the address is refused before any
        // request is sent.
        StubServer* asked;
    };
    const Case cases[] = {
        {"the service answers with its version", service.url() + "/", "连接成功：服务器已应答，最新版本 v1.3，本机需要升级", false, &service},
        {"a web server that is not the service", website.url(), "服务器有应答，但不像 Corvina 服务（HTTP 404）", true, &website},
        {"a page that is not the update check's JSON", broken.url(), "服务器有应答，但不像 Corvina 服务（HTTP 200，不是升级检查的应答）", true, &broken},
        {"a malformed address is refused before any request", "nas.local:3000", "服务器地址须以 http:// 或 https:// 开头", true, nullptr},
    };
    ConnectPage page(h.controller, r.env);
    page.show();
    for (const Case& c : cases) {
        page.serverField()->setText(c.typed);
        page.serverTestButton()->click();
        // Waiting for the exact text shows the click returned at once and the answer arrived later
        // through the event loop.
        ASSERT_TRUE(spinUntil([&] { return page.serverResult()->text() == c.result; })) << c.what << ": " << page.serverResult()->text().toStdString();
        // objectName selects the style: "error" for any failure, "muted" for success.
        EXPECT_EQ(page.serverResult()->objectName(), c.failed ? "error" : "muted") << c.what;
        EXPECT_TRUE(page.serverTestButton()->isEnabled()) << c.what;
        // The probe is a GET of "/update-check" with platform and version in the query; each stub
        // must see exactly this one line.
        if (c.asked) EXPECT_EQ(c.asked->requests, QStringList{"GET /update-check?platform=desktop&version=1.2 HTTP/1.1"}) << c.what;
    }
    // Each stub was asked once over the whole loop, so the malformed address sent no request
    // anywhere.
    for (const StubServer* s : {&service, &website, &broken}) EXPECT_EQ(s->requests.size(), 1);

    // Nothing listening: the network's own reason.
    page.serverField()->setText(nothing);
    page.serverTestButton()->click();
    ASSERT_TRUE(spinUntil([&] { return page.serverResult()->text().startsWith("连接失败："); })) << page.serverResult()->text().toStdString();
    // Longer than the prefix: the network's reason follows it.
    EXPECT_GT(page.serverResult()->text().size(), QString("连接失败：").size());
    EXPECT_EQ(page.serverResult()->objectName(), "error");
    // Testing an address changes nothing: the host keeps its server until "保存".
    EXPECT_EQ(page.serverUrl(), r.env.serverUrl);
    // No connect attempt: testing an address leaves the running host untouched.
    EXPECT_EQ(h.link->connects, 0);
}

TEST(ServerSetting, AServerThatNeverAnswersIsGivenUpAfterEightSeconds) {
    Host h;
    RecordingEnv r;
    // Braces pass an empty QByteArray, so this stub records the request but never answers.
    StubServer mute{QByteArray()};
    ConnectPage page(h.controller, r.env);
    page.serverField()->setText(mute.url());
    page.serverTestButton()->click();
    // The question runs while the window goes on: the page says it is asking and the button waits.
    ASSERT_TRUE(spinUntil([&] { return mute.requests.size() == 1; }));
    EXPECT_EQ(page.serverResult()->text(), "正在连接 " + mute.url() + " ...");
    EXPECT_FALSE(page.serverTestButton()->isEnabled());
    // The timeout runs on the host's fake clock: 7,999 ms is still inside the limit, and one more
    // ms reaches 8,000 ms, the eight seconds named in the failure text.
    h.clock.advance(7'999);
    settle();
    EXPECT_FALSE(page.serverTestButton()->isEnabled());
    h.clock.advance(1);
    ASSERT_TRUE(spinUntil([&] { return page.serverTestButton()->isEnabled(); }));
    EXPECT_EQ(page.serverResult()->text(), "连接失败：8 秒内无应答");
}

// "保存" keeps the address in the settings for the next start and moves the running host to it.
TEST(ServerSetting, SavingKeepsTheAddressAndReconnectsThere) {
    Host h;
    // The override variable is cleared before the page and the saves run, so every read below sees
    // the settings file.
    NoServerOverride noEnv;
    RecordingEnv r;
    // The save callback writes the real settings file, so the file and AppConfig can be checked
    // afterwards.
    r.env.saveServerUrl = [](const QString& url) { return AppConfig::saveServerUrl(url); };
    ConnectPage page(h.controller, r.env);
    QStringList announced;
    QObject::connect(&page, &ConnectPage::serverUrlChanged, &page, [&](const QString& url) { announced << url; });
    // detach starts the connect coroutine without waiting for it; the spin below waits for its
    // effect instead.
    detach(page.startConnect());
    ASSERT_TRUE(spinUntil([&] { return h.link->connects == 1; }));
    h.link->listener().onRegistered("482913", false);
    ASSERT_TRUE(spinUntil([&] { return h.controller.model().state == HostState::registered; }));
    // Before any save the link uses the harness's default base address.
    EXPECT_EQ(h.link->baseUrl(), "http://127.0.0.1:3999");

    // A malformed address is refused and nothing changes.
    page.serverField()->setText("nas.local:3000");
    page.serverSaveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return page.serverResult()->text() == "服务器地址须以 http:// 或 https:// 开头"; }));
    EXPECT_TRUE(announced.isEmpty());
    // A refused address writes nothing: the settings file still has no "server/url" key.
    EXPECT_FALSE(QSettings(FileTable::settingsIniFile(), QSettings::IniFormat).contains("server/url"));

    // Surrounding spaces and the trailing slash are tidied as in checkServerUrl; the field then
    // shows the tidied form.
    page.serverField()->setText(" https://nas.example.org:8443/ ");
    page.serverSaveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return h.link->connects == 2; }));
    EXPECT_EQ(page.serverField()->text(), "https://nas.example.org:8443");
    EXPECT_EQ(page.serverResult()->text(), "已保存，正在连接新服务器...");
    // At least one dispose shows the old connection was torn down before the second connect.
    EXPECT_GE(h.link->disposes, 1) << "the old server was left first";
    EXPECT_EQ(h.link->baseUrl(), "https://nas.example.org:8443");
    EXPECT_EQ(h.controller.model().serverUrl, "https://nas.example.org:8443");
    EXPECT_EQ(announced, QStringList{"https://nas.example.org:8443"});
    // Kept: the settings file holds it, the next start reads it, and this run's configuration follows.
    EXPECT_EQ(QSettings(FileTable::settingsIniFile(), QSettings::IniFormat).value("server/url").toString(), "https://nas.example.org:8443");
    EXPECT_EQ(AppConfig::load().serverUrl, "https://nas.example.org:8443");
    EXPECT_EQ(AppConfig::current().serverUrl, "https://nas.example.org:8443");
    // The website base has no separate setting here, so it takes the server address.
    EXPECT_EQ(AppConfig::current().websiteUrl, "https://nas.example.org:8443") << "the website follows the server when not set apart";

    // The same address again is no change.
    page.serverSaveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return page.serverResult()->text() == "地址未改变"; }));
    // The pause gives any stray reconnect time to show before the connect count is checked.
    settle();
    EXPECT_EQ(h.link->connects, 2);

    // An idle host only keeps the address: "开始使用" uses it.
    h.link->listener().onRegistered("482913", false);
    ASSERT_TRUE(spinUntil([&] { return h.controller.model().state == HostState::registered; }));
    buttonIn(page, "断开")->click();
    ASSERT_TRUE(spinUntil([&] { return h.controller.model().state == HostState::idle && !page.connecting(); }));
    page.serverField()->setText("http://192.0.2.10:3000");
    page.serverSaveButton()->click();
    ASSERT_TRUE(spinUntil([&] { return page.serverResult()->text() == "已保存"; }));
    settle();
    // While idle, saving only stores the address: the connect count stays at 2 until the start
    // button is pressed.
    EXPECT_EQ(h.link->connects, 2);
    buttonIn(page, "开始使用")->click();
    ASSERT_TRUE(spinUntil([&] { return h.link->connects == 3; }));
    EXPECT_EQ(h.link->baseUrl(), "http://192.0.2.10:3000");
}

// On start the page asks the configured server; when nothing answers it says how to get one.
TEST(ServerSetting, NothingAnsweringAtStartSaysHowToGetAServer) {
    Host h;
    RecordingEnv r;
    StubServer service(httpResponse(200, "OK", R"({"latest":"1.2","needUpdate":false})"));
    // The start-up probe is switched on and pointed at a port where nothing listens, so the hint
    // must appear.
    r.env.probeServerAtStart = true;
    r.env.serverUrl = silentPort();
    {
        ConnectPage page(h.controller, r.env);
        page.show();
        ASSERT_TRUE(spinUntil([&] { return page.serverHint()->isVisibleTo(&page); }));
        const QString hint = page.serverHint()->text();
        EXPECT_TRUE(hint.startsWith(r.env.serverUrl + " 没有应答。")) << hint.toStdString();
        EXPECT_TRUE(hint.contains("「保存」")) << hint.toStdString();
        EXPECT_TRUE(hint.endsWith(Platform::words().serviceInstallHint));
        // The hint ends with the platform's install hint, and that text names the service package.
        EXPECT_TRUE(hint.contains("corvina-service"));
        // Pointed at a server that answers, the hint goes.
        page.serverField()->setText(service.url());
        page.serverSaveButton()->click();
        ASSERT_TRUE(spinUntil([&] { return service.requests.size() == 1; }));
        // The save also probes the new server; the pause lets its answer be handled before the
        // hint is checked.
        settle(100);
        EXPECT_FALSE(page.serverHint()->isVisibleTo(&page));
    }
    // A second page starts on the answering stub: its start-up probe is the stub's second request,
    // and no hint is shown.
    r.env.serverUrl = service.url();
    ConnectPage page(h.controller, r.env);
    page.show();
    ASSERT_TRUE(spinUntil([&] { return service.requests.size() == 2; }));
    settle(100);
    EXPECT_FALSE(page.serverHint()->isVisibleTo(&page));
}
