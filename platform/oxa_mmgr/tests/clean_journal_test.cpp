// Cleaning a tar member in place and the file the engine names to its
// clients: the journal and its recovery at the next start in every state a
// kill can leave, a process killed at each stage of a real clean, the
// identity record of the file read, and the engine's own deletion when the
// folder of the file is swapped for a link meanwhile.
#include "platform/oxa_mmgr/clean_journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/file_extents.h"
#include "common/tests/sparse_files.h"
#include "common/tests/tmpfs_child.h"
#include "platform/oxa_mmgr/tests/client_records.h"
#include "platform/oxa_mmgr/tests/process_holding.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm_test;

namespace {

// Bytes that differ at every offset, so a shifted block never looks in place.
using q8test::Varied;

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
}

uint64_t FolderAllocated(const std::string& dir) {
    uint64_t n = 0;
    for (const std::string& name : Names(dir)) n += q8test::Allocated(dir + "/" + name);
    return n;
}

// ---- the journal itself ----

class CleanJournal : public ::testing::Test {
public:
    static constexpr uint64_t kFrom = 1000, kTo = 5000;
    void SetUp() override {
        m_archive = m_tree / "a.tar";
        m_original = Varied(3 * 256 * 1024 + 123);  // more than one copy block
        m_cleaned = m_original.substr(0, kFrom) + m_original.substr(kTo);
        WriteFile(m_archive, m_original);
    }
    // Begins a journal of the archive as it is now; the caller keeps it or lets it go.
    std::unique_ptr<oxa_mm::CCleanJournal> Begin() {
        auto j = std::make_unique<oxa_mm::CCleanJournal>();
        q8::UniqueFd fd(open(m_archive.c_str(), O_RDWR | O_CLOEXEC));
        struct stat st {};
        EXPECT_EQ(0, fstat(fd.get(), &st));
        EXPECT_TRUE(j->Begin(m_engine.Path(), fd.get(), st, kFrom, kTo));
        return j;
    }
    void WriteAt(const std::string& data, uint64_t offset, bool truncate) {
        q8::UniqueFd fd(open(m_archive.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset)));
        if (truncate) {
            ASSERT_EQ(0, ftruncate(fd.get(), static_cast<off_t>(offset + data.size())));
        }
    }
    std::vector<std::pair<std::string, oxa_mm::ERecovery>> Recover() {
        std::vector<std::pair<std::string, oxa_mm::ERecovery>> out;
        (void)oxa_mm::RecoverCleanJournals(m_engine.Path(),
                                           [&](const std::string& p, oxa_mm::ERecovery e) { out.emplace_back(p, e); });
        return out;
    }
    std::string Folder() const { return m_engine / oxa_mm::kCleanJournalFolder; }
    void RecoverEachState(bool holey);

    CTempDir m_engine, m_tree;
    std::string m_archive, m_original, m_cleaned;
};

// Every state a kill leaves, found by the next start, for an archive without
// holes and one with a large hole behind the member: the holes come back as
// holes, and the journal holds none of them.
TEST_F(CleanJournal, RecoveryAfterAKillInEachState) {
    for (const bool holey : {false, true}) {
        SCOPED_TRACE(holey ? "with a hole" : "without holes");
        if (holey) {
            if (!q8test::KeepsHoles(m_tree.Path())) GTEST_SKIP() << "no holes in " << m_tree.Path();
            m_original = m_original.substr(0, 300000) + std::string(4 * q8test::kMiB, '\0') + m_original.substr(300000);
            m_cleaned = m_original.substr(0, kFrom) + m_original.substr(kTo);
        }
        RecoverEachState(holey);
    }
}

