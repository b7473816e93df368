#pragma once
// CSendSocket: the resident daemon's client of the agent daemon's socket
// "/tmp/.q8md_agentd.sock". One object per request: open, write one packet,
// read one reply, close. An object belongs to the thread that made it.

#include "daemon/core/packet.h"

#include <sys/types.h>

#include <string>

class CConfig;
class CLog;

constexpr const char* AGENT_SOCKET_PATH = "/tmp/.q8md_agentd.sock";
// sun_path holds 108 bytes with its terminator.
constexpr size_t AGENT_SOCKET_PATH_MAX = 107;
// The agent answers a known command at once; a peer silent for this long is
// taken as gone so the update thread never hangs on it.
constexpr int AGENT_REPLY_TIMEOUT_MS = 10000;

class CSendSocket {
public:
    CSendSocket();
    ~CSendSocket();
    CSendSocket(const CSendSocket&) = delete;
    CSendSocket& operator=(const CSendSocket&) = delete;

    // 0 connected to a server run by root, -1 otherwise (also when this
    // object is open already or a read on it has failed before).
    int Open(const char* szPath);
    // Header, then size body bytes. 0 when every byte went out; -1 when the
    // object is not open, the size is outside 0..20480 or a write failed.
    int Write(_packet* pPacket);
    // One whole reply into pPacket (a cleared, full-size buffer). 0, or -1 on
    // a closed or silent peer, a wrong start byte or a body over 20480 bytes;
    // a failed read closes the connection for good.
    int Read(_packet* pPacket);
    int Close();

    // Tests: the reply time-out and the uid the server must run as.
    void SetTimeoutMs(int nMs) { m_nTimeoutMs = nMs; }
    void SetServerUid(uid_t uid) { m_serverUid = uid; }

    // Why the last Open, Write or Read failed, in words for the event log
    // ("" after none).
    const std::string& Error() const { return m_strError; }

private:
    void Fail();
    // Sets Error() to strWhy with errno's text after it when bErrno.
    void SetError(const std::string& strWhy, bool bErrno = true);

    int m_nFd = -1;           // -1: not open
    bool m_bFailed = false;   // a read failed; the object cannot be opened again
    CConfig* m_pConfig;       // taken at construction, as every daemon object does
    CLog* m_pLog;
    int m_nTimeoutMs = AGENT_REPLY_TIMEOUT_MS;
    uid_t m_serverUid = 0;
    std::string m_strError;
};

// One agent request of type nType without a body over a fresh connection to
// szPath: the int32 at the start of the reply body (0 started, -1 the agent
// could not start the downloader), or -1 when the request failed or the reply
// is not of type nType + 1.
// pWhy, when given, is set to why a request failed (-1), in words.
int AgentRequest(const char* szPath, int nType, int nTimeoutMs = AGENT_REPLY_TIMEOUT_MS, std::string* pWhy = nullptr);

// Results of AgentHandOver.
enum class EAgentCopy {
    kHanded,    // the agent took the copy step and was told to go: it carries it from here on
    kNotTaken,  // no agent to ask, or it did not take it or did not answer (strWhy); told nothing
    kGoLost,    // it took it, and the go could not be sent (strWhy): it lets it go
};

// The copy step's hand-over (command_id.h): request 47 over a fresh
// connection to szPath, the agent's answer read whole, and only after a 0 the
// go on the same connection. Each connect, read and write waits at most
// nTimeoutMs.
EAgentCopy AgentHandOver(const char* szPath, std::string& strWhy, int nTimeoutMs = AGENT_REPLY_TIMEOUT_MS);
