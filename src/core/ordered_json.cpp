/*
 * Builds compact JSON object text whose fields keep the order they were added in, by appending
 * "key":value pairs to a body buffer and adding the braces only when the text is asked for. Plain
 * values are rendered by JsonText::value, while nested OrderedJson objects and lists of them are
 * embedded as their own text, so they keep their order too; objects inside a QJsonValue come out
 * with Qt's sorted keys. The JsonText helpers escape strings and join element texts, and toObject
 * parses the finished text back through Qt.
 */
#include "core/ordered_json.h"

#include <QJsonArray>
#include <QJsonDocument>

OrderedJson::OrderedJson(const JsonFields& fields) {
    for (const auto& [key, value] : fields) add(key, value);
}

OrderedJson& OrderedJson::addText(const QString& key, const QByteArray& jsonText) {
    // A comma goes before every pair but the first, so a body with no fields stays empty and
    // text() gives "{}". Keys are not checked, so a key added twice is written twice.
    if (!m_body.isEmpty()) m_body += ',';
    JsonText::appendString(m_body, key);
    m_body += ':';
    m_body += jsonText;
    return *this;
}

OrderedJson& OrderedJson::add(const QString& key, const QJsonValue& value) { return addText(key, JsonText::value(value)); }
OrderedJson& OrderedJson::add(const QString& key, const OrderedJson& object) { return addText(key, object.text()); }
OrderedJson& OrderedJson::add(const QString& key, const QList<OrderedJson>& array) {
    return addText(key, JsonText::array(array));
}

// The body is kept without braces so addText can keep appending after text() has been read.
QByteArray OrderedJson::text() const { return '{' + m_body + '}'; }

QJsonObject OrderedJson::toObject() const { return QJsonDocument::fromJson(text()).object(); }

namespace JsonText {

void appendString(QByteArray& out, const QString& text) {
    static const char hex[] = "0123456789abcdef";
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    for (const char ch : utf8) {
        // The byte is read as unsigned so that UTF-8 continuation and lead bytes (0x80 and up)
        // pass through unchanged instead of counting as negative, and therefore below 0x20, and
        // being escaped.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

QByteArray value(const QJsonValue& value) {
    if (value.isObject()) return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray()) return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    if (value.isString()) {
        QByteArray out;
        appendString(out, value.toString());
        return out;
    }
    // Numbers, booleans and null: wrapped in an array for Qt's encoder, then unwrapped, so
    // numbers are written exactly as Qt writes them everywhere else.
    QJsonArray one;
    one.append(value);
    const QByteArray text = QJsonDocument(one).toJson(QJsonDocument::Compact);
    // This strips the brackets the array added. For example, 3.5 becomes "[3.5]", and mid(1, 5 -
    // 2) gives "3.5".
    return text.mid(1, text.size() - 2);
}

QByteArray array(const QList<QByteArray>& elements) {
    QByteArray out = "[";
    for (qsizetype i = 0; i < elements.size(); ++i) {
        if (i) out += ',';
        out += elements[i];
    }
    out += ']';
    return out;
}

QByteArray array(const QList<OrderedJson>& elements) {
    QList<QByteArray> texts;
    texts.reserve(elements.size());
    for (const OrderedJson& e : elements) texts << e.text();
    return array(texts);
}

} // namespace JsonText
