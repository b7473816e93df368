/*
 * Runs q8::CSafeOutput and the helpers beside it as root in a sticky folder every user may write,
 * with entries chowned to another uid to stand for a user's. An output is opened at a name and
 * written through its descriptor into a temporary beside the name. It is then either committed,
 * which judges the name again and renames the temporary over it, or dropped, which removes the
 * temporary. Each case records what stands at the name and the folder's entries first. A refusal
 * must leave both, and the root's file that links lead to, exactly as they were, and must name the
 * entry's kind, owner and path.
 */
#include "common/safe_output.h"
#include "common/tests/reachable_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using q8::CSafeOutput;

// The uid that stands for another user; owners are compared only by number, and a refusal is
// expected to quote it as "uid 65534".
constexpr uid_t kUser = 65534;

// Binary mode, so the bytes compare exactly as they were written.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream is closed in its own block before chmod, so the text is flushed first, and the mode
// is set explicitly so the umask cannot narrow it. An ASSERT here ends only this helper, not the
// calling test.
void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

// Writes straight to the output's descriptor; a short or failed write returns false.
bool WriteThrough(CSafeOutput& out, const std::string& text) {
    return ::write(out.Fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// A sticky folder every user may write, as /tmp is. What other users leave in
// it is made by root and given to them.
class SafeOutput : public ::testing::Test {
protected:
    // Chown to another uid needs root, so other runs skip. Mode 01777 makes the folder act as
    // /tmp: anyone may add entries, and the sticky bit keeps users from removing each other's.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "entries of other users need root";
        m_dir = q8test::MakeReachableTempDir("q8out");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_EQ(0, ::chmod(m_dir.c_str(), 01777));
        // A file of root's that a link at the name could lead a write into.
        m_secret = m_dir + "/secret";
        // Mode 0600, so only root could have changed it; tests compare its text afterwards.
        WriteText(m_secret, "root's own\n", 0600);
    }
    // m_dir stays empty when SetUp skipped, so nothing is removed then; the error_code overload
    // keeps cleanup from throwing.
    void TearDown() override {
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }
    std::string Name() const { return m_dir + "/out"; }
    // Names only, as a set, so a comparison proves that no temporary or copy was left beside the
    // name, whatever the listing order.
    std::set<std::string> Entries() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir)) names.insert(e.path().filename().string());
        return names;
    }

    std::string m_dir;
    std::string m_secret;
};

// What may stand at the name, and whether the output takes it.
struct EntryCase {
    const char* what;
    // Builds the entry at the name; the second argument is root's file, for links to point at.
    std::function<void(const std::string& name, const std::string& secret)> make;
    // Whether the call under test accepts the name; reason is checked only when it does not.
    bool taken;
    const char* reason;  // the start of the refusal's description
};

