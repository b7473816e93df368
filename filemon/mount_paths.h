#pragma once
// Names of a file as another mount namespace shows them, turned into the
// monitor's own. A process in a mount namespace of its own (a user's, made
// with a user namespace) names its files as its mounts place them: her
// folder bound at /mnt shows her program as "/mnt/python", her copy bound
// over a system program's path shows it by that path. The kernel names a
// process's program, mappings and working folder that way too
// (/proc/<pid>/exe and the like, whoever reads them).
//
// A name is turned into the monitor's through the mount it lies on: the
// process's mountinfo tells where that mount is placed in its namespace and
// which folder of its file system it shows; the monitor's own mountinfo
// tells where that file system's folder is to be found here. What comes out
// is only a name: the caller checks that it leads to the very file.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"

namespace fbmon {

// One mount as a mountinfo line shows it (its paths unescaped).
struct SMountLine {
    int nId = 0;
    unsigned nMajor = 0;
    unsigned nMinor = 0;
    std::string strRoot;        // the folder (or file) of its file system it shows
    std::string strMountPoint;  // where it is placed, as the reader's root sees it
};

// A path field of mountinfo with its escapes ("\040" for a blank, "\011",
// "\012", "\134") made the bytes they stand for. false for a field that is
// empty, not absolute, or holds a backslash that starts no such escape.
bool MP_UnescapePath(std::string_view field, std::string& out);

// The mounts of a mountinfo text, in its order. false when the text is not
// whole (bWhole false: it was cut, and a mount left out could be the one
// that matters) or a line is not as the kernel writes them: nothing is
// taken from a text that cannot be read whole.
bool MP_ParseMountInfo(std::string_view text, bool bWhole, std::vector<SMountLine>& out);

// Candidate monitor's names, at most nMax, for the file that a process
// names strPath (absolute, as its namespace shows it: from the top of its
// mount tree) and that lies on its mount nMountId. strRoot is that process's
// root folder named the same way ("/" unless it was changed with chroot);
// its mountinfo (vecTheirs) places mounts relative to that root. The mount
// must be among vecTheirs and placed on a folder strPath lies below (or on
// strPath itself, for a file mounted over a name); each mount of vecOurs of
// the same device that shows a folder the file lies below gives one name,
// the mounts that show the deepest such folder first. None when the mount
// is not shown or the monitor has no mount of its file system's folder.
std::vector<std::string> MP_MonitorPaths(std::string_view strPath, std::string_view strRoot, int nMountId,
                                         const std::vector<SMountLine>& vecTheirs,
                                         const std::vector<SMountLine>& vecOurs, size_t nMax);

// Longest mountinfo text read (a user can make very many mounts in a
// namespace of her own): one longer is cut, and so not read at all.
constexpr size_t MOUNTINFO_TEXT_MAX = 4u << 20;
// Monitor's names of one file tried at most.
constexpr size_t MOUNT_PATHS_MAX = 16;

// A process's mountinfo file, open: it goes on showing the process's mount
// namespace (as the process's root then saw it) after the process has
// ended. Each open one holds a descriptor until the hit it belongs to is
// handled, so at most MOUNT_PINS_MAX are open at once; Open gives an empty
// pin beyond that, or when the file cannot be opened.
class CMountInfoPin {
public:
    static constexpr size_t MOUNT_PINS_MAX = 64;

    CMountInfoPin() = default;
    ~CMountInfoPin() { Reset(); }
    CMountInfoPin(CMountInfoPin&& other) noexcept;
    CMountInfoPin& operator=(CMountInfoPin&& other) noexcept;
    CMountInfoPin(const CMountInfoPin&) = delete;
    CMountInfoPin& operator=(const CMountInfoPin&) = delete;

    static CMountInfoPin Open(const std::string& strPath);
    explicit operator bool() const { return m_fd.valid(); }
    // Its text from the start, at most MOUNTINFO_TEXT_MAX bytes (bWhole
    // false when there was more, or a read failed). Read once.
    std::string Read(bool& bWhole);
    // Pins open now (tests).
    static size_t OpenCount();

private:
    void Reset();
    q8::UniqueFd m_fd;
};

// At most nMax bytes read from nFd from where it stands; bWhole false when
// there was more or a read failed.
std::string MP_ReadText(int nFd, size_t nMax, bool& bWhole);

// An overlay of the monitor's mount table, as its own access to its upper
// layer is told. An overlay reaches its upper layer through a private mount
// of its own, which no mount table shows, on behalf of whichever process
// used the overlay (whose own event names the overlay's file); that access
// is told by what no user can shape: the mount (learnt by opening the
// overlay's root here and reading, in a group of its own, the event of the
// upper folder that this raises through that mount) and the upper layer's
// device. Where the kernel raises no such event, by a lookup of the name
// beneath the upper folder that follows no link and stays on its file
// system, and leads to the very file, while the upper folder was reached
// through folders of root's alone. A name alone (one another namespace
// gives, say) never tells it.
struct SOverlayUpper {
    std::string strMountPoint;
    std::string strUpperDir;
    dev_t nOverlayDev = 0;  // its root's device when learnt (0: not reached)
    dev_t nUpperDev = 0;
    ino_t nUpperIno = 0;
    // Every folder on the way to the upper folder root's alone: nobody else
    // could have had its name lead to another folder.
    bool bUpperRootOnly = false;
    int nPrivateMount = -1;            // -1: not learnt
    uint64_t nPrivateMountUnique = 0;  // 0: the kernel gives no unique mount ids
    std::shared_ptr<q8::UniqueFd> upper;  // the upper folder, open
};

// Learns the overlay mounted at strMountPoint whose upper folder is
// strUpperDir (absolute, from its mount options); ownMounts: the ids of the
// monitor's own mounts. false when the upper folder cannot be opened (the
// overlay's own access is then not told, and every event of it is scanned).
bool MP_LearnOverlayUpper(const std::string& strMountPoint, const std::string& strUpperDir,
                          const std::unordered_set<int>& ownMounts, SOverlayUpper& out);
// Whether the file of an event (open as nFd; st and nMountId its statx,
// szPath its name as the descriptor shows it), reached through a mount that
// is not the monitor's, is an overlay's own access to its upper layer.
bool MP_IsOverlaysOwnAccess(const std::vector<SOverlayUpper>& vecOverlays, int nFd, int nMountId,
                            const struct stat& st, const char* szPath);
// Whether the absolute name szPath, looked up from the monitor's root
// following no link, is the file st: then it is the monitor's own name of it,
// whatever namespace the event that gave it came from.
bool MP_NameLeadsTo(const char* szPath, const struct stat& st);

}  // namespace fbmon