void CleanJournal::RecoverEachState(bool holey) {
    using oxa_mm::ERecovery;
    struct Case {
        const char* what;
        std::function<void(CleanJournal&)> crash;  // runs with the journal begun, then the process "dies"
        bool temporary;                             // the journal never got its final name
        ERecovery expected;
        bool cleaned;                               // the archive ends cleaned, else original
    };
    const std::string shifted = m_original.substr(kTo);
    const Case cases[] = {
        {"journal written, never made final", [](CleanJournal&) {}, true, ERecovery::kDamaged, false},
        {"journal in place, nothing moved", [](CleanJournal&) {}, false, ERecovery::kRestored, false},
        {"first block moved", [&](CleanJournal& t) { t.WriteAt(shifted.substr(0, 256 * 1024), kFrom, false); },
         false, ERecovery::kRestored, false},
        {"everything moved, not cut", [&](CleanJournal& t) { t.WriteAt(shifted, kFrom, false); }, false,
         ERecovery::kRestored, false},
        {"rewritten whole", [&](CleanJournal& t) { t.WriteAt(shifted, kFrom, true); }, false, ERecovery::kFinished,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(q8test::WriteHoley(m_archive, m_original));
        const uint64_t allocated = q8test::Allocated(m_archive);
        {
            auto journal = Begin();
            EXPECT_LE(FolderAllocated(Folder()), allocated + 8192) << "the journal holds the data, not the holes";
            c.crash(*this);
        }  // gone without Commit: as a killed process leaves it
        if (c.temporary) {
            for (const std::string& n : Names(Folder()))
                fs::rename(Folder() + "/" + n, Folder() + "/" + n.substr(0, n.rfind('.')) + ".tmp");
        }
        const auto found = Recover();
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(c.expected, found[0].second);
        if (!c.temporary) {
            EXPECT_EQ(m_archive, found[0].first);
        }
        EXPECT_TRUE((c.cleaned ? m_cleaned : m_original) == ReadFile(m_archive));
        // Put back, the zeros the interrupted rewrite wrote are holes again.
        if (holey && !c.cleaned) {
            EXPECT_LE(q8test::Allocated(m_archive), allocated + 8192);
        }
        EXPECT_TRUE(Names(Folder()).empty());
        EXPECT_TRUE(Recover().empty()) << "dealt with once";
    }
}

TEST_F(CleanJournal, CommitAndRollback) {
    {
        auto journal = Begin();
        ASSERT_EQ(1u, Names(Folder()).size());
        WriteAt(m_cleaned.substr(kFrom), kFrom, true);
        journal->Commit();
    }
    EXPECT_TRUE(Names(Folder()).empty());
    EXPECT_EQ(m_cleaned, ReadFile(m_archive));

    WriteFile(m_archive, m_original);
    auto journal = Begin();
    WriteAt(std::string(300000, 'z'), kFrom, false);
    {
        q8::UniqueFd fd(open(m_archive.c_str(), O_RDWR | O_CLOEXEC));
        oxa_mm::CWriteLease lease;
        ASSERT_TRUE(lease.Take(fd.get(), 0));
        EXPECT_TRUE(journal->Rollback(fd.get(), lease));
    }  // the lease given up: the file may be opened again
    EXPECT_EQ(m_original, ReadFile(m_archive));
    EXPECT_TRUE(Names(Folder()).empty());
}

// A journal is applied to nothing but its own archive, never while its clean
// runs, and only when the engine's user wrote it in a folder of its own.
TEST_F(CleanJournal, WhatRecoveryLeavesAlone) {
    // A clean still running elsewhere (the lock held): not touched.
    {
        auto live = Begin();
        WriteAt(std::string(1000, 'z'), kFrom, false);
        EXPECT_TRUE(Recover().empty());
        EXPECT_EQ(1u, Names(Folder()).size());
        q8::UniqueFd fd(open(m_archive.c_str(), O_RDWR | O_CLOEXEC));
        oxa_mm::CWriteLease lease;
        ASSERT_TRUE(lease.Take(fd.get(), 0));
        ASSERT_TRUE(live->Rollback(fd.get(), lease));
    }
    // The archive replaced by another file at its path: kept as it is, and
    // the journal stays for a later start.
    { auto crashed = Begin(); }
    fs::rename(m_archive, m_archive + ".moved");
    WriteFile(m_archive, "another file");
    for (int i = 0; i < 2; ++i) {
        const auto found = Recover();
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(oxa_mm::ERecovery::kNotFound, found[0].second);
    }
    EXPECT_EQ("another file", ReadFile(m_archive));
    EXPECT_EQ(m_original, ReadFile(m_archive + ".moved"));
    fs::remove(m_archive);
    fs::rename(m_archive + ".moved", m_archive);

    // Half rewritten, as a kill leaves it.
    WriteAt(m_original.substr(kTo, 1000), kFrom, false);
    const std::string halfway = ReadFile(m_archive);
    if (geteuid() == 0) {
        // A journal another user could have written is never applied.
        const std::string journal = Folder() + "/" + Names(Folder())[0];
        ASSERT_EQ(0, chown(journal.c_str(), 65534, 65534));
        const auto found = Recover();
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(oxa_mm::ERecovery::kFailed, found[0].second);
        EXPECT_TRUE(halfway == ReadFile(m_archive));
        ASSERT_EQ(0, chown(journal.c_str(), 0, 0));
    }
    // Nor are journals in a folder others may write.
    ASSERT_EQ(0, chmod(Folder().c_str(), 0777));
    EXPECT_TRUE(Recover().empty());
    ASSERT_EQ(0, chmod(Folder().c_str(), 0700));
    const auto found = Recover();
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(oxa_mm::ERecovery::kRestored, found[0].second);
    EXPECT_EQ(m_original, ReadFile(m_archive));
}

// What a start finds, days after a clean was cut short, once the archive's
// owner may have used it: the journal is applied only to a file the clean
// (or a restore cut short) could have left. Any other is left exactly as its
// owner made it, and the journal stays and is named at every start.
TEST_F(CleanJournal, AppliedOnlyToAFileTheCleanCouldHaveLeft) {
    using oxa_mm::ERecovery;
    enum EAfter { kOriginal, kCleaned, kAsLeft };
    const std::string shifted = m_original.substr(kTo);
    const std::string member = Varied(3 * 512, 7);  // a member's header and data, as tar -rf writes them
    const auto midway = [&](CleanJournal& t) { t.WriteAt(shifted.substr(0, 256 * 1024), kFrom, false); };
    const auto rewritten = [&](CleanJournal& t) { t.WriteAt(shifted, kFrom, true); };
    const auto truncate = [&](CleanJournal& t, uint64_t size) {
        ASSERT_EQ(0, ::truncate(t.m_archive.c_str(), static_cast<off_t>(size)));
    };
    struct Case {
        const char* what;
        std::function<void(CleanJournal&)> left;  // what the kill and then the owner left
        ERecovery expected;
        EAfter after;
    };
    const Case cases[] = {
        {"cut short mid-rewrite, unchanged", midway, ERecovery::kRestored, kOriginal},
        {"rewritten, unchanged", rewritten, ERecovery::kFinished, kCleaned},
        {"rewritten, then a restore cut short (its size back, part of it put back)",
         [&](CleanJournal& t) {
             rewritten(t);
             truncate(t, m_original.size());
             t.WriteAt(m_original.substr(kFrom, 300000), kFrom, false);
         },
         ERecovery::kRestored, kOriginal},
        {"rewritten, then a member appended (tar -rf)",
         [&](CleanJournal& t) {
             rewritten(t);
             t.WriteAt(member, m_cleaned.size(), false);
         },
         ERecovery::kChanged, kAsLeft},
        {"cut short mid-rewrite, then a member appended",
         [&](CleanJournal& t) {
             midway(t);
             t.WriteAt(member, m_original.size(), false);
         },
         ERecovery::kChanged, kAsLeft},
        {"rewritten, then a member written over its last blocks (same size)",
         [&](CleanJournal& t) {
             rewritten(t);
             t.WriteAt(member, m_cleaned.size() - member.size(), false);
         },
         ERecovery::kChanged, kAsLeft},
        {"a new archive of the original size written into the same file (tar -cf)",
         [&](CleanJournal& t) { t.WriteAt(Varied(m_original.size(), 9), 0, true); }, ERecovery::kChanged, kAsLeft},
        {"a new archive of the cleaned size written into the same file",
         [&](CleanJournal& t) { t.WriteAt(Varied(m_cleaned.size(), 9), 0, true); }, ERecovery::kChanged, kAsLeft},
        {"a new archive of the original size, the same members before the cleaned one",
         [&](CleanJournal& t) { t.WriteAt(Varied(m_original.size() - kFrom, 9), kFrom, true); }, ERecovery::kChanged,
         kAsLeft},
        {"a new archive of the cleaned size, the same members before the cleaned one",
         [&](CleanJournal& t) { t.WriteAt(Varied(m_cleaned.size() - kFrom, 9), kFrom, true); }, ERecovery::kChanged,
         kAsLeft},
        {"rewritten, then one byte before the member changed",
         [&](CleanJournal& t) {
             rewritten(t);
             t.WriteAt(std::string(1, static_cast<char>(~m_original[10])), 10, false);
         },
         ERecovery::kChanged, kAsLeft},
        {"rewritten, then one byte behind it changed",
         [&](CleanJournal& t) {
             rewritten(t);
             t.WriteAt(std::string(1, static_cast<char>(~m_cleaned[kFrom + 5000])), kFrom + 5000, false);
         },
         ERecovery::kChanged, kAsLeft},
        {"rewritten, then truncated", [&](CleanJournal& t) { rewritten(t), truncate(t, kFrom + 100); },
         ERecovery::kChanged, kAsLeft},
        {"cut short mid-rewrite, then emptied", [&](CleanJournal& t) { midway(t), truncate(t, 0); }, ERecovery::kChanged,
         kAsLeft},
        {"another file at its path (another inode), as the original",
         [&](CleanJournal& t) {
             midway(t);
             // Kept elsewhere, so that the new file cannot take its inode.
             fs::rename(t.m_archive, t.m_archive + ".old");
             WriteFile(t.m_archive, m_original);
         },
         ERecovery::kNotFound, kAsLeft},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(m_archive.c_str());
        WriteFile(m_archive, m_original);
        { auto crashed = Begin(); }
        c.left(*this);
        const std::string left = ReadFile(m_archive);
        for (int start = 0; start < (c.after == kAsLeft ? 2 : 1); ++start) {
            const auto found = Recover();
            ASSERT_EQ(1u, found.size());
            EXPECT_EQ(c.expected, found[0].second);
            EXPECT_EQ(m_archive, found[0].first);
        }
        const std::string now = ReadFile(m_archive);
        EXPECT_TRUE((c.after == kOriginal ? m_original : c.after == kCleaned ? m_cleaned : left) == now);
        EXPECT_EQ(c.after == kAsLeft ? 1u : 0u, Names(Folder()).size()) << "the journal is kept";
        for (const std::string& n : Names(Folder())) fs::remove(Folder() + "/" + n);
        fs::remove(m_archive + ".old");
    }
}

// Journals of the older formats (every byte of the range; extent records)
// carry no digest of the bytes the clean never touches, so nothing tells
// their archive from a file its owner wrote since: they are named and kept,
// never applied.
TEST_F(CleanJournal, OlderFormatsAreKeptNotApplied) {
    // The layout every format shares: magic, the identity and range (64
    // bytes, the path's length at 64), then the current format's digest.
    constexpr size_t kHeader = 72, kPathBytesAt = 64, kDigest = 32;
    struct Case {
        const char* magic;
        bool dense;
    };
    for (const Case& c : {Case{"Q8CLNJ01", true}, Case{"Q8CLNJ02", false}}) {
        SCOPED_TRACE(c.magic);
        (void)::unlink(m_archive.c_str());
        WriteFile(m_archive, m_original);
        { auto crashed = Begin(); }
        ASSERT_EQ(1u, Names(Folder()).size());
        const std::string journal = Folder() + "/" + Names(Folder())[0];
        const std::string current = ReadFile(journal);
        ASSERT_EQ("Q8CLNJ04", current.substr(0, 8));
        uint32_t pathBytes = 0;
        std::memcpy(&pathBytes, current.data() + kPathBytesAt, sizeof(pathBytes));
        const std::string path = current.substr(kHeader + kDigest, pathBytes);
        ASSERT_EQ(m_archive, path);
        const std::string saved = c.dense ? m_original.substr(kFrom) : current.substr(kHeader + kDigest + pathBytes);
        WriteFile(journal, c.magic + current.substr(8, kHeader - 8) + path + saved, 0600);
        // Half rewritten: the very state the journal was made for.
        WriteAt(m_original.substr(kTo, 256 * 1024), kFrom, false);
        const std::string left = ReadFile(m_archive);
        for (int start = 0; start < 2; ++start) {
            const auto found = Recover();
            ASSERT_EQ(1u, found.size());
            EXPECT_EQ(oxa_mm::ERecovery::kOldFormat, found[0].second);
            EXPECT_EQ(m_archive, found[0].first);
        }
        EXPECT_TRUE(left == ReadFile(m_archive));
        EXPECT_EQ(1u, Names(Folder()).size());
        fs::remove(journal);
    }
}

// A journal of the format before the current one (a SHA-256 of the bytes
// before the member), as a process of the previous version left it: applied
// as it was then, and refused as then when those bytes changed.
TEST_F(CleanJournal, JournalsOfTheFormatBeforeAreStillApplied) {
    constexpr size_t kHeader = 72;
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "a byte before the member changed" : "as the kill left it");
        (void)::unlink(m_archive.c_str());
        WriteFile(m_archive, m_original);
        { auto crashed = Begin(); }
        ASSERT_EQ(1u, Names(Folder()).size());
        const std::string journal = Folder() + "/" + Names(Folder())[0];
        std::string bytes = ReadFile(journal);
        ASSERT_EQ("Q8CLNJ04", bytes.substr(0, 8));
        unsigned char sha[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(m_original.data()), kFrom, sha);
        bytes.replace(0, 8, "Q8CLNJ03");
        bytes.replace(kHeader, sizeof(sha), reinterpret_cast<const char*>(sha), sizeof(sha));
        WriteFile(journal, bytes, 0600);
        WriteAt(m_original.substr(kTo, 256 * 1024), kFrom, false);
        if (changed) {
            WriteAt(std::string(1, static_cast<char>(~m_original[10])), 10, false);
        }
        const std::string left = ReadFile(m_archive);
        const auto found = Recover();
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(changed ? oxa_mm::ERecovery::kChanged : oxa_mm::ERecovery::kRestored, found[0].second);
        EXPECT_TRUE((changed ? left : m_original) == ReadFile(m_archive));
        for (const std::string& n : Names(Folder())) fs::remove(Folder() + "/" + n);
    }
}

