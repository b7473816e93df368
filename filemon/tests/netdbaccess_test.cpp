// The client of q8mdd when an answer is late: q8mdd took the whole request
// and answers it in its turn, so the connection stays, that answer is read
// before the next request is written, and the request is not sent twice; when
// the connection ends first, or stays silent a second time, no answer will
// come and the caller learns so.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/packet.h"
#include "daemon/core/tests/temp_dir.h"
#include "filemon/netdbaccess.h"
#include "filemon/socket_unix.h"
#include "filemon/tests/fake_q8mdd.h"

namespace {

using namespace fbmon;

// q8mdd's side, scripted per request: answer with a result, hold the answer
// until released (or for ever), or close the connection unanswered.
class CScriptedDaemon {
public:
    enum class EStep { ANSWER, HOLD, CLOSE };
    struct SStep {
        EStep eStep = EStep::ANSWER;
        int32_t nResult = 0;
    };

    explicit CScriptedDaemon(const std::string& strPath) {
        // Short, so that a held answer times out soon; everything the
        // client reads after that is in its socket before it reads.
        CSocketUnix::GetInstance()->SetTimeout(2);
        m_listen = q8test::ListenAsQ8mdd(strPath);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CScriptedDaemon() {
        q8test::RestoreQ8mddClient();
        CSocketUnix::GetInstance()->SetTimeout(SOCKET_TIMEOUT_SEC_DEFAULT);
        Release();
        (void)shutdown(m_listen, SHUT_RDWR);  // ends the accept
        m_thread.join();
        (void)close(m_listen);
    }
    void Script(std::vector<SStep> steps) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_steps = std::move(steps);
    }
    // A held answer goes out now, or (bClose) the connection ends without it.
    void Release(bool bClose = false) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bReleased = true;
        m_bCloseHeld = bClose;
        m_cv.notify_all();
    }
    // Requests received, by type; and connections accepted.
    std::vector<int32_t> Types() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_types;
    }
    int Connections() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nConnections;
    }
    // Waits until that many answers were written (or connections closed).
    bool WaitWritten(int n) { return WaitFor([&] { return m_nWritten >= n; }); }
    bool WaitClosed(int n) { return WaitFor([&] { return m_nClosed >= n; }); }

private:
    template <typename Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), pred);
    }
    void Count(int& n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++n;
        m_cv.notify_all();
    }
    void Serve() {
        auto req = std::make_unique<_packet>();
        for (;;) {
            const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            Count(m_nConnections);
            while (q8test::ReadRequestFrame(c, *req)) {
                SStep step;
                const int32_t nType = req->type;  // a packed field: read by value
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_types.push_back(nType);
                    if (!m_steps.empty()) {
                        step = m_steps.front();
                        m_steps.erase(m_steps.begin());
                    }
                    if (step.eStep == EStep::HOLD) {
                        m_bReleased = false;
                        m_cv.wait(lock, [&] { return m_bReleased; });
                        if (m_bCloseHeld) step.eStep = EStep::CLOSE;
                    }
                }
                if (step.eStep == EStep::CLOSE) break;
                _packet rep {};
                rep.start = PACKET_START;
                rep.type = nType + 1;
                rep.size = 4;
                std::memcpy(rep.body, &step.nResult, 4);
                // The client may have given the connection up by now.
                const size_t nReply = PACKET_HEADER_SIZE + 4;
                if (send(c, &rep, nReply, MSG_NOSIGNAL) != static_cast<ssize_t>(nReply)) break;
                Count(m_nWritten);
            }
            (void)close(c);
            Count(m_nClosed);
        }
    }

    int m_listen = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_bReleased = false;
    bool m_bCloseHeld = false;
    std::vector<SStep> m_steps;
    std::vector<int32_t> m_types;
    int m_nConnections = 0;
    int m_nWritten = 0;
    int m_nClosed = 0;
};

using EStep = CScriptedDaemon::EStep;

class LateAnswer : public ::testing::Test {
protected:
    // The virus-log row times out (its answer held); what came of it.
    uint64_t SendUnanswered() {
        CNetDBAccess* net = CNetDBAccess::GetInstance();
        EXPECT_EQ(NETDB_FAILED, net->insert_VIRUS_LOG("EICAR-Test-File", "/tmp/f1", 3));
        EXPECT_TRUE(CNetDBAccess::LastRequestUnreachable());
        const uint64_t nRequest = CNetDBAccess::LastRequestUnanswered();
        EXPECT_NE(0u, nRequest);
        return nRequest;
    }

