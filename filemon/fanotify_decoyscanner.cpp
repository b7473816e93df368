#include "filemon/fanotify_decoyscanner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/process.h"
#include "common/safe_path_walk.h"
#include "filemon/decoy_end.h"
#include "filemon/gxengine_core.h"
#include "filemon/logger.h"
#include "filemon/netdbaccess.h"
#include "filemon/suite_programs.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

constexpr size_t kPathMax = 4095;
constexpr const char* kBanner = "========================================";
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Room for the mark of a row path's cut: " [..." and " bytes cut...] " around
// a count of up to 20 digits.
constexpr size_t kReportCutMarkMax = 40;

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

// An interpreter by the name of its program. Short options are read as
// getopt does: a cluster "-abc" is examined letter by letter; a letter of
// szCode means the code is given on the command line (no script); a letter of
// szArg takes the rest of the cluster or, when that is empty, the next
// argument; a letter of szAttached takes only the rest of the cluster.
struct SInterpreter {
    std::string_view name;
    bool bVersioned;  // "python3", "python3.11", "perl5.36" name it too
    const char* szCode;
    const char* szArg;
    const char* szAttached;
};

constexpr SInterpreter kInterpreters[] = {
    {"sh", false, "c", "oO", ""},   {"bash", false, "c", "oO", ""},  {"dash", false, "c", "o", ""},
    {"ash", false, "c", "o", ""},   {"zsh", false, "c", "o", ""},    {"ksh", false, "c", "o", ""},
    {"mksh", false, "c", "o", ""},  {"python", true, "cm", "WX", ""}, {"perl", true, "eE", "IMm", "0lixdDC"},
    {"ruby", true, "e", "IrCEK", "0lixTWF"},
};

// Arguments looked at for a script.
constexpr size_t kScriptArgsMax = 64;

bool IsVersionText(std::string_view s) {
    for (char c : s)
        if ((c < '0' || c > '9') && c != '.') return false;
    return true;
}

const SInterpreter* FindInterpreter(std::string_view program) {
    if (program.size() > kDeletedSuffix.size() &&
        program.substr(program.size() - kDeletedSuffix.size()) == kDeletedSuffix)
        program.remove_suffix(kDeletedSuffix.size());
    const size_t slash = program.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? program : program.substr(slash + 1);
    for (const SInterpreter& i : kInterpreters) {
        if (base == i.name) return &i;
        if (i.bVersioned && base.size() > i.name.size() && base.substr(0, i.name.size()) == i.name &&
            IsVersionText(base.substr(i.name.size())))
            return &i;
    }
    return nullptr;
}

bool SplitProgramPath(const std::string& strPath, std::string& strDir, std::string& strName) {
    if (strPath.empty() || strPath.front() != '/') return false;
    const size_t slash = strPath.rfind('/');
    strDir = slash == 0 ? "/" : strPath.substr(0, slash);
    strName = strPath.substr(slash + 1);
    return !strName.empty();
}

// A pinned file as reached here by the path the writer saw: its folder
// walked without a link a user controls, the name opened without following
// it, and what it opened the very file pinned. A name ending in " (deleted)"
// is first taken as it reads (a file may bear it); only when that leads to
// no such file is it the kernel's mark of a file removed since: nothing here.
struct SReachedFile {
    q8::UniqueFd dir;   // its folder
    q8::UniqueFd file;  // the file itself (O_PATH): its links are told through it
    std::string strLeaf;
    struct stat st {};
    struct stat stFolder {};
    bool bRootOnly = false;  // the folders on the way are root's only
};