// An archive another process has open when the next start finds its
// journal: nothing is checked or written while it may write, and a later
// start, once it is closed, puts the original back.
TEST_F(CleanJournal, AnArchiveInUseIsLeftForALaterStart) {
    { auto crashed = Begin(); }
    WriteAt(m_original.substr(kTo, 256 * 1024), kFrom, false);
    const std::string halfway = ReadFile(m_archive);
    {
        CProcessHolding user;
        ASSERT_TRUE(user.Open(m_archive, O_RDONLY));
        const auto found = Recover();
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(oxa_mm::ERecovery::kBusy, found[0].second);
        EXPECT_EQ(m_archive, found[0].first);
        EXPECT_TRUE(halfway == ReadFile(m_archive));
        EXPECT_EQ(1u, Names(Folder()).size());
    }
    const auto found = Recover();
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(oxa_mm::ERecovery::kRestored, found[0].second);
    EXPECT_EQ(m_original, ReadFile(m_archive));
    EXPECT_TRUE(Names(Folder()).empty());
}

// Whether a FIFO was opened while this watches it: for writing, or at all.
class CFifoWatch {
public:
    explicit CFifoWatch(const std::string& fifo) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        m_ok = m_fd && inotify_add_watch(m_fd.get(), fifo.c_str(), IN_OPEN | IN_CLOSE_WRITE) >= 0;
    }
    bool Ok() const { return m_ok; }
    // The events seen since the last call (IN_OPEN, IN_CLOSE_WRITE).
    uint32_t Seen() {
        uint32_t seen = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t n; (n = read(m_fd.get(), buf, sizeof(buf))) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                seen |= e->mask;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return seen;
    }

