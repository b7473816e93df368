// A held row is recorded once whatever moment q8mdd ends at: the monitor's
// backlog and client hand their rows to q8mdd's own handlers on a database of
// the test's, and q8mdd's end is played at each step of an exchange (before
// it reads the request, after it wrote the row and before it answers, after
// its answer came too late). The row is sent again once q8mdd is back, and
// the database holds it once, the virus-log row and the statistics row alike.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/db_access.h"
#include "daemon/core/packet.h"
#include "daemon/core/queue_pool.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/core/tests/temp_dir.h"
#include "daemon/msg/msg_filemon_set_statistics.h"
#include "daemon/msg/msg_filemon_set_virus_log.h"
#include "filemon/netdbaccess.h"
#include "filemon/report_backlog.h"
#include "filemon/socket_unix.h"
#include "filemon/tests/fake_q8mdd.h"

namespace {

using namespace fbmon;

// A handler on the test's database and queue pool.
template <typename T>
class CWired : public T {
public:
    CWired(CDBAccess* pDB, CQueuePool* pPool) {
        this->m_pDBAccess = pDB;
        this->m_pQueuePool = pPool;
    }
};

// What q8mdd does with a request before it ends (or answers).
enum class EEnd {
    ANSWER,          // it lives on and answers
    BEFORE_READING,  // ends with the request unread
    AFTER_WRITING,   // ends once the row is written, before its answer
    AFTER_SILENCE,   // writes the row and says nothing until the client gives the connection up
};

// q8mdd's receiving side with its real handlers of 148 and 152; every other
// request is answered 0. The first request of type nEndAt plays the scripted
// end; a connection that ended is q8mdd gone, and the next one is q8mdd back.
class CDaemonOnDatabase {
public:
    CDaemonOnDatabase(const std::string& strSocket, CDBAccess& db, EEnd eEnd, int32_t nEndAt)
        : m_db(db), m_eEnd(eEnd), m_nEndAt(nEndAt) {
        // Short, so that a late answer is late soon.
        CSocketUnix::GetInstance()->SetTimeout(1);
        m_listen = q8test::ListenAsQ8mdd(strSocket);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CDaemonOnDatabase() {
        q8test::RestoreQ8mddClient();
        CSocketUnix::GetInstance()->SetTimeout(SOCKET_TIMEOUT_SEC_DEFAULT);
        (void)shutdown(m_listen, SHUT_RDWR);  // ends the accept
        m_thread.join();
        (void)close(m_listen);
    }
    // The row requests received, by type.
    std::vector<int32_t> Rows() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_rows;
    }
    // Waits until the scripted end was played.
    bool WaitEnded() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_bEnded; });
    }

private:
    void Handle(_packet& req, _packet& rep) {
        std::memset(&rep, 0, sizeof rep);
        const int32_t nType = req.type;  // a packed field: read by value
        if (nType == 148) {
            CWired<CMsgFileMonSetVirusLog>(&m_db, &m_pool).Run(&req, &rep);
        } else if (nType == 152) {
            CWired<CMsgFileMonSetStatistics>(&m_db, &m_pool).Run(&req, &rep);
        } else {
            rep.start = PACKET_START;
            rep.type = nType + 1;
            rep.size = 4;
        }
    }
    void Serve() {
        auto req = std::make_unique<_packet>();
        auto rep = std::make_unique<_packet>();
        for (;;) {
            const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            while (q8test::ReadRequestFrame(c, *req)) {
                const int32_t nType = req->type;
                EEnd eEnd = EEnd::ANSWER;
                if (nType == 148 || nType == 152) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_rows.push_back(nType);
                    if (!m_bEnded && nType == m_nEndAt) eEnd = m_eEnd;
                }
                if (eEnd != EEnd::BEFORE_READING) Handle(*req, *rep);
                if (eEnd == EEnd::AFTER_SILENCE) {
                    // The client waits for the answer through its time-out and
                    // a second one, then closes its end: nothing more comes.
                    char b = 0;
                    while (recv(c, &b, 1, 0) > 0) {
                    }
                }
                if (eEnd != EEnd::ANSWER) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_bEnded = true;
                    m_cv.notify_all();
                    break;
                }
                const int32_t nSize = rep->size;
                const size_t nReply = PACKET_HEADER_SIZE + static_cast<size_t>(nSize);
                if (send(c, rep.get(), nReply, MSG_NOSIGNAL) != static_cast<ssize_t>(nReply)) break;
            }
            (void)close(c);
        }
    }

    CDBAccess& m_db;
    CQueuePool m_pool;
    const EEnd m_eEnd;
    const int32_t m_nEndAt;
    int m_listen = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int32_t> m_rows;
    bool m_bEnded = false;
};

class HandOver : public q8test::DbTest {
protected:
    void SetUp() override { PatchMeridel(); }

    std::vector<std::string> Query(const std::string& sql) {
        q8test::RawDb raw(m_path);
        return raw.Rows(sql);
    }
};

TEST_F(HandOver, AHeldRowIsRecordedOnceWhateverMomentQ8mddEndsAt) {
    struct Case {
        const char* szWhat;
        EEnd eEnd;
        EBacklogKind eKind;  // the row q8mdd ends at
    };
    const Case cases[] = {
        {"before reading the virus-log row", EEnd::BEFORE_READING, EBacklogKind::VIRUS_LOG},
        {"after writing the virus-log row", EEnd::AFTER_WRITING, EBacklogKind::VIRUS_LOG},
        {"after writing the statistics row", EEnd::AFTER_WRITING, EBacklogKind::STATISTICS},
        {"silent on the virus-log row it wrote", EEnd::AFTER_SILENCE, EBacklogKind::VIRUS_LOG},
        {"silent on the statistics row it wrote", EEnd::AFTER_SILENCE, EBacklogKind::STATISTICS},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const std::string strPath = "/tmp/handover-" + std::to_string(++nCase);
        CReportBacklog backlog;
        // The cure's two rows wait while q8mdd is away, as one detection.
        backlog.KeepRow(SBacklogRow::VirusLog("EICAR-Test-File", strPath, 3));
        backlog.KeepRow(SBacklogRow::Statistics("2026-12-13 10:11:12", strPath));
        const std::string strStatistics = Query("SELECT count(*) FROM statistics").at(0);
        const int32_t nEndAt = c.eKind == EBacklogKind::VIRUS_LOG ? 148 : 152;
        CDaemonOnDatabase daemon(m_tmp / ("q8mdd-" + std::to_string(nCase) + ".sock"), Db(), c.eEnd, nEndAt);
        // q8mdd is back: the rows go out in their order until q8mdd ends at
        // one; that one (its answer never came) goes out again on a later
        // pass, as the control loop makes them.
        for (int nPass = 0; nPass < 10 && backlog.RowCount() > 0; ++nPass) (void)backlog.SendRows(Q8mddPeer());
        EXPECT_TRUE(daemon.WaitEnded());
        EXPECT_EQ(0u, backlog.RowCount());
        const std::vector<int32_t> sent = daemon.Rows();
        EXPECT_EQ(2, std::count(sent.begin(), sent.end(), nEndAt)) << "sent again";
        EXPECT_EQ(1, std::count(sent.begin(), sent.end(), 148 + 152 - nEndAt));
        EXPECT_EQ((std::vector<std::string>{"EICAR-Test-File|3|4"}),
                  Query("SELECT virus_name, status, scan_type FROM virus_log WHERE file_name = '" + strPath + "'"));
        EXPECT_EQ(std::to_string(std::stoi(strStatistics) + 1), Query("SELECT count(*) FROM statistics").at(0));
    }
}

}  // namespace
