#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>

class QIODevice;

// The poster images themselves: a found picture normalised to a small JPEG, and the drawn
// placeholder for videos without one. Pure image work, on any thread (Qt draws text into
// images off the main thread too).
namespace PosterArt {

constexpr int kMaxWidth = 400;
constexpr int kPosterQuality = 80;
constexpr int kPlaceholderWidth = 400;
constexpr int kPlaceholderHeight = 560;
constexpr int kPlaceholderQuality = 82;
constexpr int kTitleMaxChars = 16;

// Decodes a picture (format from its content); when wider than 400 pixels, turns it upright
// by its EXIF orientation and scales it to 400 wide (height in proportion, nearest
// neighbour); encodes it as JPEG quality 80. None when it cannot be decoded.
std::optional<QByteArray> _resizePoster(const QByteArray& bytes);
std::optional<QByteArray> _resizePoster(QIODevice& device);

// The placeholder canvas (400 × 560): a navy gradient, a translucent sky-blue circle, a play
// triangle, the title (cut to 16 characters and "…") and the year.
QImage _drawPlaceholder(const QString& title, const std::optional<QString>& year);
// The same as a JPEG of quality 82; none when encoding fails.
std::optional<QByteArray> _makePlaceholder(const QString& title, const std::optional<QString>& year);

// The title as drawn: its first 16 characters and "…" when longer.
QString placeholderTitle(const QString& title);
// The font family the placeholder's text is drawn in (it holds Chinese characters).
QString fontFamily();

} // namespace PosterArt