int ReachPinnedFile(const std::string& strPath, const struct stat& stFile, SReachedFile& out) {
    std::string strDir, strName;
    if (!SplitProgramPath(strPath, strDir, strName)) return ENOENT;
    const bool bDeletedMark =
        strPath.size() > kDeletedSuffix.size() &&
        strPath.compare(strPath.size() - kDeletedSuffix.size(), kDeletedSuffix.size(), kDeletedSuffix) == 0;
    int nErr = 0;
    if (q8::OpenParentRefusingUserLinks(strPath, out.dir, out.strLeaf, nullptr, &out.bRootOnly,
                                        DECOY_PROGRAM_PATH_MAX) != q8::EPathWalk::kOk) {
        nErr = ELOOP;
    } else {
        out.file.reset(openat(out.dir.get(), out.strLeaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!out.file || fstat(out.file.get(), &out.st) != 0)
            nErr = errno;
        else if (!S_ISREG(out.st.st_mode) || out.st.st_dev != stFile.st_dev || out.st.st_ino != stFile.st_ino)
            nErr = ESTALE;
        else if (fstat(out.dir.get(), &out.stFolder) != 0)
            nErr = errno;
    }
    return nErr != 0 && bDeletedMark ? ENOENT : nErr;
}

}  // namespace

bool DS_IsSystemProgram(const struct stat& stProgram, bool bFoldersRootOnly) {
    return stProgram.st_uid == 0 && (stProgram.st_mode & (S_IWGRP | S_IWOTH)) == 0 && bFoldersRootOnly;
}

bool DS_CountsAgainst(const SDecoyOwner& owner, const std::vector<uid_t>& vecOwners, uid_t nFsUid) {
    if (nFsUid == 0) return true;
    if (!owner.bShared) return nFsUid == owner.nUid;
    // A user with decoys of his own is caught by them; a shared decoy handed
    // to his program by somebody else must not turn the monitor against it.
    return !std::binary_search(vecOwners.begin(), vecOwners.end(), nFsUid);
}

SDecoyMatch DS_ClassifyWrite(const SDecoyFileId& id, const std::optional<uid_t>& fsUid,
                             const std::vector<SDecoyGeneration>& vecGenerations) {
    SDecoyMatch match;
    for (size_t nGen = 0; nGen < vecGenerations.size(); ++nGen) {
        const SDecoyGeneration& gen = vecGenerations[nGen];
        for (const SDecoyEntry& decoy : gen.vecDecoys) {
            if (decoy.id != id) continue;
            match.bCurrent = nGen == 0;
            match.strDecoy = decoy.strPath;
            // The file itself is the decoy, however the writer reached it: a
            // hard link made first or after, another mount of the folder, a
            // renamed folder. Only whose write it was decides.
            if (fsUid.has_value() && !DS_CountsAgainst(decoy.owner, gen.vecOwners, *fsUid))
                match.eWrite = EDecoyWrite::kNotItsUser;
            else
                match.eWrite = EDecoyWrite::kHit;
            return match;
        }
    }
    return match;
}

bool DS_ParseIds(std::string_view status, SDecoyIds& out) {
    uid_t uids[4];
    std::vector<uint32_t> vecGids, vecGroups;
    if (!q8::ParseStatusUids(status, uids) || !q8::ParseStatusIds(status, "Gid:", vecGids, 4, 4)) return false;
    out.nRealUid = uids[0];
    out.nEffUid = uids[1];
    out.nFsUid = uids[3];
    out.vecGroups.assign(1, static_cast<gid_t>(vecGids[3]));
    // Supplementary groups that cannot be read whole count as none: fewer
    // groups only ever keep more programs.
    if (q8::ParseStatusIds(status, "Groups:", vecGroups, 0, DECOY_GROUPS_MAX))
        for (uint32_t nGroup : vecGroups) out.vecGroups.push_back(static_cast<gid_t>(nGroup));
    return true;
}

bool DS_RunsAsRoot(const SDecoyWriter& writer) {
    return writer.ids.has_value() && writer.ids->nRealUid == 0 && writer.ids->nEffUid == 0;
}

bool DS_IsWritersOwnProgram(const struct stat& stProgram, const struct stat& stFolder, const SDecoyIds& ids) {
    if (stProgram.st_uid != ids.nFsUid || stProgram.st_uid != ids.nRealUid) return false;
    // Root may remove anything; a folder's owner may give himself the right.
    if (ids.nFsUid == 0 || stFolder.st_uid == ids.nFsUid) return true;
    // Otherwise the bits of the one class the user is in decide (a sticky
    // folder lets him remove what he owns, which the file is).
    const bool bInGroup =
        std::find(ids.vecGroups.begin(), ids.vecGroups.end(), stFolder.st_gid) != ids.vecGroups.end();
    const mode_t nNeed = bInGroup ? (S_IWGRP | S_IXGRP) : (S_IWOTH | S_IXOTH);
    return (stFolder.st_mode & nNeed) == nNeed;
}

