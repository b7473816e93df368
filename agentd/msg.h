#pragma once
// Request handlers of the agent daemon's socket: 45 starts the downloader in
// download mode, 47 hands the machine over to it in copy mode.

#include "daemon/core/packet.h"

#include <atomic>
#include <string>

class CConfig;

namespace agent {

class CLog;

// Set once the socket is open; the go after request 47 clears it and the
// serving loop ends.
extern std::atomic<int> g_nRun;

// The work folder's lock taken for the copy step that request 47 was answered
// with 0 for (-1 for none): held until the resident daemon's go hands it to
// the copy step, or let go (ReleaseCopy). The main thread's alone.
extern int g_nCopyLock;
// How long a copy step's request waits for the work folder's lock before it
// is answered that the agent cannot take it: well within the resident
// daemon's wait for the answer.
constexpr int kCopyLockWaitSeconds = 3;

// Takes the copy step for the downloader folder strDir: its program and
// settings there, and its work folder's lock (waiting up to
// kCopyLockWaitSeconds) held in g_nCopyLock. 0, or -1 with why (nothing held).
int TakeCopy(const std::string& strDir, std::string& strWhy);
// Lets a copy step taken and not handed over go.
void ReleaseCopy();
// On the go for the copy step taken: its mark in the work folder whose lock
// it holds (DOVRIN_COPY_REQUESTED_NAME), on disk. False with why when it
// cannot be made (none is left then): the copy step is not handed over.
bool MarkHandOver(std::string& strWhy);

class IMsg {
public:
    IMsg();
    virtual ~IMsg() = default;
    IMsg(const IMsg&) = delete;
    IMsg& operator=(const IMsg&) = delete;
    virtual int Run(_packet* pReq, _packet* pRep) = 0;

protected:
    std::string m_strText;
    CConfig* m_pConfig;
    CLog* m_pLog;
};

class CMsgVupdateStartDovrinDown : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};

class CMsgVupdateStartDovrinCopy : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};

class CMsgFactory {
public:
    IMsg* Create(int nType);
};

// The downloader's program and configuration under the downloader folder.
std::string DownloaderProgram(const std::string& strDownloaderDir);
std::string DownloaderConfig(const std::string& strDownloaderDir);
// The downloader's work folder under the downloader folder.
std::string DownloaderWork(const std::string& strDownloaderDir);
// The work folder's lock, taken for the copy step this process hands over to
// (waiting up to nWaitSeconds for a download or a start's recovery to let it
// go): held from the answer to request 47 on, so no start that runs meanwhile
// takes the handed-over update for one whose copy step died, and the resident
// daemon knows by it whether anyone carries the copy step. -1 with errno when
// the folder cannot be opened or the wait runs out (EWOULDBLOCK). The
// descriptor is close-on-exec.
int HoldDownloaderWork(const std::string& strWork, int nWaitSeconds);

}  // namespace agent
