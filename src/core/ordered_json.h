#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

// An object's fields in a fixed order, as plain values.
using JsonFields = QList<QPair<QString, QJsonValue>>;

// The one writer of JSON whose object fields keep the order they were added in. QJsonObject
// sorts its keys; the replies phones read and the data files people and older versions read
// list their fields in a declared order, so everything with such an order is written here.
class OrderedJson {
public:
    OrderedJson() = default;
    OrderedJson(const JsonFields& fields);  // NOLINT: a field list is an ordered object

    OrderedJson& add(const QString& key, const QJsonValue& value);
    OrderedJson& add(const QString& key, const OrderedJson& object);
    OrderedJson& add(const QString& key, const QList<OrderedJson>& array);
    // A value whose compact JSON text is already written.
    OrderedJson& addText(const QString& key, const QByteArray& jsonText);

    // The compact JSON text: {"k":v,...}.
    QByteArray text() const;
    // The same object as Qt sees it (keys then sorted); for readers that do not care.
    QJsonObject toObject() const;

private:
    QByteArray m_body;
};

namespace JsonText {
// `text` as a JSON string literal (quotes, escapes; UTF-8), appended to `out`.
void appendString(QByteArray& out, const QString& text);
// One JSON value as compact text; objects inside keep Qt's (sorted) key order.
QByteArray value(const QJsonValue& value);
// A compact JSON array whose elements are already JSON texts.
QByteArray array(const QList<QByteArray>& elements);
QByteArray array(const QList<OrderedJson>& elements);
} // namespace JsonText
