#include "report/collector/archive_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "report/base/string8.h"
#include "report/base/tests/test_util.h"

namespace {

using xeltest::TempDir;

TEST(ArchiveCheck, EntryNames) {
    struct Case {
        const char* name;
        bool safe;
    };
    const Case cases[] = {
        {"", true},
        {"a", true},
        {"a/b/c.txt", true},
        {"./a", true},
        {"a/./b", true},
        {"a//b", true},
        {"a/", true},
        {"...", true},
        {"..a", true},
        {"a..", true},
        {"a/..b/c", true},
        {"a\\..\\b", true},  // a backslash is part of a Linux file name, not a separator
        {"..", false},
        {"../evil", false},
        {"a/../b", false},
        {"a/b/..", false},
        {"a/../../etc/passwd", false},
        {"./../x", false},
        {"a//..//b", false},
        {"/abs", false},
        {"/", false},
        {"//x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(XelTarPathIsSafe(c.name), c.safe) << c.name;
}

// ustar pieces, built by hand so that any header can be made.
struct Entry {
    std::string name;
    char type = '0';
    std::string data;
    std::string link;
    std::string prefix;
    std::string sizeField;  // replaces the size written from data
    bool ustar = true;
    unsigned mode = 0644;
};

Entry E(std::string name, char type, std::string data = "", std::string link = "", std::string prefix = "") {
    Entry e;
    e.name = std::move(name);
    e.type = type;
    e.data = std::move(data);
    e.link = std::move(link);
    e.prefix = std::move(prefix);
    return e;
}

std::string Header(const Entry& e) {
    std::string h(512, '\0');
    memcpy(&h[0], e.name.data(), std::min<size_t>(100, e.name.size()));
    snprintf(&h[100], 8, "%07o", e.mode);
    snprintf(&h[108], 8, "%07o", 0);
    snprintf(&h[116], 8, "%07o", 0);
    if (e.sizeField.empty()) {
        snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(e.data.size()));
    } else {
        memcpy(&h[124], e.sizeField.data(), std::min<size_t>(12, e.sizeField.size()));
    }
    snprintf(&h[136], 12, "%011o", 0);
    h[156] = e.type;
    memcpy(&h[157], e.link.data(), std::min<size_t>(100, e.link.size()));
    if (e.ustar) memcpy(&h[257], "ustar\0" "00", 8);
    memcpy(&h[345], e.prefix.data(), std::min<size_t>(155, e.prefix.size()));
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(&h[148], 8, "%06o", sum);
    return h;
}

std::string Padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

std::string Tar(const std::vector<Entry>& entries, bool end = true) {
    std::string t;
    for (const Entry& e : entries) t += Header(e) + Padded(e.data);
    if (end) t += std::string(1024, '\0');
    return t;
}

std::string PaxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// Writes the pieces as consecutive gzip members.
std::string Gzip(const TempDir& dir, const std::vector<std::string>& members, const char* name = "a.tgz",
                 int level = 9) {
    const std::string path = dir.file(name);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return "";
    for (const std::string& m : members) {
        uLongf room = compressBound(m.size()) + 64;
        std::vector<Bytef> out(room);
        z_stream z{};
        deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.data()));
        z.avail_in = static_cast<uInt>(m.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(room);
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        fwrite(out.data(), 1, z.total_out, f);
        deflateEnd(&z);
    }
    fclose(f);
    return path;
}

struct Outcome {
    int32_t verdict;
    std::string entry;
    std::string detail;
};

Outcome Check(const std::string& path) {
    CXelString8 entry, detail;
    const int32_t v = XelCheckArchiveEntries(path.c_str(), entry, detail);
    return {v, entry.c_str(), detail.c_str()};
}

TEST(ArchiveCheck, AcceptsArchivesThatStayInside) {
    TempDir dir;
    Entry folder = E("dir/", '5');
    Entry file = E("dir/file.txt", '0', "hello\n");
    Entry oldFile = E("old.txt", '\0', std::string(700, 'x'));
    Entry hardlink = E("hard", '1', "", "dir/file.txt");
    Entry prefixed = E("name", '0', "p", "", "some/prefix");
    // A header inside a file's data is data: tar never reads it as an entry.
    Entry carrier = E("carrier.bin", '0', Header(E("../evil", '0')));
    Entry longName = E("././@LongLink", 'L', std::string(150, 'n') + std::string(1, '\0'));
    Entry afterLong = E(std::string(99, 'n'), '0', "x");
    Entry pax = E("PaxHeaders/x", 'x', PaxRecord("path", "deep/" + std::string(120, 'p')) + PaxRecord("mtime", "1.5"));
    Entry afterPax = E("short", '0', "y");
    // An old header without the ustar magic: tar does not read the prefix field there.
    Entry v7 = E("v7.txt", '0', "v", "", "/not/a/prefix");
    v7.ustar = false;
    const std::string path = Gzip(dir, {Tar({folder, file, oldFile, hardlink, prefixed, carrier, longName,
                                             afterLong, pax, afterPax, v7})});
    const Outcome o = Check(path);
    EXPECT_EQ(o.verdict, XEL_ARCHIVE_SAFE) << o.entry << " " << o.detail;
}

TEST(ArchiveCheck, AcceptsWhatTarWrites) {
    TempDir dir;
    const std::string long1 = std::string(60, 'a') + "/" + std::string(70, 'b');
    const std::string src = dir.file("src");
    ASSERT_EQ(system(("mkdir -p '" + src + "/" + long1 + "' && echo x > '" + src + "/" + long1 + "/f' && echo y > '" +
                      src + "/h1' && ln '" + src + "/h1' '" + src + "/h2'")
                         .c_str()),
              0);
    for (const char* format : {"gnu", "posix", "ustar"}) {
        const std::string out = dir.file(std::string(format) + ".tgz");
        const std::string cmd = "tar --format=" + std::string(format) + " -czf '" + out + "' -C '" + dir.file("src") +
                                "' " + std::string(60, 'a') + " h1 h2 2>/dev/null";  // "." would be the folder itself
        ASSERT_EQ(system(cmd.c_str()), 0) << format;
        const Outcome o = Check(out);
        EXPECT_EQ(o.verdict, XEL_ARCHIVE_SAFE) << format << ": " << o.entry << " " << o.detail;
    }
}

TEST(ArchiveCheck, RefusesEntriesThatLeaveTheFolder) {
    TempDir dir;
    Entry ok = E("ok.txt", '0', "fine");
    struct Case {
        const char* what;
        std::vector<std::string> members;
        int32_t verdict;
        std::string entry;
    };
    const Case cases[] = {
        {"dot-dot name", {Tar({ok, E("../evil", '0', "x")})}, XEL_ARCHIVE_UNSAFE_NAME, "../evil"},
        {"absolute name", {Tar({E("/abs", '0', "x")})}, XEL_ARCHIVE_UNSAFE_NAME, "/abs"},
        {"dot-dot inside", {Tar({E("a/../../b", '0')})}, XEL_ARCHIVE_UNSAFE_NAME, "a/../../b"},
        {"folder", {Tar({E("../up/", '5')})}, XEL_ARCHIVE_UNSAFE_NAME, "../up/"},
        {"absolute prefix", {Tar({E("x", '0', "", "", "/etc")})}, XEL_ARCHIVE_UNSAFE_NAME, "/etc"},
        {"dot-dot prefix", {Tar({E("x", '0', "", "", "a/..")})}, XEL_ARCHIVE_UNSAFE_NAME, "a/.."},
        {"symlink absolute", {Tar({E("l", '2', "", "/etc/passwd")})}, XEL_ARCHIVE_UNSAFE_LINK, "/etc/passwd"},
        {"symlink up", {Tar({E("l", '2', "", "../x")})}, XEL_ARCHIVE_UNSAFE_LINK, "../x"},
        {"hard link up", {Tar({E("h", '1', "", "a/../../x")})}, XEL_ARCHIVE_UNSAFE_LINK, "a/../../x"},
        {"long name", {Tar({E("././@LongLink", 'L', "../../long" + std::string(1, '\0')), ok})},
         XEL_ARCHIVE_UNSAFE_NAME, "../../long"},
        {"long link", {Tar({E("././@LongLink", 'K', "/long/target"), E("l", '2')})},
         XEL_ARCHIVE_UNSAFE_LINK, "/long/target"},
        {"pax path", {Tar({E("PaxHeaders/x", 'x', PaxRecord("path", "../pax")), ok})},
         XEL_ARCHIVE_UNSAFE_NAME, "../pax"},
        {"pax linkpath", {Tar({E("PaxHeaders/x", 'x', PaxRecord("linkpath", "/etc")), E("l", '2')})},
         XEL_ARCHIVE_UNSAFE_LINK, "/etc"},
        {"global pax path", {Tar({E("GlobalHead", 'g', PaxRecord("path", "/g")), ok})},
         XEL_ARCHIVE_UNSAFE_NAME, "/g"},
        // tar -i reads on past the end blocks; so does the check.
        {"after the end", {Tar({ok}) + Tar({E("../late", '0')})}, XEL_ARCHIVE_UNSAFE_NAME, "../late"},
        {"second gzip member", {Tar({ok}, false), Tar({E("/second", '0')})}, XEL_ARCHIVE_UNSAFE_NAME, "/second"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = Gzip(dir, c.members, ("case" + std::to_string(n++) + ".tgz").c_str());
        const Outcome o = Check(path);
        EXPECT_EQ(o.verdict, c.verdict) << c.what << ": " << o.detail;
        EXPECT_EQ(o.entry, c.entry) << c.what;
    }
}

TEST(ArchiveCheck, RefusesWhatItCannotFollow) {
    TempDir dir;
    Entry ok = E("ok.txt", '0', "fine");
    std::string damaged = Tar({ok});
    damaged[0] = 'O';  // the checksum no longer matches
    std::string truncated = Tar({E("big", '0', std::string(2000, 'b'))}, false).substr(0, 1024);
    std::string partial = Tar({ok}).substr(0, 700);
    Entry huge = E("b", '0');
    huge.sizeField = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12);
    struct Case {
        const char* what;
        std::string data;  // gzipped unless raw
        bool raw;
        const char* detail;
    };
    const Case cases[] = {
        {"damaged header", damaged, false, "damaged header"},
        {"truncated data", truncated, false, "truncated archive"},
        {"partial block", partial, false, "truncated archive"},
        {"not gzip", Tar({ok}), true, "not a gzip archive"},
        {"sparse file", Tar({E("s", 'S', "x")}), false, "unsupported entry type S"},
        {"volume label", Tar({E("v", 'V')}), false, "unsupported entry type V"},
        {"link with data", Tar({E("l", '2', "data", "t")}), false, "entry of its type with data"},
        {"folder with data", Tar({E("d/", '0', "data")}), false, "entry of its type with data"},
        {"base-256 size", Tar({huge}), false, "unsupported size"},
        {"pax size", Tar({E("PaxHeaders/x", 'x', PaxRecord("size", "1")), ok}), false,
         "unsupported extended header record"},
        {"pax sparse", Tar({E("PaxHeaders/x", 'x', PaxRecord("GNU.sparse.map", "0,1")), ok}), false,
         "unsupported extended header record"},
        {"pax malformed", Tar({E("PaxHeaders/x", 'x', "99 path=x\n"), ok}), false, "malformed extended header"},
        {"no name", Tar({E("", '0', "x")}), false, "entry without a name"},
        // tar reads a value up to a NUL, or takes the record as malformed.
        {"pax NUL in a value", Tar({E("P/x", 'x', PaxRecord("path", std::string("new\0zz", 6))), ok}), false,
         "a NUL byte in an extended header record"},
        {"pax NUL in a key", Tar({E("P/x", 'x', PaxRecord(std::string("path\0x", 6), "y")), ok}), false,
         "a NUL byte in an extended header record"},
        {"huge long name", Tar({E("././@LongLink", 'L', std::string(1024 * 1024 + 1, 'a'))}), false,
         "header extension too large"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path;
        if (c.raw) {
            path = dir.write("raw" + std::to_string(n++) + ".tar", c.data);
        } else {
            path = Gzip(dir, {c.data}, ("bad" + std::to_string(n++) + ".tgz").c_str());
        }
        const Outcome o = Check(path);
        EXPECT_EQ(o.verdict, XEL_ARCHIVE_UNREADABLE) << c.what;
        EXPECT_EQ(o.detail, c.detail) << c.what;
    }
    const Outcome missing = Check(dir.file("nothing.tgz"));
    EXPECT_EQ(missing.verdict, XEL_ARCHIVE_UNREADABLE);
    EXPECT_EQ(missing.detail, strerror(ENOENT));
}

Entry Mode(Entry e, unsigned mode) {
    e.mode = mode;
    return e;
}

TEST(ArchiveCheck, RefusesWhatIsNotAPlainFileOrFolder) {
    TempDir dir;
    Entry ok = E("report.txt", '0', "fine");
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::string entry;
        std::string detail;
    };
    const Case cases[] = {
        {"character device", {ok, E("dev/mem", '3')}, "dev/mem", "a character device"},
        {"block device", {E("sda", '4')}, "sda", "a block device"},
        {"fifo", {E("pipe", '6')}, "pipe", "a FIFO"},
        {"symbolic link inside", {ok, E("l", '2', "", "report.txt")}, "l", "a symbolic link"},
        {"dot slash folder", {E("./", '5'), ok}, "./", "the target folder itself"},
        {"dot folder", {E(".", '5')}, ".", "the target folder itself"},
        {"dot slash file", {E(".//./", '0')}, ".//./", "the target folder itself"},
        {"pax dot", {E("PaxHeaders/x", 'x', PaxRecord("path", "./")), E("x", '5')}, "./", "the target folder itself"},
        {"set-uid file", {Mode(E("suid", '0', "x"), 04755)}, "suid", "set-uid, set-gid or sticky (mode 4755)"},
        {"set-gid folder", {Mode(E("sgid/", '5'), 02755)}, "sgid/", "set-uid, set-gid or sticky (mode 2755)"},
        {"sticky folder", {Mode(E("tmp", '5'), 01777)}, "tmp", "set-uid, set-gid or sticky (mode 1777)"},
        {"hard link outside the archive", {ok, E("h", '1', "", "etc/passwd")}, "h",
         "a hard link to \"etc/passwd\", which is not a file of the archive"},
        {"hard link to a later member", {E("h", '1', "", "report.txt"), ok}, "h",
         "a hard link to \"report.txt\", which is not a file of the archive"},
        {"hard link to a folder", {E("d/", '5'), E("h", '1', "", "d")}, "h",
         "a hard link to \"d\", which is not a file of the archive"},
        {"hard link to the folder itself", {E("h", '1', "", ".")}, "h",
         "a hard link to \".\", which is not a file of the archive"},
        {"below a file", {ok, E("report.txt/inner", '0')}, "report.txt/inner", "below a file of the archive"},
        {"file over a folder", {E("a/", '5'), E("a", '0')}, "a", "a file where the archive has a folder"},
        {"folder over a file", {E("a", '0'), E("./a/", '5')}, "./a/", "a folder where the archive has a file"},
        {"a file twice", {ok, E("./report.txt", '0')}, "./report.txt", "a second file of that name"},
        {"hard link over a file", {ok, E("report.txt", '1', "", "report.txt")}, "report.txt", "a second file of that name"},
        // A name or link target given empty replaces the header's: tar takes the
        // member as "." and links to "" as they are.
        {"empty pax path", {ok, E("PaxHeaders/x", 'x', PaxRecord("path", "")), E("harmless", '5')}, "harmless",
         "the target folder itself"},
        {"empty pax path of a file", {E("PaxHeaders/x", 'x', PaxRecord("path", "")), E("f", '0', "data")}, "f",
         "the target folder itself"},
        {"empty long name", {E("././@LongLink", 'L', std::string(1, '\0')), E("innocent", '0', "x")}, "innocent",
         "the target folder itself"},
        {"empty long name, then a pax one", {E("././@LongLink", 'L', "f"), E("P/x", 'x', PaxRecord("path", "")), E("g", '0')},
         "g", "the target folder itself"},
        {"empty pax link", {ok, E("PaxHeaders/y", 'x', PaxRecord("linkpath", "")), E("h", '1', "", "report.txt")}, "h",
         "a hard link to \"\", which is not a file of the archive"},
        {"empty long link", {ok, E("././@LongLink", 'K', std::string(1, '\0')), E("h", '1', "", "report.txt")}, "h",
         "a hard link to \"\", which is not a file of the archive"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const Outcome o = Check(Gzip(dir, {Tar(c.entries)}, ("kind" + std::to_string(n++) + ".tgz").c_str()));
        EXPECT_EQ(o.verdict, XEL_ARCHIVE_UNSAFE_KIND) << c.what << ": " << o.detail;
        EXPECT_EQ(o.entry, c.entry) << c.what;
        EXPECT_EQ(o.detail, c.detail) << c.what;
    }
}

XelArchiveCheck CheckTree(const std::string& path) {
    XelArchiveCheck out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    (void)XelCheckArchive(fd, out);
    close(fd);
    return out;
}

TEST(ArchiveCheck, ListsWhatTarMakes) {
    TempDir dir;
    const std::string path =
        Gzip(dir, {Tar({E("xel/deep/f", '0', std::string(5000, 'f')), E("./xel//", '5'), E("TvnRpt.xelj", '0', "{}"),
                        E("again", '1', "", "./TvnRpt.xelj"), E("xel/deep/", '5'), E("empty", '0')})});
    const XelArchiveCheck out = CheckTree(path);
    ASSERT_EQ(out.verdict, XEL_ARCHIVE_SAFE) << out.entry << " " << out.detail;
    std::vector<std::string> paths;
    for (int32_t i = 0; i < static_cast<int32_t>(out.nodes.size()); ++i) {
        paths.push_back(out.PathOf(i) + (out.nodes[static_cast<size_t>(i)].folder ? "/" : "") +
                        (out.nodes[static_cast<size_t>(i)].hardLink ? " (link)" : ""));
        EXPECT_LT(out.nodes[static_cast<size_t>(i)].parent, i);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"xel/", "xel/deep/", "xel/deep/f", "TvnRpt.xelj", "again (link)", "empty"}));
    EXPECT_EQ(out.entries, 8);  // six members and the two folders the first one implies
    EXPECT_EQ(out.SpaceNeeded(4096), 2 * 4096 + 8192 + 4096 + 0);
    EXPECT_EQ(out.SpaceNeeded(512), 2 * 512 + 5120 + 512);
}

