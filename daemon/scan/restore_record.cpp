/*
 * Keeps a small record file for a restore in progress, so a later start can find it again. Write
 * picks a random temporary name that is free in the target folder and exclusively creates the
 * record, named that plus the suffix, in the record folder. It writes the header and the absolute
 * target path after it, then syncs the file and the folder. SetTemp, SetWhole and SetExchanging
 * rewrite the header from m_rec and sync the data; they return -1 until Write has succeeded. Read
 * checks a record's owner, type, magic and lengths, and accepts three layouts.
 */
#include "daemon/scan/restore_record.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/io.h"

namespace {

// The newest layout, with an entry name after the path. The second layout shares the 80-byte
// header but has no name and no exchanging flag; the first has the 48-byte header.
constexpr char RECORD_MAGIC[8] = {'Q', '8', 'R', 'S', 'T', 'R', '0', '3'};
constexpr char RECORD_MAGIC_V2[8] = {'Q', '8', 'R', 'S', 'T', 'R', '0', '2'};
constexpr char RECORD_MAGIC_V1[8] = {'Q', '8', 'R', 'S', 'T', 'R', '0', '1'};
constexpr mode_t RECORD_MODE = 0600;
// Each try draws a new name; after 16 collisions Write fails with EEXIST.
constexpr int NAME_TRIES = 16;
constexpr char NAME_CHARS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint32_t FLAG_BIRTH = 1;
constexpr uint32_t FLAG_WHOLE = 2;
constexpr uint32_t FLAG_EXCHANGING = 4;
// The longest name a record holds: one name of a folder.
constexpr uint32_t RESTORE_RECORD_MAX_NAME = 255;

// Fixed-width fields at offset 0, followed by pathBytes of path and then nameBytes of name, so the
// file length is 80 plus both.
struct SRecordHeader {
    char magic[8];
    uint64_t dirDev;
    uint64_t dirIno;
    uint64_t tempDev;
    uint64_t tempIno;
    int64_t birthSec;
    uint32_t birthNsec;
    uint32_t flags;
    uint32_t uid;
    uint32_t gid;
    uint64_t wholeSize;
    uint32_t pathBytes;
    uint32_t nameBytes;  // 0 in the layout before
};
static_assert(sizeof(SRecordHeader) == 80, "the record's layout is fixed");

// The earlier layout, read only.
struct SRecordHeaderV1 {
    char magic[8];
    uint64_t dirDev;
    uint64_t dirIno;
    uint64_t tempDev;
    uint64_t tempIno;
    uint32_t pathBytes;
    uint32_t reserved;
};
static_assert(sizeof(SRecordHeaderV1) == 48, "the earlier record's layout is fixed");

// Fails on a short or failed getrandom. Each byte picks one of the 36 characters by its remainder,
// for example 200 % 36 = 20.
bool RandomName(std::string& strOut) {
    unsigned char bytes[RESTORE_TEMP_RANDOM] = {};
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return false;
    strOut = RESTORE_TEMP_PREFIX;
    for (unsigned char b : bytes) strOut += NAME_CHARS[b % (sizeof(NAME_CHARS) - 1)];
    return true;
}

}  // namespace

// Fails when statx fails or the file system does not report a birth time. It leaves rec.bBirth to
// the caller.
bool ReadBirthTime(int nDirFd, const char* szName, int nFlags, SRestoreRecord& rec) {
    struct statx stx {};
    if (::statx(nDirFd, szName, nFlags, STATX_BTIME, &stx) != 0 || (stx.stx_mask & STATX_BTIME) == 0) return false;
    rec.nBirthSec = stx.stx_btime.tv_sec;
    rec.nBirthNsec = stx.stx_btime.tv_nsec;
    return true;
}

// Needs the exact length, prefix and suffix, and a random part made only of NAME_CHARS. strTemp is
// set before that last test, so it is written even when the answer is false.
bool IsRestoreRecordName(const std::string& strName, std::string& strTemp) {
    const size_t nPrefix = std::strlen(RESTORE_TEMP_PREFIX), nSuffix = std::strlen(RESTORE_RECORD_SUFFIX);
    if (strName.size() != nPrefix + RESTORE_TEMP_RANDOM + nSuffix ||
        strName.compare(0, nPrefix, RESTORE_TEMP_PREFIX) != 0 ||
        strName.compare(nPrefix + RESTORE_TEMP_RANDOM, nSuffix, RESTORE_RECORD_SUFFIX) != 0)
        return false;
    strTemp = strName.substr(0, nPrefix + RESTORE_TEMP_RANDOM);
    return strTemp.find_first_not_of(NAME_CHARS, nPrefix) == std::string::npos;
}

