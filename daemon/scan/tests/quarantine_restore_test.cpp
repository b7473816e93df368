// A quarantine restore killed at each of its stages, in its own name and
// over an existing file, then the start-up clean-up and the retry; what the
// clean-up leaves alone; a file that appears at the name while a restore
// runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/sparse_files.h"
#include "common/unique_fd.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/scan/quarantine.h"
#include "daemon/scan/restore_record.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

namespace fs = std::filesystem;
using q8test::ReadFile;
using q8test::Varied;
using scan_test::CLogCapture;

constexpr uid_t kOwner = 4321;
constexpr gid_t kGroup = 4322;
constexpr mode_t kMode = 0640;

void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
}

// Writes the device and inode of file into the temporary file's identity of
// a restore's record (at 24 and 32, see restore_record.h).
void GiveRecordTheIdentityOf(const std::string& record, const std::string& file) {
    struct stat st {};
    ASSERT_EQ(0, ::stat(file.c_str(), &st));
    const uint64_t identity[2] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    q8::UniqueFd fd(::open(record.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(static_cast<ssize_t>(sizeof(identity)), ::pwrite(fd.get(), identity, sizeof(identity), 24));
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Names in dir that begin with prefix and end with suffix.
std::vector<std::string> Named(const std::string& dir, const std::string& prefix, const std::string& suffix = "") {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename();
        if (n.rfind(prefix, 0) == 0 && n.size() >= suffix.size() &&
            n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(n);
    }
    return out;
}

class QuarantineRestore : public q8test::DbTest {
public:
    void SetUp() override {
        PatchMeridel();
        m_quarDir = m_tmp / "quarantine";
        m_dir = m_tmp / "home";
        ASSERT_EQ(0, Db().update_INFO_quarantine_path(m_quarDir.c_str()));
        ASSERT_EQ(0, m_quar.MakeQuarantineDir());
    }
    // A fresh target folder holding the user's file with data; the file is
    // quarantined, then removed. The copy's path.
    std::string Quarantined(const std::string& data) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        EXPECT_EQ(0, ::mkdir(m_dir.c_str(), 0755));
        Write(File(), data, kMode);
        if (::geteuid() == 0) {
            EXPECT_EQ(0, ::chown(File().c_str(), kOwner, kGroup));
        }
        EXPECT_EQ(0, m_quar.CopyFile(File().c_str(), "X", 1, 1));
        EXPECT_EQ(0, ::unlink(File().c_str()));
        const auto copies = Named(m_quarDir, QUARANTINE_NAME_PREFIX);
        EXPECT_EQ(1u, copies.size());
        return copies.empty() ? std::string() : m_quarDir + "/" + copies[0];
    }
    std::string File() const { return m_dir + "/orig"; }
    std::vector<std::string> Temps() const { return Named(m_dir, RESTORE_TEMP_PREFIX); }
    std::vector<std::string> Records() const { return Named(m_quarDir, RESTORE_TEMP_PREFIX, RESTORE_RECORD_SUFFIX); }
    // A restore into File() run in a child process that the hook kills at stage.
    void KilledAt(ERestoreStage stage, const std::string& copy, bool replace) {
        EXPECT_EXIT(
            {
                ::setenv(QUARANTINE_RESTORE_KILL_ENV, std::to_string(static_cast<int>(stage)).c_str(), 1);
                CQuarantine quarantine(Db());
                (void)quarantine.MoveFile(copy.c_str(), File().c_str(), replace, kMode);
                _exit(0);  // reached only when no stage killed the process
            },
            ::testing::KilledBySignal(SIGKILL), "");
    }

    CLogCapture m_log;
    CQuarantine m_quar{Db()};
    std::string m_quarDir, m_dir;
};

// Killed at each stage, in its own (free) name and over the user's newer
// file: never a partial file under the name, the copy and its record stay;
// the next start removes the temporary file and names it; the retry restores
// the whole file.
TEST_F(QuarantineRestore, KilledAtEachStageLeavesNoPartFileAndTheRetryRestoresIt) {
    const std::string data = Varied(3 * q8test::kMiB + 123);  // hundreds of copy blocks
    const std::string newer = "the user's newer file";
    constexpr mode_t kNewerMode = 0604;
    struct Stage {
        ERestoreStage stage;
        bool temp;      // a temporary file is left
        bool inPlace;   // the file already has its name
    };
    const Stage stages[] = {
        {ERestoreStage::kRecorded, false, false}, {ERestoreStage::kTempMade, true, false},
        {ERestoreStage::kCopying, true, false},   {ERestoreStage::kWhole, true, false},
        {ERestoreStage::kInPlace, false, true},
    };
    for (const bool replace : {false, true}) {
        for (const Stage& s : stages) {
            SCOPED_TRACE(std::string(replace ? "replacing, stage " : "own name, stage ") +
                         std::to_string(static_cast<int>(s.stage)));
            const std::string copy = Quarantined(data);
            if (replace) {
                // Replaced, it gives the restored file its mode and owner.
                Write(File(), newer, kNewerMode);
                if (::geteuid() == 0) {
                    ASSERT_EQ(0, ::chown(File().c_str(), kOwner, kGroup));
                }
            }
            KilledAt(s.stage, copy, replace);

            // What the kill left: the name as it was, or the whole file.
            if (s.inPlace) {
                EXPECT_TRUE(data == ReadFile(File()));
            } else if (replace) {
                EXPECT_EQ(newer, ReadFile(File()));
            } else {
                EXPECT_FALSE(Exists(File())) << "no partial file under the name";
            }
            EXPECT_TRUE(Exists(copy)) << "the copy stays";
            EXPECT_EQ(1u, Records().size());
            EXPECT_EQ(0, m_quar.ReportUnrecordedFiles()) << "a record is no quarantine file";
            const auto temps = Temps();
            ASSERT_EQ(s.temp ? 1u : 0u, temps.size());
            if (s.stage == ERestoreStage::kCopying) {
                const std::string part = ReadFile(m_dir + "/" + temps[0]);
                EXPECT_GT(part.size(), 0u);
                EXPECT_LT(part.size(), data.size());
            }

            // The next start.
            const size_t mark = m_log.Mark("event.log");
            EXPECT_EQ(s.temp ? 1 : 0, m_quar.RemoveUnfinishedRestores());
            if (s.temp) {
                EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", mark),
                                                 "Removed the temporary file of an unfinished restore : " + m_dir +
                                                     "/" + temps[0]));
            }
            EXPECT_TRUE(Temps().empty());
            EXPECT_TRUE(Records().empty());

            // The retry: the whole file, its owner and mode, the copy gone; or,
            // the file already whole in its own name, "exists" with the copy kept.
            const bool again = replace || !s.inPlace;
            EXPECT_EQ(again ? 0 : -1, m_quar.MoveFile(copy.c_str(), File().c_str(), replace, kMode));
            EXPECT_TRUE(data == ReadFile(File()));
            EXPECT_EQ(!again, Exists(copy));
            struct stat st {};
            ASSERT_EQ(0, ::stat(File().c_str(), &st));
            EXPECT_EQ(replace ? kNewerMode : kMode, st.st_mode & 07777);
            if (::geteuid() == 0) {
                EXPECT_EQ(kOwner, st.st_uid);
            }
            EXPECT_TRUE(Temps().empty());
            EXPECT_TRUE(Records().empty());
            std::error_code ec;
            fs::remove(copy, ec);  // the one a finished restore in its own name kept
        }
    }
}