TEST_F(SafeOutput, TakesTheNameOnlyWhenFreeOrTheCallersOwnFile) {
    const EntryCase cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}, true, ""},
        {"own file", [](const std::string& n, const std::string&) { WriteText(n, "old\n"); }, true, ""},
        {"user's file",
         [](const std::string& n, const std::string&) {
             WriteText(n, "hers\n");
             ASSERT_EQ(0, ::chown(n.c_str(), kUser, kUser));
         },
         false, "a file of "},
        {"user's FIFO",
         [](const std::string& n, const std::string&) {
             ASSERT_EQ(0, ::mkfifo(n.c_str(), 0666));
             ASSERT_EQ(0, ::chown(n.c_str(), kUser, kUser));
         },
         false, "a FIFO of "},
        {"own FIFO", [](const std::string& n, const std::string&) { ASSERT_EQ(0, ::mkfifo(n.c_str(), 0600)); }, false,
         "a FIFO of "},
        {"user's link to root's file",
         [](const std::string& n, const std::string& secret) {
             ASSERT_EQ(0, ::symlink(secret.c_str(), n.c_str()));
             ASSERT_EQ(0, ::lchown(n.c_str(), kUser, kUser));
         },
         false, "a link of "},
        {"user's folder",
         [](const std::string& n, const std::string&) {
             ASSERT_EQ(0, ::mkdir(n.c_str(), 0755));
             ASSERT_EQ(0, ::chown(n.c_str(), kUser, kUser));
         },
         false, "a folder of "},
        // A second name a user gave root's file: replacing it would take the
        // name away, and writing into it would change root's file.
        {"own file with two links",
         [](const std::string& n, const std::string& secret) { ASSERT_EQ(0, ::link(secret.c_str(), n.c_str())); },
         false, "a file of "},
    };
    // Each case first clears what the last one left, with unlink for a file, FIFO or link and
    // rmdir for a folder, failures ignored.
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(Name().c_str());
        (void)::rmdir(Name().c_str());
        c.make(Name(), m_secret);
        struct stat before {};
        // lstat, so a link is described itself and not its target; existed decides what the name
        // must still read before Commit.
        const bool existed = ::lstat(Name().c_str(), &before) == 0;
        const std::set<std::string> entries = Entries();

        CSafeOutput out;
        // Open alone decides: a refusal returns -1 with Refused set, and the entries check below
        // shows no temporary was made.
        const int rc = out.Open(Name(), 0600);
        if (!c.taken) {
            EXPECT_EQ(-1, rc);
            EXPECT_TRUE(out.Refused());
            EXPECT_EQ(-1, out.Fd());
            // The refusal must quote the entry's own owner: 65534 for the user's entries, and 0
            // for the own FIFO and for the second link to root's file, which is root's yet refused
            // for having 2 links.
            const uid_t owner = before.st_uid;
            EXPECT_NE(std::string::npos, out.Error().find(std::string(c.reason)))
                << out.Error();
            EXPECT_NE(std::string::npos, out.Error().find("uid " + std::to_string(owner))) << out.Error();
            EXPECT_NE(std::string::npos, out.Error().find(Name())) << out.Error();
            struct stat after {};
            ASSERT_EQ(0, ::lstat(Name().c_str(), &after));
            // Same inode and size: the refused entry was neither replaced nor written into.
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(before.st_size, after.st_size);
            EXPECT_EQ(entries, Entries()) << "nothing made beside it";
            EXPECT_EQ("root's own\n", ReadAll(m_secret));
            continue;
        }
        ASSERT_EQ(0, rc) << out.Error();
        ASSERT_TRUE(WriteThrough(out, "report\n"));
        // Before Commit the name still reads its old text, or is absent: the report lies only in
        // the temporary.
        EXPECT_EQ(existed ? "old\n" : "", existed ? ReadAll(Name()) : std::string()) << "untouched until commit";
        ASSERT_EQ(0, out.Commit()) << out.Error();
        EXPECT_EQ("report\n", ReadAll(Name()));
        struct stat after {};
        ASSERT_EQ(0, ::lstat(Name().c_str(), &after));
        EXPECT_TRUE(S_ISREG(after.st_mode));
        // The committed file is a regular file of root's with the asked 0600 and a single link, so
        // no other name shares it.
        EXPECT_EQ(0u, after.st_uid);
        EXPECT_EQ(0600u, after.st_mode & 07777);
        EXPECT_EQ(1u, after.st_nlink);
        std::set<std::string> expected = entries;
        expected.insert("out");
        // Only "out" is added; in the own-file case it was already there, so the set is unchanged.
        EXPECT_EQ(expected, Entries()) << "no temporary and no old file left";
    }
}

