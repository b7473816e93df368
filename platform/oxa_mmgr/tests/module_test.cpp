// The module bound through its import table: lifecycle, the event order of a
// scan, cleaning, stop and resume, and engines on several threads.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "common/unique_fd.h"
#include "platform/oxa_mmgr/read_ahead.h"
#include "platform/oxa_mmgr/tests/client_records.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm_test;

namespace {

// Signature data in the engine's format: header lines, then one "signature =" line per detection.
// Matching the RESULT lines the tests expect, its fields are name | code | type | clean attributes
// | clean method | pattern. The method field sets what CbHowToClean reports: 1 for Test-Uncurable,
// 3 for Test-Notified, 2 for Test-Repair. The cleaning tests choose a pattern by the method they
// need.
const char* const kSignatureData =
    "version = 3.2.1.0\nbuild = 42\ndate = 2026.12.13.5\n"
    // "UNCURABLE-TEST-PATTERN"
    "signature = Test-Uncurable | 0x24000010 | 0x24000000 | 0 | 1 | hex:554e43555241424c452d544553542d5041545445524e\n"
    // "NOTIFIED-TEST-PATTERN"
    "signature = Test-Notified | 0x23000020 | 0x23000000 | 0x200 | 3 | hex:4e4f5449464945442d544553542d5041545445524e\n"
    // "REPAIR-TEST-PATTERN"
    "signature = Test-Repair | 0x22000030 | 0x22000000 | 0x100 | 2 | hex:5245504149522d544553542d5041545445524e\n";

// An engine folder in a temporary directory that always holds the signature data above, and holds
// oxa_mmgr.cfg only when a configuration string is given. Tests that change helpers or listing
// sizes pass lines such as "read_ahead_threads = 4\n".
struct SEngineDir {
    CTempDir dir;
    explicit SEngineDir(const std::string& config = "") {
        WriteFile(dir / "oxa_sig.dat", kSignatureData);
        if (!config.empty()) WriteFile(dir / "oxa_mmgr.cfg", config);
    }
};

// Records every event as a line (paths relative to the scanned root) and answers
// through a policy.
class CRecorder {
public:
    // What a policy sees of each event. object and top are relative paths, equal unless the object
    // is inside an archive, where top is the outermost file. detected is set only for a detecting
    // scan result. method carries the clean method of a detection or of a clean request or result.
    // Other events leave both at their defaults.
    struct SEvent {
        uint32_t id;
        std::string object, top;
        bool detected = false;
        uint32_t method = 0;
    };
    using Policy = std::function<TResult(const SEvent&)>;

    // Keeps a reference to the module, which must outlive the recorder, and the root that Rel
    // strips from paths.
    CRecorder(const CModule& m, std::string root) : m_m(m), m_root(std::move(root)) {}
    // Every event line except progress, in arrival order. The golden comparisons read it, and so
    // do the stop tests, which rely on the stopping event being the last line.
    std::vector<std::string> lines;
    // Every event as lines has it, and the objects asked about while they
    // were read ("PROGRESS <object>": when depends on the machine's speed,
    // so lines leaves them out), in order.
    std::vector<std::string> ordered;
    // Picks the callback's answer for each event; left empty, every event is answered 0 and the
    // scan runs on.
    Policy policy;

    // The plain function registered with SetEngineCallback. The engine passes back the pointer set
    // by SetEngineUserData, which must be this CRecorder for the cast to hold.
    static TResult Callback(uint32_t id, TCallbackHandle cb, TCallbackData data, void* user) {
        return static_cast<CRecorder*>(user)->On(id, cb, data);
    }

private:
    // Puts an engine path in the form the expected logs use. The root becomes ".", and a path
    // under it loses the root and the slash; anything else stays whole, including a path that only
    // shares the root's first characters. With root "/t", "/t/c_dir/inner.txt" gives
    // "c_dir/inner.txt", while "/tx/a" is kept because the prefix test includes the slash.
    std::string Rel(const char* p) const {
        std::string s = p ? p : "(null)";
        if (s == m_root) return ".";
        if (s.rfind(m_root + "/", 0) == 0) return s.substr(m_root.size() + 1);
        return s;
    }

    // Reads the path record under data key 4, builds a line from the event id, fills an SEvent and
    // hands it to the policy. Scan results and clean events also read the result record (key 0),
    // the clean record (key 8) and the detection getters on cb.
    TResult On(uint32_t id, TCallbackHandle cb, TCallbackData data, void* = nullptr) {
        void* p = nullptr;
        SEvent ev{id, "", "", false, 0};
        // How far a long read got: when it comes depends on the machine's
        // speed, so it is answered but not recorded.
        if (id == kCbReadProgress) {
            // The record's own id field must also be 4 before it is treated as an SPathRec; if
            // not, the progress line is kept with an empty object.
            if (m_m.CbGetCallbackData()(data, 4, &p) == 0 && static_cast<SPathRec*>(p)->id == 4)
                ev.object = Rel(static_cast<SPathRec*>(p)->objectPath);
            ordered.push_back("PROGRESS " + ev.object);
            // Progress goes to ordered only, never to lines, so logs compared through lines do not
            // depend on how long reads take.
            return policy ? policy(ev) : 0;
        }
        std::string line;
        // The || stops before the cast when the lookup fails, so a missing record is never read.
        // An event without a path record is logged as "NO PATH" and answered 0 without asking the
        // policy.
        if (m_m.CbGetCallbackData()(data, 4, &p) != 0 || static_cast<SPathRec*>(p)->id != 4) {
            lines.push_back("NO PATH");
            return 0;
        }
        auto* path = static_cast<SPathRec*>(p);
        ev.object = Rel(path->objectPath);
        ev.top = Rel(path->topPath);
        // The top is added only for objects inside another object. "f_archive.tar/m1.txt" with top
        // "f_archive.tar" gives "f_archive.tar/m1.txt @f_archive.tar"; a plain file, whose object
        // and top are equal, gives its name alone.
        std::string where = ev.object + (ev.object != ev.top ? " @" + ev.top : "");
        switch (id) {
            case kCbBeginDir: line = "BEGIN_DIR " + where; break;
            case kCbEndDir: line = "END_DIR " + where; break;
            case kCbBeginEntry: line = "BEGIN_ENTRY " + where; break;
            case kCbEndEntry: line = "END_ENTRY " + where; break;
            // Any result but OXA_RESULT_DETECTED prints as " clean" when it is 0. Otherwise it
            // prints as " error" plus eight hex digits, the form that kLimitError and kReadError
            // below match.
            case kCbScanResult: {
                void* r = nullptr;
                EXPECT_EQ(m_m.CbGetCallbackData()(data, 0, &r), 0u);
                auto* res = static_cast<SResultRec*>(r);
                if (res->result != OXA_RESULT_DETECTED) {
                    char code[32];
                    std::snprintf(code, sizeof code, " error 0x%08x", res->result);
                    line = "RESULT " + where + (res->result == 0 ? std::string(" clean") : std::string(code));
                    break;
                }
                // Every detection getter on the callback handle must succeed, and CbGetCleanStatus
                // must report the same attributes and method as the separate getters, so the two
                // routes cannot disagree unseen.
                char name[100] = {};
                uint32_t code = 0, type = 0, attrs = 0, method = 0, a2 = 0, m2 = 0;
                EXPECT_EQ(m_m.CbGetDetectedName()(cb, name, sizeof name), 0u);
                EXPECT_EQ(m_m.CbGetDetectedCodeNum()(cb, &code), 0u);
                EXPECT_EQ(m_m.CbGetDetectedType()(cb, &type), 0u);
                EXPECT_EQ(m_m.CbGetCleanAttributes()(cb, &attrs), 0u);
                EXPECT_EQ(m_m.CbHowToClean()(cb, &method), 0u);
                EXPECT_EQ(m_m.CbGetCleanStatus()(cb, &a2, &m2), 0u);
                EXPECT_EQ(a2, attrs);
                EXPECT_EQ(m2, method);
                char hex[96];
                // Code and type print as eight hex digits, attributes as plain hex and the method
                // in decimal. Test-Uncurable, with attributes 0 and method 1, prints as
                // "0x24000010 0x24000000 0x0 1".
                std::snprintf(hex, sizeof hex, " 0x%08x 0x%08x 0x%x %u", code, type, attrs, method);
                line = "RESULT " + where + " DETECTED " + name + hex;
                ev.detected = true;
                ev.method = method;
                break;
            }
            // Both clean events carry a clean record under key 8 and a result record under key 0.
            // Both values go into the line, so the cleaning tests check the request's result and
            // the final outcome separately.
            case kCbCleanRequest:
            case kCbCleanResult: {
                void* c = nullptr;
                void* r = nullptr;
                EXPECT_EQ(m_m.CbGetCallbackData()(data, 8, &c), 0u);
                EXPECT_EQ(m_m.CbGetCallbackData()(data, 0, &r), 0u);
                char text[96];
                std::snprintf(text, sizeof text, " method=%u result=0x%08x", static_cast<SCleanRec*>(c)->method,
                              static_cast<SResultRec*>(r)->result);
                line = std::string(id == kCbCleanRequest ? "CLEAN_REQUEST " : "CLEAN_RESULT ") + where + text;
                ev.method = static_cast<SCleanRec*>(c)->method;
                break;
            }
            // An id no case handles still becomes a line, so it breaks any exact comparison
            // instead of passing unseen.
            default: line = "UNKNOWN " + std::to_string(id);
        }
        lines.push_back(line);
        ordered.push_back(line);
        // The line is stored before the policy answers. When the answer is a stop, the stopping
        // event is already the last line, which StoppedRun and the resume comparisons count on.
        return policy ? policy(ev) : 0;
    }

    const CModule& m_m;
    std::string m_root;
};

// One engine of a loaded module with a recorder registered.
class CClient {
public:
    // Sets up one engine in a fixed order: thread init, engine, option set, the receive-all bit as
    // asked, the set assigned to the engine, then the recorder's callback and user data under
    // kDefaultKey. rec is built in the initializer list, so its address is valid when registered.
    // With receiveAll false, a clean object gives begin and end events but no RESULT line.
    CClient(CModule& m, const std::string& root, bool receiveAll = true) : m_m(m), rec(m, root) {
        EXPECT_EQ(m.InitThread(), 0u);
        EXPECT_EQ(m.CreateEngine()(0, &engine), 0u);
        EXPECT_EQ(m.CreateOption()(&option), 0u);
        EXPECT_EQ(m.SetOptionBit()(option, OPTION_BIT_RECEIVE_ALL_RESULT, receiveAll ? 1 : 0), 0u);
        EXPECT_EQ(m.AssignOption()(option, engine), 0u);
        EXPECT_EQ(m.SetEngineCallback()(engine, kDefaultKey, &CRecorder::Callback), 0u);
        EXPECT_EQ(m.SetEngineUserData()(engine, kDefaultKey, &rec), 0u);
    }
    // Undoes the constructor: the engine before its option set, then FiniThread. The thread test
    // keeps each client inside the thread that made it, so InitThread and FiniThread run on the
    // same thread.
    ~CClient() {
        EXPECT_EQ(m_m.DestroyEngine()(engine), 0u);
        EXPECT_EQ(m_m.DestroyOption()(option), 0u);
        EXPECT_EQ(m_m.FiniThread(), 0u);
    }
    // A direct scan of one path: parameter kind 2, with no traverse handle.
    TResult Scan(const std::string& path) {
        STScanParam param{2, nullptr};
        return m_m.ScanA()(engine, path.c_str(), &param);
    }
    // A scan driven by a traverse handle: kind 1100 carries the handle, whose roots and saved
    // position decide what is walked. The name string goes in the path argument.
    TResult ScanTraverse(TTraverseHandle t) {
        STScanParam param{1100, t};
        return m_m.ScanA()(engine, "Target_Traverse", &param);
    }

    CModule& m_m;
    TEngineHandle engine = nullptr;
    TOptionHandle option = nullptr;
    CRecorder rec;
};

// Loads the module twice in a row on one folder. Each round checks that required imports are bound
// and optional ones left null, that a second Initialize is refused, that version and date come
// from the data file's header, that Finalize makes Version fail, and that the same CModule takes
// Initialize again.
TEST(Module, BindsEveryRequiredEntryAndReinitialises) {
    SEngineDir ed;
    for (int round = 0; round < 2; ++round) {
        CModule m;
        ASSERT_TRUE(m.Loaded());
        ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
        for (int i = 0; i < OXA_IMPORT_COUNT; ++i) {
            if (m.Table()[i].optional) {
                EXPECT_EQ(m.SlotAt(i), nullptr) << m.Table()[i].name;
            } else {
                EXPECT_NE(m.SlotAt(i), nullptr) << m.Table()[i].name;
            }
        }
        EXPECT_EQ(m.Initialize(ed.dir.Path()), ERR_OXA_ALREADY_INITIALIZED);
        STEngineVersion v{};
        STEngineDate d{};
        ASSERT_EQ(m.Version(&v), 0u);
        ASSERT_EQ(m.Date(&d), 0u);
        EXPECT_EQ((std::vector<int>{v.w3, v.w2, v.w1, v.w0, static_cast<int>(v.build)}), (std::vector<int>{3, 2, 1, 0, 42}));
        // The date header is split the same way, into its four dot-separated parts in header
        // order.
        EXPECT_EQ((std::vector<int>{d.year, d.month, d.day, d.number}), (std::vector<int>{2026, 12, 13, 5}));
        // The process-wide option set, as liboxa_main sets it right after initialising.
        EXPECT_EQ(m.SetOptionBit()(nullptr, 0, 0), 0u);
        // ApplyUpdate is refused while Update succeeds on unchanged data;
        // UpdateModulesReloadsTheSignatureData covers what Update does with new data.
        EXPECT_EQ(m.ApplyUpdate(), ERR_OXA_NOT_SUPPORTED);
        EXPECT_EQ(m.Update(), 0u);
        EXPECT_EQ(m.Finalize(), 0u);
        EXPECT_EQ(m.Version(&v), ERR_OXA_NOT_INITIALIZED);
        // After Finalize the same object takes Initialize again; each round's module then goes out
        // of scope still initialised.
        ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u) << "initialise again after finalising";
    }
}

