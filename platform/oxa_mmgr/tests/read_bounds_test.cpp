// Files whose length is not their data, and what ends one file's read: holes
// are matched as bounded runs of zeros and cost no time, zeros read out of
// holes are bounded, and the client's per-file bounds and its answers while a
// file is read end that file's read (not scanned) or the scan (a stop).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "common/unique_fd.h"
#include "platform/oxa_mmgr/byte_source.h"
#include "platform/oxa_mmgr/read_guard.h"
#include "platform/oxa_mmgr/tests/test_support.h"
#include "platform/oxa_mmgr/tests/trace_scan.h"

using namespace oxa_mm_test;

namespace {

// The longest a file can be (8 EiB less a byte).
constexpr uint64_t kLongest = INT64_MAX;
constexpr uint64_t kGiB = 1ull << 30;

std::string Hex(const std::string& s) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string Signature(const std::string& pattern) {
    return "signature = Test-Bytes | 0x22000050 | 0x22000000 | 0x200 | 1 | hex:" + Hex(pattern) + "\n";
}

const std::string kPattern = "SPARSE-TEST-PATTERN";

// A file of length bytes whose only data are the pieces (offset, bytes).
bool MakeSparse(const std::string& path, uint64_t length, const std::vector<std::pair<uint64_t, std::string>>& pieces) {
    q8::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return false;
    for (const auto& [at, bytes] : pieces)
        if (pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size()))
            return false;
    return true;
}

// The longest length the file system under dir gives a file: 8 EiB less a
// byte on tmpfs, less on others (ext4 stops at 16 TiB).
uint64_t LongestLength(const std::string& dir) {
    const std::string path = dir + "/longest";
    q8::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    uint64_t longest = 0;
    for (uint64_t n : {kLongest, uint64_t{(16ull << 40) - 4096}, uint64_t{1ull << 40}}) {
        if (fd && ftruncate(fd.get(), static_cast<off_t>(n)) == 0) {
            longest = n;
            break;
        }
    }
    unlink(path.c_str());
    return longest;
}

// Whether the file system under dir says where a file's holes are.
bool KeepsHoles(const std::string& dir) {
    const std::string path = dir + "/probe";
    if (!MakeSparse(path, 1 << 20, {{512 << 10, "x"}})) return false;
    q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const bool holes = fd && lseek(fd.get(), 0, SEEK_DATA) == (512 << 10);
    unlink(path.c_str());
    return holes;
}

constexpr size_t kReadBlock = 8 << 20;

// Reads a source in blocks from at towards end until a read fails (ok then
// false); where it got to.
uint64_t ReadOn(oxa_mm::CFdSource& source, uint64_t at, uint64_t end, bool& ok) {
    std::vector<unsigned char> block(kReadBlock);
    size_t got = 0;
    ok = true;
    while (ok && at < end) {
        ok = source.ReadAt(at, block.data(), block.size(), &got);
        at += got;
    }
    return at;
}

TEST(ReadBounds, AFileSourceGivesHolesAsZerosUpToTheBound) {
    CTempDir dir;
    if (!KeepsHoles(dir.Path())) GTEST_SKIP() << "no holes on " << dir.Path();
    const std::string path = dir / "sparse";
    ASSERT_TRUE(MakeSparse(path, 3 * kGiB, {{kGiB, "abc"}}));
    q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    oxa_mm::CFdSource source(fd.get(), static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_blocks) * 512);
    uint64_t start = 0, end = 0;
    ASSERT_TRUE(source.NextData(0, &start, &end));
    EXPECT_EQ(start, kGiB);
    EXPECT_GE(end, kGiB + 3);
    EXPECT_LE(end, kGiB + (1 << 20));
    ASSERT_TRUE(source.NextData(end, &start, &end));
    EXPECT_EQ(start, 3 * kGiB) << "nothing but a hole is left";
    char buffer[8];
    size_t got = 0;
    ASSERT_TRUE(source.ReadAt(kGiB - 2, buffer, sizeof buffer, &got));
    ASSERT_EQ(got, sizeof buffer);
    EXPECT_EQ(std::string(buffer, 8), std::string("\0\0abc\0\0\0", 8));
    EXPECT_EQ(source.HoleBytesRead(), 2u);
    // Read as bytes, the hole behind the data ends the read at the bound.
    bool ok = true;
    const uint64_t at = ReadOn(source, kGiB + (1 << 20), 3 * kGiB, ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(source.LimitHit());
    EXPECT_LE(source.HoleBytesRead(), oxa_mm::kMaxHoleReadBytes);
    EXPECT_LT(at, 3 * kGiB);
}