std::string DS_ExecPrint(std::string_view stat, std::string_view cmdline) {
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return "";
    std::string_view rest = stat.substr(close + 1);
    std::string print;
    int nTaken = 0;
    for (int nField = 3; nField <= 51 && nTaken < 7; ++nField) {
        const size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) return "";
        rest.remove_prefix(start);
        const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        if ((nField >= 26 && nField <= 28) || nField >= 48) {
            const std::string_view value = rest.substr(0, end);
            if (value.find_first_not_of("0123456789") != std::string_view::npos) return "";
            print.append(value).push_back(' ');
            ++nTaken;
        }
        rest.remove_prefix(end);
    }
    if (nTaken != 7) return "";
    print.push_back('\n');
    print.append(cmdline);
    return print;
}

std::string DS_ScriptArgument(std::string_view strProgram, std::string_view cmdline,
                              const std::function<bool(const std::string&)>& isFile) {
    const SInterpreter* pInterp = FindInterpreter(strProgram);
    if (pInterp == nullptr) return "";
    const std::string_view code(pInterp->szCode), withArg(pInterp->szArg), attached(pInterp->szAttached);
    bool bSkipNext = false;    // the argument of the option before
    bool bOptionsEnd = false;  // after "--" every argument is a script candidate
    std::string strScript;
    DS_ForEachArgument(cmdline, kScriptArgsMax, [&](std::string_view arg, size_t) {
        if (bSkipNext) {
            bSkipNext = false;
            return true;
        }
        if (!bOptionsEnd && arg.size() > 1 && arg[0] == '-') {
            if (arg == "--") {
                bOptionsEnd = true;
                return true;
            }
            if (arg[1] == '-') return true;  // a long option
            for (size_t k = 1; k < arg.size(); ++k) {
                const char c = arg[k];
                if (code.find(c) != std::string_view::npos) return false;
                if (withArg.find(c) != std::string_view::npos) {
                    bSkipNext = k + 1 == arg.size();
                    break;
                }
                if (attached.find(c) != std::string_view::npos) break;
            }
            return true;
        }
        if (arg.empty()) return true;
        if (arg == "-") return false;  // the script comes from standard input
        if (isFile(std::string(arg))) {
            strScript = arg;
            return false;
        }
        return !bOptionsEnd;  // the first argument after "--" is the script or nothing
    });
    return strScript;
}

std::string DS_ReportedPath(const SDecoyWriter& writer) {
    std::string strBase = writer.ProgramText();
    std::string strFull;
    if (!writer.bProgramKnown && !writer.strDecoyFile.empty())
        strFull = strBase + " (decoy file: " + writer.strDecoyFile + ")";
    else if (writer.bProgramKnown && !writer.strScript.empty())
        strFull = strBase + " (script: " + writer.strScript + ")";
    if (!strFull.empty() && strFull.size() <= DECOY_REPORT_PATH_MAX) return strFull;
    if (strBase.size() <= DECOY_REPORT_PATH_MAX) return strBase;
    // A program deeper than a row holds: its head says where it is, its tail
    // what it is called, and the mark that (and how much) is left out, so
    // that no cut name passes for a whole one.
    const size_t nKeep = DECOY_REPORT_PATH_MAX - kReportCutMarkMax;
    const size_t nHead = nKeep / 2;
    std::string strCut = strBase.substr(0, nHead);
    strCut += " [..." + std::to_string(strBase.size() - nKeep) + " bytes cut...] ";
    strCut += strBase.substr(strBase.size() - (nKeep - nHead));
    return strCut;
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
    for (const std::string& s : vecDirs)
        FB_LOG(8, "[CFanDecoyFileEvtHandler::DS_SetMonitorDirectory] Monitoring Directory : %s ", s.c_str());
    return 0;
}

