/*
 * Tests, run as root, q8::OpenTrustedFile on files and folders of chosen owners and modes. Each
 * case is a folder holding one file f, and Make gives the pair its owners and modes. OpenAs forks
 * a child that takes on the given effective user, opens the file, and sends back "ok" or the
 * reason through a pipe, so the parent compares plain strings. A second test opens links, a FIFO,
 * a folder and missing names directly.
 */
#include "common/trusted_file.h"
#include "common/tests/reachable_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;   // the process's own user in the unprivileged cases
constexpr uid_t kOther = 65533;  // someone else

// Files and folders of every owner and mode, opened by a process that is root
// and by one that is kUser. Each case is one real file or folder; the other of
// the pair is root's and 0644/0755.
class TrustedFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
        m_root = q8test::MakeReachableTempDir("q8trusted");
        ASSERT_FALSE(m_root.empty());
        ASSERT_EQ(0, chmod(m_root.c_str(), 0755));  // kUser reaches the cases
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_root.empty()) fs::remove_all(m_root, ec);
    }

    // A folder holding one file "f", each with its owner and mode.
    std::string Make(const std::string& name, uid_t dirOwner, mode_t dirMode, uid_t fileOwner, mode_t fileMode) {
        // f is written, chowned and chmodded while the folder is still root's 0700; the folder
        // gets its owner and mode last.
        const std::string dir = m_root + "/" + name;
        EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
        std::ofstream(dir + "/f") << "data";
        EXPECT_EQ(0, chown((dir + "/f").c_str(), fileOwner, fileOwner));
        EXPECT_EQ(0, chmod((dir + "/f").c_str(), fileMode));
        EXPECT_EQ(0, chown(dir.c_str(), dirOwner, dirOwner));
        EXPECT_EQ(0, chmod(dir.c_str(), dirMode));
        return dir;
    }

    // OpenTrustedFile(dir, "f") in a process whose effective user is euid:
    // "ok", or the reason.
    static std::string OpenAs(uid_t euid, const std::string& dir) {
        int fds[2];
        if (pipe(fds) != 0) return "pipe failed";
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            // The gid must change before the uid, since a process whose effective uid is no longer
            // 0 may not set it. Exit 2 sends nothing, and an empty string matches no expectation.
            if (euid != 0 && (setegid(euid) != 0 || seteuid(euid) != 0)) _exit(2);
            q8::UniqueFd fdDir, fd;
            struct stat st {};
            std::string why;
            const q8::ETrustedOpen r = q8::OpenTrustedFile(dir, "f", O_RDONLY, fdDir, fd, st, why);
            // kOk without a descriptor gets its own text, so it cannot pass as "ok".
            const std::string text = r == q8::ETrustedOpen::kOk ? (fd ? "ok" : "ok without a descriptor") : why;
            (void)!write(fds[1], text.data(), text.size());
            _exit(0);
        }
        // The parent's write end is closed so the read loop ends once the child exits.
        close(fds[1]);
        std::string text;
        char buf[512];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        (void)waitpid(pid, &status, 0);
        return text;
    }

    std::string m_root;
};

TEST_F(TrustedFile, OwnerAndModeOfFilesAndFoldersByWhoOpens) {
    struct Owner {
        const char* name;
        uid_t uid;
    } owners[] = {{"root", 0}, {"user", kUser}, {"other", kOther}};
    struct Mode {
        mode_t file, dir;
    } modes[] = {{0644, 0755}, {0664, 0775}, {0646, 0757}};
    // 2 openers × 3 owners × 3 modes × file or folder makes 36 cases, each with its own folder.
    for (const uid_t euid : {uid_t{0}, kUser}) {
        for (const Owner& o : owners) {
            for (const Mode& m : modes) {
                for (const bool folder : {false, true}) {
                    const std::string name = std::to_string(euid) + "-" + o.name + "-" +
                                             std::to_string(folder ? m.dir : m.file) + (folder ? "-dir" : "-file");
                    SCOPED_TRACE(name);
                    // In a folder case, the folder takes the owner and mode under test and f is
                    // root's 0644; in a file case, the folder is root's 0755.
                    const std::string dir = folder ? Make(name, o.uid, m.dir, 0, 0644) : Make(name, 0, 0755, o.uid, m.file);
                    const mode_t mode = folder ? m.dir : m.file;
                    // Root trusts only root; a user trusts root and itself.
                    const bool ownerOk = o.uid == 0 || o.uid == euid;
                    std::string expected;
                    char text[64];
                    // Owner is checked before mode. For example, euid 65534 on a file of 65533
                    // expects "owned by uid 65533, neither root nor uid 65534". A root file of
                    // 0664 expects "writable by group or others (mode 0664)", since 0664 & 022 is
                    // 020.
                    if (!ownerOk && euid == 0) {
                        std::snprintf(text, sizeof text, "owned by uid %u, not root", o.uid);
                        expected = text;
                    } else if (!ownerOk) {
                        std::snprintf(text, sizeof text, "owned by uid %u, neither root nor uid %u", o.uid, euid);
                        expected = text;
                    } else if ((mode & 022) != 0) {
                        std::snprintf(text, sizeof text, "writable by group or others (mode %04o)", mode);
                        expected = text;
                    }
                    // A folder's refusal is reported through the file, prefixed with the folder's
                    // path.
                    if (!expected.empty() && folder) expected = "its folder " + dir + " is " + expected;
                    EXPECT_EQ(OpenAs(euid, dir), expected.empty() ? "ok" : expected);
                }
            }
        }
    }
}

TEST_F(TrustedFile, LinksOtherFileTypesAndMissingFiles) {
    const std::string dir = Make("d", 0, 0755, 0, 0644);
    ASSERT_EQ(0, symlink((dir + "/f").c_str(), (dir + "/link").c_str()));
    ASSERT_EQ(0, mkfifo((dir + "/fifo").c_str(), 0644));
    ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0755));
    struct Case {
        std::string path;
        int flags;
        q8::ETrustedOpen result;
        std::string why;
    } cases[] = {
        {dir + "/f", O_RDONLY, q8::ETrustedOpen::kOk, ""},
        {dir + "/f", O_PATH, q8::ETrustedOpen::kOk, ""},
        {dir + "/link", O_RDONLY, q8::ETrustedOpen::kRefused, "a symbolic link"},
        {dir + "/link", O_PATH, q8::ETrustedOpen::kRefused, "a symbolic link"},
        // Not blocked waiting for a writer: refused by its type.
        {dir + "/fifo", O_RDONLY, q8::ETrustedOpen::kRefused, "not a regular file"},
        {dir + "/sub", O_RDONLY, q8::ETrustedOpen::kRefused, "not a regular file"},
        {dir + "/missing", O_RDONLY, q8::ETrustedOpen::kMissing, "No such file or directory"},
        {dir + "/nofolder/f", O_RDONLY, q8::ETrustedOpen::kMissing,
         "its folder " + dir + "/nofolder: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        q8::UniqueFd fd;
        struct stat st {};
        std::string why;
        // Runs as root with the path form; kOk must leave the reason exactly empty, and a
        // descriptor is expected only then.
        EXPECT_EQ(q8::OpenTrustedFile(c.path, c.flags, fd, st, why), c.result);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(fd.valid(), c.result == q8::ETrustedOpen::kOk);
    }
}

}  // namespace
