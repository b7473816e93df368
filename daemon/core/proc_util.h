#pragma once
// Process utilities: pid files of other programs, temporary names, and
// starting a child without waiting for it.

#include <string>
#include <vector>

constexpr const char* PID_FILE_DIR = "/var/run/";
// The longest pid text read from a pid file.
constexpr int PID_TEXT_MAX = 12;
// Tries of make_temp_file before it gives up on finding a free name.
constexpr int TEMP_NAME_TRIES = 100;

// 1 when szDir + szName + ".pid" names a live process other than the caller
// (also when the file cannot be opened for another reason than its absence, or
// the process cannot be probed), else 0. The number read goes to *pnPid.
int check_pid_file(const char* szName, int* pnPid, const char* szDir = PID_FILE_DIR);

// Replaces the six 'X' before the last nSuffixLen characters of szTemplate with
// letters and digits: 0, or 1 when there are no six 'X' there. The name alone
// is not safe to use: open it with O_EXCL (make_temp_file does).
int fill_temp_template(char* szTemplate, int nSuffixLen);

// Fills szTemplate and creates that file with O_EXCL|O_NOFOLLOW, mode 0600,
// trying new names while one exists. Returns the descriptor (O_CLOEXEC), or -1.
int make_temp_file(char* szTemplate, int nSuffixLen);

// Starts argv[0] (an absolute path) with argv and does not wait for it: no
// shell sits between the arguments and the program, and the child is reaped by
// a thread of its own, so SIGCHLD keeps its disposition. Returns 0, or the
// error number when the program could not be started.
int spawn_shell(const std::vector<std::string>& argv);
