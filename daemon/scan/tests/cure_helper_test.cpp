/*
 * Drives CCureHelper against a recording cure job and quarantine to check which detections are
 * recorded, counted, copied to quarantine and cleaned. Both fakes append to one shared order
 * vector, so a test can check the sequence of push, copy, success and fail across the two objects.
 * Table rows set auto cure, quarantine, cure and compress options and the job state before a call,
 * then compare the pushed records, the copies and the counters. The archive fixture writes a real
 * file in a temporary folder, so removal, refusal and failed copies can be checked on disk, and
 * log lines are read back from a capture marked at setup.
 */
#include "daemon/scan/cure_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/tests/temp_dir.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

using scan_test::CLogCapture;

// Returns the options held in its public fields and records every report: a counter per Inc and
// Set call, the pushed results, and a call-order trace that the quarantine can share through its
// pOrder pointer.
class CFakeCureJob : public ICureJob {
public:
    bool bAutoCure = false, bMoveQuarantine = false;
    // nStatus starts at CURE_JOB_SCANNING, so fixture tests run as a scan unless they change it;
    // the tables also use 3 and 11 as raw states, and their labels call 11 a cure run.
    int nCureOption = 2, nCompressOption = 0, nStatus = CURE_JOB_SCANNING;
    int nInfected = 0, nRepaired = 0, nDetectTimes = 0, nSuccess = 0, nFail = 0, nSelf = 0;
    std::vector<stScanResult> pushed;
    std::vector<std::string> order;  // "push", "copy", "success", ... in call order

    bool GetAutoCure() override { return bAutoCure; }
    bool GetMoveQuarantine() override { return bMoveQuarantine; }
    int GetCureOption() override { return nCureOption; }
    int GetCompressOption() override { return nCompressOption; }
    int GetStatus() override { return nStatus; }
    void IncInfected() override { ++nInfected; }
    void IncRepaired() override { ++nRepaired; }
    void ScanResultPush(stScanResult& st) override {
        pushed.push_back(st);
        order.push_back("push");
    }
    void NotifyDetectTime() override { ++nDetectTimes; }
    void SetCureSuccess() override {
        ++nSuccess;
        order.push_back("success");
    }
    void SetCureFail() override {  // takes one repaired back, as the scan job does
        ++nFail;
        --nRepaired;
        order.push_back("fail");
    }
    void SetCureSelf() override { ++nSelf; }
};

// Records each CopyFile request with its arguments and answers nResult; the tests set -1 to make
// the copy fail. The write fence argument is ignored.
class CFakeQuarantine : public ICureQuarantine {
public:
    struct Copy {
        std::string path, name;
        int status, target;
        SScannedFile file;
    };
    std::vector<Copy> copies;
    // When set, copies land in the same trace as pushes and results; left null, as in the per-row
    // fakes of FileDecisions, copies are not traced.
    std::vector<std::string>* pOrder = nullptr;
    int nResult = 0;
    int CopyFile(const char* szPath, const char* szName, int nStatus, int nTarget, const SScannedFile& file,
                 q8::CWriteFence&) override {
        copies.push_back({szPath, szName, nStatus, nTarget, file});
        if (pOrder) pOrder->push_back("copy");
        return nResult;
    }
};

class CureHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Links the two traces before any call so fixture tests see where the copy falls between
        // push and success.
        m_quar.pOrder = &m_job.order;
        // Remembers where virus.log ended so Virus() returns only lines this test wrote.
        m_virus = m_log.Mark("virus.log");
    }
    std::vector<std::string> Virus() { return m_log.Since("virus.log", m_virus); }

    CLogCapture m_log;
    CFakeCureJob m_job;
    CFakeQuarantine m_quar;
    // Declared after m_job and m_quar, so both are built before the helper that takes references
    // to them.
    CCureHelper m_cure{m_job, m_quar};
    char m_szName[100] = "EICAR-Test-File";
    size_t m_virus = 0;
    // The identity the engine gives with a detection of "/d/f".
    const SScannedFile m_file{true, 0x801, 4242};
};

// By the table, 0x100 and 0x200 alone are curable; 0, 0x1, 0x2 and 0x100000 alone are not, and
// adding 0x1 to 0x100 or 0x100000 to 0x200 makes the value not curable.
TEST(CureHelperCurable, Attributes) {
    struct Case {
        unsigned attrs;
        bool curable;
    };
    const Case cases[] = {{0, false},   {0x1, false},     {0x2, false},     {0x100000, false},
                          {0x101, false}, {0x100, true}, {0x200, true}, {0x100200, false}};
    for (const Case& c : cases) EXPECT_EQ(c.curable, CCureHelper::IsCurable(c.attrs)) << std::hex << c.attrs;
}

