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

constexpr char RECORD_MAGIC[8] = {'Q', '8', 'R', 'S', 'T', 'R', '0', '1'};
constexpr mode_t RECORD_MODE = 0600;
constexpr int NAME_TRIES = 16;
constexpr char NAME_CHARS[] = "abcdefghijklmnopqrstuvwxyz0123456789";

struct SRecordHeader {
    char magic[8];
    uint64_t dirDev;
    uint64_t dirIno;
    uint64_t tempDev;
    uint64_t tempIno;
    uint32_t pathBytes;
    uint32_t reserved;
};
static_assert(sizeof(SRecordHeader) == 48, "the record's layout is fixed");

bool RandomName(std::string& strOut) {
    unsigned char bytes[RESTORE_TEMP_RANDOM] = {};
    if (::getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return false;
    strOut = RESTORE_TEMP_PREFIX;
    for (unsigned char b : bytes) strOut += NAME_CHARS[b % (sizeof(NAME_CHARS) - 1)];
    return true;
}

}  // namespace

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
    SRecordHeader header{};
    std::memcpy(header.magic, RECORD_MAGIC, sizeof(RECORD_MAGIC));
    header.dirDev = static_cast<uint64_t>(stTarget.st_dev);
    header.dirIno = static_cast<uint64_t>(stTarget.st_ino);
    header.pathBytes = static_cast<uint32_t>(strTargetDir.size());
    for (int nTry = 0; nTry < NAME_TRIES; ++nTry) {
        std::string strTemp;
        if (!RandomName(strTemp)) return -1;
        // Free in the target folder, where the temporary file is made later
        // (exclusively, so a name taken meanwhile fails the restore).
        struct stat st {};
        if (::fstatat(nTargetDirFd, strTemp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) return -1;
        std::string strName = strTemp + RESTORE_RECORD_SUFFIX;
        q8::UniqueFd fd(::openat(nRecordDirFd, strName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 RECORD_MODE));
        if (!fd) {
            if (errno == EEXIST) continue;
            return -1;
        }
        if (q8::WriteAll(fd.get(), &header, sizeof(header)) != 0 ||
            q8::WriteAll(fd.get(), strTargetDir.data(), strTargetDir.size()) != 0 || ::fsync(fd.get()) != 0 ||
            ::fsync(nRecordDirFd) != 0) {
            const int nErr = errno;
            (void)::unlinkat(nRecordDirFd, strName.c_str(), 0);  // nothing was made after it
            errno = nErr;
            return -1;
        }
        m_nDirFd = nRecordDirFd;
        m_fd = std::move(fd);
        m_strTemp = std::move(strTemp);
        m_strName = std::move(strName);
        return 0;
    }
    errno = EEXIST;
    return -1;
}

int CRestoreRecord::SetTemp(const struct stat& st) {
    const uint64_t identity[2] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    if (!m_fd || !q8::PwriteAll(m_fd.get(), identity, sizeof(identity), offsetof(SRecordHeader, tempDev)) ||
        ::fdatasync(m_fd.get()) != 0)
        return -1;
    return 0;
}

int CRestoreRecord::Remove() {
    if (!m_fd) return 0;
    m_fd.reset();
    if (::unlinkat(m_nDirFd, m_strName.c_str(), 0) != 0 || ::fsync(m_nDirFd) != 0) return -1;
    return 0;
}

int CRestoreRecord::Read(int nRecordDirFd, const std::string& strName, SRestoreRecord& out) {
    q8::UniqueFd fd(::openat(nRecordDirFd, strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return -1;
    // Only a record this program's user wrote; its length says the path's.
    const uint64_t nLength = static_cast<uint64_t>(st.st_size);
    SRecordHeader header{};
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || nLength < sizeof(header) ||
        nLength > sizeof(header) + RESTORE_RECORD_MAX_PATH || !q8::PreadAll(fd.get(), &header, sizeof(header), 0) ||
        std::memcmp(header.magic, RECORD_MAGIC, sizeof(RECORD_MAGIC)) != 0 ||
        header.pathBytes != nLength - sizeof(header) || header.pathBytes == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string strDir(header.pathBytes, '\0');
    if (!q8::PreadAll(fd.get(), strDir.data(), strDir.size(), sizeof(header))) return -1;
    if (strDir[0] != '/' || strDir.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    out.nDirDev = header.dirDev;
    out.nDirIno = header.dirIno;
    out.nTempDev = header.tempDev;
    out.nTempIno = header.tempIno;
    out.strDir = std::move(strDir);
    return 0;
}