private:
    q8::UniqueFd m_fd;
    bool m_ok = false;
};

// After a kill the archive's owner may swap a folder of its path, or the
// archive's own name, for a link, or put a FIFO or another file at the name.
// Root follows none of her links and opens nothing she points at; the
// archive stays as the kill left it and the journal stays, named at every
// start, until the path leads to the archive again, when the original comes
// back. A link root made, in a folder only root can change, is followed.
TEST_F(CleanJournal, TheArchiveIsReachedWithoutFollowingAUsersLink) {
    using oxa_mm::ERecovery;
    // A folder others may write, as a user's own is to root: a link in it may
    // be hers, whoever made it.
    const std::string home = m_tree / "home";
    const std::string box = home + "/box", trap = home + "/trap";
    m_archive = box + "/a.tar";
    struct Case {
        const char* what;
        std::function<void()> swap;  // what she does after the kill
        std::function<void()> undo;  // and how the path leads to the archive again
        ERecovery expected;
        const char* fifo;  // a FIFO she points at, never to be opened (nullptr: none)
        bool nameOnly;     // the FIFO is at the name itself: looked at, never opened for writing
    };
    const auto fifoAt = [](const std::string& p) {
        fs::create_directories(fs::path(p).parent_path());
        ASSERT_EQ(0, mkfifo(p.c_str(), 0666));
    };
    const Case cases[] = {
        {"a middle folder swapped for a link to a folder with a FIFO at the name",
         [&] {
             fs::rename(box, box + ".moved");
             fifoAt(trap + "/a.tar");
             fs::create_directory_symlink(trap, box);
         },
         [&] {
             fs::remove(box);
             fs::rename(box + ".moved", box);
         },
         ERecovery::kUnsafePath, "trap/a.tar", false},
        {"a middle folder swapped for a link to where it went",
         [&] {
             fs::rename(box, box + ".moved");
             fs::create_directory_symlink("box.moved", box);
         },
         [&] {
             fs::remove(box);
             fs::rename(box + ".moved", box);
         },
         ERecovery::kUnsafePath, nullptr, false},
        {"the name a link to the archive",
         [&] {
             fs::rename(m_archive, m_archive + ".moved");
             fs::create_symlink("a.tar.moved", m_archive);
         },
         [&] {
             fs::remove(m_archive);
             fs::rename(m_archive + ".moved", m_archive);
         },
         ERecovery::kUnsafePath, nullptr, false},
        {"a FIFO at the name",
         [&] {
             fs::rename(m_archive, m_archive + ".moved");
             fifoAt(m_archive);
         },
         [&] {
             fs::remove(m_archive);
             fs::rename(m_archive + ".moved", m_archive);
         },
         ERecovery::kNotFound, "box/a.tar", true},
        {"a copy at the name (another inode)",
         [&] {
             fs::rename(m_archive, m_archive + ".moved");
             WriteFile(m_archive, ReadFile(m_archive + ".moved"));
         },
         [&] {
             fs::remove(m_archive);
             fs::rename(m_archive + ".moved", m_archive);
         },
         ERecovery::kNotFound, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home);
        WriteFile(m_archive, m_original);
        ASSERT_EQ(0, chmod(home.c_str(), 0777));
        ASSERT_EQ(0, chmod(box.c_str(), 0777));
        { auto crashed = Begin(); }
        WriteAt(m_original.substr(kTo, 1000), kFrom, false);  // half rewritten, as a kill leaves it
        const std::string halfway = ReadFile(m_archive);
        c.swap();
        std::unique_ptr<CFifoWatch> watch;
        if (c.fifo != nullptr) {
            watch = std::make_unique<CFifoWatch>(home + "/" + c.fifo);
            ASSERT_TRUE(watch->Ok());
        }
        for (int start = 0; start < 2; ++start) {
            const auto found = Recover();
            ASSERT_EQ(1u, found.size());
            EXPECT_EQ(c.expected, found[0].second);
            EXPECT_EQ(m_archive, found[0].first);
            EXPECT_EQ(1u, Names(Folder()).size()) << "the journal is kept";
        }
        if (watch) {
            EXPECT_EQ(0u, watch->Seen() & (c.nameOnly ? IN_CLOSE_WRITE : IN_OPEN | IN_CLOSE_WRITE));
        }
        c.undo();
        EXPECT_TRUE(halfway == ReadFile(m_archive)) << "untouched while her link was there";
        const auto found = Recover();
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(ERecovery::kRestored, found[0].second);
        EXPECT_TRUE(m_original == ReadFile(m_archive));
        EXPECT_TRUE(Names(Folder()).empty());
    }

    // A folder of the path moved by root and a link left in its place by
    // root, in a folder only root can change: followed.
    if (geteuid() != 0) GTEST_SKIP() << "a link root vouches for needs root";
    fs::remove_all(home);
    WriteFile(m_archive, m_original);
    { auto crashed = Begin(); }
    WriteAt(m_original.substr(kTo, 1000), kFrom, false);
    fs::rename(home, m_tree / "home.moved");
    fs::create_directory_symlink("home.moved", home);
    const auto found = Recover();
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(ERecovery::kRestored, found[0].second);
    EXPECT_TRUE(m_original == ReadFile(m_archive));
}