TEST_F(CureHelperTest, FileDecisions) {
    struct Case {
        const char* what;
        bool autoCure, quarantine;
        int cureOption, state;
        unsigned attrs;
        TResult answer;
        int pushes, code, status, copies, infected, repaired, self;
    };
    // Each row gives auto cure, quarantine, cure option, job state and attributes, then the
    // expected answer, pushed record count, record code and status, copies, and infected, repaired
    // and self counts. For example, auto cure with quarantine pushes one record with code 1 and
    // status 1, copies once and answers ERR_OXA_CB_CLEAN; in state 11 the same settings still
    // clean and count a repair, but push nothing and leave infected at 0.
    const Case cases[] = {
        {"report only, curable", true, true, 1, 3, 0x200, 0, 1, 4, 2, 0, 1, 0, 0},
        {"report only, not curable", true, true, 1, 3, 0, 0, 1, 2, 2, 0, 1, 0, 0},
        {"report only outside a scan still records", false, false, 1, 11, 0x200, 0, 1, 4, 2, 0, 1, 0, 0},
        {"cure off", false, true, 2, 3, 0x200, 0, 1, 1, 2, 0, 1, 0, 0},
        {"auto cure with quarantine", true, true, 2, 3, 0x200, ERR_OXA_CB_CLEAN, 1, 1, 1, 1, 1, 1, 0},
        {"auto cure without quarantine", true, false, 3, 3, 0x200, ERR_OXA_CB_CLEAN, 1, 1, 1, 0, 1, 1, 0},
        {"auto cure, not curable", true, true, 2, 3, 0x1, 0, 1, 2, 1, 0, 1, 0, 1},
        {"cure run (not scanning): no record", true, true, 2, 11, 0x200, ERR_OXA_CB_CLEAN, 0, 0, 0, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        // A fresh job, quarantine and helper per row, so counters and remembered names cannot
        // carry over between rows.
        CFakeCureJob job;
        CFakeQuarantine quar;
        CCureHelper cure(job, quar);
        job.bAutoCure = c.autoCure;
        job.bMoveQuarantine = c.quarantine;
        job.nCureOption = c.cureOption;
        job.nStatus = c.state;
        EXPECT_EQ(c.answer, cure.CureFileNomal("/d/f", m_szName, c.attrs, m_file)) << c.what;
        ASSERT_EQ(static_cast<size_t>(c.pushes), job.pushed.size()) << c.what;
        if (c.pushes == 1) {
            EXPECT_EQ(c.code, job.pushed[0].code) << c.what;
            EXPECT_EQ(c.status, job.pushed[0].status) << c.what;
            EXPECT_STREQ("/d/f", job.pushed[0].path);
            EXPECT_STREQ("EICAR-Test-File", job.pushed[0].name);
        }
        EXPECT_EQ(static_cast<size_t>(c.copies), quar.copies.size()) << c.what;
        if (c.copies == 1) {
            EXPECT_EQ("/d/f", quar.copies[0].path);
            EXPECT_EQ(1, quar.copies[0].status);
            EXPECT_EQ(QUAR_TARGET_FILE, quar.copies[0].target);
            // The copy is asked for the file the engine read.
            EXPECT_TRUE(quar.copies[0].file.bKnown);
            EXPECT_EQ(m_file.nIno, quar.copies[0].file.nIno);
        }
        EXPECT_EQ(c.infected, job.nInfected) << c.what;
        EXPECT_EQ(c.repaired, job.nRepaired) << c.what;
        // The repaired column doubles as the expected NotifyDetectTime count: each cleaned file is
        // expected to notify once.
        EXPECT_EQ(c.repaired, job.nDetectTimes) << c.what;
        EXPECT_EQ(c.self, job.nSelf) << c.what;
    }
}

// No cure without its quarantine copy: the file stays, the detection is
// recorded as cure failed, and the logs say why.
TEST_F(CureHelperTest, FailedQuarantineCopyKeepsTheFile) {
    struct Case {
        const char* what;
        int state;
        std::vector<std::string> order;
    };
    // While scanning, the record is pushed before the copy is tried; in a cure run there is no
    // record, so the trace holds only copy then fail.
    const Case cases[] = {
        {"scanning", CURE_JOB_SCANNING, {"push", "copy", "fail"}},
        {"cure run", 11, {"copy", "fail"}},
    };
    for (const Case& c : cases) {
        CFakeCureJob job;
        CFakeQuarantine quar;
        quar.pOrder = &job.order;
        // Every copy fails, so auto cure with quarantine has to give up on the cure.
        quar.nResult = -1;
        CCureHelper cure(job, quar);
        job.bAutoCure = job.bMoveQuarantine = true;
        job.nStatus = c.state;
        EXPECT_EQ(0u, cure.CureFileNomal("/d/f", m_szName, 0x200, m_file)) << c.what;
        EXPECT_EQ(c.order, job.order) << c.what;
        EXPECT_EQ(1, job.nFail) << c.what;
        // SetCureFail takes one repair back, so 0 with one failure means the helper counted
        // exactly one repair before the failed copy, and no detect time was notified.
        EXPECT_EQ(0, job.nRepaired) << c.what;
        EXPECT_EQ(0, job.nDetectTimes) << c.what;
    }
    // The log checks run once after both rows, over everything virus.log got since setup.
    EXPECT_TRUE(CLogCapture::Has(Virus(), "Failed copy file [/d/f]"));
    EXPECT_FALSE(CLogCapture::Has(Virus(), "STATUS : CURE"));
    EXPECT_TRUE(CLogCapture::Has(m_log.Lines("event.log"), "Quarantine copy failed, cure cancelled and file kept : /d/f"));
}

TEST_F(CureHelperTest, FailedContainerCopyLeavesEveryMember) {
    m_job.bAutoCure = m_job.bMoveQuarantine = true;
    m_quar.nResult = -1;
    // Two members of one container: only the first is expected to try a copy, push a record and
    // fail; the second adds nothing.
    EXPECT_EQ(0u, m_cure.CureFileMacro("/d/doc.docx", "/d/doc.docx/m1", m_szName, m_file));
    EXPECT_EQ(0u, m_cure.CureFileMacro("/d/doc.docx", "/d/doc.docx/m2", m_szName, m_file));
    ASSERT_EQ(1u, m_job.pushed.size());
    EXPECT_EQ(CURE_CODE_POSSIBLE, m_job.pushed[0].code);
    // Unlike a plain file, the container's copy is tried before its record is pushed.
    EXPECT_EQ((std::vector<std::string>{"copy", "push", "fail"}), m_job.order);
    EXPECT_EQ(0, m_job.nRepaired);
    EXPECT_EQ(1u, m_quar.copies.size());
    // The next container whose copy works is cleaned again.
    m_quar.nResult = 0;
    EXPECT_EQ(ERR_OXA_CB_CLEAN, m_cure.CureFileMacro("/d/other.docx", "/d/other.docx/m1", m_szName, m_file));
    EXPECT_EQ(1, m_job.nRepaired);
}

// The job keeps auto cure off, option 2 and the scanning state, which is the cure-off case that
// pushes one record; its 300-character name and 5000-character path are expected to be cut to 99
// and 2047 characters.
TEST_F(CureHelperTest, LongNamesAndPathsAreCut) {
    std::string name(300, 'n');
    const std::string path(5000, 'p');
    EXPECT_EQ(0, m_cure.CureFileNomal(path.c_str(), name.data(), 0x200, m_file));
    ASSERT_EQ(1u, m_job.pushed.size());
    EXPECT_EQ(99u, std::strlen(m_job.pushed[0].name));
    EXPECT_EQ(2047u, std::strlen(m_job.pushed[0].path));
}

// A scratch archive on disk for the removal cases.
class CureArchiveTest : public CureHelperTest {
protected:
    void SetUp() override {
        CureHelperTest::SetUp();
        // Content "archive" lets later checks tell the scanned file from a replacement.
        std::ofstream(m_archive) << "archive";
    }
    // The archive as the engine names it once it has read it.
    SScannedFile ArchiveRead() {
        // stat of the current path supplies device and inode; when it fails, a known identity of
        // device 1 and inode 1 is still handed over.
        struct stat st {};
        if (::stat(m_archive.c_str(), &st) != 0) return {true, 1, 1};  // read, then gone
        return {true, st.st_dev, st.st_ino};
    }
    // The engine reports the archive, then nMembers infected members.
    std::vector<TResult> Run(int nMembers) { return Run(nMembers, ArchiveRead()); }
    // Follows the engine's order: reset, name the archive, then for each member check that the
    // archive is the remembered name and ask for the member's cure. answers[0] carries the archive
    // decision; later answers cover members only.
    std::vector<TResult> Run(int nMembers, const SScannedFile& file) {
        m_cure.Reset();
        m_cure.SetArchiveName(m_archive.c_str());
        std::vector<TResult> answers;
        for (int i = 0; i < nMembers; ++i) {
            const std::string member = m_archive + "/m" + std::to_string(i);
            // IsArchiveName gives 0 for the remembered name and -1 otherwise, as RememberedNames
            // shows.
            EXPECT_EQ(0, m_cure.IsArchiveName(m_archive.c_str()));
            answers.push_back(m_cure.CureFileArichive(m_archive.c_str(), member.c_str(), m_szName, file));
        }
        return answers;
    }
    q8test::TempDir m_tmp;
    const std::string m_dir = m_tmp.path();
    std::string m_archive = m_dir + "/a.tar";
};

TEST_F(CureArchiveTest, AutoCureRemovesTheArchiveOnce) {
    m_job.bAutoCure = m_job.bMoveQuarantine = true;
    const auto answers = Run(3);
    // Three members but one copy and one removal: only the first answer is a skip, and the later
    // ones are 0 because the archive is already gone.
    EXPECT_EQ(ERR_OXA_CB_SKIP, answers[0]);
    EXPECT_EQ(0u, answers[1]);
    EXPECT_NE(0, ::access(m_archive.c_str(), F_OK));
    ASSERT_EQ(1u, m_quar.copies.size());
    EXPECT_EQ(m_archive, m_quar.copies[0].path);
    EXPECT_EQ(1, m_quar.copies[0].status);
    EXPECT_EQ(QUAR_TARGET_ARCHIVE, m_quar.copies[0].target);
    // One archive record (code 3), then one member record (code 7) per member.
    ASSERT_EQ(4u, m_job.pushed.size());
    EXPECT_EQ(CURE_CODE_END, m_job.pushed[0].code);
    EXPECT_STREQ(m_archive.c_str(), m_job.pushed[0].path);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(CURE_CODE_ARCHIVE, m_job.pushed[i].code);
        EXPECT_EQ(CURE_STATUS_FINAL, m_job.pushed[i].status);
        EXPECT_EQ(m_archive + "/m" + std::to_string(i - 1), m_job.pushed[i].path);
    }
    EXPECT_EQ(1, m_job.nSuccess);
    // Infected and repaired count the archive once, not once per member.
    EXPECT_EQ(1, m_job.nInfected);
    EXPECT_EQ(1, m_job.nRepaired);
    // The copy is made before the archive's record and its removal.
    EXPECT_EQ((std::vector<std::string>{"copy", "push", "success", "push", "push", "push"}), m_job.order);
    EXPECT_TRUE(CLogCapture::Has(Virus(), "STATUS : CURE REMOVE[" + m_archive + "] SUCCESS"));
}

