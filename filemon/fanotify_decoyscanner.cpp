#include "filemon/fanotify_decoyscanner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "filemon/gxengine_core.h"
#include "filemon/logger.h"
#include "filemon/netdbaccess.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

constexpr size_t kPathMax = 4095;
constexpr const char* kBanner = "========================================";
constexpr std::string_view kDeletedSuffix = " (deleted)";

CLogger* ScanLog() { return CLogger::GetDecoyScanLogger(); }
CLogger* VirusLog() { return CLogger::GetDecoyVirusLogger(); }

// ctime text without its line end.
std::string TimeText(time_t t) {
    char sz[64] = {};
    if (ctime_r(&t, sz) == nullptr) return "";
    std::string s(sz);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

bool SplitProgramPath(const std::string& strPath, std::string& strDir, std::string& strName) {
    if (strPath.empty() || strPath.front() != '/') return false;
    const size_t slash = strPath.rfind('/');
    strDir = slash == 0 ? "/" : strPath.substr(0, slash);
    strName = strPath.substr(slash + 1);
    return !strName.empty();
}

}  // namespace

bool DS_IsSystemProgram(const struct stat& stProgram, const struct stat& stFolder) {
    return stProgram.st_uid == 0 && stFolder.st_uid == 0;
}

CFanotifyDecoyScanner* CFanotifyDecoyScanner::GetInstance() {
    static CFanotifyDecoyScanner scanner;
    return &scanner;
}

int CFanotifyDecoyScanner::DS_SetLog(const char* szLogDir, int nLevel, int nSizeMiB) {
    const char* szDir = szLogDir != nullptr ? szLogDir : "";
    FB_LOG(5, "[CFanotifyDecoyScanner::DS_SetLog] LogPath : %s", szDir);
    FB_LOG(5, "[CFanotifyDecoyScanner::DS_SetLog] LogLevel : %d", nLevel);
    FB_LOG(5, "[CFanotifyDecoyScanner::DS_SetLog] LogSize : %d", nSizeMiB);
    ScanLog()->SetLog(szDir, FB_LOG_DECOY_SCAN_NAME, nLevel, nSizeMiB);
    VirusLog()->SetLog(szDir, FB_LOG_DECOY_VIRUS_NAME, nLevel, nSizeMiB);
    // Called once at start-up, before any thread reads configuration files.
    char szInstall[4096] = {};
    if (CUtil::GetInstance()->GetInstallPath(szInstall, sizeof szInstall) == UTIL_OK) DS_SetInstallPath(szInstall);
    return 0;
}

void CFanotifyDecoyScanner::DS_SetCureOptions(int nCure, int nKill, int nQuarantine) {
    m_nCure.store(nCure);
    m_nKill.store(nKill);
    m_nQuarantine.store(nQuarantine);
}

int CFanotifyDecoyScanner::DS_SetMonitorDirectory(const std::vector<std::string>& vecDirs) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_vecDirs = vecDirs;
    for (const std::string& s : m_vecDirs)
        FB_LOG(8, "[CFanDecoyFileEvtHandler::DS_SetMonitorDirectory] Monitoring Directory : %s ", s.c_str());
    return 0;
}

int CFanotifyDecoyScanner::DS_SetMonitorLists(const std::vector<std::string>& vecFiles) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_vecFiles = vecFiles;
    for (const std::string& s : m_vecFiles)
        FB_LOG(8, "[CFanDecoyFileEvtHandler::DS_SetMonitorLists] Monitoring Lists  : %s ", s.c_str());
    return 0;
}

int CFanotifyDecoyScanner::DS_SetMonitorFileIds(const std::vector<SDecoyFileId>& vecIds) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_vecIds = vecIds;
    return 0;
}

void CFanotifyDecoyScanner::DS_SetInstallPath(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_strInstallPath = strPath;
    while (m_strInstallPath.size() > 1 && m_strInstallPath.back() == '/') m_strInstallPath.pop_back();
}