// An import table is refused whole when it names an unknown id or has a null slot, and every kind
// of damaged engine folder makes initialisation fail; an empty folder still initialises.
TEST(Module, RefusesBadTablesAndBadEngineFiles) {
    SEngineDir ed;
    {
        CModule m;
        STImportEntry* t = m.Table();
        // Slot 0 must stay null afterwards, which shows no slot was bound before the unknown id
        // was met.
        t[5].id = 29999;  // a required function the engine does not have
        EXPECT_EQ(m.Initialize(ed.dir.Path()), ERR_OXA_NOT_SUPPORTED);
        EXPECT_EQ(m.SlotAt(0), nullptr) << "a refused table is left untouched";
        // With the id put back, the null slot is the only damage left, so the INVALID_PARAM that
        // follows comes from it alone.
        t[5].id = 20005;
        t[7].slot = nullptr;
        EXPECT_EQ(m.Initialize(ed.dir.Path()), ERR_OXA_INVALID_PARAM);
    }
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
    } cases[] = {
        {"malformed signature data", [](const std::string& d) { WriteFile(d + "/oxa_sig.dat", "signature = x\n"); }},
        {"group-writable signature data", [](const std::string& d) { chmod((d + "/oxa_sig.dat").c_str(), 0664); }},
        {"bad configuration", [](const std::string& d) { WriteFile(d + "/oxa_mmgr.cfg", "test_scan_delay_ms = x\n"); }},
        {"world-writable configuration",
         [](const std::string& d) { WriteFile(d + "/oxa_mmgr.cfg", "test_scan_delay_ms = 1\n", 0666); }},
    };
    // Every case damages its own new folder, so no damage carries into the next case; the group-
    // and world-writable cases show that file modes alone make initialisation fail.
    for (const Case& c : cases) {
        SEngineDir bad;
        c.damage(bad.dir.Path());
        CModule m;
        EXPECT_NE(m.Initialize(bad.dir.Path()), 0u) << c.what;
    }
    CTempDir empty;  // no files at all: the built-in detection alone
    CModule m;
    EXPECT_EQ(m.Initialize(empty.Path()), 0u);
}

// The engine never runs without the signature data it is given: a data file
// its configuration names must be there, readable, not empty and with its
// version header. Only an engine folder that names none and has none runs on
// the built-in detection alone.
TEST(Module, RunsOnlyWithTheSignatureDataItIsGiven) {
    // Names zz_sig.dat as the signature file; the cases check that the named file is the one read
    // and that it must be valid.
    const std::string named = "[common]\nsignature_file = zz_sig.dat\n";
    const std::string good = std::string(kSignatureData);
    // One engine folder per case. config, when not empty, is written as oxa_mmgr.cfg; data
    // creates, empties or replaces the signature file; loads says whether Initialize must succeed.
    // Every refusal must be ERR_OXA_FAILED.
    struct Case {
        const char* what;
        std::string config;  // empty: no configuration file
        std::function<void(const std::string& dir)> data;
        bool loads;
    } cases[] = {
        {"named and good", named, [&](const std::string& d) { WriteFile(d + "/zz_sig.dat", good); }, true},
        {"named and missing", named, [](const std::string&) {}, false},
        {"named and empty", named, [](const std::string& d) { WriteFile(d + "/zz_sig.dat", ""); }, false},
        {"named, without a version header", named,
         [&](const std::string& d) { WriteFile(d + "/zz_sig.dat", good.substr(good.find("signature ="))); }, false},
        {"named, a folder", named, [](const std::string& d) { fs::create_directory(d + "/zz_sig.dat"); }, false},
        {"named, the default name, missing", "signature_file = oxa_sig.dat\n", [](const std::string&) {}, false},
        {"none named, none there", "", [](const std::string&) {}, true},
        {"a configuration without the key, none there", "[unix]\ntest_scan_delay_ms = 0\n",
         [](const std::string&) {}, true},
        {"none named, the default file empty", "", [](const std::string& d) { WriteFile(d + "/oxa_sig.dat", ""); },
         false},
    };
    // The init log off: this process must not write to the machine's shared log.
    STOptionRecord noInitLog{OXA_RECORD_INITLOG, 0};
    // Initialize takes this array of option records, ended by nullptr.
    STOptionRecord* records[] = {&noInitLog, nullptr};
    auto has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // One tree serves every case: EICAR for the built-in detection, and marked.bin for a signature
    // that only the data file defines.
    CTempDir tree;
    WriteFile(tree / "eicar.com", Eicar());
    WriteFile(tree / "marked.bin", "..UNCURABLE-TEST-PATTERN..");
    for (const Case& c : cases) {
        CTempDir dir;
        if (!c.config.empty()) WriteFile(dir / "oxa_mmgr.cfg", c.config);
        c.data(dir.Path());
        CModule m;
        const TResult r = m.Initialize(dir.Path(), records);
        if (!c.loads) {
            EXPECT_EQ(r, ERR_OXA_FAILED) << c.what;
            continue;
        }
        ASSERT_EQ(r, 0u) << c.what;
        // Receive-all is off, so only detections give RESULT lines and the has() checks see
        // detections alone.
        CClient client(m, tree.Path(), false);
        ASSERT_EQ(client.Scan(tree / "eicar.com"), 0u) << c.what;
        ASSERT_EQ(client.Scan(tree / "marked.bin"), 0u) << c.what;
        EXPECT_TRUE(has(client.rec.lines, "RESULT eicar.com DETECTED EICAR-Test-File 0x22000001 0x22000000 0x200 1"))
            << c.what;
        // The data file's signature only when there is one.
        const bool withData = c.config == named;
        EXPECT_EQ(has(client.rec.lines, "RESULT marked.bin DETECTED Test-Uncurable 0x24000010 0x24000000 0x0 1"),
                  withData)
            << c.what;
        STEngineVersion v{};
        ASSERT_EQ(m.Version(&v), 0u);
        // Without a data file the version must still be readable, but its value is not checked.
        if (withData) {
            EXPECT_EQ((std::vector<int>{v.w3, v.w2, v.w1, v.w0, static_cast<int>(v.build)}),
                      (std::vector<int>{3, 2, 1, 0, 42}))
                << c.what;
        }
    }
}

TEST(Module, BuildTreeEngineDirectoryWithPackedFiles) {
    CModule m;
    ASSERT_EQ(m.Initialize(OXA_MMGR_ENGINE_DIR), 0u);
    STEngineVersion v{};
    STEngineDate d{};
    ASSERT_EQ(m.Version(&v), 0u);
    ASSERT_EQ(m.Date(&d), 0u);
    EXPECT_EQ((std::vector<int>{v.w3, v.w2, v.w1, v.w0, static_cast<int>(v.build)}), (std::vector<int>{1, 0, 0, 0, 1}));
    EXPECT_EQ((std::vector<int>{d.year, d.month, d.day, d.number}), (std::vector<int>{2026, 12, 13, 1}));
    CTempDir tree;
    WriteFile(tree / "eicar.com", Eicar());
    CClient c(m, tree.Path());
    ASSERT_EQ(c.Scan(tree / "eicar.com"), 0u);
    EXPECT_EQ(c.rec.lines, (std::vector<std::string>{
                               "BEGIN_ENTRY eicar.com",
                               "RESULT eicar.com DETECTED EICAR-Test-File 0x22000001 0x22000000 0x200 1",
                               "END_ENTRY eicar.com"}));
}

// The tree of the golden event log.
void MakeTree(const std::string& root) {
    // Builds the tree behind the golden log. The a_ to g_ prefixes fix the sorted order of its
    // entries: a clean file, EICAR, a folder with an empty subfolder, a link to that folder, a
    // FIFO, a tar holding a nested tar and a member whose name climbs out, and a file with the
    // Test-Uncurable pattern.
    WriteFile(root + "/a_clean.txt", "nothing to see\n");
    WriteFile(root + "/b_eicar.com", Eicar());
    WriteFile(root + "/c_dir/inner.txt", "inner\n");
    fs::create_directories(root + "/c_dir/empty");
    // A relative link, resolved beside itself, so d_link points at c_dir. The golden log shows it
    // begun and ended as a folder with none of c_dir's entries.
    ASSERT_EQ(symlink("c_dir", (root + "/d_link").c_str()), 0);
    // The FIFO gives no event at all in the golden log.
    ASSERT_EQ(mkfifo((root + "/e_fifo").c_str(), 0600), 0);
    std::string nested = CTarBuilder().File("n_clean.txt", "clean").File("n_eicar.com", Eicar()).Finish();
    // The members are stored in this order, not sorted, and the golden log lists them the same
    // way, so members come in stored order.
    WriteFile(root + "/f_archive.tar", CTarBuilder()
                                           .File("m1.txt", "member one")
                                           .File("sub/eicar1.com", Eicar())
                                           .File("../escape.com", Eicar())
                                           .File("nested.tar", nested)
                                           .File("sub/eicar2.com", Eicar())
                                           .Finish());
    WriteFile(root + "/g_uncurable.bin", "header UNCURABLE-TEST-PATTERN trailer");
}

TEST(Module, GoldenEventLogOfATree) {
    SEngineDir ed;
    CTempDir tree;
    MakeTree(tree.Path());
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path());
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    // Read against MakeTree: entries of a folder come sorted between its BEGIN_DIR and END_DIR,
    // and each file has one RESULT between BEGIN_ENTRY and END_ENTRY. An archive's own RESULT
    // comes before its members' events. It carries a type of its own with zero attributes and
    // method, and its members show the archive as their top.
    const std::vector<std::string> golden = {
        "BEGIN_DIR .",
        "BEGIN_ENTRY a_clean.txt",
        "RESULT a_clean.txt clean",
        "END_ENTRY a_clean.txt",
        "BEGIN_ENTRY b_eicar.com",
        "RESULT b_eicar.com DETECTED EICAR-Test-File 0x22000001 0x22000000 0x200 1",
        "END_ENTRY b_eicar.com",
        "BEGIN_DIR c_dir",
        "BEGIN_DIR c_dir/empty",
        "END_DIR c_dir/empty",
        "BEGIN_ENTRY c_dir/inner.txt",
        "RESULT c_dir/inner.txt clean",
        "END_ENTRY c_dir/inner.txt",
        "END_DIR c_dir",
        "BEGIN_DIR d_link",
        "END_DIR d_link",
        "BEGIN_ENTRY f_archive.tar",
        "RESULT f_archive.tar DETECTED EICAR-Test-File 0x22000001 0x62000000 0x0 0",
        "BEGIN_ENTRY f_archive.tar/m1.txt @f_archive.tar",
        "RESULT f_archive.tar/m1.txt @f_archive.tar clean",
        "END_ENTRY f_archive.tar/m1.txt @f_archive.tar",
        "BEGIN_ENTRY f_archive.tar/sub/eicar1.com @f_archive.tar",
        "RESULT f_archive.tar/sub/eicar1.com @f_archive.tar DETECTED EICAR-Test-File 0x22000001 0x22000000 0x200 1",
        "END_ENTRY f_archive.tar/sub/eicar1.com @f_archive.tar",
        // A name that climbs out is scanned and shown inside its archive.
        "BEGIN_ENTRY f_archive.tar/%2E%2E/escape.com @f_archive.tar",
        "RESULT f_archive.tar/%2E%2E/escape.com @f_archive.tar DETECTED EICAR-Test-File 0x22000001 0x22000000 0x200 1",
        "END_ENTRY f_archive.tar/%2E%2E/escape.com @f_archive.tar",
        "BEGIN_ENTRY f_archive.tar/nested.tar @f_archive.tar",
        "RESULT f_archive.tar/nested.tar @f_archive.tar DETECTED EICAR-Test-File 0x22000001 0x62000000 0x0 0",
        "BEGIN_ENTRY f_archive.tar/nested.tar/n_clean.txt @f_archive.tar",
        "RESULT f_archive.tar/nested.tar/n_clean.txt @f_archive.tar clean",
        "END_ENTRY f_archive.tar/nested.tar/n_clean.txt @f_archive.tar",
        "BEGIN_ENTRY f_archive.tar/nested.tar/n_eicar.com @f_archive.tar",
        "RESULT f_archive.tar/nested.tar/n_eicar.com @f_archive.tar DETECTED EICAR-Test-File 0x22000001 0x22000000 0x200 1",
        "END_ENTRY f_archive.tar/nested.tar/n_eicar.com @f_archive.tar",
        "END_ENTRY f_archive.tar/nested.tar @f_archive.tar",
        "BEGIN_ENTRY f_archive.tar/sub/eicar2.com @f_archive.tar",
        "RESULT f_archive.tar/sub/eicar2.com @f_archive.tar DETECTED EICAR-Test-File 0x22000001 0x22000000 0x200 1",
        "END_ENTRY f_archive.tar/sub/eicar2.com @f_archive.tar",
        "END_ENTRY f_archive.tar",
        "BEGIN_ENTRY g_uncurable.bin",
        "RESULT g_uncurable.bin DETECTED Test-Uncurable 0x24000010 0x24000000 0x0 1",
        "END_ENTRY g_uncurable.bin",
        "END_DIR .",
    };
    EXPECT_EQ(c.rec.lines, golden);
}

// With receive-all off, the same tree gives RESULT lines only for detections, in walk order: the
// archives and members holding EICAR, and the Test-Uncurable file.
TEST(Module, ResultsOnlyForDetectionsWithoutTheReceiveAllBit) {
    SEngineDir ed;
    CTempDir tree;
    MakeTree(tree.Path());
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path(), false);
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    std::vector<std::string> results;
    for (const std::string& l : c.rec.lines)
        if (l.rfind("RESULT ", 0) == 0) results.push_back(l.substr(0, l.find(" DETECTED")));
    EXPECT_EQ(results, (std::vector<std::string>{"RESULT b_eicar.com", "RESULT f_archive.tar",
                                                 "RESULT f_archive.tar/sub/eicar1.com @f_archive.tar",
                                                 "RESULT f_archive.tar/%2E%2E/escape.com @f_archive.tar",
                                                 "RESULT f_archive.tar/nested.tar @f_archive.tar",
                                                 "RESULT f_archive.tar/nested.tar/n_eicar.com @f_archive.tar",
                                                 "RESULT f_archive.tar/sub/eicar2.com @f_archive.tar",
                                                 "RESULT g_uncurable.bin"}));
}

