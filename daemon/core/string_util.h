#pragma once
// Small string routines shared by the daemons, the real-time monitor and the
// report launcher.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Appends the maximal runs of characters that are not in szDelims, in text
// order. Never appends an empty piece; the output is not cleared first.
void SplitString(std::vector<std::string>& vecOut, std::string_view strText, std::string_view strDelims);

// Splits at every cSep and appends every piece, empty ones included, and
// always the piece after the last separator (an empty text gives one piece).
void SplitStringByChar(std::vector<std::string>& vecOut, std::string_view strText, char cSep);

// Appends each item to strOut, with strSep between items (none after the last).
void JoinString(std::string& strOut, const std::vector<std::string>& vecItems, std::string_view strSep);

// Copies at most nSize - 1 characters of szSrc into szDst and terminates it.
// Returns the number of characters copied; 0 (and nothing written) when an
// argument is null or nSize is 0.
size_t StrCopyBounded(const char* szSrc, char* szDst, size_t nSize);

// What a text carries at its end when it was cut to fit a fixed field.
// Plain ASCII, so it reads the same in any file-system encoding.
inline constexpr std::string_view CUT_MARK = "...";

// strText when it has at most nMaxBytes bytes. A longer text is cut so that
// what is kept and CUT_MARK after it take at most nMaxBytes bytes, and the cut
// never falls inside a UTF-8 character (a field too short for a path carries
// the path's beginning and the mark, never half a character).
std::string CutTextWithMark(std::string_view strText, size_t nMaxBytes);
