#include "media/wall_names.h"

#include "media/ecma_regex.h"

#include <QRegularExpression>

namespace {

// Compiled once per thread: scans clean names on a worker while the event loop may clean
// one too.
struct Patterns {
    QRegularExpression year = EcmaRegex::compile(QStringLiteral("(19\\d{2}|20\\d{2})"));
    QRegularExpression brackets = EcmaRegex::compile(QStringLiteral("[\\[\\(（【][^\\]\\)）】]*[\\]\\)）】]"));
    QRegularExpression titleMarks = EcmaRegex::compile(QStringLiteral("[《》]"));
    QRegularExpression releaseTags = EcmaRegex::compile(
        QStringLiteral("\\b(1080[pi]|720[pi]|2160[pi]|4k|8k|hdr1?0?|dv|x26[45]|hevc|avc|h\\.?26[45]|bd|bdrip|web-?dl|webrip|"
                       "blu-?ray|hdrip|hdtv|remux|uhd|10bit|multisub|multi-?audio|chs|cht|gb|big5|chinese|mandarin|complete|"
                       "fullhd|prores|atmos|truehd|dts)\\b|\\b[\\w.-]+\\.(?:com|net|org|cc|tv)\\b"),
        true);
    QRegularExpression chineseTags =
        EcmaRegex::compile(QStringLiteral("国语|中英双字|中字|英字|双字|更多资源|中文字幕|国粤双语|简中|繁中"));
    QRegularExpression episode =
        EcmaRegex::compile(QStringLiteral("(s\\d{1,2}e\\d{1,2}|第\\s*\\d+\\s*[集话期]|ep\\s*\\d+|[（(]?\\d{1,3}\\s*[集话][）)]?)"), true);
    QRegularExpression separators = EcmaRegex::compile(QStringLiteral("[._\\-—·:：,，]"));
    QRegularExpression spaces = EcmaRegex::compile(QStringLiteral("\\s+"));
    QRegularExpression camera = EcmaRegex::compile(QStringLiteral("^(vid|img|pxl|screenshot)"), true);
};

const Patterns& patterns() {
    thread_local const Patterns p;
    return p;
}

const QString kBlank = QStringLiteral(" ");

// Cheap looks at the text that tell when a pattern cannot match, so most names skip most
// patterns (a scan cleans every name of the library).
bool hasAny(QStringView text, QStringView chars) {
    for (const QChar c : text)
        if (chars.contains(c)) return true;
    return false;
}
bool hasDigit(QStringView text) {
    for (const QChar c : text)
        if (c >= u'0' && c <= u'9') return true;
    return false;
}
// Every Chinese release tag starts with a CJK ideograph.
bool hasIdeograph(QStringView text) {
    for (const QChar c : text)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    return false;
}
const QString kOpenBrackets = QStringLiteral("[(（【");
const QString kTitleMarks = QStringLiteral("《》");
const QString kSeparators = QStringLiteral("._-—·:：,，");

} // namespace

std::pair<QString, std::optional<QString>> cleanWallName(const QString& fileName) {
    const Patterns& p = patterns();
    const qsizetype dot = fileName.lastIndexOf(u'.');
    QString text = dot > 0 ? fileName.left(dot) : fileName;

    std::optional<QString> year;
    const QRegularExpressionMatch m = p.year.match(text);
    if (m.hasMatch()) {
        year = m.captured(0);
        text.replace(*year, kBlank);
    }
    if (hasAny(text, kOpenBrackets)) text.replace(p.brackets, kBlank);
    if (hasAny(text, kTitleMarks)) text.replace(p.titleMarks, kBlank);
    text.replace(p.releaseTags, kBlank);
    if (hasIdeograph(text)) text.replace(p.chineseTags, kBlank);
    // Every episode mark holds a digit.
    if (hasDigit(text)) text.replace(p.episode, kBlank);
    if (hasAny(text, kSeparators)) text.replace(p.separators, kBlank);
    text.replace(p.spaces, kBlank);
    text = EcmaRegex::trim(text);
    if (text.isEmpty()) {
        // The raw name up to its last "."; a name without one stays whole.
        text = dot >= 0 ? fileName.left(dot) : fileName;
    }
    return {text, year};
}

QString _guessType(const QString& fileName) {
    const Patterns& p = patterns();
    if (hasDigit(fileName) && p.episode.match(fileName).hasMatch()) return QStringLiteral("tv");
    if (p.camera.match(fileName).hasMatch()) return QStringLiteral("other");
    if (p.year.match(fileName).hasMatch()) return QStringLiteral("movie");
    if (p.releaseTags.match(fileName).hasMatch()) return QStringLiteral("movie");
    return QStringLiteral("other");
}