// The three skip answers hit a different kind of object each: a folder at its begin, an archive
// nested in another, and a plain file.
TEST(Module, SkipAnswersLeaveOutWhatTheyName) {
    SEngineDir ed;
    CTempDir tree;
    MakeTree(tree.Path());
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path());
    c.rec.policy = [](const CRecorder::SEvent& e) -> TResult {
        if (e.id == kCbBeginDir && e.object == "c_dir") return ERR_OXA_CB_SKIP;
        if (e.id == kCbBeginEntry && e.object == "f_archive.tar/nested.tar") return ERR_OXA_CB_SKIP;
        if (e.id == kCbBeginEntry && e.object == "a_clean.txt") return ERR_OXA_CB_SKIP;
        return 0;
    };
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    // Counts lines that contain the text anywhere. " c_dir" matches the folder and every path
    // below it, so a count of 1 shows the skipped BEGIN_DIR was its only event: no END_DIR and
    // nothing under it.
    auto count = [&](const std::string& prefix) {
        return std::count_if(c.rec.lines.begin(), c.rec.lines.end(),
                             [&](const std::string& l) { return l.find(prefix) != std::string::npos; });
    };
    EXPECT_EQ(count(" c_dir"), 1) << "only the skipped BEGIN_DIR";
    EXPECT_EQ(count("f_archive.tar/nested.tar"), 1) << "only the skipped BEGIN_ENTRY";
    // The skipped file gets neither a RESULT nor an END_ENTRY.
    EXPECT_EQ(count(" a_clean.txt"), 1);
    // BEGIN, RESULT and END of a member stored after the skipped nested.tar show that the skip
    // ended that one member and not its archive.
    EXPECT_EQ(count("f_archive.tar/sub/eicar2.com"), 3) << "the rest of the archive goes on";
}

// Files longer than the walk reads itself are read ahead by helpers as
// shorter ones are; the client hears of each in order (its begin event, the
// progress of its read while the walk waits for it, its result, its end),
// and a skip answered while one is read (by the walk, or by a helper while
// the walk waits or reads another) ends that file alone, reported not
// scanned. (Whether a read lasts long enough to be asked about depends on the
// machine: what was answered is checked, not whether it was asked.)
TEST(Module, LongFilesAreReadAheadAndAskedAboutInOrder) {
    // Twenty small files and four large tars in one folder, so the walk meets both files it reads
    // itself and files read ahead by helpers. Every progress event is answered with a skip. The
    // check goes over ordered, where progress events are kept.
    SEngineDir ed;
    CTempDir tree;
    for (int i = 0; i < 20; ++i) WriteFile(tree / ("s" + std::to_string(100 + i) + ".txt"), "small file\n");
    // Tars of many members, longer than the walk reads itself: each takes a
    // while to read.
    CTarBuilder t;
    // Thirty thousand empty members give the archive bulk and many records, and the 2 MiB filler
    // (2u << 20) adds more. The ASSERT_GT confirms the result passes 16 MiB (16u << 20) rather
    // than relying on the member count.
    for (int i = 0; i < 30000; ++i) t.File("m" + std::to_string(i), "");
    t.File("fill.bin", std::string(2u << 20, 'b'));
    const std::string big = t.Finish();
    ASSERT_GT(big.size(), 16u << 20);
    for (int i = 0; i < 4; ++i) WriteFile(tree / ("l" + std::to_string(i) + ".bin"), big);
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path());
    // Every file asked about is skipped.
    std::set<std::string> skipped;
    // Only progress events are answered with a skip. The name asked about is kept because whether
    // a file is asked about at all depends on timing.
    c.rec.policy = [&](const CRecorder::SEvent& e) -> TResult {
        if (e.id != kCbReadProgress) return 0;
        skipped.insert(e.object);
        return ERR_OXA_CB_SKIP;
    };
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    // Per file: BEGIN_ENTRY, any PROGRESS, one RESULT, END_ENTRY, in order,
    // and no event of another file in between (its members' events are
    // below it).
    std::map<std::string, std::string> results;
    // The top-level file whose BEGIN_ENTRY has been seen and whose END_ENTRY has not; empty
    // between files.
    std::string open;
    for (const std::string& l : c.rec.ordered) {
        // Member events, marked by " @", must belong to the open file. They are otherwise skipped,
        // so they never open or close a file here.
        if (l.find(" @") != std::string::npos) {
            EXPECT_NE(open, "") << l;
            EXPECT_NE(l.find(" @" + open), std::string::npos) << l;
            continue;
        }
        if (l.rfind("BEGIN_ENTRY ", 0) == 0) {
            EXPECT_EQ(open, "") << l;
            open = l.substr(12);
        } else if (l.rfind("PROGRESS ", 0) == 0) {
            EXPECT_EQ(l.substr(9), open) << "asked about a file outside its begin and end";
        } else if (l.rfind("RESULT ", 0) == 0) {
            const std::string rest = l.substr(7);
            EXPECT_EQ(rest.substr(0, open.size()), open) << l;
            // Keeps what follows the name, such as " clean" or the error text, keyed by file.
            results[open] = rest.substr(open.size());
        } else if (l.rfind("END_ENTRY ", 0) == 0) {
            EXPECT_EQ(l.substr(10), open);
            open.clear();
        }
    }
    // 24 counts the 20 small files and the 4 large ones, each giving a top-level RESULT since
    // receive-all is on.
    EXPECT_EQ(results.size(), 24u);
    for (int i = 0; i < 4; ++i) {
        const std::string name = "l" + std::to_string(i) + ".bin";
        // A large file that was asked about and skipped must report the same error text as
        // kLimitError below. One never asked about must come out clean, since its members are
        // empty or filler.
        if (skipped.count(name) != 0) EXPECT_EQ(results[name], " error 0x3210001c") << name;
        else EXPECT_EQ(results[name], " clean") << name;
    }
}

// Targets that give no events. A missing path and a path below a FIFO are refused with
// ERR_OXA_TARGET_NOT_EXIST, a FIFO itself is accepted with 0, and a null path or engine is refused
// as INVALID_PARAM. The last check shows none of them reached the recorder.
TEST(Module, TargetsThatAreNotScanned) {
    SEngineDir ed;
    CTempDir tree;
    ASSERT_EQ(mkfifo((tree / "fifo").c_str(), 0600), 0);
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path());
    EXPECT_EQ(c.Scan(tree / "missing"), ERR_OXA_TARGET_NOT_EXIST);
    EXPECT_EQ(c.Scan(tree / "fifo"), 0u);
    EXPECT_EQ(c.Scan(tree / "fifo/below"), ERR_OXA_TARGET_NOT_EXIST);
    EXPECT_EQ(m.ScanA()(c.engine, nullptr, nullptr), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(m.ScanA()(nullptr, tree.Path().c_str(), nullptr), ERR_OXA_INVALID_PARAM);
    EXPECT_TRUE(c.rec.lines.empty());
}

// Three EICAR files that differ only in extension, so which ones are scanned shows how the all bit
// and the '/'-separated include and exclude lists combine.
TEST(Module, ExtensionFiltersAndExcludeList) {
    SEngineDir ed;
    CTempDir tree;
    WriteFile(tree / "a.com", Eicar());
    WriteFile(tree / "b.txt", Eicar());
    WriteFile(tree / "c.log", Eicar());
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    // Each case sets the all bit and both list strings. Where both strings are "__NULL__", the
    // outcome follows the all bit alone: all three files with it set, only a.com without it. An
    // include of "txt" adds b.txt to that.
    struct Case {
        uint32_t all;
        const char* include;
        const char* exclude;
        std::vector<std::string> scanned;
    } cases[] = {
        {1, "__NULL__", "__NULL__", {"a.com", "b.txt", "c.log"}},
        {1, "__NULL__", "log/txt", {"a.com"}},
        {0, "__NULL__", "__NULL__", {"a.com"}},
        {0, "txt", "__NULL__", {"a.com", "b.txt"}},
    };
    // A new client per case brings a new option set, so no strings carry over. The options change
    // after the set was assigned and still apply to the scan.
    for (const Case& k : cases) {
        CClient c(m, tree.Path());
        ASSERT_EQ(m.SetOptionBit()(c.option, OPTION_BIT_SCAN_EXTS_ALL, k.all), 0u);
        ASSERT_EQ(m.SetOptionStringA()(c.option, OPTION_STRING_EXTS_INCLUDE, k.include), 0u);
        ASSERT_EQ(m.SetOptionStringA()(c.option, OPTION_STRING_EXTS_EXCLUDE, k.exclude), 0u);
        ASSERT_EQ(c.Scan(tree.Path()), 0u);
        std::vector<std::string> scanned;
        for (const std::string& l : c.rec.lines)
            if (l.rfind("BEGIN_ENTRY ", 0) == 0) scanned.push_back(l.substr(12));
        // Names come from BEGIN_ENTRY lines and must match in walk order, which is sorted.
        EXPECT_EQ(scanned, k.scanned) << k.include << " / " << k.exclude;
    }
}

// Each case plants one detected file and drives the clean from the policy: a detection is answered
// with CLEAN, and the clean request may delete the file before answering. A 0 answer that leaves
// the file in place gives a different CLEAN_RESULT from a 0 answer with the file gone, so the
// outcome depends on both the answer and the file's presence.
TEST(Module, CleaningFlows) {
    SEngineDir ed;
    struct Case {
        const char* what;
        std::string content;
        TResult requestAnswer;
        bool clientDeletes;
        bool forceDelete;
        std::vector<std::string> cleanLines;
        bool fileRemains;
    } cases[] = {
        {"delete by the client", Eicar(), 0, true, false,
         {"CLEAN_REQUEST x.com method=1 result=0x00000000", "CLEAN_RESULT x.com method=1 result=0x00000000"}, false},
        {"client fails", Eicar(), ERR_OXA_CB_CLEAN_FAILED, false, false,
         {"CLEAN_REQUEST x.com method=1 result=0x00000000", "CLEAN_RESULT x.com method=1 result=0x02000000"}, true},
        {"client claims but file stays", Eicar(), 0, false, false,
         {"CLEAN_REQUEST x.com method=1 result=0x00000000", "CLEAN_RESULT x.com method=1 result=0x04000000"}, true},
        {"deletion notified: the engine deletes", "..NOTIFIED-TEST-PATTERN..", 0, false, false,
         {"CLEAN_REQUEST x.com method=3 result=0x00000000", "CLEAN_RESULT x.com method=3 result=0x00000000"}, false},
        {"method the client lacks", "REPAIR-TEST-PATTERN", ERR_OXA_CB_CLEAN_NOT_IMPLEMENTED, false, false,
         {"CLEAN_REQUEST x.com method=2 result=0x00000000", "CLEAN_RESULT x.com method=2 result=0x02000000"}, true},
        {"force delete turns repair into delete", "REPAIR-TEST-PATTERN", 0, true, true,
         {"CLEAN_REQUEST x.com method=1 result=0x00000000", "CLEAN_RESULT x.com method=1 result=0x00000000"}, false},
    };
    // One module serves every case; only the tree and the client are new each time.
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    for (const Case& k : cases) {
        CTempDir tree;
        const std::string file = tree / "x.com";
        WriteFile(file, k.content);
        CClient c(m, tree.Path());
        // Force delete is set per case after assignment; in the force case the request carries
        // method 1 instead of the pattern's method 2.
        ASSERT_EQ(m.SetOptionBit()(c.option, OPTION_BIT_FORCE_DELETE_TO_CLEAN, k.forceDelete ? 1 : 0), 0u);
        // Captures k and file by reference, which stay valid because the scan ends within this
        // pass of the loop.
        c.rec.policy = [&](const CRecorder::SEvent& e) -> TResult {
            if (e.id == kCbScanResult && e.detected) return ERR_OXA_CB_CLEAN;
            if (e.id == kCbCleanRequest) {
                if (k.clientDeletes) {
                    EXPECT_EQ(unlink(file.c_str()), 0);
                }
                return k.requestAnswer;
            }
            return 0;
        };
        ASSERT_EQ(c.Scan(file), 0u) << k.what;
        std::vector<std::string> clean;
        for (const std::string& l : c.rec.lines)
            if (l.rfind("CLEAN_", 0) == 0) clean.push_back(l);
        EXPECT_EQ(clean, k.cleanLines) << k.what;
        EXPECT_EQ(access(file.c_str(), F_OK) == 0, k.fileRemains) << k.what;
        // The clean events come before END_ENTRY: the entry ends only once its clean is done,
        // whatever the outcome.
        EXPECT_EQ(c.rec.lines.back(), "END_ENTRY x.com") << k.what;
    }
}

// Cleans two EICAR members of an uncompressed tar in place. The policy answers CLEAN only for
// objects inside the archive (object differs from top). The archive must lose exactly those
// members, keep its 0640 mode and leave no other file in the folder.
TEST(Module, CleaningAMemberRewritesTheArchiveWithoutIt) {
    SEngineDir ed;
    CTempDir tree;
    const std::string archive = tree / "pack.tar";
    // This member's path, 120 characters of folder plus "/bad.com", is longer than the 100-byte
    // name field of a basic tar header, so the clean is also tried on a member built by LongFile.
    WriteFile(archive, CTarBuilder()
                           .File("keep1.txt", "first")
                           .LongFile(std::string(120, 'l') + "/bad.com", Eicar())
                           .File("keep2.txt", "second")
                           .File("bad2.com", Eicar())
                           .Finish(),
              0640);
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path());
    c.rec.policy = [](const CRecorder::SEvent& e) -> TResult {
        return e.id == kCbScanResult && e.detected && e.object != e.top ? ERR_OXA_CB_CLEAN : 0;
    };
    ASSERT_EQ(c.Scan(archive), 0u);
    std::vector<std::string> clean;
    for (const std::string& l : c.rec.lines)
        if (l.rfind("CLEAN_", 0) == 0) clean.push_back(l.substr(0, l.find(' ')) + l.substr(l.find(" method")));
    EXPECT_EQ(clean, (std::vector<std::string>{"CLEAN_REQUEST method=3 result=0x01000000",
                                               "CLEAN_RESULT method=3 result=0x00000000",
                                               "CLEAN_REQUEST method=3 result=0x01000000",
                                               "CLEAN_RESULT method=3 result=0x00000000"}));
    // keep1.txt and keep2.txt stay, in their stored order.
    EXPECT_EQ(MemberNames(ReadFile(archive)), (std::vector<std::string>{"keep1.txt", "keep2.txt"}));
    struct stat st {};
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Only pack.tar is left in the folder: no working copy remains beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree.Path()), fs::directory_iterator()), 1) << "no temporary left";
}