int CFanotifyDecoyScanner::DS_SetMonitorLists(const std::vector<std::string>& vecFiles) {
    for (const std::string& s : vecFiles)
        FB_LOG(8, "[CFanDecoyFileEvtHandler::DS_SetMonitorLists] Monitoring Lists  : %s ", s.c_str());
    return 0;
}

int CFanotifyDecoyScanner::DS_SetMonitorDecoys(SDecoyGeneration generation) {
    std::sort(generation.vecOwners.begin(), generation.vecOwners.end());
    std::lock_guard<std::mutex> lock(m_lock);
    m_vecGenerations.insert(m_vecGenerations.begin(), std::move(generation));
    if (m_vecGenerations.size() > DECOY_GENERATIONS_KEPT) m_vecGenerations.resize(DECOY_GENERATIONS_KEPT);
    return 0;
}

void CFanotifyDecoyScanner::DS_ClearMonitorDecoys() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_vecGenerations.clear();
}

void CFanotifyDecoyScanner::DS_SetInstallPath(const std::string& strPath) {
    CSuitePrograms::GetInstance()->SetInstallPath(strPath);
}

bool CFanotifyDecoyScanner::DS_IsDecoy(const SDecoyFileId& id) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const SDecoyGeneration& gen : m_vecGenerations)
        for (const SDecoyEntry& decoy : gen.vecDecoys)
            if (decoy.id == id) return true;
    return false;
}

SDecoyMatch CFanotifyDecoyScanner::DS_ClassifyFile(const struct stat& st, const SDecoyWriter& writer) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return DS_ClassifyWrite(SDecoyFileId{st.st_dev, st.st_ino}, writer.fsUid, m_vecGenerations);
}

int CFanotifyDecoyScanner::DS_ScanFile(const char* szFile, const struct stat* pSt, const SDecoyWriter& writer,
                                       SDecoyMatch& match) {
    match = SDecoyMatch{};
    // Without the file's identity nothing tells a decoy, and nobody is acted
    // against; nor for a path without '/' (logged there).
    if (szFile != nullptr && std::strchr(szFile, '/') != nullptr && pSt != nullptr)
        match = DS_ClassifyFile(*pSt, writer);
    return DS_LogWrite(szFile, writer, match);
}