// The name changes hands between Open and Commit: what a user put there in
// the meantime stays as it is and the output is refused.
TEST_F(SafeOutput, CommitJudgesTheNameAgain) {
    const EntryCase cases[] = {
        {"user's file",
         [](const std::string& n, const std::string&) {
             WriteText(n, "hers\n");
             ASSERT_EQ(0, ::chown(n.c_str(), kUser, kUser));
         },
         false, "a file of "},
        {"user's link",
         [](const std::string& n, const std::string& secret) {
             ASSERT_EQ(0, ::symlink(secret.c_str(), n.c_str()));
             ASSERT_EQ(0, ::lchown(n.c_str(), kUser, kUser));
         },
         false, "a link of "},
    };
    // ownFileFirst puts root's file at the name before Open; it is unlinked after writing so that
    // the user's entry takes its place, as at a free name.
    for (const bool ownFileFirst : {false, true}) {
        for (const EntryCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (ownFileFirst ? " in place of own file" : " at a free name"));
            (void)::unlink(Name().c_str());
            if (ownFileFirst) WriteText(Name(), "old\n");
            const std::set<std::string> entries = Entries();
            CSafeOutput out;
            ASSERT_EQ(0, out.Open(Name(), 0600)) << out.Error();
            ASSERT_TRUE(WriteThrough(out, "report\n"));
            (void)::unlink(Name().c_str());
            c.make(Name(), m_secret);
            struct stat before {};
            ASSERT_EQ(0, ::lstat(Name().c_str(), &before));
            // Commit must judge what stands at the name now, not what Open saw, and refuse.
            EXPECT_EQ(-1, out.Commit());
            EXPECT_TRUE(out.Refused());
            EXPECT_NE(std::string::npos, out.Error().find(c.reason)) << out.Error();
            struct stat after {};
            ASSERT_EQ(0, ::lstat(Name().c_str(), &after));
            EXPECT_EQ(before.st_ino, after.st_ino);
            // The entry still belongs to the user: Commit neither replaced nor removed it.
            EXPECT_EQ(kUser, after.st_uid);
            EXPECT_EQ("root's own\n", ReadAll(m_secret));
            std::set<std::string> expected = entries;
            expected.insert("out");
            // Only the user's entry remains beside the earlier ones: the refused Commit removed
            // its temporary.
            EXPECT_EQ(expected, Entries()) << "the temporary is removed";
        }
    }
}

// In a folder of a user's own she can exchange entries at the name at any
// moment, also between the judgement and the rename: a thread exchanges her
// link with what stands at the name as fast as it can while outputs are
// written there again and again. Whatever the interleaving, her link is
// never removed nor followed, and each output either lands at the name or
// is given up.
TEST_F(SafeOutput, ARacingExchangeNeverCostsTheUserHerEntry) {
    // Many rounds give the exchanges many chances to land between Open, Commit's judgement and its
    // rename.
    constexpr int kRounds = 500;
    const std::string link = m_dir + "/hers";
    ASSERT_EQ(0, ::symlink(m_secret.c_str(), link.c_str()));
    ASSERT_EQ(0, ::lchown(link.c_str(), kUser, kUser));
    // Root's file at the name, so that each exchange has two entries to swap.
    WriteText(Name(), "first\n", 0600);
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps the two entries in one step; a failed swap is ignored and tried again.
    std::thread swapper([&] {
        while (!stop.load()) (void)::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, Name().c_str(), RENAME_EXCHANGE);
    });
    // Stopped and joined however the rounds end (a failed ASSERT returns early).
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        // Sets the flag before joining, since the swapping thread ends only when it sees the flag.
        ~Joiner() {
            stop.store(true);
            if (thread.joinable()) thread.join();
        }
    } joiner{stop, swapper};
    for (int i = 0; i < kRounds; ++i) {
        CSafeOutput out;
        // Open may find her link at the name and refuse, which is an accepted outcome for a round.
        if (out.Open(Name(), 0600) != 0) {
            ASSERT_TRUE(out.Refused()) << out.Error();
            continue;
        }
        ASSERT_TRUE(WriteThrough(out, "round " + std::to_string(i) + "\n"));
        if (out.Commit() != 0) {
            // Refused, or given up when the name changed once more meanwhile.
            ASSERT_TRUE(out.Refused() || out.Errno() == EAGAIN) << out.Error();
        }
    }
    // The Joiner would do this too; stopping here keeps the swaps out of the checks below, and the
    // later destructor finds the thread no longer joinable.
    stop.store(true);
    swapper.join();
    EXPECT_EQ("root's own\n", ReadAll(m_secret));
    // Counts the user's entries wherever they now stand, since the last swap may have left her
    // link at out or at hers; exactly one must remain, still a link to root's file.
    int links = 0;
    for (const auto& e : fs::directory_iterator(m_dir)) {
        struct stat st {};
        ASSERT_EQ(0, ::lstat(e.path().c_str(), &st));
        if (st.st_uid != kUser) continue;
        ++links;
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << e.path();
        EXPECT_EQ(m_secret, fs::read_symlink(e.path()).string());
    }
    EXPECT_EQ(1, links) << "her link is still there, once";
}

