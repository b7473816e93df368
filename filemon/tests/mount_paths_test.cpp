// Names of another mount namespace made the monitor's: the mountinfo lines
// read as the kernel writes them (escapes, namespaces' files, cut or
// malformed texts refused whole), and a process's name of a file turned
// into the monitor's through the mount it lies on (a bind of a folder, of
// a file over a system path, nested binds, a changed root, mounts the
// monitor lacks); the pins of mountinfo files bounded.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filemon/mount_paths.h"

namespace {

using namespace fbmon;

// The monitor's mounts: the root file system, a tmpfs on /tmp, /usr bound
// over itself read-only, a folder of that tmpfs whose name holds a blank
// bound at /srv/shared, a file of it bound at /opt/py, a namespace's file
// bound in /run, and an overlay on /home.
const char* const kOurs =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "30 22 0:40 / /tmp rw,nosuid shared:5 - tmpfs tmpfs rw\n"
    "31 22 0:41 / /home rw - overlay overlay rw,lowerdir=/home,upperdir=/run/u,workdir=/run/w\n"
    "32 22 254:0 /usr /usr ro,relatime - ext4 /dev/vda rw\n"
    "33 22 0:40 /q8ra/shared\\040dir /srv/shared rw - tmpfs tmpfs rw\n"
    "34 22 0:40 /q8ra/alice/python /opt/py rw - tmpfs tmpfs rw\n"
    "35 22 0:4 net:[4026531840] /run/netns/blue rw - nsfs nsfs rw\n";

// Hers, a copy of the monitor's first mounts, then her own: her folder
// bound at /mnt, her python bound over the system's, a folder of hers
// bound inside the first, a tmpfs of her own, names with escapes.
const char* const kTheirs =
    "122 121 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "130 122 0:40 / /tmp rw,nosuid - tmpfs tmpfs rw\n"
    "131 122 0:41 / /home rw - overlay overlay rw,lowerdir=/home,upperdir=/run/u,workdir=/run/w\n"
    "132 122 254:0 /usr /usr ro,relatime - ext4 /dev/vda rw\n"
    "140 122 0:40 /q8ra/alice /mnt rw master:5 - tmpfs tmpfs rw\n"
    "141 132 0:40 /q8ra/alice/python /usr/bin/python3.11 rw - tmpfs tmpfs rw\n"
    "142 140 0:40 /q8ra/alice/sub /mnt/inner rw - tmpfs tmpfs rw\n"
    "143 122 0:99 / /mnt2 rw - tmpfs tmpfs rw,uid=1500\n"
    "144 122 0:40 /q8ra/my\\040dir\\134x\\012y /mnt/sp\\040ace rw - tmpfs tmpfs rw\n"
    "145 122 0:40 /q8ra/shared\\040dir /shared rw - tmpfs tmpfs rw\n"
    "146 122 0:41 /q8alice /h rw - overlay overlay rw\n";

// Hers after a chroot into /srv/c (a bind of a folder of hers): only what
// is at or below her root is shown, placed relative to it.
const char* const kTheirsChrooted =
    "160 122 0:40 /q8ra/alice/c / rw - tmpfs tmpfs rw\n"
    "161 160 0:40 /q8ra/alice/lib /lib rw - tmpfs tmpfs rw\n";

TEST(MountPaths, HerNamesAreTurnedIntoTheMonitorsThroughTheMountTheyLieOn) {
    struct Case {
        const char* what;
        const char* theirs;
        const char* path;
        const char* root;
        int nMount;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"her folder bound at /mnt", kTheirs, "/mnt/enc", "/", 140, {"/tmp/q8ra/alice/enc"}},
        {"her folder bound at /mnt, a file the monitor has bound too", kTheirs, "/mnt/python", "/", 140,
         {"/opt/py", "/tmp/q8ra/alice/python"}},
        {"the bound folder itself", kTheirs, "/mnt", "/", 140, {"/tmp/q8ra/alice"}},
        {"her python bound over the system's", kTheirs, "/usr/bin/python3.11", "/", 141,
         {"/opt/py", "/tmp/q8ra/alice/python"}},
        {"a bind inside her bind", kTheirs, "/mnt/inner/enc", "/", 142, {"/tmp/q8ra/alice/sub/enc"}},
        {"a copy of the monitor's own mount", kTheirs, "/tmp/q8ra/alice/enc", "/", 130, {"/tmp/q8ra/alice/enc"}},
        {"the root file system (two mounts give one name)", kTheirs, "/usr/bin/env", "/", 132, {"/usr/bin/env"}},
        {"escapes in her mount's folder and place", kTheirs, "/mnt/sp ace/f", "/", 144,
         {"/tmp/q8ra/my dir\\x\ny/f"}},
        {"escapes in the monitor's: its bind of the folder first", kTheirs, "/shared/f", "/", 145,
         {"/srv/shared/f", "/tmp/q8ra/shared dir/f"}},
        {"an overlay folder of hers", kTheirs, "/h/enc", "/", 146, {"/home/q8alice/enc"}},
        {"a chroot: her root bound from her folder", kTheirsChrooted, "/srv/c/bin/enc", "/srv/c", 160,
         {"/tmp/q8ra/alice/c/bin/enc"}},
        {"a chroot: a mount placed below her root", kTheirsChrooted, "/srv/c/lib/x.so", "/srv/c", 161,
         {"/tmp/q8ra/alice/lib/x.so"}},
        {"a chroot: a name outside her root", kTheirsChrooted, "/srv/other/enc", "/srv/c", 160, {}},
        {"her own tmpfs: no mount of the monitor's", kTheirs, "/mnt2/enc", "/", 143, {}},
        {"a mount she does not show", kTheirs, "/mnt/python", "/", 999, {}},
        {"a name not below its mount", kTheirs, "/etc/enc", "/", 140, {}},
        {"a name beside its mount's place", kTheirs, "/mntx/python", "/", 140, {}},
        {"a relative name", kTheirs, "mnt/python", "/", 140, {}},
        {"no root known", kTheirs, "/mnt/python", "", 140, {}},
    };
    std::vector<SMountLine> ours;
    ASSERT_TRUE(MP_ParseMountInfo(kOurs, true, ours));
    for (const Case& c : cases) {
        std::vector<SMountLine> theirs;
        ASSERT_TRUE(MP_ParseMountInfo(c.theirs, true, theirs)) << c.what;
        EXPECT_EQ(c.expected, MP_MonitorPaths(c.path, c.root, c.nMount, theirs, ours, MOUNT_PATHS_MAX)) << c.what;
    }
}

