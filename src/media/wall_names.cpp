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
    text.replace(p.brackets, kBlank);
    text.replace(p.titleMarks, kBlank);
    text.replace(p.releaseTags, kBlank);
    text.replace(p.chineseTags, kBlank);
    text.replace(p.episode, kBlank);
    text.replace(p.separators, kBlank);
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
    if (p.episode.match(fileName).hasMatch()) return QStringLiteral("tv");
    if (p.camera.match(fileName).hasMatch()) return QStringLiteral("other");
    if (p.year.match(fileName).hasMatch()) return QStringLiteral("movie");
    if (p.releaseTags.match(fileName).hasMatch()) return QStringLiteral("movie");
    return QStringLiteral("other");
}
