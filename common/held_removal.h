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

#include "common/unique_fd.h"

namespace q8 {

// A folder of root's (of the program's user, where that is not root), made
// beside an entry (so on its mount), that nobody else can enter: what is moved into it is out of every user's reach. It
// holds one entry at a time, under the name Held(). Removed again (when
// empty, under whatever name its folder's owner gave it meanwhile) by Drop or
// at the end of its scope.
class CHoldFolder {
public:
    CHoldFolder() = default;
    CHoldFolder(const CHoldFolder&) = delete;
    CHoldFolder& operator=(const CHoldFolder&) = delete;
    ~CHoldFolder() { Drop(); }

    // Makes it in the folder open as nDirFd (which must stay open while it
    // is used); false with errno and why when none could be made.
    bool Make(int nDirFd, std::string& strWhy);
    explicit operator bool() const { return static_cast<bool>(m_fd); }
    int Fd() const { return m_fd.get(); }
    static const char* Held() { return "e"; }

    // The entry strName of the folder into it, never over an entry held
    // there already: the folder's owner may have given the hold folder's
    // name to another hold folder of root's in the moment between its making
    // and its opening.
    bool MoveIn(const std::string& strName) const;
    // The held entry back under strName when that is free, else beside it
    // under a new name nobody can have taken beforehand (random, so that no
    // names a user made in advance keep it here, where its owner could no
    // longer reach it).
    void PutBack(const std::string& strName) const;
    // Removes it when empty (see the class); errno is kept.
    void Drop();

private:
    int m_nDirFd = -1;
    UniqueFd m_fd;
    std::string m_strName;
};

// Moves a name without replacing one at the target; where the file system
// takes no such move (NFS), as a new link and the old name's removal, which
// fails as well on a name that is there (a folder, which cannot have a second
// name, is then not moved).
bool MoveNoReplace(int nFromDir, const char* szFrom, int nToDir, const char* szTo);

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
