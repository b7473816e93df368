// Requests 31 to 43 and 61: update control, manager requests and event rows.

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/tests/fresh_process.h"
#include "daemon/msg/msg_factory.h"
#include "daemon/scan/tests/update_test_util.h"
#include "daemon/scan/tests/vupdate_fixture.h"
#include "daemon/scan/vupdate.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using q8test::Has;
using q8test::WriteFile;

// Int copies four bytes at the offset in host byte order; a field past the body's end reads as 0,
// so Int(12) on a 4-byte reply gives 0 rather than reading beyond the string.
struct Reply {
    int type = 0;
    int size = 0;
    std::string body;
    int32_t Int(size_t offset) const {
        int32_t v = 0;
        if (offset + 4 <= body.size()) std::memcpy(&v, body.data() + offset, 4);
        return v;
    }
};

// Builds the request as the dispatcher does, with both packets zeroed, and runs the handler that
// CMsgFactory creates for the id. A missing handler fails the test but still yields a Reply whose
// fields are checked. A handler always answers with type id + 1.
Reply Call(int id, const std::string& body = {}) {
    auto req = std::make_unique<_packet>();
    auto rep = std::make_unique<_packet>();
    std::memset(req.get(), 0, sizeof(_packet));
    std::memset(rep.get(), 0, sizeof(_packet));
    req->start = '#';
    req->type = id;
    req->size = static_cast<int32_t>(body.size());
    std::memcpy(req->body, body.data(), body.size());
    std::unique_ptr<IMsg> msg(CMsgFactory().Create(id));
    EXPECT_NE(nullptr, msg);
    if (msg) msg->Run(req.get(), rep.get());
    Reply r;
    r.type = rep->type;  // copied out of the packed frame before comparing
    r.size = rep->size;
    EXPECT_EQ('#', rep->start);
    EXPECT_EQ(id + 1, r.type);
    // A negative reply size gives an empty body instead of a huge length.
    r.body.assign(rep->body, static_cast<size_t>(std::max(0, r.size)));
    return r;
}

// Each value is appended as its four raw bytes, so Ints({1, 0}) is an 8-byte body of two int32
// fields.
std::string Ints(std::initializer_list<int32_t> values) {
    std::string s;
    for (int32_t v : values) s.append(reinterpret_cast<const char*>(&v), 4);
    return s;
}

// The daemon's singletons in a private install folder, with event rows recorded.
class MsgTest : public ::testing::Test {
protected:
    // Event rows reach m_db through CLog. The update hooks make the scan status whatever
    // m_nScanStatus holds at call time, so a test can switch it between requests. Agent requests
    // always answer -1, and each hand-over is counted.
    void SetUp() override {
        CLog::GetInstance()->SetDatabase(&m_db);
        VUpdateHooks hooks;
        hooks.fnScanStatus = [this] { return m_nScanStatus; };
        hooks.fnAgentRequest = [](int) { return -1; };
        hooks.fnHandOver = [this] { ++m_nHandOvers; };
        CVUpdate::GetInstance()->SetHooks(hooks);
    }
    // CLog would otherwise keep a pointer to m_db after the fixture that owns it is destroyed.
    void TearDown() override { CLog::GetInstance()->SetDatabase(nullptr); }

    std::string Inst() const { return m_logs.dir().path(); }

    q8test::DaemonLogs m_logs;
    q8test::RecordingLogDb m_db;
    int m_nScanStatus = 1;
    int m_nHandOvers = 0;
};

