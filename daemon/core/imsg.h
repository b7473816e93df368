#pragma once
// Base of the request handlers: one object per request, created by the command
// factory, run once on the receive thread and deleted.
//
// The constructor caches the process-wide objects a handler works with. The
// scan job lives in the scanning library, which builds on this one, so it is
// only named here; the constructor is defined with the handlers, which link
// both libraries.

#include "daemon/core/packet.h"

#include <sys/types.h>

#include <string>

class CConfig;
class CDBAccess;
class CLog;
class CScan;

class IMsg {
public:
    IMsg();
    virtual ~IMsg() = default;
    IMsg(const IMsg&) = delete;
    IMsg& operator=(const IMsg&) = delete;

    // Handles pReq and fills pRep: start byte, type = request + 1, body size, body.
    virtual int Run(_packet* pReq, _packet* pRep) = 0;

    // The process that sent the request, as the socket's peer credentials
    // tell (set before Run; unknown when not).
    struct SPeer {
        bool bKnown = false;
        pid_t nPid = 0;
        uid_t nUid = static_cast<uid_t>(-1);
        // A pidfd of that very process, open while Run runs (-1: none).
        int nProcessFd = -1;
    };
    void SetPeer(const SPeer& peer) { m_peer = peer; }

protected:
    const SPeer& Peer() const { return m_peer; }

    CLog* Log() const { return m_pLog; }
    CConfig* Config() const { return m_pConfig; }
    CDBAccess* DBAccess() const { return m_pDBAccess; }
    CScan* Scan() const { return m_pScan; }

    CLog* m_pLog;
    CConfig* m_pConfig;  // null in programs without a configuration singleton
    CDBAccess* m_pDBAccess;
    CScan* m_pScan;
    std::string m_strText;
    SPeer m_peer;
};