    q8test::TempDir m_tmp;
    CScriptedDaemon m_daemon{m_tmp / "q8mdd.sock"};
};

// The answer comes after the time-out: read before the next request, on the
// same connection; the row was sent once.
TEST_F(LateAnswer, ALateAnswerIsReadBeforeTheNextRequest) {
    struct Case {
        const char* szName;
        int32_t nResult;
        ELateReply eExpected;
    };
    const Case cases[] = {
        {"carried out", 0, ELateReply::ANSWERED},
        {"refused", -1, ELateReply::REFUSED},
    };
    CNetDBAccess* net = CNetDBAccess::GetInstance();
    int nWritten = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        m_daemon.Script({{EStep::HOLD, c.nResult}});
        const uint64_t nRequest = SendUnanswered();
        m_daemon.Release();
        ASSERT_TRUE(m_daemon.WaitWritten(++nWritten));
        EXPECT_EQ(0, net->insert_EVENT_LOG(21)) << "the next request gets its own answer";
        ++nWritten;
        EXPECT_EQ(0u, CNetDBAccess::LastRequestUnanswered());
        EXPECT_EQ(c.eExpected, net->TakeLateReply(nRequest));
        EXPECT_EQ(ELateReply::NONE, net->TakeLateReply(nRequest)) << "told once";
    }
    EXPECT_EQ((std::vector<int32_t>{148, 146, 148, 146}), m_daemon.Types()) << "nothing sent twice";
    EXPECT_EQ(1, m_daemon.Connections());
}

// Asked for before any other request, the late answer is read then.
TEST_F(LateAnswer, TheLateAnswerIsReadWhenAskedFor) {
    CNetDBAccess* net = CNetDBAccess::GetInstance();
    m_daemon.Script({{EStep::HOLD, 0}});
    const uint64_t nRequest = SendUnanswered();
    // A request refused here, before anything is sent, is not that one.
    EXPECT_EQ(NETDB_FAILED, net->insert_VIRUS_LOG(std::string(1024, 'n').c_str(), "/tmp/f1", 3));
    EXPECT_EQ(0u, CNetDBAccess::LastRequestUnanswered());
    m_daemon.Release();
    ASSERT_TRUE(m_daemon.WaitWritten(1));
    EXPECT_EQ(ELateReply::ANSWERED, net->TakeLateReply(nRequest));
    EXPECT_EQ((std::vector<int32_t>{148}), m_daemon.Types());
    EXPECT_EQ(1, m_daemon.Connections());
}

// No answer will come: the connection ended first (q8mdd gone), or q8mdd
// stayed silent through a second time-out and the connection was given up.
// The next request goes out on a new connection.
TEST_F(LateAnswer, NoAnswerWillComeWhenTheConnectionEndsFirst) {
    CNetDBAccess* net = CNetDBAccess::GetInstance();
    m_daemon.Script({{EStep::HOLD, 0}});
    uint64_t nRequest = SendUnanswered();
    m_daemon.Release(true);
    ASSERT_TRUE(m_daemon.WaitClosed(1));
    EXPECT_EQ(ELateReply::NONE, net->TakeLateReply(nRequest)) << "ended before answering";
    EXPECT_EQ(0, net->insert_EVENT_LOG(21));
    EXPECT_EQ(2, m_daemon.Connections());

    m_daemon.Script({{EStep::HOLD, 0}});
    nRequest = SendUnanswered();
    EXPECT_EQ(ELateReply::NONE, net->TakeLateReply(nRequest)) << "silent a second time: given up";
    m_daemon.Release();  // too late: that connection is gone
    ASSERT_TRUE(m_daemon.WaitClosed(2));
    EXPECT_EQ(0, net->insert_EVENT_LOG(21));
    EXPECT_EQ(3, m_daemon.Connections());

    // q8mdd closes the connection without answering: no answer is owed.
    m_daemon.Script({{EStep::CLOSE, 0}});
    EXPECT_EQ(NETDB_FAILED, net->insert_VIRUS_LOG("EICAR-Test-File", "/tmp/f2", 3));
    EXPECT_TRUE(CNetDBAccess::LastRequestUnreachable());
    EXPECT_EQ(0u, CNetDBAccess::LastRequestUnanswered());
    ASSERT_TRUE(m_daemon.WaitClosed(3));
    EXPECT_EQ(0, net->insert_EVENT_LOG(21));
    EXPECT_EQ(4, m_daemon.Connections());
    EXPECT_EQ((std::vector<int32_t>{148, 146, 148, 146, 148, 146}), m_daemon.Types());
}

}  // namespace