int CFanotifyDecoyScanner::DS_LogWrite(const char* szFile, const SDecoyWriter& writer, const SDecoyMatch& match) {
    const std::string_view file(szFile != nullptr ? szFile : "");
    const size_t slash = file.rfind('/');
    if (slash == std::string_view::npos) {
        FB_LOG_TO(ScanLog(), 3, "[CFanotifyDecoyScanner::DS_ScanFile] Couldn't find slash : %s ", szFile);
        return -1;
    }
    const std::string strDir(file.substr(0, std::min(slash, kPathMax)));
    FB_LOG_TO(ScanLog(), 8, "[CFanotifyDecoyScanner::DS_ScanFile] File Path : %s ", szFile);
    if (match.eWrite == EDecoyWrite::kNone) return 0;
    // The name the write came through, when it is not the decoy's own (a
    // link, another mount): logged beside the decoy, never deciding anything.
    const std::string strThrough =
        file == match.strDecoy ? std::string() : " written through '" + std::string(file) + "'";
    const std::string strUid = writer.fsUid.has_value() ? std::to_string(*writer.fsUid) : "unknown";
    if (match.eWrite == EDecoyWrite::kNotItsUser) {
        FB_LOG_TO(ScanLog(), 4,
                  "[CFanotifyDecoyScanner::DS_ScanFile] Decoy File of Another User : '%s' written by pid %d (uid %s) "
                  ": %s%s",
                  match.strDecoy.c_str(), static_cast<int>(writer.nPid), strUid.c_str(),
                  writer.ProgramText().c_str(), strThrough.c_str());
        return 0;
    }
    const size_t nDecoySlash = match.strDecoy.rfind('/');
    const std::string strDecoyDir =
        nDecoySlash == std::string::npos ? strDir : match.strDecoy.substr(0, std::min(nDecoySlash, kPathMax));
    FB_LOG_TO(ScanLog(), 5, "[CFanotifyDecoyScanner::DS_ScanFile] Accessing File is Monitored Lists : '%s' in '%s'%s%s",
              match.strDecoy.c_str(), strDecoyDir.c_str(), match.bCurrent ? "" : " (replaced)", strThrough.c_str());

    CLogger* v = VirusLog();
    const std::string strProgram = writer.ProgramText();
    FB_LOG_TO(v, 5, "%s", kBanner);
    FB_LOG_TO(v, 5, "[Detected] Process : %s ", strProgram.c_str());
    if (!writer.strScript.empty()) FB_LOG_TO(v, 5, "[Detected] Script : %s ", writer.strScript.c_str());
    FB_LOG_TO(v, 5, "[Detected] Decoy File : %s ", match.strDecoy.c_str());
    FB_LOG_TO(v, 5, "[Detected] Decoy Accessed Time : %s ", TimeText(time(nullptr)).c_str());
    // The program was looked at when the event was read, while the process
    // was held: a writer that had ended by then has nothing more to show.
    if (!writer.bIdentityKnown) {
        FB_LOG_TO(v, 5, "%s", kBanner);
        return -1;
    }
    const struct stat& st = writer.stProgram;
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
    if (writer.nPid > 0 && (writer.nPid == 1 || writer.nPid == getpid())) return "protected process";
    // A process counts against its user whatever file it runs: a user's
    // process that runs the suite's program (with a library of hers
    // preloaded, say) is judged like any other. Only root's are looked at
    // further, so a user's writer costs no read here.
    if (!DS_RunsAsRoot(writer)) return nullptr;
    if (writer.nPid > 0 && CUtil::GetInstance()->IsProtectedPid(writer.nPid)) return "protected process";
    // What the writer runs, by identity: the path it shows is whatever its
    // own mount namespace makes of it.
    if (writer.bIdentityKnown &&
        CSuitePrograms::GetInstance()->IsSuiteProgram(writer.stProgram.st_dev, writer.stProgram.st_ino))
        return "program of the suite";
    return nullptr;
}

CFanotifyDecoyScanner::EProgramFate CFanotifyDecoyScanner::ProgramFate(const SDecoyWriter& writer,
                                                                       const std::string& strPath,
                                                                       const struct stat& stFile) const {
    if (writer.bProgramChanged) return EProgramFate::kChanged;
    // The path as the writer saw it, walked here without a link a user
    // controls: it must still lead to the very file the writer ran.
    SReachedFile reached;
    const bool bReached = ReachPinnedFile(strPath, stFile, reached) == 0;
    const struct stat& st = reached.st;
    const struct stat& stFolder = reached.stFolder;
    const bool bRootOnly = reached.bRootOnly;
    if (bReached && DS_IsSystemProgram(st, bRootOnly)) return EProgramFate::kSystem;
    // Whose file it is was pinned with the writer: another user's is kept
    // wherever its path leads.
    if (!writer.ids.has_value() || stFile.st_uid != writer.ids->nFsUid || stFile.st_uid != writer.ids->nRealUid)
        return EProgramFate::kOthers;
    if (!bReached) return EProgramFate::kUnreachable;
    return DS_IsWritersOwnProgram(st, stFolder, *writer.ids) ? EProgramFate::kRemove : EProgramFate::kOthers;
}

const char* CFanotifyDecoyScanner::WhyKept(EProgramFate eFate) {
    switch (eFate) {
    case EProgramFate::kSystem:
        return "system program";
    case EProgramFate::kOthers:
        return "program of another user";
    case EProgramFate::kChanged:
        return "program changed before the writer was stopped";
    case EProgramFate::kUnreachable:
        return "not reached by its path";
    case EProgramFate::kRemove:
        break;
    }
    return nullptr;
}

