#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>

// Plain values exchanged with the WebRTC layer. Nothing here depends on libwebrtc, so the
// rest of the program (and its tests) can use them freely.

// A failure reported by the WebRTC layer: an operation was refused, a description or
// candidate did not parse, or the connection was closed while the operation was pending.
class RtcError : public std::runtime_error {
public:
    explicit RtcError(const QString& text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromUtf8(what()); }
};

// One entry of the configuration's ICE server list, as browsers spell it.
struct RtcIceServer {
    QStringList urls;  // "stun:host:port", "turn:host:port?transport=udp", ...
    QString username;
    QString credential;

    static RtcIceServer stun(const QString& host, int port) {
        return {{QStringLiteral("stun:%1:%2").arg(host).arg(port)}, {}, {}};
    }
    bool operator==(const RtcIceServer&) const = default;
};

// A session description: `type` is "offer", "answer", "pranswer" or "rollback".
struct RtcDescription {
    QString type;
    QString sdp;
};

// A trickled ICE candidate in its browser form ("candidate:..." without "a=").
struct RtcCandidate {
    QString candidate;
    QString sdpMid;
    int sdpMLineIndex = 0;
};

// The peer connection's overall state (RTCPeerConnectionState).
enum class RtcPeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
// The ICE agent's state (RTCIceConnectionState).
enum class RtcIceState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
// A data channel's state (RTCDataChannelState).
enum class RtcChannelState { Connecting, Open, Closing, Closed };

// Lower-case names as browsers report them ("connected", "open", ...), for logs.
QString rtcStateName(RtcPeerState state);
QString rtcStateName(RtcIceState state);
QString rtcStateName(RtcChannelState state);

// The candidate pair that carries the traffic, and the kinds of its two ends
// ("host", "srflx", "prflx", "relay"; "" when a report is missing).
struct RtcSelectedPair {
    QString pairId;
    QString localCandidateType;
    QString remoteCandidateType;
    // Either end is a TURN relay, by the pair's own members or by the candidates' reports.
    bool relay = false;
};

// One statistics snapshot: every report as a JSON object with "type", "id" and the
// members of its W3C dictionary ("candidate-pair", "local-candidate", "transport", ...).
struct RtcStats {
    QList<QJsonObject> reports;

    // The pair in use. The transport names it in "selectedCandidatePairId"; that pair wins,
    // because "nominated" stays true on the pair used before an ICE restart. Without it,
    // the first "candidate-pair" whose "selected" or "nominated" is true (or the integer 1).
    std::optional<RtcSelectedPair> selectedPair() const;
    // The report with that "id", or an empty object.
    QJsonObject report(const QString& id) const;
};