// A member of an uncompressed tar is taken out in place only when that takes
// out every match of the file's own bytes: the bytes behind the archive's end
// are taken out like a member; a match elsewhere (in another member's header)
// leaves the archive to be cleaned as a whole, unchanged by the engine.
TEST(Module, MembersAreTakenOutInPlaceOnlyWhenThatTakesOutEveryMatch) {
    // Each case names a tar and says whether cleaning its members may rewrite it. In-place cases
    // must end with only the listed members and the closing 1024 zero bytes, with no EICAR or
    // pattern bytes left. The others must fail every member clean and leave the file byte for byte
    // as it was.
    SEngineDir ed;
    const std::string bad = "x REPAIR-TEST-PATTERN x";
    // The cases: the pattern in a member's data; EICAR after the archive's end; a member whose
    // name holds the pattern and whose data is EICAR, so taking it out removes both; the pattern
    // in a clean member's name; a pattern split across members. In the last, 501 'a's plus
    // "REPAIR-TEST" fill exactly one 512-byte data block, so the next header's name "-PATTERN"
    // completes it.
    struct Case {
        const char* name;
        std::string tar;
        std::vector<std::string> left;  // the members after the clean
        std::string after;              // what the file ends with after the clean
        bool inPlace;                   // false: every clean of a member fails, the file is unchanged
    } cases[] = {
        {"pattern_member.tar", CTarBuilder().File("keep.txt", "k").File("bad.bin", bad).File("also.txt", "a").Finish(),
         {"keep.txt", "also.txt"}, std::string(1024, '\0'), true},
        {"after_end.tar", CTarBuilder().File("keep.txt", "k").Finish() + Eicar(), {"keep.txt"},
         std::string(1024, '\0'), true},
        {"named_by_it.tar", CTarBuilder().File("REPAIR-TEST-PATTERN.com", Eicar()).File("keep.txt", "k").Finish(),
         {"keep.txt"}, std::string(1024, '\0'), true},
        {"pattern_in_a_clean_name.tar",
         CTarBuilder().File("REPAIR-TEST-PATTERN.txt", "plain").File("bad.com", Eicar()).Finish(), {}, "", false},
        {"pattern_across_members.tar",
         CTarBuilder().File("a.bin", std::string(501, 'a') + "REPAIR-TEST").File("-PATTERN", "p").File("bad.com", Eicar()).Finish(),
         {}, "", false},
    };
    for (const Case& c : cases) {
        CTempDir tree;
        const std::string archive = tree / c.name;
        WriteFile(archive, c.tar);
        CModule m;
        ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
        CClient client(m, tree.Path());
        client.rec.policy = [](const CRecorder::SEvent& e) -> TResult {
            return e.id == kCbScanResult && e.detected && e.object != e.top ? ERR_OXA_CB_CLEAN : 0;
        };
        ASSERT_EQ(client.Scan(archive), 0u) << c.name;
        std::vector<std::string> results;
        for (const std::string& l : client.rec.lines)
            if (l.rfind("CLEAN_RESULT", 0) == 0) results.push_back(l.substr(l.find(" method")));
        // Every case must give at least one CLEAN_RESULT, so the loop below never checks an empty
        // list.
        ASSERT_FALSE(results.empty()) << c.name;
        const std::string now = ReadFile(archive);
        for (const std::string& r : results)
            EXPECT_EQ(r, c.inPlace ? " method=3 result=0x00000000" : " method=3 result=0x01000000") << c.name;
        if (c.inPlace) {
            EXPECT_EQ(MemberNames(now), c.left) << c.name;
            // A tar closes with two 512-byte zero blocks, 1024 bytes. Even the case with bytes
            // after the end must be cut back to that close.
            EXPECT_EQ(now.substr(now.size() - c.after.size()), c.after) << c.name;
            EXPECT_EQ(now.find("EICAR"), std::string::npos) << c.name;
            EXPECT_EQ(now.find("REPAIR-TEST-PATTERN"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(now, c.tar) << c.name;
        }
    }
}

// --- stop and resume ---

void MakeHundred(const std::string& root) {
    // Four folders, d0 to d3, of 25 files each: 100 in all. Files whose number ends in 3 (f03,
    // f13, f23) hold EICAR, three per folder, and every other file's text includes its own name.
    // The stop tests count positions in this fixed sorted order.
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 25; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "/d%d/f%02d.txt", d, f);
            WriteFile(root + name, (f % 10 == 3) ? Eicar() : "plain " + std::string(name) + "\n");
        }
}

// The reference log: one uninterrupted scan of the whole tree with receive-all on, in a new
// module.
std::vector<std::string> FullRun(const std::string& engineDir, const std::string& root) {
    CModule m;
    EXPECT_EQ(m.Initialize(engineDir), 0u);
    CClient c(m, root);
    EXPECT_EQ(c.Scan(root), 0u);
    return c.rec.lines;
}

// Scans until the nth event of a kind, answers stop there, and returns the log and the state.
std::vector<std::string> StoppedRun(const std::string& engineDir, const std::string& root, uint32_t stopId, int nth,
                                    std::string& state) {
    // Counts only events of stopId and answers stop to the nth. The scan must then return
    // ERR_OXA_USER_CANCELED, and the traverse's state is read before the handle is destroyed.
    // Because the recorder stores a line before the policy answers, the returned log ends with the
    // stopping event.
    CModule m;
    EXPECT_EQ(m.Initialize(engineDir), 0u);
    CClient c(m, root);
    int seen = 0;
    c.rec.policy = [&](const CRecorder::SEvent& e) -> TResult {
        return e.id == stopId && ++seen == nth ? ERR_OXA_CB_STOP : 0;
    };
    TTraverseHandle t = nullptr;
    // A null buffer of size 0 makes a new, empty traverse; the resume passes saved bytes here
    // instead.
    EXPECT_EQ(m.CreateTraverse()(nullptr, 0, &t), 0u);
    EXPECT_EQ(m.AddTraversePathA()(t, root.c_str()), 0u);
    EXPECT_EQ(c.ScanTraverse(t), ERR_OXA_USER_CANCELED);
    void* blob = nullptr;
    int size = 0;
    EXPECT_EQ(m.GetTraverseState()(t, &blob, &size), 0u);
    // assign copies the bytes, so state holds its own copy before DestroyTraverse runs.
    state.assign(static_cast<const char*>(blob), static_cast<size_t>(size));
    EXPECT_EQ(m.DestroyTraverse()(t), 0u);
    return c.rec.lines;
}

// Restores a traverse from the saved bytes in a new module and runs it to the end with no policy.
std::vector<std::string> ResumedRun(const std::string& engineDir, const std::string& root, const std::string& state) {
    CModule m;
    EXPECT_EQ(m.Initialize(engineDir), 0u);
    CClient c(m, root);
    TTraverseHandle t = nullptr;
    EXPECT_EQ(m.CreateTraverse()(state.data(), static_cast<uint32_t>(state.size()), &t), 0u);
    EXPECT_EQ(c.ScanTraverse(t), 0u);
    void* blob = nullptr;
    int size = 0;
    EXPECT_EQ(m.GetTraverseState()(t, &blob, &size), 0u);
    // Once every root is done, a further scan of the traverse has nothing to do.
    size_t before = c.rec.lines.size();
    EXPECT_EQ(c.ScanTraverse(t), 0u);
    EXPECT_EQ(c.rec.lines.size(), before);
    EXPECT_EQ(m.DestroyTraverse()(t), 0u);
    return c.rec.lines;
}

// Stops at the 40th BEGIN_ENTRY, writes the state to a file and resumes in a forked child, so the
// state must carry all the walk needs across processes.
TEST(Module, StopAtThe40thOf100EntriesAndResumeInANewProcess) {
    SEngineDir ed;
    CTempDir tree;
    MakeHundred(tree.Path());
    const std::vector<std::string> full = FullRun(ed.dir.Path(), tree.Path());
    std::string state;
    const std::vector<std::string> first = StoppedRun(ed.dir.Path(), tree.Path(), kCbBeginEntry, 40, state);
    ASSERT_FALSE(first.empty());
    // d0 holds f00 to f24, 25 files, so the 40th begin is the 15th of d1: f14.
    EXPECT_EQ(first.back(), "BEGIN_ENTRY d1/f14.txt");  // the 40th file: d0 holds 25
    const std::string stateFile = ed.dir / "resume.state";
    WriteFile(stateFile, state, 0600);

    const std::string logFile = ed.dir / "resumed.log";
    // The child reports through its exit status and a log file, because its gtest failures are not
    // seen by the parent.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The new process reads the state from disk, as the daemon does.
        std::vector<std::string> lines = ResumedRun(ed.dir.Path(), tree.Path(), ReadFile(stateFile));
        std::ofstream out(logFile);
        for (const std::string& l : lines) out << l << "\n";
        out.close();
        // _exit skips the atexit handlers and static destructors copied from the parent. The
        // status is 1 if any expectation failed in the child.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> second;
    std::ifstream in(logFile);
    for (std::string l; std::getline(in, l);) second.push_back(l);

    // Exactly the rest: the stopped entry again, then everything after it.
    std::vector<std::string> expected(full.begin() + static_cast<long>(first.size()) - 1, full.end());
    // The stopped log ends with the BEGIN_ENTRY it stopped at, and the resume starts with that
    // same line, so the expected part of the full log starts one line before the stop. The 61
    // begins are the 40th again plus the 60 files after it.
    EXPECT_EQ(second, expected);
    EXPECT_EQ(std::count_if(second.begin(), second.end(), [](const std::string& l) { return l.rfind("BEGIN_ENTRY", 0) == 0; }),
              61);
}

// Stops at events of several kinds and checks that the stopped log joined to the resumed one
// equals a full run. After an end event the resume goes on with the next event. After a scan
// result it starts that object again from its BEGIN_ENTRY.
TEST(Module, StopAtEndEventsResumesAfterThem) {
    SEngineDir ed;
    CTempDir tree;
    MakeHundred(tree.Path());
    const std::vector<std::string> full = FullRun(ed.dir.Path(), tree.Path());
    // The 5th END_DIR is the root's, after the four folders. With receive-all on, the 14th RESULT
    // belongs to d0/f13.txt, an EICAR file, so that case stops on a detection.
    struct Case {
        const char* what;
        uint32_t id;
        int nth;
    } cases[] = {{"end of the 2nd directory", kCbEndDir, 2},
                 {"end of the 10th entry", kCbEndEntry, 10},
                 {"end of the root", kCbEndDir, 5},
                 {"a detection", kCbScanResult, 14}};
    for (const Case& k : cases) {
        std::string state;
        std::vector<std::string> first = StoppedRun(ed.dir.Path(), tree.Path(), k.id, k.nth, state);
        std::vector<std::string> second = ResumedRun(ed.dir.Path(), tree.Path(), state);
        std::vector<std::string> joined = first;
        bool endEvent = k.id == kCbEndDir || k.id == kCbEndEntry;
        if (!endEvent) {
            // The object stopped in its result starts again with its begin event.
            auto begin = std::find_if(joined.rbegin(), joined.rend(),
                                      [](const std::string& l) { return l.rfind("BEGIN_ENTRY", 0) == 0; });
            // begin.base() points just past the BEGIN_ENTRY found, so one step back is that line
            // itself. Erasing from there drops the begin and what follows, which the resumed log
            // repeats.
            joined.erase(begin.base() - 1, joined.end());
        }
        joined.insert(joined.end(), second.begin(), second.end());
        EXPECT_EQ(joined, full) << k.what;
    }
}

// Flipping one bit in the middle of a saved state makes CreateTraverse refuse it as INVALID_PARAM
// and leave the handle null.
TEST(Module, DamagedStateIsRefused) {
    SEngineDir ed;
    CTempDir tree;
    MakeHundred(tree.Path());
    std::string state;
    (void)StoppedRun(ed.dir.Path(), tree.Path(), kCbBeginEntry, 3, state);
    state[state.size() / 2] ^= 0x40;
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    TTraverseHandle t = nullptr;
    EXPECT_EQ(m.CreateTraverse()(state.data(), static_cast<uint32_t>(state.size()), &t), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(t, nullptr);
}

// Each root added to a traverse is scanned once. After the first scan, adding a second root and
// scanning again reports only the new root, not one.txt again. A destroyed handle is refused on a
// second destroy.
TEST(Module, TraverseScansOnlyPendingRoots) {
    SEngineDir ed;
    CTempDir tree;
    WriteFile(tree / "one.txt", "1");
    WriteFile(tree / "two.com", Eicar());
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path());
    TTraverseHandle t = nullptr;
    ASSERT_EQ(m.CreateTraverse()(nullptr, 0, &t), 0u);
    ASSERT_EQ(m.AddTraversePathA()(t, (tree / "one.txt").c_str()), 0u);
    ASSERT_EQ(c.ScanTraverse(t), 0u);
    ASSERT_EQ(m.AddTraversePathA()(t, (tree / "two.com").c_str()), 0u);
    ASSERT_EQ(c.ScanTraverse(t), 0u);
    std::vector<std::string> begins;
    for (const std::string& l : c.rec.lines)
        if (l.rfind("BEGIN_ENTRY", 0) == 0) begins.push_back(l);
    EXPECT_EQ(begins, (std::vector<std::string>{"BEGIN_ENTRY one.txt", "BEGIN_ENTRY two.com"}));
    EXPECT_EQ(m.DestroyTraverse()(t), 0u);
    EXPECT_EQ(m.DestroyTraverse()(t), ERR_OXA_INVALID_PARAM) << "a handle is released once";
}

