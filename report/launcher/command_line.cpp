/*
 * Runs outside commands for the launcher and reports each failure on the output and, when given,
 * in the log. A fixed line goes to the shell runner. A built command runs as an argument vector
 * through q8::RunProcess, with SIGINT and SIGQUIT ignored while the launcher waits. CopyMatching
 * turns a wildcard match into a cp argument list, while CopyFromSharedFolder copies without any
 * outside program: it checks each entry through q8::CSharedFolder and writes into a destination
 * folder opened once.
 */
#include "report/launcher/command_line.h"

#include <fcntl.h>
#include <glob.h>
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "common/escape.h"
#include "common/process.h"
#include "common/shared_take.h"
#include "filemon/shell_runner.h"
#include "report/launcher/launcher_codes.h"

namespace report {

namespace {

// Joins the arguments with blanks and escapes the joined text as a whole; the result is only
// printed and never run.
std::string CommandText(const std::vector<std::string>& argv) {
    std::string strText;
    for (const std::string& a : argv) {
        if (!strText.empty()) strText += ' ';
        strText += a;
    }
    return q8::EscapeName(strText);
}

void ReportFailure(const std::string& strCommand, int nCode, CReportLog* pLog) {
    // The code is printed as eight hex digits, for example 0x0000100a. The log line has no leading
    // blank and no line end.
    Print(" Failed to excute command(%s). (0x%08x)\n", strCommand.c_str(), static_cast<unsigned>(nCode));
    if (pLog != nullptr) {
        pLog->Write("Failed to excute command(%s). (0x%08x)", strCommand.c_str(), static_cast<unsigned>(nCode));
    }
}

// SIGINT and SIGQUIT ignored for the guard's life, as the shell runner does
// while its command runs.
class CIgnoreInterrupts {
public:
    CIgnoreInterrupts() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        (void)sigaction(SIGINT, &ignore, &m_oldInt);
        (void)sigaction(SIGQUIT, &ignore, &m_oldQuit);
    }
    ~CIgnoreInterrupts() {
        (void)sigaction(SIGINT, &m_oldInt, nullptr);
        (void)sigaction(SIGQUIT, &m_oldQuit, nullptr);
    }
    CIgnoreInterrupts(const CIgnoreInterrupts&) = delete;
    CIgnoreInterrupts& operator=(const CIgnoreInterrupts&) = delete;

private:
    struct sigaction m_oldInt {};
    struct sigaction m_oldQuit {};
};

}  // namespace

int RunCommandLine(const char* szLine, CReportLog* pLog) {
    if (szLine == nullptr) return RPT_ERR_ARGUMENT;
    int rc = RPT_OK;
    // A null line asks the runner whether a shell exists. Zero means there is none; this is
    // reported as RPT_ERR_ARCHIVE and szLine is not run.
    if (fbmon::ExecuteCommand(nullptr) == 0) {
        rc = RPT_ERR_ARCHIVE;
    } else if (fbmon::ExecuteCommand(szLine) != 0) {
        rc = RPT_ERR_COMMAND;
    }
    if (rc != RPT_OK) ReportFailure(szLine, rc, pLog);
    return rc;
}

int RunProgram(const std::vector<std::string>& argv, CReportLog* pLog) {
    (void)std::fflush(stdout);  // the program's own output follows ours
    int nStatus;
    {
        // The guard's block ends before the failure report, so the old handlers are back in place
        // while the failure is printed and logged.
        CIgnoreInterrupts guard;
        nStatus = q8::RunProcess(argv);  // the child starts with default signal actions
    }
    if (nStatus == 0) return RPT_OK;
    ReportFailure(CommandText(argv), RPT_ERR_COMMAND, pLog);
    return RPT_ERR_COMMAND;
}

std::string GlobEscape(const std::string& strText) {
    std::string strOut;
    for (const char c : strText) {
        // Each wildcard character and the backslash itself get a leading backslash, so "a*[1]"
        // becomes "a\*\[1\]".
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') strOut += '\\';
        strOut += c;
    }
    return strOut;
}