TEST_F(SafeOutput, DiscardLeavesTheNameAsItWas) {
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "own file" : "free name");
        (void)::unlink(Name().c_str());
        if (existed) WriteText(Name(), "old\n");
        const std::set<std::string> entries = Entries();
        {
            CSafeOutput out;
            ASSERT_EQ(0, out.Open(Name(), 0600)) << out.Error();
            ASSERT_TRUE(WriteThrough(out, "half a report"));
            // One entry more while open: the temporary lies in the same folder as the name.
            EXPECT_EQ(entries.size() + 1, Entries().size()) << "the temporary is beside the name";
            // rfind at position 0 is a prefix test: the temporary's path must begin with m_dir and
            // a slash.
            EXPECT_EQ(0, out.TempPath().rfind(m_dir + "/", 0)) << out.TempPath();
        }  // dropped without Commit, as on a failure
        // Dropping the object alone removed the temporary and left any old file untouched.
        EXPECT_EQ(entries, Entries());
        if (existed) {
            EXPECT_EQ("old\n", ReadAll(Name()));
        }
    }
}

// A caller whose failure must leave no earlier output removes its own file at
// the name, but never anything of another user's.
TEST_F(SafeOutput, RemoveOwnFileRemovesOnlyTheCallersOwnFile) {
    const EntryCase cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}, true, ""},
        {"own file", [](const std::string& n, const std::string&) { WriteText(n, "old\n"); }, true, ""},
        {"user's file",
         [](const std::string& n, const std::string&) {
             WriteText(n, "hers\n");
             ASSERT_EQ(0, ::chown(n.c_str(), kUser, kUser));
         },
         false, "a file of "},
        {"user's link to root's file",
         [](const std::string& n, const std::string& secret) {
             ASSERT_EQ(0, ::symlink(secret.c_str(), n.c_str()));
             ASSERT_EQ(0, ::lchown(n.c_str(), kUser, kUser));
         },
         false, "a link of "},
        {"second name of root's file",
         [](const std::string& n, const std::string& secret) { ASSERT_EQ(0, ::link(secret.c_str(), n.c_str())); },
         false, "a file of "},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(Name().c_str());
        c.make(Name(), m_secret);
        const std::set<std::string> entries = Entries();
        std::string why;
        // Nothing at the name counts as success too; the entries then stay as they were, since
        // erasing "out" finds nothing.
        EXPECT_EQ(c.taken ? 0 : -1, q8::RemoveOwnFile(Name(), why)) << why;
        std::set<std::string> expected = entries;
        if (c.taken) {
            expected.erase("out");
        } else {
            EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
        }
        EXPECT_EQ(expected, Entries());
        EXPECT_EQ("root's own\n", ReadAll(m_secret));
    }
}

