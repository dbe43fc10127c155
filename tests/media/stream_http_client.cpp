/*
 * Speaks HTTP/1.1 by hand over one blocking QTcpSocket so tests can check the server's exact
 * bytes. Received bytes collect in m_pending through fill(). readHead cuts one head off the front
 * of that buffer, and readSome and readUntilClosed take body bytes from the same buffer, so bytes
 * read past one reply stay for the next call. exchange chains send, readHead and readSome under
 * one deadline.
 */
#include "stream_http_client.h"

#include <QDeadlineTimer>
#include <QHostAddress>

QByteArray HttpReply::header(const QByteArray& name) const {
    // A linear scan in the order the headers were sent, so the first of two same-named headers
    // wins.
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    return {};
}

QList<QByteArray> HttpReply::headerLines() const {
    QList<QByteArray> lines;
    for (const auto& [key, value] : headers) lines << key + ": " + value;
    return lines;
}

qint64 HttpReply::contentLength() const {
    bool ok = false;
    // A missing or non-numeric header fails toLongLong and is reported as -1, which tells it apart
    // from a real zero.
    const qint64 length = header("content-length").toLongLong(&ok);
    return ok ? length : -1;
}

HttpConnection::HttpConnection(quint16 port) : m_socket(std::make_unique<QTcpSocket>()) {
    m_socket->connectToHost(QHostAddress::LocalHost, port);
    // A failed connect is not reported here; callers see it through connected(), and send() then
    // does nothing.
    m_socket->waitForConnected(5000);
}

void HttpConnection::send(const QByteArray& bytes) {
    if (!connected()) return;
    m_socket->write(bytes);
    m_socket->waitForBytesWritten(5000);
}

// Moves what the socket has into m_pending, waiting up to `timeoutMs` for something new.
bool HttpConnection::fill(int timeoutMs) {
    // Bytes already buffered count as progress without waiting. It returns false only when nothing
    // arrives in time, which also happens once the peer has closed.
    if (m_socket->bytesAvailable() == 0 && !m_socket->waitForReadyRead(timeoutMs)) return false;
    m_pending += m_socket->readAll();
    return true;
}

HttpReply HttpConnection::readHead(int timeoutMs) {
    HttpReply reply;
    QDeadlineTimer deadline(timeoutMs);
    qsizetype end;
    // Each wait gets only the time left, at least 1 ms, so waitForReadyRead never receives 0 or
    // -1, which would mean no wait or an endless one.
    while ((end = m_pending.indexOf("\r\n\r\n")) < 0) {
        if (deadline.hasExpired() || !fill(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) {
            // On a timeout, status stays 0 and exchange treats that as no answer; closed tells a
            // dropped connection from a slow one.
            reply.closed = m_socket->state() != QAbstractSocket::ConnectedState;
            return reply;
        }
    }
    // Splitting on LF alone leaves a CR on every line but the last, so the status line is trimmed
    // and header lines are chopped below.
    const QList<QByteArray> lines = m_pending.left(end).split('\n');
    // Removes the head and its 4-byte terminator, and keeps any body bytes that came with it.
    m_pending.remove(0, end + 4);
    reply.statusLine = lines.value(0).trimmed();
    // Takes the second space-separated field, so "HTTP/1.1 206 Partial Content" gives 206 and a
    // line with no space gives 0.
    reply.status = reply.statusLine.split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].endsWith('\r') ? lines[i].chopped(1) : lines[i];
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon, or with a colon first, are skipped; names keep their case.
        if (colon > 0) reply.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return reply;
}

QByteArray HttpConnection::readSome(qint64 max, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (m_pending.size() < max && !deadline.hasExpired()) {
        if (!fill(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())))) break;
    }
    // Bytes beyond max stay buffered for the next read on this connection.
    const QByteArray out = m_pending.left(max);
    m_pending.remove(0, out.size());
    return out;
}

QByteArray HttpConnection::readUntilClosed(bool* closed, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Waits in slices of at most 200 ms so a close is noticed soon; an idle but open socket
        // keeps the loop going until the deadline.
        if (!fill(static_cast<int>(std::max<qint64>(1, std::min<qint64>(200, deadline.remainingTime()))))) {
            if (m_socket->state() != QAbstractSocket::ConnectedState) break;
        }
    }
    // Takes any bytes that arrived together with the close.
    m_pending += m_socket->readAll();
    if (closed) *closed = m_socket->state() != QAbstractSocket::ConnectedState;
    return std::exchange(m_pending, {});
}

HttpReply HttpConnection::exchange(const QByteArray& request, bool head, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    send(request);
    HttpReply reply = readHead(timeoutMs);
    if (reply.status == 0) return reply;
    // HEAD replies and replies without a Content-Length read no body, since max(0, -1) is 0.
    const qint64 length = head ? 0 : std::max<qint64>(0, reply.contentLength());
    reply.body = readSome(length, static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    // False when fewer bytes than announced arrived before the deadline.
    reply.complete = reply.body.size() == length;
    reply.closed = m_socket->state() != QAbstractSocket::ConnectedState;
    return reply;
}

bool stillServes(quint16 port, const QByteArray& target) {
    HttpConnection late(port);
    const HttpReply reply = late.exchange(httpRequest("GET", target), false, 1000);
    return reply.complete && (reply.status == 200 || reply.status == 206);
}

QByteArray httpRequest(const QByteArray& method, const QByteArray& target, const QList<QByteArray>& extraHeaders) {
    // Host is fixed to the loopback address that HttpConnection connects to.
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const QByteArray& line : extraHeaders) request += line + "\r\n";
    request += "\r\n";
    return request;
}