// At each limit and one past it: with the limits tvnrpt uses.
TEST(ArchiveCheck, BoundsEntriesBytesAndNames) {
    TempDir dir;
    // A member that claims the whole byte limit passes the bound (and only then
    // misses its data); one byte more is refused at its header, before any is read.
    Entry atLimit = E("big", '0');
    atLimit.sizeField = "100000000000";  // 8 GiB in twelve octal digits
    Entry pastLimit = atLimit;
    pastLimit.sizeField = "100000000001";
    ASSERT_EQ(XEL_EXTRACT_MAX_BYTES, 0100000000000ULL);
    Outcome o = Check(Gzip(dir, {Tar({atLimit}, false)}, "at.tgz"));
    EXPECT_EQ(o.verdict, XEL_ARCHIVE_UNREADABLE);
    EXPECT_EQ(o.detail, "truncated archive");
    o = Check(Gzip(dir, {Tar({pastLimit}, false)}, "past.tgz"));
    EXPECT_EQ(o.verdict, XEL_ARCHIVE_TOO_LARGE);
    EXPECT_EQ(o.entry, "big");
    EXPECT_EQ(o.detail, "more than 8589934592 bytes");

    // Names: a part of 255 bytes and a name of 4095 are taken, one byte more is not.
    const std::string part(255, 'p');
    std::string name;
    while (name.size() + 256 <= 4095) name += part + "/";
    name += std::string(4095 - name.size(), 'q');
    ASSERT_EQ(name.size(), XEL_EXTRACT_MAX_NAME);
    const std::string longPart = std::string(256, 'p');
    struct NameCase {
        std::string name;
        int32_t verdict;
        std::string detail;
    } const names[] = {
        {part, XEL_ARCHIVE_SAFE, ""},
        {name, XEL_ARCHIVE_SAFE, ""},
        {longPart, XEL_ARCHIVE_TOO_LARGE, "a name part longer than 255 bytes"},
        {name + "q", XEL_ARCHIVE_TOO_LARGE, "a name longer than 4095 bytes"},
    };
    int n = 0;
    for (const NameCase& c : names) {
        o = Check(Gzip(dir, {Tar({E("PaxHeaders/x", 'x', PaxRecord("path", c.name)), E("x", '0', "data")})},
                       ("name" + std::to_string(n++) + ".tgz").c_str()));
        EXPECT_EQ(o.verdict, c.verdict) << c.name.size();
        EXPECT_EQ(o.detail, c.detail) << c.name.size();
    }

    // Entries: members and the folder their names imply, up to the limit.
    for (const int32_t members : {XEL_EXTRACT_MAX_ENTRIES - 1, XEL_EXTRACT_MAX_ENTRIES}) {
        std::string tar;
        tar.reserve(static_cast<size_t>(members + 2) * 512);
        for (int32_t i = 0; i < members; ++i) tar += Header(E("d/f" + std::to_string(i), '0'));
        tar += std::string(1024, '\0');
        o = Check(Gzip(dir, {tar}, ("entries" + std::to_string(members) + ".tgz").c_str(), 1));
        if (members < XEL_EXTRACT_MAX_ENTRIES) {
            EXPECT_EQ(o.verdict, XEL_ARCHIVE_SAFE) << o.detail;
        } else {
            EXPECT_EQ(o.verdict, XEL_ARCHIVE_TOO_LARGE);
            EXPECT_EQ(o.entry, "d/f" + std::to_string(members - 1));
            EXPECT_EQ(o.detail, "more than 100000 entries");
        }
    }
}