TEST_F(SafeOutput, KeepsTheModeOfTheFileItReplacesOnlyWhenAsked) {
    struct Case {
        bool keep;
        mode_t expected;
    } const cases[] = {{true, 0640}, {false, 0600}};
    // A fixed umask of 022, so the expected modes do not depend on the runner's.
    const mode_t oldMask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        WriteText(Name(), "old\n", 0640);
        CSafeOutput out;
        // With keep the replaced file's 0640 wins over the 0600 asked; without it the result is
        // 0600.
        ASSERT_EQ(0, out.Open(Name(), 0600, c.keep)) << out.Error();
        ASSERT_EQ(0, out.Commit()) << out.Error();
        struct stat st {};
        ASSERT_EQ(0, ::stat(Name().c_str(), &st));
        EXPECT_EQ(c.expected, st.st_mode & 07777);
    }
    (void)::umask(oldMask);
}

TEST_F(SafeOutput, NamesAtTheLengthLimitAndNamesThatAreNoFileName) {
    // NAME_MAX characters fill the final component to the limit; since the temporary lies in the
    // same folder, Commit succeeds only if the temporary's own name stays within the limit as
    // well.
    const std::string longName = m_dir + "/" + std::string(NAME_MAX, 'n');
    CSafeOutput out;
    ASSERT_EQ(0, out.Open(longName, 0600)) << out.Error();
    ASSERT_TRUE(WriteThrough(out, "x"));
    ASSERT_EQ(0, out.Commit()) << out.Error();
    EXPECT_EQ("x", ReadAll(longName));

    // A trailing slash, ".", ".." or an empty path names no file, and Open reports EINVAL.
    for (const std::string& bad : {m_dir + "/", m_dir + "/.", m_dir + "/..", std::string()}) {
        SCOPED_TRACE(bad);
        CSafeOutput refused;
        EXPECT_EQ(-1, refused.Open(bad, 0600));
        EXPECT_EQ(EINVAL, refused.Errno());
    }
    CSafeOutput missing;
    // A missing folder is an ordinary error with ENOENT, not a refusal of someone's entry.
    EXPECT_EQ(-1, missing.Open(m_dir + "/nosuch/out", 0600));
    EXPECT_EQ(ENOENT, missing.Errno());
    EXPECT_FALSE(missing.Refused());
}

TEST_F(SafeOutput, InputIsReadOnlyFromTheCallersOwnFile) {
    const EntryCase cases[] = {
        {"own file", [](const std::string& n, const std::string&) { WriteText(n, "mine\n"); }, true, ""},
        {"user's file",
         [](const std::string& n, const std::string&) {
             WriteText(n, "hers\n");
             ASSERT_EQ(0, ::chown(n.c_str(), kUser, kUser));
         },
         false, "a file of "},
        // Opening it for reading would wait for a writer: it is never opened.
        {"user's FIFO",
         [](const std::string& n, const std::string&) {
             ASSERT_EQ(0, ::mkfifo(n.c_str(), 0666));
             ASSERT_EQ(0, ::chown(n.c_str(), kUser, kUser));
         },
         false, "a FIFO of "},
        {"user's link to root's file",
         [](const std::string& n, const std::string& secret) {
             ASSERT_EQ(0, ::symlink(secret.c_str(), n.c_str()));
             ASSERT_EQ(0, ::lchown(n.c_str(), kUser, kUser));
         },
         false, "a link of "},
        {"second name of root's file",
         [](const std::string& n, const std::string& secret) { ASSERT_EQ(0, ::link(secret.c_str(), n.c_str())); },
         false, "a file of "},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(Name().c_str());
        c.make(Name(), m_secret);
        q8::UniqueFd fd;
        std::string why;
        // Only root's own single-link regular file is opened; the user's file, FIFO and link, and
        // the second name of root's file, are refused.
        const int rc = q8::OpenOwnInput(Name(), fd, why);
        if (!c.taken) {
            EXPECT_EQ(-1, rc);
            EXPECT_FALSE(fd.valid());
            EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
            EXPECT_NE(std::string::npos, why.find("uid ")) << why;
            continue;
        }
        ASSERT_EQ(0, rc) << why;
        char buf[16] = {};
        EXPECT_EQ(5, ::read(fd.get(), buf, sizeof buf));
        EXPECT_EQ("mine\n", std::string(buf));
        EXPECT_EQ(-1, ::write(fd.get(), "x", 1)) << "opened for reading only";
    }
    q8::UniqueFd fd;
    std::string why;
    EXPECT_EQ(-1, q8::OpenOwnInput(m_dir + "/nosuch", fd, why));
    // A missing file gives the system's error text in why, not an owner.
    EXPECT_NE(std::string::npos, why.find("No such file")) << why;
}

