#pragma once
// Removing one entry of a folder others may write to, and no other: a name
// looked at and then removed can lead to another entry by the time of the
// removal (in a sticky folder, the entry's own user can rename it away and
// anybody may then make a file at the name). So the name is first moved into
// a folder of root's made beside it, which nobody else can enter, and looked
// at there: only the entry meant is removed; anything else goes back under
// its name (or beside it, under a new one, when the name was taken
// meanwhile), never over what took the name.

#include <sys/stat.h>

#include <functional>
#include <string>

namespace q8 {

enum class EHeldRemoval {
    kRemoved,  // the entry meant is gone
    kGone,     // nothing at the name
    kOther,    // another entry at the name: left (put back)
    kNoHold,   // errno: no folder could be made beside it (a full file system, say): nothing moved
    kFailed,   // errno: the look, the move or the removal failed
};

// Says whether the entry szAt of the folder nAtFd, whose status (not
// following a link) is st, is the one meant. Asked at the name and again
// where it is held.
using IsEntryMeant = std::function<bool(int nAtFd, const char* szAt, const struct stat& st)>;

// Removes the entry strName (a plain name) of the folder open as nDirFd when
// fnIsIt says it is the one meant, both at its name and where it is held.
EHeldRemoval RemoveEntryHeld(int nDirFd, const std::string& strName, const IsEntryMeant& fnIsIt);

}  // namespace q8