int CopyMatching(const std::string& strDir, const char* szPattern, const std::string& strDest, CReportLog* pLog,
                 bool bFollowLinks) {
    // Only the folder is escaped; szPattern keeps its wildcards.
    const std::string strPattern = GlobEscape(strDir) + szPattern;
    // The "--" ends cp's options, so a matched name that starts with '-' is still taken as a path.
    std::vector<std::string> argv = {"/bin/cp", bFollowLinks ? "-rfpH" : "-rfp", "--"};
    glob_t g {};
    // With no flags there is no GLOB_NOCHECK, so an unmatched pattern returns GLOB_NOMATCH and
    // fails like any other glob error.
    const int rc = glob(strPattern.c_str(), 0, nullptr, &g);
    if (rc == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) argv.emplace_back(g.gl_pathv[i]);
    }
    // The matched paths are already copied into argv, so the glob results can be freed whichever
    // way glob ended.
    globfree(&g);
    if (rc != 0) {
        ReportFailure(CommandText({"/bin/cp", "-rfp", strDir + szPattern, strDest}), RPT_ERR_COMMAND, pLog);
        return RPT_ERR_COMMAND;
    }
    // The destination goes last, after every source path, which is the order cp takes.
    argv.push_back(strDest);
    return RunProgram(argv, pLog);
}

int CopyFromSharedFolder(const std::string& strDir, const char* szPattern, const std::string& strDest,
                         CReportLog* pLog) {
    const std::string strPattern = strDir + "/" + szPattern;
    const auto failed = [&](const std::string& strWhat, const std::string& strWhy) {
        Print(" Failed to copy '%s': %s. (0x%08x)\n", q8::EscapeName(strWhat).c_str(), strWhy.c_str(),
              static_cast<unsigned>(RPT_ERR_COMMAND));
        if (pLog != nullptr) pLog->Write("Failed to copy '%s': %s.", strWhat.c_str(), strWhy.c_str());
    };
    q8::CSharedFolder folder;
    std::string strWhy;
    if (const int err = folder.Open(strDir, strWhy); err != 0) {
        failed(strPattern, strWhy);
        return RPT_ERR_COMMAND;
    }
    std::vector<std::string> vecNames;
    if (!folder.List(szPattern, vecNames)) {
        failed(strPattern, std::strerror(errno));
        return RPT_ERR_COMMAND;
    }
    // An empty listing counts as a failure, just as an unmatched pattern does in CopyMatching.
    if (vecNames.empty()) {
        failed(strPattern, "no such file");
        return RPT_ERR_COMMAND;
    }
    // The destination is opened once as a folder and not through a link at its last component.
    // Each copy then writes relative to this descriptor.
    q8::UniqueFd fdDest(open(strDest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fdDest) {
        failed(strPattern, std::string("cannot open '") + q8::EscapeName(strDest) + "': " + std::strerror(errno));
        return RPT_ERR_COMMAND;
    }
    int rc = RPT_OK;
    for (const std::string& strName : vecNames) {
        const std::string strPath = strDir + "/" + strName;
        q8::UniqueFd fd;
        struct stat st {};
        strWhy.clear();
        const q8::ETakeEntry e = folder.OpenEntry(strName, fd, st, strWhy);
        if (e == q8::ETakeEntry::kMissing) continue;  // gone since it was listed
        if (e == q8::ETakeEntry::kRefused) {
            // Another user's entry, or root's file under a second name: what
            // it holds or leads to is not root's to hand out.
            Print(" '%s' left out: %s.\n", q8::EscapeName(strPath).c_str(), strWhy.c_str());
            if (pLog != nullptr) pLog->Write("'%s' left out: %s.", strPath.c_str(), strWhy.c_str());
            rc = RPT_ERR_COMMAND;
            continue;
        }
        // A failure is recorded in rc and the loop goes on, so every other entry is still copied.
        uint64_t nBytes = 0;
        // Any result other than kTaken, kMissing or kRefused is not copied, and it is reported
        // with the reason that OpenEntry gave.
        const int err = e == q8::ETakeEntry::kTaken ? q8::CopyTakenFile(fd.get(), st, fdDest.get(), strName, nBytes)
                                                    : EIO;
        if (err != 0) {
            failed(strPath, e == q8::ETakeEntry::kTaken ? std::strerror(err) : strWhy);
            rc = RPT_ERR_COMMAND;
        }
    }
    return rc;
}

}  // namespace report
