#pragma once
// Checks the entries of a gzip tar before tar unpacks it: every entry must land inside
// the folder it is unpacked into. A name or link target that is absolute or holds a
// ".." component is refused, and so is anything the check cannot follow exactly as tar
// would (a damaged or truncated archive, entry types and header extensions that move
// where the next entry starts), so that no entry escapes the check.

#include <cstdint>
#include <string_view>

class CXelString8;

// Outcome of XelCheckArchiveEntries.
enum : int32_t {
    XEL_ARCHIVE_SAFE = 0,
    XEL_ARCHIVE_UNSAFE_NAME = 1,  // an entry name is absolute or holds ".."
    XEL_ARCHIVE_UNSAFE_LINK = 2,  // a link target is absolute or holds ".."
    XEL_ARCHIVE_UNREADABLE = 3,   // the archive cannot be followed (see the detail)
};

// A name relative to the destination that stays below it: it does not begin with '/'
// and no '/'-separated component is "..". An empty text holds nothing unsafe.
bool XelTarPathIsSafe(std::string_view name);

// Reads the whole gzip tar at path (concatenated gzip members too). On a finding,
// entry receives the offending name or link target and detail a short reason.
int32_t XelCheckArchiveEntries(const char* path, CXelString8& entry, CXelString8& detail);
