// Tar headers read as GNU tar reads them (the engine's reading) and as
// python's tarfile reads them (the shadow beside it): number fields and
// checksums in every spelling one of them takes, headers past damage,
// extension records, sparse maps, the types whose data is skipped.
#include <gtest/gtest.h>

#include <functional>

#include "platform/oxa_mmgr/tar_reader.h"
#include "platform/oxa_mmgr/tests/shapes.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm;
using namespace oxa_mm_test;

namespace {

const std::string kEicar = oxa_mm_test::Eicar();


struct SReading {
    std::vector<std::string> names, contents;
    bool damaged = false, unsure = false, startedWithHeader = false;
    std::vector<CTarShadow::SMember> python;
    std::vector<STarContent> engine;
    bool lost = false;
};

SReading Read(const std::string& tar) {
    CMemorySource src(tar.data(), tar.size());
    SArchiveBudget budget;
    CSourceInput input(src, false);
    CTrackedInput in(input);
    CTarShadow shadow;
    in.Watch(&shadow);
    CTarReader reader(in, budget);
    SReading r;
    SArchiveEntry e;
    while (reader.Next(e) == EArchiveNext::kEntry) {
        r.names.push_back(e.name);
        std::string content;
        char buf[128 * 1024];
        ssize_t n;
        while ((n = reader.ReadData(buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
        r.contents.push_back(content);
    }
    const void* p = nullptr;
    while (in.Read(&p) > 0) {
    }
    r.damaged = reader.Damaged();
    r.unsure = reader.Unsure();
    r.startedWithHeader = reader.StartedWithHeader();
    r.python = shadow.Members();
    r.engine = reader.Contents();
    r.lost = shadow.Lost();
    return r;
}

// What python unpacks, as contents taken from the tar's bytes.
std::vector<std::string> PythonContents(const std::string& tar, const SReading& r) {
    std::vector<std::string> out;
    for (const CTarShadow::SMember& m : r.python) {
        if (m.content.Whole()) {
            out.push_back(tar.substr(m.content.data, m.content.size));
            continue;
        }
        std::string content(m.content.size, '\0');
        uint64_t stored = m.content.data;
        for (const auto& [offset, length] : m.content.chunks) {
            content.replace(offset, length, tar.substr(stored, length));
            stored += length;
        }
        out.push_back(content);
    }
    return out;
}

TEST(TarReader, NumberFieldsAsEachReaderParsesThem) {
    struct Case {
        const char* what;
        std::string field;  // 12 bytes (checksum cases: 8)
        int64_t gnu;        // -1: GNU tar refuses it
        bool pythonTakes;
        int64_t python;
    } cases[] = {
        {"octal, NUL", std::string("00000000104\0", 12), 68, true, 68},
        {"octal, blank", "00000000104 ", 68, true, 68},
        {"leading blanks", "        104 ", 68, true, 68},
        {"a tab before", "\t0000000104 ", 68, true, 68},
        {"a newline after", "0000000104\n ", 68, true, 68},
        {"a vertical tab after", std::string("0000000104\x0b\0", 12), 68, true, 68},
        {"a leading NUL", std::string("\0" "0000000104\0", 12), 68, true, 0},
        {"a letter after", std::string("0000000001x\0", 12), -1, false, 0},
        {"digits apart", std::string("01 04\0\0\0\0\0\0\0", 12), 1, false, 0},
        {"base-256", std::string("\x80\0\0\0\0\0\0\0\0\0\0\x44", 12), 68, true, 68},
        {"base-64", "+AAAAAAAABE", 68, false, 0},
        {"python's 0o", std::string("0o104\0\0\0\0\0\0\0", 12), -1, true, 68},
        {"python's underscore", std::string("1_04\0\0\0\0\0\0\0\0", 12), -1, true, 68},
        {"a group separator after (python's white space)", "00000000104\x1c", -1, true, 68},
        {"all NULs", std::string(12, '\0'), 0, true, 0},
        {"all blanks", std::string(12, ' '), -1, true, 0},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.field.data());
        EXPECT_EQ(GnuTarNumber(p, c.field.size(), false, INT64_MAX), c.gnu) << c.what;
        int64_t v = -7;
        EXPECT_EQ(PythonTarNumber(p, c.field.size(), v), c.pythonTakes) << c.what;
        if (c.pythonTakes) {
            EXPECT_EQ(v, c.python) << c.what;
        }
    }
}

TEST(TarReader, ChecksumSpellingsEachReaderTakes) {
    auto spelled = [](std::function<void(char*, unsigned)> f) {
        SHeader h;
        h.magic = std::string(8, '\0');  // v7: nothing but the checksum says it is a header
        h.checksum = std::move(f);
        return Header(h);
    };
    struct Case {
        const char* what;
        std::string block;
        bool gnu, python;
    } cases[] = {
        {"%06o NUL blank", Header(SHeader()), true, true},
        {"a tab before", spelled([](char* f, unsigned s) { std::snprintf(f, 9, "\t%06o", s); }), true, true},
        {"a tab after", spelled([](char* f, unsigned s) { std::snprintf(f, 9, "%06o\t ", s); }), true, true},
        {"a newline after", spelled([](char* f, unsigned s) { std::snprintf(f, 9, "%06o\n ", s); }), true, true},
        {"a leading NUL", spelled([](char* f, unsigned s) {
             f[0] = '\0';
             std::snprintf(f + 1, 8, "%06o", s);
         }), true, false},
        {"base-256", spelled([](char* f, unsigned s) {
             std::memset(f, 0, 8);
             f[0] = '\x80';
             f[6] = static_cast<char>(s >> 8);
             f[7] = static_cast<char>(s & 0xff);
         }), false, true},
        {"0o", spelled([](char* f, unsigned s) { std::snprintf(f, 9, "0o%o", s); }), false, true},
        {"one off", spelled([](char* f, unsigned s) { std::snprintf(f, 9, "%06o ", s + 1); }), false, false},
    };
    for (const Case& c : cases) {
        const auto* b = reinterpret_cast<const unsigned char*>(c.block.data());
        EXPECT_EQ(GnuTarChecksumHolds(b), c.gnu) << c.what;
        EXPECT_EQ(PythonTarChecksumHolds(b), c.python) << c.what;
        // The quick look never turns away a header either reader takes.
        if (c.gnu || c.python) {
            EXPECT_TRUE(TarChecksumFieldPlausible(b)) << c.what;
        }
        EXPECT_EQ(ProbeObject(b, 512), c.gnu || c.python ? EObjectKind::kTar : EObjectKind::kPlain) << c.what;
    }
}

// Each tar as GNU tar extracts it (the engine's members) and as python does:
// where they differ the shadow says so by members the engine's reading does
// not hold.
TEST(TarReader, EachReadingOfHeadersTheReadersTakeApart) {
    const std::string clean = "clean text\n";
    const std::string a = Member("a.txt", clean);
    const std::string e = Member("e.com", kEicar);
    auto with = [](std::function<void(SHeader&)> f) {
        SHeader x;
        x.name = "e.com";
        f(x);
        return x;
    };
    std::string badSum = a;
    badSum[0] ^= 1;
    struct Case {
        const char* what;
        std::string tar;
        std::vector<std::string> gnu;     // contents GNU tar unpacks, in order
        std::vector<std::string> python;  // contents python unpacks
        bool damaged;
    } cases[] = {
        {"plain", a + e + kEnd, {clean, kEicar}, {clean, kEicar}, false},
        // GNU tar passes over a header that fails and reads the next one.
        {"a bad header, then one", badSum + e + kEnd, {kEicar}, {}, true},
        {"bytes that are no header, then one", std::string(1024, 'j') + e + kEnd, {kEicar}, {}, true},
        {"a size that ends in a letter", a + Header(with([](SHeader& x) {
                                                   x.name = "z";
                                                   x.sizeField = std::string("0000000001x\0", 12);
                                               })) + e + kEnd,
         {clean, kEicar}, {clean}, true},
        // A block of zeros ends the archive for both.
        {"a lone zero block", a + std::string(512, '\0') + e + kEnd, {clean}, {clean}, false},
        // pax records: a global size applies to what follows (GNU tar, and
        // python to what the member unpacks); odd spacing GNU tar reads.
        {"a global size", Pax('g', PaxRecord("size", "68")) + Header(with([](SHeader& x) { x.size = 0; })) + Pad(kEicar) + kEnd,
         {kEicar}, {kEicar}, false},
        {"a size after a blank", Pax('x', PaxRecord("size", "68", " ")) + Header(with([](SHeader& x) { x.size = 0; })) + Pad(kEicar) + kEnd,
         {kEicar}, {}, false},
        {"a size after a tab", Pax('x', PaxRecord("size", "68", "", "\t")) + Header(with([](SHeader& x) { x.size = 0; })) + Pad(kEicar) + kEnd,
         {kEicar}, {}, false},
        {"a size after two blanks", Pax('x', PaxRecord("size", "68", "", "  ")) + Header(with([](SHeader& x) { x.size = 0; })) + Pad(kEicar) + kEnd,
         {kEicar}, {""}, false},
        // GNU tar reads a value up to a NUL in it; python's int() refuses it.
        {"a size with a NUL in it", Pax('x', PaxRecord("size", std::string("68\0x", 4))) + Header(with([](SHeader& x) { x.size = 0; })) + Pad(kEicar) + kEnd,
         {kEicar}, {""}, false},
        // Which types' data is skipped: a directory's never, a link's only
        // under a climbing name; a regular type named like a directory is one.
        {"a directory with data", Member("d", e, '5') + kEnd, {kEicar}, {kEicar}, false},
        {"a symbolic link with data", Member("s", e, '2') + kEnd, {kEicar}, {kEicar}, false},
        {"a climbing link with data", Member("../s", e, '2') + kEnd, {e}, {kEicar}, false},
        {"a regular file named like a folder", Member("d/", e, '0') + kEnd, {kEicar}, {e}, false},
        {"an old regular file named like a folder", Member("d/", e, '\0') + kEnd, {kEicar}, {kEicar}, false},
        {"an unknown type", Member("u", kEicar, 'Z') + kEnd, {kEicar}, {kEicar}, false},
        {"a volume label", Member("v", kEicar, 'V') + kEnd, {kEicar}, {kEicar}, false},
        // GNU's old sparse fields count for 'S' alone.
        {"a regular GNU header with sparse fields", Header(with([](SHeader& x) {
                                                        x.size = 68;
                                                        x.magic = std::string("ustar  \0", 8);
                                                        x.extra = {{386, std::string("00000000005\0", 12)}};
                                                    })) + Pad(kEicar) + kEnd,
         {kEicar}, {kEicar}, false},
    };
    for (const Case& c : cases) {
        const SReading r = Read(c.tar);
        EXPECT_EQ(r.contents, c.gnu) << c.what;
        EXPECT_EQ(r.damaged, c.damaged) << c.what;
        EXPECT_EQ(PythonContents(c.tar, r), c.python) << c.what;
        EXPECT_FALSE(r.unsure) << c.what;
    }
}

// Sparse members: old GNU ('S', extension blocks past four chunks) and pax
// (0.0, 0.1, 1.0) maps, unpacked with zeros in their holes; both readers
// unpack the same.
TEST(TarReader, SparseMembersUnpackWithTheirHoles) {
    // The file: 'x' chunks of 100 bytes every 1000, 7000 bytes long, its
    // map ended by a chunk of no bytes at its end (as GNU tar writes a map
    // whose file ends in a hole).
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    for (uint64_t o = 0; o < 6000; o += 1000) chunks.emplace_back(o + 500, 100);
    std::string file(7000, '\0'), stored;
    for (const auto& [o, n] : chunks) {
        std::string piece(n, static_cast<char>('a' + o / 1000));
        file.replace(o, n, piece);
        stored += piece;
    }
    chunks.emplace_back(7000, 0);
    auto oct = [](uint64_t v) {
        char b[13];
        std::snprintf(b, sizeof b, "%011llo", static_cast<unsigned long long>(v));
        return std::string(b, 12);
    };
    // Old GNU: four chunks in the header, the rest in an extension block.
    SHeader s;
    s.name = "sparse";
    s.type = 'S';
    s.size = stored.size();
    s.magic = std::string("ustar  \0", 8);
    for (int i = 0; i < 4; ++i) s.extra.push_back({386 + 24 * i, oct(chunks[i].first) + oct(chunks[i].second)});
    s.extra.push_back({482, std::string(1, '\1')});
    s.extra.push_back({483, oct(file.size())});
    std::string ext(512, '\0');
    for (size_t i = 4; i < chunks.size(); ++i)
        ext.replace(24 * (i - 4), 24, oct(chunks[i].first) + oct(chunks[i].second));
    const std::string oldGnu = Header(s) + ext + Pad(stored) + kEnd;
    std::string map01, records00;
    for (const auto& [o, n] : chunks) {
        map01 += (map01.empty() ? "" : ",") + std::to_string(o) + "," + std::to_string(n);
        records00 += PaxRecord("GNU.sparse.offset", std::to_string(o)) + PaxRecord("GNU.sparse.numbytes", std::to_string(n));
    }
    auto member = [&](const std::string& data) {
        SHeader m;
        m.name = "sparse";
        m.size = data.size();
        return Header(m) + Pad(data);
    };
    const std::string pax00 = Pax('x', PaxRecord("GNU.sparse.size", std::to_string(file.size())) +
                                           PaxRecord("GNU.sparse.numblocks", std::to_string(chunks.size())) + records00) +
                              member(stored) + kEnd;
    const std::string pax01 = Pax('x', PaxRecord("GNU.sparse.size", std::to_string(file.size())) +
                                           PaxRecord("GNU.sparse.numblocks", std::to_string(chunks.size())) +
                                           PaxRecord("GNU.sparse.map", map01)) +
                              member(stored) + kEnd;
    std::string mapText = std::to_string(chunks.size()) + "\n";
    for (const auto& [o, n] : chunks) mapText += std::to_string(o) + "\n" + std::to_string(n) + "\n";
    const std::string pax10 = Pax('x', PaxRecord("GNU.sparse.major", "1") + PaxRecord("GNU.sparse.minor", "0") +
                                           PaxRecord("GNU.sparse.name", "sparse") +
                                           PaxRecord("GNU.sparse.realsize", std::to_string(file.size()))) +
                              member(Pad(mapText) + stored) + kEnd;
    for (const auto& [what, tar] : {std::pair<const char*, std::string>{"old GNU", oldGnu}, {"pax 0.0", pax00},
                                    {"pax 0.1", pax01}, {"pax 1.0", pax10}}) {
        const SReading r = Read(tar);
        ASSERT_EQ(r.contents.size(), 1u) << what;
        EXPECT_TRUE(r.contents[0] == file) << what;
        EXPECT_FALSE(r.damaged || r.unsure) << what;
        ASSERT_EQ(r.python.size(), 1u) << what;
        EXPECT_TRUE(r.python[0].content == r.engine[0]) << what << ": python reads it alike";
    }
    // A map out of order or past the file's size: what it comes to is not
    // followed, and the reading says so.
    SHeader bad = s;
    bad.extra[0] = {386, oct(5000) + oct(100)};
    const SReading r = Read(Header(bad) + ext + Pad(stored) + kEnd);
    EXPECT_TRUE(r.unsure);
}

// Sparse and size records GNU tar reads otherwise than python: GNU tar makes a
// sparse file as long as its map's writes and cuts make it (python: the size
// the header gives); a pax 0.x map holds no more chunks than
// GNU.sparse.numblocks makes room for (none without it: then no sparse
// member); a file that is not sparse is GNU.sparse.realsize bytes long, read
// from the stored bytes, the next header behind them.
TEST(TarReader, SparseMapsAndSizesAsGnuTarExtractsThem) {
    const std::string junk = "JUNK";
    auto oct = [](uint64_t v) {
        char b[13];
        std::snprintf(b, sizeof b, "%011llo", static_cast<unsigned long long>(v));
        return std::string(b, 12);
    };
    auto oldSparse = [&](std::vector<std::pair<uint64_t, uint64_t>> map, uint64_t realSize, const std::string& stored) {
        SHeader h;
        h.type = 'S';
        h.size = stored.size();
        h.magic = std::string("ustar  \0", 8);
        for (size_t i = 0; i < map.size(); ++i) h.extra.push_back({386 + 24 * i, oct(map[i].first) + oct(map[i].second)});
        h.extra.push_back({483, oct(realSize)});
        return Header(h) + Pad(stored) + kEnd;
    };
    auto paxMember = [](const std::string& records, uint64_t size, const std::string& data) {
        SHeader h;
        h.size = size;
        return Pax('x', records) + Header(h) + Pad(data);
    };
    const std::string half = kEicar.substr(0, 34);
    const std::string zeros(512, '\0');
    struct Case {
        const char* what;
        std::string tar;
        std::vector<std::string> gnu, python;
        bool unsure;
    } cases[] = {
        {"a map that ends short of the size", oldSparse({{0, 68}}, 100, kEicar), {kEicar}, {kEicar + std::string(32, '\0')}, false},
        {"a map that ends at the size", oldSparse({{0, 68}, {100, 0}}, 100, kEicar), {kEicar + std::string(32, '\0')},
         {kEicar + std::string(32, '\0')}, false},
        {"a chunk of no bytes that cuts the file", oldSparse({{0, 72}, {68, 0}}, 72, kEicar + junk), {kEicar}, {kEicar + junk}, false},
        {"a cut into bytes a later chunk writes again", oldSparse({{0, 72}, {10, 0}, {0, 68}}, 72, kEicar + junk + kEicar), {}, {}, true},
        {"a 0.1 map without numblocks", paxMember(PaxRecord("GNU.sparse.size", "68") + PaxRecord("GNU.sparse.map", "34,34"), 68, kEicar),
         {kEicar}, {std::string(34, '\0') + half}, false},
        {"a 0.0 map without numblocks", paxMember(PaxRecord("GNU.sparse.size", "68") + PaxRecord("GNU.sparse.offset", "34") +
                                                      PaxRecord("GNU.sparse.numbytes", "34"), 68, kEicar),
         {kEicar}, {std::string(34, '\0') + half}, false},
        {"an invalid numblocks", paxMember(PaxRecord("GNU.sparse.size", "68") + PaxRecord("GNU.sparse.numblocks", "x") +
                                               PaxRecord("GNU.sparse.map", "34,34"), 68, kEicar),
         {kEicar}, {std::string(34, '\0') + half}, false},
        {"a map past numblocks", paxMember(PaxRecord("GNU.sparse.size", "68") + PaxRecord("GNU.sparse.numblocks", "1") +
                                               PaxRecord("GNU.sparse.map", "0,34,34,34"), 68, kEicar),
         {half}, {kEicar}, false},
        {"a realsize on a file that is not sparse", paxMember(PaxRecord("GNU.sparse.realsize", "512"), 1536, zeros + Member("e.com", kEicar)) + kEnd,
         {zeros, kEicar}, {zeros}, false},
        {"a realsize over an old GNU map", [&] {
             SHeader h;
             h.type = 'S';
             h.size = 1536;
             h.magic = std::string("ustar  \0", 8);
             return Pax('x', PaxRecord("GNU.sparse.realsize", "512")) + Header(h) + zeros + Member("e.com", kEicar) + kEnd;
         }(),
         {}, {}, true},
        {"a GNU.sparse.size on a file that is not sparse", paxMember(PaxRecord("GNU.sparse.size", "512"), 1536, zeros + Member("e.com", kEicar)) + kEnd,
         {zeros, kEicar}, {zeros}, false},
    };
    for (const Case& c : cases) {
        const SReading r = Read(c.tar);
        EXPECT_EQ(r.unsure, c.unsure) << c.what;
        if (c.unsure) continue;
        EXPECT_EQ(r.contents, c.gnu) << c.what;
        EXPECT_EQ(PythonContents(c.tar, r), c.python) << c.what;
    }
}

}  // namespace