// The start-up removes only the file the restore made, at the name it
// recorded, in the folder it recorded, reached without a user's link; the
// record goes in every case but one it could not act on for now.
TEST_F(QuarantineRestore, TheCleanUpRemovesOnlyTheRestoresOwnFile) {
    const std::string victim = m_tmp / "victim";
    struct Case {
        const char* what;
        ERestoreStage stage;
        std::function<void(QuarantineRestore&, const std::string& temp)> then;  // after the kill
        bool rootOnly;
        int removed;
        const char* log;
    };
    const auto path = [](QuarantineRestore& t, const std::string& temp) { return t.m_dir + "/" + temp; };
    const Case cases[] = {
        {"the file made, empty", ERestoreStage::kTempMade, nullptr, false, 1, "Removed the temporary file"},
        {"the file made, whole and given to its owner", ERestoreStage::kWhole, nullptr, false, 1,
         "Removed the temporary file"},
        {"the user's own file at the name", ERestoreStage::kWhole,
         [&](QuarantineRestore& t, const std::string& temp) {
             ASSERT_EQ(0, ::rename(path(t, temp).c_str(), (t.m_dir + "/moved").c_str()));
             Write(path(t, temp), "the user's own");
         },
         false, 0, "Not the temporary file an unfinished restore made, left"},
        {"a link at the name", ERestoreStage::kTempMade,
         [&](QuarantineRestore& t, const std::string& temp) {
             ASSERT_EQ(0, ::unlink(path(t, temp).c_str()));
             ASSERT_EQ(0, ::symlink(victim.c_str(), path(t, temp).c_str()));
         },
         false, 0, "Not the temporary file an unfinished restore made, left"},
        {"the folder moved and another made at its path", ERestoreStage::kWhole,
         [&](QuarantineRestore& t, const std::string&) {
             ASSERT_EQ(0, ::rename(t.m_dir.c_str(), (t.m_dir + ".moved").c_str()));
             ASSERT_EQ(0, ::mkdir(t.m_dir.c_str(), 0755));
         },
         false, 0, "is another folder now, nothing removed"},
        {"the folder gone", ERestoreStage::kWhole,
         [&](QuarantineRestore& t, const std::string&) { fs::remove_all(t.m_dir); }, false, 0,
         "is not there as it was, nothing removed"},
        {"the folder's path through a user's link", ERestoreStage::kWhole,
         [&](QuarantineRestore& t, const std::string&) {
             ASSERT_EQ(0, ::rename(t.m_dir.c_str(), (t.m_dir + ".moved").c_str()));
             ASSERT_EQ(0, ::symlink((t.m_dir + ".moved").c_str(), t.m_dir.c_str()));
             ASSERT_EQ(0, ::lchown(t.m_dir.c_str(), kOwner, kGroup));
         },
         true, 0, "is not there as it was, nothing removed"},
        {"before its identity was recorded: an empty file of root's", ERestoreStage::kRecorded,
         [&](QuarantineRestore& t, const std::string& temp) { Write(path(t, temp), "", 0600); }, false, 1,
         "Removed the temporary file"},
        {"before its identity was recorded: a file with bytes", ERestoreStage::kRecorded,
         [&](QuarantineRestore& t, const std::string& temp) { Write(path(t, temp), "bytes", 0600); }, false, 0,
         "Not the temporary file an unfinished restore made, left"},
        // On a file system that gives a freed inode number to the next file
        // (ext4), the owner of the folder can remove the temporary file after
        // the kill and make files until one gets its number. Here the record
        // is given the number of the owner's file instead, as if it had.
        {"the owner's file with the temporary's identity, its owner and size", ERestoreStage::kWhole,
         [&](QuarantineRestore& t, const std::string& temp) {
             const std::string made = ReadFile(path(t, temp));
             ASSERT_EQ(0, ::unlink(path(t, temp).c_str()));
             Write(path(t, temp), made, kMode);
             if (::geteuid() == 0) {
                 ASSERT_EQ(0, ::chown(path(t, temp).c_str(), kOwner, kGroup));
             }
             GiveRecordTheIdentityOf(t.m_quarDir + "/" + temp + RESTORE_RECORD_SUFFIX, path(t, temp));
         },
         false, 0, "Not the temporary file an unfinished restore made, left"},
        {"a record of the layout before (no name)", ERestoreStage::kWhole,
         [&](QuarantineRestore& t, const std::string& temp) {
             const std::string record = t.m_quarDir + "/" + temp + RESTORE_RECORD_SUFFIX;
             Write(record, "Q8RSTR02" + ReadFile(record).substr(8), 0600);
         },
         false, 1, "Removed the temporary file"},
        {"a record of the earlier layout (no birth time)", ERestoreStage::kWhole,
         [&](QuarantineRestore& t, const std::string& temp) {
             const std::string record = t.m_quarDir + "/" + temp + RESTORE_RECORD_SUFFIX;
             const std::string now = ReadFile(record);
             std::string earlier = "Q8RSTR01" + now.substr(8, 32) + now.substr(72, 8) + now.substr(80);
             Write(record, earlier, 0600);
         },
         false, 0, "Not the temporary file an unfinished restore made, left"},
        {"a record cut short", ERestoreStage::kRecorded,
         [&](QuarantineRestore& t, const std::string& temp) {
             ASSERT_EQ(0, ::truncate((t.m_quarDir + "/" + temp + RESTORE_RECORD_SUFFIX).c_str(), 20));
         },
         false, 0, "Incomplete restore record removed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && ::geteuid() != 0) continue;
        Write(victim, "keep me");
        const std::string copy = Quarantined("virus bytes");
        KilledAt(c.stage, copy, false);
        const auto records = Records();
        ASSERT_EQ(1u, records.size());
        std::string temp;
        ASSERT_TRUE(IsRestoreRecordName(records[0], temp));
        if (c.then) c.then(*this, temp);
        const bool tempThere = Exists(path(*this, temp));
        const std::string before = tempThere ? ReadFile(path(*this, temp)) : std::string();
        const size_t mark = m_log.Mark("event.log");
        EXPECT_EQ(c.removed, m_quar.RemoveUnfinishedRestores());
        EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", mark), c.log));
        EXPECT_TRUE(Records().empty());
        if (c.removed == 0 && tempThere) {
            EXPECT_TRUE(Exists(path(*this, temp))) << "left";
            EXPECT_EQ(before, ReadFile(path(*this, temp)));
        }
        EXPECT_EQ("keep me", ReadFile(victim));
        EXPECT_TRUE(Exists(copy));
        std::error_code ec;
        fs::remove(m_dir, ec);  // a link
        fs::remove_all(m_dir + ".moved", ec);
        fs::remove(copy, ec);
    }
}

// A failed restore (a damaged copy) leaves neither a temporary file nor its
// record, and keeps the copy and the file it was to replace.
TEST_F(QuarantineRestore, AFailedRestoreLeavesNoTemporaryFileOrRecord) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing" : "own name");
        const std::string copy = Quarantined("virus bytes");
        Write(copy, "Q8BACKUP\1\0\0", 0600);  // shorter than its header
        if (replace) Write(File(), "newer");
        EXPECT_EQ(-1, m_quar.MoveFile(copy.c_str(), File().c_str(), replace, kMode));
        EXPECT_EQ(replace, Exists(File()));
        if (replace) {
            EXPECT_EQ("newer", ReadFile(File()));
        }
        EXPECT_TRUE(Exists(copy));
        EXPECT_TRUE(Temps().empty());
        EXPECT_TRUE(Records().empty());
        fs::remove(copy);
    }
}