// The journal folder is reached as the archive is: through a link a user
// could have made to the engine's folder, no clean writes a journal and no
// start reads one.
TEST_F(CleanJournal, TheJournalFolderIsReachedWithoutFollowingAUsersLink) {
    const std::string shared = m_tree / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(0, chmod(shared.c_str(), 0777));
    const std::string viaLink = shared + "/engine";
    fs::create_directory_symlink(m_engine.Path(), viaLink);
    {
        q8::UniqueFd fd(::open(m_archive.c_str(), O_RDWR | O_CLOEXEC));
        struct stat st {};
        ASSERT_EQ(0, fstat(fd.get(), &st));
        oxa_mm::CCleanJournal refused;
        EXPECT_FALSE(refused.Begin(viaLink, fd.get(), st, kFrom, kTo));
    }
    EXPECT_FALSE(fs::exists(Folder())) << "nothing made through the link";
    { auto crashed = Begin(); }
    WriteAt(m_original.substr(kTo, 1000), kFrom, false);
    const std::string halfway = ReadFile(m_archive);
    int seen = 0;
    EXPECT_EQ(0, oxa_mm::RecoverCleanJournals(viaLink, [&](const std::string&, oxa_mm::ERecovery) { ++seen; }));
    EXPECT_EQ(0, seen);
    EXPECT_TRUE(halfway == ReadFile(m_archive));
    EXPECT_EQ(1u, Names(Folder()).size());
    const auto found = Recover();
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(oxa_mm::ERecovery::kRestored, found[0].second);
}