// On a file system that does not say where a file's holes are (its SEEK_DATA
// says "all data"), what is read past the file's room is taken for holes and
// ends the read at the same bound, however long the file claims to be.
TEST(ReadBounds, WhereHolesAreNotSaidReadsPastTheRoomAreBounded) {
    CTempDir dir;
    const std::string path = dir / "sparse";
    ASSERT_TRUE(MakeSparse(path, 3 * kGiB, {{0, "abc"}}));
    q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    const uint64_t room = static_cast<uint64_t>(st.st_blocks) * 512;
    oxa_mm::CFdSource source(fd.get(), static_cast<uint64_t>(st.st_size), room, false);
    uint64_t start = 0, end = 0;
    ASSERT_TRUE(source.NextData(0, &start, &end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 3 * kGiB) << "all of it is data as far as the file system says";
    bool ok = true;
    const uint64_t at = ReadOn(source, 0, 3 * kGiB, ok);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(source.LimitHit());
    EXPECT_LE(at, room + oxa_mm::kMaxHoleReadBytes + kReadBlock);
}

// The same bytes with and without a hole between two pages match the same
// patterns: a pattern may reach into a hole from either side, or lie in it.
TEST(ReadBounds, AHoleMatchesAsItsZerosWould) {
    CTempDir dir;
    if (!KeepsHoles(dir.Path())) GTEST_SKIP() << "no holes on " << dir.Path();
    const std::string first = std::string(4092, 'x') + "HEAD";
    const std::string third = "TAIL" + std::string(4092, 'y');
    ASSERT_TRUE(MakeSparse(dir / "sparse", 3 * 4096, {{0, first}, {2 * 4096, third}}));
    WriteFile(dir / "dense", first + std::string(4096, '\0') + third);
    struct stat st {};
    ASSERT_EQ(stat((dir / "sparse").c_str(), &st), 0);
    ASSERT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 3u * 4096) << "the middle page is a hole";
    const std::string z1000(1000, '\0');
    struct Case {
        const char* name;
        std::string pattern;
        bool found;
    } cases[] = {
        {"into the hole from its front", "HEAD" + z1000, true},
        {"out of the hole at its end", z1000 + "TAIL", true},
        {"within the hole", std::string(oxa_mm::kMaxPatternBytes, '\0'), true},
        {"across a hole longer than the pattern", "HEAD" + std::string(100, '\0') + "TAIL", false},
        {"a hole of the wrong length", "HEAD" + std::string(1016, '\0') + "TAIL", false},
    };
    for (const Case& c : cases) {
        CTraceScan scan(Signature(c.pattern));
        ASSERT_TRUE(scan.Loaded()) << c.name;
        for (const char* file : {"sparse", "dense"}) {
            ASSERT_EQ(scan.Scan(dir / file), 0u);
            ASSERT_EQ(scan.results.size(), 1u) << c.name << " " << file;
            EXPECT_EQ(scan.results[0].result, c.found ? OXA_RESULT_DETECTED : 0u) << c.name << " " << file;
            EXPECT_EQ(scan.Violation(dir / file), "") << c.name << " " << file;
        }
    }
}

// Bytes this process has had from read(2) and its kin so far (rchar of
// /proc/self/io); nullopt where the kernel does not keep the count.
std::optional<uint64_t> BytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return std::nullopt;
}

