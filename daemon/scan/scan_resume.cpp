// Resume state of an interrupted scan: the engine's traverse-state bytes in a
// file under InstallPath + "/resume/" and the progress counters in the job's
// resume_scan row. Saving and removing run on the scan thread, loading on the
// thread that sets the job up while the scan thread waits in standby.
//
// The folder is root's: it is made 0700 and every file in it is reached
// through the opened folder with O_NOFOLLOW. A state is written to a temporary
// file and renamed over the old one, and a state file is handed to the engine
// only when it is a regular file of ours within the size bound.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/scan/scan.h"

namespace {

constexpr mode_t RESUME_DIR_MODE = 0700;
constexpr mode_t RESUME_FILE_MODE = 0600;
constexpr const char* RESUME_TEMP_SUFFIX = ".tmp";

// A counter of the progress text: a plain decimal number, anything else 0.
int ProgressNumber(std::string_view text) {
    int n = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 0) return 0;
    return n;
}

bool OwnedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

}  // namespace

int CScan::SetResumeFile() {
    std::string strName;
    int nNo = 0;
    int nResult = RESUME_OK;
    switch (m_nKind.load()) {
        case SCAN_KIND_MANUAL: strName = "scan_manual"; break;
        case SCAN_KIND_MANAGER: strName = "scan_management"; break;
        case SCAN_KIND_RESERVE:
            if (m_store.RunningReserveNo(nNo) != 0) {
                Q8_LOG_EVENT(LOGLV_ERROR, "Failed to select_RESERVE_by_status");
                nNo = 0;
                nResult = RESUME_ERR_DB;
            } else {
                strName = "scan_reserve_" + std::to_string(nNo);
            }
            break;
        default: break;
    }
    std::lock_guard<std::mutex> lock(m_jobMutex);
    m_strResumeFile = std::move(strName);
    m_nReserveNo = nNo;
    return nResult;
}

std::string CScan::GetResumeFile() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_strResumeFile;
}

int CScan::GetReserveNo() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_nReserveNo;
}

int CScan::OpenResumeDir(bool bCreate, std::string& strDir) {
    const CConfig* pConfig = CConfig::GetInstance();
    strDir = std::string(pConfig != nullptr ? pConfig->GetInstallPath() : "") + RESUME_SUBDIR;
    // Named without its trailing "/": with it a symbolic link in its place
    // would be followed despite O_NOFOLLOW.
    const std::string strOpen = strDir.substr(0, strDir.size() - 1);
    if (bCreate && ::mkdir(strOpen.c_str(), RESUME_DIR_MODE) != 0 && errno != EEXIST) return -1;
    q8::UniqueFd fd(::open(strOpen.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!OwnedByUs(st)) {
        errno = EPERM;
        return -1;
    }
    // A folder left wider by an older install is closed down.
    if ((st.st_mode & 07777) != RESUME_DIR_MODE && ::fchmod(fd.get(), RESUME_DIR_MODE) != 0) return -1;
    return fd.release();
}

int CScan::SaveScanState() {
    std::vector<unsigned char> vecState;
    const int nEngine = m_engine.GetTraverseState(vecState);
    if (nEngine != 0) return nEngine;
    Q8_LOG_EVENT(LOGLV_NORMAL, "Traverse State Size : %zu", vecState.size());

    std::string strDir;
    q8::UniqueFd dir(OpenResumeDir(true, strDir));
    if (!dir) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to mkdir: %s [%d]", strDir.c_str(), errno);
        return RESUME_ERR_MKDIR;
    }
    const std::string strName = GetResumeFile();
    const std::string strPath = strDir + strName;
    if (strName.empty()) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to fopen : %s [%d]", strPath.c_str(), ENOENT);
        return RESUME_ERR_OPEN;
    }
    const std::string strTemp = strName + RESUME_TEMP_SUFFIX;
    (void)::unlinkat(dir.get(), strTemp.c_str(), 0);  // a leftover of a crash; absent is the usual case
    q8::UniqueFd file(::openat(dir.get(), strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               RESUME_FILE_MODE));
    if (!file) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to fopen : %s [%d]", strPath.c_str(), errno);
        return RESUME_ERR_OPEN;
    }
    if (q8::WriteAll(file.get(), vecState.data(), vecState.size()) != 0 || ::fsync(file.get()) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to fwrite : %s [%d]", strPath.c_str(), errno);
        (void)::unlinkat(dir.get(), strTemp.c_str(), 0);  // nothing partial stays behind
        return RESUME_ERR_WRITE;
    }
    file.reset();
    if (::renameat(dir.get(), strTemp.c_str(), dir.get(), strName.c_str()) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to fwrite : %s [%d]", strPath.c_str(), errno);
        (void)::unlinkat(dir.get(), strTemp.c_str(), 0);
        return RESUME_ERR_WRITE;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "Success to fwrite : %s", strPath.c_str());

    RESUME_SCAN stRow{};
    stRow.reserve_no = GetReserveNo();
    stRow.scan_type = m_nKind.load();
    (void)std::snprintf(stRow.progress, sizeof(stRow.progress), "%d/%d", m_nDirDone.load(), GetDirTotal());
    if (m_store.ReplaceResumeScan(stRow) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to replace_RESUME_SCAN");
        return RESUME_ERR_DB;
    }
    return RESUME_OK;
}

