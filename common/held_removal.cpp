#include "common/held_removal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/unique_fd.h"

namespace q8 {

namespace {

constexpr const char* kHeldName = "e";

// A folder of root's beside the entry (so on its mount) that nobody else can
// enter; false with errno when none could be made.
bool MakeHoldFolder(int nDirFd, UniqueFd& holdFd, std::string& strHold) {
    for (int nTry = 0; nTry < 8; ++nTry) {
        uint64_t nRandom = 0;
        if (::getrandom(&nRandom, sizeof nRandom, 0) != static_cast<ssize_t>(sizeof nRandom)) return false;
        char sz[40];
        std::snprintf(sz, sizeof sz, ".q8-removing-%016llx", static_cast<unsigned long long>(nRandom));
        if (::mkdirat(nDirFd, sz, 0700) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        holdFd.reset(::openat(nDirFd, sz, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // Still the folder just made (the folder's owner may have swapped it).
        if (!holdFd || ::fstat(holdFd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
            holdFd.reset();
            errno = EPERM;
            return false;
        }
        strHold = sz;
        return true;
    }
    errno = EEXIST;
    return false;
}

// The hold folder goes once empty, if its name still leads to it.
void DropHoldFolder(int nDirFd, const UniqueFd& holdFd, const std::string& strHold) {
    struct stat held {}, named {};
    if (::fstat(holdFd.get(), &held) == 0 && ::fstatat(nDirFd, strHold.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        (void)::unlinkat(nDirFd, strHold.c_str(), AT_REMOVEDIR);  // left when it fails: empty, root's
}

// The held entry to the name szTo of nDirFd, only while nothing is there.
// On a file system without that kind of rename, a second name is made only
// where none is and the held one then goes (a folder, which cannot have a
// second name, stays held).
bool MoveHeldTo(int nHoldFd, int nDirFd, const char* szTo) {
    if (::renameat2(nHoldFd, kHeldName, nDirFd, szTo, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL || ::linkat(nHoldFd, kHeldName, nDirFd, szTo, 0) != 0) return false;
    (void)::unlinkat(nHoldFd, kHeldName, 0);  // held by its other name when it stays: the folder is then kept
    return true;
}

// Back under its own name when that is free, else beside it under a new one
// nobody can have taken beforehand (random, so that no names a user made in
// advance keep it in the hold folder, where its owner could no longer reach it).
void PutBack(int nDirFd, int nHoldFd, const std::string& strName) {
    if (MoveHeldTo(nHoldFd, nDirFd, strName.c_str())) return;
    for (int nTry = 0; nTry < 16; ++nTry) {
        uint64_t nRandom = 0;
        if (::getrandom(&nRandom, sizeof nRandom, 0) != static_cast<ssize_t>(sizeof nRandom)) return;
        char sz[40];
        std::snprintf(sz, sizeof sz, ".q8-kept-%016llx", static_cast<unsigned long long>(nRandom));
        if (MoveHeldTo(nHoldFd, nDirFd, (strName.substr(0, 200) + sz).c_str()) || errno != EEXIST) return;
    }
}

// The entry strName of nDirFd into the hold folder, never over an entry held
// there already: the folder's owner may have given the hold folder's name to
// another hold folder of root's in the moment between its making and its
// opening. A file system without that kind of rename gets a plain one.
bool MoveIntoHold(int nDirFd, const std::string& strName, int nHoldFd) {
    if (::renameat2(nDirFd, strName.c_str(), nHoldFd, kHeldName, RENAME_NOREPLACE) == 0) return true;
    return errno == EINVAL && ::renameat(nDirFd, strName.c_str(), nHoldFd, kHeldName) == 0;
}

}  // namespace

EHeldRemoval RemoveEntryHeld(int nDirFd, const std::string& strName, const IsEntryMeant& fnIsIt) {
    struct stat st {};
    if (::fstatat(nDirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EHeldRemoval::kGone : EHeldRemoval::kFailed;
    if (!fnIsIt(nDirFd, strName.c_str(), st)) return EHeldRemoval::kOther;
    UniqueFd holdFd;
    std::string strHold;
    if (!MakeHoldFolder(nDirFd, holdFd, strHold)) return EHeldRemoval::kNoHold;
    EHeldRemoval e = EHeldRemoval::kRemoved;
    if (!MoveIntoHold(nDirFd, strName, holdFd.get())) {
        e = errno == ENOENT ? EHeldRemoval::kGone : EHeldRemoval::kFailed;
    } else if (::fstatat(holdFd.get(), kHeldName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
               !fnIsIt(holdFd.get(), kHeldName, st)) {
        PutBack(nDirFd, holdFd.get(), strName);
        e = EHeldRemoval::kOther;
    } else if (::unlinkat(holdFd.get(), kHeldName, 0) != 0) {
        const int nErr = errno;
        PutBack(nDirFd, holdFd.get(), strName);
        errno = nErr;
        e = EHeldRemoval::kFailed;
    }
    const int nErr = errno;
    DropHoldFolder(nDirFd, holdFd, strHold);
    errno = nErr;
    return e;
}

}  // namespace q8
