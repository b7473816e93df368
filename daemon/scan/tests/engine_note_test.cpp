#include "daemon/scan/engine_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon/core/tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;

// What the service script computes of the install at strInstall (q8md.sh
// engine_files), run through the shell as it runs it.
std::string ScriptText(const std::string& strInstall) {
    const std::string out = strInstall + ".find";
    const std::string cmd = "cd '" + strInstall +
                            "' && find system/oxa lib/liboxa_main.so -type f ! -name '*.cache' ! -name '.dovrin-*' "
                            "-printf '%D:%i:%s:%T@:%C@:%p\\0' 2>/dev/null | LC_ALL=C sort -z > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return ReadFile(out);
}

// The engine files of an install as the script reads them: every regular
// file below system/oxa, at any depth and whatever its name holds, and the
// library; not the compiled forms the engine writes, an update's temporary
// files, links or anything else.
TEST(EngineNote, TheFilesAreThoseTheServiceScriptReads) {
    TempDir dir;
    const std::string install = dir / "install";
    for (const char* folder : {"system/oxa/sub/deeper", "system/oxa/.dovrin-dir", "lib"}) {
        fs::create_directories(install + "/" + folder);
    }
    for (const char* name : {"oxa_mmgr.cfg", "oxa_sig.dat", "oxa_sig.dat.cache", ".dovrin-tmp-Ab12Cd", "sub/x.bin",
                             "sub/deeper/y y.bin", "sub/line\nend", "sub/\xff\xfe latin", ".dovrin-dir/kept.bin",
                             "data.dovrin-tmp-Ab12Cd"}) {
        WriteFile(install + "/system/oxa/" + name, std::string("bytes of ") + name);
    }
    WriteFile(install + "/lib/liboxa_main.so", "library");
    ASSERT_EQ(::symlink("oxa_sig.dat", (install + "/system/oxa/link.dat").c_str()), 0);
    ASSERT_EQ(::mkfifo((install + "/system/oxa/fifo").c_str(), 0600), 0);

    const std::string text = EngineFilesText(install, "");
    EXPECT_EQ(text, ScriptText(install));
    for (const char* kept : {":system/oxa/oxa_sig.dat", ":system/oxa/sub/line\nend", ":system/oxa/.dovrin-dir/kept.bin",
                             ":system/oxa/data.dovrin-tmp-Ab12Cd", ":lib/liboxa_main.so"}) {
        EXPECT_NE(text.find(std::string(kept) + '\0'), std::string::npos) << kept;
    }
    for (const char* left : {".cache", "Ab12Cd\0", "link.dat", "fifo"}) {
        EXPECT_EQ(text.find(std::string(":system/oxa/") + left), std::string::npos) << left;
    }
    // No engine folder, no library: nothing, as the script finds nothing.
    fs::create_directories(dir / "none");
    EXPECT_EQ(EngineFilesText(dir / "none", ""), "");
    EXPECT_EQ(ScriptText(dir / "none"), "");
}

// Whatever changes a file changes its record: a rewrite in place that keeps
// the size and puts the modification time back still changes the change time.
TEST(EngineNote, ARewriteInPlaceKeepingSizeAndTimeIsSeen) {
    TempDir dir;
    const std::string install = dir / "install";
    fs::create_directories(install + "/system/oxa");
    const std::string sig = install + "/system/oxa/oxa_sig.dat";
    WriteFile(sig, "signature = one");
    struct stat before {};
    ASSERT_EQ(::stat(sig.c_str(), &before), 0);
    const std::string noted = EngineFilesText(install, "");
    ::usleep(20000);  // a change time the clock can tell from the first
    {
        FILE* f = std::fopen(sig.c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs("signature = two", f);
        std::fclose(f);
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, sig.c_str(), times, 0), 0);
    EXPECT_NE(EngineFilesText(install, ""), noted);
    EXPECT_EQ(EngineFilesText(install, ""), ScriptText(install));
}

// A library the process maps that is not the installed file (replaced since
// it started, or another of that name) makes the note one no install
// matches; the installed one, or none mapped, adds nothing.
TEST(EngineNote, ALibraryMappedFromAnotherFileNeverMatches) {
    TempDir dir;
    const std::string install = dir / "install";
    fs::create_directories(install + "/lib");
    WriteFile(install + "/lib/liboxa_main.so", "library");
    const std::string library = fs::canonical(install + "/lib/liboxa_main.so").string();
    const std::string plain = EngineFilesText(install, "");
    auto line = [&](const std::string& path) {
        return "7f0000000000-7f0000001000 r-xp 00000000 00:45 53    " + path + "\n";
    };
    struct Case {
        const char* name;
        std::string maps;
        bool same;
    } cases[] = {
        {"the installed file", line(library), true},
        {"another library", line("/usr/lib/libother.so"), true},
        {"a mapping of no file", "7f0000000000-7f0000001000 rw-p 00000000 00:00 0 \n", true},
        {"replaced since", line(library + " (deleted)"), false},
        {"another file of that name", line("/elsewhere/liboxa_main.so"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EngineFilesText(install, line("/usr/lib/libc.so.6") + c.maps) == plain, c.same);
    }
}

// The note names the process by its pid and start time; it is written whole
// in place of the one of before, and nothing else is left in the folder.
TEST(EngineNote, TheNoteIsWrittenWhole) {
    TempDir dir;
    const std::string files = std::string("1:2:3:4.0000000000:5.0000000000:system/oxa/a") + '\0';
    EXPECT_EQ(EngineNoteText(42, 777, EEngineNote::kLoaded, files), "42 777 loaded\n" + files);
    EXPECT_EQ(EngineNoteText(42, 777, EEngineNote::kHeld, files), "42 777 held\n");
    EXPECT_EQ(EngineNoteText(42, 777, EEngineNote::kNone), "42 777 none\n");
    ASSERT_TRUE(WriteEngineNote(dir.path(), "first"));
    ASSERT_TRUE(WriteEngineNote(dir.path(), EngineNoteText(42, 777, EEngineNote::kLoaded, files)));
    EXPECT_EQ(ReadFile(dir / ENGINE_NOTE_NAME), "42 777 loaded\n" + files);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(WriteEngineNote(dir / "missing", "x"));
}

}  // namespace