TEST_F(MsgTest, UpdateRequestsOnAFreshDaemon) {
    // The update client and database singletons as a fresh daemon has them.
    q8test::RunInFreshProcess([&] {
        // Request 35 answers three int32 fields: the state, then 0 and 1 on a daemon that has done
        // nothing.
        Reply r = Call(35);
        EXPECT_EQ(12, r.size);
        EXPECT_EQ(VUPDATE_IDLE, r.Int(0));
        EXPECT_EQ(0, r.Int(4));
        EXPECT_EQ(1, r.Int(8));

        EXPECT_EQ(-1, Call(33).Int(0));  // nothing to cancel
        // No download finished: the copy step is refused and the daemon goes on.
        r = Call(39);
        EXPECT_EQ(4, r.size);
        EXPECT_EQ(-1, r.Int(0));
        EXPECT_EQ(0, m_nHandOvers);
        // Request 41 answers 0 even though no update ran.
        EXPECT_EQ(0, Call(41).Int(0));

        // Without its database the preparation fails and its code is the reply.
        EXPECT_EQ(-1, Call(31).Int(0));
        // The failed preparation leaves the state idle.
        EXPECT_EQ(VUPDATE_IDLE, Call(35).Int(0));
    });
}

TEST_F(MsgTest, UpdateStartPreparesAndRequestsARun) {
    // The update client and database singletons as a fresh daemon has them.
    q8test::RunInFreshProcess([&] {
        // These are the folders the preparation works in; its configuration file is expected under
        // dovrin/conf.
        ASSERT_EQ(0, ::mkdir((Inst() + "/db").c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((Inst() + "/dovrin").c_str(), 0755));
        PatchSettings patch;
        patch.nProductType = PRODUCT_TYPE_MERIDEL;
        ASSERT_EQ(0, CDBAccess::GetInstance()->Patch(patch));
        UpdateMonitorEnv env;
        env.strDownPath = m_logs.dir() / "vu.down";
        env.strPidPath = m_logs.dir() / "vu.pid";
        UpdateMonitor_SetEnv(env);

        // With the hook reporting 3, the start is refused as busy, yet the preparation's file is
        // still written and the state stays idle.
        m_nScanStatus = 3;
        EXPECT_EQ(VUPDATE_START_SCAN_BUSY, Call(31).Int(0));
        EXPECT_EQ(0, ::access((Inst() + "/dovrin/conf/q8md_update.conf").c_str(), F_OK)) << "prepared all the same";
        EXPECT_EQ(VUPDATE_IDLE, Call(35).Int(0));

        m_nScanStatus = 1;
        // Once the status is 1, the start is accepted and recorded as a local run. A second start
        // while it is requested answers -3.
        EXPECT_EQ(0, Call(31).Int(0));
        EXPECT_EQ(VUPDATE_REQUESTED, Call(35).Int(0));
        EXPECT_EQ(VUPDATE_KIND_LOCAL, CVUpdate::GetInstance()->GetKind());
        EXPECT_EQ(-3, Call(31).Int(0));
        EXPECT_EQ(-1, Call(33).Int(0));  // requested, not yet running
        // This restores the monitor's default environment before the process ends.
        UpdateMonitor_SetEnv(UpdateMonitorEnv{});
    });
}

// Updated names only accumulate in the singleton, so every index here is offset by the count found
// on entry.
TEST_F(MsgTest, UpdatedFileListFromAnIndex) {
    // What the monitor reports on the update thread (after what an earlier
    // test of this process may have left).
    const int32_t base = CVUpdate::GetInstance()->GetUpdatedFileCount();
    // The two counts given here, 3 and 2, come back as the reply's first two fields in every case.
    CVUpdate::_DovrinGetFileCount(CALLBACK_FILE_COUNT, 3, 2, "");
    // The reply keeps only the part after the last '/' or '\\' of each name, each followed by '|'.
    for (const char* name : {"lib/libnew.so", "system\\oxa\\update.dat", "plain.txt"}) {
        CVUpdate::_DovrinGetFiles(CALLBACK_FILES, 1, 3, name);
    }
    // Worked example: a request for first 1 lists the last two names and gives 3 as the next
    // index. A first index past the end lists nothing and echoes that index. A negative index is
    // neither offset nor changed.
    struct Case {
        int32_t first;
        int32_t count;
        int32_t next;
        std::string text;
    } cases[] = {
        {0, 3, 3, "libnew.so|update.dat|plain.txt|"},
        {1, 2, 3, "update.dat|plain.txt|"},
        {3, 0, 3, ""},
        {7, 0, 7, ""},
        {-2, 0, -2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        const int32_t first = c.first < 0 ? c.first : base + c.first;
        const Reply r = Call(37, Ints({first}));
        // The reply is a 16-byte header of four int32 fields followed by the name text.
        EXPECT_EQ(16 + static_cast<int>(c.text.size()), r.size);
        EXPECT_EQ(3, r.Int(0));
        EXPECT_EQ(2, r.Int(4));
        EXPECT_EQ(c.count, r.Int(8));
        EXPECT_EQ(c.next < 0 ? c.next : base + c.next, r.Int(12));
        EXPECT_EQ(c.text, r.body.substr(16));
    }
}

// Each entry is 100 characters plus '|'. After 94 entries the text is 9494 bytes, not yet past
// 9500, so the 95th entry is still added. That brings it to 9595, where the list stops.
TEST_F(MsgTest, UpdatedFileListStopsOncePast9500Bytes) {
    // 200 names of 100 characters: entries of 101 bytes; the 95th passes 9500.
    const int32_t base = CVUpdate::GetInstance()->GetUpdatedFileCount();
    const std::string name(100, 'n');
    for (int i = 0; i < 200; ++i) CVUpdate::_DovrinGetFiles(CALLBACK_FILES, i + 1, 200, name.c_str());
    Reply r = Call(37, Ints({base}));
    EXPECT_EQ(95, r.Int(8));
    EXPECT_EQ(base + 95, r.Int(12));
    EXPECT_EQ(16 + 95 * 101, r.size);
    // The next request goes on where this one stopped.
    r = Call(37, Ints({base + 95}));
    EXPECT_EQ(95, r.Int(8));
    EXPECT_EQ(base + 190, r.Int(12));
    // After 190 of the 200 names, only 10 remain.
    r = Call(37, Ints({base + 190}));
    EXPECT_EQ(10, r.Int(8));
    EXPECT_EQ(base + 200, r.Int(12));
}

// The restart tool stand-in records its arguments.
class ChangeServerInfoTest : public MsgTest {
protected:
    // The tool writes its arguments to a .part file and renames it, so WaitForArgs never reads a
    // half-written line.
    void SetUp() override {
        MsgTest::SetUp();
        ASSERT_EQ(0, ::mkdir((Inst() + "/tools").c_str(), 0755));
        WriteFile(Tool(), "#!/bin/sh\necho \"$*\" > " + Args() + ".part && mv " + Args() + ".part " + Args() + "\n");
        ASSERT_EQ(0, ::chmod(Tool().c_str(), 0755));
    }
    std::string Tool() const { return Inst() + "/tools/restart"; }
    std::string Args() const { return m_logs.dir() / "restart.args"; }

    // The recorded arguments once the tool has run; "" when it never ran.
    std::string WaitForArgs() {
        // The loop polls every 10 ms for up to 1000 tries, about ten seconds.
        for (int i = 0; i < 1000; ++i) {
            std::ifstream in(Args());
            std::string line;
            if (std::getline(in, line)) return line;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }

    // True once no process (zombies included) has this one as its parent.
    static bool NoChildLeft() {
        const std::string self = std::to_string(::getpid());
        for (int i = 0; i < 1000; ++i) {
            bool any = false;
            if (DIR* d = ::opendir("/proc")) {
                while (dirent* e = ::readdir(d)) {
                    // Only numeric entries under /proc are processes.
                    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
                    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
                    std::string stat;
                    std::getline(in, stat);
                    // "pid (comm) state ppid ...": the name may hold blanks, the last ')' ends it.
                    const size_t close = stat.rfind(')');
                    if (close == std::string::npos) continue;
                    std::istringstream fields(stat.substr(close + 1));
                    std::string state, ppid;
                    // After the closing ')', the first field is the state and the second is the
                    // parent's pid.
                    fields >> state >> ppid;
                    if (ppid == self) any = true;
                }
                ::closedir(d);
            }
            if (!any) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(ChangeServerInfoTest, PortIsCheckedThenTheToolRunsOnItsOwn) {
    // A port some other socket holds.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    socklen_t len = sizeof(addr);
    ASSERT_EQ(0, ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len));
    const int heldPort = ntohs(addr.sin_port);

    // The body is two int32 fields, a flag and a port. Port 22, port 8951 and port 65536 are
    // refused as restricted with -2. A port another socket holds fails its bind with -1.
    struct Refusal {
        int32_t port;
        int32_t reply;
        const char* line;
    } refusals[] = {
        {22, -2, "It is a restricted port [22]"},
        {8951, -2, "It is a restricted port [8951]"},
        {65536, -2, "It is a restricted port [65536]"},
        {heldPort, -1, "Bind Failed ["},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(c.reply, Call(43, Ints({1, c.port})).Int(0));
        EXPECT_TRUE(Has(m_logs.Text("event.log"), c.line));
    }
    ::close(held);
    // This check confirms that no refusal ran the tool.
    EXPECT_NE(0, ::access(Args().c_str(), F_OK)) << "a refused port starts nothing";

    // No port: the tool is started at once with "0".
    EXPECT_EQ(0, Call(43, Ints({1, 0})).Int(0));
    // The tool receives the install folder, the flag, the port and 0.
    EXPECT_EQ(Inst() + " 1 0 0", WaitForArgs());
    // The tool must not remain a child (or a zombie) of this process.
    EXPECT_TRUE(NoChildLeft());
    // The file is removed so the next WaitForArgs sees only the next run.
    ASSERT_EQ(0, ::unlink(Args().c_str()));

    // A free port is passed on.
    EXPECT_EQ(0, Call(43, Ints({0, heldPort})).Int(0));
    // The port held earlier is free now that its socket is closed.
    EXPECT_EQ(Inst() + " 0 " + std::to_string(heldPort) + " 0", WaitForArgs());
    EXPECT_TRUE(NoChildLeft());
    const std::string log = m_logs.Text("event.log");
    EXPECT_TRUE(Has(log, "Change Port [" + std::to_string(heldPort) + "]"));
    EXPECT_TRUE(Has(log, "Restart [" + Tool() + "]"));

    // A tool that cannot be started is not a success.
    ASSERT_EQ(0, ::unlink(Tool().c_str()));
    // With the tool deleted, starting it fails and the reply is -1.
    EXPECT_EQ(-1, Call(43, Ints({0, 0})).Int(0));
}

TEST_F(MsgTest, EventLogRowFromTheRequestBody) {
    // The body is the level as int32, then the type and code each padded or cut to 8 bytes, then
    // the argument text.
    auto body = [](int32_t level, const std::string& type, const std::string& code, const std::string& args) {
        std::string s = Ints({level});
        std::string t = type, c = code;
        t.resize(8, '\0');
        c.resize(8, '\0');
        return s + t + c + args;
    };
    struct Case {
        const char* name;
        std::string body;
        std::string row;   // code|args as recorded
        std::string line;
    } cases[] = {
        {"whole", body(2, "10501", "2001", "a||b"), "2001|a||b", "eventLog: [2][10501][2001][a||b]"},
        {"unterminated fields stay in their width", body(1, "ABCDEFGH", "12345678", "x"), "12345678|x",
         "eventLog: [1][ABCDEFGH][12345678][x]"},
        {"args end at their NUL", body(1, "1", "2", std::string("ok\0junk", 7)), "2|ok", "eventLog: [1][1][2][ok]"},
        {"short body", Ints({5}) + "10", "|", "eventLog: [5][10][][]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the rows first leaves Rows holding only this call's row.
        m_db.Clear();
        const Reply r = Call(61, c.body);
        EXPECT_EQ(4, r.size);
        EXPECT_EQ(0, r.Int(0));
        ASSERT_EQ(std::vector<std::string>{c.row}, m_db.Rows());
        // The row's time text is 19 characters long.
        EXPECT_EQ(19u, m_db.Times()[0].size());
        EXPECT_TRUE(Has(m_logs.Text("event.log"), c.line));
    }
    // Without a database the reply is 0 all the same.
    CLog::GetInstance()->SetDatabase(nullptr);
    EXPECT_EQ(0, Call(61, body(1, "1", "2", "x")).Int(0));
}

}  // namespace
