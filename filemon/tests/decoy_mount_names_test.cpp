// A writer's names made the monitor's: a name that leads here to the very
// file is kept, one given relative to another root is turned into the
// monitor's through its mount (the monitor's own mountinfo standing for
// the writer's), and any other, or one that leads to another file, is
// marked as the writer's namespace's; a writer of the monitor's own
// namespace is left as it was.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/fanotify_decoyscanner.h"

namespace {

using namespace fbmon;

int MountIdOf(const std::string& path) {
    struct statx stx {};
    EXPECT_EQ(0, statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx));
    return static_cast<int>(stx.stx_mnt_id);
}

TEST(DecoyMountNames, AWritersNamesAreTheMonitorsOrMarked) {
    q8test::TempDir dir;
    const std::string program = dir / "enc", script = dir / "ransom.py", other = dir / "other";
    for (const std::string& path : {program, script, other}) q8test::WriteFile(path, "x");
    struct stat st {}, stScript {};
    ASSERT_EQ(0, stat(program.c_str(), &st));
    ASSERT_EQ(0, stat(script.c_str(), &stScript));
    const int nMount = MountIdOf(program);
    const std::string mark(DECOY_OTHER_MOUNTS_MARK);
    // A root of its own the writer names its files from: the monitor's
    // mountinfo, pinned as the writer's, then places every mount below it.
    const std::string root = "/q8-no-such-root";
    struct Case {
        const char* what;
        bool bPinned;
        std::string strRoot;
        std::string strProgram;
        int nProgramMount;
        std::string strViewScript;
        std::string strScript;
        std::string expectedProgram;
        std::string expectedScript;
        // Another file taken with the program (the script's file stands for
        // it), by the name the writer's namespace gives it.
        std::string strAlso;
        std::string expectedAlso;
    };
    const std::vector<Case> cases = {
        {"names that lead here", false, "", program, -1, script, script, program, script, script, script},
        {"names from another root", true, root, root + program, nMount, root + script, script, program, script,
         root + script, script},
        {"another root, its mounts unknown", true, root, root + program, -1, root + script, script,
         mark + root + program, mark + root + script, root + script, mark + root + script},
        {"another root, nothing pinned", false, root, root + program, nMount, root + script, script,
         mark + root + program, mark + root + script, root + script, mark + root + script},
        {"a name that leads to another file here", true, "/", other, nMount, "", "rel.py", mark + other,
         mark + "rel.py", other, mark + other},
        {"a program removed since", true, root, root + dir.path() + "/gone (deleted)", nMount, "", "",
         dir.path() + "/gone (deleted)", "", "", ""},
    };
    for (const Case& c : cases) {
        SDecoyWriter w;
        w.bProgramKnown = w.bIdentityKnown = true;
        w.stProgram = st;
        w.strProgram = c.strProgram;
        w.strScript = c.strScript;
        w.vecAlso = {{c.strAlso, stScript, "", c.nProgramMount}};
        SDecoyMountView view;
        if (c.bPinned) view.mountinfo = CMountInfoPin::Open("/proc/self/mountinfo");
        view.strRoot = c.strRoot;
        view.nProgramMount = c.nProgramMount;
        view.strScript = c.strViewScript;
        view.scriptId = SDecoyFileId{stScript.st_dev, stScript.st_ino};
        view.nScriptMount = c.nProgramMount;
        w.mountView = std::move(view);
        DS_NameInMonitorsMounts(w);
        EXPECT_EQ(c.expectedProgram, w.strProgram) << c.what;
        EXPECT_EQ(c.expectedScript, w.strScript) << c.what;
        EXPECT_EQ(c.expectedAlso, w.vecAlso[0].strPath) << c.what;
        EXPECT_FALSE(w.mountView.has_value()) << c.what;
    }
    // A writer of the monitor's own namespace has no view: its names stay.
    SDecoyWriter w;
    w.bProgramKnown = true;
    w.strProgram = root + program;
    DS_NameInMonitorsMounts(w);
    EXPECT_EQ(root + program, w.strProgram);
    EXPECT_EQ(0u, CMountInfoPin::OpenCount());
}

}  // namespace