// --- several callbacks, user data, callback getters ---

struct SKeyed {
    // Where lines go, and the tag that shows which user data an event arrived with.
    std::vector<std::string>* log;
    std::string tag;
};

// Logs "tag:id" for each event and lets the scan go on.
TResult KeyedCallback(uint32_t id, TCallbackHandle, TCallbackData, void* user) {
    auto* k = static_cast<SKeyed*>(user);
    k->log->push_back(k->tag + ":" + std::to_string(id));
    return 0;
}

// Registers one function under keys 3 and 1, with shared user data under kDefaultKey and own data
// under key 3, then scans with no option set and a null scan parameter. Each event reaches key 1
// before key 3, against registration order. Key 1 gets the data under kDefaultKey and key 3 gets
// its own. Getting a callback for key 2, never set, fails.
TEST(Module, EveryCallbackInKeyOrderWithUserDataReadPerEvent) {
    SEngineDir ed;
    CTempDir tree;
    WriteFile(tree / "f.txt", "x");
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    TEngineHandle e = nullptr;
    ASSERT_EQ(m.CreateEngine()(0, &e), 0u);
    std::vector<std::string> log;
    SKeyed shared{&log, "shared"}, own{&log, "own"};
    ASSERT_EQ(m.SetEngineCallback()(e, 3, &KeyedCallback), 0u);
    ASSERT_EQ(m.SetEngineCallback()(e, 1, &KeyedCallback), 0u);
    ASSERT_EQ(m.SetEngineUserData()(e, kDefaultKey, &shared), 0u);
    ASSERT_EQ(m.SetEngineUserData()(e, 3, &own), 0u);
    ASSERT_EQ(m.ScanA()(e, (tree / "f.txt").c_str(), nullptr), 0u);
    // Without the receive-all bit a clean file gives begin and end only.
    EXPECT_EQ(log, (std::vector<std::string>{"shared:4", "own:4", "shared:5", "own:5"}));
    void* out = nullptr;
    EXPECT_EQ(m.GetEngineUserData()(e, 3, &out), 0u);
    EXPECT_EQ(out, &own);
    EXPECT_EQ(m.GetEngineCallback()(e, 1, &out), 0u);
    EXPECT_EQ(out, reinterpret_cast<void*>(&KeyedCallback));
    EXPECT_EQ(m.GetEngineCallback()(e, 2, &out), ERR_OXA_FAILED);
    EXPECT_EQ(m.DestroyEngine()(e), 0u);
}

// Lookups by code and the string getters' buffer rules. GetDetectedNameWithCodeNum cuts the name
// to the buffer and still returns 0: 5 bytes give "Test", four characters and the terminator.
// CleanMethodToString fails when its text does not fit. GetOptionStringA fails on a short buffer
// but reports the size it needs.
TEST(Module, NamesAndTextsByCode) {
    SEngineDir ed;
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    char buf[100];
    EXPECT_EQ(m.GetDetectedNameWithCodeNum()(nullptr, 0x22000001, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "EICAR-Test-File");
    EXPECT_EQ(m.GetDetectedNameWithCodeNum()(nullptr, 0x24000010, buf, 5), 0u);
    EXPECT_STREQ(buf, "Test");
    EXPECT_EQ(m.GetDetectedNameWithCodeNum()(nullptr, 0x77777777, buf, sizeof buf), ERR_OXA_FAILED);
    EXPECT_EQ(m.CleanMethodToString()(nullptr, 1, buf, sizeof buf), 0u);
    EXPECT_STREQ(buf, "Delete file");
    // 27 is outside the methods CleanMethodToString knows.
    EXPECT_EQ(m.CleanMethodToString()(nullptr, 27, buf, sizeof buf), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(m.CleanMethodToString()(nullptr, 1, buf, 4), ERR_OXA_FAILED);
    uint32_t risk = 0;
    EXPECT_EQ(m.GetRiskLevelWithCodeNum()(nullptr, 0x24000010, &risk), 0u);
    EXPECT_EQ(risk, 2u) << "category of the type 0x24000000";
    TOptionHandle o = nullptr;
    ASSERT_EQ(m.CreateOption()(&o), 0u);
    uint32_t needed = 0;
    ASSERT_EQ(m.SetOptionStringA()(o, OPTION_STRING_EXTS_INCLUDE, "exe/com"), 0u);
    EXPECT_EQ(m.GetOptionStringA()(o, OPTION_STRING_EXTS_INCLUDE, buf, 3, &needed), ERR_OXA_FAILED);
    // "exe/com" has seven characters, so 8 bytes with the terminator.
    EXPECT_EQ(needed, 8u);
    EXPECT_EQ(m.GetOptionStringA()(o, OPTION_STRING_EXTS_INCLUDE, buf, needed, &needed), 0u);
    EXPECT_STREQ(buf, "exe/com");
    wchar_t wide[16];
    // The wide string has non-ASCII characters and must come back unchanged through a 16-character
    // buffer.
    ASSERT_EQ(m.SetOptionStringW()(o, OPTION_STRING_TEMP_PATH, L"/tmp/\u00e9t\u00e9"), 0u);
    EXPECT_EQ(m.GetOptionStringW()(o, OPTION_STRING_TEMP_PATH, wide, 16, &needed), 0u);
    EXPECT_EQ(std::wstring(wide), L"/tmp/\u00e9t\u00e9");
    EXPECT_EQ(m.SetOptionBit()(o, 300, 1), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(m.DestroyOption()(o), 0u);
    EXPECT_EQ(m.DestroyOption()(o), ERR_OXA_INVALID_PARAM);
}

// --- threads ---

TEST(Module, FiveThreadsEachWithItsOwnEngine) {
    // Five folders of 200 files. Files whose number is 7 modulo 20 hold EICAR, 10 per folder, and
    // the rest differ in length and letter per thread. Each thread builds its own client, so its
    // thread setup, engine and teardown stay on that thread while the module is shared. Counts go
    // into each thread's own slots and are read only after join.
    SEngineDir ed;
    CTempDir tree;
    for (int t = 0; t < 5; ++t)
        for (int f = 0; f < 200; ++f)
            WriteFile(tree / ("t" + std::to_string(t) + "/f" + std::to_string(1000 + f)),
                      f % 20 == 7 ? Eicar() : std::string(100 + f, 'a' + t));
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    int detections[5] = {};
    int entries[5] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t) {
        threads.emplace_back([&, t] {
            const std::string root = tree / ("t" + std::to_string(t));
            CClient c(m, root);
            c.rec.policy = [&, t](const CRecorder::SEvent& e) -> TResult {
                if (e.id == kCbScanResult && e.detected) ++detections[t];
                if (e.id == kCbEndEntry) ++entries[t];
                return 0;
            };
            EXPECT_EQ(c.Scan(root), 0u);
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 5; ++t) {
        EXPECT_EQ(detections[t], 10) << t;
        EXPECT_EQ(entries[t], 200) << t;
    }
}

}  // namespace

namespace {

// An external file table over the real file system that counts its calls.
struct SIoContext {
    // Counts calls into the external table; the table's functions receive a pointer to it as ctx.
    int opens = 0, reads = 0, closes = 0;
};

// Returns 7 on failure. The handle is fd + 1 so that descriptor 0 does not become a null handle;
// Fd undoes the shift.
uint32_t IoOpen(void* ctx, const char* path, uint32_t, void** handle) {
    static_cast<SIoContext*>(ctx)->opens++;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 7;
    *handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd) + 1);
    return 0;
}
int Fd(void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1); }
uint32_t IoClose(void* ctx, void* handle) {
    static_cast<SIoContext*>(ctx)->closes++;
    return close(Fd(handle)) == 0 ? 0 : 2;
}
// Returns 8 on a read error; otherwise *count gets the bytes read, which is 0 at end of file.
uint32_t IoRead(void* ctx, void* handle, void* buffer, uint32_t size, uint32_t* count) {
    static_cast<SIoContext*>(ctx)->reads++;
    ssize_t r = read(Fd(handle), buffer, size);
    if (r < 0) return 8;
    *count = static_cast<uint32_t>(r);
    return 5;  // 5 counts as success too
}
// Origin 0 maps to SEEK_SET, 2 to SEEK_END and anything else to SEEK_CUR; the new position is
// written back on success.
uint32_t IoSeek(void*, void* handle, int64_t offset, uint32_t origin, uint64_t* position) {
    off_t r = lseek(Fd(handle), offset, origin == 0 ? SEEK_SET : origin == 2 ? SEEK_END : SEEK_CUR);
    if (r < 0) return 10;
    *position = static_cast<uint64_t>(r);
    return 0;
}
// The size comes from fstat of the descriptor; 12 on failure.
uint32_t IoSize(void*, void* handle, uint64_t* size) {
    struct stat st {};
    if (fstat(Fd(handle), &st) != 0) return 12;
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

// The layout GFSSetExternalIO takes: a kind and 18 function slots. Value-initialising the table
// leaves every slot not set below null.
struct SIoTable {
    uint64_t kind;
    void* ops[18];
};

// Installs the table for the module and checks that a client still reads files itself until the
// use bit is set on its option set. It then sets the bit and the context pointer, and expects one
// open and one close for each of the two files.
TEST(Module, ExternalFileTableReadsTheContents) {
    SEngineDir ed;
    CTempDir tree;
    WriteFile(tree / "e.com", Eicar());
    WriteFile(tree / "a.txt", "plain");
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    SIoTable table{};
    table.kind = 1999;
    table.ops[0] = reinterpret_cast<void*>(&IoOpen);
    table.ops[1] = reinterpret_cast<void*>(&IoClose);
    table.ops[2] = reinterpret_cast<void*>(&IoRead);
    table.ops[4] = reinterpret_cast<void*>(&IoSeek);
    table.ops[6] = reinterpret_cast<void*>(&IoSize);
    // 1999 is refused and 2000 accepted, so the kind is checked before the table is taken.
    EXPECT_EQ(m.GFSSetExternalIO()(&table), ERR_OXA_INVALID_PARAM) << "only kind 2000 is taken";
    table.kind = 2000;
    ASSERT_EQ(m.GFSSetExternalIO()(&table), 0u);
    SIoContext ctx;
    CClient c(m, tree.Path());
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    EXPECT_EQ(ctx.opens, 0) << "without option bit 50 the engine reads files itself";
    ASSERT_EQ(m.SetOptionBit()(c.option, OPTION_BIT_USE_EIO, 1), 0u);
    // Pointer option 9 becomes the ctx each table function receives, so the counts reach this
    // SIoContext only through it.
    ASSERT_EQ(m.SetOptionPointer()(c.option, 9, &ctx), 0u);
    // Clearing lines leaves only the second scan's events for the search below.
    c.rec.lines.clear();
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    EXPECT_EQ(ctx.opens, 2);
    EXPECT_EQ(ctx.closes, 2);
    EXPECT_GT(ctx.reads, 0);
    EXPECT_NE(std::find(c.rec.lines.begin(), c.rec.lines.end(),
                        "RESULT e.com DETECTED EICAR-Test-File 0x22000001 0x22000000 0x200 1"),
              c.rec.lines.end());
}

// Update re-reads the signature file. A file not detected before is detected once new data adds
// New-One. A damaged file makes Update fail, and the data already loaded stays in use. Each phase
// uses a new client with receive-all off, so a detection shows as a third line between begin and
// end.
TEST(Module, UpdateModulesReloadsTheSignatureData) {
    SEngineDir ed;
    CTempDir tree;
    WriteFile(tree / "f.bin", "xx NEW-PATTERN xx");
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    {
        CClient before(m, tree.Path(), false);
        ASSERT_EQ(before.Scan(tree / "f.bin"), 0u);
        EXPECT_EQ(before.rec.lines.size(), 2u) << "begin and end only";
    }
    WriteFile(ed.dir / "oxa_sig.dat", "version = 3.2.1.1\ndate = 2026.12.14.1\n"
                                      "signature = New-One | 0x22000077 | 0x22000000 | 0x200 | 1 | hex:4e45572d5041545445524e\n");
    // After this Update, New-One, the only signature in the new data, must match f.bin.
    ASSERT_EQ(m.Update(), 0u);
    CClient after(m, tree.Path(), false);
    ASSERT_EQ(after.Scan(tree / "f.bin"), 0u);
    ASSERT_EQ(after.rec.lines.size(), 3u);
    EXPECT_EQ(after.rec.lines[1], "RESULT f.bin DETECTED New-One 0x22000077 0x22000000 0x200 1");
    WriteFile(ed.dir / "oxa_sig.dat", "version = 3.2.1.2\ndate = 2026.12.15.1\nbroken\n");
    EXPECT_NE(m.Update(), 0u) << "a damaged update is refused and the data in use stays";
    CClient still(m, tree.Path(), false);
    ASSERT_EQ(still.Scan(tree / "f.bin"), 0u);
    // Three lines again: New-One still matches after the refused update.
    EXPECT_EQ(still.rec.lines.size(), 3u);
}

// A stop leaves the traverse where it stopped. Scanning the same handle again in the same module
// starts with the stopped entry, the 3rd file d0/f02.txt, and runs to the root's END_DIR.
TEST(Module, StoppedTraverseGoesOnInTheSameProcess) {
    SEngineDir ed;
    CTempDir tree;
    MakeHundred(tree.Path());
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path());
    int begins = 0;
    c.rec.policy = [&](const CRecorder::SEvent& e) -> TResult {
        return e.id == kCbBeginEntry && ++begins == 3 ? ERR_OXA_CB_STOP : 0;
    };
    TTraverseHandle t = nullptr;
    ASSERT_EQ(m.CreateTraverse()(nullptr, 0, &t), 0u);
    ASSERT_EQ(m.AddTraversePathA()(t, tree.Path().c_str()), 0u);
    ASSERT_EQ(c.ScanTraverse(t), ERR_OXA_USER_CANCELED);
    c.rec.lines.clear();
    ASSERT_EQ(c.ScanTraverse(t), 0u);
    ASSERT_FALSE(c.rec.lines.empty());
    EXPECT_EQ(c.rec.lines.front(), "BEGIN_ENTRY d0/f02.txt");
    EXPECT_EQ(c.rec.lines.back(), "END_DIR .");
    EXPECT_EQ(m.DestroyTraverse()(t), 0u);
}

}  // namespace

