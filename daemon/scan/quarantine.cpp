#include "daemon/scan/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "common/file_extents.h"
#include "common/io.h"
#include "common/safe_path_walk.h"
#include "common/unique_fd.h"
#include "daemon/core/charset.h"
#include "daemon/core/db_access.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"
#include "daemon/core/string_util.h"
#include "daemon/core/time_util.h"
#include "daemon/scan/restore_record.h"

namespace {

constexpr int QUARANTINE_DIR_SIZE = 2048;
constexpr mode_t QUARANTINE_DIR_MODE = 0700;
constexpr mode_t QUARANTINE_FILE_MODE = 0600;
constexpr size_t NAME_RANDOM_CHARS = 6;
constexpr int NAME_TRIES = 100;
constexpr size_t ROW_NAME_CHARS = 512;
constexpr size_t ROW_PATH_CHARS = 2048;
constexpr size_t ROW_VIRUS_NAME_CHARS = 100;
constexpr size_t PASSWD_BUFFER_SIZE = 16384;
constexpr unsigned COUNTRY_KOREA = 82;
constexpr unsigned COUNTRY_CHINA = 86;

constexpr const char* COPY = "[CQuarantine::CopyFile] ";

#define QLOG(lvl, fmt, ...) Q8_LOG(LOGCAT_EVENT, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)

// "ORG_" and six random letters or digits; the caller creates it with O_EXCL
// and asks again when the name is taken.
bool MakeBackupName(std::string& strOut) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[NAME_RANDOM_CHARS];
    size_t nGot = 0;
    while (nGot < sizeof(bytes)) {
        const ssize_t n = ::getrandom(bytes + nGot, sizeof(bytes) - nGot, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        nGot += static_cast<size_t>(n);
    }
    strOut = QUARANTINE_NAME_PREFIX;
    for (unsigned char b : bytes) strOut += kChars[b % (sizeof(kChars) - 1)];
    return true;
}

void CopyBounded(const std::string& str, char* szOut, size_t nSize, size_t nMaxChars) {
    const size_t n = std::min({str.size(), nMaxChars, nSize - 1});
    std::memcpy(szOut, str.data(), n);
    szOut[n] = '\0';
}

// A folder too deep for its row field is stored cut at a character boundary
// with a mark; the copy itself never depends on the field.
void CopyPathBounded(const std::string& str, char* szOut, size_t nSize, size_t nMaxChars) {
    CopyBounded(CutTextWithMark(str, std::min(nMaxChars, nSize - 1)), szOut, nSize, nMaxChars);
}

std::string UserName(uid_t uid) {
    std::vector<char> buf(PASSWD_BUFFER_SIZE);
    struct passwd pw {};
    struct passwd* p = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &p) != 0 || p == nullptr) return {};
    return p->pw_name;
}

std::string GroupName(gid_t gid) {
    std::vector<char> buf(PASSWD_BUFFER_SIZE);
    struct group gr {};
    struct group* p = nullptr;
    if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &p) != 0 || p == nullptr) return {};
    return p->gr_name;
}

// Directory and name of a path text: split at the last '/' or backslash; the
// directory of "/x" is "/"; a text without a separator is both.
void SplitPath(const std::string& strPath, std::string& strDir, std::string& strName) {
    const size_t nPos = strPath.find_last_of("/\\");
    if (nPos == std::string::npos) {
        strDir = strPath;
        strName = strPath;
        return;
    }
    strDir = nPos == 0 ? std::string("/") : strPath.substr(0, nPos);
    strName = strPath.substr(nPos + 1);
}

bool IsPlainName(const std::string& strName) {
    return !strName.empty() && strName.find('/') == std::string::npos && strName != "." && strName != "..";
}

}  // namespace

