/*
 * Turns the three WebRTC state enums into the lower-case names browsers use, and reads a
 * statistics snapshot. `report` finds one report by id. `selectedPair` first takes the pair that a
 * transport report names, then falls back to a pair flagged as selected or nominated. It then
 * fills in each end's kind from the pair's own members or, failing that, from the candidate report
 * the pair points to, and sets the relay flag from all four sources.
 */
#include "net/rtc/rtc_types.h"

#include <QJsonValue>

QString rtcStateName(RtcPeerState state) {
    switch (state) {
    case RtcPeerState::New: return QStringLiteral("new");
    case RtcPeerState::Connecting: return QStringLiteral("connecting");
    case RtcPeerState::Connected: return QStringLiteral("connected");
    case RtcPeerState::Disconnected: return QStringLiteral("disconnected");
    case RtcPeerState::Failed: return QStringLiteral("failed");
    case RtcPeerState::Closed: return QStringLiteral("closed");
    }
    // Every enumerator returns inside the switch, so this empty string is reached only by a value
    // outside the enum, such as one cast from an integer.
    return {};
}

QString rtcStateName(RtcIceState state) {
    switch (state) {
    case RtcIceState::New: return QStringLiteral("new");
    case RtcIceState::Checking: return QStringLiteral("checking");
    case RtcIceState::Connected: return QStringLiteral("connected");
    case RtcIceState::Completed: return QStringLiteral("completed");
    case RtcIceState::Disconnected: return QStringLiteral("disconnected");
    case RtcIceState::Failed: return QStringLiteral("failed");
    case RtcIceState::Closed: return QStringLiteral("closed");
    }
    return {};
}

QString rtcStateName(RtcChannelState state) {
    switch (state) {
    case RtcChannelState::Connecting: return QStringLiteral("connecting");
    case RtcChannelState::Open: return QStringLiteral("open");
    case RtcChannelState::Closing: return QStringLiteral("closing");
    case RtcChannelState::Closed: return QStringLiteral("closed");
    }
    return {};
}

namespace {

// Browsers and libwebrtc disagree on how a flag is written: true, or 1.
bool isSet(const QJsonValue& value) {
    if (value.isBool()) return value.toBool();
    // A bool is taken as it is. A number counts only when it is exactly 1.0, so 0, 2 and the
    // string "true" all read as unset.
    return value.isDouble() && value.toDouble() == 1.0;
}

bool isPair(const QJsonObject& report) { return report.value(QLatin1String("type")).toString() == QLatin1String("candidate-pair"); }

} // namespace

// A linear scan in list order, so with duplicate ids the first report wins. An empty `id` also
// matches a report with no "id" member, because a missing QJsonValue converts to an empty string.
QJsonObject RtcStats::report(const QString& id) const {
    for (const QJsonObject& r : reports)
        if (r.value(QLatin1String("id")).toString() == id) return r;
    return {};
}

std::optional<RtcSelectedPair> RtcStats::selectedPair() const {
    // Points into `reports`, which this const method never changes, so it stays valid until the
    // result is built.
    const QJsonObject* pair = nullptr;
    for (const QJsonObject& r : reports) {
        if (r.value(QLatin1String("type")).toString() != QLatin1String("transport")) continue;
        const QString id = r.value(QLatin1String("selectedCandidatePairId")).toString();
        if (id.isEmpty()) continue;
        // This inner loop has no break, so if several pairs share the id, the last one is kept.
        for (const QJsonObject& p : reports)
            if (isPair(p) && p.value(QLatin1String("id")).toString() == id) pair = &p;
        // The first transport whose named pair exists ends the search. A transport that names a
        // missing pair is skipped, and the next transport is tried.
        if (pair) break;
    }
    if (!pair) {
        for (const QJsonObject& p : reports) {
            // Taken in list order: the first flagged pair wins, even if a later pair is the one
            // actually carrying traffic.
            if (isPair(p) && (isSet(p.value(QLatin1String("selected"))) || isSet(p.value(QLatin1String("nominated"))))) {
                pair = &p;
                break;
            }
        }
    }
    if (!pair) return std::nullopt;

    // Some stacks put the kinds on the pair itself; libwebrtc only names the candidates,
    // whose reports then tell.
    auto member = [&](const char* name) { return pair->value(QLatin1String(name)).toString(); };
    // Only a local-candidate or remote-candidate report with that id counts. An empty or unknown
    // id gives an empty kind.
    auto reportKind = [&](const QString& id) {
        for (const QJsonObject& r : reports) {
            const QString type = r.value(QLatin1String("type")).toString();
            if (r.value(QLatin1String("id")).toString() == id &&
                (type == QLatin1String("local-candidate") || type == QLatin1String("remote-candidate")))
                return r.value(QLatin1String("candidateType")).toString();
        }
        return QString();
    };
    const QString pairLocal = member("localCandidateType"), pairRemote = member("remoteCandidateType");
    const QString reportLocal = reportKind(member("localCandidateId"));
    const QString reportRemote = reportKind(member("remoteCandidateId"));
    const auto relay = QLatin1String("relay");

    RtcSelectedPair result;
    result.pairId = member("id");
    // The pair's own member wins over the report. For example, a pair saying "host" while its
    // local candidate report says "srflx" yields "host".
    result.localCandidateType = pairLocal.isEmpty() ? reportLocal : pairLocal;
    result.remoteCandidateType = pairRemote.isEmpty() ? reportRemote : pairRemote;
    // All four values are checked, so in the example above a "relay" in a candidate report still
    // sets the flag, even though the kind shown comes from the pair.
    result.relay = pairLocal == relay || pairRemote == relay || reportLocal == relay || reportRemote == relay;
    return result;
}
