#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QTcpSocket>

#include <memory>

// A raw HTTP/1.1 client over one loopback connection, so tests see the exact status line and
// header lines the stream server sends (a high-level client would add, merge or hide some).
// Every wait is bounded.
struct HttpReply {
    bool complete = false;  // the head and the whole announced body arrived
    int status = 0;
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headers;  // as sent, in order
    QByteArray body;
    bool closed = false;  // the server closed the connection

    // The value of a header (name compared without case), or a null array.
    QByteArray header(const QByteArray& name) const;
    // "name: value" for every header, in order.
    QList<QByteArray> headerLines() const;
    qint64 contentLength() const;
};

class HttpConnection {
public:
    explicit HttpConnection(quint16 port);
    bool connected() const { return m_socket->state() == QAbstractSocket::ConnectedState; }

    // Sends `request` (complete with its blank line) and reads one response. `head`: the
    // response has no body whatever its Content-Length says.
    HttpReply exchange(const QByteArray& request, bool head = false, int timeoutMs = 10000);
    void send(const QByteArray& bytes);
    // Reads one response head only; the body is left for readSome/readUntilClosed.
    HttpReply readHead(int timeoutMs = 10000);
    // Up to `max` body bytes (fewer when the server is slow or closes).
    QByteArray readSome(qint64 max, int timeoutMs = 10000);
    // Everything until the server closes the connection; `closed` says whether it did.
    QByteArray readUntilClosed(bool* closed, int timeoutMs = 10000);
    // Keeps at most this much in the client's buffer: a client that stops reading.
    void limitReadBuffer(qint64 bytes) { m_socket->setReadBufferSize(bytes); }
    QTcpSocket& socket() { return *m_socket; }

private:
    bool fill(int timeoutMs);
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_pending;
};

// Whether a server that was stopped still serves `target` at `port`. Tests run in parallel and
// the system hands a freed port to the next server that asks, so another test's server may
// answer there; only a successful reply for the old token means ours is still up.
bool stillServes(quint16 port, const QByteArray& target);

// "GET {target} HTTP/1.1" with a Host header and the given extra header lines.
QByteArray httpRequest(const QByteArray& method, const QByteArray& target, const QList<QByteArray>& extraHeaders = {});