// A file that appears at the free name while the restore copies is never
// replaced: the restore fails and removes its temporary file. The file is
// made the moment the temporary file appears (inotify), while a copy of
// many MiB, synced, still lies ahead; should the restore still win, the
// round is run again.
TEST_F(QuarantineRestore, AFileThatAppearsMeanwhileIsNeverReplaced) {
    const std::string data = Varied(32 * q8test::kMiB);
    bool raced = false;
    for (int round = 0; round < 3 && !raced; ++round) {
        const std::string copy = Quarantined(data);
        q8::UniqueFd in(::inotify_init1(IN_CLOEXEC));
        ASSERT_TRUE(in.valid());
        ASSERT_GE(::inotify_add_watch(in.get(), m_dir.c_str(), IN_CREATE), 0);
        bool made = false;
        std::thread user([&] {
            alignas(struct inotify_event) char buf[4096];
            for (;;) {
                struct pollfd pfd {in.get(), POLLIN, 0};
                if (::poll(&pfd, 1, 30000) != 1) return;  // the restore made no file at all
                const ssize_t n = ::read(in.get(), buf, sizeof(buf));
                if (n <= 0) return;
                for (char* p = buf; p < buf + n;) {
                    const auto* e = reinterpret_cast<const struct inotify_event*>(p);
                    if (e->len > 0 && std::string(e->name).rfind(RESTORE_TEMP_PREFIX, 0) == 0) {
                        const int fd = ::open(File().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                        made = fd >= 0 && ::write(fd, "mine", 4) == 4;
                        if (fd >= 0) (void)::close(fd);
                        return;
                    }
                    p += sizeof(struct inotify_event) + e->len;
                }
            }
        });
        const int r = m_quar.MoveFile(copy.c_str(), File().c_str(), false, kMode);
        user.join();
        if (!made) {
            // The restore was done before the user's file could be made.
            ASSERT_EQ(0, r);
            continue;
        }
        raced = true;
        EXPECT_EQ(-1, r);
        EXPECT_EQ("mine", ReadFile(File()));
        EXPECT_TRUE(Exists(copy));
        EXPECT_TRUE(Temps().empty());
        EXPECT_TRUE(Records().empty());
    }
    EXPECT_TRUE(raced);
}

// The owner of the target folder swaps the whole temporary file for a FIFO
// of theirs just before the rename (the restore is stopped there by its test
// hook): the restore fails, and neither the FIFO nor anything else takes the
// file's name; the copy, and the file it was to replace, stay.
TEST_F(QuarantineRestore, ATemporaryFileSwappedBeforeTheRenameFailsTheRestore) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replacing" : "own name");
        const std::string copy = Quarantined("virus bytes");
        if (replace) Write(File(), "newer");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(QUARANTINE_RESTORE_STOP_ENV, std::to_string(static_cast<int>(ERestoreStage::kWhole)).c_str(), 1);
            CQuarantine quarantine(Db());
            ::_exit(quarantine.MoveFile(copy.c_str(), File().c_str(), replace, kMode) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, WUNTRACED));
        ASSERT_TRUE(WIFSTOPPED(status));
        const auto temps = Temps();
        ASSERT_EQ(1u, temps.size());
        const std::string temp = m_dir + "/" + temps[0];
        ASSERT_EQ(0, ::rename(temp.c_str(), (m_dir + "/aside").c_str()));
        ASSERT_EQ(0, ::mkfifo(temp.c_str(), 0666));
        ASSERT_EQ(0, ::kill(pid, SIGCONT));
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(1, WEXITSTATUS(status)) << "the restore failed";
        struct stat st {};
        if (replace) {
            EXPECT_EQ("newer", ReadFile(File()));
        } else {
            EXPECT_NE(0, ::lstat(File().c_str(), &st)) << "nothing took the name";
        }
        ASSERT_EQ(0, ::lstat(temp.c_str(), &st));
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO left where its owner put it";
        EXPECT_TRUE(Exists(copy));
        EXPECT_TRUE(Records().empty());
        EXPECT_TRUE(CLogCapture::HasPart(m_log.Lines("event.log"), "Not the file the restore wrote at " + temp));
        ASSERT_EQ(0, ::unlink(temp.c_str()));
        ASSERT_EQ(0, ::unlink((m_dir + "/aside").c_str()));
        fs::remove(copy);
    }
}