// The range is taken out only while no one else can write the archive and
// only from the archive as it was read (st): a writer that has it open, or
// any write since, leaves it as it was with the writer's bytes, and no journal.
// One that others hold open past the wait is told as held (whose other
// archives the run then tries without waiting).
TEST_F(CleanJournal, TheRangeGoesOnlyFromTheArchiveAsReadAndWithNoOtherWriter) {
    const std::string more = "appended by its owner\n";
    enum EWriter { kNone, kHoldsItOpen, kAppendedSince, kWroteInPlaceSince };
    struct Case {
        const char* what;
        EWriter writer;
        uint32_t waitMs = oxa_mm::kCleanLeaseWaitMs;
    };
    const Case cases[] = {
        {"no other writer", kNone},
        {"an appender that opened it before", kHoldsItOpen},
        {"an appender that opened it before, tried without waiting", kHoldsItOpen, 0},
        {"appended to since it was read", kAppendedSince},
        {"written over in place since it was read", kWroteInPlaceSince},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(m_archive.c_str());
        WriteFile(m_archive, m_original);
        // An old time, so that any write shows in it.
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, m_archive.c_str(), old, 0));
        q8::UniqueFd fd(open(m_archive.c_str(), O_RDWR | O_CLOEXEC));
        struct stat st {};
        ASSERT_EQ(0, fstat(fd.get(), &st));
        CProcessHolding owner;
        std::string expected = m_cleaned;
        if (c.writer == kHoldsItOpen) {
            ASSERT_TRUE(owner.Open(m_archive, O_WRONLY | O_APPEND));
            expected = m_original + more;
        } else if (c.writer == kAppendedSince) {
            WriteAt(more, m_original.size(), false);
            expected = m_original + more;
        } else if (c.writer == kWroteInPlaceSince) {
            WriteAt(std::string(1, static_cast<char>(~m_original[kTo + 10])), kTo + 10, false);
            expected = ReadFile(m_archive);
        }
        bool held = !(c.writer == kHoldsItOpen);
        EXPECT_EQ(c.writer == kNone,
                  oxa_mm::RemoveRangeInPlace(m_engine.Path(), fd.get(), st, kFrom, kTo, {}, c.waitMs, &held));
        EXPECT_EQ(c.writer == kHoldsItOpen, held);
        if (c.writer == kHoldsItOpen) {
            ASSERT_TRUE(owner.Write(more));
        }
        EXPECT_TRUE(expected == ReadFile(m_archive));
        EXPECT_TRUE(Names(Folder()).empty());
    }
}

// ---- through the module ----

const char* const kSignatures =
    "version = 1.0.0.1\nbuild = 1\ndate = 2026.12.13.1\n"
    // "NOTIFIED-TEST-PATTERN", deleted by the engine itself (method 3)
    "signature = Test-Notified | 0x23000020 | 0x23000000 | 0x200 | 3 | hex:4e4f5449464945442d544553542d5041545445524e\n";

// One engine whose events go to a function.
class CEvents {
public:
    using Handler = std::function<TResult(uint32_t id, const SPathRec& path, TCallbackData data)>;
    CEvents(CModule& m, Handler h) : m_m(m), m_handler(std::move(h)) {
        EXPECT_EQ(m.InitThread(), 0u);
        EXPECT_EQ(m.CreateEngine()(0, &m_engine), 0u);
        EXPECT_EQ(m.SetEngineCallback()(m_engine, kDefaultKey, &CEvents::Callback), 0u);
        EXPECT_EQ(m.SetEngineUserData()(m_engine, kDefaultKey, this), 0u);
    }
    ~CEvents() {
        EXPECT_EQ(m_m.DestroyEngine()(m_engine), 0u);
        EXPECT_EQ(m_m.FiniThread(), 0u);
    }
    TResult Scan(const std::string& path) {
        STScanParam param{2, nullptr};
        return m_m.ScanA()(m_engine, path.c_str(), &param);
    }
    // The identity record of an event, if it has one.
    bool TopFile(TCallbackData data, STopFileRec& out) const {
        void* p = nullptr;
        if (m_m.CbGetCallbackData()(data, kDataTopFileId, &p) != 0) return false;
        out = *static_cast<STopFileRec*>(p);
        return out.id == kDataTopFileId;
    }
    uint32_t Result(TCallbackData data) const {
        void* p = nullptr;
        EXPECT_EQ(m_m.CbGetCallbackData()(data, kDataResult, &p), 0u);
        return p ? static_cast<SResultRec*>(p)->result : 0xFFFFFFFFu;
    }

private:
    static TResult Callback(uint32_t id, TCallbackHandle, TCallbackData data, void* user) {
        auto* self = static_cast<CEvents*>(user);
        void* p = nullptr;
        if (self->m_m.CbGetCallbackData()(data, kDataPathInfo, &p) != 0) return 0;
        return self->m_handler(id, *static_cast<SPathRec*>(p), data);
    }
    CModule& m_m;
    Handler m_handler;
    TEngineHandle m_engine = nullptr;
};

// The engine directory of these tests, its configuration given, the init log off.
TResult Initialize(CModule& m, const CTempDir& engine, const std::string& config) {
    WriteFile(engine / "oxa_sig.dat", kSignatures);
    WriteFile(engine / "oxa_mmgr.cfg", config);
    // This process must not write to the machine's shared init log.
    static STOptionRecord noInitLog{OXA_RECORD_INITLOG, 0};
    static STOptionRecord* records[] = {&noInitLog, nullptr};
    return m.Initialize(engine.Path(), records);
}

TEST(EngineTopFile, EventsNameTheFileRead) {
    CTempDir engine, tree;
    const std::string plain = tree / "e.com";
    const std::string tar = tree / "t.tar";
    WriteFile(plain, Eicar());
    WriteFile(tar, MakeArchive("pax", "none", {{"ok.txt", "fine"}, {"bad.com", Eicar()}}));
    CModule m;
    ASSERT_EQ(Initialize(m, engine, ""), 0u);
    std::map<std::string, std::vector<uint32_t>> seen;  // object -> event ids that named the file read
    std::map<std::string, ino_t> inodes;
    CEvents events(m, [&](uint32_t id, const SPathRec& path, TCallbackData data) -> TResult {
        STopFileRec rec{};
        if (events.TopFile(data, rec)) {
            struct stat st {};
            EXPECT_EQ(0, stat(path.topPath, &st));
            EXPECT_EQ(static_cast<uint64_t>(st.st_dev), rec.dev);
            EXPECT_EQ(static_cast<uint64_t>(st.st_ino), rec.ino) << path.objectPath;
            seen[path.objectPath].push_back(id);
        }
        return 0;
    });
    ASSERT_EQ(events.Scan(plain), 0u);
    ASSERT_EQ(events.Scan(tar), 0u);
    EXPECT_EQ(std::vector<uint32_t>{kCbScanResult}, seen[plain]);
    EXPECT_EQ(std::vector<uint32_t>{kCbScanResult}, seen[tar + "/bad.com"]) << "a member names its archive";
}