int CFanotifyDecoyScanner::EndWriter(const SDecoyWriter& writer) {
    if (!writer.pidfd || writer.nPid <= 1 || writer.nPid == getpid() ||
        (DS_RunsAsRoot(writer) && CUtil::GetInstance()->IsProtectedPid(writer.nPid)))
        return ESRCH;
    // Held first, so that what shares its memory can be told by it, then
    // killed with all of them while stopped: never let run again.
    if (PidfdSendSignal(writer.pidfd.get(), SIGSTOP) != 0) return errno;
    std::vector<SDecoyEnding> vecEnds(1);
    vecEnds[0].nPid = writer.nPid;
    DE_StopSharers(vecEnds, getpid(), [](pid_t nPid) { return CUtil::GetInstance()->IsProtectedPid(nPid); });
    // Its memory, to tell after whether a process the looks missed uses it.
    q8::UniqueFd memory;
    if (!DE_WitnessMemory(writer.nPid, memory)) vecEnds[0].bUntold = true;
    std::vector<pollfd> vecPoll;
    if (PidfdSendSignal(writer.pidfd.get(), SIGKILL) != 0) return errno;
    vecPoll.push_back(pollfd{writer.pidfd.get(), POLLIN, 0});
    for (const SDecoySharer& s : vecEnds[0].sharers)
        if (PidfdSendSignal(s.pidfd.get(), SIGKILL) == 0 || errno == ESRCH)
            vecPoll.push_back(pollfd{s.pidfd.get(), POLLIN, 0});
        else
            vecEnds[0].bUntold = true;
    // Ended once every one of them is gone (a pidfd turns readable then).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(DECOY_END_WAIT_MS);
    while (!vecPoll.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        const int nReady = poll(vecPoll.data(), vecPoll.size(), static_cast<int>(left));
        if (nReady < 0 && errno != EINTR) return errno;
        std::erase_if(vecPoll, [](const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; });
    }
    return vecEnds[0].bUntold || DE_MemoryLeft(memory.get()) != EDecoyMemoryLeft::kGone ? ESRCH : 0;
}

int CFanotifyDecoyScanner::RemoveProgram(const SDecoyWriter& writer, const std::string& strPath,
                                         const struct stat& stFile, const char*& szKept) {
    szKept = nullptr;
    if (!writer.bProgramKnown) return ENOENT;
    // Whatever the name holds now must be the very file the writer runs: a
    // path redirected since the write never takes another file with it
    // (ESTALE).
    SReachedFile reached;
    const int nReach = ReachPinnedFile(strPath, stFile, reached);
    if (nReach != 0) return nReach;
    // Checked again on what is about to be removed, its folders as the walk
    // to it found them: a system program, or a file that is not the writer's
    // own to remove, stays.
    if (DS_IsSystemProgram(reached.st, reached.bRootOnly)) return EPERM;
    if (!writer.ids.has_value() || !DS_IsWritersOwnProgram(reached.st, reached.stFolder, *writer.ids)) return EPERM;
    const int nErr = CUtil::GetInstance()->RemoveFileAt(reached.dir.get(), reached.strLeaf.c_str(), strPath);
    if (nErr != 0) return nErr;
    // A name is unlinked, not a file: between the check and the unlink her
    // process may have put another file at the name (a rename), and another
    // name of the file keeps it. The file's own link count tells what went:
    // removed only when it fell and no name is left.
    struct stat stAfter {};
    if (fstat(reached.file.get(), &stAfter) != 0) {
        szKept = "its names could not be told after its removal";
        return errno;
    }
    if (stAfter.st_nlink >= reached.st.st_nlink) {
        szKept = "its name changed while it was removed";
        return ESTALE;
    }
    if (stAfter.st_nlink != 0) {
        szKept = "another name still holds it";
        return EMLINK;
    }
    return 0;
}