// A restore allowed to replace finds its name free, and another file takes
// the name before the rename (another user's, in a sticky folder): that file
// is not replaced; the restore fails with its copy kept.
TEST_F(QuarantineRestore, ANameTakenAfterItWasFoundFreeIsNotReplaced) {
    const std::string copy = Quarantined("virus bytes");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv(QUARANTINE_RESTORE_STOP_ENV, std::to_string(static_cast<int>(ERestoreStage::kWhole)).c_str(), 1);
        CQuarantine quarantine(Db());
        ::_exit(quarantine.MoveFile(copy.c_str(), File().c_str(), true, kMode) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));
    Write(File(), "theirs");
    ASSERT_EQ(0, ::kill(pid, SIGCONT));
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status)) << "the restore failed";
    EXPECT_EQ("theirs", ReadFile(File()));
    EXPECT_TRUE(Exists(copy));
    EXPECT_TRUE(Temps().empty());
    EXPECT_TRUE(Records().empty());
}

// A restore allowed to replace replaces only the entry that was at the name
// when it looked (stopped by its test hook before it puts its file in place,
// while the name's entry changes): the entry looked at is replaced; one made
// at the name once that one was gone (another user's, in a sticky folder) is
// put back at its name untouched and the restore fails, copy kept; a name
// left free is taken.
TEST_F(QuarantineRestore, OnlyTheEntryLookedAtIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> meanwhile;
        int result;
        const char* at;  // what the name holds afterwards ("" nothing)
    };
    const std::vector<Case> cases = {
        {"the entry looked at stays", [](const std::string&) {}, 0, "virus bytes"},
        {"another entry took its place", [](const std::string& f) {
             ASSERT_EQ(0, ::unlink(f.c_str()));
             Write(f, "theirs");
         }, -1, "theirs"},
        {"the name went free", [](const std::string& f) { ASSERT_EQ(0, ::unlink(f.c_str())); }, 0, "virus bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = Quarantined("virus bytes");
        Write(File(), "newer");
        const size_t nMark = m_log.Mark("event.log");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(QUARANTINE_RESTORE_STOP_ENV, std::to_string(static_cast<int>(ERestoreStage::kWhole)).c_str(), 1);
            CQuarantine quarantine(Db());
            ::_exit(quarantine.MoveFile(copy.c_str(), File().c_str(), true, kMode) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, WUNTRACED));
        ASSERT_TRUE(WIFSTOPPED(status));
        c.meanwhile(File());
        struct stat before {};
        const bool bThere = ::lstat(File().c_str(), &before) == 0;
        ASSERT_EQ(0, ::kill(pid, SIGCONT));
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(c.result == 0 ? 0 : 1, WEXITSTATUS(status));
        EXPECT_EQ(c.at, ReadFile(File()));
        if (c.result != 0) {
            struct stat after {};
            ASSERT_TRUE(bThere);
            ASSERT_EQ(0, ::lstat(File().c_str(), &after));
            EXPECT_EQ(before.st_ino, after.st_ino) << "the very entry that took the name";
            EXPECT_TRUE(Exists(copy));
            EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", nMark), "Another entry than the one looked at"));
            fs::remove(copy);
        } else {
            EXPECT_FALSE(Exists(copy));
        }
        EXPECT_TRUE(Temps().empty());
        EXPECT_TRUE(Named(m_dir, ".q8-removing-").empty());
        EXPECT_TRUE(Records().empty());
    }
}