namespace {

// Option changes reach an engine after its set is assigned. Destroying the assigned set does not
// take it from the engine: the scan after DestroyOption still reports the clean result that
// receive-all turned on.
TEST(Module, OptionsSetAfterAssigningReachTheEngine) {
    SEngineDir ed;
    CTempDir tree;
    WriteFile(tree / "a.txt", "plain");
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path(), false);
    ASSERT_EQ(c.Scan(tree / "a.txt"), 0u);
    EXPECT_EQ(c.rec.lines.size(), 2u);
    // As the real-time monitor does: bits changed on a set that is already assigned.
    ASSERT_EQ(m.SetOptionBit()(c.option, OPTION_BIT_RECEIVE_ALL_RESULT, 1), 0u);
    ASSERT_EQ(m.SetOptionBit()(c.option, 70, 1), 0u);
    c.rec.lines.clear();
    ASSERT_EQ(c.Scan(tree / "a.txt"), 0u);
    EXPECT_EQ(c.rec.lines, (std::vector<std::string>{"BEGIN_ENTRY a.txt", "RESULT a.txt clean", "END_ENTRY a.txt"}));
    // A destroyed set stays alive for the engine that holds it.
    ASSERT_EQ(m.DestroyOption()(c.option), 0u);
    // c.option now holds a new, unassigned set, which the client's destructor destroys; the engine
    // keeps the old one.
    ASSERT_EQ(m.CreateOption()(&c.option), 0u);
    c.rec.lines.clear();
    ASSERT_EQ(c.Scan(tree / "a.txt"), 0u);
    EXPECT_EQ(c.rec.lines.size(), 3u);
}

// Asks whether a path or a buffer would be scanned under a set with the all bit off: "tool.exe"
// would, "notes.txt" would not, and the buffer would. wanted starts at 9 so each 0 or 1 read back
// shows the call wrote it.
TEST(Module, FileAndBufferQueries) {
    SEngineDir ed;
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    TEngineHandle e = nullptr;
    TOptionHandle o = nullptr;
    ASSERT_EQ(m.CreateEngine()(0, &e), 0u);
    ASSERT_EQ(m.CreateOption()(&o), 0u);
    ASSERT_EQ(m.SetOptionBit()(o, OPTION_BIT_SCAN_EXTS_ALL, 0), 0u);
    ASSERT_EQ(m.AssignOption()(o, e), 0u);
    uint32_t wanted = 9;
    char exe[] = "/bin/tool.exe";
    char txt[] = "/tmp/notes.txt";
    EXPECT_EQ(m.IsFileToScan()(e, exe, &wanted), 0u);
    EXPECT_EQ(wanted, 1u);
    EXPECT_EQ(m.IsFileToScan()(e, txt, &wanted), 0u);
    EXPECT_EQ(wanted, 0u);
    EXPECT_EQ(m.IsFileToScan()(nullptr, txt, &wanted), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(m.IsBufferToScan()(e, "abc", 3, &wanted), 0u);
    EXPECT_EQ(wanted, 1u);
    EXPECT_EQ(m.IsBufferToScan()(e, nullptr, 3, &wanted), ERR_OXA_INVALID_PARAM);
    EXPECT_EQ(m.DestroyEngine()(e), 0u);
    EXPECT_EQ(m.DestroyOption()(o), 0u);
    // A second destroy of the same engine is refused.
    EXPECT_EQ(m.DestroyEngine()(e), ERR_OXA_INVALID_PARAM);
}

}  // namespace

// --- what is scanned, and what is reported as not scanned ---

constexpr const char* kLimitError = " error 0x3210001c";
// The error texts the walk prints in RESULT lines: for objects stopped at a limit, and for objects
// it cannot open or list.
constexpr const char* kReadError = " error 0x32100009";

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// The full RESULT line of a built-in EICAR detection at where, as CRecorder prints it.
std::string Detected(const std::string& where) {
    return "RESULT " + where + " DETECTED EICAR-Test-File 0x22000001 0x22000000 0x200 1";
}

// One file per kind of archive and compression, a tar holding a zip, and a tar with an escaping
// and an absolute member name, each with EICAR inside. Receive-all is off; every detection must
// appear, and no error line may appear.
TEST(Module, ArchivesOfEveryKindAreLookedInto) {
    SEngineDir ed;
    CTempDir tree;
    const std::string e = Eicar();
    WriteFile(tree / "a.tar.gz", MakeArchive("pax", "gzip", {{"x/eicar.com", e}, {"x/clean.txt", "ok"}}));
    WriteFile(tree / "b.zip", MakeArchive("zip", "none", {{"clean.txt", "ok"}, {"eicar.com", e}}));
    WriteFile(tree / "c.tar.xz", MakeArchive("gnutar", "xz", {{"eicar.com", e}}));
    WriteFile(tree / "d.tar.bz2", MakeArchive("pax", "bzip2", {{"eicar.com", e}}));
    WriteFile(tree / "e.txt.gz", MakeArchive("raw", "gzip", {{"e.txt", e}}));
    WriteFile(tree / "f.tar", MakeArchive("pax", "none", {{"inner.zip", MakeArchive("zip", "none", {{"eicar.com", e}})}}));
    // The members "../evil.com" and "/abs/evil.com" are shown inside their archive, with the dots
    // and the leading slash written as %2E and %2F, so neither shown path leaves the archive.
    WriteFile(tree / "g.tar", CTarBuilder().File("../evil.com", e).File("/abs/evil.com", e).Finish());
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path(), false);
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    for (const char* member : {"a.tar.gz/x/eicar.com", "b.zip/eicar.com", "c.tar.xz/eicar.com", "d.tar.bz2/eicar.com",
                               "e.txt.gz/e.txt", "f.tar/inner.zip/eicar.com", "g.tar/%2E%2E/evil.com",
                               "g.tar/%2Fabs/evil.com"}) {
        // Each member's top is the first path component, e.g. "f.tar" for
        // "f.tar/inner.zip/eicar.com".
        std::string top = std::string(member).substr(0, std::string(member).find('/'));
        EXPECT_TRUE(Has(c.rec.lines, Detected(std::string(member) + " @" + top))) << member;
    }
    // The zip inside f.tar is itself reported as a detection with its container's type and zero
    // attributes and method, as archives are in the golden log.
    EXPECT_TRUE(Has(c.rec.lines, "RESULT f.tar/inner.zip @f.tar DETECTED EICAR-Test-File 0x22000001 0x62000000 0x0 0"));
    for (const std::string& l : c.rec.lines) EXPECT_EQ(l.find(" error"), std::string::npos) << l;
}

// One limit: the option that sets it, the tree that meets it, and lines that must appear in the
// log in this order.
struct SLimitCase {
    const char* what;
    std::function<void(CModule&, CClient&)> options;
    std::function<void(const std::string&)> make;
    std::vector<std::string> expected;  // lines that must be in the log, in this order
};

// Each case sets one limit low and checks two things: the object stopped by it gets a RESULT with
// the limit error, and objects within the limit are still scanned. Receive-all is off.
TEST(Module, LimitsReportTheObjectsTheyStop) {
    const std::string e = Eicar();
    std::string lots(5000, 'x');
    SLimitCase cases[] = {
        {"member count",
         [](CModule& m, CClient& c) { ASSERT_EQ(m.SetOptionInt()(c.option, OPTION_INT_MAX_FILE_COUNT_IN_ARCHIVE, 2), 0u); },
         [&](const std::string& d) {
             // With a count of 2, member 2 is still scanned. The archive's own limit RESULT comes
             // after member 2's events, where a third member would have followed.
             WriteFile(d + "/t.tar", CTarBuilder().File("1", "a").File("2", "b").File("3", e).Finish());
         },
         {"BEGIN_ENTRY t.tar", "BEGIN_ENTRY t.tar/2 @t.tar", "END_ENTRY t.tar/2 @t.tar", std::string("RESULT t.tar") + kLimitError,
          "END_ENTRY t.tar"}},
        {"member size",
         [](CModule& m, CClient& c) { ASSERT_EQ(m.SetOptionInt()(c.option, OPTION_INT_MAX_FILE_SIZE_IN_ARCHIVE, 4096), 0u); },
         [&](const std::string& d) {
             // "big" holds 5000 bytes, past the 4096 limit, and is reported. "exact" holds exactly
             // 4096 and must not be, per the loop's last check. e.com after both is still
             // detected.
             WriteFile(d + "/s.tar", CTarBuilder().File("big", lots).File("exact", std::string(4096, 'y')).File("e.com", e).Finish());
         },
         {std::string("RESULT s.tar/big @s.tar") + kLimitError, Detected("s.tar/e.com @s.tar")}},
        {"archive depth",
         [](CModule& m, CClient& c) { ASSERT_EQ(m.SetOptionInt()(c.option, OPTION_INT_MAX_RECURSIVE_ARCHIVE, 1), 0u); },
         [&](const std::string& d) {
             // Depth 1 lets the walk into o.tar but reports in.tar, one archive level further
             // down, instead of opening it.
             WriteFile(d + "/o.tar", CTarBuilder().File("in.tar", CTarBuilder().File("e.com", e).Finish()).Finish());
         },
         {"BEGIN_ENTRY o.tar/in.tar @o.tar", std::string("RESULT o.tar/in.tar @o.tar") + kLimitError, "END_ENTRY o.tar/in.tar @o.tar"}},
        {"nested archives in all",
         [](CModule& m, CClient& c) { ASSERT_EQ(m.SetOptionInt()(c.option, OPTION_INT_MAX_RECURSIVE_TOTAL, 1), 0u); },
         [&](const std::string& d) {
             std::string inner = CTarBuilder().File("e.com", e).Finish();
             // With one nested archive allowed in all, one.tar is opened and its EICAR detected;
             // two.tar, the second nested archive, is reported.
             WriteFile(d + "/n.tar", CTarBuilder().File("one.tar", inner).File("two.tar", inner).Finish());
         },
         {Detected("n.tar/one.tar/e.com @n.tar"), std::string("RESULT n.tar/two.tar @n.tar") + kLimitError}},
        {"directory depth",
         [](CModule& m, CClient& c) { ASSERT_EQ(m.SetOptionInt()(c.option, OPTION_INT_MAX_RECURSIVE_DIRECTORY, 2), 0u); },
         [&](const std::string& d) { WriteFile(d + "/a/b/c/e.com", e); },
         {"BEGIN_DIR a/b", std::string("RESULT a/b/c") + kLimitError, "END_DIR a/b"}},
    };
    // Each case gets a new engine folder, tree and module, and sets its options after the client
    // has assigned its set. In the depth case, a and a/b are walked, and a/b/c is reported between
    // a/b's BEGIN_DIR and END_DIR.
    for (SLimitCase& k : cases) {
        SEngineDir ed;
        CTempDir tree;
        k.make(tree.Path());
        CModule m;
        ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
        CClient c(m, tree.Path(), false);
        k.options(m, c);
        ASSERT_EQ(c.Scan(tree.Path()), 0u) << k.what;
        // Each search starts from the last match, so expected lines must appear in order, with
        // anything between them. After a miss the iterator sits at the end, so the later lines
        // fail too.
        auto at = c.rec.lines.begin();
        for (const std::string& want : k.expected) {
            at = std::find(at, c.rec.lines.end(), want);
            EXPECT_NE(at, c.rec.lines.end()) << k.what << ": " << want;
        }
        // No object may be reported clean in any case.
        for (const std::string& l : c.rec.lines) EXPECT_EQ(l.find(" clean"), std::string::npos) << k.what << ": " << l;
        // Runs for every case but can match only in the member-size case, where "exact" sits at
        // the limit.
        EXPECT_FALSE(Has(c.rec.lines, "RESULT s.tar/exact @s.tar" + std::string(kLimitError))) << "at the limit is read whole";
    }
}

// The same 1 MiB deflate block repeated: 10 GiB of zeros in a zip of about 10 MiB.
std::string ZipBomb(size_t mib) {
    // Builds a raw-deflate zip (window bits -15, no zlib header) of mib MiB of zeros. Z_FULL_FLUSH
    // resets the compressor after each MiB, so the block made from the second MiB can be repeated
    // mib - 1 times after the first and still decompress. The Z_FINISH call with no input closes
    // the stream.
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string zeros(1 << 20, '\0'), out(1 << 20, '\0');
    auto run = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
        // The bytes this call produced: the size of out minus what deflate left unused.
        return out.substr(0, out.size() - z.avail_out);
    };
    std::string first = run(zeros, Z_FULL_FLUSH), block = run(zeros, Z_FULL_FLUSH), last = run("", Z_FINISH);
    deflateEnd(&z);
    std::string data = first;
    // For 10240, the first block plus 10239 copies unpack to 10 GiB of zeros.
    for (size_t i = 1; i < mib; ++i) data += block;
    data += last;
    const uint64_t size = static_cast<uint64_t>(mib) << 20;
    // The low n bytes of v, least significant first, as zip stores its fields.
    auto le = [](uint64_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
        return s;
    };
    const std::string name = "zeros.bin";
    // Local header with a zip64 extra field (the sizes pass 4 GiB); the CRC is
    // not that of the data: the reader never gets to it.
    std::string local = "PK\x03\x04" + le(45, 2) + le(0, 2) + le(8, 2) + le(0, 4) + le(0, 4) + le(0xFFFFFFFF, 4) +
                        le(0xFFFFFFFF, 4) + le(name.size(), 2) + le(20, 2) + name + le(1, 2) + le(16, 2) + le(size, 8) +
                        le(data.size(), 8);
    // The central record repeats the zip64 values in a 28-byte extra field: a 4-byte header, then
    // uncompressed size, compressed size and local header offset at 8 bytes each. The local
    // header's 20-byte extra field holds the first two.
    std::string central = "PK\x01\x02" + le(45, 2) + le(45, 2) + le(0, 2) + le(8, 2) + le(0, 4) + le(0, 4) +
                          le(0xFFFFFFFF, 4) + le(0xFFFFFFFF, 4) + le(name.size(), 2) + le(28, 2) + le(0, 2) + le(0, 2) +
                          le(0, 2) + le(0, 4) + le(0, 4) + name + le(1, 2) + le(24, 2) + le(size, 8) + le(data.size(), 8) +
                          le(0, 8);
    // The central directory starts right after the local header and the data.
    const uint64_t cdOffset = local.size() + data.size();
    // The zip64 end record, of size 44, gives one entry, the central directory's size and its
    // offset. The locator points to where that record starts: cdOffset plus the central
    // directory's size.
    std::string end64 = "PK\x06\x06" + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) + le(1, 8) + le(1, 8) +
                        le(central.size(), 8) + le(cdOffset, 8);
    std::string locator = "PK\x06\x07" + le(0, 4) + le(cdOffset + central.size(), 8) + le(1, 4);
    // The classic end record's counts and offsets are all ones, which tells a reader to take the
    // real values from the zip64 record.
    std::string end = "PK\x05\x06" + le(0, 2) + le(0, 2) + le(0xFFFF, 2) + le(0xFFFF, 2) + le(0xFFFFFFFF, 4) +
                      le(0xFFFFFFFF, 4) + le(0, 2);
    return local + data + central + end64 + locator + end;
}