// A file whose folder a user swaps for a link to another folder while it is
// scanned: the engine's own deletion (method 3) acts in the folder it opened,
// whether it named the file as the root or reached it from above, so the file
// read is the one removed and nothing the link leads to is touched.
TEST(EngineTopFile, DeletionNeverFollowsASwappedFolder) {
    struct Case {
        const char* what;
        bool fromAbove;  // the scan walks the tree instead of naming the file
        uint32_t outcome;
        bool infectedStays;
    };
    const Case cases[] = {
        {"file named as the root", false, 0, false},
        {"file reached by the walk", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTempDir engine, tree;
        WriteFile(tree / "u/x/n.bin", "..NOTIFIED-TEST-PATTERN..");
        WriteFile(tree / "etc/n.bin", "precious");
        CModule m;
        ASSERT_EQ(Initialize(m, engine, ""), 0u);
        std::vector<uint32_t> outcomes;
        CEvents events(m, [&](uint32_t id, const SPathRec&, TCallbackData data) -> TResult {
            if (id == kCbScanResult && events.Result(data) == OXA_RESULT_DETECTED) {
                fs::rename(tree / "u/x", tree / "u/x.moved");
                fs::create_directory_symlink(tree / "etc", tree / "u/x");
                return ERR_OXA_CB_CLEAN;
            }
            if (id == kCbCleanResult) outcomes.push_back(events.Result(data));
            return 0;
        });
        ASSERT_EQ(events.Scan(c.fromAbove ? tree / "u" : tree / "u/x/n.bin"), 0u);
        EXPECT_EQ(std::vector<uint32_t>{c.outcome}, outcomes);
        EXPECT_EQ("precious", ReadFile(tree / "etc/n.bin"));
        EXPECT_EQ(c.infectedStays, fs::exists(tree / "u/x.moved/n.bin"));
    }
}

// A scan of path that answers clean to every infected member of an archive.
struct SCleanRun {
    TResult scan;
    std::vector<uint32_t> outcomes;  // of the clean results, in order
};
SCleanRun CleanMembers(CModule& m, const std::string& path) {
    SCleanRun run{};
    CEvents events(m, [&](uint32_t id, const SPathRec& rec, TCallbackData data) -> TResult {
        const bool member = std::string(rec.objectPath) != rec.topPath;
        if (id == kCbCleanResult) run.outcomes.push_back(events.Result(data));
        return id == kCbScanResult && member && events.Result(data) == OXA_RESULT_DETECTED ? ERR_OXA_CB_CLEAN : 0;
    });
    run.scan = events.Scan(path);
    return run;
}

// Bytes after EICAR, a large member of zeros (a hole on disk) and a member
// after it, so that the rewrite has data to move on both sides of the hole.
std::string HoleyArchive() {
    return MakeArchive("pax", "none",
                       {{"keep.txt", Varied(300 * 1024)},
                        {"bad.com", Eicar()},
                        {"zeros.bin", std::string(8 * q8test::kMiB, '\0')},
                        {"also.txt", Varied(700 * 1024).substr(1)}});
}

// A process killed at each stage of a member's clean in place: the next
// initialisation leaves the archive as it was, or cleaned when the rewrite
// was complete, and no journal behind. An archive with a hole keeps it
// through the clean, the journal and the recovery alike.
TEST(CleanInPlace, KilledAtEachStageIsRecoveredAtTheNextStart) {
    const std::string keep = Varied(300 * 1024), also = Varied(700 * 1024).substr(1);
    const std::string dense =
        MakeArchive("pax", "none", {{"keep.txt", keep}, {"bad.com", Eicar()}, {"also.txt", also}});
    for (const bool holey : {false, true}) {
        const std::string original = holey ? HoleyArchive() : dense;
        const std::vector<std::string> left =
            holey ? std::vector<std::string>{"keep.txt", "zeros.bin", "also.txt"} : std::vector<std::string>{"keep.txt", "also.txt"};
        for (uint32_t stage = 1; stage <= oxa_mm::kMaxCleanStage; ++stage) {
            SCOPED_TRACE(std::string(holey ? "with a hole, stage " : "stage ") + std::to_string(stage));
            CTempDir engine, tree;
            if (holey && !q8test::KeepsHoles(tree.Path())) GTEST_SKIP() << "no holes in " << tree.Path();
            const std::string tar = tree / "pack.tar";
            ASSERT_TRUE(q8test::WriteHoley(tar, original));
            const uint64_t allocated = q8test::Allocated(tar);
            EXPECT_EXIT(
                {
                    CModule m;
                    if (Initialize(m, engine, "test_clean_kill_stage = " + std::to_string(stage) + "\n") != 0)
                        _exit(3);
                    (void)CleanMembers(m, tar);
                    _exit(0);  // reached only when no stage killed the process
                },
                ::testing::KilledBySignal(SIGKILL), "");
            // What the killed process left: a journal of the data only.
            EXPECT_LE(FolderAllocated(engine / oxa_mm::kCleanJournalFolder), allocated + 8192);
            if (holey) {
                EXPECT_LE(q8test::Allocated(tar), allocated + 8192);
            }
            CModule m;
            ASSERT_EQ(Initialize(m, engine, ""), 0u);
            const std::string now = ReadFile(tar);
            if (stage == static_cast<uint32_t>(oxa_mm::ECleanStage::kRewritten)) {
                EXPECT_EQ(left, MemberNames(now));
                EXPECT_NE(std::string::npos, now.find(also));
            } else {
                EXPECT_TRUE(original == now);
            }
            if (holey) {
                EXPECT_LE(q8test::Allocated(tar), allocated + 8192);
            }
            EXPECT_TRUE(Names(engine / oxa_mm::kCleanJournalFolder).empty());
        }
    }
}

// The member cleaned out of an archive with a hole: the rest moved down
// byte for byte, and the hole still a hole.
TEST(CleanInPlace, KeepsTheArchivesHoles) {
    CTempDir engine, tree;
    if (!q8test::KeepsHoles(tree.Path())) GTEST_SKIP() << "no holes in " << tree.Path();
    const std::string original = HoleyArchive();
    const std::string tar = tree / "pack.tar";
    ASSERT_TRUE(q8test::WriteHoley(tar, original));
    const uint64_t allocated = q8test::Allocated(tar);
    ASSERT_LT(allocated, 2 * q8test::kMiB);
    CModule m;
    ASSERT_EQ(Initialize(m, engine, ""), 0u);
    const SCleanRun run = CleanMembers(m, tar);
    ASSERT_EQ(run.scan, 0u);
    EXPECT_EQ(std::vector<uint32_t>{0}, run.outcomes);
    const std::string now = ReadFile(tar);
    EXPECT_EQ((std::vector<std::string>{"keep.txt", "zeros.bin", "also.txt"}), MemberNames(now));
    // bad.com took its header and one block of data.
    const size_t at = original.find(Eicar()) - 512;
    EXPECT_TRUE(original.substr(0, at) + original.substr(at + 1024) == now);
    EXPECT_LE(q8test::Allocated(tar), allocated + 8192);
    EXPECT_TRUE(Names(engine / oxa_mm::kCleanJournalFolder).empty());
}

// A clean whose journal or rewrite would write more than its room: the
// member is not taken out, the clean is reported as failed as for an archive
// the engine does not clean in place, and the archive stays byte for byte.
TEST(CleanInPlace, PastItsRoomTheArchiveStaysAsItWas) {
    const std::string original =
        MakeArchive("pax", "none", {{"bad.com", Eicar()}, {"big.bin", Varied(6 * q8test::kMiB)}});
    struct Case {
        const char* what;
        bool smallTree;  // else the engine directory, where the journal goes, is the small one
    };
    const Case cases[] = {{"the archive's file system", true}, {"the journal's file system", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTempDir engine, tree;
        const std::string tar = tree / "pack.tar";
        // With 2 MiB more than the reserve left free, neither 6 MiB of data nor
        // a journal of it fits.
        const uint64_t tmpfs = q8::kWriteFreeReserve + 2 * q8test::kMiB + (c.smallTree ? original.size() : 64 * 1024);
        const int r = q8test::InSmallTmpfs(c.smallTree ? tree.Path() : engine.Path(), tmpfs, [&] {
            WriteFile(tar, original);
            CModule m;
            if (Initialize(m, engine, "") != 0) return 10;
            const SCleanRun run = CleanMembers(m, tar);
            if (run.scan != 0) return 11;
            if (run.outcomes != std::vector<uint32_t>{kReasonInsideArchive}) return 12;
            if (ReadFile(tar) != original) return 13;
            if (!Names(engine / oxa_mm::kCleanJournalFolder).empty()) return 14;
            return 0;
        });
        if (r == q8test::kNoTmpfs) GTEST_SKIP() << "no tmpfs of our own (needs root)";
        EXPECT_EQ(0, r);
    }
}

// The journal and the rewrite on one file system: the rewrite is weighed
// against the room the journal left, so that the two together never write
// past it. The infected member is mostly a hole, so the data behind it moves
// into blocks that were never allocated: the journal (4 MiB) and the rewrite
// (4 MiB) each fit the 6 MiB or so left above the reserve of the smaller
// file system, both only that of the larger one.
TEST(CleanInPlace, TheRewriteIsWeighedAfterItsJournal) {
    const std::string original = MakeArchive(
        "pax", "none",
        {{"bad.bin", "..NOTIFIED-TEST-PATTERN.." + std::string(5 * q8test::kMiB, '\0')},
         {"big.bin", Varied(4 * q8test::kMiB)}});
    struct Case {
        const char* what;
        uint64_t tmpfs;
        bool cleaned;
    };
    const Case cases[] = {
        {"room for one of them", q8::kWriteFreeReserve + 10 * q8test::kMiB, false},
        {"room for both", q8::kWriteFreeReserve + 16 * q8test::kMiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTempDir engine;
        const std::string tree = engine / "tree", tar = tree + "/pack.tar";
        const int r = q8test::InSmallTmpfs(engine.Path(), c.tmpfs, [&] {
            if (mkdir(tree.c_str(), 0755) != 0 || !q8test::WriteHoley(tar, original)) return 10;
            CModule m;
            if (Initialize(m, engine, "") != 0) return 11;
            const SCleanRun run = CleanMembers(m, tar);
            if (run.scan != 0) return 12;
            if (run.outcomes != std::vector<uint32_t>{c.cleaned ? 0 : kReasonInsideArchive}) return 13;
            const std::string now = ReadFile(tar);
            if (c.cleaned ? MemberNames(now) != std::vector<std::string>{"big.bin"} : now != original) return 14;
            if (!Names(engine / oxa_mm::kCleanJournalFolder).empty()) return 15;
            return 0;
        });
        if (r == q8test::kNoTmpfs) GTEST_SKIP() << "no tmpfs of our own (needs root)";
        EXPECT_EQ(0, r);
    }
}

}  // namespace
