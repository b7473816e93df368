/*
 * Tests the archive check and the stream written from its result. Archives are built by hand from
 * ustar headers, GNU long-name records and pax records, then gzipped, so that any header shape,
 * damaged ones included, can be made. The check is expected either to list what tar would make or
 * to refuse with a verdict, the member it names and a detail text. Later tests extract the written
 * stream and the original with the system tar and compare the trees on disk, check the stream
 * again, and try the size, name, entry and space bounds at each limit and one past it.
 */
#include "report/collector/archive_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "report/base/string8.h"
#include "report/base/tests/test_util.h"

namespace {

using xeltest::TempDir;

// Names are judged as split at '/': a ".." part or a leading '/' is refused, while "...", "..a" or
// "a.." are plain names, and "" passes.
TEST(ArchiveCheck, EntryNames) {
    struct Case {
        const char* name;
        bool safe;
    };
    // Doubled slashes do not hide a ".." part: "a//..//b" is refused like "a/../b".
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
    // The header's name field, cut to 100 bytes.
    std::string name;
    // The type byte: '0' a file, '5' a folder, '1' a hard link, '2' a symbolic link, 'L' and 'K'
    // GNU long name and link, 'x' and 'g' pax headers.
    char type = '0';
    std::string data;
    std::string link;
    std::string prefix;
    std::string sizeField;  // replaces the size written from data
    // False writes no magic at all, as in an old v7 header.
    bool ustar = true;
    bool gnu = false;  // GNU tar's magic ("ustar  "), whose prefix field is no prefix
    // Set by E: 0755 for a folder, 0644 for anything else.
    unsigned mode = 0644;
    std::string mtimeField;  // replaces the time written
};

// Folders get mode 0755 and everything else 0644; name, link target and prefix go into their
// fields as given.
Entry E(std::string name, char type, std::string data = "", std::string link = "", std::string prefix = "") {
    Entry e;
    e.mode = type == '5' ? 0755 : 0644;
    e.name = std::move(name);
    e.type = type;
    e.data = std::move(data);
    e.link = std::move(link);
    e.prefix = std::move(prefix);
    return e;
}

// Lays out one 512-byte header: name at 0, mode, uid and gid as seven octal digits, size at 124,
// time at 136, checksum at 148, type at 156, link target at 157, magic at 257 and prefix at 345;
// fields longer than their room are cut.
std::string Header(const Entry& e) {
    std::string h(512, '\0');
    memcpy(&h[0], e.name.data(), std::min<size_t>(100, e.name.size()));
    snprintf(&h[100], 8, "%07o", e.mode);
    snprintf(&h[108], 8, "%07o", 0);
    snprintf(&h[116], 8, "%07o", 0);
    if (e.sizeField.empty()) {
        // The size as 11 octal digits and a NUL: 700 bytes is "00000001274".
        snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(e.data.size()));
    } else {
        memcpy(&h[124], e.sizeField.data(), std::min<size_t>(12, e.sizeField.size()));
    }
    // Time zero, unless mtimeField overrides it on the next line.
    snprintf(&h[136], 12, "%011o", 0);
    if (!e.mtimeField.empty()) memcpy(&h[136], e.mtimeField.data(), std::min<size_t>(12, e.mtimeField.size()));
    h[156] = e.type;
    memcpy(&h[157], e.link.data(), std::min<size_t>(100, e.link.size()));
    // "ustar", a NUL and "00" is the POSIX magic and version; GNU's "ustar  " with a NUL leaves
    // the prefix field, still written below, unread by tar.
    if (e.ustar) memcpy(&h[257], e.gnu ? "ustar  \0" : "ustar\0" "00", 8);
    memcpy(&h[345], e.prefix.data(), std::min<size_t>(155, e.prefix.size()));
    // The checksum is summed with its own eight bytes taken as blanks, then written as six octal
    // digits and a NUL, leaving the last blank; those blanks alone sum to 256, "000400".
    memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    snprintf(&h[148], 8, "%06o", sum);
    return h;
}

// Pads to the next 512-byte block: 6 bytes gain 506 zeros, while 512 or 0 bytes gain none.
std::string Padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// Each member is its header and padded data; end adds the two zero blocks that close an archive,
// and is left out to build truncated or joined archives.
std::string Tar(const std::vector<Entry>& entries, bool end = true) {
    std::string t;
    for (const Entry& e : entries) t += Header(e) + Padded(e.data);
    if (end) t += std::string(1024, '\0');
    return t;
}

