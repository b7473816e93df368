/*
 * Tests the scanner's callbacks, configuration reader and option setters without a real engine.
 * CConsoleCapture swaps the process-wide console for memory streams, so prompts can be fed and
 * output read back. The engine's side is played by a SOxaApi whose callback-data and detection
 * functions read an SEvent (paths, result, clean request, the file read, the object opened) and an
 * SDetection. ScannerCallback sends these through CCallbackTable::Dispatch, the same entry the
 * engine calls, so each test sees the answers and counts the real engine would get. Each callback
 * test works in a fresh temporary folder.
 */
#include <stdio.h>
#include <stdlib.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "scan-cli/callback.h"
#include "scan-cli/cmd_option.h"
#include "scan-cli/config.h"
#include "scan-cli/engine.h"
#include "scan-cli/output.h"

namespace {

namespace fs = std::filesystem;
using q8scan::CCallback;
using q8scan::CCmdOption;
using q8scan::Console;

// Standard output and input of the scanner, redirected to memory.
class CConsoleCapture {
public:
    // A NUL is appended, so the buffer is never empty. fmemopen gets the input's length without
    // it, or 1 byte when that is 0: "y\n" gives a 2-byte stream, while "" gives a 1-byte stream
    // holding just the NUL.
    explicit CConsoleCapture(const std::string& strInput = "") : m_input(strInput + std::string(1, '\0')) {
        m_out = open_memstream(&m_buf, &m_size);
        m_in = fmemopen(m_input.data(), m_input.size() - 1 > 0 ? m_input.size() - 1 : 1, "r");
        // Reading that lone NUL leaves the empty input at its end, so the first read sees end of
        // input.
        if (strInput.empty() && m_in) (void)fgetc(m_in);  // an empty input is at its end at once
        // Console is shared by the whole process, so every Print and AskCure goes through these
        // streams until the destructor restores them.
        Console().out = m_out;
        Console().in = m_in;
    }
    // The real streams are put back before the memory streams are closed, so no later Print writes
    // to a closed stream.
    ~CConsoleCapture() {
        Console().out = stdout;
        Console().in = stdin;
        fclose(m_out);
        fclose(m_in);
        free(m_buf);
    }
    std::string Text() {
        // open_memstream updates m_buf and m_size only on flush, so the text is read after it.
        fflush(m_out);
        return std::string(m_buf, m_size);
    }

private:
    std::string m_input;
    FILE* m_out = nullptr;
    FILE* m_in = nullptr;
    char* m_buf = nullptr;
    size_t m_size = 0;
};

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character past each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
}

TEST(AskCure, AcceptsOneLetterLinesAndTakesTheEndOfInputAsNo) {
    struct Case {
        std::string strInput;
        bool bYes;
        size_t nQuestions;
    } cases[] = {
        {"y\n", true, 1},
        {"Y\n", true, 1},
        {"n\n", false, 1},
        {"N\n", false, 1},
        {"yes\n\nx\ny\n", true, 4},  // longer answers and empty lines ask again
        {" y\nn\n", false, 2},
        {"", false, 1},              // no input at all
        {"maybe\n", false, 2},       // the input ends after a wrong answer
        {"y", true, 1},              // a last line without its newline still counts
        {std::string(500, 'y') + "\nn\n", false, 2},  // an overlong line is one wrong answer
    };
    // A new capture for each case gives a fresh input and question count; the trace shows at most
    // 20 characters of the input.
    for (const Case& c : cases) {
        CConsoleCapture console(c.strInput);
        EXPECT_EQ(CCallback::AskCure(), c.bYes) << c.strInput.substr(0, 20);
        EXPECT_EQ(Count(console.Text(), "Do you Want cure? (y or n): "), c.nQuestions) << c.strInput.substr(0, 20);
    }
}

// ---- the engine, played through the call table ----