int CFanotifyDecoyScanner::DS_ScanFile(const char* szFile, const SDecoyFileId* pId, const SDecoyWriter& writer,
                                       bool& bHit) {
    bHit = false;
    const std::string_view file(szFile != nullptr ? szFile : "");
    const size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) {
        FB_LOG_TO(ScanLog(), 3, "[CFanotifyDecoyScanner::DS_ScanFile] Couldn't find slash : %s ", szFile);
        return -1;
    }
    const std::string strDir(file.substr(0, std::min(slash, kPathMax)));
    FB_LOG_TO(ScanLog(), 8, "[CFanotifyDecoyScanner::DS_ScanFile] File Path : %s ", szFile);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The file path equals a marked decoy or leads it.
        for (const std::string& marked : m_vecFiles) {
            if (marked.compare(0, file.size(), file) == 0) {
                bHit = true;
                FB_LOG_TO(ScanLog(), 5,
                          "[CFanotifyDecoyScanner::DS_ScanFile] Accessing File is Monitored Lists : '%s' in '%s'",
                          marked.c_str(), strDir.c_str());
                break;
            }
        }
        if (!bHit) {
            for (const std::string& dir : m_vecDirs) {
                if (dir.compare(0, strDir.size(), strDir) == 0) {
                    bHit = true;
                    FB_LOG_TO(ScanLog(), 5,
                              "[CFanotifyDecoyScanner::DS_ScanFile] Accessing File is Monitored Directory : '%s' in "
                              "'%s'",
                              dir.c_str(), strDir.c_str());
                    break;
                }
            }
        }
        // A decoy moved out of its folder (or its folder renamed) is still the
        // same file: recognised by device and inode.
        if (!bHit && pId != nullptr) {
            for (const SDecoyFileId& id : m_vecIds) {
                if (id == *pId) {
                    bHit = true;
                    FB_LOG_TO(ScanLog(), 5, "[CFanotifyDecoyScanner::DS_ScanFile] Accessing File is a Decoy : '%s'",
                              szFile);
                    break;
                }
            }
        }
    }
    if (!bHit) return 0;

    CLogger* v = VirusLog();
    const char* szProgram = writer.strProgram.c_str();
    FB_LOG_TO(v, 5, "%s", kBanner);
    FB_LOG_TO(v, 5, "[Detected] Process : %s ", szProgram);
    FB_LOG_TO(v, 5, "[Detected] Decoy File : %s ", szFile);
    FB_LOG_TO(v, 5, "[Detected] Decoy Accessed Time : %s ", TimeText(time(nullptr)).c_str());
    struct stat st = writer.stProgram;
    if (!writer.bProgramKnown && stat(szProgram, &st) != 0) {
        FB_LOG_TO(v, 3, "[CFanDecoyFileEvtHandler::FanDecoy_GetProcessInfo] stat fail : %s (%d) ", szProgram, errno);
        FB_LOG_TO(v, 5, "%s", kBanner);
        return -1;
    }
    FB_LOG_TO(v, 5, "[Detected] Process Created Time : %s (%ld)", TimeText(st.st_ctime).c_str(),
              static_cast<long>(st.st_ctime));
    FB_LOG_TO(v, 5, "[Detected] Process Modified Time : %s (%ld)", TimeText(st.st_mtime).c_str(),
              static_cast<long>(st.st_mtime));
    FB_LOG_TO(v, 5, "[Detected] Process Accessed Time : %s (%ld)", TimeText(st.st_atime).c_str(),
              static_cast<long>(st.st_atime));
    FB_LOG_TO(v, 5, "[Detected] Process File Size : %ld bytes", static_cast<long>(st.st_size));
    FB_LOG_TO(v, 5, "%s", kBanner);
    return 0;
}

const char* CFanotifyDecoyScanner::ProtectedReason(const SDecoyWriter& writer) const {
    if (writer.nPid > 0 && CUtil::GetInstance()->IsProtectedPid(writer.nPid)) return "protected process";
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_strInstallPath.empty() && writer.strProgram.size() > m_strInstallPath.size() &&
            writer.strProgram.compare(0, m_strInstallPath.size(), m_strInstallPath) == 0 &&
            writer.strProgram[m_strInstallPath.size()] == '/')
            return "program of the suite";
    }
    if (!writer.bProgramKnown) return nullptr;
    std::string strDir, strName;
    if (!SplitProgramPath(writer.strProgram, strDir, strName)) return nullptr;
    struct stat stFolder {};
    if (stat(strDir.c_str(), &stFolder) != 0) return nullptr;
    return DS_IsSystemProgram(writer.stProgram, stFolder) ? "system program" : nullptr;
}