bool QuarantineRowOrigin(const st_QUARANTINE& row, std::string& strDir, std::string& strName, std::string& strWhy) {
    const std::string strSource(row.source_path, strnlen(row.source_path, sizeof(row.source_path)));
    if (!strSource.empty()) {
        const size_t nSlash = strSource.rfind('/');
        if (nSlash == std::string::npos || strSource[0] != '/') {
            strWhy = "its path is not absolute";
            return false;
        }
        strDir = nSlash == 0 ? std::string("/") : strSource.substr(0, nSlash);
        strName = strSource.substr(nSlash + 1);
        if (!IsPlainName(strName)) {
            strWhy = "its path names no file";
            return false;
        }
        return true;
    }
    // A row of an older version: its texts are the path's bytes only when
    // that path was UTF-8 (copied unchanged) and not cut to fit its field.
    const std::string strEncode(row.encode, strnlen(row.encode, sizeof(row.encode)));
    const size_t nPath = strnlen(row.file_path, sizeof(row.file_path));
    const size_t nName = strnlen(row.file_name, sizeof(row.file_name));
    if (strEncode != "utf-8") {
        strWhy = "the row keeps its name only converted (" + (strEncode.empty() ? std::string("unknown") : strEncode) +
                 ")";
        return false;
    }
    if (nPath >= ROW_PATH_CHARS || nName >= ROW_NAME_CHARS) {
        strWhy = "the row keeps its name cut short";
        return false;
    }
    strDir.assign(row.file_path, nPath);
    strName.assign(row.file_name, nName);
    if (strDir.empty() || strDir[0] != '/' || !IsPlainName(strName)) {
        strWhy = "the row names no file";
        return false;
    }
    return true;
}

std::string QuarantinePermissionText(mode_t nMode) {
    static constexpr mode_t kBits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static constexpr char kChars[] = "rwxrwxrwx";
    std::string s(9, '-');
    for (int i = 0; i < 9; ++i) {
        if (nMode & kBits[i]) s[i] = kChars[i];
    }
    if (nMode & S_ISVTX) s[8] = 'T';
    return s;
}

int QuarantineModeFromText(const char* szText) {
    static constexpr mode_t kBits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static constexpr char kChars[] = "rwxrwxrwx";
    if (szText == nullptr || std::strlen(szText) != 9) return -1;
    int nMode = 0;
    for (int i = 0; i < 9; ++i) {
        const char c = szText[i];
        if (i == 8 && c == 'T') {
            nMode |= S_ISVTX;  // the execute bit of others is not kept with the sticky bit
        } else if (c == kChars[i]) {
            nMode |= static_cast<int>(kBits[i]);
        } else if (c != '-') {
            return -1;
        }
    }
    return nMode;
}

int64_t QuarantineSizeLimit(int nCode) {
    constexpr int64_t MIB = 1024 * 1024;
    switch (nCode) {
        case 400000: return 100 * MIB;
        case 1200000: return 300 * MIB;
        case 2000000: return 500 * MIB;
        case 4000000: return 1024 * MIB;
        default: return -1;
    }
}

CQuarantine* CQuarantine::GetInstance() {
    static CQuarantine instance(*CDBAccess::GetInstance());
    return &instance;
}

CQuarantine::CQuarantine(CDBAccess& db)
    : m_db(db),
      m_nRestoreKillStage(RestoreKillStageOfEnvironment()),
      m_nRestoreStopStage(RestoreKillStageOfEnvironment(QUARANTINE_RESTORE_STOP_ENV)) {}

std::string CQuarantine::GetQuarantineDir() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strDir;
}

int CQuarantine::MakeQuarantineDir() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_strDir.clear();
    }
    char szDir[QUARANTINE_DIR_SIZE] = {};
    const int nRet = m_db.select_INFO_quarantine_path(1, szDir, sizeof(szDir));
    if (nRet != 0) return nRet;
    if (szDir[0] != '/') {
        QLOG(LOGLV_ERROR, "[CQuarantine::MakeQuarantineDir] Quarantine path is not absolute : [%s]", szDir);
        return -1;
    }
    if (MakeFolderWithParents(szDir) != 0) return -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strDir = szDir;
    return 0;
}

