// The decoy handler's judging and holding of a decoy's writers: who it is
// and what it runs, pinned as its event is read, and held at once when it
// is to be acted against.
#include "filemon/fanotify_decoy_fileeventhandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/safe_path_walk.h"
#include "filemon/decoy_handler_internal.h"
#include "filemon/decoy_open_watch.h"
#include "filemon/fanotify_common.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
using namespace decoy_detail;

namespace {

// Bytes of a process's command line looked at for an interpreter's script.
constexpr size_t kCmdlineMax = 16384;
// Bytes of a process's status looked at for its ids (the groups of one in
// very many are cut, and taken for none: DS_ParseIds).
constexpr size_t kStatusMax = 16384;
// Bytes of a process's stat looked at (its start time comes early).
constexpr size_t kStatMax = 4096;
// Threads of a process looked at for one that still shows its program.
constexpr size_t kTasksMax = 4096;

// A process's status text, whole lines only: a line cut at kStatusMax is
// left out, so that no number in it is taken for another.
std::string ReadProcStatus(const std::string& strProc) {
    std::string text = ReadProcText(strProc + "/status", kStatusMax);
    if (text.size() == kStatusMax) text.resize(text.rfind('\n') + 1);  // (npos + 1 is 0: nothing whole)
    return text;
}

// When a process started, from its stat text: the 22nd field, the 20th after
// the ")" that ends its name (which may hold blanks and parentheses).
bool ProcStartTime(std::string_view stat, unsigned long long& nOut) {
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return false;
    std::string_view rest = stat.substr(close + 1);
    for (int nField = 3; nField <= 22; ++nField) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        const size_t end = std::min(rest.find(' '), rest.size());
        if (nField == 22) {
            const std::string_view value = rest.substr(0, end);
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), nOut);
            return ec == std::errc() && ptr == value.data() + value.size() && !value.empty();
        }
        rest.remove_prefix(end);
    }
    return false;
}

// The script an interpreter process runs, as its command line names it,
// made absolute with the process's working folder; "" for none. A name is
// taken for a script only when it is a regular file as the process sees it.
std::string ScriptOfProcess(pid_t nPid, const std::string& strProgram) {
    const std::string strProc = "/proc/" + std::to_string(nPid);
    const std::string cmdline = ReadProcText(strProc + "/cmdline", kCmdlineMax);
    const auto IsFile = [&](const std::string& strArg) {
        const std::string strAt = strArg[0] == '/' ? strProc + "/root" + strArg : strProc + "/cwd/" + strArg;
        struct stat st {};
        return stat(strAt.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    std::string strScript = DS_ScriptArgument(strProgram, cmdline, IsFile);
    if (strScript.empty() || strScript[0] == '/') return strScript;
    char szCwd[kPathBuffer] = {};
    const ssize_t c = readlink((strProc + "/cwd").c_str(), szCwd, sizeof szCwd - 1);
    if (c <= 0 || szCwd[0] != '/') return strScript;  // as the command line names it
    while (strScript.rfind("./", 0) == 0) strScript.erase(0, 2);
    const std::string strCwd(szCwd, static_cast<size_t>(c));
    return (strCwd == "/" ? std::string() : strCwd) + "/" + strScript;
}

// The path of the program a process runs when its link cannot name it (a
// path longer than a page): as a mapping of the program shows it, which
// has no such limit. Of the two readings a name with "\012" in it allows, the
// one that leads to the very file; "" when no mapping shows it.
std::string ProgramPathFromMaps(const std::string& strVia, const struct stat& stProgram) {
    std::string strPath, strLiteral;
    if (!DW_ProgramPathOf(strVia, stProgram, strPath, strLiteral)) return "";
    if (strLiteral.empty()) return strPath;
    for (const std::string* pPath : {&strPath, &strLiteral}) {
        q8::UniqueFd dir;
        std::string strLeaf;
        struct stat st {};
        if (q8::OpenParentRefusingUserLinks(*pPath, dir, strLeaf, nullptr, nullptr, DECOY_PROGRAM_PATH_MAX) ==
                q8::EPathWalk::kOk &&
            fstatat(dir.get(), strLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == stProgram.st_dev &&
            st.st_ino == stProgram.st_ino)
            return *pPath;
    }
    return strPath;  // a name all the same; nothing is removed by it
}

}  // namespace

std::string decoy_detail::ReadProcText(const std::string& strPath, size_t nMax) {
    q8::UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    std::string text(nMax, '\0');
    size_t n = 0;
    while (n < text.size()) {
        const ssize_t r = read(fd.get(), &text[n], text.size() - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    text.resize(n);
    return text;
}


void CFanDecoyFileEvtHandler::TakeWriter(pid_t nPid, int nPidfd, SDecoyWriter& writer) {
    TakeWriterUser(nPid, nPidfd, writer);
    PinProgram(writer, true);
}

void CFanDecoyFileEvtHandler::TakeWriterUser(pid_t nPid, int nPidfd, SDecoyWriter& writer) {
    writer.nPid = nPid;
    if (nPidfd >= 0)
        writer.pidfd.reset(nPidfd);
    else if (!m_bReportPidfd && nPid > 0)
        writer.pidfd.reset(PidfdOpen(nPid));
    if (!writer.pidfd) {
        // The writer has ended: its pid may name another process by now.
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) has ended",
               static_cast<int>(nPid));
        return;
    }
    const std::string strProc = "/proc/" + std::to_string(nPid);
    // When it started tells this process from a later one of the same pid
    // (a process that has ended but is not reaped still shows it).
    unsigned long long nStart = 0;
    const bool bStart = ProcStartTime(ReadProcText(strProc + "/stat", kStatMax), nStart);
    // The user a write counts against is the file-system uid (what the
    // kernel checked the write's access with); fanotify does not report it.
    // A writer whose user cannot be told is left unknown like an ended one:
    // nothing is done against it.
    SDecoyIds ids;
    const bool bIds = DS_ParseIds(ReadProcStatus(strProc), ids);
    if (!bIds)
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] user of pid %d unreadable (%d)",
               static_cast<int>(nPid), errno);
    // What /proc/<pid> showed belongs to the pinned process only while it
    // has not been reaped: a signal 0 through the pidfd tells.
    if (PidfdSendSignal(writer.pidfd.get(), 0) != 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) has ended",
               static_cast<int>(nPid));
        writer.pidfd.reset();
        return;
    }
    writer.nStartTime = bStart ? nStart : 0;
    if (!bIds) return;
    writer.fsUid = ids.nFsUid;
    writer.ids = std::move(ids);
}