int CFanotifyDecoyScanner::EndWriter(const SDecoyWriter& writer) {
    if (!writer.pidfd || writer.nPid <= 1 || CUtil::GetInstance()->IsProtectedPid(writer.nPid)) return ESRCH;
    if (PidfdSendSignal(writer.pidfd.get(), SIGTERM) != 0) return errno;
    return 0;
}

int CFanotifyDecoyScanner::RemoveProgram(const SDecoyWriter& writer) {
    std::string strDir, strName;
    if (!writer.bProgramKnown || !SplitProgramPath(writer.strProgram, strDir, strName)) return ENOENT;
    // The kernel names a program whose file is gone "<path> (deleted)".
    if (writer.strProgram.size() > kDeletedSuffix.size() &&
        writer.strProgram.compare(writer.strProgram.size() - kDeletedSuffix.size(), kDeletedSuffix.size(),
                                  kDeletedSuffix) == 0)
        return ENOENT;
    // Whatever the path names now must be the very file the writer runs,
    // reached without a link a user controls: a path redirected since the
    // write never takes another file with it (ESTALE).
    SScannedFile program;
    program.bKnown = true;
    program.nDev = writer.stProgram.st_dev;
    program.nIno = writer.stProgram.st_ino;
    return CUtil::GetInstance()->RemoveScannedFile(writer.strProgram.c_str(), program);
}

int CFanotifyDecoyScanner::DS_CleanFile(const SDecoyWriter& writer, bool& bDone) {
    bDone = false;
    CLogger* log = ScanLog();
    CNetDBAccess* net = CNetDBAccess::GetInstance();
    const char* szProgram = writer.strProgram.c_str();
    int nResult = 0;
    const char* szProtected = ProtectedReason(writer);
    if (szProtected != nullptr)
        FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] Kept (%s) : %s (pid:%d)", szProtected, szProgram,
                  static_cast<int>(writer.nPid));

    int nType = VIRUS_LOG_CURE_OFF;
    if (m_nCure.load() == 1 && szProtected == nullptr) {
        if (m_nKill.load() == 1) {
            const int nEnd = EndWriter(writer);
            if (nEnd == 0)
                FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] KillProcessByPath : %s", szProgram);
            else
                FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] KillProcessByPath fail ; %s", szProgram);
        }
        bool bKeep = false;
        if (m_nQuarantine.load() == 1) {
            bool bCopied = false;
            for (int nTry = 1; nTry <= DECOY_QUARANTINE_TRIES && !bCopied; ++nTry) {
                if (net->insert_QUARANTINE(DECOY_DETECTION_NAME, szProgram, 1) == 0) {
                    FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] insert_QUARANTINE : %s", szProgram);
                    bCopied = true;
                } else {
                    FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] insert_QUARANTINE Fail : %s (%d th try) ",
                              szProgram, nTry);
                }
            }
            // Never deleted without its copy: the program stays, reported as not cleaned.
            if (!bCopied) {
                bKeep = true;
                FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] Kept without a quarantine copy : %s",
                          szProgram);
            }
        }
        bool bRemoved = false;
        if (!bKeep) {
            nResult = RemoveProgram(writer);
            bRemoved = nResult == 0;
            if (bRemoved)
                FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] RemoveFile : %s", szProgram);
            else
                FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] RemoveFile fail ; %s", szProgram);
        }
        nType = bRemoved ? VIRUS_LOG_CLEANED : VIRUS_LOG_NOT_CLEANABLE;
    }
    if (net->insert_VIRUS_LOG(DECOY_DETECTION_NAME, szProgram, nType) == 0)
        FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] insert_VIRUS_LOG : %s", szProgram);
    else
        FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] insert_VIRUS_LOG Fail : %s", szProgram);
    // A statistics row counts a program that was dealt with.
    if (nType == VIRUS_LOG_CLEANED) {
        if (net->insert_STATISTICS() == 0)
            FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] insert_STATISTICS : %s ", szProgram);
        else
            FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] insert_STATISTICS Fail : %s ", szProgram);
    }
    bDone = true;
    return nResult;
}

}  // namespace fbmon
