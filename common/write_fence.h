#pragma once
// Keeping every writer out of a file while root copies it and acts on it, so
// that what root read is the file's bytes at one moment and still its bytes
// when root removes it.
//
// A read lease (fcntl F_SETLEASE, F_RDLCK) is granted only while no open file
// of the inode has write access, and the kernel checks that again once the
// lease is in place. A shared mapping can be writable only when it was made
// through such a file, which it keeps open after its descriptor is closed; a
// descriptor passed on is the same open file; io_uring, splice, fallocate and
// ftruncate all write through one. So a granted lease means nobody can write
// the file through anything held now. Every later open for writing (by any
// name, hard link, mount or /proc/<pid>/fd link of the inode) and every
// truncate() by path breaks the lease first: the opener waits until the
// lease is given up or the kernel ends it (/proc/sys/fs/lease-break-time
// later), and the holder sees the break (F_GETLEASE).
//
// A stacked file system (overlayfs) counts the opens made through it on its
// own inode, but a mapping holds the file beneath (its upper layer's), whose
// inode alone counts it once the descriptor it was made through is closed:
// there the lease is taken on both. Where a writer may reach the bytes without
// an open of this machine's kernel (a network or FUSE file system), or the
// file beneath cannot be reached, no lease can tell, and the fence is not
// taken.
//
// The kernel signals a lease's holder when a breaker comes: the signal is
// made SIGURG, whose default is to be ignored, and then no signal at all
// (F_SETOWN 0); the holder asks instead (Intact).

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace q8 {

// An overlay's f_type (OVERLAYFS_SUPER_MAGIC).
constexpr unsigned long kOverlayFsMagic = 0x794c7630;

// A path field of a mountinfo line, its octal escapes ("\040") undone; false
// for a field that does not start with '/' or has a broken escape.
bool UnescapeMountPath(std::string_view field, std::string& out);

// Where the file at strPath is in the upper layer of the overlay whose
// mountinfo line is given: the upper layer's folder, and the path below it
// (from a '/'). False for a mount of another kind, a path not below its
// mount point, or an upper layer not named by an absolute path.
bool OverlayUpperPathOf(std::string_view mountinfoLine, std::string_view strPath, std::string& strUpperDir,
                        std::string& strBelow);

// The upper layer's file of the overlay's file open as nFd (st: its fstat),
// reached through no link and without leaving the upper layer's file system,
// taken only when it is that file (an overlay shows the upper file's inode
// number, owner, mode, size and change time as its own): 0 with upper (an
// O_PATH descriptor) and st its fstat; ENOENT with *pNoUpper set when the
// upper folder was reached and holds no such file (a file of a lower layer
// only, not copied up); else an errno (ESTALE: not that file).
int OverlayUpperFileOf(int nFd, struct stat& st, UniqueFd& upper, bool* pNoUpper = nullptr);

class CWriteFence {
public:
    CWriteFence() = default;
    ~CWriteFence() { Release(); }
    CWriteFence(const CWriteFence&) = delete;
    CWriteFence& operator=(const CWriteFence&) = delete;

    // Keeps writers out of the regular file open as nFd (any access; the
    // fence opens descriptors of its own) from now until Release. False, with
    // why, when someone holds it writable now (a descriptor or a writable
    // shared mapping), or when no lease can keep every writer out: a file
    // system without leases, or one written without an open of this kernel.
    bool Take(int nFd, std::string& strWhy);
    // True while nobody has opened the file for writing (or truncated it by
    // path) since Take: its bytes are those it had then. Once false, stays so.
    // An overlay's file of a lower layer alone at Take must still have no
    // file in the upper layer (copied up by a change of its owner, mode or
    // times, the upper file could be written where the upper layer can be
    // reached), unless bMovedByRoot: root itself renamed it since (which
    // copies it up into a folder of root's).
    bool Intact(std::string& strWhy, bool bMovedByRoot = false);
    // Whether the fence is held on the file of this device and inode (as
    // fstat shows it).
    bool Holds(dev_t nDev, ino_t nIno) const { return m_nCount > 0 && m_nDev == nDev && m_nIno == nIno; }
    bool Held() const { return m_nCount > 0; }
    // Gives the leases up: openers waiting for them go on.
    void Release();

private:
    static constexpr int kMax = 2;
    UniqueFd m_fds[kMax];
    int m_nCount = 0;
    dev_t m_nDev = 0;
    ino_t m_nIno = 0;
    bool m_bBroken = false;
    bool m_bLowerOnly = false;  // an overlay's file with no upper file at Take
};

}  // namespace q8