void CFanDecoyFileEvtHandler::PinProgram(SDecoyWriter& writer, bool bScript) {
    if (!writer.pidfd || !writer.ids.has_value()) return;
    const std::string strProc = "/proc/" + std::to_string(writer.nPid);
    // The main thread's view first; once it has gone (pthread_exit in main)
    // that shows nothing, and a live thread's does.
    std::string strVia;
    struct stat st {};
    if (stat((strProc + "/exe").c_str(), &st) == 0) {
        strVia = strProc;
    } else {
        std::vector<std::string> vecTasks;
        q8::UniqueFd tasks(open((strProc + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (tasks && ListNames(tasks.get(), kTasksMax, vecTasks)) {
            for (const std::string& strTid : vecTasks) {
                const std::string strTask = strProc + "/task/" + strTid;
                if (stat((strTask + "/exe").c_str(), &st) == 0) {
                    strVia = strTask;
                    break;
                }
            }
        }
    }
    // Read while the pinned process had not been reaped, or nothing is its.
    if (strVia.empty() || PidfdSendSignal(writer.pidfd.get(), 0) != 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] program of pid %d unreadable",
               static_cast<int>(writer.nPid));
        return;
    }
    writer.stProgram = st;
    writer.bIdentityKnown = true;
    // Its name only names it: the identity above decides.
    char szProgram[kPathBuffer];
    const ssize_t n = readlink((strVia + "/exe").c_str(), szProgram, sizeof szProgram - 1);
    const int nErr = n < 0 ? errno : ENAMETOOLONG;
    std::string strProgram;
    if (n > 0 && static_cast<size_t>(n) < sizeof szProgram - 1 && szProgram[0] == '/')
        strProgram.assign(szProgram, static_cast<size_t>(n));
    else if (n < 0 && nErr == ENAMETOOLONG)
        strProgram = ProgramPathFromMaps(strVia, st);
    if (strProgram.empty()) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_GetProcessPathFromPID] readlink for '%d' pid failed (%d)",
               static_cast<int>(writer.nPid), nErr);
        return;
    }
    std::string strScript = bScript ? ScriptOfProcess(writer.nPid, strProgram) : std::string();
    if (PidfdSendSignal(writer.pidfd.get(), 0) != 0) return;
    writer.strProgram = std::move(strProgram);
    writer.bProgramKnown = true;
    writer.strScript = std::move(strScript);
}

void CFanDecoyFileEvtHandler::HoldWriter(SDecoyWriter& writer) {
    writer.eEnd = EDecoyEnd::kLeft;
    // Ended, or its user unknown: nothing to hold.
    if (!writer.pidfd || !writer.ids.has_value()) return;
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    // Held before anything else is read: from now on it writes nothing more
    // and runs no other program, whatever it does with signals of its own.
    // Pid 1 is never stopped; one of the suite's own is let go on below.
    if (pScanner->GetCureOption() == 1 && writer.nPid > 1)
        writer.bStopped = PidfdSendSignal(writer.pidfd.get(), SIGSTOP) == 0;
    PinProgram(writer, true);
    if (pScanner->DS_ActsAgainst(writer) && pScanner->GetKillOption() == 1) {
        writer.eEnd = EDecoyEnd::kNotYet;  // the hit queue ends it
        return;
    }
    // Not to be ended: it goes on once its program was looked at.
    if (writer.bStopped) (void)PidfdSendSignal(writer.pidfd.get(), SIGCONT);
    writer.bStopped = false;
}

bool CFanDecoyFileEvtHandler::HeldAlready(pid_t nPid, int nPidfd) {
    const auto it = m_seenWriters.find(nPid);
    if (nPidfd < 0 || it == m_seenWriters.end() || it->second.nStartTime == 0 ||
        std::chrono::steady_clock::now() - it->second.tLast >= kSeenWriterWindow)
        return false;
    // The same process only (by when it started), and only while the pidfd
    // shows that what /proc told was its.
    unsigned long long nStart = 0;
    if (!ProcStartTime(ReadProcText("/proc/" + std::to_string(nPid) + "/stat", kStatMax), nStart) ||
        nStart != it->second.nStartTime || PidfdSendSignal(nPidfd, 0) != 0)
        return false;
    return true;
}

bool CFanDecoyFileEvtHandler::SeenWriter(const SDecoyWriter& writer) {
    const auto now = std::chrono::steady_clock::now();
    const auto it = m_seenWriters.find(writer.nPid);
    if (it != m_seenWriters.end() && now - it->second.tLast < kSeenWriterWindow) {
        // The same process, or (its start no longer readable) one that has
        // ended: its writes before its stop, or its decoy closed as it ended.
        const bool bSame = writer.nStartTime == 0 || writer.nStartTime == it->second.nStartTime;
        if (bSame) {
            it->second.tLast = now;
            return true;
        }
    }
    m_seenWriters[writer.nPid] = SSeenWriter{writer.nStartTime, now};
    return false;
}


}  // namespace fbmon