// A 10 GiB bomb in the folder and a 256 MiB one inside a tar. In both, the unpacked member passes
// the size limit and is reported; for the nested one, the inner zip and the outer tar are reported
// with the limit error too.
TEST(Module, ZipBombEndsAtTheBudgetWithTheLimitReported) {
    SEngineDir ed;
    CTempDir tree;
    WriteFile(tree / "bomb.zip", ZipBomb(10240));
    WriteFile(tree / "tar_of_bomb.tar", CTarBuilder().File("inner.zip", ZipBomb(256)).Finish());
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path(), false);
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    // The member past the size limit: not scanned, and passed over by a seek
    // (the rest of it is never unpacked).
    EXPECT_TRUE(Has(c.rec.lines, std::string("RESULT bomb.zip/zeros.bin @bomb.zip") + kLimitError));
    EXPECT_TRUE(Has(c.rec.lines, std::string("RESULT tar_of_bomb.tar/inner.zip @tar_of_bomb.tar") + kLimitError));
    EXPECT_TRUE(Has(c.rec.lines, std::string("RESULT tar_of_bomb.tar") + kLimitError));
}

// Removes a tree with *at() calls: its paths may be longer than the kernel takes.
void RemoveAt(int parent, const char* name) {
    // Opens name as a folder without following links; if that fails, it is unlinked as a file or
    // link. Names are gathered before any is removed, so the listing does not change while it is
    // read. Recursion goes through dirfd, so no path longer than one name reaches the kernel.
    // closedir also closes fd.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* d = fdopendir(fd);
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        for (const std::string& n : names) RemoveAt(dirfd(d), n.c_str());
        closedir(d);
        (void)unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        (void)unlinkat(parent, name, 0);
    }
}

