#pragma once
// How the launcher runs outside tools. Fixed command texts (the service's
// "systemctl stop q8merid") go through the shell runner; every command built
// from a path (cp, tar) runs with an argument vector, so a blank, ';' or '*'
// in an install folder or file name is only a byte of that argument.
// Both print " Failed to excute command(%s). (0x%08x)" when the command fails,
// and log it too when given the tool log.

#include <string>
#include <vector>

#include "report/launcher/report_log.h"

namespace report {

// 0; 1 for a null line; 0x1009 when no shell is available; 0x100A when the
// line ends with a non-zero status.
int RunCommandLine(const char* szLine, CReportLog* pLog = nullptr);

// argv[0] is an absolute path. 0, or 0x100A when the program cannot start or
// ends with a non-zero status. Like the shell runner, the launcher ignores
// SIGINT and SIGQUIT while it waits (the program itself gets them), so an
// interrupted tool ends as a failed step and the launcher still restores the
// service.
int RunProgram(const std::vector<std::string>& argv, CReportLog* pLog = nullptr);

// "/bin/cp -rfp" of everything that szPattern (shell wildcards, no hidden
// names) matches under strDir into strDest; strDir is taken literally. No match
// is a failure (0x100A), as it is for cp given an unmatched pattern. Links are
// copied as links, unless bFollowLinks (then a matched link is copied as what
// it names: only for sources that only root can plant, never for /tmp).
int CopyMatching(const std::string& strDir, const char* szPattern, const std::string& strDest,
                 CReportLog* pLog = nullptr, bool bFollowLinks = false);

// Copies from a folder other users can change (/tmp) what szPattern (shell
// wildcards, no hidden names) matches there into the folder strDest: only
// root's regular files with a single name, each read from the descriptor it
// was checked on (common/shared_take.h), holes kept and bounded by its data.
// Every other entry (a user's file, a link, a folder, a second name of a
// file) is left out and named in the output and the log. No match, an entry
// left out or a copy that failed gives 0x100A; everything else is still copied.
int CopyFromSharedFolder(const std::string& strDir, const char* szPattern, const std::string& strDest,
                         CReportLog* pLog = nullptr);

// A wildcard pattern that matches strText literally.
std::string GlobEscape(const std::string& strText);

}  // namespace report
