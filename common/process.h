#pragma once
// Starting outside programs with an argument vector: no shell sits between a
// path or setting and the program, so a blank or ';' in them is only a byte.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace q8 {

// Starts argv[0] (an absolute path, or a name looked up on PATH when bSearchPath)
// with argv; with nOutputFd >= 0 its standard output and error go to that
// descriptor. Returns the child's pid, or -1 with errno set when it cannot start.
pid_t SpawnProcess(const std::vector<std::string>& argv, bool bSearchPath = false, int nOutputFd = -1);

// Starts argv as SpawnProcess does, with its standard input read from nInputFd
// and its working folder the folder open at nFolderFd (entered by the descriptor,
// never by a path); the caller's output. The child is killed when the calling thread
// ends (SIGKILL included), so nothing it does outlives the caller's control of it;
// a program that cannot start exits 127.
pid_t SpawnProcessIn(const std::vector<std::string>& argv, bool bSearchPath, int nInputFd, int nFolderFd);

// Starts argv[0] (an absolute path) as SpawnProcess does, handing it the open
// descriptor nHandFd as descriptor nHandAs (above 2; inherited whatever the
// caller's close-on-exec flag), with strEnv ("NAME=value") in its environment
// in place of the caller's value of NAME.
pid_t SpawnProcessHanding(const std::vector<std::string>& argv, int nHandFd, int nHandAs, const std::string& strEnv);

// Raises the soft limit on open descriptors to the hard limit, as a
// long-running server that walks others' trees and holds their files does:
// what a service manager's default soft limit leaves is not for it to live
// within. nSoftOut gets the soft limit in force afterwards. 0, or the errno
// of the failed call (the limit then stays as it was).
int RaiseOpenFileLimit(unsigned long& nSoftOut);

// Waits for pid and returns its exit status as the shell reports it: the exit
// code, 128 + signal number for a signalled child, -1 when waiting failed.
int WaitProcess(pid_t pid);

// Starts argv and waits for it; 127 when it cannot start (as a shell would say).
int RunProcess(const std::vector<std::string>& argv, bool bSearchPath = false);

// The numbers of the line of a /proc/<pid>/status text that begins with key
// ("Uid:", "Gid:", "Groups:"), each after blanks: at least nMin and at most
// nMax of them. false when there is no such line or it holds anything else.
bool ParseStatusIds(std::string_view status, std::string_view key, std::vector<uint32_t>& vecOut, size_t nMin,
                    size_t nMax);

// The real, effective, saved and file-system uids of a process's
// /proc/<pid>/status text (its "Uid:" line); false when there is no such line
// or it is not four valid uids.
bool ParseStatusUids(std::string_view status, uid_t (&uids)[4]);

// True when every uid of process pid (real, effective, saved, file system) is
// nUid, as its /proc/<pid>/status says in one reading.
bool AllUidsAre(pid_t pid, uid_t nUid);

// True when process pid runs the program file strProgram (the same device and
// inode, as root reaches the file; or the deleted file at that name an update
// replaced) and every uid of it is nUid.
bool RunsProgramAs(pid_t pid, const std::string& strProgram, uid_t nUid);

// The start time of a process from its /proc stat text: the 22nd field, the
// 20th after the ")" that ends its name (which may hold blanks and
// parentheses). false when the text holds no such number.
bool ParseProcStartTime(std::string_view stat, unsigned long long& nOut);

// The start time of process pid (clock ticks since boot, field 22 of its
// /proc stat): with the pid, what tells a process from a later one that got
// its pid. 0 when it cannot be read (the process has ended).
unsigned long long ProcessStartTime(pid_t pid);

}  // namespace q8