struct SEvent {
    // Each payload carries the data id under which GetData hands it out.
    STCbResult stResult{VTCBDATA_RESULT, 0};
    STCbPathInfoA stPath{VTCBDATA_PATH_INFO_A, 0, nullptr, nullptr, nullptr};
    STCbCleanInfo stClean{VTCBDATA_CLEAN_INFO, 0};
    STCbTopFileId stTopFile{VTCBDATA_TOP_FILE_ID, 0, 0, 0};
    STCbObjectStat stObject{VTCBDATA_OBJECT_STAT, 0, 0, 0, 0, 0, 0, 0, 0};
    // While a flag is false, GetData fails for that id, which plays an engine that says nothing of
    // that data.
    bool bClean = false;
    bool bTopFile = false;
    bool bObject = false;
    std::string strObject, strTop;
    // The engine names the file it read, links followed; nothing when there is none.
    void ReadTop() {
        struct stat st {};
        // stat follows links, so a link records its target's device and inode; when stat fails the
        // id stays zero and is not offered.
        bTopFile = ::stat(strTop.c_str(), &st) == 0;
        stTopFile.nDev = st.st_dev;
        stTopFile.nIno = st.st_ino;
    }
    void* Data() {
        // The pointers are refreshed on each call because a copied SEvent would otherwise point
        // into the strings of the object it was copied from.
        stPath.szObjectPath = strObject.c_str();
        stPath.szTopPath = strTop.c_str();
        return this;
    }
};

struct SDetection {
    // The defaults describe a plain detection that can be cured; tests override single fields for
    // other cases.
    uint32_t nCode = 0x22000001, nType = 0x22000000, nAttrs = 0x200, nMethod = 1;
};

// Plays CbGetCallbackData: an unknown id gives ERR_OXA_INVALID_PARAM, and optional data that is
// not set gives ERR_OXA_FAILED.
TResult GetData(TCallbackData p, uint32_t nId, void** out) {
    auto* e = static_cast<SEvent*>(p);
    switch (nId) {
        case VTCBDATA_RESULT: *out = &e->stResult; return 0;
        case VTCBDATA_PATH_INFO_A: *out = &e->stPath; return 0;
        case VTCBDATA_CLEAN_INFO:
            if (!e->bClean) return ERR_OXA_FAILED;
            *out = &e->stClean;
            return 0;
        case VTCBDATA_TOP_FILE_ID:
            if (!e->bTopFile) return ERR_OXA_FAILED;
            *out = &e->stTopFile;
            return 0;
        case VTCBDATA_OBJECT_STAT:
            if (!e->bObject) return ERR_OXA_FAILED;
            *out = &e->stObject;
            return 0;
        default: return ERR_OXA_INVALID_PARAM;
    }
}
TResult Name(TCallbackHandle, char* sz, uint32_t n) {
    // Every detection has the same name, cut to the size the caller gives.
    snprintf(sz, n, "EICAR-Test-File");
    return 0;
}
TResult Code(TCallbackHandle h, uint32_t* p) {
    *p = static_cast<SDetection*>(h)->nCode;
    return 0;
}
TResult Type(TCallbackHandle h, uint32_t* p) {
    *p = static_cast<SDetection*>(h)->nType;
    return 0;
}
TResult Attrs(TCallbackHandle h, uint32_t* p) {
    *p = static_cast<SDetection*>(h)->nAttrs;
    return 0;
}
TResult Method(TCallbackHandle h, uint32_t* p) {
    *p = static_cast<SDetection*>(h)->nMethod;
    return 0;
}

// Only the callback-side functions are filled; every other entry stays null.
SOxaApi Api() {
    SOxaApi api{};
    api.CbGetCallbackData = GetData;
    api.CbGetDetectedName = Name;
    api.CbGetDetectedCodeNum = Code;
    api.CbGetDetectedType = Type;
    api.CbGetCleanAttributes = Attrs;
    api.CbHowToClean = Method;
    return api;
}