bool CFanotifyDecoyScanner::QuarantineAndRemove(const SDecoyWriter& writer, const std::string& strPath,
                                                const struct stat& stFile, int& nResult) {
    CLogger* log = ScanLog();
    const char* szPath = strPath.c_str();
    nResult = 0;
    if (m_nQuarantine.load() == 1 && strPath.size() > DECOY_QUARANTINE_PATH_MAX) {
        // No request can name it for a copy, and a file the settings want
        // copied is not removed without one: it stays, reported as not
        // cleaned (its writer is stopped all the same).
        FB_LOG_TO(log, 3,
                  "[CFanotifyDecoyScanner::DS_CleanFile] Kept (path too long for a quarantine copy) : %s (pid:%d)",
                  szPath, static_cast<int>(writer.nPid));
        return false;
    }
    if (m_nQuarantine.load() == 1) {
        // q8mdd copies the file of this identity only, whatever its path
        // leads to by then.
        CNetDBAccess* net = CNetDBAccess::GetInstance();
        const SScannedFile identity{true, stFile.st_dev, stFile.st_ino};
        bool bCopied = false;
        for (int nTry = 1; nTry <= DECOY_QUARANTINE_TRIES && !bCopied; ++nTry) {
            if (net->insert_QUARANTINE(DECOY_DETECTION_NAME, szPath, 1, &identity) == 0) {
                FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] insert_QUARANTINE : %s", szPath);
                bCopied = true;
            } else {
                FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] insert_QUARANTINE Fail : %s (%d th try) ",
                          szPath, nTry);
            }
        }
        // Never deleted without its copy: the file stays, reported as not cleaned.
        if (!bCopied) {
            FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] Kept without a quarantine copy : %s", szPath);
            return false;
        }
    }
    const char* szKept = nullptr;
    nResult = RemoveProgram(writer, strPath, stFile, szKept);
    if (szKept != nullptr) {
        FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] Kept (%s) : %s (pid:%d)", szKept, szPath,
                  static_cast<int>(writer.nPid));
        return false;
    }
    if (nResult != 0) {
        FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] RemoveFile fail ; %s", szPath);
        return false;
    }
    FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] RemoveFile : %s", szPath);
    return true;
}

bool CFanotifyDecoyScanner::TakeAlso(const SDecoyWriter& writer) {
    CLogger* log = ScanLog();
    const int nPid = static_cast<int>(writer.nPid);
    bool bAll = true;
    for (const SDecoyWriter::SAlsoTaken& also : writer.vecAlso) {
        const char* szPath = also.strPath.empty() ? DECOY_UNKNOWN_PROGRAM : also.strPath.c_str();
        FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] Taken with the program : %s (pid:%d)", szPath, nPid);
        const EProgramFate eFate =
            also.strPath.empty() ? EProgramFate::kUnreachable : ProgramFate(writer, also.strPath, also.st);
        const char* szKept = WhyKept(eFate);
        // A system program (root's writer maps the system's C library) is
        // never taken, as its program would not be: that leaves the hit as
        // clean as its program left it.
        if (eFate == EProgramFate::kSystem) {
            FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] Kept (%s) : %s (pid:%d)", szKept, szPath, nPid);
            continue;
        }
        if (szKept != nullptr) {
            FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] Kept (%s) : %s (pid:%d)", szKept, szPath, nPid);
            bAll = false;
            continue;
        }
        int nResult = 0;
        if (!QuarantineAndRemove(writer, also.strPath, also.st, nResult)) bAll = false;
    }
    // Past the bound nothing more is taken, and a shared object that a
    // loader may have run is not removed on that guess: the first of each
    // named, the hit not cleaned.
    const auto LogKept = [&](const SDecoyWriter::SAlsoKept& kept, const char* szWhy) {
        for (const std::string& strPath : kept.vecNamed)
            FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] Kept (%s) : %s (pid:%d)", szWhy,
                      strPath.empty() ? DECOY_UNKNOWN_PROGRAM : strPath.c_str(), nPid);
        if (kept.nCount > kept.vecNamed.size())
            FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] Kept (%s) : %zu more (pid:%d)", szWhy,
                      kept.nCount - kept.vecNamed.size(), nPid);
    };
    LogKept(writer.alsoOver, "more files mapped than are taken");
    LogKept(writer.alsoMayHaveRun, "a library of the user's that a loader may have run");
    // Files of hers may run that nobody could name: none is guessed at, and
    // the hit is not cleaned.
    if (writer.bLoadedUntold)
        FB_LOG_TO(log, 3,
                  "[CFanotifyDecoyScanner::DS_CleanFile] Kept (what else it maps could not be told) : %s (pid:%d)",
                  writer.ProgramText().c_str(), nPid);
    return bAll && writer.alsoOver.nCount == 0 && writer.alsoMayHaveRun.nCount == 0 && !writer.bLoadedUntold;
}