TEST_F(CureArchiveTest, ArchiveOptions) {
    struct Case {
        const char* what;
        bool autoCure;
        int compressOption, state;
        int archiveCode;  // 0: no archive record
        bool removed;
        TResult firstAnswer;
    };
    // Compress option 1 records the archive as nothing and leaves it; auto cure off records it as
    // possible; state 11 with cure off pushes nothing yet still answers skip. No row copies.
    const Case cases[] = {
        {"skip archive", true, 1, 3, CURE_CODE_NOTHING, false, 0},
        {"cure off", false, 0, 3, CURE_CODE_POSSIBLE, false, 0},
        {"cure run", false, 0, 11, 0, false, ERR_OXA_CB_SKIP},
    };
    for (const Case& c : cases) {
        std::ofstream(m_archive) << "archive";
        // Assigned in place rather than rebuilt, so m_cure keeps referring to the same job object;
        // m_cure itself is reset inside Run.
        m_job = CFakeCureJob{};
        m_quar.copies.clear();
        m_job.bAutoCure = c.autoCure;
        m_job.bMoveQuarantine = true;
        m_job.nCompressOption = c.compressOption;
        m_job.nStatus = c.state;
        const auto answers = Run(2);
        EXPECT_EQ(c.firstAnswer, answers[0]) << c.what;
        EXPECT_EQ(c.removed, ::access(m_archive.c_str(), F_OK) != 0) << c.what;
        EXPECT_TRUE(m_quar.copies.empty()) << c.what;
        if (c.archiveCode != 0) {
            ASSERT_EQ(3u, m_job.pushed.size()) << c.what;
            EXPECT_EQ(c.archiveCode, m_job.pushed[0].code) << c.what;
            EXPECT_EQ(CURE_CODE_ARCHIVE, m_job.pushed[2].code) << c.what;
        } else {
            EXPECT_TRUE(m_job.pushed.empty()) << c.what;
        }
    }
    EXPECT_TRUE(CLogCapture::Has(Virus(), "STATUS : CURE SKIP ARCHIVE"));
}