// Files of the longest length the file system takes and of a terabyte cost what their data cost
// (counted in bytes read, which a busy machine does not change as it does
// seconds); one that starts like a tar is read in order, zeros and all, up to
// the bound on zeros out of holes (given without a read), and is then not
// scanned past what it gave.
TEST(ReadBounds, LengthAloneBuysNoTime) {
    CTempDir dir;
    if (!KeepsHoles(dir.Path())) GTEST_SKIP() << "no holes on " << dir.Path();
    const uint64_t longest = LongestLength(dir.Path());
    ASSERT_GE(longest, 1ull << 40);
    ASSERT_TRUE(MakeSparse(dir / "empty", longest, {}));
    ASSERT_TRUE(MakeSparse(dir / "terabyte", 1ull << 40, {{(700ull << 30) - 5, "xx " + kPattern + " yy"}}));
    ASSERT_TRUE(MakeSparse(dir / "far", longest, {{longest - 4096, kPattern}}));
    ASSERT_TRUE(MakeSparse(dir / "tar", longest, {{0, CTarBuilder().File("eicar.com", Eicar()).Unfinished()}}));
    CTraceScan scan(Signature(kPattern));
    ASSERT_TRUE(scan.Loaded());
    struct Case {
        const char* file;
        std::vector<std::pair<std::string, uint32_t>> results;
    } cases[] = {
        {"empty", {{"empty", 0u}}},
        {"terabyte", {{"terabyte", OXA_RESULT_DETECTED}}},
        {"far", {{"far", OXA_RESULT_DETECTED}}},
        {"tar", {{"tar", OXA_RESULT_DETECTED}, {"tar/eicar.com", OXA_RESULT_DETECTED}, {"tar", ERR_OXA_NOT_SUPPORTED}}},
    };
    // Each file's data is a page or two; the rest of the bytes read is the
    // engine's own (a folder or two, a status file): far below a bound that a
    // read of the file's length, or of the tar's 64 MiB of zeros, would pass.
    constexpr uint64_t kMostRead = 1 << 20;
    for (const Case& c : cases) {
        const std::optional<uint64_t> before = BytesReadSoFar();
        ASSERT_EQ(scan.Scan(dir / c.file), 0u) << c.file;
        const std::optional<uint64_t> after = BytesReadSoFar();
        std::vector<std::pair<std::string, uint32_t>> got;
        for (const SReported& r : scan.results) got.emplace_back(r.path.substr(dir.Path().size() + 1), r.result);
        EXPECT_EQ(got, c.results) << c.file;
        EXPECT_EQ(scan.Violation(dir / c.file), "") << c.file;
        if (before && after) { EXPECT_LT(*after - *before, kMostRead) << c.file; }
    }
    const STraced* empty = nullptr;
    ASSERT_EQ(scan.Scan(dir / "empty"), 0u);
    empty = scan.TraceOf(dir / "empty");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->produced, longest);
    EXPECT_EQ(empty->matched, longest);
}

// Files of /proc claim no length: one that gives bytes holds no file's data,
// one that cannot be read cannot be told empty; neither is clean.
TEST(ReadBounds, ALengthThatIsNotTheDataIsNotScanned) {
    struct stat st {};
    if (stat("/proc/self/status", &st) != 0 || st.st_size != 0) GTEST_SKIP() << "no /proc";
    CTempDir dir;
    WriteFile(dir / "empty", "");
    struct Case {
        std::string path;
        uint32_t result;
    } cases[] = {
        {"/proc/self/status", ERR_OXA_NOT_SUPPORTED},
        {"/proc/self/clear_refs", ERR_OXA_CANNOT_READ_TARGET},  // written to, never read
        {dir / "empty", 0u},
    };
    CTraceScan scan("");
    for (const Case& c : cases) {
        // Only root opens a file of mode 0200 for reading.
        if (c.result == ERR_OXA_CANNOT_READ_TARGET && geteuid() != 0) continue;
        ASSERT_EQ(scan.Scan(c.path), 0u) << c.path;
        ASSERT_EQ(scan.results.size(), 1u) << c.path;
        EXPECT_EQ(scan.results[0].result, c.result) << c.path;
    }
}

// The client's bounds on one file: its time, its bytes.
TEST(ReadBounds, PerFileBoundsEndTheReadAsNotScanned) {
    CTempDir dir;
    WriteFile(dir / "named", "");
    const std::string big(4 << 20, 'a');
    const std::string small = std::string(512 << 10, 'a') + kPattern;
    struct Case {
        const char* name;
        uint32_t ms, mbytes, delayMs;
        const std::string* bytes;
        uint32_t result;
    } cases[] = {
        {"slow reads past the time", 60, 0, 20, &big, ERR_OXA_NOT_SUPPORTED},
        {"slow reads within the time", 5000, 0, 5, &small, OXA_RESULT_DETECTED},
        {"bytes past the bound", 0, 1, 0, &big, ERR_OXA_NOT_SUPPORTED},
        {"bytes within the bound", 0, 1, 0, &small, OXA_RESULT_DETECTED},
        {"no bound (0xFFFFFFFF)", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, &big, 0},
    };
    for (const Case& c : cases) {
        CTraceScan scan(Signature(kPattern));
        ASSERT_TRUE(scan.Options().SetInt(OPTION_INT_MAX_FILE_SCAN_MSEC, c.ms));
        ASSERT_TRUE(scan.Options().SetInt(OPTION_INT_MAX_FILE_SCAN_MBYTES, c.mbytes));
        scan.readDelayMs = c.delayMs;
        ASSERT_EQ(scan.ScanBytes(dir / "named", c.bytes->data(), c.bytes->size()), 0u) << c.name;
        ASSERT_EQ(scan.results.size(), 1u) << c.name;
        EXPECT_EQ(scan.results[0].result, c.result) << c.name;
        EXPECT_EQ(scan.Violation(dir / "named"), "") << c.name;
    }
}