// Every folder on the way counts, not only the name: a user's link anywhere
// on the path, or a folder whose entries another user can change, is refused
// with its owner named, and nothing is written, made or removed through it.
TEST_F(SafeOutput, AUsersLinkOrFolderOnTheWayIsRefused) {
    // Root's own folder, with a file of root's at the name an output would take.
    const std::string rootOnly = m_dir + "/rootonly";
    // Both folders are root's and 0700: the places that the user's links point into.
    ASSERT_EQ(0, ::mkdir(rootOnly.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir((rootOnly + "/sub").c_str(), 0700));
    WriteText(rootOnly + "/out", "root's report\n", 0600);
    WriteText(rootOnly + "/sub/out", "root's report\n", 0600);
    const auto UserLink = [&](const std::string& name, const std::string& target) {
        ASSERT_EQ(0, ::symlink(target.c_str(), (m_dir + "/" + name).c_str()));
        ASSERT_EQ(0, ::lchown((m_dir + "/" + name).c_str(), kUser, kUser));
    };
    // Made 0700, given to uid, then set to mode, so the chosen mode holds under any umask.
    const auto Folder = [&](const std::string& name, uid_t uid, mode_t mode) {
        ASSERT_EQ(0, ::mkdir((m_dir + "/" + name).c_str(), 0700));
        ASSERT_EQ(0, ::chown((m_dir + "/" + name).c_str(), uid, uid));
        ASSERT_EQ(0, ::chmod((m_dir + "/" + name).c_str(), mode));
    };
    // The user's links at the end and at the start of a path, both leading into root's own folder.
    UserLink("last", rootOnly);
    UserLink("first", rootOnly);
    Folder("hers", kUser, 0755);
    // A folder of root's inside the user's folder, holding another link of hers one level further
    // down.
    Folder("hers/inner", 0, 0755);
    UserLink("hers/inner/to", rootOnly);
    // open is root's but 0777 without the sticky bit, so any user could change its entries;
    // herSticky is sticky but the user's, and the owner of a sticky folder may change every entry
    // in it.
    Folder("open", 0, 0777);
    Folder("herSticky", kUser, 01777);
    struct Case {
        const char* path;     // below m_dir
        const char* reason;   // the start of what is named
        const char* at;       // where the walk stopped, below m_dir
    } const cases[] = {
        {"last/out", "a link of ", "/last"},
        {"first/sub/out", "a link of ", "/first"},
        {"hers/inner/to/out", "a link of ", "/hers/inner/to"},
        {"hers/out", "a folder of ", "/hers"},
        {"open/out", "a folder of root (uid 0)", "/open"},
        {"herSticky/out", "a folder of ", "/herSticky"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string path = m_dir + "/" + c.path;
        CSafeOutput out;
        EXPECT_EQ(-1, out.Open(path, 0600));
        EXPECT_TRUE(out.Refused());
        EXPECT_EQ(-1, out.Fd());
        EXPECT_NE(std::string::npos, out.Error().find(c.reason)) << out.Error();
        EXPECT_NE(std::string::npos, out.Error().find(m_dir + c.at)) << out.Error();
        // open is root's own, so the user's uid is expected in every case but that one.
        if (std::string(c.reason) != "a folder of root (uid 0)") {
            EXPECT_NE(std::string::npos, out.Error().find("uid " + std::to_string(kUser))) << out.Error();
        }
        std::string why;
        // RemoveOwnFile walks the same path and refuses for the same reason.
        EXPECT_EQ(-1, q8::RemoveOwnFile(path, why));
        EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
        EXPECT_EQ("root's report\n", ReadAll(rootOnly + "/out"));
        EXPECT_EQ("root's report\n", ReadAll(rootOnly + "/sub/out"));
        EXPECT_EQ(std::set<std::string>({"out", "sub"}), [&] {
            std::set<std::string> names;
            for (const auto& e : fs::directory_iterator(rootOnly)) names.insert(e.path().filename().string());
            return names;
        }());
    }
    // Nothing was made in the folders on the way: open and herSticky stay empty and inner holds
    // only the link.
    for (const char* free : {"open", "herSticky", "hers/inner"}) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir + "/" + free)) names.insert(e.path().filename().string());
        EXPECT_EQ(std::string(free) == "hers/inner" ? std::set<std::string>{"to"} : std::set<std::string>{}, names)
            << free;
    }
    // Root's own folders and a sticky one of root's (this one) are written into.
    for (const std::string& path : {rootOnly + "/sub/out", Name()}) {
        CSafeOutput out;
        ASSERT_EQ(0, out.Open(path, 0600)) << out.Error();
        ASSERT_TRUE(WriteThrough(out, "new\n"));
        ASSERT_EQ(0, out.Commit()) << out.Error();
        EXPECT_EQ("new\n", ReadAll(path));
    }
}

