#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// A phone's "host:client-joined" as the host reads it. The server's payload is read
// tolerantly: ids, codes and tokens are only ever compared, so a value that is not text
// counts as missing.
struct PhoneJoin {
    QString clientId;  // "" when the server named none: nobody to admit, answer or kick
    QString deviceId;  // the client id when the phone gave none
    QString name;      // "手机" when the phone gave none
    std::optional<QString> activationCode;
    std::optional<QString> shareToken;
    // The server's TURN offer for this phone (as "/api/turn" gives it, without `ok`).
    std::optional<QJsonObject> turn;
    // The server's share of phones that reach their hosts directly; below 0.5 TURN is used at once.
    std::optional<double> directRate;

    static PhoneJoin fromJson(const QJsonObject& join);
};