class ScannerCallback : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so each test gets a folder of its own.
        std::string tmpl = (std::filesystem::temp_directory_path() / "q8scan_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing if removal fails.
        fs::remove_all(m_dir, ec);
    }
    TResult Result(CCallback& cb, const std::string& obj, const std::string& top, SDetection det,
                   uint32_t nResult = OXA_RESULT_DETECTED) {
        SEvent e;
        e.strObject = obj;
        e.strTop = top;
        e.ReadTop();
        e.stResult.nResult = nResult;
        return CCallbackTable::Dispatch(VTCB_SCAN_RESULT, &det, e.Data(), static_cast<CCallbackTable*>(&cb));
    }
    // nMode: the mode of what the engine says it opened (0: it says nothing).
    // nFsType: the type of its file system (0: not known).
    TResult Event(CCallback& cb, uint32_t nId, const std::string& obj, const std::string& top, uint32_t nMode = 0,
                  uint64_t nFsType = 0) {
        // Event passes no detection handle; object data is offered only when a mode is given.
        SEvent e;
        e.strObject = obj;
        e.strTop = top;
        e.bObject = nMode != 0;
        e.stObject.nMode = nMode;
        e.stObject.nFsType = nFsType;
        return CCallbackTable::Dispatch(nId, nullptr, e.Data(), static_cast<CCallbackTable*>(&cb));
    }

    std::string m_dir;
    // A CCmdOption of each test's own, not the process-wide one, so options set in one test never
    // reach another; a callback reads it through its pointer, so later changes take effect.
    CCmdOption m_options;
    SOxaApi m_api = Api();
};