// The client is asked while a long read goes on, with how far it got; skip
// ends the file (not scanned), stop ends the scan at it.
TEST(ReadBounds, AnswersWhileAFileIsRead) {
    CTempDir dir;
    WriteFile(dir / "named", "");
    const std::string bytes(4 << 20, 'a');
    struct Case {
        TResult answer;
        TResult scan;
        std::vector<uint32_t> results;
    } cases[] = {
        {0, 0, {0u}},
        {ERR_OXA_CB_SKIP, 0, {ERR_OXA_NOT_SUPPORTED}},
        {ERR_OXA_CB_STOP, ERR_OXA_USER_CANCELED, {}},
    };
    for (const Case& c : cases) {
        CTraceScan scan("");
        scan.readDelayMs = 20;
        std::vector<oxa_mm::SCbReadProgress> polls;
        std::string polled;
        scan.answer = [&](uint32_t id, const oxa_mm::SCbData& d) -> TResult {
            if (id != oxa_mm::kCbReadProgress) return 0;
            EXPECT_TRUE(d.hasProgress);
            polls.push_back(d.progress);
            polled = d.path.objectPath;
            return c.answer;
        };
        EXPECT_EQ(scan.ScanBytes(dir / "named", bytes.data(), bytes.size()), c.scan);
        std::vector<uint32_t> results;
        for (const SReported& r : scan.results) results.push_back(r.result);
        EXPECT_EQ(results, c.results) << c.answer;
        ASSERT_FALSE(polls.empty()) << c.answer;
        EXPECT_EQ(polled, dir / "named");
        EXPECT_EQ(polls.back().size, bytes.size());
        EXPECT_GE(polls.back().elapsedMs, oxa_mm::kReadPollMs);
        EXPECT_GT(polls.back().bytes, 0u);
        if (c.answer != 0) {
            EXPECT_EQ(polls.size(), 1u) << "the first answer ends the read";
            EXPECT_LT(polls.back().bytes, bytes.size());
        }
    }
}

}  // namespace

// A root naming one of the scanner's own descriptors through /proc is the very
// file that descriptor holds, also one whose names are all gone: read, not
// passed over as a link nor looked up again by the name its link shows.
TEST(ReadBounds, AnOwnDescriptorNamedThroughProcIsTheFileItHolds) {
    struct stat st {};
    if (stat("/proc/self/fd", &st) != 0) GTEST_SKIP() << "no /proc";
    CTempDir dir;
    WriteFile(dir / "held", std::string(4096, 'a') + kPattern);
    WriteFile(dir / "named", "clean");
    q8::UniqueFd held(open((dir / "held").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    // Its name now leads to a clean file: only the descriptor holds the detection.
    ASSERT_EQ(rename((dir / "named").c_str(), (dir / "held").c_str()), 0);
    q8::UniqueFd gone(open((dir / "held").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(gone);
    ASSERT_EQ(unlink((dir / "held").c_str()), 0);
    struct Case {
        std::string path;
        uint32_t result;
    } cases[] = {
        {"/proc/self/fd/" + std::to_string(held.get()), OXA_RESULT_DETECTED},
        {"/dev/fd/" + std::to_string(held.get()), OXA_RESULT_DETECTED},
        {"/proc/self/fd/" + std::to_string(gone.get()), 0u},
    };
    for (const Case& c : cases) {
        CTraceScan scan(Signature(kPattern));
        ASSERT_EQ(scan.Scan(c.path), 0u) << c.path;
        ASSERT_EQ(scan.results.size(), 1u) << c.path;
        EXPECT_EQ(scan.results[0].result, c.result) << c.path;
    }
}
