// The decoys seen by file id: a file's handle is the file's whatever name or
// descriptor it is taken through, and another file's (a new file at the same
// name too); event records are parsed within their bounds; and, with a
// fanotify group (root), the writer of a decoy truncated by path, by an open
// with O_TRUNC, or opened with a shared mapping kept after its descriptor is
// closed is handed on with its pid, while an opener for reading, this
// process itself and a file no longer marked are not.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "daemon/core/tests/temp_dir.h"
#include "filemon/decoy_fid_watch.h"

namespace {

using namespace fbmon;

q8::UniqueFd Create(const std::string& path) {
    q8::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    EXPECT_TRUE(fd) << path;
    if (fd) {
        EXPECT_EQ(0, ftruncate(fd.get(), 65536));
    }
    return fd;
}

TEST(DecoyFidWatch, AHandleIsTheFileItself) {
    q8test::TempDir tmp;
    q8::UniqueFd a = Create(tmp / "a"), b = Create(tmp / "b");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(0, link((tmp / "a").c_str(), (tmp / "a-link").c_str()));
    q8::UniqueFd aAgain(open((tmp / "a-link").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(aAgain);
    SDecoyHandle ha, hb, hAgain;
    const int nErr = DW_HandleOfFd(a.get(), ha);
    if (nErr == EOPNOTSUPP) GTEST_SKIP() << "no file handles on this file system";
    ASSERT_EQ(0, nErr);
    ASSERT_EQ(0, DW_HandleOfFd(b.get(), hb));
    ASSERT_EQ(0, DW_HandleOfFd(aAgain.get(), hAgain));
    EXPECT_FALSE(ha.bytes.empty());
    EXPECT_EQ(ha, hAgain) << "the same file through a link and another descriptor";
    EXPECT_FALSE(ha == hb);
    // A new file put at a's name is another file.
    ASSERT_EQ(0, unlink((tmp / "a").c_str()));
    ASSERT_EQ(0, unlink((tmp / "a-link").c_str()));
    q8::UniqueFd a2 = Create(tmp / "a");
    SDecoyHandle h2;
    ASSERT_EQ(0, DW_HandleOfFd(a2.get(), h2));
    EXPECT_FALSE(ha == h2);
}

// One event as the kernel lays it out: metadata, then the records given.
std::string Event(uint64_t mask, pid_t pid, const std::vector<std::string>& records) {
    fanotify_event_metadata meta{};
    meta.vers = FANOTIFY_METADATA_VERSION;
    meta.metadata_len = sizeof meta;
    meta.mask = mask;
    meta.fd = FAN_NOFD;
    meta.pid = pid;
    size_t n = sizeof meta;
    for (const std::string& r : records) n += r.size();
    meta.event_len = static_cast<uint32_t>(n);
    std::string out(reinterpret_cast<const char*>(&meta), sizeof meta);
    for (const std::string& r : records) out += r;
    return out;
}

std::string FidRecord(const unsigned char (&fsid)[8], int type, const std::string& bytes, int nDeclared = -1) {
    fanotify_event_info_header head{};
    head.info_type = FAN_EVENT_INFO_TYPE_FID;
    file_handle fh{};
    fh.handle_bytes = nDeclared >= 0 ? static_cast<unsigned>(nDeclared) : static_cast<unsigned>(bytes.size());
    fh.handle_type = type;
    const size_t n = sizeof head + 8 + sizeof fh + bytes.size();
    head.len = static_cast<uint16_t>((n + 3) & ~size_t{3});
    std::string out(reinterpret_cast<const char*>(&head), sizeof head);
    out.append(reinterpret_cast<const char*>(fsid), 8);
    out.append(reinterpret_cast<const char*>(&fh), sizeof fh);
    out += bytes;
    out.resize(head.len, '\0');
    return out;
}

std::string PidfdRecord(int pidfd) {
    fanotify_event_info_pidfd info{};
    info.hdr.info_type = FAN_EVENT_INFO_TYPE_PIDFD;
    info.hdr.len = sizeof info;
    info.pidfd = pidfd;
    return std::string(reinterpret_cast<const char*>(&info), sizeof info);
}

TEST(DecoyFidWatch, EventRecordsAreReadWithinTheirBounds) {
    const unsigned char fsid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string handle("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    // Two events back to back: the first with its handle and pidfd.
    const std::string first = Event(FAN_MODIFY, 4242, {FidRecord(fsid, 0x81, handle), PidfdRecord(7)});
    const std::string second = Event(FAN_OPEN, 4343, {FidRecord(fsid, 0x81, handle), PidfdRecord(FAN_NOPIDFD)});
    const std::string both = first + second;
    SDecoyFidEvent ev;
    size_t nLen = 0;
    ASSERT_TRUE(DW_ParseFidEvent(both, ev, nLen));
    EXPECT_EQ(first.size(), nLen);
    EXPECT_EQ(uint64_t{FAN_MODIFY}, ev.nMask);
    EXPECT_EQ(4242, ev.nPid);
    ASSERT_TRUE(ev.bHandle);
    EXPECT_EQ(0x81, ev.handle.nType);
    EXPECT_EQ(handle, ev.handle.bytes);
    EXPECT_EQ(0, std::memcmp(fsid, ev.handle.fsid, 8));
    EXPECT_EQ(7, ev.nPidfd);
    ASSERT_TRUE(DW_ParseFidEvent(std::string_view(both).substr(nLen), ev, nLen));
    EXPECT_EQ(4343, ev.nPid);
    EXPECT_EQ(-1, ev.nPidfd) << "no pidfd for an ended writer";

    // An event longer than the bytes read, or shorter than its metadata.
    EXPECT_FALSE(DW_ParseFidEvent(std::string_view(first).substr(0, first.size() - 1), ev, nLen));
    std::string shortLen = first;
    const uint32_t tiny = 8;
    std::memcpy(shortLen.data() + offsetof(fanotify_event_metadata, event_len), &tiny, sizeof tiny);
    EXPECT_FALSE(DW_ParseFidEvent(shortLen, ev, nLen));
    EXPECT_FALSE(DW_ParseFidEvent(std::string_view(first).substr(0, 10), ev, nLen));
    // A handle that claims more bytes than its record holds is no handle.
    ASSERT_TRUE(DW_ParseFidEvent(Event(FAN_MODIFY, 1, {FidRecord(fsid, 1, handle, 64)}), ev, nLen));
    EXPECT_FALSE(ev.bHandle);
    // A record whose length runs past its event ends the records read.
    std::string cut = FidRecord(fsid, 1, handle);
    const uint16_t tooLong = 200;
    std::memcpy(cut.data() + offsetof(fanotify_event_info_header, len), &tooLong, sizeof tooLong);
    ASSERT_TRUE(DW_ParseFidEvent(Event(FAN_MODIFY, 1, {cut, PidfdRecord(9)}), ev, nLen));
    EXPECT_FALSE(ev.bHandle);
    EXPECT_EQ(-1, ev.nPidfd);
}

struct Handed {
    pid_t pid = 0;
    uint64_t mask = 0;
    bool alive = false;  // a pidfd came with it
    struct stat st {};
    std::optional<uid_t> fsUid;  // its user as its look read it
};

// A child that does what it is told on its pipe, one byte a step, and says
// when each is done.
class Child {
public:
    explicit Child(std::function<void(int)> step) {
        int toChild[2], fromChild[2];
        EXPECT_EQ(0, pipe2(toChild, O_CLOEXEC));
        EXPECT_EQ(0, pipe2(fromChild, O_CLOEXEC));
        m_pid = fork();
        if (m_pid == 0) {
            // Nothing of this process's own (its descriptors of the decoy
            // among them) is the child's: what it holds is what it opens.
            const int nIn = toChild[0], nOut = fromChild[1];
            for (int nFd = 3; nFd <= std::max(nIn, nOut) + 1; ++nFd)
                if (nFd != nIn && nFd != nOut) (void)close(nFd);
            (void)close_range(static_cast<unsigned>(std::max(nIn, nOut) + 1), ~0u, 0);
            char c;
            for (int n = 0; read(toChild[0], &c, 1) == 1; ++n) {
                step(n);
                if (write(fromChild[1], "d", 1) != 1) _exit(1);
            }
            _exit(0);
        }
        (void)close(toChild[0]);
        (void)close(fromChild[1]);
        m_to.reset(toChild[1]);
        m_from.reset(fromChild[0]);
    }
    ~Child() {
        m_to.reset();
        int status = 0;
        if (m_pid > 0) (void)waitpid(m_pid, &status, 0);
    }
    bool Step() {
        char c;
        return write(m_to.get(), "s", 1) == 1 && read(m_from.get(), &c, 1) == 1;
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    q8::UniqueFd m_to, m_from;
};

class DecoyFidGroup : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a fanotify group reporting pidfds needs root";
        if (m_watch.Open() != 0) GTEST_SKIP() << "no fanotify group reporting file ids here";
        m_fd = Create(m_path);
        ASSERT_TRUE(m_fd);
        ASSERT_EQ(0, m_watch.Mark(m_fd.get(), m_path));
        ASSERT_EQ(1u, m_watch.MarkedCount());
    }
    // Reads until pred holds of what was handed on (at most 30 s).
    bool ReadUntil(const std::function<bool()>& pred) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            pollfd p{m_watch.PollFd(), POLLIN, 0};
            (void)poll(&p, 1, 100);
            m_watch.Handle(
                getpid(),
                [&](q8::UniqueFd decoy, pid_t pid, q8::UniqueFd pidfd, uint64_t mask, std::optional<uid_t> fsUid) {
                    Handed h;
                    h.pid = pid;
                    h.mask = mask;
                    h.fsUid = fsUid;
                    h.alive = pidfd.valid();
                    EXPECT_EQ(0, fstat(decoy.get(), &h.st));
                    m_handed.push_back(h);
                },
                m_held);
        }
        return true;
    }
    size_t HandedBy(pid_t pid, uint64_t mask) {
        size_t n = 0;
        for (const Handed& h : m_handed) n += h.pid == pid && h.mask == mask;
        return n;
    }

    q8test::TempDir m_tmp;
    std::string m_path = m_tmp / "decoy.jpg";
    q8::UniqueFd m_fd;
    CDecoyFidWatch m_watch;
    std::vector<Handed> m_handed;
    CDecoyFidWatch::Held m_held;  // none unless a test sets it
};

TEST_F(DecoyFidGroup, TruncationsAndOpensThatCanWriteAreHandedOnWithTheirWriter) {
    struct stat decoy {};
    ASSERT_EQ(0, fstat(m_fd.get(), &decoy));
    const std::string path = m_path;
    struct Case {
        const char* what;
        std::function<void(int)> step;
        uint64_t mask;
        std::optional<uid_t> fsUid;  // as handed on with it
    };
    // Each child keeps what it opened until it ends, as a writer that keeps
    // its mapping does. An opener that can write is handed on with its
    // file-system uid as its look found it (one the child takes after its
    // open, where it can).
    constexpr uid_t kOtherUid = 4242;
    const uid_t nOwnFs = geteuid() == 0 ? kOtherUid : geteuid();
    const Case cases[] = {
        {"truncate by path", [path](int) { (void)!truncate(path.c_str(), 100); }, FAN_MODIFY, std::nullopt},
        {"an open for reading with O_TRUNC",
         [path](int) { (void)open(path.c_str(), O_RDONLY | O_TRUNC); }, FAN_MODIFY, std::nullopt},
        {"a shared mapping kept, its descriptor closed",
         [path](int) {
             const int fd = open(path.c_str(), O_RDWR);
             void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             (void)close(fd);
             if (m != MAP_FAILED) std::memcpy(m, "encrypted", 9);
         },
         FAN_OPEN | FAN_MODIFY, geteuid()},
        {"an open for writing",
         [path](int) {
             (void)open(path.c_str(), O_WRONLY);
             (void)setfsuid(kOtherUid);
         },
         FAN_OPEN | FAN_MODIFY, nOwnFs},
    };
    for (const Case& c : cases) {
        // Its size back (this process's own truncation is passed over).
        ASSERT_EQ(0, ftruncate(m_fd.get(), 65536));
        Child child(c.step);
        ASSERT_TRUE(child.Step()) << c.what;
        ASSERT_TRUE(ReadUntil([&] { return HandedBy(child.Pid(), c.mask) > 0; })) << c.what;
        for (const Handed& h : m_handed) {
            EXPECT_EQ(child.Pid(), h.pid) << c.what;
            EXPECT_TRUE(h.alive) << c.what;
            EXPECT_EQ(c.fsUid, h.fsUid) << c.what;
            EXPECT_EQ(decoy.st_ino, h.st.st_ino) << c.what;
            EXPECT_EQ(decoy.st_dev, h.st.st_dev) << c.what;
        }
        m_handed.clear();
    }
}

TEST_F(DecoyFidGroup, AReaderThisProcessAndAnUnmarkedFileAreNotHandedOn) {
    // A reader, looked at again a while later, is never handed on; what it
    // does next (a truncation) is, alone.
    const std::string path = m_path;
    Child reader([path](int n) {
        if (n == 0) (void)open(path.c_str(), O_RDONLY);
        if (n == 1) (void)!truncate(path.c_str(), 10);
    });
    ASSERT_TRUE(reader.Step());
    // Long past its second look (50 ms after its open was read).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    ASSERT_TRUE(ReadUntil([&] { return std::chrono::steady_clock::now() > until; }));
    ASSERT_TRUE(reader.Step());
    ASSERT_TRUE(ReadUntil([&] { return !m_handed.empty(); }));
    ASSERT_EQ(1u, m_handed.size());
    EXPECT_EQ(uint64_t{FAN_MODIFY}, m_handed[0].mask);
    EXPECT_EQ(reader.Pid(), m_handed[0].pid);
    m_handed.clear();

    // This process's own truncation, then, once unmarked, a child's: neither
    // is handed on; a second file still marked shows the events were read.
    ASSERT_EQ(0, ftruncate(m_fd.get(), 0));
    const std::string second = m_tmp / "second.jpg";
    q8::UniqueFd fd2 = Create(second);
    ASSERT_EQ(0, m_watch.Mark(fd2.get(), second));
    m_watch.Unmark(m_fd.get());
    EXPECT_EQ(1u, m_watch.MarkedCount());
    Child wiper([path, second](int) {
        (void)!truncate(path.c_str(), 0);
        (void)!truncate(second.c_str(), 0);
    });
    ASSERT_TRUE(wiper.Step());
    ASSERT_TRUE(ReadUntil([&] { return !m_handed.empty(); }));
    struct stat st2 {};
    ASSERT_EQ(0, fstat(fd2.get(), &st2));
    for (const Handed& h : m_handed) {
        EXPECT_EQ(wiper.Pid(), h.pid);
        EXPECT_EQ(st2.st_ino, h.st.st_ino) << "only the file still marked";
    }
}

TEST_F(DecoyFidGroup, AnOpenByAWriterHeldAlreadyIsPassedOverButNotItsTruncationNorOthersOpens) {
    const std::string path = m_path;
    auto opener = [path](int n) {
        if (n == 0) (void)open(path.c_str(), O_WRONLY);
        if (n == 1) (void)!truncate(path.c_str(), 10);
    };
    Child held(opener), other(opener);
    m_held = [&](pid_t pid, int pidfd) { return pidfd >= 0 && pid == held.Pid(); };
    ASSERT_TRUE(held.Step());
    ASSERT_TRUE(other.Step());
    ASSERT_TRUE(ReadUntil([&] { return HandedBy(other.Pid(), FAN_OPEN | FAN_MODIFY) > 0; }));
    // Long past a second look at the held one's open (50 ms after it was read).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    ASSERT_TRUE(ReadUntil([&] { return std::chrono::steady_clock::now() > until; }));
    EXPECT_EQ(0u, HandedBy(held.Pid(), FAN_OPEN | FAN_MODIFY));
    // What it does next changes the decoy: handed on all the same.
    ASSERT_TRUE(held.Step());
    ASSERT_TRUE(ReadUntil([&] { return HandedBy(held.Pid(), FAN_MODIFY) > 0; }));
}

// Readers of a decoy that nobody holds open for writing, however many, cost
// one test of its writers for all their opens read at once, and no look;
// while somebody holds it, its openers are looked at, and one that can
// write is handed on.
TEST_F(DecoyFidGroup, ReadersOfADecoyNobodyHoldsCostOneTestForAllTheOpensReadAtOnce) {
    // Marked through a descriptor for reading (this process holds none for
    // writing).
    m_watch.Unmark(m_fd.get());
    m_fd.reset(open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(m_fd);
    ASSERT_EQ(0, m_watch.Mark(m_fd.get(), m_path));
    const std::string path = m_path;
    std::vector<std::unique_ptr<Child>> readers;
    for (int n = 0; n < 20; ++n) {
        readers.push_back(std::make_unique<Child>([path](int) { (void)open(path.c_str(), O_RDONLY); }));
        ASSERT_TRUE(readers.back()->Step());
    }
    const size_t nBefore = m_watch.WriterTestsMade();
    m_watch.Handle(getpid(), [&](q8::UniqueFd, pid_t pid, q8::UniqueFd, uint64_t mask, std::optional<uid_t>) {
        ADD_FAILURE() << "handed on: pid " << pid << " mask " << mask;
    });
    EXPECT_EQ(1u, m_watch.WriterTestsMade() - nBefore) << "one test for the 20 opens";
    EXPECT_EQ(0u, m_watch.LooksQueued());
    Child writer([path](int) { (void)open(path.c_str(), O_RDWR); });
    ASSERT_TRUE(writer.Step());
    ASSERT_TRUE(readers.front()->Step());
    ASSERT_TRUE(ReadUntil([&] { return HandedBy(writer.Pid(), FAN_OPEN | FAN_MODIFY) > 0; }));
    EXPECT_EQ(0u, HandedBy(readers.front()->Pid(), FAN_OPEN | FAN_MODIFY));
}

}  // namespace