int CScan::LoadScanState() {
    RESUME_SCAN stRow{};
    if (m_store.SelectResumeScan(m_nKind.load(), GetReserveNo(), stRow) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to select_RESUME_SCAN");
        return RESUME_ERR_DB;
    }
    const std::string_view progress(stRow.progress, strnlen(stRow.progress, sizeof(stRow.progress)));
    const size_t nSlash = progress.rfind('/');
    if (nSlash == std::string_view::npos) return RESUME_ERR_PROGRESS;
    const int nDone = ProgressNumber(progress.substr(0, nSlash));
    const int nTotal = ProgressNumber(progress.substr(nSlash + 1));
    const std::string strProgress(progress);
    Q8_LOG_EVENT(LOGLV_NORMAL, "%d/%d (%s)", nDone, nTotal, strProgress.c_str());
    SetDirCount(nTotal);
    m_nDirDone.store(nDone);

    std::string strDir;
    q8::UniqueFd dir(OpenResumeDir(false, strDir));
    const int nDirErr = errno;
    const std::string strName = GetResumeFile();
    const std::string strPath = strDir + strName;
    if (!dir || strName.empty()) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to open state file : %s [%d]", strPath.c_str(), dir ? ENOENT : nDirErr);
        return RESUME_ERR_OPEN;
    }
    q8::UniqueFd file(::openat(dir.get(), strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to open state file : %s [%d]", strPath.c_str(), errno);
        return RESUME_ERR_OPEN;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return RESUME_ERR_EMPTY;
    if (!S_ISREG(st.st_mode) || !OwnedByUs(st)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "State file is not a regular file of ours : %s", strPath.c_str());
        return RESUME_ERR_OPEN;
    }
    if (st.st_size <= 0) return RESUME_ERR_EMPTY;
    if (st.st_size > RESUME_STATE_MAX_BYTES) {
        Q8_LOG_EVENT(LOGLV_ERROR, "State file is too large : %s (%lld)", strPath.c_str(),
                     static_cast<long long>(st.st_size));
        return RESUME_ERR_MEMORY;
    }
    const size_t nSize = static_cast<size_t>(st.st_size);
    std::vector<unsigned char> vecState;
    try {
        vecState.resize(nSize);
    } catch (const std::bad_alloc&) {
        return RESUME_ERR_MEMORY;
    }
    const ssize_t nRead = q8::ReadAll(file.get(), vecState.data(), nSize);
    Q8_LOG_EVENT(LOGLV_DEBUG, "read:%d, size:%d", static_cast<int>(nRead), static_cast<int>(nSize));
    if (nRead < 0 || static_cast<size_t>(nRead) != nSize) return RESUME_ERR_READ;
    return m_engine.CreateTraverseFromState(vecState.data(), static_cast<int>(nSize));
}

int CScan::DeleteScanState() {
    std::string strDir;
    q8::UniqueFd dir(OpenResumeDir(false, strDir));
    int nErr = errno;
    const std::string strName = GetResumeFile();
    const std::string strPath = strDir + strName;
    if (dir && strName.empty()) nErr = ENOENT;
    if (dir && !strName.empty()) nErr = ::unlinkat(dir.get(), strName.c_str(), 0) == 0 ? 0 : errno;
    if (!dir || nErr != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to remove state file:%s (%d)", strPath.c_str(), nErr);
        return RESUME_ERR_REMOVE;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "Success to remove state file:%s", strPath.c_str());
    return RESUME_OK;
}
