#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// A Node.js helper process (a fixture server or the development service server) that
// announces its port on standard output. Killed when this object goes.
class NodeProcess {
public:
    // Starts `node script args...` from the source tree and waits for a line holding the port:
    // "PORT <n>" or any line containing "127.0.0.1:<n>". Returns false on failure.
    bool start(const QString& scriptRelativeToSource, const QStringList& args = {}, int timeoutMs = 15000);
    ~NodeProcess();
    int port() const { return m_port; }
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString output() const { return m_output; }
    void stop();

private:
    QProcess m_process;
    int m_port = 0;
    QString m_output;
};

// The source tree (for scripts and node_modules).
QString sourceDir();
// A free TCP port on 127.0.0.1 (nothing listens there right after).
int freeLoopbackPort();
