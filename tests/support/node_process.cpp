/*
 * Launches a Node.js script from the source tree, reading standard output and standard error as
 * one stream. start polls that stream until a port appears or node exits. stop, which the
 * destructor also calls, first asks the process to terminate and kills it only if it is still
 * running after 3 s. freeLoopbackPort finds a port by listening briefly on port 0.
 */
#include "support/node_process.h"

#include "support/test_env.h"

#include <QRegularExpression>
#include <QTcpServer>

QString sourceDir() { return QStringLiteral(MIROHOST_SOURCE_DIR); }

int freeLoopbackPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // The server closes when the function returns, so another process could take the port before
    // the caller uses it.
    return server.serverPort();
}

bool NodeProcess::start(const QString& script, const QStringList& args, int timeoutMs) {
    // Merged channels mean a port printed on standard error also counts, and output holds both
    // streams.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start(QStringLiteral("node"), QStringList{sourceDir() + QLatin1Char('/') + script} + args);
    if (!m_process.waitForStarted(5000)) return false;
    static const QRegularExpression portLine(QStringLiteral(R"((?:PORT |127\.0\.0\.1:)(\d+))"));
    return spinUntil(
        [&] {
            m_output += QString::fromUtf8(m_process.readAll());
            const auto match = portLine.match(m_output);
            // Each round matches against all output gathered so far, so a line split across reads
            // is still found and the first announced port wins.
            if (match.hasMatch()) m_port = match.captured(1).toInt();
            // Stops early if node exits before announcing a port; m_port then stays 0 and start
            // returns false.
            return m_port > 0 || m_process.state() == QProcess::NotRunning;
        },
        timeoutMs) && m_port > 0;
}

void NodeProcess::stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

NodeProcess::~NodeProcess() { stop(); }