TEST_F(CureArchiveTest, FailedArchiveCopyKeepsTheArchive) {
    struct Case {
        const char* what;
        int state;
        TResult firstAnswer;
        size_t pushes;
    };
    // While scanning the members are still recorded (code 7) and nothing is
    // skipped; in a cure run the archive is skipped as it always is there.
    const Case cases[] = {{"scanning", CURE_JOB_SCANNING, 0, 3}, {"cure run", 11, ERR_OXA_CB_SKIP, 0}};
    for (const Case& c : cases) {
        m_job = CFakeCureJob{};
        m_quar.copies.clear();
        m_quar.nResult = -1;
        m_job.bAutoCure = m_job.bMoveQuarantine = true;
        m_job.nStatus = c.state;
        const auto answers = Run(2);
        EXPECT_EQ(c.firstAnswer, answers[0]) << c.what;
        // The unchanged content shows the archive was neither removed nor rewritten.
        EXPECT_EQ("archive", q8test::ReadFile(m_archive)) << c.what;
        EXPECT_EQ(1u, m_quar.copies.size()) << c.what;
        EXPECT_EQ(1, m_job.nFail) << c.what;
        EXPECT_EQ(0, m_job.nSuccess) << c.what;
        EXPECT_EQ(0, m_job.nRepaired) << c.what;
        ASSERT_EQ(c.pushes, m_job.pushed.size()) << c.what;
        if (c.pushes > 0) {
            // Not "cure end": the record says curable, then the failure marks it 5.
            EXPECT_EQ(CURE_CODE_POSSIBLE, m_job.pushed[0].code);
            EXPECT_EQ((std::vector<std::string>{"copy", "push", "fail", "push", "push"}), m_job.order);
        }
    }
    EXPECT_FALSE(CLogCapture::HasPart(Virus(), "STATUS : CURE REMOVE["));
    EXPECT_TRUE(CLogCapture::Has(Virus(), "Failed copy file [" + m_archive + "]"));
}

