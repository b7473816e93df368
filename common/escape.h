#pragma once
// Names from files and requests made safe to print or log: a name holding a
// line break must not forge a line of a report or log, and an escape sequence
// must not reach the terminal.

#include <string>
#include <string_view>

namespace q8 {

// The text with every byte that is not printable valid UTF-8 written as an
// escape: "\n", "\r", "\t" for those three, "\xHH" for other control bytes
// (0x00-0x1F, 0x7F), C1 controls (U+0080-U+009F), the bidirectional controls
// that reorder what a terminal shows (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069; each byte of their UTF-8 form) and bytes that are not part of
// a valid UTF-8 sequence (overlong forms and surrogates included). The
// backslash itself is written "\\", so no name's text is another name's
// escape: two different names never log the same. Other printable ASCII and
// valid UTF-8 pass unchanged.
std::string EscapeName(std::string_view strName);

// The same, in place: only rewrites the text when something needs escaping.
void EscapeNameInPlace(std::string& strText);

}  // namespace q8
