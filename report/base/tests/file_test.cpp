/*
 * Tests the file, mapping and directory-search wrappers. A CXelFile given an XelErrorInfo reports
 * failure by its return value and records a code with errno as sub-code; one built without it
 * throws. ReadAll opens, reads and closes in one call. CXelFileMapping throws chained codes, and
 * CXelFileFind walks the entries that match a folder and wildcard pattern.
 */
#include "report/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/unique_fd.h"
#include "report/base/memory.h"
#include "report/base/tests/test_util.h"

namespace {

using xeltest::TempDir;
using xeltest::Thrown;

TEST(File, OpenModesAndCodes) {
    TempDir dir;
    // Mode 3 is rejected, and with no error record the failure is thrown.
    EXPECT_EQ(Thrown([&] {
                  CXelFile f;
                  f.Open(dir.file("x").c_str(), 3);
              }),
              "Err=60.0x16");
    XelErrorInfo err;
    CXelFile f(&err);
    EXPECT_FALSE(f.Open(dir.file("missing").c_str(), XEL_FILE_READ));
    // A failed open records 96; the calls below record 97 for length, 98 for read, 99 for write,
    // 100 for seek and 101 for truncate.
    EXPECT_EQ(err.m_nCode, 96);
    EXPECT_EQ(err.m_nSubCode, static_cast<uint32_t>(ENOENT));
    ASSERT_TRUE(f.Open(dir.file("new").c_str(), XEL_FILE_CREATE));
    EXPECT_TRUE(f.WriteUtf8Bom());
    EXPECT_TRUE(f.WriteText("hello"));
    EXPECT_TRUE(f.WriteText(nullptr));
    EXPECT_TRUE(f.WriteString(CXelString8(" world")));
    // The 3 BOM bytes, 5 for hello and 6 for " world" make 14; the null text writes nothing and
    // still succeeds.
    EXPECT_EQ(f.GetLength(), 14);
    EXPECT_EQ(f.Seek(8, SEEK_SET), 8);
    EXPECT_TRUE(f.Truncate());
    EXPECT_EQ(f.GetLength(), 8);
    EXPECT_EQ(f.Seek(0, SEEK_CUR), 8);  // the length probe keeps the position
    EXPECT_EQ(f.Seek(-1, SEEK_SET), -1);
    EXPECT_EQ(err.m_nCode, 100);
    // Descriptors the class opens carry close-on-exec.
    EXPECT_EQ(fcntl(f.GetDescriptor(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    f.Close();
    ASSERT_TRUE(f.Open(dir.file("new").c_str(), XEL_FILE_READWRITE));  // no truncation
    EXPECT_EQ(f.GetLength(), 8);
}

TEST(File, DescriptorErrors) {
    TempDir dir;
    std::string path = dir.write("data", "0123456789");
    XelErrorInfo err;
    CXelFile f(&err);
    // The attached descriptor is write-only, so Read fails with EBADF; the next Attach swaps in a
    // read-only one.
    f.Attach(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    char buf[4];
    EXPECT_EQ(f.Read(buf, 4), -1);
    EXPECT_EQ(err.m_nCode, 98);
    EXPECT_EQ(err.m_nSubCode, static_cast<uint32_t>(EBADF));
    f.Attach(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(f.Write("x", 1));
    EXPECT_EQ(err.m_nCode, 99);
    EXPECT_FALSE(f.Truncate());
    EXPECT_EQ(err.m_nCode, 101);
    EXPECT_TRUE(f.ReadExact(buf, 4));
    EXPECT_EQ(std::string(buf, 4), "0123");
    char big[16];
    // Only 6 bytes remain after the first 4, so ReadExact fails rather than return part of the
    // data.
    EXPECT_FALSE(f.ReadExact(big, 16));
    EXPECT_EQ(err.m_nCode, 98);
    EXPECT_EQ(err.m_nSubCode, 11u);  // short read
    int fd = f.Detach();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(close(fd), 0);  // still ours after Detach
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    q8::UniqueFd writeEnd(p[1]);
    f.Attach(p[0]);
    // A pipe has no length, so the length probe fails with ESPIPE.
    EXPECT_EQ(f.GetLength(), -1);
    EXPECT_EQ(err.m_nCode, 97);
    EXPECT_EQ(err.m_nSubCode, static_cast<uint32_t>(ESPIPE));
}

TEST(File, ReadAll) {
    TempDir dir;
    CXelFile f;
    CXelMemory m;
    // XEL_READ_TEXT appends a zero byte, so the empty file gives 1 byte and the 5000-byte body
    // gives 5001; without the flag the size is exact.
    ASSERT_TRUE(f.ReadAll(m, dir.write("empty", "").c_str(), XEL_READ_TEXT));
    EXPECT_EQ(m.GetSize(), 1u);
    EXPECT_EQ(m.GetData()[0], 0);
    std::string body(5000, 'z');
    std::string path = dir.write("body", body);
    ASSERT_TRUE(f.ReadAll(m, path.c_str(), 0));
    EXPECT_EQ(m.GetSize(), 5000u);
    ASSERT_TRUE(f.ReadAll(m, path.c_str(), XEL_READ_TEXT | XEL_READ_UNKNOWN_LENGTH));  // chunks of 1024
    EXPECT_EQ(m.GetSize(), 5001u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.GetData())), body);
    ASSERT_TRUE(f.ReadAll(m, "/proc/self/status", XEL_READ_TEXT | XEL_READ_UNKNOWN_LENGTH));
    EXPECT_NE(std::string(reinterpret_cast<char*>(m.GetData())).find("Pid:"), std::string::npos);
    // ReadAll leaves the file closed when it returns.
    EXPECT_FALSE(f.IsOpen());
    XelErrorInfo err;
    CXelFile g(&err);
    EXPECT_FALSE(g.ReadAll(m, dir.file("missing").c_str(), 0));
    EXPECT_EQ(err.m_nCode, 96);
}

// ftruncate to 2^32 bytes makes a sparse file with no data written. ReadAll refuses it with 106,
// closes the file and allocates nothing.
TEST(File, ReadAllRefusesA4GiBSparseFile) {
    TempDir dir;
    std::string path = dir.file("sparse");
    {
        q8::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(ftruncate(fd.get(), 0x100000000LL), 0);
    }
    XelErrorInfo err;
    CXelFile f(&err);
    CXelMemory m;
    EXPECT_FALSE(f.ReadAll(m, path.c_str(), 0));
    EXPECT_EQ(err.m_nCode, 106);
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(m.GetAllocatedSize(), 0u);  // nothing taken
}

TEST(FileMapping, CodesAndOwnership) {
    TempDir dir;
    std::string empty = dir.write("empty", "");
    std::string data = dir.write("data", "mapped text");
    {
        // Built with true, Map returns null for an empty file, while the default object throws
        // 2c6.
        CXelFileMapping allow(true);
        EXPECT_EQ(allow.Map(empty.c_str(), -1, XEL_FILE_READ), nullptr);
    }
    CXelFileMapping m;
    EXPECT_EQ(Thrown([&] { m.Map(empty.c_str(), -1, XEL_FILE_READ); }), "Err=2c6");
    // A missing file throws 2c1 with a sub-code, a null or empty path throws 2c5, and mapping
    // again while mapped throws 2c0.
    EXPECT_EQ(Thrown([&] { m.Map(dir.file("missing").c_str(), -1, XEL_FILE_READ); }), "Err=2c1.0x2");
    EXPECT_EQ(Thrown([&] { m.Map(nullptr, -1, XEL_FILE_READ); }), "Err=2c5");
    EXPECT_EQ(Thrown([&] { m.Map("", -1, XEL_FILE_READ); }), "Err=2c5");
    const char* p = static_cast<const char*>(m.Map(data.c_str(), -1, XEL_FILE_READ));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, static_cast<size_t>(m.GetSize())), "mapped text");
    EXPECT_EQ(Thrown([&] { m.Map(data.c_str(), -1, XEL_FILE_READ); }), "Err=2c0");
    m.Unmap();
    EXPECT_EQ(m.GetData(), nullptr);

    q8::UniqueFd fd(open(data.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    {
        CXelFileMapping rw;
        // With a null path the given descriptor is mapped. The write reaches the file, and the
        // descriptor stays open after the mapping is destroyed.
        char* w = static_cast<char*>(rw.Map(nullptr, fd.get(), XEL_FILE_READWRITE));
        ASSERT_NE(w, nullptr);
        w[0] = 'M';
    }
    EXPECT_EQ(fcntl(fd.get(), F_GETFD) >= 0, true);  // the handed descriptor stays open
    char first = 0;
    EXPECT_EQ(pread(fd.get(), &first, 1, 0), 1);
    EXPECT_EQ(first, 'M');

    int p2[2];
    ASSERT_EQ(pipe2(p2, O_CLOEXEC), 0);
    q8::UniqueFd r(p2[0]), w(p2[1]);
    CXelFileMapping pipeMap;
    // A pipe cannot be mapped, and the thrown text chains 2c7 over an inner 61 record.
    EXPECT_EQ(Thrown([&] { pipeMap.Map(nullptr, r.get(), XEL_FILE_READ); }), "Err=2c7|61.0x1d");
}

TEST(FileFind, ListsMatchingEntries) {
    TempDir dir;
    dir.write("a.log", "1");
    dir.write("b.LOG", "22");
    dir.write("c.txt", "333");
    CXelFileFind find;
    // FindNext before any FindFirst returns 9.
    EXPECT_EQ(find.FindNext(), 9);
    EXPECT_EQ(find.FindFirst((dir.path() + "/*.zip").c_str()), ENOENT);
    EXPECT_EQ(find.FindFirst("*.log"), ENOENT);  // no folder part
    std::vector<std::string> names;
    int64_t total = 0;
    for (int rc = find.FindFirst((dir.path() + "/*.log").c_str()); rc == 0; rc = find.FindNext()) {
        names.emplace_back(find.GetName());
        total += find.GetSize();
        EXPECT_FALSE(find.IsDirectory());
        EXPECT_GT(find.GetModifyTime(), 0);
    }
    std::sort(names.begin(), names.end());
    // b.LOG matches *.log, so matching ignores case; the sizes 1 and 2 add up to 3.
    EXPECT_EQ(names, (std::vector<std::string>{"a.log", "b.LOG"}));
    EXPECT_EQ(total, 3);
    int dots = 0;
    // A bare * also lists the . and .. entries, and both are reported as directories.
    for (int rc = find.FindFirst((dir.path() + "/*").c_str()); rc == 0; rc = find.FindNext()) {
        if (find.IsDots()) {
            ++dots;
            EXPECT_TRUE(find.IsDirectory());
        }
    }
    EXPECT_EQ(dots, 2);
}

}  // namespace