// Builds a 300-deep chain of folders named d and a 26-deep chain of 200-byte names, each ending in
// EICAR. They are made one level at a time with mkdirat and openat, so no long path reaches the
// kernel. The walk must report both the level past its depth limit and the object past the path
// length limit.
TEST(Module, DeepAndLongPathsAreReportedNotDropped) {
    SEngineDir ed;
    CTempDir tree;
    // 300 folders deep, and folders of 200-byte names to past 5000 bytes, EICAR at each bottom.
    struct Chain {
        const char* top;
        std::string name;
        // 26 levels of 201 bytes each (name plus slash) make 5226 bytes, past 5000.
        int levels;
    } chains[] = {{"deep", "d", 300}, {"long", std::string(200, 'n'), 26}};
    for (const Chain& ch : chains) {
        ASSERT_EQ(mkdir((tree / ch.top).c_str(), 0755), 0);
        int fd = open((tree / ch.top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (int i = 0; i < ch.levels; ++i) {
            ASSERT_EQ(mkdirat(fd, ch.name.c_str(), 0755), 0);
            int next = openat(fd, ch.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = next;
        }
        int f = openat(fd, "e.com", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_EQ(write(f, Eicar().data(), Eicar().size()), static_cast<ssize_t>(Eicar().size()));
        close(f);
        close(fd);
    }
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path(), false);
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    std::string deep = "deep";
    // "deep" plus 255 "/d" are the 256 levels walked; the next "/d" is the one reported.
    for (int i = 0; i < 255; ++i) deep += "/d";  // 256 levels below the root are walked, the next is reported
    EXPECT_TRUE(Has(c.rec.lines, "RESULT " + deep + "/d" + kLimitError));
    int reported = 0;
    for (const std::string& l : c.rec.lines) {
        if (l.rfind("RESULT long/", 0) != 0 || l.size() < std::strlen(kLimitError) ||
            l.compare(l.size() - std::strlen(kLimitError), std::strlen(kLimitError), kLimitError) != 0)
            continue;
        ++reported;
        // Adds back the root and its slash to get the object's absolute length, which must pass
        // 4095. Only one such report is expected in the long chain.
        EXPECT_GT(l.size() - std::strlen("RESULT ") - std::strlen(kLimitError) + tree.Path().size() + 1, 4095u) << l;
    }
    EXPECT_EQ(reported, 1);
    int fd = open(tree.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    RemoveAt(fd, "deep");
    RemoveAt(fd, "long");
    close(fd);
}

// Takes the file-access capabilities away from this thread while it lives, so
// root too meets permission bits (capabilities are per thread).
class CNoDacOverride {
public:
    // Reads the thread's capability sets (version 3 uses two 32-bit data words) and keeps them for
    // the destructor. It then clears CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the effective
    // set; both are below 32, so only the first word changes. m_active is true only if both calls
    // succeed; otherwise the destructor restores nothing.
    CNoDacOverride() {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_active = syscall(SYS_capget, &m_header, m_saved) == 0;
        if (!m_active) return;
        __user_cap_data_struct data[2];
        std::memcpy(data, m_saved, sizeof data);
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = syscall(SYS_capset, &m_header, data) == 0;
    }
    ~CNoDacOverride() {
        if (m_active) (void)syscall(SYS_capset, &m_header, m_saved);  // back to what the thread had
    }

private:
    // m_saved holds the sets as they were read; the destructor writes them back.
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

// A closed folder and a mode-0000 file beside a readable one, scanned with the file-access
// capabilities dropped so that a root run meets the same refusals. The folder gets BEGIN_DIR, a
// read-error RESULT and END_DIR, with nothing inside reported. The locked file gets a read-error
// RESULT within its entry.
TEST(Module, UnreadableFilesAndFoldersAreReported) {
    SEngineDir ed;
    CTempDir tree;
    WriteFile(tree / "closed/inside.com", Eicar());
    WriteFile(tree / "locked.txt", "secret", 0000);
    WriteFile(tree / "open.txt", "fine");
    ASSERT_EQ(chmod((tree / "closed").c_str(), 0000), 0);
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path(), false);
    {
        CNoDacOverride noOverride;
        ASSERT_EQ(c.Scan(tree.Path()), 0u);
    }
    (void)chmod((tree / "closed").c_str(), 0755);
    EXPECT_EQ(c.rec.lines, (std::vector<std::string>{
                               "BEGIN_DIR .", "BEGIN_DIR closed", std::string("RESULT closed") + kReadError, "END_DIR closed",
                               "BEGIN_ENTRY locked.txt", std::string("RESULT locked.txt") + kReadError,
                               "END_ENTRY locked.txt", "BEGIN_ENTRY open.txt", "END_ENTRY open.txt", "END_DIR ."}));
}

// The root given to the scan is a link to a folder. It is walked, shown as "root/" with paths
// under "root/" rather than "real/". A link inside it to another folder is begun and ended as an
// empty folder, so hidden.com is never reported.
TEST(Module, ARootThatLinksToAFolderIsWalked) {
    SEngineDir ed;
    CTempDir tree;
    WriteFile(tree / "real/e.com", Eicar());
    WriteFile(tree / "elsewhere/hidden.com", Eicar());
    ASSERT_EQ(symlink("real", (tree / "root").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere", (tree / "real/inner").c_str()), 0);
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path(), false);
    ASSERT_EQ(c.Scan(tree / "root"), 0u);
    EXPECT_EQ(c.rec.lines, (std::vector<std::string>{"BEGIN_DIR root/", "BEGIN_ENTRY root/e.com", Detected("root/e.com"),
                                                     "END_ENTRY root/e.com", "BEGIN_DIR root/inner", "END_DIR root/inner",
                                                     "END_DIR root/"}));
}

// Cleaning a member of an uncompressed tar keeps the inode, owner, group and mode, and the second
// hard link sees the same new contents, so the file is rewritten in place and not replaced. Under
// root, the owner is changed first, so the kept owner is not the runner's.
TEST(Module, CleaningAMemberKeepsOwnerModeInodeAndLinks) {
    SEngineDir ed;
    CTempDir tree;
    const std::string archive = tree / "owned.tar";
    WriteFile(archive, MakeArchive("pax", "none", {{"a.txt", "keep"}, {"bad.com", Eicar()}, {"z.txt", "keep too"}}), 0604);
    ASSERT_EQ(link(archive.c_str(), (tree / "hardlink.tar").c_str()), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(archive.c_str(), 65534, 65534), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(archive.c_str(), &before), 0);
    // A gzip-compressed tar with an EICAR member; its clean must be refused and the file left as
    // it was.
    WriteFile(tree / "packed.tar.gz", MakeArchive("pax", "gzip", {{"bad.com", Eicar()}}));
    const std::string packedBefore = ReadFile(tree / "packed.tar.gz");
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path(), false);
    c.rec.policy = [](const CRecorder::SEvent& e) -> TResult {
        return e.id == kCbScanResult && e.detected && e.object != e.top ? ERR_OXA_CB_CLEAN : 0;
    };
    ASSERT_EQ(c.Scan(archive), 0u);
    ASSERT_EQ(c.Scan(tree / "packed.tar.gz"), 0u);
    EXPECT_TRUE(Has(c.rec.lines, "CLEAN_RESULT owned.tar/bad.com @owned.tar method=3 result=0x00000000"));
    // A compressed archive cannot be rewritten in place: the clean is refused and reported.
    EXPECT_TRUE(Has(c.rec.lines, "CLEAN_RESULT packed.tar.gz/bad.com @packed.tar.gz method=3 result=0x01000000"));
    EXPECT_EQ(ReadFile(tree / "packed.tar.gz"), packedBefore);
    struct stat after {};
    ASSERT_EQ(stat(archive.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(MemberNames(ReadFile(archive)), (std::vector<std::string>{"a.txt", "z.txt"}));
    EXPECT_EQ(MemberNames(ReadFile(tree / "hardlink.tar")), (std::vector<std::string>{"a.txt", "z.txt"}));
    // The rewritten tar stays a whole number of 512-byte blocks.
    EXPECT_EQ(after.st_size % 512, 0);
}

// A signature line whose pattern "hex:xyz" has no hex digits costs only itself. Initialisation
// still succeeds, and After-Bad, the line after it, still matches x.bin.
TEST(Module, OneBadSignatureLineCostsOnlyThatSignature) {
    CTempDir dir;
    WriteFile(dir / "oxa_sig.dat", std::string(kSignatureData) + "signature = Broken | 1 | 2 | 3 | 1 | hex:xyz\n" +
                                       "signature = After-Bad | 0x22000099 | 0x22000000 | 0x200 | 1 | hex:41465445522d424144\n");
    CTempDir tree;
    WriteFile(tree / "x.bin", "..AFTER-BAD..");
    CModule m;
    // The init log off: this process must not write to the machine's shared log.
    STOptionRecord noInitLog{OXA_RECORD_INITLOG, 0};
    STOptionRecord* records[] = {&noInitLog, nullptr};
    ASSERT_EQ(m.Initialize(dir.Path(), records), 0u);
    CClient c(m, tree.Path(), false);
    ASSERT_EQ(c.Scan(tree / "x.bin"), 0u);
    EXPECT_TRUE(Has(c.rec.lines, "RESULT x.bin DETECTED After-Bad 0x22000099 0x22000000 0x200 1"));
}

namespace {

// A tree of every kind of entry the walk meets, in several folders, with a
// file large enough to be read in several blocks (a pattern across two blocks)
// and archives of every kind (read by helpers as much as by the walk).
void MakeMixedTree(const std::string& root) {
    // Adds three folders of 90 files to MakeTree. Content follows f % 9: a tar with a clean or
    // EICAR member by parity, EICAR, the notified pattern, empty, 300000 bytes ending in the
    // repair pattern, a tar.gz, a zip, plain text, or a compressed stream led by zeros. Names end
    // in .tar when f % 7 == 0 whatever the content, so f007 is plain text. Each folder also gets
    // f045.dir with EICAR two levels down.
    MakeTree(root);
    const std::string tgz =
        MakeArchive("pax", "gzip",
                    {{"x/eicar.com", Eicar()},
                     {"x/inner.tar", CTarBuilder().File("deep.txt", "x NOTIFIED-TEST-PATTERN y").Finish()},
                     {"x/clean.txt", "ok"}});
    const std::string zip = MakeArchive("zip", "none", {{"clean.txt", "ok"}, {"eicar.com", Eicar()}});
    // Compressed streams led by zeros: a tar behind them, and bare bytes.
    const std::string zeros(1024, '\0');
    const std::string zeroTar = MakeArchive(
        "raw", "gzip", {{"x", zeros + CTarBuilder().File("eicar.com", Eicar()).Finish()}});
    const std::string zeroBytes = MakeArchive("raw", "xz", {{"x", zeros + "x NOTIFIED-TEST-PATTERN y"}});
    for (int d = 0; d < 3; ++d) {
        for (int f = 0; f < 90; ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "/m%d/f%03d.%s", d, f, f % 7 == 0 ? "tar" : "bin");
            std::string content;
            switch (f % 9) {
                case 0: content = CTarBuilder().File("in.txt", f % 2 ? Eicar() : "clean member").Finish(); break;
                case 1: content = Eicar(); break;
                case 2: content = "x NOTIFIED-TEST-PATTERN y"; break;
                case 3: content = ""; break;
                case 4: content = std::string(300000, 'a') + "REPAIR-TEST-PATTERN"; break;
                case 5: content = tgz; break;
                case 6: content = zip; break;
                case 8: content = f % 2 ? zeroTar : zeroBytes; break;
                default: content = "plain file " + std::to_string(f) + "\n"; break;
            }
            WriteFile(root + name, content);
        }
        fs::create_directories(root + "/m" + std::to_string(d) + "/f045.dir/inner");
        WriteFile(root + "/m" + std::to_string(d) + "/f045.dir/inner/z.com", Eicar());
    }
    // A file of a terabyte that holds a few bytes: left to the walk by helpers,
    // read by its data.
    {
        // ftruncate sets the file's size to 1 TiB (1ll << 40) without writing data, and pwrite
        // puts the notified pattern at 600 GiB (600ll << 30).
        const std::string sparse = root + "/m2/sparse.bin";
        q8::UniqueFd fd(open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        const std::string pattern = "x NOTIFIED-TEST-PATTERN y";
        EXPECT_TRUE(fd && ftruncate(fd.get(), 1ll << 40) == 0 &&
                    pwrite(fd.get(), pattern.data(), pattern.size(), 600ll << 30) ==
                        static_cast<ssize_t>(pattern.size()));
    }
    // A pattern split at the 256 KiB read block.
    std::string split(262144 - 10, 'b');
    // The pattern starts at 262134, 10 bytes before 262144 (256 KiB). Its first 10 characters fall
    // in one block and the other 12 in the next.
    split += "UNCURABLE-TEST-PATTERN";
    split += std::string(1000, 'c');
    WriteFile(root + "/m1/split.bin", split);
}

// Scans a tree in a new engine folder whose configuration is the only difference between runs. The
// policy cleans only method-3 detections, which the engine deletes itself, so each run changes the
// tree it walks.
std::vector<std::string> RunWithHelpers(const std::string& config, const std::string& root) {
    SEngineDir ed(config);
    CModule m;
    EXPECT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, root);
    // The engine deletes what it is told it may (deletion notified).
    c.rec.policy = [](const CRecorder::SEvent& e) -> TResult {
        return e.id == kCbScanResult && e.detected && e.method == 3 ? ERR_OXA_CB_CLEAN : 0;
    };
    EXPECT_EQ(c.Scan(root), 0u);
    return c.rec.lines;
}

}  // namespace

// Helpers read files ahead of the walk; the events, their order and the
// results are those of a walk that reads every file itself.
TEST(Module, HelpersReadingAheadChangeNoEventOrResult) {
    // Two identical trees, because each run deletes the notified files from the tree it scans.
    CTempDir plainTree, aheadTree;
    MakeMixedTree(plainTree.Path());
    MakeMixedTree(aheadTree.Path());
    const std::vector<std::string> plain = RunWithHelpers("read_ahead_threads = 0\n", plainTree.Path());
    const std::vector<std::string> ahead = RunWithHelpers("read_ahead_threads = 4\n", aheadTree.Path());
    EXPECT_EQ(ahead, plain);
    // More than 800 lines, so the equality above covers a large log rather than a short one.
    ASSERT_GT(plain.size(), 800u);
    EXPECT_TRUE(Has(plain, "RESULT m1/split.bin DETECTED Test-Uncurable 0x24000010 0x24000000 0x0 1"));
    // m0/f002 holds the notified pattern, method 3, so it is cleaned and deleted. f001 (EICAR,
    // method 1), m2/f004 (repair pattern, method 2) and split.bin (method 1) are not cleaned and
    // stay.
    EXPECT_TRUE(Has(plain, "CLEAN_RESULT m0/f002.bin method=3 result=0x00000000"));
    // Led by zeros and compressed: the tar's member, and the bytes themselves.
    EXPECT_TRUE(Has(plain, Detected("m0/f017.bin/eicar.com @m0/f017.bin")));
    // f017 (17 % 9 = 8, odd) holds the gzip stream with a tar behind the zeros. f008 (even) holds
    // the xz stream of bare bytes, shown as a member named data.
    EXPECT_TRUE(HasPrefix(plain, "RESULT m0/f008.bin/data @m0/f008.bin DETECTED Test-Notified"));
    // The same files were deleted in both trees.
    EXPECT_FALSE(fs::exists(aheadTree / "m0/f002.bin"));
    for (const char* kept : {"m0/f001.bin", "m2/f004.bin", "m1/split.bin"}) {
        EXPECT_TRUE(fs::exists(plainTree / kept)) << kept;
        EXPECT_TRUE(fs::exists(aheadTree / kept)) << kept;
    }
}

// A stop in the middle of a folder that helpers were reading ahead, and the
// resume, give exactly the events of one whole walk.
TEST(Module, StopAndResumeWithHelpersReadingAhead) {
    // The same stop-and-resume comparison with four helpers, stopping at the first begin, the last
    // (100th) and three between.
    SEngineDir ed("read_ahead_threads = 4\n");
    CTempDir tree;
    MakeHundred(tree.Path());
    const std::vector<std::string> full = FullRun(ed.dir.Path(), tree.Path());
    for (int nth : {1, 13, 40, 77, 100}) {
        std::string state;
        const std::vector<std::string> first = StoppedRun(ed.dir.Path(), tree.Path(), kCbBeginEntry, nth, state);
        ASSERT_FALSE(first.empty());
        const std::vector<std::string> second = ResumedRun(ed.dir.Path(), tree.Path(), state);
        std::vector<std::string> expected(full.begin() + static_cast<long>(first.size()) - 1, full.end());
        EXPECT_EQ(second, expected) << nth;
    }
}

// A folder's listing taken in many small batches (each found by a pass over
// the listing) walks exactly as when it is taken whole, with helpers reading
// ahead, and a stop anywhere in it resumes with exactly the rest.
TEST(Module, AListingTakenInSmallBatchesWalksAsOneWhole) {
    // Adds 300 files in /wide to the hundred, 400 in all. A second engine folder sets
    // test_listing_bytes to 2048 so the listing is read in many small batches. The batched full
    // run must equal the whole one, and stops at the first, the last and three begins between must
    // resume with exactly the rest.
    CTempDir tree;
    MakeHundred(tree.Path());
    for (int i = 0; i < 300; ++i) {
        // Names of many lengths, made in an order unlike their sorted one.
        char name[32];
        // 7919 shares no factor with 300, so (i * 7919) % 300 takes each value from 0 to 299 once,
        // in a scrambled order.
        std::snprintf(name, sizeof name, "/wide/%03d", (i * 7919) % 300);
        // i % 9 adds 0 to 160 'x's, so names run from 3 to 163 characters. Every 37th file from i
        // = 5 holds EICAR.
        WriteFile(tree.Path() + name + std::string(static_cast<size_t>(i % 9) * 20, 'x'),
                  i % 37 == 5 ? Eicar() : "plain\n");
    }
    SEngineDir whole("read_ahead_threads = 4\n");
    SEngineDir batched("read_ahead_threads = 4\ntest_listing_bytes = 2048\n");
    const std::vector<std::string> full = FullRun(whole.dir.Path(), tree.Path());
    ASSERT_EQ(std::count_if(full.begin(), full.end(), [](const std::string& l) { return l.rfind("BEGIN_ENTRY", 0) == 0; }),
              400);
    EXPECT_EQ(FullRun(batched.dir.Path(), tree.Path()), full);
    for (int nth : {1, 57, 150, 299, 400}) {
        std::string state;
        const std::vector<std::string> first = StoppedRun(batched.dir.Path(), tree.Path(), kCbBeginEntry, nth, state);
        ASSERT_FALSE(first.empty());
        const std::vector<std::string> second = ResumedRun(batched.dir.Path(), tree.Path(), state);
        std::vector<std::string> expected(full.begin() + static_cast<long>(first.size()) - 1, full.end());
        EXPECT_EQ(second, expected) << nth;
    }
}

// Archives read ahead whose records do not fit the helpers' bound are read
// again by the walk: the events are those of one walk without helpers,
// whatever the bound.
TEST(Module, ArchiveRecordsOverTheHelpersBoundAreReadByTheWalk) {
    // Thirty tars of 200 members, tar i holding EICAR in member i, each beside a plain file. Runs
    // with helpers under several record bounds must all give the log of a run without helpers.
    CTempDir tree;
    for (int i = 0; i < 30; ++i) {
        CTarBuilder tar;
        for (int m = 0; m < 200; ++m) tar.File("m" + std::to_string(m), m == i ? Eicar() : "member");
        WriteFile(tree.Path() + "/a" + std::to_string(100 + i) + ".tar", tar.Finish());
        WriteFile(tree.Path() + "/p" + std::to_string(100 + i) + ".txt", "plain");
    }
    SEngineDir none("read_ahead_threads = 0\n");
    const std::vector<std::string> full = FullRun(none.dir.Path(), tree.Path());
    for (const char* bound : {"1", "100000", "0"}) {
        SEngineDir ahead(std::string("read_ahead_threads = 4\ntest_read_ahead_record_bytes = ") + bound + "\n");
        EXPECT_EQ(FullRun(ahead.dir.Path(), tree.Path()), full) << bound;
    }
}

// Scan after scan on one engine stopped at its first file, ended before the
// helpers it started got to run: each helper still makes its worker and ends
// with the scan, from nothing the ended scan let go, and every stopped scan
// reports the same.
TEST(Module, ScansEndedBeforeTheirHelpersRanEndThemSafely) {
    // Twenty small tars, every fifth with EICAR in its middle member. One engine is scanned 301
    // times with a stop answered to the first BEGIN_ENTRY. Every scan must return
    // ERR_OXA_USER_CANCELED with the same one-begin log.
    CTempDir tree;
    for (int i = 0; i < 20; ++i) {
        CTarBuilder tar;
        for (int m = 0; m < 3; ++m) tar.File("m" + std::to_string(m), m == 1 && i % 5 == 0 ? Eicar() : "member");
        WriteFile(tree.Path() + "/a" + std::to_string(100 + i) + ".tar", tar.Finish());
    }
    SEngineDir ed("read_ahead_threads = 4\n");
    CModule m;
    ASSERT_EQ(m.Initialize(ed.dir.Path()), 0u);
    CClient c(m, tree.Path());
    c.rec.policy = [](const CRecorder::SEvent& e) -> TResult { return e.id == kCbBeginEntry ? ERR_OXA_CB_STOP : 0; };
    ASSERT_EQ(c.Scan(tree.Path()), ERR_OXA_USER_CANCELED);
    const std::vector<std::string> first = c.rec.lines;
    ASSERT_EQ(std::count_if(first.begin(), first.end(), [](const std::string& l) { return l.rfind("BEGIN_ENTRY", 0) == 0; }),
              1);
    for (int run = 0; run < 300; ++run) {
        c.rec.lines.clear();
        ASSERT_EQ(c.Scan(tree.Path()), ERR_OXA_USER_CANCELED) << run;
        ASSERT_EQ(c.rec.lines, first) << run;
    }
}

namespace {

// Counts the entries of /proc/self/fd, including the descriptor the iterator itself holds for the
// listing.
size_t OpenDescriptors() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

// Files that helpers open and leave to the walk (empty ones, or large) in
// every folder of a deep tree: the walk still sees exactly what it sees
// without helpers, and what it holds open at once is bounded by the folders
// it is in and a fixed number of such files, however many the tree holds, so
// that one user's tree cannot take a job's descriptors from its cures.
TEST(Module, FilesLeftOpenForTheWalkAreBoundedAcrossItsFolders) {
    // Forty levels, each with 40 empty files and a subfolder a that sorts before them, and EICAR
    // at the bottom: 1600 empty files in all. The policy samples open descriptors at every event.
    // The run must match one without helpers and stay under a bound set by depth, not file count.
    constexpr int kLevels = 40;
    constexpr int kEmptyFiles = 40;
    CTempDir tree;
    std::string folder = tree.Path();
    for (int d = 0; d < kLevels; ++d) {
        // The folder below sorts first: the walk goes down while the files
        // beside it are still ahead of it.
        for (int f = 0; f < kEmptyFiles; ++f) WriteFile(folder + "/f" + std::to_string(100 + f), "");
        folder += "/a";
    }
    fs::create_directories(folder);
    WriteFile(folder + "/z.com", Eicar());
    SEngineDir none("read_ahead_threads = 0\n");
    const std::vector<std::string> full = FullRun(none.dir.Path(), tree.Path());
    SEngineDir ahead("read_ahead_threads = 4\n");
    CModule m;
    ASSERT_EQ(m.Initialize(ahead.dir.Path()), 0u);
    CClient c(m, tree.Path());
    const size_t nBefore = OpenDescriptors();
    size_t nMost = 0;
    c.rec.policy = [&](const CRecorder::SEvent&) -> TResult {
        nMost = std::max(nMost, OpenDescriptors());
        return 0;
    };
    ASSERT_EQ(c.Scan(tree.Path()), 0u);
    EXPECT_EQ(c.rec.lines, full);
    // The folders the walk is in, the files left open for it, one file for
    // each helper and the walk, the listing of /proc/self/fd, and a few of
    // the scan's own (its helpers' pipes, say).
    static_assert(oxa_mm::kMaxReadAheadOpenFiles <= 32);
    // The bound adds 41 folders (the root and 40 levels), kMaxReadAheadOpenFiles at most 32, 5 for
    // four helpers and the walk, 1 for the /proc listing, and 8 for the scan's own.
    EXPECT_LE(nMost, nBefore + kLevels + 1 + 32 + 5 + 1 + 8);
    // Requiring a peak above nBefore + 40 keeps the upper bound from passing on a sample taken
    // while little was open.
    EXPECT_GT(nMost, nBefore + kLevels);
}
