#pragma once
// Local stream-socket server: one listening Unix socket, at most five clients,
// one readiness wait over all of them, and whole-frame reads and writes.
//
// All operations run on the receive thread except Close, which the update
// thread may call; Close wakes a wait in progress through an event descriptor.

#include "daemon/core/command_id.h"
#include "daemon/core/log_sink.h"
#include "daemon/core/packet.h"

#include <sys/un.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

class CSocket {
public:
    static constexpr int MAX_CLIENTS = 5;
    // A client that stalls in the middle of a frame is dropped after this long,
    // so it cannot hold up every other client of the single receive thread.
    static constexpr int CLIENT_READ_TIMEOUT_SEC = 10;

    static CSocket* GetInstance();

    CSocket();
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    int Open(const char* szPath);
    // 0: a connection waits, 1: a client is ready (current slot), 2: nothing / not open.
    int Wait();
    int Accept();
    int Read(_packet* pPacket, const char* szLabel);
    int Write(_packet* pPacket);
    int Close();

    // Which names the packet log lines use (the daemon's table by default).
    void SetCommandNameLookup(CommandNameLookup fn) { m_fnName = fn; }
    // The log that the server's lines and packet dumps go to: the resident
    // daemon's logger in q8mdd, the agent's own in q8md-agentd. None: no lines.
    void SetLogSink(ILogSink* pSink) { m_pLog = pSink; }
    // Only peers with this uid are served (root; tests of the server object may widen it).
    void SetAllowedUid(uid_t uid) { m_allowedUid = uid; }

    bool IsOpen() const { return m_nListener.load() > 0; }

private:
    void DropClient(int nSlot);
    // Dumps the body at debug level unless its type carries a secret.
    void DumpBody(const char* szTitle, const _packet* pPacket);
    bool PeerAllowed(int fd);

    std::atomic<int> m_nListener{0};
    int m_nStreamSocket = 0;
    sockaddr_un m_addr{};
    int m_nWakeFd = -1;                 // eventfd written by Close
    std::vector<int> m_ready;           // slots (or -1 for the listener) still to serve
    int m_clients[MAX_CLIENTS];
    int m_nCurrent = 0;
    CommandNameLookup m_fnName = GetCommandName;
    ILogSink* m_pLog = nullptr;
    std::string m_strBoundPath;  // the socket file this server created
    dev_t m_boundDev = 0;
    ino_t m_boundIno = 0;
    uid_t m_allowedUid = 0;
};
