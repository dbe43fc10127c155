#pragma once

#include "files/paths.h"

#include <QString>

// The rules for one name inside one folder: what may be the last segment of a path that
// addresses an entry, which names an upload may not have, and how a folder name a phone
// proposes is made safe. Pure text, parameterised by the path style where the styles differ,
// and safe on any thread.
namespace Names {

// "." and "..": they name a folder itself or the one above it, never an entry inside it.
bool isDotName(const QString& name);

// A "/" or "\" anywhere: the name would reach into another folder. Both count in both styles,
// since phones send either.
bool hasSeparator(const QString& name);

// A last segment that can address an entry of a folder: not empty, not a dot name, no NUL
// (which would cut the name short where the file system reads it).
bool isEntryName(const QString& name);

// A name that cannot be stored as one file in one folder: separators, "..", ".", control
// characters; in the Windows style also its forbidden characters, trailing dots or blanks,
// and the reserved device names (CON, NUL.txt, COM1, ...).
bool isRefusedUploadName(Paths::Style style, const QString& name);

// A folder name made safe: separators, ":", wildcard, quote, angle brackets, "|" and control
// characters become "_", white space is trimmed, "." and ".." give "", trailing dots and
// spaces are dropped (the result may then be "").
QString sanitizeFolderName(const QString& name);

} // namespace Names