TEST(ArchiveCheck, FitsOnlyWithTheReservesKept) {
    XelArchiveCheck tree;
    XelArchiveNode file;
    file.size = 10 * 4096 - 100;  // ten blocks
    XelArchiveNode link = file;
    link.hardLink = true;
    tree.nodes = {file, link};
    const uint64_t need = 10 * 4096;
    struct Case {
        uint64_t freeBytes;
        uint64_t freeInodes;
        uint64_t files;
        bool fits;
    } const cases[] = {
        {XEL_EXTRACT_SPACE_RESERVE + need, XEL_EXTRACT_INODE_RESERVE + 1, 100000, true},
        {XEL_EXTRACT_SPACE_RESERVE + need - 4096, XEL_EXTRACT_INODE_RESERVE + 1, 100000, false},
        {XEL_EXTRACT_SPACE_RESERVE + need, XEL_EXTRACT_INODE_RESERVE, 100000, false},
        {XEL_EXTRACT_SPACE_RESERVE + need, 0, 0, true},  // a file system that counts no inodes
        {0, 0, 0, false},
    };
    for (const Case& c : cases) {
        struct statvfs fs {};
        fs.f_frsize = 4096;
        fs.f_bsize = 4096;
        fs.f_bavail = c.freeBytes / 4096;
        fs.f_favail = c.freeInodes;
        fs.f_files = c.files;
        std::string why;
        EXPECT_EQ(XelExtractFits(tree, fs, why), c.fits) << c.freeBytes << " " << c.freeInodes << ": " << why;
        EXPECT_EQ(c.fits, why.empty()) << why;
        if (!c.fits) {
            EXPECT_NE(why.find("it needs 40960 bytes and 1 entries"), std::string::npos) << why;
        }
    }
}

}  // namespace