TEST_F(CureArchiveTest, ArchiveThatCannotBeOpenedCountsNeitherWay) {
    // Gone before the removal: both tries fail, the flags cannot be read, and
    // the job counts neither a success nor a failure; the engine still skips.
    m_job.bAutoCure = true;
    // A path that was never created; the a.tar written in SetUp is left untouched.
    m_archive = m_dir + "/missing.tar";
    // ArchiveRead finds no file here and hands over device 1, inode 1.
    const auto answers = Run(1);
    EXPECT_EQ(ERR_OXA_CB_SKIP, answers[0]);
    EXPECT_EQ(0, m_job.nSuccess);
    EXPECT_EQ(0, m_job.nFail);
    // Repaired stays 1 because neither SetCureSuccess nor SetCureFail is called, and only the fail
    // path takes a repair back.
    EXPECT_EQ(1, m_job.nRepaired);
    EXPECT_TRUE(CLogCapture::Has(Virus(), "STATUS : CURE REMOVE[" + m_archive + "] FAILED"));
    EXPECT_TRUE(CLogCapture::Has(Virus(), "[CureFileArichive] Clean Request Fail - : " + m_archive));
}

// The path of the archive leads to another file by the time it is removed:
// that file stays, and the cure counts as failed with the reason in the log.
TEST_F(CureArchiveTest, OnlyTheArchiveReadIsRemoved) {
    struct Case {
        const char* what;
        std::string (*change)(const std::string& dir, const std::string& archive);
        const char* reason;
    };
    const Case cases[] = {
        {"replaced by another file",
         [](const std::string&, const std::string& archive) {
             // Renamed away, not removed: a new file could get the inode number back.
             std::filesystem::rename(archive, archive + ".read");
             q8test::WriteFile(archive, "other file");
             return archive;
         },
         "not the file scanned"},
        {"replaced by a link",
         [](const std::string& dir, const std::string& archive) {
             std::filesystem::rename(archive, archive + ".read");
             q8test::WriteFile(dir + "/elsewhere", "other file");
             std::filesystem::create_symlink(dir + "/elsewhere", archive);
             return dir + "/elsewhere";
         },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        std::ofstream(m_archive) << "archive";
        // The identity is taken before the change, as the engine would have read it.
        const SScannedFile read = ArchiveRead();
        // Returns the path whose content must survive: the archive path itself, or the link's
        // target.
        const std::string survivor = c.change(m_dir, m_archive);
        m_job = CFakeCureJob{};
        m_job.bAutoCure = true;
        const auto answers = Run(1, read);
        EXPECT_EQ(ERR_OXA_CB_SKIP, answers[0]) << c.what;
        EXPECT_EQ("other file", q8test::ReadFile(survivor)) << c.what;
        EXPECT_EQ(1, m_job.nFail) << c.what;
        EXPECT_EQ(0, m_job.nSuccess) << c.what;
        EXPECT_TRUE(CLogCapture::HasPart(Virus(), "[CureFileArichive] Clean Request Refused - Delete File : " +
                                                      m_archive + " (" + c.reason))
            << c.what;
        // Removes the replacement so the next row's ofstream creates a new regular file instead of
        // writing through a leftover link.
        std::filesystem::remove(m_archive);
    }
}

// SetOrgName gives 0 once for the remembered archive and -1 for other names or once taken; naming
// the same archive again does not renew it, but a new name does. SetContainerName accepts a name
// once, and Reset clears the archive and lets org and container names be taken again.
TEST_F(CureArchiveTest, RememberedNames) {
    EXPECT_EQ(-1, m_cure.IsArchiveName("/a"));
    m_cure.SetArchiveName("/a");
    EXPECT_EQ(0, m_cure.IsArchiveName("/a"));
    EXPECT_EQ(0, m_cure.SetOrgName("/a"));
    EXPECT_EQ(-1, m_cure.SetOrgName("/b"));
    // The recorded archive reported again is not remembered anew.
    m_cure.SetArchiveName("/a");
    EXPECT_EQ(-1, m_cure.SetOrgName("/a"));
    m_cure.SetArchiveName("/b");
    EXPECT_EQ(0, m_cure.IsArchiveName("/b"));
    EXPECT_EQ(0, m_cure.SetOrgName("/b"));
    EXPECT_EQ(0, m_cure.SetContainerName("/c"));
    EXPECT_EQ(-1, m_cure.SetContainerName("/c"));
    m_cure.Reset();
    EXPECT_EQ(-1, m_cure.IsArchiveName("/b"));
    EXPECT_EQ(0, m_cure.SetOrgName("/x"));
    EXPECT_EQ(0, m_cure.SetContainerName("/c"));
}

TEST_F(CureHelperTest, ContainerRecordedOnceAndMembersCleaned) {
    struct Case {
        const char* what;
        bool autoCure;
        int cureOption;
        TResult answer;
        int code, copies, repaired;
    };
    // Both members get the same answer, one record and at most one copy; report only records
    // nothing and cure off records possible.
    const Case cases[] = {
        {"auto cure", true, 2, ERR_OXA_CB_CLEAN, CURE_CODE_POSSIBLE, 1, 1},
        {"report only", true, 1, 0, CURE_CODE_NOTHING, 0, 0},
        {"cure off", false, 2, 0, CURE_CODE_POSSIBLE, 0, 0},
    };
    for (const Case& c : cases) {
        CFakeCureJob job;
        CFakeQuarantine quar;
        CCureHelper cure(job, quar);
        job.bAutoCure = c.autoCure;
        job.bMoveQuarantine = true;
        job.nCureOption = c.cureOption;
        EXPECT_EQ(c.answer, cure.CureFileMacro("/d/doc.docx", "/d/doc.docx/m1", m_szName, m_file)) << c.what;
        EXPECT_EQ(c.answer, cure.CureFileMacro("/d/doc.docx", "/d/doc.docx/m2", m_szName, m_file)) << c.what;
        ASSERT_EQ(1u, job.pushed.size()) << c.what;
        EXPECT_EQ(c.code, job.pushed[0].code) << c.what;
        EXPECT_STREQ("/d/doc.docx", job.pushed[0].path);
        EXPECT_EQ(static_cast<size_t>(c.copies), quar.copies.size()) << c.what;
        EXPECT_EQ(1, job.nInfected) << c.what;
        EXPECT_EQ(c.repaired, job.nRepaired) << c.what;
    }
}

}  // namespace
