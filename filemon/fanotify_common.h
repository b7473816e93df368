#pragma once
// What the real-time and the decoy event handlers share: naming the file of an
// event's descriptor and the program of its process. szTag is the caller's
// "[Class::Method]" name, used in its log lines.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>

namespace fbmon {

// The path of an event's descriptor (readlink of "/proc/self/fd/N"), at most
// nSize - 1 bytes; 0 or -1 (logged).
int FanPathOfDescriptor(const char* szTag, int nFd, char* szOut, size_t nSize);
// The program a process runs (readlink of "/proc/<pid>/exe"), at most nSize - 1
// bytes; 0 or -1. A failed readlink is logged only with bLogFailure (a process
// that has ended is common for the real-time handler and says nothing there).
int FanProgramOfProcess(const char* szTag, pid_t nPid, char* szOut, size_t nSize, bool bLogFailure);

// One record of a handler's signal descriptor, after poll marked it readable
// in pEntry: 0 when a signal was read (logged unless SIGINT or SIGTERM), -1
// when the entry was not readable or the record was short.
int FanReadSignal(const char* szTag, const pollfd& entry, int nSigFd);

}  // namespace fbmon
