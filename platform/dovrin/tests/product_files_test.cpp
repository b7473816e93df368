/*
 * Checks how relative paths of an install tree are sorted. IsMachineFile matches the machine
 * folders, and any extra ones passed, by whole leading path components. RelativeBelow makes a path
 * relative to a top folder. TakeMachineFiles moves the machine paths out of a list.
 */
#include "platform/dovrin/product_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ProductFiles, MachineFoldersAndTheirFilesAreTheMachines) {
    struct Case {
        const char* rel;
        bool machine;
    };
    // Only whole leading components count: "dbx" and "logs" are not "db" or "log",
    // "system/oxa/db/x" has db below the top, and "dovrin/tmpfile" is not below "dovrin/tmp".
    const Case cases[] = {
        {"db/q8md.db", true},
        {"db/q8md.db-journal", true},
        {"log/event.log", true},
        {"log/sub/old.log", true},
        {"quarantine/0001.q", true},
        {"resume/job1", true},
        {"conf/q8mdd.conf", true},
        {"dovrin/tmp/copy.journal", true},
        {"dovrin/tmp/stage/system/oxa/x.dat", true},
        {"dovrin/log/dovrin.log", true},
        {"dovrin/conf/q8md_update.conf", true},
        // The product's files, also where a name only starts like a machine folder.
        {"system/oxa/oxa_sig.dat", false},
        {"bin/q8mdd", false},
        {"lib/liboxa_main.so", false},
        {"dovrin/bin/dovrin", false},
        {"q8md.sh", false},
        {"tools/restart", false},
        {"dbx/file", false},
        {"logs/file", false},
        {"system/oxa/db/x", false},
        {"dovrin/tmpfile", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.machine, dovrin::IsMachineFile(c.rel)) << c.rel;
}

TEST(ProductFiles, FurtherFoldersFromTheSettings) {
    const std::vector<std::string> extra = {"var/work", "upd"};
    EXPECT_TRUE(dovrin::IsMachineFile("var/work/stage/a", extra));
    EXPECT_TRUE(dovrin::IsMachineFile("upd/x", extra));
    // "var/workers" shares only characters with "var/work", not a whole component, so it is no
    // machine folder.
    EXPECT_FALSE(dovrin::IsMachineFile("var/workers/a", extra));
    EXPECT_FALSE(dovrin::IsMachineFile("var/x", extra));
    // Extra folders count only when they are passed; with none, "var/work/a" is a product path.
    EXPECT_FALSE(dovrin::IsMachineFile("var/work/a", {}));
}

TEST(ProductFiles, RelativeBelow) {
    struct Case {
        const char* path;
        const char* top;
        const char* rel;
    };
    // Paths are normalized before they are compared, so "//", "." and "x/.." vanish. The top
    // itself, a sibling such as "/opt/q8x", and a path that leaves the top through ".." all give
    // "".
    const Case cases[] = {
        {"/opt/q8/dovrin/tmp", "/opt/q8", "dovrin/tmp"},
        {"/opt/q8/dovrin/tmp/", "/opt/q8/", "dovrin/tmp"},
        {"/opt/q8//dovrin/./tmp", "/opt/q8", "dovrin/tmp"},
        {"/opt/q8/x/../dovrin/log", "/opt/q8", "dovrin/log"},
        {"/opt/q8", "/opt/q8", ""},
        {"/opt/q8x/tmp", "/opt/q8", ""},
        {"/var/tmp", "/opt/q8", ""},
        {"/opt/q8/../other/tmp", "/opt/q8", ""},
        {"", "/opt/q8", ""},
        {"/srv/x", "/", "srv/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rel, dovrin::RelativeBelow(c.path, c.top)) << c.path << " " << c.top;
}

TEST(ProductFiles, TakeMachineFilesKeepsTheProductsInOrder) {
    std::vector<std::string> files = {"bin/q8mdd", "db/q8md.db", "dovrin/tmp/copy.journal", "system/oxa/a.dat",
                                      "log/event.log", "system/oxa/b.dat", "work/x"};
    // Both lists keep the paths' original order; "work" counts as a machine folder only through
    // the extra argument.
    const std::vector<std::string> machine = dovrin::TakeMachineFiles(files, {"work"});
    EXPECT_EQ((std::vector<std::string>{"bin/q8mdd", "system/oxa/a.dat", "system/oxa/b.dat"}), files);
    EXPECT_EQ((std::vector<std::string>{"db/q8md.db", "dovrin/tmp/copy.journal", "log/event.log", "work/x"}), machine);
}

}  // namespace