TEST(MountPaths, TheMonitorsNamesAreBoundedAndTheLaterOfTwoMountsOnOnePlaceComesFirst) {
    std::string ours;
    for (int i = 0; i < 40; ++i) ours += std::to_string(50 + i) + " 22 0:40 / /m" + std::to_string(i) + " rw - tmpfs t rw\n";
    ours += "99 22 0:40 /q8ra /over rw - tmpfs t rw\n100 22 0:40 /q8ra /over rw - tmpfs t rw\n";
    std::vector<SMountLine> vecOurs, vecTheirs;
    ASSERT_TRUE(MP_ParseMountInfo(ours, true, vecOurs));
    ASSERT_TRUE(MP_ParseMountInfo(kTheirs, true, vecTheirs));
    const std::vector<std::string> names = MP_MonitorPaths("/mnt/python", "/", 140, vecTheirs, vecOurs, 3);
    EXPECT_EQ((std::vector<std::string>{"/over/alice/python", "/m39/q8ra/alice/python", "/m38/q8ra/alice/python"}),
              names);
}

TEST(MountPaths, OnlyWholeTextsAsTheKernelWritesThemAreRead) {
    struct Case {
        const char* what;
        std::string text;
        bool bWhole;
        bool bOk;
    };
    const std::string line = "30 22 0:40 / /tmp rw - tmpfs tmpfs rw\n";
    const std::vector<Case> cases = {
        {"whole", line + line, true, true},
        {"empty", "", true, true},
        {"cut: read to its bound", line + line, false, false},
        {"cut within its last line", line + line.substr(0, 20), true, false},
        {"optional fields", "30 22 0:40 / /tmp rw shared:5 master:1 propagate_from:2 - tmpfs tmpfs rw\n", true, true},
        {"no separator", "30 22 0:40 / /tmp rw shared:5 tmpfs tmpfs rw\n", true, false},
        {"too few fields after the separator", "30 22 0:40 / /tmp rw - tmpfs tmpfs\n", true, false},
        {"a device without minor", "30 22 0 / /tmp rw - tmpfs tmpfs rw\n", true, false},
        {"an id not a number", "3x 22 0:40 / /tmp rw - tmpfs tmpfs rw\n", true, false},
        {"an id past an int", "4294967295 22 0:40 / /tmp rw - tmpfs tmpfs rw\n", true, false},
        {"a relative place", "30 22 0:40 / tmp rw - tmpfs tmpfs rw\n", true, false},
        {"a bad escape in the place", "30 22 0:40 / /t\\09x rw - tmpfs tmpfs rw\n", true, false},
        {"an escape past a byte", "30 22 0:40 / /t\\400 rw - tmpfs tmpfs rw\n", true, false},
        {"an escape cut at the end", "30 22 0:40 / /t\\04 rw - tmpfs tmpfs rw\n", true, false},
        {"a bad escape in the root", "30 22 0:40 /a\\x /tmp rw - tmpfs tmpfs rw\n", true, false},
        {"an empty line", line + "\n", true, false},
        {"a namespace's file bound", "35 22 0:4 net:[4026531840] /run/netns/blue rw - nsfs nsfs rw\n", true, true},
    };
    for (const Case& c : cases) {
        std::vector<SMountLine> out;
        EXPECT_EQ(c.bOk, MP_ParseMountInfo(c.text, c.bWhole, out)) << c.what;
        if (!c.bOk) {
            EXPECT_TRUE(out.empty()) << c.what;
        }
    }
    std::vector<SMountLine> out;
    ASSERT_TRUE(MP_ParseMountInfo(kTheirs, true, out));
    ASSERT_EQ(11u, out.size());
    EXPECT_EQ(144, out[8].nId);
    EXPECT_EQ(0u, out[8].nMajor);
    EXPECT_EQ(40u, out[8].nMinor);
    EXPECT_EQ("/q8ra/my dir\\x\ny", out[8].strRoot);
    EXPECT_EQ("/mnt/sp ace", out[8].strMountPoint);
    // A namespace's file shows no folder: nothing is found through it.
    ASSERT_TRUE(MP_ParseMountInfo(kOurs, true, out));
    EXPECT_EQ("", out.back().strRoot);
    EXPECT_EQ("/run/netns/blue", out.back().strMountPoint);
}