// A pax record "LEN key=value\n", whose length counts its own digits.
std::string PaxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // The length is raised until it counts its own digits: for " path=x\n", 8 bytes, 9 already
    // fits ("9 path=x\n"); for a 98-byte body, 99 gives 100 bytes, 100 gives 101, and 101 fits.
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// Writes the pieces as consecutive gzip members.
std::string Gzip(const TempDir& dir, const std::vector<std::string>& members, const char* name = "a.tgz",
                 int level = 9) {
    // Each member is a complete gzip stream written after the one before, so the file is a
    // multi-member gzip; "" is returned when it cannot be opened.
    const std::string path = dir.file(name);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return "";
    for (const std::string& m : members) {
        // compressBound with 64 bytes more leaves room for the gzip header and trailer, so one
        // deflate call with Z_FINISH can end the stream, as the expectation checks.
        uLongf room = compressBound(m.size()) + 64;
        std::vector<Bytef> out(room);
        z_stream z{};
        // Window bits 15 + 16 ask zlib for a gzip wrapper instead of its own.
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

// The check's verdict, the member it names, and its detail text.
struct Outcome {
    int32_t verdict;
    std::string entry;
    std::string detail;
};

// Runs the check on the file at path and returns its three results as plain strings.
Outcome Check(const std::string& path) {
    CXelString8 entry, detail;
    const int32_t v = XelCheckArchiveEntries(path.c_str(), entry, detail);
    return {v, entry.c_str(), detail.c_str()};
}

// Members that stay in the folder, including long names through 'L' and pax records, a hard link,
// a prefix and a v7 header, all in one archive, are expected to be accepted.
TEST(ArchiveCheck, AcceptsArchivesThatStayInside) {
    TempDir dir;
    Entry folder = E("dir/", '5');
    Entry file = E("dir/file.txt", '0', "hello\n");
    Entry oldFile = E("old.txt", '\0', std::string(700, 'x'));
    Entry hardlink = E("hard", '1', "", "dir/file.txt");
    Entry prefixed = E("name", '0', "p", "", "some/prefix");
    // A header inside a file's data is data: tar never reads it as an entry.
    Entry carrier = E("carrier.bin", '0', Header(E("../evil", '0')));
    // A GNU long name of 150 bytes and its NUL; it replaces the 99-byte name of the next header.
    Entry longName = E("././@LongLink", 'L', std::string(150, 'n') + std::string(1, '\0'));
    Entry afterLong = E(std::string(99, 'n'), '0', "x");
    // A pax path of 125 bytes, past the 100-byte name field, and a fractional time.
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

// Archives the system tar writes itself, in its gnu, posix and ustar formats, must be accepted.
TEST(ArchiveCheck, AcceptsWhatTarWrites) {
    TempDir dir;
    // 131 bytes, longer than the 100-byte name field, so each format must store the path its own
    // way.
    const std::string long1 = std::string(60, 'a') + "/" + std::string(70, 'b');
    const std::string src = dir.file("src");
    // Makes the long folder with a file in it, and h1 with h2 as a second name for it, so each
    // archive holds a long name and a hard link.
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

// Each case's member leaves the folder through its name, prefix, link target, long name, pax
// record, global record or a later gzip member; the verdict tells a name from a link, and entry
// gives the text that leaves.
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

// Archives the check cannot read through are refused as unreadable with a fixed detail: damaged or
// cut data, data that is not gzip, types and records it does not take, and malformed pax records
// or ones holding a NUL.
TEST(ArchiveCheck, RefusesWhatItCannotFollow) {
    TempDir dir;
    Entry ok = E("ok.txt", '0', "fine");
    std::string damaged = Tar({ok});
    // The name's first byte changes after the checksum was computed.
    damaged[0] = 'O';  // the checksum no longer matches
    // A 2000-byte file needs its header and four data blocks, 2560 bytes; cut to 1024, only the
    // header and one block remain.
    std::string truncated = Tar({E("big", '0', std::string(2000, 'b'))}, false).substr(0, 1024);
    // 700 bytes: one whole header and 188 bytes of the next block.
    std::string partial = Tar({ok}).substr(0, 700);
    Entry huge = E("b", '0');
    // A size field whose first byte has the high bit set, the base-256 form, which the check does
    // not take.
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
        {"a short zero block", std::string(2, '\0'), false, "truncated archive"},
        {"a member, then a short zero block", Tar({ok}, false) + std::string(100, '\0'), false, "truncated archive"},
        {"not gzip", Tar({ok}), true, "not a gzip archive"},
        {"sparse file", Tar({E("s", 'S', "x")}), false, "unsupported entry type S"},
        {"volume label", Tar({E("v", 'V')}), false, "unsupported entry type V"},
        {"link with data", Tar({E("l", '2', "data", "t")}), false, "entry of its type with data"},
        {"folder with data", Tar({E("d/", '0', "data")}), false, "entry of its type with data"},
        {"base-256 size", Tar({huge}), false, "unsupported size"},
        {"pax size", Tar({E("PaxHeaders/x", 'x', PaxRecord("size", "1")), ok}), false,
         "unsupported extended header record \"size\""},
        {"pax sparse", Tar({E("PaxHeaders/x", 'x', PaxRecord("GNU.sparse.map", "0,1")), ok}), false,
         "unsupported extended header record \"GNU.sparse.map\""},
        // Members after the end blocks are no part of the archive, and not left unread.
        {"after the end", Tar({ok}) + Tar({E("../late", '0')}), false, "data after the end of the archive"},
        {"pax malformed", Tar({E("PaxHeaders/x", 'x', "99 path=x\n"), ok}), false, "malformed extended header"},
        {"no name", Tar({E("", '0', "x")}), false, "entry without a name"},
        // tar reads a value up to a NUL, or takes the record as malformed.
        {"pax NUL in a value", Tar({E("P/x", 'x', PaxRecord("path", std::string("new\0zz", 6))), ok}), false,
         "a NUL byte in an extended header record"},
        {"pax NUL in a key", Tar({E("P/x", 'x', PaxRecord(std::string("path\0x", 6), "y")), ok}), false,
         "a NUL byte in an extended header record"},
        {"pax NUL in an attribute's name",
         Tar({E("P/x", 'x', PaxRecord(std::string("SCHILY.xattr.user\0a", 19), "y")), ok}), false,
         "a NUL byte in an extended header record"},
        {"pax NUL in a name not applied", Tar({E("P/x", 'x', PaxRecord("uname", std::string("al\0ce", 5))), ok}),
         false, "a NUL byte in an extended header record"},
        {"pax NUL before the equals sign", Tar({E("P/x", 'x', PaxRecord(std::string("path\0", 5), "")), ok}), false,
         "a NUL byte in an extended header record"},
        {"huge long name", Tar({E("././@LongLink", 'L', std::string(1024 * 1024 + 1, 'a'))}), false,
         "header extension too large"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path;
        if (c.raw) {
            // The "not gzip" case is written as plain tar; every other case is gzipped.
            path = dir.write("raw" + std::to_string(n++) + ".tar", c.data);
        } else {
            path = Gzip(dir, {c.data}, ("bad" + std::to_string(n++) + ".tgz").c_str());
        }
        const Outcome o = Check(path);
        EXPECT_EQ(o.verdict, XEL_ARCHIVE_UNREADABLE) << c.what;
        EXPECT_EQ(o.detail, c.detail) << c.what;
    }
    // A file that is not there gives the open error's text as its detail.
    const Outcome missing = Check(dir.file("nothing.tgz"));
    EXPECT_EQ(missing.verdict, XEL_ARCHIVE_UNREADABLE);
    EXPECT_EQ(missing.detail, strerror(ENOENT));
}

// A copy of e with another mode, for the set-uid, set-gid and sticky cases.
Entry Mode(Entry e, unsigned mode) {
    e.mode = mode;
    return e;
}

// Members that would make something other than a plain file or folder, or that collide within the
// archive's own tree, are refused with XEL_ARCHIVE_UNSAFE_KIND. A hard link must name an earlier
// file of the archive, and a name that comes down to ".", from an empty pax path or long name too,
// is the target folder itself.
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
        // A name only a folder can have, given to a file or a hard link, or as a link's file.
        {"a file named as a folder", {E("d/f/.", '0', "x")}, "d/f/.", "a file named as a folder"},
        {"a hard link named as a folder", {ok, E("h/", '1', "", "report.txt")}, "h/", "a file named as a folder"},
        {"a hard link to a file named as a folder", {ok, E("h", '1', "", "report.txt/")}, "h",
         "a hard link to \"report.txt/\", which is not a file of the archive"},
        {"a hard link to a file named with a dot", {ok, E("h", '1', "", "report.txt/.")}, "h",
         "a hard link to \"report.txt/.\", which is not a file of the archive"},
        {"hard link over a file", {ok, E("report.txt", '1', "", "report.txt")}, "report.txt", "a second file of that name"},
        // A name or link target given empty replaces the header's: tar takes the
        // member as "." and links to "" as they are.
        {"empty pax path", {ok, E("PaxHeaders/x", 'x', PaxRecord("path", "")), E("harmless", '5')}, "harmless",
         "the target folder itself"},
        {"empty pax path of a file", {E("PaxHeaders/x", 'x', PaxRecord("path", "")), E("f", '0', "data")}, "f",
         "the target folder itself"},
        {"empty long name", {E("././@LongLink", 'L', std::string(1, '\0')), E("innocent", '0', "x")}, "innocent",
         "the target folder itself"},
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

// Runs XelCheckArchive on an open descriptor and returns the whole result, node tree included,
// whatever the verdict.
XelArchiveCheck CheckTree(const std::string& path) {
    XelArchiveCheck out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    (void)XelCheckArchive(fd, out);
    close(fd);
    return out;
}

// Members in any order and spelling must come out as one tree: "./xel//" and "xel/deep/" join the
// folders the first member implied, and a hard link is marked.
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
        // Every node's parent index is below its own, so parents come before children.
        EXPECT_LT(out.nodes[static_cast<size_t>(i)].parent, i);
    }
    // Paths with "/" for a folder and " (link)" for a hard link, in the order first met.
    EXPECT_EQ(paths, (std::vector<std::string>{"xel/", "xel/deep/", "xel/deep/f", "TvnRpt.xelj", "again (link)", "empty"}));
    // Six members and the two folders "xel" and "xel/deep", which the first member names before
    // their own members do: 8.
    EXPECT_EQ(out.entries, 8);  // six members and the two folders the first one implies
    // With 4096-byte blocks: two folders at one block each, the 5000-byte file rounded up to 8192,
    // the 2-byte file to 4096, the empty file 0, and the hard link nothing.
    EXPECT_EQ(out.SpaceNeeded(4096), 2 * 4096 + 8192 + 4096 + 0);
    // With 512-byte blocks, 5000 rounds up to 5120 and 2 bytes to 512.
    EXPECT_EQ(out.SpaceNeeded(512), 2 * 512 + 5120 + 512);
}

// A name of parts folders deep ("a/a/.../f").
std::string Nested(size_t parts) {
    // Nested(3) is "a/a/f".
    std::string name;
    for (size_t i = 1; i < parts; ++i) name += "a/";
    return name + "f";
}

// A member named name through a GNU long name record, whatever its length.
void AddLongNamed(std::string& tar, const std::string& name) {
    // The name and its NUL go in an 'L' record; the member's own header keeps only the first 99
    // bytes, which the record replaces.
    tar += Header(E("././@LongLink", 'L', name + std::string(1, '\0'))) + Padded(name + std::string(1, '\0'));
    tar += Header(E(name.substr(0, 99), '0'));
}

// At each limit and one past it: with the limits tvnrpt uses.
TEST(ArchiveCheck, BoundsEntriesBytesAndNames) {
    TempDir dir;
    // A member that claims the whole byte limit passes the bound (and only then
    // misses its data); one byte more is refused at its header, before any is read.
    Entry atLimit = E("big", '0');
    // Twelve octal digits with no room for a NUL: 0100000000000 is 2^33, 8589934592.
    atLimit.sizeField = "100000000000";  // 8 GiB in twelve octal digits
    Entry pastLimit = atLimit;
    pastLimit.sizeField = "100000000001";
    // The limit the two sizes above are built around.
    ASSERT_EQ(XEL_EXTRACT_MAX_BYTES, 0100000000000ULL);
    // With no end blocks and no data, the member at the limit passes the size bound and then runs
    // out of archive.
    Outcome o = Check(Gzip(dir, {Tar({atLimit}, false)}, "at.tgz"));
    EXPECT_EQ(o.verdict, XEL_ARCHIVE_UNREADABLE);
    EXPECT_EQ(o.detail, "truncated archive");
    // One byte over is refused by size, naming the member.
    o = Check(Gzip(dir, {Tar({pastLimit}, false)}, "past.tgz"));
    EXPECT_EQ(o.verdict, XEL_ARCHIVE_TOO_LARGE);
    EXPECT_EQ(o.entry, "big");
    EXPECT_EQ(o.detail, "more than 8589934592 bytes");

    // Names: a part of 255 bytes and a name of 4095 are taken, one byte more is not.
    const std::string part(255, 'p');
    // Built to 4095 bytes: 15 parts of 255 bytes, each with its slash, make 3840, and a last part
    // adds 255 more.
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
        // Nesting: 64 parts are taken, 65 are not, however short.
        {Nested(XEL_EXTRACT_MAX_DEPTH), XEL_ARCHIVE_SAFE, ""},
        {Nested(XEL_EXTRACT_MAX_DEPTH + 1), XEL_ARCHIVE_TOO_LARGE, "a name nested more than 64 deep"},
        {"x/" + Nested(XEL_EXTRACT_MAX_DEPTH), XEL_ARCHIVE_TOO_LARGE, "a name nested more than 64 deep"},
    };
    int n = 0;
    for (const NameCase& c : names) {
        // Each name reaches the check through a pax path record, so the header's 100-byte name
        // field does not bound it.
        o = Check(Gzip(dir, {Tar({E("PaxHeaders/x", 'x', PaxRecord("path", c.name)), E("x", '0', "data")})},
                       ("name" + std::to_string(n++) + ".tgz").c_str()));
        EXPECT_EQ(o.verdict, c.verdict) << c.name.size();
        EXPECT_EQ(o.detail, c.detail) << c.name.size();
    }

    // Entries: members and the folder their names imply, up to the limit.
    for (const int32_t members : {XEL_EXTRACT_MAX_ENTRIES - 1, XEL_EXTRACT_MAX_ENTRIES}) {
        // The members have headers only and no data; the folder "d" their names imply is an entry
        // too, so MAX - 1 members make exactly the limit and MAX members one past it.
        std::string tar;
        tar.reserve(static_cast<size_t>(members + 2) * 512);
        for (int32_t i = 0; i < members; ++i) tar += Header(E("d/f" + std::to_string(i), '0'));
        tar += std::string(1024, '\0');
        o = Check(Gzip(dir, {tar}, ("entries" + std::to_string(members) + ".tgz").c_str(), 1));
        if (members < XEL_EXTRACT_MAX_ENTRIES) {
            EXPECT_EQ(o.verdict, XEL_ARCHIVE_SAFE) << o.detail;
        } else {
            EXPECT_EQ(o.verdict, XEL_ARCHIVE_TOO_LARGE);
            // Refused at the last member, the one that goes past the limit.
            EXPECT_EQ(o.entry, "d/f" + std::to_string(members - 1));
            EXPECT_EQ(o.detail, "more than 100000 entries");
        }
    }
}

// The names' bytes: each node's path (implied folders' too) and each hard link's
// target, together; at the limit the archive is taken, one byte past it refused.
TEST(ArchiveCheck, BoundsTheBytesOfAllNames) {
    TempDir dir;
    // 16 MiB, 16777216 bytes, the sum the archive below is built up to.
    ASSERT_EQ(XEL_EXTRACT_MAX_NAME_BYTES, 16u << 20);
    // Deep files of 4095 bytes below one chain of 15 folders of 255-byte names, then
    // files in the target folder itself for what is left.
    std::string chain;
    // total counts each folder's whole path: the chain's paths are 255(k+1)+k bytes, 30705
    // together for k from 0 to 14.
    uint64_t total = 0;
    for (int k = 0; k < 15; ++k) {
        chain += (k == 0 ? "" : "/") + std::string(255, static_cast<char>('a' + k));
        total += chain.size();
    }
    // 16777216 - 30705 leaves 16746511 bytes for the files' names.
    uint64_t remaining = XEL_EXTRACT_MAX_NAME_BYTES - total;
    std::string tar;
    tar.reserve(24u << 20);
    // Each deep file's path is the chain's 3839 bytes, a slash and a 255-byte part, 4095 in all;
    // the loop stops once less than two such names' bytes are left.
    for (int i = 0; remaining >= 2 * 4095; ++i) {
        std::string part = std::to_string(i);
        part += std::string(255 - part.size(), 'f');
        AddLongNamed(tar, chain + "/" + part);
        remaining -= 4095;
    }
    // Then short names in the target folder, at most 255 bytes each and always leaving 100, until
    // 200 bytes or fewer are left.
    for (int i = 0; remaining > 200; ++i) {
        const size_t length = std::min<uint64_t>(255, remaining - 100);
        std::string part = "t" + std::to_string(i);
        AddLongNamed(tar, part + std::string(length - part.size(), 't'));
        remaining -= length;
    }
    // A file and a hard link to it: two names and the link's target, three bytes.
    tar += Header(E("y", '0')) + Header(E("h", '1', "", "y"));
    remaining -= 3;
    // The last name takes what is left, or one byte more.
    for (const bool past : {false, true}) {
        std::string archive = tar;
        // The last name takes the rest exactly, or one byte more; being too long for a header, it
        // goes through an 'L' record.
        AddLongNamed(archive, std::string(remaining + (past ? 1 : 0), 'z'));
        archive += std::string(1024, '\0');
        const Outcome o = Check(Gzip(dir, {archive}, past ? "past.tgz" : "at.tgz", 1));
        if (!past) {
            EXPECT_EQ(o.verdict, XEL_ARCHIVE_SAFE) << o.entry << " " << o.detail;
        } else {
            EXPECT_EQ(o.verdict, XEL_ARCHIVE_TOO_LARGE);
            EXPECT_EQ(o.entry, std::string(remaining + 1, 'z'));
            EXPECT_EQ(o.detail, "more than 16777216 bytes of names");
        }
    }
}

// The tree holds a file of ten 4096-byte blocks and a hard link to it; the extract is expected to
// need 40960 bytes and one entry on top of the reserves.
TEST(ArchiveCheck, FitsOnlyWithTheReservesKept) {
    XelArchiveCheck tree;
    XelArchiveNode file;
    // 40860 bytes, 100 short of ten blocks, so it rounds up to 40960.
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
    // A statvfs filled by hand with 4096-byte blocks, the free bytes given as whole blocks in
    // f_bavail.
    for (const Case& c : cases) {
        struct statvfs fs {};
        fs.f_frsize = 4096;
        fs.f_bsize = 4096;
        fs.f_bavail = c.freeBytes / 4096;
        fs.f_favail = c.freeInodes;
        fs.f_files = c.files;
        std::string why;
        EXPECT_EQ(XelExtractFits(tree, fs, why), c.fits) << c.freeBytes << " " << c.freeInodes << ": " << why;
        // why must be empty exactly when the extract fits.
        EXPECT_EQ(c.fits, why.empty()) << why;
        if (!c.fits) {
            // The refusal states the need, 40960 bytes and 1 entry; the hard link adds to neither.
            EXPECT_NE(why.find("it needs 40960 bytes and 1 entries"), std::string::npos) << why;
        }
    }
}

}  // namespace