int CFanotifyDecoyScanner::DS_CleanFile(const SDecoyWriter& writer, bool& bDone) {
    bDone = false;
    CLogger* log = ScanLog();
    CNetDBAccess* net = CNetDBAccess::GetInstance();
    const std::string strProgram = writer.ProgramText();
    const char* szProgram = strProgram.c_str();
    const std::string strReported = DS_ReportedPath(writer);
    int nResult = 0;
    const char* szProtected = ProtectedReason(writer);
    if (szProtected != nullptr)
        FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] Kept (%s) : %s (pid:%d)", szProtected, szProgram,
                  static_cast<int>(writer.nPid));

    int nType = VIRUS_LOG_CURE_OFF;
    if (m_nCure.load() == 1 && szProtected == nullptr) {
        // The writing process first, whatever its program: the process is what
        // harms, and ending it does not depend on what becomes of the file.
        // A writer handed over by the event thread was ended there already
        // (or left running, as the options said then).
        bool bEnded = false, bEndFailed = false;
        switch (writer.eEnd) {
        case EDecoyEnd::kNotYet:
            if (m_nKill.load() == 1) (EndWriter(writer) == 0 ? bEnded : bEndFailed) = true;
            break;
        case EDecoyEnd::kEnded:
            bEnded = true;
            break;
        case EDecoyEnd::kFailed:
            bEndFailed = true;
            break;
        case EDecoyEnd::kLeft:
            break;
        }
        if (bEnded) FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] KillProcessByPath : %s", szProgram);
        if (bEndFailed)
            FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] KillProcessByPath fail ; %s", szProgram);
        const EProgramFate eFate = writer.bProgramKnown ? ProgramFate(writer, writer.strProgram, writer.stProgram)
                                                        : EProgramFate::kUnreachable;
        const char* szKept = eFate == EProgramFate::kUnreachable ? nullptr : WhyKept(eFate);
        if (!writer.bProgramKnown) {
            // Nothing to copy or delete: the hit is reported as not cleaned.
            nType = VIRUS_LOG_NOT_CLEANABLE;
        } else if (szKept != nullptr) {
            // Deleting a system program (an interpreter, dd) would break the
            // machine, and somebody else's file is not the writer's user's to
            // lose: it stays and the hit is reported.
            FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] Kept (%s) : %s (pid:%d)", szKept, szProgram,
                      static_cast<int>(writer.nPid));
        } else if (eFate == EProgramFate::kUnreachable) {
            FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] Kept (not reached by its path) : %s (pid:%d)",
                      szProgram, static_cast<int>(writer.nPid));
            nType = VIRUS_LOG_NOT_CLEANABLE;
        } else {
            nType = QuarantineAndRemove(writer, writer.strProgram, writer.stProgram, nResult) ? VIRUS_LOG_CLEANED
                                                                                             : VIRUS_LOG_NOT_CLEANABLE;
        }
        // The other files of hers it ran through a loader, each on its own:
        // the hit is cleaned only when every file taken went.
        if (writer.bProgramKnown && !TakeAlso(writer) && nType == VIRUS_LOG_CLEANED) nType = VIRUS_LOG_NOT_CLEANABLE;
        // A writer to be ended that is not known gone (or whose memory
        // another process may still run) may carry on: never cleaned.
        if (bEndFailed && nType == VIRUS_LOG_CLEANED) nType = VIRUS_LOG_NOT_CLEANABLE;
    }
    if (net->insert_VIRUS_LOG(DECOY_DETECTION_NAME, strReported.c_str(), nType) == 0)
        FB_LOG_TO(log, 5, "[CFanotifyDecoyScanner::DS_CleanFile] insert_VIRUS_LOG : %s", strReported.c_str());
    else
        FB_LOG_TO(log, 3, "[CFanotifyDecoyScanner::DS_CleanFile] insert_VIRUS_LOG Fail : %s", strReported.c_str());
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