int CQuarantine::MakeFolderWithParents(const std::string& strDir) {
    // Each missing folder on the way is made 0700 (owned by the daemon's
    // user, root), so the edition's default path works on a fresh machine.
    // Existing parents are taken as they are, links included, as mkdir -p
    // does; the quarantine folder itself must be a folder, never a link.
    size_t nPos = 0;
    for (;;) {
        nPos = strDir.find('/', nPos + 1);
        const std::string strPart = strDir.substr(0, nPos);
        const bool bLast = nPos == std::string::npos || strDir.find_first_not_of('/', nPos) == std::string::npos;
        if (!strPart.empty() && strPart.back() != '/' && ::mkdir(strPart.c_str(), QUARANTINE_DIR_MODE) != 0) {
            int nErr = errno;
            struct stat st {};
            const int nStat = bLast ? ::lstat(strPart.c_str(), &st) : ::stat(strPart.c_str(), &st);
            if (nErr == EEXIST && nStat == 0 && !S_ISDIR(st.st_mode)) nErr = ENOTDIR;
            if (nErr != EEXIST || nStat != 0) {
                QLOG(LOGLV_ERROR, "[CQuarantine::MakeQuarantineDir] Failed to make directory : %s (%d - %s)",
                     strPart.c_str(), nErr, std::strerror(nErr));
                return -1;
            }
        }
        if (bLast) return 0;
    }
}

int CQuarantine::CopyBlocks(int nSrcFd, int nDstFd, bool bInvert, const char* szPrefix, uint64_t nMax,
                            const std::function<void()>& fnAfterBlock) {
    if (nSrcFd <= 2 || nDstFd <= 2) {
        QLOG(LOGLV_ERROR, "%sInvalid FD (%d - %d)", szPrefix, nSrcFd, nDstFd);
        return -1;
    }
    unsigned char buf[QUARANTINE_COPY_BLOCK];
    uint64_t nLeft = nMax;
    for (;;) {
        if (nLeft == 0) return 0;
        const ssize_t n = ::read(nSrcFd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof(buf), nLeft)));
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to read (%d - %s)", szPrefix, nErr, std::strerror(nErr));
            return -1;
        }
        if (bInvert) {
            for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(~buf[i]);
        }
        if (q8::WriteAll(nDstFd, buf, static_cast<size_t>(n)) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to write (%d - %s)", szPrefix, nErr, std::strerror(nErr));
            return -1;
        }
        nLeft -= static_cast<uint64_t>(n);
        if (fnAfterBlock) fnAfterBlock();
    }
}

int CQuarantine::BackupWithEncode(int& nSrcFd, int& nDstFd, uint64_t nMax) {
    return CopyBlocks(nSrcFd, nDstFd, true, "[CQuarantine::BackupWithEncode] ", nMax);
}

int CQuarantine::RestoreBackupFileWithDecode(int& nSrcFd, int& nDstFd) {
    return CopyBlocks(nSrcFd, nDstFd, true, "[CQuarantine::RestoreBackupFileWithDecode] ", UINT64_MAX,
                      [this] { RestoreKillPoint(ERestoreStage::kCopying); });
}

int CQuarantine::RestoreBackupFileWithoutDecode(int& nSrcFd, int& nDstFd) {
    return CopyBlocks(nSrcFd, nDstFd, false, "[CQuarantine::RestoreBackupFileWithoutDecode] ", UINT64_MAX,
                      [this] { RestoreKillPoint(ERestoreStage::kCopying); });
}