// While it is written the temporary is its owner's alone, whatever mode the
// file gets in the end; it is widened only once complete.
TEST_F(SafeOutput, TheTemporaryIsTheOwnersAloneUntilComplete) {
    struct Case {
        const char* what;
        mode_t old;  // 0: nothing at the name
        mode_t mode;
        bool keep;
        mode_t expected;
    } const cases[] = {
        {"new file, 0666", 0, 0666, true, 0644},
        {"own 0644 file kept", 0644, 0666, true, 0644},
        {"own 0640 file kept", 0640, 0666, true, 0640},
        {"own 0600 file kept", 0600, 0666, true, 0600},
        {"own 0644 file, 0600 asked", 0644, 0600, false, 0600},
    };
    // With umask 022, a new file asked as 0666 ends as 0644; with keep an old file's mode wins, so
    // 0644, 0640 and 0600 stay; without keep the asked 0600 is used.
    const mode_t oldMask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(Name().c_str());
        if (c.old != 0) WriteText(Name(), "old\n", c.old);
        CSafeOutput out;
        ASSERT_EQ(0, out.Open(Name(), c.mode, c.keep)) << out.Error();
        struct stat st {};
        ASSERT_EQ(0, ::lstat(out.TempPath().c_str(), &st));
        // Right after Open, and again after writing, the temporary is 0600, whatever mode was
        // asked.
        EXPECT_EQ(0600u, st.st_mode & 07777);
        ASSERT_TRUE(WriteThrough(out, "new\n"));
        ASSERT_EQ(0, ::fstat(out.Fd(), &st));
        EXPECT_EQ(0600u, st.st_mode & 07777);
        ASSERT_EQ(0, out.Commit()) << out.Error();
        ASSERT_EQ(0, ::lstat(Name().c_str(), &st));
        EXPECT_EQ(c.expected, st.st_mode & 07777);
    }
    (void)::umask(oldMask);
}