TEST(MountPaths, PathEscapes) {
    struct Case {
        const char* field;
        bool bOk;
        const char* out;
    };
    const Case cases[] = {
        {"/", true, "/"},
        {"/a\\040b", true, "/a b"},
        {"/\\011\\012\\134\\040", true, "/\t\n\\ "},
        {"/a\\134040", true, "/a\\040"},
        {"/a\\377", true, "/a\xff"},
        {"/a\\", false, ""},
        {"/a\\0", false, ""},
        {"/a\\04", false, ""},
        {"/a\\048", false, ""},
        {"/a\\400", false, ""},
        {"a/b", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(c.bOk, MP_UnescapePath(c.field, out)) << c.field;
        if (c.bOk) {
            EXPECT_EQ(c.out, out) << c.field;
        }
    }
}

TEST(MountPaths, ATextLongerThanItsBoundIsNotWhole) {
    for (const size_t nBytes : {size_t{0}, size_t{100}, size_t{100000}, size_t{100001}, size_t{300000}}) {
        int p[2];
        ASSERT_EQ(0, pipe(p));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            (void)close(p[0]);
            const std::string text(nBytes, 'x');
            size_t n = 0;
            while (n < text.size()) {
                const ssize_t w = write(p[1], text.data() + n, text.size() - n);
                if (w <= 0) _exit(1);
                n += static_cast<size_t>(w);
            }
            _exit(0);
        }
        (void)close(p[1]);
        bool bWhole = true;
        const std::string text = MP_ReadText(p[0], 100000, bWhole);
        (void)close(p[0]);
        int nStatus = 0;
        (void)waitpid(pid, &nStatus, 0);
        EXPECT_EQ(nBytes <= 100000, bWhole) << nBytes;
        EXPECT_EQ(std::min<size_t>(nBytes, 100000), text.size()) << nBytes;
    }
}

TEST(MountPaths, PinsAreBoundedAndGivenBack) {
    const size_t nBefore = CMountInfoPin::OpenCount();
    std::vector<CMountInfoPin> pins;
    for (size_t i = nBefore; i < CMountInfoPin::MOUNT_PINS_MAX; ++i) {
        pins.push_back(CMountInfoPin::Open("/proc/self/mountinfo"));
        ASSERT_TRUE(pins.back());
    }
    EXPECT_FALSE(CMountInfoPin::Open("/proc/self/mountinfo"));
    EXPECT_EQ(CMountInfoPin::MOUNT_PINS_MAX, CMountInfoPin::OpenCount());
    // Moved, it still counts once; let go, its place is free again.
    CMountInfoPin moved = std::move(pins.back());
    pins.pop_back();
    EXPECT_FALSE(CMountInfoPin::Open("/proc/self/mountinfo"));
    moved = CMountInfoPin();
    CMountInfoPin again = CMountInfoPin::Open("/proc/self/mountinfo");
    ASSERT_TRUE(again);
    bool bWhole = false;
    std::vector<SMountLine> lines;
    const std::string text = again.Read(bWhole);
    EXPECT_TRUE(MP_ParseMountInfo(text, bWhole, lines));
    EXPECT_FALSE(lines.empty());
    // A file that cannot be opened takes no place.
    EXPECT_FALSE(CMountInfoPin::Open("/proc/self/no-such-file"));
    pins.clear();
    again = CMountInfoPin();
    EXPECT_EQ(nBefore, CMountInfoPin::OpenCount());
}

}  // namespace