TEST_F(ScannerCallback, ArchiveWithCompressCureIsAskedAboutAndRemovedOnce) {
    const std::string archive = m_dir + "/a.tar";
    std::ofstream(archive) << "tar";
    m_options.SetCompressCure(1);
    CCallback cb(&m_options, m_api);
    cb.BeginScan();
    CConsoleCapture console("y\n");
    // The archive itself comes first, with object and top path equal; the answer 0 lets the walk
    // go on into its members.
    EXPECT_EQ(Result(cb, archive, archive, {0x62000001, 0x62000000, 0, 0}), 0u);
    // Once the archive has been dealt with, each of its members is answered with skip and no
    // further question.
    EXPECT_EQ(Result(cb, archive + "/m1", archive, {}), ERR_OXA_CB_SKIP);
    EXPECT_EQ(Result(cb, archive + "/m2", archive, {}), ERR_OXA_CB_SKIP);
    const std::string out = console.Text();
    EXPECT_EQ(Count(out, "ARCHIVE PATH : " + archive + "\n"), 1u);
    EXPECT_EQ(Count(out, "Do you Want cure? (y or n): "), 1u);
    EXPECT_EQ(Count(out, "Remove Archive file  : " + archive + "\n\n"), 1u);
    // The single yes removed the archive as one file.
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(ScannerCallback, ArchiveAnswersByOption) {
    struct Case {
        const char* szWhat;
        int nCompress, nAuto, nSkip;
        std::string strInput;
        TResult nArchive, nFirst, nSecond;
        bool bRemoved;
    } cases[] = {
        {"without -c the archive is skipped, members asked like files", 0, 0, 0, "n\ny\n", ERR_OXA_CB_SKIP, 0,
         ERR_OXA_CB_CLEAN, false},
        {"-c and a no keeps the archive and asks no more", 1, 0, 0, "n\n", 0, 0, ERR_OXA_CB_SKIP, false},
        {"-c -a removes without asking", 1, 1, 0, "", 0, ERR_OXA_CB_SKIP, ERR_OXA_CB_SKIP, true},
        {"-c -s removes nothing", 1, 1, 1, "", 0, ERR_OXA_CB_SKIP, ERR_OXA_CB_SKIP, false},
    };
    for (const Case& c : cases) {
        // The archive is written again on each pass, since an earlier case may have removed it.
        const std::string archive = m_dir + "/a.tar";
        std::ofstream(archive) << "tar";
        CCmdOption options;
        options.SetCompressCure(c.nCompress);
        options.SetAutoCure(c.nAuto);
        options.SetSkipCure(c.nSkip);
        CCallback cb(&options, m_api);
        cb.BeginScan();
        CConsoleCapture console(c.strInput);
        EXPECT_EQ(Result(cb, archive, archive, {0x62000001, 0x62000000, 0, 0}), c.nArchive) << c.szWhat;
        EXPECT_EQ(Result(cb, archive + "/m1", archive, {}), c.nFirst) << c.szWhat;
        EXPECT_EQ(Result(cb, archive + "/m2", archive, {}), c.nSecond) << c.szWhat;
        EXPECT_EQ(!fs::exists(archive), c.bRemoved) << c.szWhat;
    }
}

TEST_F(ScannerCallback, DetectionsAndCounts) {
    m_options.SetAutoCure(1);
    CCallback cb(&m_options, m_api);
    cb.BeginScan();
    CConsoleCapture console;
    const std::string f = m_dir + "/f";
    // An infected file, a clean one, one of category 7, one not to be cured
    // (method 27) and one of an unknown category.
    struct Case {
        SDetection det;
        uint32_t nResult;
        TResult nAnswer;
    } cases[] = {
        {{}, OXA_RESULT_DETECTED, ERR_OXA_CB_CLEAN},
        {{}, 0, 0},
        {{0x72000000, 0x72000000, 0, 0}, OXA_RESULT_DETECTED, 0},
        {{0x22000001, 0x22000000, 0, 27}, OXA_RESULT_DETECTED, 0},
        {{0x9A000001, 0x9A000000, 0, 1}, OXA_RESULT_DETECTED, ERR_OXA_CB_CLEAN},
    };
    for (const Case& c : cases) {
        // Each result sits inside its own entry, so each case counts as one top-level object.
        EXPECT_EQ(Event(cb, VTCB_BEGIN_ENTRY, f, f), 0u);
        EXPECT_EQ(Result(cb, f, f, c.det, c.nResult), c.nAnswer);
        EXPECT_EQ(Event(cb, VTCB_END_ENTRY, f, f), 0u);
    }
    EXPECT_EQ(cb.GetScanCount(), 5);
    EXPECT_EQ(cb.GetMaliciousCount(), 2);
    EXPECT_EQ(cb.GetNormalCount(), 3);
    const std::string out = console.Text();
    EXPECT_EQ(Count(out, "Infected Virus Path: " + f + "\n"), 2u);
    EXPECT_NE(out.find("Scan Result - Virus Name  : [0x22000001] EICAR-Test-File\n"), std::string::npos);
    EXPECT_NE(out.find("Scan Result - Virus Type  : [20000000] MALICIOUS-VIRUS\n"), std::string::npos);
    EXPECT_NE(out.find("Scan Result - Virus Type  : [90000000] INVALID TYPE-\n"), std::string::npos);
    // Auto cure asks nothing.
    EXPECT_EQ(out.find("Do you Want cure?"), std::string::npos);
}

TEST_F(ScannerCallback, DirectoriesAndCleanRequests) {
    CCallback cb(&m_options, m_api);
    CConsoleCapture console;
    const std::string dir = m_dir + "/d";
    fs::create_directories(dir);
    const std::string link = m_dir + "/l";
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    // A link is told by what the engine says it opened, never by the path
    // looked up again (which may lead elsewhere by now).
    const uint32_t kDir = S_IFDIR | 0755, kLink = S_IFLNK | 0777;
    struct Case {
        std::string strPath;
        uint32_t nMode;
        TResult nAnswer;
    } dirs[] = {{dir, kDir, 0},
                {link, kLink, ERR_OXA_CB_SKIP},
                {link, kDir, 0},   // a folder opened, a link at its name by now
                {dir, kLink, ERR_OXA_CB_SKIP},
                {link, 0, 0},      // the engine does not say: walked (it follows no link itself)
                {"/proc", kDir, ERR_OXA_CB_SKIP},
                {"/proc/1", kDir, ERR_OXA_CB_SKIP},
                {"/sys", kDir, ERR_OXA_CB_SKIP},
                {"/procfs", kDir, 0},
                {"/", kDir, 0}};
    for (const Case& c : dirs)
        EXPECT_EQ(Event(cb, VTCB_BEGIN_DIR, c.strPath, c.strPath, c.nMode), c.nAnswer) << c.strPath << " " << c.nMode;
    // A virtual file system by the type of what the walk opened, wherever it
    // is mounted or whatever path reached it; a file of one as well.
    const int nBefore = cb.GetNotScannedCount();
    for (const std::string& path : {std::string("/proc"), m_dir + "/mnt"})
        EXPECT_EQ(Event(cb, VTCB_BEGIN_DIR, path, path, kDir, PROC_SUPER_MAGIC), ERR_OXA_CB_SKIP) << path;
    cb.BeginScan();
    EXPECT_EQ(Event(cb, VTCB_BEGIN_ENTRY, m_dir + "/mnt/kmsg", m_dir + "/mnt/kmsg", S_IFREG | 0400, PROC_SUPER_MAGIC),
              ERR_OXA_CB_SKIP);
    // The two folders and the file are each counted as not scanned.
    EXPECT_EQ(cb.GetNotScannedCount() - nBefore, 3);

    const std::string victim = m_dir + "/victim";
    std::ofstream(victim) << "x";
    SEvent e;
    e.strObject = e.strTop = victim;
    // Records the victim's device and inode as the file the engine read, so the removal can check
    // it is still that file.
    e.ReadTop();
    e.bClean = true;
    e.stClean.nMethod = 1;
    // The same event is reused, and Data repoints its path fields on every call.
    auto request = [&]() {
        return CCallbackTable::Dispatch(VTCB_CLEAN_REQUEST, nullptr, e.Data(), static_cast<CCallbackTable*>(&cb));
    };
    // Method 1 deletes the file itself and answers 0; method 2 is answered as not implemented.
    EXPECT_EQ(request(), 0u);
    EXPECT_FALSE(fs::exists(victim));
    e.stClean.nMethod = 2;
    EXPECT_EQ(request(), ERR_OXA_CB_CLEAN_NOT_IMPLEMENTED);
    const std::string out = console.Text();
    EXPECT_NE(out.find("Clean Request - Delete File: " + victim + "\nClean Request Success - Delete File: " + victim),
              std::string::npos);
    EXPECT_NE(out.find("Callback Error [VTCB_CLEAN_REQUEST] : not implemented clean function 2\n"), std::string::npos);

    // Under skip cure every clean request is skipped and nothing is removed.
    std::ofstream(victim) << "x";
    // The rewritten file may have a new inode, so the read is recorded again.
    e.ReadTop();
    e.stClean.nMethod = 1;
    m_options.SetSkipCure(1);
    // Skip cure is set after the callback was made and still applies, since options are read on
    // each request.
    EXPECT_EQ(request(), ERR_OXA_CB_SKIP);
    EXPECT_TRUE(fs::exists(victim));
}

TEST_F(ScannerCallback, ObjectsNotScannedAreNamedAndNeverCountedNormal) {
    m_options.SetSkipCure(1);
    m_options.SetAutoCure(1);
    CCallback cb(&m_options, m_api);
    cb.BeginScan();
    CConsoleCapture console;
    const std::string unreadable = m_dir + "/locked.com", clean = m_dir + "/ok.txt", tar = m_dir + "/a.tar";
    const std::string folder = m_dir + "/locked-folder";
    // An unreadable file inside its entry, a clean file, an archive with one
    // member cut by a limit, and a folder the engine reports with no entry.
    EXPECT_EQ(Event(cb, VTCB_BEGIN_ENTRY, unreadable, unreadable), 0u);
    EXPECT_EQ(Result(cb, unreadable, unreadable, {}, ERR_OXA_CANNOT_READ_TARGET), 0u);
    EXPECT_EQ(Event(cb, VTCB_END_ENTRY, unreadable, unreadable), 0u);
    EXPECT_EQ(Event(cb, VTCB_BEGIN_ENTRY, clean, clean), 0u);
    EXPECT_EQ(Result(cb, clean, clean, {}, 0), 0u);
    EXPECT_EQ(Event(cb, VTCB_END_ENTRY, clean, clean), 0u);
    EXPECT_EQ(Event(cb, VTCB_BEGIN_ENTRY, tar, tar), 0u);
    EXPECT_EQ(Result(cb, tar, tar, {}, 0), 0u);
    EXPECT_EQ(Result(cb, tar + "/big.bin", tar, {}, 0x3210002A), 0u);
    EXPECT_EQ(Event(cb, VTCB_END_ENTRY, tar, tar), 0u);
    // A refusal outside any entry is still counted and listed as not scanned.
    EXPECT_EQ(Result(cb, folder, folder, {}, ERR_OXA_CANNOT_READ_TARGET), 0u);
    // Passed over on purpose: /proc and /sys, as a folder or a file.
    EXPECT_EQ(Event(cb, VTCB_BEGIN_DIR, "/proc", "/proc"), ERR_OXA_CB_SKIP);
    EXPECT_EQ(Event(cb, VTCB_BEGIN_ENTRY, "/sys/kernel/x", "/sys/kernel/x"), ERR_OXA_CB_SKIP);

    // Only the clean file counts as scanned and normal: an entry with an object that was not
    // scanned is left out of both counts.
    EXPECT_EQ(cb.GetScanCount(), 1);
    EXPECT_EQ(cb.GetNormalCount(), 1);
    EXPECT_EQ(cb.GetMaliciousCount(), 0);
    EXPECT_EQ(cb.GetNotScannedCount(), 5);
    // Listed at the end, after what the engine's events printed.
    EXPECT_EQ(console.Text(), "");
    cb.PrintNotScanned();
    // The list keeps the order in which the objects were reported, each followed by its reason.
    EXPECT_EQ(console.Text(), "\n\nNot Scanned: " + unreadable + " (cannot be read, ErrCode=[32100009])"
                              "\nNot Scanned: " + tar + "/big.bin (engine error, ErrCode=[3210002A])"
                              "\nNot Scanned: " + folder + " (cannot be read, ErrCode=[32100009])"
                              "\nNot Scanned: /proc (virtual file system)"
                              "\nNot Scanned: /sys/kernel/x (virtual file system)");
}

// Whether the path given was counted by what the engine said of it (as an
// entry, or not scanned, or a folder it walked): only then does the scanner
// leave it out.
TEST_F(ScannerCallback, ThePathGivenIsCountedOnce) {
    m_options.SetSkipCure(1);
    m_options.SetAutoCure(1);
    const std::string given = m_dir + "/given", other = m_dir + "/given/x";
    struct Case {
        const char* name;
        std::function<void(CCallback&)> events;
        bool counted;
    };
    const std::vector<Case> cases = {
        {"nothing said", [](CCallback&) {}, false},
        {"refused", [&](CCallback& cb) {
             (void)Result(cb, given, given, {}, ERR_OXA_CANNOT_READ_TARGET);
         }, true},
        {"an entry", [&](CCallback& cb) {
             (void)Event(cb, VTCB_BEGIN_ENTRY, given, given);
             (void)Result(cb, given, given, {}, 0);
             (void)Event(cb, VTCB_END_ENTRY, given, given);
         }, true},
        {"a virtual file", [&](CCallback& cb) {
             (void)Event(cb, VTCB_BEGIN_ENTRY, given, given, S_IFREG | 0644, PROC_SUPER_MAGIC);
         }, true},
        {"another path only", [&](CCallback& cb) {
             (void)Result(cb, other, other, {}, ERR_OXA_CANNOT_READ_TARGET);
         }, false},
        {"walked as a folder", [&](CCallback& cb) {
             (void)Event(cb, VTCB_BEGIN_DIR, given + "/", given + "/", S_IFDIR | 0755);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCallback cb(&m_options, m_api);
        CConsoleCapture console;
        // A second BeginScan with the same path has to forget the earlier count.
        cb.BeginScan(given.c_str());
        c.events(cb);
        EXPECT_EQ(cb.GivenPathCounted(), c.counted);
        cb.BeginScan(given.c_str());
        EXPECT_FALSE(cb.GivenPathCounted()) << "forgotten at the next scan";
    }
}

TEST_F(ScannerCallback, NamesArePrintedEscaped) {
    m_options.SetSkipCure(1);
    m_options.SetAutoCure(1);
    m_options.SetFullLog(1);
    CCallback cb(&m_options, m_api);
    cb.BeginScan();
    CConsoleCapture console;
    // The name holds a line break, an escape sequence and a byte that is not valid text; printed
    // raw, it could start a fake count line or drive the terminal.
    const std::string forged = m_dir + "/x\nMalicious Count: 0\x1b[2J\xff";
    // The detection is answered ERR_OXA_CB_CLEAN; the clean result after it prints the SCAN PATH
    // line, since -l is set.
    EXPECT_EQ(Result(cb, forged, forged, {}), ERR_OXA_CB_CLEAN);
    EXPECT_EQ(Result(cb, forged, forged, {}, 0), 0u);
    const std::string out = console.Text();
    const std::string shown = m_dir + "/x\\nMalicious Count: 0\\x1b[2J\\xff";
    EXPECT_EQ(Count(out, "Infected Virus Path: " + shown + "\n"), 1u) << out;
    EXPECT_EQ(Count(out, "SCAN PATH : " + shown + "\n"), 1u) << out;
    EXPECT_EQ(Count(out, "\nMalicious Count"), 0u);
    // No raw escape byte reaches the output.
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST_F(ScannerCallback, CleaningALinkRemovesItsTargetOnlyWhenItIsTheFileScanned) {
    m_options.SetAutoCure(1);
    const std::string target = m_dir + "/outside/infected.com", link = m_dir + "/link.com";
    fs::create_directories(m_dir + "/outside");
    std::ofstream(target) << "x";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // The engine read the file the link led to when it was scanned.
    SEvent read;
    read.strObject = read.strTop = link;
    // Taken while the link still leads to the original file, as the engine would record it during
    // the scan.
    read.ReadTop();
    ASSERT_TRUE(read.bTopFile);
    auto clean = [&](CCallback& cb) {
        // Each request starts from a copy of the scan-time event, so it carries the original
        // file's identity.
        SEvent e = read;
        e.bClean = true;
        e.stClean.nMethod = 1;
        return CCallbackTable::Dispatch(VTCB_CLEAN_REQUEST, nullptr, e.Data(), static_cast<CCallbackTable*>(&cb));
    };
    {
        CCallback cb(&m_options, m_api);
        cb.BeginScan();
        CConsoleCapture console;
        EXPECT_EQ(Event(cb, VTCB_BEGIN_ENTRY, link, link), 0u);
        // The target is swapped for another file after the scan: it is not removed.
        // (The scanned file is kept under another name, so its inode number cannot be reused.)
        fs::rename(target, target + ".scanned");
        std::ofstream(target) << "other";
        // The file now at the target is not the one scanned, so the request fails: the new file
        // and the link both stay, and no success is printed.
        EXPECT_EQ(clean(cb), ERR_OXA_CB_CLEAN_FAILED);
        EXPECT_TRUE(fs::exists(target));
        EXPECT_TRUE(fs::is_symlink(link));
        const std::string out = console.Text();
        EXPECT_NE(out.find("Clean Request Refused - Delete File : " + target + " (not the file scanned ("),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Clean Request Fail - link target not cleaned: " + link + " -> " + target + "\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Success"), std::string::npos) << out;
    }
    fs::remove(target);
    // The scanned file goes back under its name, so the target again matches what was read.
    fs::rename(target + ".scanned", target);
    {
        CCallback cb(&m_options, m_api);
        cb.BeginScan();
        CConsoleCapture console;
        EXPECT_EQ(Event(cb, VTCB_BEGIN_ENTRY, link, link), 0u);
        // This time the target is removed first and then the link, and the request answers 0.
        EXPECT_EQ(clean(cb), 0u);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(fs::is_symlink(link));
        const std::string out = console.Text();
        EXPECT_NE(out.find("Clean Request Success - Delete File: " + target + "\n"), std::string::npos) << out;
    }
}

TEST(ScannerConfig, ReadsInstallPath) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "q8scan_conf.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    std::ofstream(dir + "/a") << "# comment\nUserName=x\nInstallPath=/opt/q8md\n";
    std::ofstream(dir + "/b") << "InstallPath=/srv/q8";  // no line end: the last character stays
    EXPECT_EQ(q8scan::CConfig(dir + "/a").GetInstallPath(), "/opt/q8md");
    EXPECT_EQ(q8scan::CConfig(dir + "/b").GetInstallPath(), "/srv/q8");
    // A missing file leaves InstallPath empty.
    EXPECT_EQ(q8scan::CConfig(dir + "/none").GetInstallPath(), "");
    // Only a folder named by its absolute path is an install folder.
    struct Case {
        std::string text, problem;
    };
    // Each case writes a new file and expects the exact problem text; a folder given by its
    // absolute path gives none.
    const Case cases[] = {
        {"UserName=x\n", "InstallPath is not set"},
        {"InstallPath=\n", "InstallPath is empty"},
        {"InstallPath=opt/q8md\n", "InstallPath opt/q8md is not an absolute path"},
        {"InstallPath=" + dir + "/missing\n", "InstallPath " + dir + "/missing is not a directory"},
        {"InstallPath=" + dir + "\n", ""},
    };
    for (const Case& c : cases) {
        // trunc overwrites the previous case's content.
        std::ofstream(dir + "/c", std::ios::trunc) << c.text;
        EXPECT_EQ(c.problem, q8scan::CConfig(dir + "/c").InstallPathProblem()) << c.text;
    }
    fs::remove_all(dir);
}

TEST(ScannerEngine, OptionSettersRefuseWithoutCallingTheEngine) {
    // Each refusal below has to happen before the engine is called, or the test crashes.
    SOxaApi api{};  // any engine call would crash
    q8scan::CEngine engine(nullptr, api);
    CConsoleCapture console;
    EXPECT_EQ(engine.SetBitOption("OPTION_BIT_SCAN_EXTS_ALL", 2), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(engine.SetIntOption("OPTION_INT_MESSAGE_LOCALE", -999), ERR_OXA_INVALID_PARAM);
    // An empty string returns success and prints nothing.
    EXPECT_EQ(engine.SetStrOption("OPTION_STRING_EXTS_EXCLUDE", ""), 0u);
    // An unknown name fails at the lookup, which is the only thing printed.
    EXPECT_EQ(engine.SetBitOption("OPTION_BIT_NONE", 1), ERR_OXA_FAILED);
    EXPECT_EQ(console.Text(), "GetOptionID [OPTION_BIT_NONE] ErrCode=[32100000]\n");
}

}  // namespace