int CRestoreRecord::Write(int nRecordDirFd, int nTargetDirFd, const struct stat& stTarget,
                          const std::string& strTargetDir) {
    // An absolute path, which the next start can walk again.
    if (strTargetDir.empty() || strTargetDir[0] != '/' || strTargetDir.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    if (strTargetDir.size() > RESTORE_RECORD_MAX_PATH) {
        errno = ENAMETOOLONG;
        return -1;
    }
    SRestoreRecord rec;
    rec.nDirDev = static_cast<uint64_t>(stTarget.st_dev);
    rec.nDirIno = static_cast<uint64_t>(stTarget.st_ino);
    rec.strDir = strTargetDir;
    for (int nTry = 0; nTry < NAME_TRIES; ++nTry) {
        std::string strTemp;
        if (!RandomName(strTemp)) return -1;
        // Free in the target folder, where the temporary file is made later
        // (exclusively, so a name taken meanwhile fails the restore).
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes even a dangling link count as taken.
        if (::fstatat(nTargetDirFd, strTemp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        // Any error other than a missing entry stops Write at once.
        if (errno != ENOENT) return -1;
        std::string strName = strTemp + RESTORE_RECORD_SUFFIX;
        // O_EXCL with O_NOFOLLOW never reuses or follows an existing entry; the mode keeps the
        // record to its owner.
        q8::UniqueFd fd(::openat(nRecordDirFd, strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 RECORD_MODE));
        if (!fd) {
            if (errno == EEXIST) continue;
            return -1;
        }
        // The record is set before WriteHeader, which reads it.
        m_fd = std::move(fd);
        m_rec = rec;
        // The path goes right after the 80-byte header. The folder sync makes the new entry last
        // across a crash.
        if (WriteHeader() != 0 ||
            !q8::PwriteAll(m_fd.get(), strTargetDir.data(), strTargetDir.size(), sizeof(SRecordHeader)) ||
            ::fsync(m_fd.get()) != 0 || ::fsync(nRecordDirFd) != 0) {
            const int nErr = errno;
            // Closing and unlinking keep the object without a record, and errno is restored after
            // both calls.
            m_fd.reset();
            (void)::unlinkat(nRecordDirFd, strName.c_str(), 0);  // nothing was made after it
            errno = nErr;
            return -1;
        }
        // These members are set only once the record is complete on disk.
        m_nDirFd = nRecordDirFd;
        m_strTemp = std::move(strTemp);
        m_strName = std::move(strName);
        return 0;
    }
    errno = EEXIST;
    return -1;
}

// The whole header is rebuilt from m_rec on every call. The name bytes themselves are written only
// by SetExchanging.
int CRestoreRecord::WriteHeader() {
    SRecordHeader header{};
    std::memcpy(header.magic, RECORD_MAGIC, sizeof(RECORD_MAGIC));
    header.dirDev = m_rec.nDirDev;
    header.dirIno = m_rec.nDirIno;
    header.tempDev = m_rec.nTempDev;
    header.tempIno = m_rec.nTempIno;
    header.birthSec = m_rec.nBirthSec;
    header.birthNsec = m_rec.nBirthNsec;
    header.flags = (m_rec.bBirth ? FLAG_BIRTH : 0) | (m_rec.bWhole ? FLAG_WHOLE : 0) |
                   (m_rec.bExchanging ? FLAG_EXCHANGING : 0);
    header.uid = m_rec.nUid;
    header.gid = m_rec.nGid;
    header.wholeSize = m_rec.nWholeSize;
    header.pathBytes = static_cast<uint32_t>(m_rec.strDir.size());
    header.nameBytes = static_cast<uint32_t>(m_rec.strName.size());
    return q8::PwriteAll(m_fd.get(), &header, sizeof(header), 0) ? 0 : -1;
}

// Only the temporary file's identity, birth time and owner are taken from made.
int CRestoreRecord::SetTemp(const SRestoreRecord& made) {
    if (!m_fd) return -1;
    m_rec.nTempDev = made.nTempDev;
    m_rec.nTempIno = made.nTempIno;
    m_rec.bBirth = made.bBirth;
    m_rec.nBirthSec = made.nBirthSec;
    m_rec.nBirthNsec = made.nBirthNsec;
    m_rec.nUid = made.nUid;
    m_rec.nGid = made.nGid;
    return WriteHeader() == 0 && ::fdatasync(m_fd.get()) == 0 ? 0 : -1;
}

int CRestoreRecord::SetWhole(uint64_t nSize) {
    if (!m_fd) return -1;
    m_rec.bWhole = true;
    m_rec.nWholeSize = nSize;
    return WriteHeader() == 0 && ::fdatasync(m_fd.get()) == 0 ? 0 : -1;
}

int CRestoreRecord::SetExchanging(const std::string& strName, bool bOn) {
    if (!m_fd) return -1;
    // The name must be a single entry name of 1 to 255 bytes.
    if (strName.empty() || strName.size() > RESTORE_RECORD_MAX_NAME || strName.find('/') != std::string::npos ||
        strName.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    // The name first, then the header that counts it in.
    if (strName != m_rec.strName &&
        !q8::PwriteAll(m_fd.get(), strName.data(), strName.size(), sizeof(SRecordHeader) + m_rec.strDir.size()))
        return -1;
    // For example, with a 7-byte path, the name was written at offset 87.
    m_rec.strName = strName;
    m_rec.bExchanging = bOn;
    return WriteHeader() == 0 && ::fdatasync(m_fd.get()) == 0 ? 0 : -1;
}

// Without a record, Remove returns 0. The file is closed before the unlink, and the folder sync
// makes the removal last.
int CRestoreRecord::Remove() {
    if (!m_fd) return 0;
    m_fd.reset();
    if (::unlinkat(m_nDirFd, m_strName.c_str(), 0) != 0 || ::fsync(m_nDirFd) != 0) return -1;
    return 0;
}

int CRestoreRecord::Read(int nRecordDirFd, const std::string& strName, SRestoreRecord& out) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then turns
    // away.
    q8::UniqueFd fd(::openat(nRecordDirFd, strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return -1;
    // Only a record this program's user wrote; its length says the path's.
    const uint64_t nLength = static_cast<uint64_t>(st.st_size);
    char magic[sizeof(RECORD_MAGIC)] = {};
    // The record must be a regular file owned by the effective user.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !q8::PreadAll(fd.get(), magic, sizeof(magic), 0)) {
        errno = EINVAL;
        return -1;
    }
    SRecordHeader header{};
    uint64_t nHeader = sizeof(header);
    const bool bV3 = std::memcmp(magic, RECORD_MAGIC, sizeof(magic)) == 0;
    if (bV3 || std::memcmp(magic, RECORD_MAGIC_V2, sizeof(magic)) == 0) {
        if (nLength < sizeof(header) || !q8::PreadAll(fd.get(), &header, sizeof(header), 0)) {
            errno = EINVAL;
            return -1;
        }
        // A second-layout header has no name field, so whatever it holds there is cleared, along
        // with the exchanging flag.
        if (!bV3) {
            header.nameBytes = 0;
            header.flags &= ~FLAG_EXCHANGING;
        }
    } else if (std::memcmp(magic, RECORD_MAGIC_V1, sizeof(magic)) == 0) {
        // Only the identities and the path length carry over from the first layout. The zeroed
        // header leaves birth, owner, whole size and every flag empty.
        SRecordHeaderV1 old{};
        nHeader = sizeof(old);
        if (nLength < sizeof(old) || !q8::PreadAll(fd.get(), &old, sizeof(old), 0)) {
            errno = EINVAL;
            return -1;
        }
        header.dirDev = old.dirDev;
        header.dirIno = old.dirIno;
        header.tempDev = old.tempDev;
        header.tempIno = old.tempIno;
        header.pathBytes = old.pathBytes;
    } else {
        errno = EINVAL;
        return -1;
    }
    // The file length must be exactly header plus path plus name. For example, a newest-layout
    // record with a 7-byte path and no name must be 87 bytes long. An exchanging record must name
    // its entry.
    if (nLength > nHeader + RESTORE_RECORD_MAX_PATH + RESTORE_RECORD_MAX_NAME || header.pathBytes == 0 ||
        header.pathBytes > RESTORE_RECORD_MAX_PATH || header.nameBytes > RESTORE_RECORD_MAX_NAME ||
        uint64_t{header.pathBytes} + header.nameBytes != nLength - nHeader ||
        ((header.flags & FLAG_EXCHANGING) != 0 && header.nameBytes == 0)) {
        errno = EINVAL;
        return -1;
    }
    std::string strDir(header.pathBytes, '\0');
    if (!q8::PreadAll(fd.get(), strDir.data(), strDir.size(), nHeader)) return -1;
    // As in Write, the path must be absolute and free of NUL.
    if (strDir[0] != '/' || strDir.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    std::string strEntry(header.nameBytes, '\0');
    if (!strEntry.empty() && !q8::PreadAll(fd.get(), strEntry.data(), strEntry.size(), nHeader + header.pathBytes))
        return -1;
    // An empty name is allowed; "." and ".." are not.
    if (strEntry.find('/') != std::string::npos || strEntry.find('\0') != std::string::npos || strEntry == "." ||
        strEntry == "..") {
        errno = EINVAL;
        return -1;
    }
    // out is filled only when every check has passed.
    out.nDirDev = header.dirDev;
    out.nDirIno = header.dirIno;
    out.nTempDev = header.tempDev;
    out.nTempIno = header.tempIno;
    out.bBirth = (header.flags & FLAG_BIRTH) != 0;
    out.nBirthSec = header.birthSec;
    out.nBirthNsec = header.birthNsec;
    out.nUid = header.uid;
    out.nGid = header.gid;
    out.bWhole = (header.flags & FLAG_WHOLE) != 0;
    out.nWholeSize = header.wholeSize;
    out.bExchanging = (header.flags & FLAG_EXCHANGING) != 0;
    out.strDir = std::move(strDir);
    out.strName = std::move(strEntry);
    return 0;
}