int CQuarantine::CopyFile(const char* szPath, const char* szName, int nStatus, int nTarget, const SScannedFile& file,
                          int nLogPending, int64_t* pNo, const SHeldFile* pHeld, q8::CWriteFence* pFence) {
    const std::string strDir = GetQuarantineDir();
    const char* szSource = szPath != nullptr ? szPath : "";
    // The row keeps the path byte for byte, or the file could not be given
    // back under its own name: a path too long to keep is not copied.
    if (std::strlen(szSource) >= sizeof(st_QUARANTINE::source_path)) {
        QLOG(LOGLV_ERROR, "%sNot copied : %s : its path is too long to be kept for its restore (%zu bytes)", COPY,
             szSource, std::strlen(szSource));
        return -1;
    }

    // 1. The folder, held open so the copy is made inside it whatever its
    // path does meanwhile; there is no fall-back folder.
    if (strDir.empty()) {
        QLOG(LOGLV_ERROR, "%sNo quarantine folder (see MakeQuarantineDir) : %s not copied", COPY, szSource);
        return -1;
    }
    // Only a folder nobody but root could change: in one another user could
    // write or rename, the copies of other users' files would be theirs to
    // remove or swap.
    q8::UniqueFd dirFd;
    q8::SPathWalkStop stop;
    if (q8::OpenPrivateFolder(strDir, dirFd, &stop) != q8::EPathWalk::kOk) {
        QLOG(LOGLV_ERROR, "%sQuarantine folder refused : %s (%s) : %s not copied", COPY, strDir.c_str(),
             stop.Text().c_str(), szSource);
        return -1;
    }
    std::string strBackup;
    if (!MakeBackupName(strBackup)) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to create target file name (%d - %s)", COPY, nErr, std::strerror(nErr));
        return -1;
    }

    // 2. The source: the regular file that was scanned, read from the
    // descriptor that was checked, never through a link a user could plant.
    q8::UniqueFd srcFd;
    std::string strWhy;
    if ((pHeld != nullptr ? OpenHeldFile(*pHeld, file, szSource, srcFd, strWhy) : OpenScannedFile(szSource, file, srcFd, strWhy)) !=
        0) {
        QLOG(LOGLV_ERROR, "%sFailed to open file : %s (%s)", COPY, szSource, strWhy.c_str());
        return -1;
    }
    // The copy is the file's bytes at one moment: from before its size is
    // read until its last byte is (and, with the caller's fence, until the
    // file is removed), nobody may hold it writable, a mapping included.
    // Where that cannot be known, there is no copy, and so no cure.
    q8::CWriteFence ownFence;
    q8::CWriteFence& fence = pFence != nullptr ? *pFence : ownFence;
    {
        struct stat id {};
        if (::fstat(srcFd.get(), &id) != 0 || !fence.Holds(id.st_dev, id.st_ino)) {
            if (!fence.Take(srcFd.get(), strWhy)) {
                QLOG(LOGLV_ERROR, "%sNot copied : %s : %s", COPY, szSource, strWhy.c_str());
                return -1;
            }
        }
    }
    struct stat st {};
    if (::fstat(srcFd.get(), &st) != 0) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to stat file : %s (%d - %s)", COPY, szSource, nErr, std::strerror(nErr));
        return -1;
    }

    // What the copy takes, weighed before anything is written: a file with
    // holes is stored as its data only (version 2), any other as it always
    // was (version 1). A copy past the room is not made, as on a full disk.
    const uint64_t nSize = static_cast<uint64_t>(st.st_size);
    uint64_t nData = 0, nStretches = 0;
    if (!q8::DataInRange(srcFd.get(), 0, nSize, nData, nStretches)) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to read file : %s (%d - %s)", COPY, szSource, nErr, std::strerror(nErr));
        return -1;
    }
    const bool bSparse = nData < nSize;
    const uint64_t nBytes = QUARANTINE_HEADER_SIZE + (bSparse ? q8::ExtentRecordBytes(nData, nStretches) : nSize);
    q8::SWriteRoom room;
    if (!q8::WriteRoomFor(st, dirFd.get(), room)) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to read the free space : %s (%d - %s)", COPY, strDir.c_str(), nErr,
             std::strerror(nErr));
        return -1;
    }
    if (nBytes > room.limit) {
        QLOG(LOGLV_ERROR,
             "%sNot copied : %s would take %llu bytes, more than its allocated size (%llu) plus %llu or the free "
             "space (%llu) less %llu",
             COPY, szSource, static_cast<unsigned long long>(nBytes), static_cast<unsigned long long>(room.allocated),
             static_cast<unsigned long long>(q8::kWriteGrowthMargin), static_cast<unsigned long long>(room.available),
             static_cast<unsigned long long>(q8::kWriteFreeReserve));
        return -1;
    }
    // Nor one that alone would be over the quarantine's limit: no trim could
    // make room for it. (Its weight, once written, is checked again below.)
    int64_t lLimit = -1;
    if (ReadSizeLimit(szSource, lLimit) != 0) return -1;
    if (lLimit >= 0 && nBytes > static_cast<uint64_t>(lLimit)) {
        QLOG(LOGLV_ERROR, "%sNot copied : %s would take %llu bytes, more than the quarantine's limit (%lld bytes)",
             COPY, szSource, static_cast<unsigned long long>(nBytes), static_cast<long long>(lLimit));
        return -1;
    }

    // 3. The quarantine file: a new name each try, created exclusively, 0600.
    // The name counts as in flight from before its file exists until the row
    // is written or the file removed again (ReportUnrecordedFiles).
    q8::UniqueFd dstFd;
    for (int nTry = 0; nTry < NAME_TRIES; ++nTry) {
        SetInFlight(strBackup, true);
        dstFd.reset(::openat(dirFd.get(), strBackup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             QUARANTINE_FILE_MODE));
        if (dstFd) break;
        const int nErr = errno;
        SetInFlight(strBackup, false);
        errno = nErr;
        if (nErr != EEXIST || !MakeBackupName(strBackup)) break;
    }
    struct SInFlightEnd {
        CQuarantine* pThis;
        const std::string& strName;
        bool bOn;
        ~SInFlightEnd() {
            if (bOn) pThis->SetInFlight(strName, false);
        }
    } inFlightEnd{this, strBackup, static_cast<bool>(dstFd)};
    const std::string strBackupPath = strDir + "/" + strBackup;
    if (!dstFd) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to create  file : %s (%d - %s)", COPY, strBackupPath.c_str(), nErr,
             std::strerror(nErr));
        return -1;
    }

    bool bOk = false;
    int64_t lWeight = 0;  // what the copy takes on disk
    do {
        unsigned char header[QUARANTINE_HEADER_SIZE];
        std::memcpy(header, QUARANTINE_MAGIC, sizeof(QUARANTINE_MAGIC));
        const int32_t nVersion = bSparse ? QUARANTINE_VERSION_SPARSE : QUARANTINE_VERSION;
        std::memcpy(header + sizeof(QUARANTINE_MAGIC), &nVersion, sizeof(nVersion));
        if (q8::WriteAll(dstFd.get(), header, sizeof(header)) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to write header : %s (%d - %s)", COPY, strBackupPath.c_str(), nErr,
                 std::strerror(nErr));
            break;
        }
        // Never past the size and room weighed above, whatever the file
        // becomes meanwhile (a hole that grows, data written into one).
        if (bSparse) {
            uint64_t nWritten = 0;
            if (!q8::WriteExtentRecords(srcFd.get(), 0, nSize, dstFd.get(), QUARANTINE_HEADER_SIZE, true,
                                        room.limit - QUARANTINE_HEADER_SIZE, nWritten)) {
                const int nErr = errno;
                QLOG(LOGLV_ERROR, "%sFailed to write (%d - %s)", COPY, nErr, std::strerror(nErr));
                break;
            }
        } else {
            int nSrc = srcFd.get(), nDst = dstFd.get();
            if (::lseek(nSrc, 0, SEEK_SET) != 0) {
                const int nErr = errno;
                QLOG(LOGLV_ERROR, "%sFailed to read file : %s (%d - %s)", COPY, szSource, nErr, std::strerror(nErr));
                break;
            }
            if (BackupWithEncode(nSrc, nDst, nSize) != 0) break;
        }
        RestoreKillPoint(ERestoreStage::kBackupWritten);
        // The copy holds the file as it was weighed only if the file did not
        // change while it was read (a file cut short, grown, or rewritten at
        // its length meanwhile): otherwise the source, which the caller would
        // remove next, holds bytes the copy lacks. A user cannot set a
        // change time, so a write shows in it.
        struct stat stAfter {};
        if (::fstat(srcFd.get(), &stAfter) != 0 || stAfter.st_size != st.st_size ||
            stAfter.st_mtim.tv_sec != st.st_mtim.tv_sec || stAfter.st_mtim.tv_nsec != st.st_mtim.tv_nsec ||
            stAfter.st_ctim.tv_sec != st.st_ctim.tv_sec || stAfter.st_ctim.tv_nsec != st.st_ctim.tv_nsec) {
            QLOG(LOGLV_ERROR, "%sNot copied : %s changed while it was copied (%lld bytes, %lld before)", COPY,
                 szSource, static_cast<long long>(stAfter.st_size), static_cast<long long>(st.st_size));
            break;
        }
        if (!fence.Intact(strWhy)) {
            QLOG(LOGLV_ERROR, "%sNot copied : %s : %s", COPY, szSource, strWhy.c_str());
            break;
        }
        // The copy keeps the owner; its mode stays 0600 (the original mode is
        // in the row and comes back on restore).
        if (::fchown(dstFd.get(), st.st_uid, st.st_gid) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to chown backup file : %s (%d - %s)", COPY, strBackupPath.c_str(), nErr,
                 std::strerror(nErr));
            break;
        }
        if (::fchmod(dstFd.get(), QUARANTINE_FILE_MODE) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to chmod backup file : %s (%d - %s)", COPY, strBackupPath.c_str(), nErr,
                 std::strerror(nErr));
            break;
        }
        // The source is usually deleted right after this copy: the bytes and
        // the folder entry reach the disk first.
        if (::fsync(dstFd.get()) != 0 || ::fsync(dirFd.get()) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to write (%d - %s)", COPY, nErr, std::strerror(nErr));
            break;
        }
        // Weighed once on disk: the blocks it was given, holes excluded.
        struct stat stCopy {};
        if (::fstat(dstFd.get(), &stCopy) != 0) {
            const int nErr = errno;
            QLOG(LOGLV_ERROR, "%sFailed to stat backup file : %s (%d - %s)", COPY, strBackupPath.c_str(), nErr,
                 std::strerror(nErr));
            break;
        }
        lWeight = static_cast<int64_t>(stCopy.st_blocks) * 512;
        bOk = true;
    } while (false);

    srcFd.reset();
    dstFd.reset();
    if (!bOk) {
        RemoveFailedBackup(dirFd.get(), strBackup, strBackupPath);
        return -1;
    }

    // 5. The row.
    st_QUARANTINE row{};
    (void)CTimeUtil::GetInstance()->GetCurrentTime(row.time);
    CTimeUtil::FormatTime(st.st_mtime, row.file_time);
    CCharsetConverter* pConv = CCharsetConverter::GetInstance();
    std::string strUtf8;
    const bool bUtf8 = pConv->ToUtf8(szSource, strUtf8) == -1;
    std::string strFolder, strFile;
    SplitPath(strUtf8, strFolder, strFile);
    CopyBounded(strFile, row.file_name, sizeof(row.file_name), ROW_NAME_CHARS);
    CopyPathBounded(strFolder, row.file_path, sizeof(row.file_path), ROW_PATH_CHARS);
    row.file_size = static_cast<int64_t>(st.st_size);
    CopyBounded(UserName(st.st_uid), row.userid, sizeof(row.userid), ROW_NAME_CHARS);
    CopyBounded(GroupName(st.st_gid), row.groupid, sizeof(row.groupid), ROW_NAME_CHARS);
    CopyBounded(szName != nullptr ? szName : "", row.virus_name, sizeof(row.virus_name), ROW_VIRUS_NAME_CHARS);
    row.status = nStatus;
    row.target = nTarget;
    CopyBounded(strBackup, row.backup_file, sizeof(row.backup_file), ROW_PATH_CHARS);
    CopyBounded(QuarantinePermissionText(st.st_mode), row.permission, sizeof(row.permission), 9);
    const char* szEncode = "unknown";
    if (bUtf8) {
        szEncode = "utf-8";
    } else if (pConv->GetCountry() == COUNTRY_KOREA) {
        szEncode = "euc-kr";
    } else if (pConv->GetCountry() == COUNTRY_CHINA) {
        szEncode = "zh_cn";
    }
    CopyBounded(szEncode, row.encode, sizeof(row.encode), sizeof(row.encode) - 1);
    row.backup_disk_size = lWeight;
    std::memcpy(row.source_path, szSource, std::strlen(szSource) + 1);  // fits: checked above
    row.log_pending = nLogPending;
    // Room and row in one step under the limit lock, so that no other copy's
    // row comes between the weighing and this row.
    std::lock_guard<std::mutex> limitLock(m_limitMutex);
    if (MakeRoomFor(szSource, lWeight) != 0) {
        RemoveFailedBackup(dirFd.get(), strBackup, strBackupPath);
        return -1;
    }
    // Written at once, not through the queue pool: a copy whose row is only
    // queued would be lost with the daemon (killed between the copy and the
    // batch) while its source is already gone. Without its row the copy
    // counts as failed, so the caller keeps the source.
    if (m_db.insert_QUARANTINE(row, pNo) != 0) {
        QLOG(LOGLV_ERROR, "%sFailed to write quarantine row : %s", COPY, strBackupPath.c_str());
        RemoveFailedBackup(dirFd.get(), strBackup, strBackupPath);
        return -1;
    }
    return 0;
}

