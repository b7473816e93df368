/*
 * Tests systemd detection, the PATH lookup and the building of service commands. SystemdMachine
 * lays out a fake machine in a fresh temporary folder and points the public probe at its folders.
 * Each case adds only the parts it names before asking SystemdRuns, so each missing part alone
 * must make the answer false. The other two tests call FindOnPath and ServiceCommand/CommandText
 * directly on prepared folders and strings.
 */
#include "common/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/unique_fd.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the XXXXXX in place, so the string must stay writable; a failure throws rather
// than handing back an unusable path.
fs::path MakeTempFolder() {
    std::string strTemplate = ::testing::TempDir() + "/q8_service_XXXXXX";
    if (::mkdtemp(strTemplate.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return strTemplate;
}

// A machine in a folder: a runtime folder of systemd, a bin folder, two roots.
class SystemdMachine {
public:
    SystemdMachine() : m_root(MakeTempFolder()) {
        fs::create_directories(m_root / "run" / "systemd");
        fs::create_directories(m_root / "bin");
        fs::create_directories(m_root / "root");
        fs::create_directories(m_root / "other-root");
        probe.strRuntimeDir = (m_root / "run" / "systemd").string();
        // The search path starts with a folder that is never created, so the lookup must skip a
        // missing entry before it finds systemctl in bin.
        probe.strSearchPath = (m_root / "none").string() + ":" + (m_root / "bin").string();
        // The init root and the root start equal; Chroot changes only strRoot, which is what makes
        // the two differ.
        probe.strInitRoot = (m_root / "root").string();
        probe.strRoot = (m_root / "root").string();
    }
    ~SystemdMachine() { fs::remove_all(m_root); }

    void Booted() { fs::create_directories(m_root / "run" / "systemd" / "system"); }
    void Systemctl(fs::perms mode) {
        const fs::path p = m_root / "bin" / "systemctl";
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, mode);
    }
    // A socket that listens, or one that is only bound (nobody accepts).
    void Socket(bool bListening) {
        const std::string strPath = (m_root / "run" / "systemd" / "private").string();
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // sun_path must hold the path and its terminating NUL, so a deep temporary folder fails
        // here instead of overflowing the address.
        ASSERT_LT(strPath.size(), sizeof(addr.sun_path));
        std::memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
        m_socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(m_socket.valid());
        ASSERT_EQ(0, ::bind(m_socket.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)));
        if (bListening) {
            ASSERT_EQ(0, ::listen(m_socket.get(), 1));
        } else {
            // Closing the descriptor leaves the bound socket file in place with nothing accepting
            // on it, which is the "bound only" case.
            m_socket.reset();  // the socket file stays, nothing answers it
        }
    }
    void Chroot() { probe.strRoot = (m_root / "other-root").string(); }

    q8::SSystemdProbe probe;

private:
    fs::path m_root;
    q8::UniqueFd m_socket;
};

TEST(ServiceManager, SystemdRunsOnlyWhenEveryPartIsThere) {
    const fs::perms exe = fs::perms::owner_all;
    struct Case {
        const char* name;
        bool booted;
        bool systemctl;
        fs::perms mode;
        int socket;  // 0 none, 1 listening, 2 bound only
        bool chroot;
        bool expected;
    } cases[] = {
        {"everything", true, true, exe, 1, false, true},
        {"not booted with systemd", false, true, exe, 1, false, false},
        {"no systemctl", true, false, exe, 1, false, false},
        {"systemctl not executable", true, true, fs::perms::owner_read, 1, false, false},
        {"no manager socket", true, true, exe, 0, false, false},
        {"socket nobody listens on", true, true, exe, 2, false, false},
        {"in a chroot", true, true, exe, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine for each case keeps one case's parts from leaking into the next; its
        // destructor removes the whole folder.
        SystemdMachine m;
        if (c.booted) m.Booted();
        if (c.systemctl) m.Systemctl(c.mode);
        if (c.socket != 0) m.Socket(c.socket == 1);
        if (c.chroot) m.Chroot();
        EXPECT_EQ(c.expected, q8::SystemdRuns(m.probe));
    }
}

TEST(ServiceManager, FindOnPathTakesTheFirstExecutable) {
    const fs::path root = MakeTempFolder();
    for (const char* d : {"a", "b", "c"}) fs::create_directories(root / d);
    // Only c holds an executable regular file: a's file is read-only and b's entry is a folder, so
    // both must be skipped.
    std::ofstream(root / "a" / "tool") << "x";  // not executable
    fs::permissions(root / "a" / "tool", fs::perms::owner_read);
    fs::create_directories(root / "b" / "tool");  // a folder
    std::ofstream(root / "c" / "tool") << "x";
    fs::permissions(root / "c" / "tool", fs::perms::owner_all);
    const std::string strPath = (root / "a").string() + ":" + (root / "b").string() + ":" + (root / "c").string();
    EXPECT_EQ((root / "c" / "tool").string(), q8::FindOnPath("tool", strPath));
    EXPECT_EQ("", q8::FindOnPath("tool", (root / "a").string()));
    EXPECT_EQ("", q8::FindOnPath("missing", strPath));
    // A name containing a slash is not looked up, even when the joined path exists below the
    // search folder.
    EXPECT_EQ("", q8::FindOnPath("c/tool", root.string()));  // names only
    fs::remove_all(root);
}

TEST(ServiceManager, CommandWithAndWithoutSystemd) {
    using V = std::vector<std::string>;
    // Without systemd the script is named inside the install folder. The space in that folder
    // stays within a single argument, and CommandText joins the arguments with plain spaces.
    EXPECT_EQ((V{"systemctl", "start", "q8merid"}), q8::ServiceCommand("start", "q8merid", "/opt/a b", true));
    EXPECT_EQ((V{"/opt/a b/q8md.sh", "stop"}), q8::ServiceCommand("stop", "q8merid", "/opt/a b", false));
    EXPECT_EQ("/opt/a b/q8md.sh stop", q8::CommandText({"/opt/a b/q8md.sh", "stop"}));
}

}  // namespace