namespace {

// Reads until end of file or an error.
std::string ReadAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// "" when the file cannot be opened.
std::string ReadFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out = ReadAll(fd);
    close(fd);
    return out;
}

// The stream the extract writes for the archive at path, whose check gave tree.
std::string Stream(const std::string& path, const XelArchiveCheck& tree, const TempDir& dir, uint64_t now = 1) {
    // Writes into stream.tar in dir, truncated each time, and returns what was written; now is the
    // extract's time.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string outPath = dir.file("stream.tar");
    const int out = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string why;
    EXPECT_TRUE(XelWriteCheckedArchive(fd, tree, out, now, why)) << why;
    close(out);
    close(fd);
    return ReadFile(outPath);
}

// A folder's entries below it, sorted: "a/" for a folder, "a=<content>" for a file and
// "a?" for anything else.
std::vector<std::string> OnDisk(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // The path relative to root, without root and its slash.
        const std::string rel = e.path().string().substr(root.size() + 1);
        // Links are tested first because is_directory follows a link, so a link to a folder would
        // otherwise show as "/".
        if (e.is_symlink()) {
            out.push_back(rel + "?");
        } else if (e.is_directory()) {
            out.push_back(rel + "/");
        } else if (e.is_regular_file()) {
            out.push_back(rel + "=" + ReadFile(e.path().string()));
        } else {
            out.push_back(rel + "?");
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// What GNU tar makes of the tar data in file in a new folder name of dir.
std::vector<std::string> TarMakes(const TempDir& dir, const std::string& file, const std::string& name, bool gzip) {
    const std::string into = dir.file(name);
    std::filesystem::create_directory(into);
    // Files are made as the running user with the umask applied, as --no-same-owner and
    // --no-same-permissions ask.
    const std::string cmd = std::string("tar -x") + (gzip ? "z" : "") + "f '" + file + "' -C '" + into +
                            "' --no-same-owner --no-same-permissions 2>/dev/null";
    (void)system(cmd.c_str());  // a warning's status is no matter: what it made is
    return OnDisk(into);
}

// The listing as "a/" for a folder and "a=<n bytes>" for a file.
std::vector<std::string> Listed(const XelArchiveCheck& tree) {
    // A file's size stands in place of its content, in the form AsListed makes.
    std::vector<std::string> out;
    for (int32_t i = 0; i < static_cast<int32_t>(tree.nodes.size()); ++i) {
        const XelArchiveNode& n = tree.nodes[static_cast<size_t>(i)];
        out.push_back(tree.PathOf(i) + (n.folder ? "/" : "=<" + std::to_string(n.size) + ">"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The expected entries with their contents as sizes, as Listed gives them.
std::vector<std::string> AsListed(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const std::string& e : entries) {
        const size_t eq = e.find('=');
        // "dir/f=hello\n" becomes "dir/f=<6>"; an entry without '=', a folder, stays as it is.
        out.push_back(eq == std::string::npos ? e : e.substr(0, eq) + "=<" + std::to_string(e.size() - eq - 1) + ">");
    }
    std::sort(out.begin(), out.end());
    return out;
}

// An extended header record spelled with sep between its length and its keyword.
std::string Spaced(const std::string& key, const std::string& value, const std::string& sep) {
    // Spaced(k, v, " ") is PaxRecord(k, v); any other separator makes a record tar may read
    // another way.
    const std::string body = sep + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// A header whose checksum is the sum of its bytes taken as signed.
std::string SignedSumHeader(Entry e) {
    std::string h = Header(e);
    memset(&h[148], ' ', 8);
    int sum = 0;
    // Bytes of 0x80 and above count negative: the 0xe9 of "caf\xe9" adds -23 instead of 233,
    // giving a sum 256 lower than Header's.
    for (const char c : h) sum += static_cast<signed char>(c);
    snprintf(&h[148], 8, "%06o", sum);
    return h;
}

// Every header shape is either refused with the member named, or listed exactly as
// tar then unpacks the extract's own stream; a shape tar itself writes or reads is
// also listed as tar unpacks the archive as it is. Among the refused ones, every
// spelling of an extended header record that tar might read otherwise than the check,
// and what such a record could hide in the data behind it.
TEST(ArchiveCheck, HeaderShapesAreRefusedOrListedAsUnpacked) {
    TempDir dir;
    const Entry ok = E("ok.txt", '0', "fine");
    // What a record misread as unknown would hide in the data it no longer sizes.
    const std::string hidden = Header(E("dev/mem", '3')) + Header(E("pipe", '6')) +
                               Header(E("out", '2', "", "/etc/shadow")) + Header(E("earlier.txt", '0'));
    // A pax header with the given records, a file carrying hidden as its data, then ok: were a
    // record read as changing the file's size, hidden's headers would be read as members.
    const auto cover = [&](const std::string& records) {
        return Tar({E("PaxHeaders/cover", 'x', records), E("cover", '0', hidden), ok});
    };
    // The prefix names "some" and "some/prefix" as folders above "name".
    Entry prefixed = E("name", '0', "p", "", "some/prefix");
    Entry v7 = E("v7.txt", '0', "v", "", "/not/a/prefix");
    v7.ustar = false;
    Entry gnu = E("gnu.txt", '0', "g", "", "/not/a/prefix");
    gnu.gnu = true;
    Entry odd = E("odd.txt", '0', "octal");
    // The size written as blank-padded octal, "     5 ", then NULs.
    odd.sizeField = std::string("     5 \0\0\0\0\0", 12);
    odd.mode = 0640;
    Entry oddMode = odd;
    const std::string longName = "deep/" + std::string(150, 'n');
    Entry baseTime = E("t", '0', "x");
    // A base-256 time, refused below.
    baseTime.mtimeField = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x01", 12);
    // One lone zero block, for a member that follows a single zero block.
    const std::string zeroBlock(512, '\0');
    struct Shape {
        const char* what;
        std::string tar;
        std::vector<std::string> listed;  // empty: refused
        bool asTar = false;               // tar reads the archive itself the same way
        int32_t verdict = XEL_ARCHIVE_SAFE;
        std::string entry, detail;
    };
    // Builds a shape that must be refused with this verdict, entry and detail.
    const auto refused = [](const char* what, std::string tar, int32_t verdict, std::string entry, std::string detail) {
        Shape s;
        s.what = what;
        s.tar = std::move(tar);
        s.verdict = verdict;
        s.entry = std::move(entry);
        s.detail = std::move(detail);
        return s;
    };
    // Builds a shape that must be listed as entries; asTar says the system tar unpacks the
    // original the same way.
    const auto listed = [](const char* what, std::string tar, std::vector<std::string> entries, bool asTar) {
        Shape s;
        s.what = what;
        s.tar = std::move(tar);
        s.listed = std::move(entries);
        s.asTar = asTar;
        return s;
    };
    // The unreadable verdict, shortened for the refused shapes below.
    const int32_t U = XEL_ARCHIVE_UNREADABLE;
    const std::string malformed = "malformed extended header";
    const Shape shapes[] = {
        // Shapes the check lists.
        listed("plain", Tar({E("dir/", '5'), E("dir/f", '0', "hello\n"), ok}), {"dir/", "dir/f=hello\n", "ok.txt=fine"},
               true),
        listed("ustar prefix", Tar({prefixed}), {"some/", "some/prefix/", "some/prefix/name=p"}, true),
        listed("v7 header", Tar({v7}), {"v7.txt=v"}, true),
        listed("old GNU header", Tar({gnu}), {"gnu.txt=g"}, true),
        listed("blanks in octal fields", Tar({oddMode}), {"odd.txt=octal"}, true),
        listed("long name", Tar({E("././@LongLink", 'L', longName + std::string(1, '\0')), E("x", '0', "L")}),
               {"deep/", longName + "=L"}, true),
        listed("long link", Tar({E("././@LongLink", 'L', longName), E("x", '0', "K"),
                                 E("././@LongLink", 'K', longName), E("h", '1')}),
               {"deep/", longName + "=K", "h=K"}, true),
        listed("pax path, linkpath and times",
               Tar({E("P/a", 'x', PaxRecord("path", longName) + PaxRecord("mtime", "1700000000.25") +
                                      PaxRecord("atime", "1.5") + PaxRecord("uname", "alice")),
                    E("short", '0', "pax"), E("P/b", 'x', PaxRecord("linkpath", longName)), E("h2", '1')}),
               {"deep/", longName + "=pax", "h2=pax"}, true),
        listed("attributes never made", Tar({E("P/x", 'x', PaxRecord("SCHILY.xattr.user.a", "1") +
                                                         PaxRecord("hdrcharset", "BINARY")), ok}),
               {"ok.txt=fine"}, true),
        // A file capability's value holds NULs: an attribute's bytes, never applied.
        listed("attribute values with NULs",
               Tar({E("P/x", 'x', PaxRecord("SCHILY.xattr.security.capability", std::string("\x01\0\0\x02\0\x04", 6)) +
                                      PaxRecord("LIBARCHIVE.xattr.user.b", std::string("\0", 1))),
                    ok}),
               {"ok.txt=fine"}, true),
        listed("global comment", Tar({E("G", 'g', PaxRecord("comment", "made by hand")), ok}), {"ok.txt=fine"}, true),
        listed("contiguous file", Tar({E("c", '7', "seven")}), {"c=seven"}, true),
        listed("old regular type", Tar({E("old", '\0', "nul"), Mode(E("olddir/", '\0'), 0755)}), {"old=nul", "olddir/"},
               true),
        listed("hard link to a hard link", Tar({ok, E("h1", '1', "", "ok.txt"), E("h2", '1', "", "h1")}),
               {"h1=fine", "h2=fine", "ok.txt=fine"}, true),
        listed("zeros after the end", Tar({ok}) + std::string(8192, '\0'), {"ok.txt=fine"}, true),
        listed("no end blocks", Tar({ok}, false), {"ok.txt=fine"}, true),
        listed("a folder after what it holds", Tar({E("d/f", '0', "x"), E("d/", '5'), E("./d", '5')}),
               {"d/", "d/f=x"}, true),
        listed("signed checksum", SignedSumHeader(E("caf\xe9", '0', "c")) + Padded("c") + std::string(1024, '\0'),
               {"caf\xe9=c"}, true),
        // Spellings of a record that tar reads otherwise, or might: each refused, and
        // whatever the data behind it holds is never read as members.
        refused("two blanks before size", cover(Spaced("size", "0", "  ")), U, "PaxHeaders/cover", malformed),
        refused("a blank and a tab before size", cover(Spaced("size", "0", " \t")), U, "PaxHeaders/cover", malformed),
        refused("two blanks before path", cover(Spaced("path", "earlier.txt", "  ")), U, "PaxHeaders/cover", malformed),
        refused("two blanks before linkpath", cover(Spaced("linkpath", "ok.txt", "  ")), U, "PaxHeaders/cover",
                malformed),
        refused("two blanks before a sparse map", cover(Spaced("GNU.sparse.size", "1099511627776", "  ")), U,
                "PaxHeaders/cover", malformed),
        refused("a tab alone", cover(Spaced("size", "0", "\t")), U, "PaxHeaders/cover", malformed),
        refused("a blank before the length", cover(" " + PaxRecord("size", "0")), U, "PaxHeaders/cover", malformed),
        refused("a signed length", cover("+" + PaxRecord("size", "0")), U, "PaxHeaders/cover", malformed),
        refused("a leading zero", cover("0" + PaxRecord("size", "0")), U, "PaxHeaders/cover", malformed),
        refused("a length past the header", cover("99 size=0\n"), U, "PaxHeaders/cover", malformed),
        refused("no equal sign", cover("8 abcde\n"), U, "PaxHeaders/cover", malformed),
        refused("a blank after the keyword", cover(PaxRecord("size ", "0")), U, "PaxHeaders/cover",
                "unsupported extended header record \"size \""),
        refused("an unknown keyword", cover(PaxRecord("SCHILY.devmajor", "1")), U, "PaxHeaders/cover",
                "unsupported extended header record \"SCHILY.devmajor\""),
        refused("size", cover(PaxRecord("size", "0")), U, "PaxHeaders/cover", "unsupported extended header record \"size\""),
        refused("another header charset", cover(PaxRecord("hdrcharset", "ISO-8859-1")), U, "PaxHeaders/cover",
                "unsupported extended header record \"hdrcharset\""),
        refused("a keyword twice", cover(PaxRecord("path", "a") + PaxRecord("path", "cover")), U, "PaxHeaders/cover",
                "extended header record \"path\" given twice"),
        refused("several extended headers", Tar({E("P/1", 'x', PaxRecord("path", "a")), E("P/2", 'x', PaxRecord("path", "b")),
                                                 ok}),
                U, "P/2", "several extended headers for one member"),
        refused("two long names", Tar({E("././@LongLink", 'L', "a"), E("././@LongLink", 'L', "b"), ok}), U,
                "././@LongLink", "a name given twice to one member"),
        refused("a long name and a pax path", Tar({E("././@LongLink", 'L', "a"), E("P/x", 'x', PaxRecord("path", "b")), ok}),
                U, "P/x", "a name given twice to one member"),
        refused("two long links", Tar({ok, E("././@LongLink", 'K', "ok.txt"), E("././@LongLink", 'K', "ok.txt"),
                                       E("h", '1')}),
                U, "././@LongLink", "a link target given twice to one member"),
        refused("a long link for a file", Tar({E("././@LongLink", 'K', "ok.txt"), E("f", '0', "x")}), U, "f",
                "a link target given to a member that is no link"),
        refused("a pax link for a folder", Tar({E("P/x", 'x', PaxRecord("linkpath", "a")), E("d/", '5')}), U, "d/",
                "a link target given to a member that is no link"),
        refused("an extension without its member", Tar({ok, E("P/x", 'x', PaxRecord("path", "late"))}), U, "P/x",
                "a header extension without a member"),
        refused("a global path", Tar({E("G", 'g', PaxRecord("path", "g")), ok}), U, "G",
                "unsupported global header record \"path\""),
        refused("a global time", Tar({E("G", 'g', PaxRecord("mtime", "1")), ok}), U, "G",
                "unsupported global header record \"mtime\""),
        refused("an odd pax time", Tar({E("P/x", 'x', PaxRecord("mtime", "-1")), ok}), U, "P/x", "unsupported time"),
        refused("a base-256 time", Tar({baseTime}), U, "t", "unsupported time"),
        refused("a lone zero block, then a member", Tar({ok}, false) + zeroBlock + Tar({E("late", '0')}), U, "",
                "data after the end of the archive"),
        refused("a bad checksum", [&] { std::string t = Tar({ok}); t[148] = '7'; return t; }(), U, "ok.txt",
                "damaged header"),
        refused("a volume label", Tar({E("v", 'V')}), U, "v", "unsupported entry type V"),
        refused("a multi-volume part", Tar({E("m", 'M', "x")}), U, "m", "unsupported entry type M"),
        refused("an old long name", Tar({E("n", 'N', "x")}), U, "n", "unsupported entry type N"),
        refused("a dump folder", Tar({E("d", 'D')}), U, "d", "unsupported entry type D"),
        refused("a sparse file", Tar({E("s", 'S', "x")}), U, "s", "unsupported entry type S"),
        refused("a vendor type", Tar({E("q", 'Q')}), U, "q", "unsupported entry type Q"),
        refused("a Solaris extended header", Tar({E("X", 'X', PaxRecord("path", "x")), ok}), U, "X",
                "unsupported entry type X"),
    };
    // For each listed shape the listing, tar's extraction of the stream, hard links and file times
    // on disk, tar's extraction of the original when asTar, and a second check of the stream are
    // compared.
    int n = 0;
    for (const Shape& c : shapes) {
        SCOPED_TRACE(c.what);
        const std::string name = "shape" + std::to_string(n++);
        const std::string path = Gzip(dir, {c.tar}, (name + ".tgz").c_str());
        const XelArchiveCheck tree = CheckTree(path);
        // An empty listed marks a shape that must be refused.
        if (c.listed.empty()) {
            EXPECT_EQ(tree.verdict, c.verdict) << tree.entry << ": " << tree.detail;
            EXPECT_EQ(tree.entry, c.entry);
            EXPECT_EQ(tree.detail, c.detail);
            continue;
        }
        ASSERT_EQ(tree.verdict, XEL_ARCHIVE_SAFE) << tree.entry << ": " << tree.detail;
        EXPECT_EQ(Listed(tree), AsListed(c.listed));
        std::vector<std::string> expected = c.listed;
        std::sort(expected.begin(), expected.end());
        // What tar makes of the extract's stream, byte for byte, and a hard link the
        // very file it names.
        const std::string stream = Stream(path, tree, dir);
        const std::string streamFile = dir.write(name + ".tar", stream);
        // The stream is extracted with the system tar and must give exactly the listed tree.
        EXPECT_EQ(TarMakes(dir, streamFile, name + ".ours.d", false), expected);
        for (int32_t i = 0; i < static_cast<int32_t>(tree.nodes.size()); ++i) {
            const XelArchiveNode& node = tree.nodes[static_cast<size_t>(i)];
            struct stat st {}, file {};
            ASSERT_EQ(lstat(dir.file(name + ".ours.d/" + tree.PathOf(i)).c_str(), &st), 0) << tree.PathOf(i);
            // A hard link must share the inode of the file it names.
            if (node.hardLink) {
                ASSERT_EQ(lstat(dir.file(name + ".ours.d/" + tree.PathOf(node.linkTo)).c_str(), &file), 0);
                EXPECT_EQ(st.st_ino, file.st_ino) << tree.PathOf(i);
            }
            if (!node.folder) {
                EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), node.mtime) << tree.PathOf(i);
            }
        }
        if (c.asTar) {
            EXPECT_EQ(TarMakes(dir, path, name + ".tar.d", true), expected);
        }
        // The stream, read by the check in turn, lists the same.
        const XelArchiveCheck again = CheckTree(Gzip(dir, {stream}, (name + ".again.tgz").c_str()));
        // The stream fed back to the check must list the same nodes in the same order.
        ASSERT_EQ(again.verdict, XEL_ARCHIVE_SAFE) << again.entry << ": " << again.detail;
        ASSERT_EQ(again.nodes.size(), tree.nodes.size());
        for (size_t i = 0; i < tree.nodes.size(); ++i) {
            const XelArchiveNode &a = tree.nodes[i], &b = again.nodes[i];
            EXPECT_EQ(std::tie(a.parent, a.name, a.folder, a.hardLink, a.linkTo, a.size, a.mode),
                      std::tie(b.parent, b.name, b.folder, b.hardLink, b.linkTo, b.size, b.mode));
            // An implied folder gets the extract's time in the stream, so a folder's time is
            // compared only when a member named it.
            if (a.named || !a.folder) {
                EXPECT_EQ(a.mtime, b.mtime) << a.name;
            }
        }
    }
}

// The listing keeps what the members say of each node: modes within 0644 and 0755, the
// time, a hard link's file, and where a file's data lies.
TEST(ArchiveCheck, ListsModesTimesAndData) {
    TempDir dir;
    Entry wide = E("wide/", '5');
    // Listed as 0755.
    wide.mode = 0777;
    Entry run = E("wide/run.sh", '0', "#!/bin/sh\n");
    // Listed as 0644, while the 0600 file below stays 0600: file modes come out as masked by 0644
    // and folder modes by 0755.
    run.mode = 0775;
    // Octal 1750, the time 1000 in seconds.
    run.mtimeField = "00000001750";
    Entry priv = E("wide/private", '0', "secret");
    priv.mode = 0600;
    const XelArchiveCheck tree =
        CheckTree(Gzip(dir, {Tar({E("implied/f", '0', "i"), wide, run, priv, E("h", '1', "", "wide/run.sh")})}));
    ASSERT_EQ(tree.verdict, XEL_ARCHIVE_SAFE) << tree.detail;
    struct Want {
        std::string path;
        uint32_t mode;
        bool named;
        uint64_t mtime;
        int32_t linkTo;
    } const wants[] = {
        {"implied", 0755, false, 0, -1}, {"implied/f", 0644, false, 0, -1}, {"wide", 0755, true, 0, -1},
        {"wide/run.sh", 0644, false, 01750, -1}, {"wide/private", 0600, false, 0, -1}, {"h", 0644, false, 01750, 3},
    };
    // The hard link h takes run.sh's mode and time and links to node 3.
    ASSERT_EQ(tree.nodes.size(), std::size(wants));
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const XelArchiveNode& n = tree.nodes[i];
        EXPECT_EQ(tree.PathOf(static_cast<int32_t>(i)), wants[i].path);
        EXPECT_EQ(n.mode, wants[i].mode) << wants[i].path;
        if (n.folder) {
            EXPECT_EQ(n.named, wants[i].named) << wants[i].path;
        }
        EXPECT_EQ(n.mtime, wants[i].mtime) << wants[i].path;
        EXPECT_EQ(n.linkTo, wants[i].linkTo) << wants[i].path;
    }
    // Each file's data is found where the listing says, in the decompressed archive.
    const std::string plain = Tar({E("implied/f", '0', "i"), wide, run, priv, E("h", '1', "", "wide/run.sh")});
    // dataAt is an offset into the decompressed tar, checked against the same archive built again
    // without gzip.
    EXPECT_EQ(plain.substr(tree.nodes[3].dataAt, tree.nodes[3].size), "#!/bin/sh\n");
    EXPECT_EQ(plain.substr(tree.nodes[4].dataAt, tree.nodes[4].size), "secret");
}

// The archive is its gzip members and nothing else: what lies behind the last one (a
// member of another compression's magic, which a gzip program would read on into,
// trailing bytes) is refused rather than left unread; zero padding is no data.
TEST(ArchiveCheck, RefusesDataAfterTheCompressedArchive) {
    TempDir dir;
    const std::string first = Tar({E("ok.txt", '0', "ok\n")}, false);
    const std::string hidden = Tar({E("dev/mem", '3'), E("big", '0', std::string(4096, 'b'))});
    // The first member alone; its size is where the second member begins in two.
    const std::string firstGz = ReadFile(Gzip(dir, {first}, "first.tgz"));
    const std::string two = ReadFile(Gzip(dir, {first, hidden}, "two.tgz"));
    struct Case {
        const char* what;
        std::string bytes;
        bool safe;
    };
    // Cases 0 to 3 here and the four magic cases 4 to 7 below; the zero padding fills to a
    // multiple of 10240, a full 10240 when already a multiple.
    std::vector<Case> cases = {
        {"two gzip members", two, false},  // the second holds a device
        {"zero padding", firstGz + std::string(10240 - firstGz.size() % 10240, '\0'), true},
        {"trailing bytes", firstGz + Header(E("dev/mem", '3')), false},
        {"zeros, then data", firstGz + std::string(600, '\0') + "x", false},
    };
    // Each value replaces the second byte of the second member's gzip magic (1f 8b), so what
    // follows the first member no longer starts as gzip.
    for (const unsigned char magic : {0x9e, 0x9d, 0x1e, 0xa0}) {
        std::string bytes = two;
        bytes[firstGz.size() + 1] = static_cast<char>(magic);
        cases.push_back({"another compression's magic", bytes, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const XelArchiveCheck tree = CheckTree(dir.write("after.tgz", c.bytes));
        if (c.safe) {
            EXPECT_EQ(tree.verdict, XEL_ARCHIVE_SAFE) << tree.detail;
            EXPECT_EQ(Listed(tree), std::vector<std::string>{"ok.txt=<3>"});
        } else {
            EXPECT_NE(tree.verdict, XEL_ARCHIVE_SAFE);
        }
    }
    // The trailing bytes, the zeros followed by data, and the first and last magic cases must all
    // give exactly this detail.
    for (const size_t i : {2, 3, 4, 7}) {
        const XelArchiveCheck tree = CheckTree(dir.write("after.tgz", cases[i].bytes));
        EXPECT_EQ(tree.verdict, XEL_ARCHIVE_UNREADABLE) << cases[i].what;
        EXPECT_EQ(tree.detail, "data after the end of the compressed archive") << cases[i].what;
    }
}

// The stream holds the listed members and nothing of the archive's own headers. It
// fails when the archive no longer gives the listed data, or cannot be written.
TEST(ArchiveCheck, WritesOnlyWhatWasListed) {
    TempDir dir;
    // The archive's own name spellings and fields do not reach the stream.
    const std::string path = Gzip(dir, {Tar({E("././/a//b", '0', "x"), E("P/x", 'x', PaxRecord("comment", "c")),
                                            E("c", '0', "y")})},
                                  "own.tgz");
    const XelArchiveCheck tree = CheckTree(path);
    ASSERT_EQ(tree.verdict, XEL_ARCHIVE_SAFE) << tree.detail;
    // now is 0777 (511), which shows up in the implied folder's time field.
    const std::string stream = Stream(path, tree, dir, 0777);
    // Seven blocks, 3584 bytes: the header of "a", the header and data of a/b, the header and data
    // of c, and two end blocks; the pax header and its record are gone.
    EXPECT_EQ(stream.size(), 512u * (1 + 2 + 2 + 2));  // the implied folder, two files, the end blocks
    // "././/a//b" arrives as the folder "a/" first.
    EXPECT_EQ(stream.substr(0, 3), std::string("a/\0", 3));
    EXPECT_EQ(stream.find("P/x"), std::string::npos);
    EXPECT_EQ(stream.find("comment"), std::string::npos);
    // An implied folder gets the extract's time.
    EXPECT_EQ(stream.substr(136, 12), std::string("00000000777\0", 12));

    // The archive no longer what was checked, or nowhere to write.
    {
        // 100000 bytes, so the file's data reaches far past the first 100 bytes the truncate
        // keeps.
        const std::string big = Gzip(dir, {Tar({E("f", '0', std::string(100000, 'f'))})}, "big.tgz");
        const XelArchiveCheck checked = CheckTree(big);
        ASSERT_EQ(checked.verdict, XEL_ARCHIVE_SAFE);
        // Cut to 100 bytes, the listed file's data is no longer in the archive.
        ASSERT_EQ(truncate(big.c_str(), 100), 0);
        const int fd = open(big.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::string why;
        EXPECT_FALSE(XelWriteCheckedArchive(fd, checked, out, 0, why));
        EXPECT_FALSE(why.empty());
        close(out);
        close(fd);
    }
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        // With SIGPIPE ignored, a write to a pipe whose reader is closed fails with EPIPE rather
        // than ending the process.
        signal(SIGPIPE, SIG_IGN);
        std::string why;
        // The failed write is expected to be reported with EPIPE's text.
        EXPECT_FALSE(XelWriteCheckedArchive(fd, tree, ends[1], 0, why));
        EXPECT_EQ(why, strerror(EPIPE));
        close(ends[1]);
        close(fd);
    }
}

}  // namespace