int CQuarantine::ReadSizeLimit(const char* szSource, int64_t& lLimit) {
    int nCode = 0;
    if (m_db.select_INFO_quarsize(nCode) != 0) {
        QLOG(LOGLV_ERROR, "%sFailed to read the quarantine size : %s not copied", COPY, szSource);
        return -1;
    }
    lLimit = QuarantineSizeLimit(nCode);
    return 0;
}

int CQuarantine::MakeRoomFor(const char* szSource, int64_t lWeight) {
    int64_t lLimit = -1;
    if (ReadSizeLimit(szSource, lLimit) != 0) return -1;
    // A size code the system never stores is no limit, as for the trim.
    if (lLimit < 0) return 0;
    if (lWeight > lLimit) {
        QLOG(LOGLV_ERROR, "%sNot copied : %s takes %lld bytes on disk, more than the quarantine's limit (%lld bytes)",
             COPY, szSource, static_cast<long long>(lWeight), static_cast<long long>(lLimit));
        return -1;
    }
    // A copy that fits beside what the rows weigh (their running total, one
    // row to read) needs no room made; only then is each row's weight read.
    // Without the total, the count below tells the same, at its cost.
    int64_t lTotal = 0;
    if (m_db.select_QUARANTINE_weight_total(lTotal) == 0 && lTotal <= lLimit - lWeight) return 0;
    // Only as many of the oldest entries as the copy needs.
    int nCount = 0;
    if (m_db.select_QUARANTINE_trim_count(lLimit - lWeight, nCount) != 0) {
        QLOG(LOGLV_ERROR, "%sFailed to read the quarantine's size : %s not copied", COPY, szSource);
        return -1;
    }
    if (nCount == 0) return 0;
    if (m_db.delete_QUARANTINE(nCount) != 0) {
        QLOG(LOGLV_ERROR, "%sFailed to Delete quarantine : %s not copied", COPY, szSource);
        return -1;
    }
    QLOG(LOGLV_NORMAL, "%sRemoved the %d oldest quarantine entries to keep the copy of %s within the limit (%lld bytes)",
         COPY, nCount, szSource, static_cast<long long>(lLimit));
    return 0;
}

