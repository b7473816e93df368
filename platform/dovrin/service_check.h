#pragma once
// The product service as a copy step sees it once it has put an update in:
// which of the install tree's engine daemons run (one started before the
// copy step's own start runs the engine of the files it replaced), and
// whether the resident daemon has its engine loaded, asked over the daemon's
// socket, whose peer must be root.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace dovrin {

inline constexpr const char* kDaemonSocket = "/tmp/.q8mdd.sock";
inline constexpr const char* kProcFolder = "/proc";
// The daemons that load the engine, by the names of their programs.
inline constexpr const char* kEngineDaemons[] = {"q8mdd", "q8fbmond"};
// Requests of the daemon's socket: whether the scan thread has a working
// engine (byte 0 of the reply), and the version of that engine (16 bytes).
inline constexpr int kRequestScanAvailable = 158;
inline constexpr int kRequestEngineVersion = 408;

// The engine daemons of the install tree strInstall that run, each known by
// what it runs, never by a pid file (one removed by hand, or naming another
// process, says nothing): a process of strProcRoot run by this process's
// user (every uid of it: root's, for the downloader) whose program is the
// tree's program file (its device and inode, through the process or any of
// its threads, so also while its first thread is gone), or the deleted file
// at that name that an update replaced. This process and those it runs under
// are none of them (q8mdd runs report mode before its engine loads).
std::vector<std::string> RunningDaemons(const std::string& strInstall, const std::string& strProcRoot = kProcFolder);

enum class EDaemonEngine {
    kLoaded,     // the daemon's scan thread runs an engine (its flag and its version say so)
    kNotLoaded,  // not (yet, or not at all)
    kNoAnswer,   // no daemon to ask, or none that answered (strWhy)
    kNotRoot,    // the socket's peer is not root: it was asked nothing (strWhy)
};

struct SDaemonEngine {
    EDaemonEngine eState = EDaemonEngine::kNoAnswer;
    std::string strVersion;  // the engine version it keeps, when loaded
    std::string strWhy;
};

// Asks the daemon at strSocket; each read and write waits at most timeout.
SDaemonEngine AskDaemonEngine(const std::string& strSocket, std::chrono::milliseconds timeout);

}  // namespace dovrin
