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

#include "filemon/decoy_handler_internal.h"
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

// Where the held folder is now, when it was moved within its file system:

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
    PinWriter(nPid, nPidfd, writer, true);
}

void CFanDecoyFileEvtHandler::PinWriter(pid_t nPid, int nPidfd, SDecoyWriter& writer, bool bScript) {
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
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] user of pid %d unreadable",
               static_cast<int>(nPid));
    // A process that is ending (or has ended, not yet reaped) still shows its
    // ids, but runs no program any more.
    char szProgram[kPathBuffer];
    const bool bProgram = bIds && FanDecoy_GetProcessPathFromPID(nPid, szProgram, sizeof szProgram) == 0 &&
                          stat((strProc + "/exe").c_str(), &writer.stProgram) == 0;
    if (bIds && !bProgram)
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] program of pid %d unreadable",
               static_cast<int>(nPid));
    std::string strScript = bProgram && bScript ? ScriptOfProcess(nPid, szProgram) : std::string();
    // What /proc/<pid> showed belongs to the pinned process only while it
    // has not been reaped: a signal 0 through the pidfd tells.
    if (PidfdSendSignal(writer.pidfd.get(), 0) != 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) has ended",
               static_cast<int>(nPid));
        return;
    }
    writer.nStartTime = bStart ? nStart : 0;
    if (!bIds) return;
    writer.fsUid = ids.nFsUid;
    writer.ids = std::move(ids);
    if (!bProgram) return;
    writer.strProgram = szProgram;
    writer.bProgramKnown = true;
    writer.strScript = std::move(strScript);
}

void CFanDecoyFileEvtHandler::HoldWriter(SDecoyWriter& writer) {
    writer.eEnd = EDecoyEnd::kLeft;
    if (!writer.bProgramKnown || !writer.pidfd) return;  // it has ended: nothing to hold
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    const std::string strProc = "/proc/" + std::to_string(writer.nPid);
    if (!pScanner->DS_ActsAgainst(writer)) {
        std::string strScript = ScriptOfProcess(writer.nPid, writer.strProgram);
        if (PidfdSendSignal(writer.pidfd.get(), 0) == 0) writer.strScript = std::move(strScript);
        return;
    }
    const bool bEnd = pScanner->GetKillOption() == 1;
    // Held before anything else: from now on it writes nothing more and runs
    // no other program, whatever it does with signals of its own.
    writer.bStopped = PidfdSendSignal(writer.pidfd.get(), SIGSTOP) == 0;
    // An exec (or a change of user) between the read of its event and its
    // stop shows now: what it runs then is not known to be what wrote.
    struct stat stNow {};
    SDecoyIds idsNow;
    if (stat((strProc + "/exe").c_str(), &stNow) == 0 &&
        (stNow.st_dev != writer.stProgram.st_dev || stNow.st_ino != writer.stProgram.st_ino ||
         !DS_ParseIds(ReadProcStatus(strProc), idsNow) ||
         idsNow.nFsUid != writer.ids->nFsUid || idsNow.nRealUid != writer.ids->nRealUid)) {
        writer.bProgramChanged = true;
        FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) ran another program "
                  "before it was stopped : %s",
               static_cast<int>(writer.nPid), writer.strProgram.c_str());
    }
    std::string strScript = ScriptOfProcess(writer.nPid, writer.strProgram);
    if (PidfdSendSignal(writer.pidfd.get(), 0) == 0) writer.strScript = std::move(strScript);
    if (bEnd) {
        writer.eEnd = EDecoyEnd::kNotYet;  // the hit queue ends it
        return;
    }
    // Not to be ended: it goes on once its program was looked at.
    if (writer.bStopped) (void)PidfdSendSignal(writer.pidfd.get(), SIGCONT);
    writer.bStopped = false;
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
