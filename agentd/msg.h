#pragma once
// Request handlers of the agent daemon's socket: 45 starts the downloader in
// download mode, 47 hands the machine over to it in copy mode.

#include "daemon/core/packet.h"

#include <atomic>
#include <string>

class CConfig;

namespace agent {

class CLog;

// Set once the socket is open; request 47 clears it and the serving loop ends.
extern std::atomic<int> g_nRun;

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
// go): held from before the service stops, so no start that runs meanwhile
// takes the handed-over update for one whose copy step died. -1 when the
// folder cannot be opened or the wait runs out (the copy step then takes the
// lock itself). The descriptor is close-on-exec.
int HoldDownloaderWork(const std::string& strWork, int nWaitSeconds);

}  // namespace agent
