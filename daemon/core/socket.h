#pragma once
// Local stream-socket server: one listening Unix socket, at most five clients,
// one readiness wait over all of them, and whole-frame reads and writes.
//
// Beside the five, one slot is kept for the real-time monitor (the program
// named by SetReservedProgram, recognised by its peer credentials), so that
// protection never waits for administration tools to let go of a slot.
//
// No client can hold up the others: client descriptors are non-blocking and
// each has its own frame buffer, filled as bytes arrive; Wait reports a client
// only once a whole frame (or a header that cannot start one) is in, and reads
// nothing more from it until that frame was taken by Read and answered. A
// frame must be complete within the frame deadline of its first byte, a reply
// must leave within the same time, and a connection without a frame in
// progress is closed after the idle time.
//
// All operations run on the receive thread except Close, which the update
// thread may call; Close wakes a wait in progress through an event descriptor.

#include "daemon/core/command_id.h"
#include "daemon/core/log_sink.h"
#include "daemon/core/packet.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CSocket {
public:
    using Clock = std::chrono::steady_clock;

    // Slots of any allowed client.
    static constexpr int MAX_CLIENTS = 5;
    // The slot after them, kept for the reserved program.
    static constexpr int RESERVED_SLOT = MAX_CLIENTS;
    static constexpr int SLOT_COUNT = MAX_CLIENTS + 1;
    // Header and body of one frame arrive within this time of its first byte,
    // and a reply is taken by its client within it; local clients write a
    // frame at once, so only a stalled or hostile client ever meets it.
    static constexpr std::chrono::milliseconds FRAME_DEADLINE{5000};
    // A connection that sends nothing for this long is closed, so idle
    // connections cannot keep the five slots from other clients. Long enough
    // for the real-time monitor, which keeps one connection and asks every few
    // seconds; the daemon configuration may set another (SocketIdleTimeout).
    static constexpr std::chrono::milliseconds IDLE_TIMEOUT{300000};

    static CSocket* GetInstance();

    CSocket();
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // The socket is bound under a new name beside the path and takes the
    // path in one rename: whatever stood there and is not a stale socket of
    // this process's user (a folder, a file, a link, another user's socket)
    // is moved aside (an empty folder removed), and logged.
    int Open(const char* szPath);
    // 0: a connection waits, 1: a client has a frame to read (current slot),
    // 2: nothing to serve yet, interrupted, or not open (call again).
    int Wait();
    int Accept();
    int Read(_packet* pPacket, const char* szLabel);
    // The credentials of the peer whose request Read took last (false when
    // they cannot be read).
    bool CurrentPeer(ucred& cred) const;
    // A descriptor (pidfd, the caller's to close) of the very process that
    // connected as that peer, -1 when there is none (it has ended, or the
    // kernel cannot tell): unlike its pid, never another process.
    int CurrentPeerProcess() const;
    int Write(_packet* pPacket);
    // Waits, at most within, for the next whole frame of the client whose
    // request Read took last (others are not served meanwhile): 0 once it can
    // be read with Read; -1 when the wait ran out, or the client closed or
    // failed (its slot is then free).
    int AwaitCurrent(std::chrono::milliseconds within);
    // Closes the connection of the client whose request Read took last.
    void DropCurrent() { DropClient(m_nCurrent); }
    int Close();

    // Which names the packet log lines use (the daemon's table by default).
    void SetCommandNameLookup(CommandNameLookup fn) { m_fnName = fn; }
    // The log that the server's lines and packet dumps go to: the resident
    // daemon's logger in q8mdd, the agent's own in q8md-agentd. None: no lines.
    void SetLogSink(ILogSink* pSink) { m_pLog = pSink; }
    // Only peers with this uid are served (root; tests of the server object may widen it).
    void SetAllowedUid(uid_t uid) { m_allowedUid = uid; }
    // The program whose connections may take the reserved slot: a peer of an
    // allowed uid whose /proc/<pid>/exe is this very file (same device and
    // inode). It takes that slot while it is free and a general one otherwise.
    // Empty (the default): the reserved slot stays unused.
    void SetReservedProgram(std::string strPath) { m_strReservedProgram = std::move(strPath); }
    // Replaces FRAME_DEADLINE and IDLE_TIMEOUT (values of at least 1 ms).
    void SetTimeouts(std::chrono::milliseconds frame, std::chrono::milliseconds idle);

    bool IsOpen() const { return m_nListener.load() > 0; }

private:
    struct Client {
        int fd = -1;
        std::unique_ptr<char[]> buf;  // one packet buffer, PACKET_BUFFER_SIZE bytes
        size_t have = 0;              // bytes of the current frame received
        bool ready = false;           // a whole frame (or a bad header) waits for Read
        Clock::time_point frameStart;  // first byte of the current frame
        Clock::time_point lastActive;  // accept, last byte received or last reply
        unsigned badStarts = 0;        // headers without '#' in a row
    };

    // Puts the socket bound at strFresh at strPath (common/fixed_name): what
    // stood there is logged; false, logged too, when the name is not taken.
    bool TakePath(const std::string& strPath, const std::string& strFresh);
    void DropClient(int nSlot);
    // Reads what the current frame of a slot still lacks; false when the
    // connection ended or failed (the slot is then free).
    bool Fill(int nSlot, Clock::time_point now);
    // Bytes the frame in the buffer still needs; 0 when it can be served.
    size_t Missing(const Client& c) const;
    // Closes connections past their frame deadline or idle time.
    void Expire(Clock::time_point now);
    // Milliseconds until the nearest deadline, or -1 without clients.
    int NextTimeout(Clock::time_point now) const;
    // The count line of a run of bad headers, once the run ends.
    void EndBadStartRun(Client& c);
    bool SendFrame(int fd, const void* pData, size_t nLen);
    // Dumps the body at debug level unless its type carries a secret.
    void DumpBody(const char* szTitle, const _packet* pPacket);
    // The peer's credentials (cred) allow it in: root or the allowed user.
    bool PeerAllowed(const ucred& cred) const;
    // True when the peer (an allowed one) runs the reserved program.
    bool IsReservedPeer(const ucred& cred) const;

    std::atomic<int> m_nListener{0};
    int m_nStreamSocket = 0;
    sockaddr_un m_addr{};
    int m_nWakeFd = -1;                 // eventfd written by Close
    std::vector<int> m_ready;           // slots (or -1 for the listener) still to serve
    Client m_clients[SLOT_COUNT];
    int m_nCurrent = 0;
    std::chrono::milliseconds m_frameDeadline = FRAME_DEADLINE;
    std::chrono::milliseconds m_idleTimeout = IDLE_TIMEOUT;
    CommandNameLookup m_fnName = GetCommandName;
    ILogSink* m_pLog = nullptr;
    std::string m_strBoundPath;  // the socket file this server created
    dev_t m_boundDev = 0;
    ino_t m_boundIno = 0;
    uid_t m_allowedUid = 0;
    std::string m_strReservedProgram;
};