namespace {

std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// What the feed gives for the file at path after a check that passed.
std::string Fed(const std::string& path, const TempDir& dir, uint64_t* streamBytes = nullptr) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    XelArchiveCheck tree;
    EXPECT_EQ(XelCheckArchive(fd, tree), XEL_ARCHIVE_SAFE) << tree.entry << " " << tree.detail;
    if (streamBytes != nullptr) *streamBytes = tree.streamBytes;
    const std::string outPath = dir.file("fed");
    const int out = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string why;
    EXPECT_TRUE(XelFeedArchive(fd, out, tree.streamBytes, why)) << why;
    (void)lseek(out, 0, SEEK_SET);
    std::string fed = ReadAll(out);
    close(out);
    close(fd);
    return fed;
}

}  // namespace

// tar is fed what the check read and nothing past it: a gzip program would go on
// decompressing members zlib does not take as gzip (old gzip, LZW, pack, LZH
// magics), and members hidden there are never checked.
TEST(ArchiveCheck, FeedsExactlyWhatWasChecked) {
    TempDir dir;
    const std::string first = Tar({E("ok.txt", '0', "ok\n")}, false);
    const std::string second = Tar({E("more.txt", '0', "more\n")});
    const std::string hidden = Tar({E("dev/mem", '3'), E("big", '0', std::string(4096, 'b'))});
    // Two gzip members are read whole by both.
    EXPECT_EQ(Fed(Gzip(dir, {first, second}, "two.tgz"), dir), first + second);
    for (const unsigned char magic : {0x9e, 0x9d, 0x1e, 0xa0}) {
        SCOPED_TRACE(static_cast<int>(magic));
        const std::string path = Gzip(dir, {first, hidden}, "hidden.tgz");
        // The second member's magic as another compression's.
        std::string bytes;
        {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            bytes = ReadAll(fd);
            close(fd);
        }
        const std::string firstGz = Gzip(dir, {first}, "first.tgz");
        const int fd0 = open(firstGz.c_str(), O_RDONLY | O_CLOEXEC);
        const size_t firstSize = ReadAll(fd0).size();
        close(fd0);
        bytes[firstSize + 1] = static_cast<char>(magic);
        const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        uint64_t streamBytes = 0;
        EXPECT_EQ(Fed(path, dir, &streamBytes), first);
        EXPECT_EQ(streamBytes, first.size());
    }
    // Plain trailing bytes likewise.
    {
        const std::string path = Gzip(dir, {first + std::string(1024, '\0')}, "trailing.tgz");
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string junk = Header(E("dev/mem", '3'));
        ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        close(fd);
        EXPECT_EQ(Fed(path, dir), first + std::string(1024, '\0'));
    }
    // A feed asked for more than the archive holds fails.
    {
        const std::string path = Gzip(dir, {first}, "short.tgz");
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::string why;
        EXPECT_FALSE(XelFeedArchive(fd, out, first.size() + 512, why));
        EXPECT_FALSE(why.empty());
        close(out);
        close(fd);
    }
}
