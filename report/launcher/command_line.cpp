#include "report/launcher/command_line.h"

#include <glob.h>
#include <signal.h>

#include <cstdio>

#include "common/escape.h"
#include "common/process.h"
#include "filemon/shell_runner.h"
#include "report/launcher/launcher_codes.h"

namespace report {

namespace {

std::string CommandText(const std::vector<std::string>& argv) {
    std::string strText;
    for (const std::string& a : argv) {
        if (!strText.empty()) strText += ' ';
        strText += a;
    }
    return q8::EscapeName(strText);
}

void ReportFailure(const std::string& strCommand, int nCode, CReportLog* pLog) {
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
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') strOut += '\\';
        strOut += c;
    }
    return strOut;
}

int CopyMatching(const std::string& strDir, const char* szPattern, const std::string& strDest, CReportLog* pLog,
                 bool bFollowLinks) {
    const std::string strPattern = GlobEscape(strDir) + szPattern;
    std::vector<std::string> argv = {"/bin/cp", bFollowLinks ? "-rfpH" : "-rfp", "--"};
    glob_t g {};
    const int rc = glob(strPattern.c_str(), 0, nullptr, &g);
    if (rc == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) argv.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    if (rc != 0) {
        ReportFailure(CommandText({"/bin/cp", "-rfp", strDir + szPattern, strDest}), RPT_ERR_COMMAND, pLog);
        return RPT_ERR_COMMAND;
    }
    argv.push_back(strDest);
    return RunProgram(argv, pLog);
}

}  // namespace report