void CQuarantine::SetInFlight(const std::string& strName, bool bOn) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bOn) {
        m_setInFlight.insert(strName);
    } else {
        m_setInFlight.erase(strName);
    }
}

void CQuarantine::RemoveFailedBackup(int nDirFd, const std::string& strName, const std::string& strPath) {
    if (::unlinkat(nDirFd, strName.c_str(), 0) != 0) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "%sFailed to remove failed backup file : %s (%d - %s)", COPY, strPath.c_str(), nErr,
             std::strerror(nErr));
    } else {
        QLOG(LOGLV_ERROR, "%sremove failed backup file : %s", COPY, strPath.c_str());
    }
}

int CQuarantine::ReportUnrecordedFiles() {
    const std::string strDir = GetQuarantineDir();
    if (strDir.empty()) return -1;
    const int nDirFd = ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nDirFd < 0) {
        const int nErr = errno;
        QLOG(LOGLV_ERROR, "[CQuarantine::ReportUnrecordedFiles] Failed to open : %s (%d - %s)", strDir.c_str(), nErr,
             std::strerror(nErr));
        return -1;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(nDirFd), ::closedir);
    if (!dir) {
        (void)::close(nDirFd);
        return -1;
    }
    // The folder first, then the copies in flight, then the rows: a listed
    // file whose copy is no longer in flight has its row by then, or was
    // removed again (as a restore or the trim removes files before rows).
    std::vector<std::string> vecListed;
    while (const struct dirent* pEntry = ::readdir(dir.get())) {
        const std::string strName = pEntry->d_name;
        if (strName != "." && strName != "..") vecListed.push_back(strName);
    }
    std::set<std::string> setInFlight;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        setInFlight = m_setInFlight;
    }
    std::set<std::string> setNames;
    if (m_db.select_QUARANTINE_backup_files(setNames) != 0) {
        QLOG(LOGLV_ERROR, "[CQuarantine::ReportUnrecordedFiles] Failed to read the quarantine rows");
        return -1;
    }
    int nFound = 0;
    for (const std::string& strName : vecListed) {
        if (setInFlight.count(strName) != 0 || setNames.count(strName) != 0) continue;
        std::string strTemp;
        if (IsRestoreRecordName(strName, strTemp)) continue;  // a restore's (RemoveUnfinishedRestores)
        struct stat st {};
        if (::fstatat(::dirfd(dir.get()), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // Kept: it may be the only copy of a file that a killed daemon had
        // already cleaned. The user can restore it by hand (header and
        // inverted bytes, see the top of quarantine.h).
        std::string strShown;
        (void)CCharsetConverter::GetInstance()->ToUtf8((strDir + "/" + strName).c_str(), strShown);
        QLOG(LOGLV_ERROR, "[CQuarantine::ReportUnrecordedFiles] Quarantine file without a row (kept) : %s (%lld bytes)",
             strShown.c_str(), static_cast<long long>(st.st_size));
        ++nFound;
    }
    if (nFound > 0) {
        QLOG(LOGLV_ERROR, "[CQuarantine::ReportUnrecordedFiles] %d quarantine file(s) without a row in %s", nFound,
             strDir.c_str());
    }
    return nFound;
}

int CQuarantine::SizeTheorem() {
    std::lock_guard<std::mutex> limitLock(m_limitMutex);
    int nCode = 0;
    int64_t lSum = 0;
    if (m_db.select_INFO_quarsize(nCode) != 0) return -1;
    if (m_db.select_QUARANTINE_size_sum(lSum) != 0) return -1;
    const int64_t lLimit = QuarantineSizeLimit(nCode);
    // A size code the system never stores is taken as no limit: trimming
    // against 0 would empty the quarantine.
    if (lLimit < 0) {
        QLOG(LOGLV_ERROR, "[SizeTheorem] Unknown quarantine size code : %d", nCode);
        return 0;
    }
    if (lSum <= lLimit) return 0;
    // The ten oldest entries, again and again until the rest is within the
    // limit: counted first, then taken in one delete of the same entries.
    int nCount = 0;
    if (m_db.select_QUARANTINE_trim_count(lLimit, nCount) != 0) return -1;
    const int64_t lRows = (static_cast<int64_t>(nCount) + QUARANTINE_TRIM_ROWS - 1) / QUARANTINE_TRIM_ROWS *
                          QUARANTINE_TRIM_ROWS;
    const int nRows = static_cast<int>(std::min<int64_t>(lRows, INT_MAX));
    if (nRows > 0 && m_db.delete_QUARANTINE(nRows) != 0) {
        QLOG(LOGLV_ERROR, "[SizeTheorem] Failed to Delete quarantine");
    }
    return 0;
}

int CQuarantine::WritePendingVirusLogs() {
    int nWritten = 0;
    if (m_db.write_QUARANTINE_pending_virus_logs(nWritten) != 0) {
        QLOG(LOGLV_ERROR, "[CQuarantine::WritePendingVirusLogs] Failed to write the virus-log rows of quarantine copies");
        return -1;
    }
    if (nWritten > 0) {
        QLOG(LOGLV_ERROR,
             "[CQuarantine::WritePendingVirusLogs] %d quarantine copie(s) had no virus-log row (the daemon ended "
             "before it was written): written now",
             nWritten);
    }
    return nWritten;
}

int CQuarantine::WeighUnweighedRows() {
    std::lock_guard<std::mutex> limitLock(m_limitMutex);
    int nWeighed = 0;
    if (m_db.update_QUARANTINE_weights(nWeighed) != 0) {
        QLOG(LOGLV_ERROR, "[CQuarantine::WeighUnweighedRows] Failed to weigh the quarantine rows");
        return -1;
    }
    // The triggers keep the total with every row change; counted afresh once
    // here, it is right even after its own row was changed by hand. A total
    // that cannot be counted leaves the copies to count the rows themselves
    // where it is missing.
    if (m_db.update_QUARANTINE_weight_total() != 0) {
        QLOG(LOGLV_ERROR, "[CQuarantine::WeighUnweighedRows] Failed to count the quarantine's total weight");
    }
    if (nWeighed > 0) {
        QLOG(LOGLV_NORMAL, "[CQuarantine::WeighUnweighedRows] %d quarantine row(s) weighed by their copies",
             nWeighed);
    }
    return nWeighed;
}
