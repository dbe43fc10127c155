#pragma once

#include <QString>

#include <optional>
#include <utility>

// Titles, years and kinds read from video file names. Pure text rules; any thread.

// The display title and the year of a file name: release tags, bracketed groups, episode
// marks and separators removed; when nothing is left, the name without its extension.
std::pair<QString, std::optional<QString>> cleanWallName(const QString& fileName);

// "tv" (episode marks), "other" (phone camera and screen recordings), "movie" (a year or a
// release tag), else "other"; on the whole file name.
QString _guessType(const QString& fileName);