// An input of any owner is read only when it is a regular file at its name:
// a FIFO would keep the reader waiting and a device would stream for ever,
// so neither is opened (the call returns at once), nor is a link followed.
TEST_F(SafeOutput, RegularInputRefusesFifosDevicesAndLinksAtOnce) {
    // Any owner is accepted here, unlike with OpenOwnInput: the user's regular file is the one
    // case taken, and only the kind of entry decides.
    const EntryCase cases[] = {
        {"user's file",
         [](const std::string& n, const std::string&) {
             WriteText(n, "hers\n");
             ASSERT_EQ(0, ::chown(n.c_str(), kUser, kUser));
         },
         true, ""},
        {"user's FIFO",
         [](const std::string& n, const std::string&) {
             ASSERT_EQ(0, ::mkfifo(n.c_str(), 0666));
             ASSERT_EQ(0, ::chown(n.c_str(), kUser, kUser));
         },
         false, "a FIFO of "},
        {"user's link to /dev/zero",
         [](const std::string& n, const std::string&) {
             ASSERT_EQ(0, ::symlink("/dev/zero", n.c_str()));
             ASSERT_EQ(0, ::lchown(n.c_str(), kUser, kUser));
         },
         false, "a link of "},
        {"user's link to a file", [](const std::string& n, const std::string& secret) {
             // Root's own link, not chowned: a link is refused whoever owns it.
             ASSERT_EQ(0, ::symlink(secret.c_str(), n.c_str()));
         }, false, "a link of "},
        {"folder", [](const std::string& n, const std::string&) { ASSERT_EQ(0, ::mkdir(n.c_str(), 0755)); }, false,
         "a folder of "},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.what);
        (void)::unlink(Name().c_str());
        (void)::rmdir(Name().c_str());
        c.make(Name(), m_secret);
        q8::UniqueFd fd;
        std::string why;
        const int rc = q8::OpenRegularInput(Name(), fd, why);
        if (!c.taken) {
            EXPECT_EQ(-1, rc);
            EXPECT_FALSE(fd.valid());
            EXPECT_NE(std::string::npos, why.find(c.reason)) << why;
            continue;
        }
        ASSERT_EQ(0, rc) << why;
        // The descriptor handed back must be blocking, whatever flags were used to open it.
        EXPECT_EQ(0, ::fcntl(fd.get(), F_GETFL) & O_NONBLOCK) << "reads block as usual";
        char buf[16] = {};
        EXPECT_EQ(5, ::read(fd.get(), buf, sizeof buf));
        EXPECT_EQ("hers\n", std::string(buf));
    }
    q8::UniqueFd fd;
    std::string why;
    // A device named directly, with no link on the way, is refused for its kind.
    EXPECT_EQ(-1, q8::OpenRegularInput("/dev/zero", fd, why));
    EXPECT_NE(std::string::npos, why.find("a character device of ")) << why;
}

TEST(SafeOutputDescribe, NamesTypeAndOwner) {
    struct Case {
        mode_t mode;
        uid_t uid;
        nlink_t links;
        const char* expected;  // with root's own user name, which every system has
    } const cases[] = {
        {S_IFREG | 0644, 0, 1, ""},
        {S_IFREG | 0644, 0, 2, "a file of root (uid 0) with 2 links"},
        {S_IFIFO | 0644, 0, 1, "a FIFO of root (uid 0)"},
        {S_IFLNK | 0777, 0, 1, "a link of root (uid 0)"},
        {S_IFDIR | 0755, 0, 2, "a folder of root (uid 0)"},
        {S_IFSOCK | 0755, 0, 1, "a socket of root (uid 0)"},
        {S_IFCHR | 0666, 0, 1, "a character device of root (uid 0)"},
    };
    // With 0 as the caller's uid, only a single-link regular file of root's gives an empty reason;
    // a second link or any other kind is described, with root named from the user database.
    for (const Case& c : cases) {
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.uid;
        st.st_nlink = c.links;
        EXPECT_EQ(c.expected, q8::NotOwnFileReason(st, 0)) << c.expected;
    }
    // Another user's file, even one of a user without a name.
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    // A uid without a user name appears by number alone; the same uid passed as the caller's makes
    // the file the caller's own, with an empty reason.
    st.st_uid = 4000123;
    EXPECT_EQ("a file of uid 4000123", q8::NotOwnFileReason(st, 0));
    EXPECT_EQ("", q8::NotOwnFileReason(st, 4000123));
}

}  // namespace