// A replace exchanges its file with the entry at the name and then looks at
// what came out. Killed in between, the next start puts that entry back at
// its name (the restore undone, its copy kept), whether it was the one looked
// at or another that took the name since. Stopped in between while the
// restore's own file is taken from the name (its user may, in a sticky
// folder) and maybe another made there, an entry that came out and is not
// the one looked at still goes back to its name.
TEST_F(QuarantineRestore, AnEntryExchangedOutGoesBackToItsName) {
    const auto aside = [](QuarantineRestore& t) { ASSERT_EQ(0, ::rename(t.File().c_str(), (t.m_dir + "/aside").c_str())); };
    struct Case {
        const char* name;
        bool theirs;  // another entry took the name after the look
        std::function<void(QuarantineRestore&)> meanwhile;  // while stopped; null: killed there
        size_t tempsLeft;
    };
    const std::vector<Case> cases = {
        {"killed, the entry looked at", false, nullptr, 0},
        {"killed, another entry", true, nullptr, 0},
        {"its file taken from the name", true, aside, 0},
        {"its file taken from the name, another made there", true,
         [&](QuarantineRestore& t) {
             aside(t);
             Write(t.File(), "another");
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = Quarantined("virus bytes");
        Write(File(), "newer");
        q8::UniqueFd dirFd(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        q8::UniqueFd seenFd;
        struct stat seen {};
        ASSERT_TRUE(LookAtRestoreName(dirFd.get(), "orig", seenFd, seen));
        if (c.theirs) {
            ASSERT_EQ(0, ::unlink(File().c_str()));
            Write(File(), "theirs");
        }
        struct stat before {};
        ASSERT_EQ(0, ::lstat(File().c_str(), &before));
        const size_t nMark = m_log.Mark("event.log");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::setenv(c.meanwhile ? QUARANTINE_RESTORE_STOP_ENV : QUARANTINE_RESTORE_KILL_ENV,
                     std::to_string(static_cast<int>(ERestoreStage::kExchanged)).c_str(), 1);
            CQuarantine quarantine(Db());
            SRestoreTarget target;
            target.nDirFd = dirFd.get();
            target.strDir = m_dir;
            target.strName = "orig";
            target.bReplace = true;
            target.bReplacedAttrs = false;
            target.bLooked = true;
            target.bExisted = true;
            target.stSeen = seen;
            target.nSeenFd = seenFd.get();
            target.nMode = kMode;
            ::_exit(quarantine.MoveFileAt(copy.c_str(), target) == 0 ? 0 : 1);
        }
        int status = 0;
        if (c.meanwhile) {
            ASSERT_EQ(pid, ::waitpid(pid, &status, WUNTRACED));
            ASSERT_TRUE(WIFSTOPPED(status));
            c.meanwhile(*this);
            ASSERT_EQ(0, ::kill(pid, SIGCONT));
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(1, WEXITSTATUS(status)) << "the restore failed";
        } else {
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            EXPECT_EQ("virus bytes", ReadFile(File())) << "the exchange was made";
            EXPECT_EQ(1, m_quar.RemoveUnfinishedRestores());
            EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", nMark),
                                             "Put back at " + File() + " the entry an unfinished restore had"));
        }
        struct stat after {};
        ASSERT_EQ(0, ::lstat(File().c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino) << "the very entry that was at the name";
        EXPECT_EQ(c.theirs ? "theirs" : "newer", ReadFile(File()));
        EXPECT_TRUE(Exists(copy));
        EXPECT_EQ(c.tempsLeft, Temps().size());
        EXPECT_TRUE(Named(m_dir, ".q8-removing-").empty());
        EXPECT_TRUE(Records().empty());
        EXPECT_EQ(0, m_quar.RemoveUnfinishedRestores()) << "nothing more at the next start";
        fs::remove(copy);
    }
}

// Killed once the copy was removed, before the caller deleted its row: the
// next start deletes the row of the file that is back at its name, and only
// that one.
TEST_F(QuarantineRestore, TheRowOfAFileBackWhoseCopyIsGoneIsDeletedAtStart) {
    const auto rowCount = [&] { return q8test::RawDb(m_path).One("SELECT COUNT(*) FROM quarantine"); };
    const std::string copy = Quarantined("virus bytes");
    KilledAt(ERestoreStage::kCopyRemoved, copy, false);
    EXPECT_FALSE(Exists(copy));
    EXPECT_EQ("virus bytes", ReadFile(File()));
    // Beside it: a row whose copy is gone while its file is not back, and a
    // row whose file is back while its copy is there.
    Write(m_quarDir + "/ORG_kept01", "copy", 0600);
    const auto row = [&](const std::string& name, const std::string& backup) {
        q8test::RawDb(m_path).Exec("INSERT INTO quarantine (file_name, file_path, file_size, backup_file) VALUES ('" +
                                   name + "', '" + m_dir + "', 11, '" + backup + "')");
    };
    row("missing", "ORG_gone01");
    row("orig", "ORG_kept01");
    ASSERT_EQ("3", rowCount());

    const size_t mark = m_log.Mark("event.log");
    EXPECT_EQ(1, m_quar.DeleteRowsOfRestoredFiles());
    EXPECT_TRUE(CLogCapture::HasPart(m_log.Since("event.log", mark),
                                     "Row of a restored file deleted, its copy was gone : " + File()));
    EXPECT_EQ("2", rowCount());
    EXPECT_EQ("ORG_gone01,ORG_kept01", q8test::RawDb(m_path).One("SELECT group_concat(backup_file) FROM "
                                                                "(SELECT backup_file FROM quarantine ORDER BY 1)"));
    EXPECT_EQ("virus bytes", ReadFile(File()));
    EXPECT_EQ(0, m_quar.DeleteRowsOfRestoredFiles()) << "once";
}

}  // namespace
