// Builders of archives whose headers readers read apart: tar headers with
// their fields spelled as a case asks, pax records, zips given zip64 end
// records, and the shapes the scan tests hand the engine, each made around a
// body (EICAR, or clean text) with the form without its trick beside it.
#pragma once

#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/oxa_mmgr/tests/test_support.h"

namespace oxa_mm_test {

// A header block: fields as GNU tar writes them unless a case says otherwise.
struct SHeader {
    std::string name = "e.com";
    uint64_t size = 0;
    char type = '0';
    std::string magic = std::string("ustar\0" "00", 8);
    std::function<void(char*, unsigned)> checksum;  // writes the 8-byte field from the sum
    std::string sizeField;                          // 12 bytes, in place of the size
    std::vector<std::pair<size_t, std::string>> extra;
};

inline std::string Header(const SHeader& s) {
    std::string h(512, '\0');
    std::memcpy(h.data(), s.name.data(), std::min<size_t>(s.name.size(), 100));
    std::memcpy(h.data() + 100, "0000644", 8);
    std::memcpy(h.data() + 108, "0000000", 8);
    std::memcpy(h.data() + 116, "0000000", 8);
    if (s.sizeField.empty()) std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(s.size));
    else std::memcpy(h.data() + 124, s.sizeField.data(), 12);
    std::memcpy(h.data() + 136, "14000000000", 12);
    h[156] = s.type;
    std::memcpy(h.data() + 257, s.magic.data(), std::min<size_t>(s.magic.size(), 8));
    for (const auto& [off, bytes] : s.extra) std::memcpy(h.data() + off, bytes.data(), bytes.size());
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    if (s.checksum) {
        char field[9] = {};
        s.checksum(field, sum);
        std::memcpy(h.data() + 148, field, 8);
    } else {
        std::snprintf(h.data() + 148, 8, "%06o", sum);
        h[155] = ' ';
    }
    return h;
}

inline std::string Pad(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

inline std::string Member(const std::string& name, const std::string& data, char type = '0') {
    SHeader h;
    h.name = name;
    h.size = data.size();
    h.type = type;
    return Header(h) + Pad(data);
}

inline std::string PaxRecord(const std::string& key, const std::string& value, const std::string& lead = "",
                      const std::string& sep = " ") {
    const std::string rest = sep + key + "=" + value + "\n";
    size_t n = lead.size() + rest.size() + 1;
    while (lead.size() + std::to_string(n).size() + rest.size() != n) n = lead.size() + std::to_string(n).size() + rest.size();
    return lead + std::to_string(n) + rest;
}

inline std::string Pax(char type, const std::string& records) {
    SHeader h;
    h.name = "PaxHeader";
    h.size = records.size();
    h.type = type;
    return Header(h) + Pad(records);
}

inline const std::string kEnd(1024, '\0');

inline void Put16(std::string& s, size_t at, uint16_t v) { std::memcpy(s.data() + at, &v, 2); }
inline void Put32(std::string& s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }
inline size_t EndAt(const std::string& zip) { return zip.rfind("PK\x05\x06"); }
inline size_t CentralAt(const std::string& zip) { return zip.find("PK\x01\x02"); }

// A zip with zip64 end records: the directory's place in a zip64 end record
// and its locator, the end record's fields all ones.
inline std::string AsZip64(const std::string& zip) {
    const size_t end = EndAt(zip), cd = CentralAt(zip);
    std::string out = zip.substr(0, end);
    const uint64_t count = 1, size = end - cd, offset = cd;
    std::string z64(56, '\0');
    std::memcpy(z64.data(), "PK\x06\x06", 4);
    const uint64_t rest = 44;
    std::memcpy(z64.data() + 4, &rest, 8);
    Put16(z64, 12, 45);
    Put16(z64, 14, 45);
    std::memcpy(z64.data() + 24, &count, 8);
    std::memcpy(z64.data() + 32, &count, 8);
    std::memcpy(z64.data() + 40, &size, 8);
    std::memcpy(z64.data() + 48, &offset, 8);
    std::string locator(20, '\0');
    std::memcpy(locator.data(), "PK\x06\x07", 4);
    const uint64_t z64At = out.size();
    std::memcpy(locator.data() + 8, &z64At, 8);
    Put32(locator, 16, 1);
    std::string record = zip.substr(end, 22);
    Put16(record, 8, 0xFFFF);
    Put16(record, 10, 0xFFFF);
    Put32(record, 12, 0xFFFFFFFF);
    Put32(record, 16, 0xFFFFFFFF);
    return out + z64 + locator + record;
}

// A zip's members (local headers and data) and its directory with its end
// record.
inline std::pair<std::string, std::string> ZipParts(const std::string& zip) {
    const size_t cd = CentralAt(zip);
    return {zip.substr(0, cd), zip.substr(cd)};
}

// A directory and end record whose offsets are moved on by `by`.
inline std::string ShiftDirectory(std::string d, uint32_t by) {
    for (size_t at = 0; d.compare(at, 4, "PK\x01\x02") == 0;) {
        uint32_t local = 0;
        std::memcpy(&local, d.data() + at + 42, 4);
        Put32(d, at + 42, local + by);
        uint16_t lens[3];
        std::memcpy(lens, d.data() + at + 28, 6);
        at += 46 + lens[0] + lens[1] + lens[2];
    }
    const size_t end = EndAt(d);
    uint32_t offset = 0;
    std::memcpy(&offset, d.data() + end + 16, 4);
    Put32(d, end + 16, offset + by);
    return d;
}

inline std::string Gzip(const std::string& data) { return MakeArchive("raw", "gzip", {{"x", data}}); }

// An .lzma stream of body with the given properties and dictionary size
// (xz -dc and python unpack any liblzma decodes).
inline std::string Lzma(const std::string& body, uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dict) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 6)) return {};
    opt.lc = lc;
    opt.lp = lp;
    opt.pb = pb;
    opt.dict_size = dict;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&s, &opt) != LZMA_OK) return {};
    std::string out(body.size() + body.size() / 2 + 4096, '\0');
    s.next_in = reinterpret_cast<const uint8_t*>(body.data());
    s.avail_in = body.size();
    s.next_out = reinterpret_cast<uint8_t*>(out.data());
    s.avail_out = out.size();
    const lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.resize(out.size() - s.avail_out);
    lzma_end(&s);
    return r == LZMA_STREAM_END ? out : std::string();
}

// An .lzma stream of body (lc 3, lp 0, pb 2, made with a small dictionary)
// whose header names dict bytes of dictionary: what its decoder sets up.
inline std::string LzmaNaming(const std::string& body, uint32_t dict) {
    std::string s = Lzma(body, 3, 0, 2, 4096);
    for (int i = 0; i < 4 && s.size() >= 13; ++i) s[1 + i] = static_cast<char>(dict >> (8 * i));
    return s;
}

// An lzip member of body, as xz -dc and python's lzma unpack it: its header
// (64 KiB of dictionary), the LZMA data with its end mark, its CRC, data
// size and member size.
inline std::string Lzip(const std::string& body) {
    std::string m = std::string("LZIP\x01\x10", 6) + Lzma(body, 3, 0, 2, 1u << 16).substr(13);
    auto le = [&m](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) m += static_cast<char>(v >> (8 * i));
    };
    le(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())), 4);
    le(body.size(), 8);
    le(m.size() + 16, 8);
    return m;
}

// A gzip whose header's extra field makes its first block a tar header (and
// holds that tar's member, a gzip of body, and its end blocks), then a
// deflate stream of clean text: gzip -dc gives the text, GNU tar and python
// extract the member. magic: gzip's, or its old one.
inline std::string GzipThatIsATar(const std::string& body, const std::string& clean, char magic1 = '\x8b') {
    const std::string member = Gzip(body);
    const size_t rest = 500 + Pad(member).size() + 1024;
    std::string prefix = std::string("\x1f", 1) + magic1 + std::string("\x08\x04", 2) + std::string(6, '\0');
    const uint16_t xlen = static_cast<uint16_t>(rest);
    prefix += std::string(reinterpret_cast<const char*>(&xlen), 2);
    SHeader h;
    h.name = "placeholder";
    h.size = member.size();
    h.extra = {{0, prefix + std::string(100 - prefix.size(), '\0')}};
    const std::string tar = Header(h) + Pad(member) + std::string(1024, '\0');
    const std::string text = Gzip(clean);
    return tar + text.substr(10);  // its deflate data and trailer
}

struct SShapeFile {
    std::string name;
    std::string bytes;
    bool tricked;  // read apart by readers (else its form without the trick)
};

// Shapes readers read apart, each made around body: the form every reader
// reads alike beside each.
inline std::vector<SShapeFile> ReadingShapes(const std::string& body) {
    const std::string clean = "a line of clean text, nothing to find in it\n";
    std::vector<SShapeFile> out;
    auto add = [&](const char* name, std::string bytes, bool tricked) { out.push_back({name, std::move(bytes), tricked}); };
    auto member = [](const std::string& name, const std::string& data, SHeader h = SHeader()) {
        h.name = name;
        h.size = data.size();
        return Header(h) + Pad(data);
    };
    const std::string zip = MakeZip({{"e.com", body, 0}});
    // A file that is a tar, or a gzip, and a zip at once.
    {
        const auto [members, directory] = ZipParts(zip);
        SHeader h;
        h.name = "z.bin";
        h.size = members.size();
        const std::string head = Header(h);
        add("tar_and_zip.zip", head + Pad(members) + kEnd + ShiftDirectory(directory, 512), true);
        add("zip_in.tar", member("z.zip", zip) + kEnd, false);
        // The zip's members in a gzip header's extra field.
        std::string extra = "ZP";
        const uint16_t n = static_cast<uint16_t>(members.size());
        extra += std::string(reinterpret_cast<const char*>(&n), 2) + members;
        std::string gz = std::string("\x1f\x8b\x08\x04", 4) + std::string(6, '\0');
        const uint16_t xlen = static_cast<uint16_t>(extra.size());
        gz += std::string(reinterpret_cast<const char*>(&xlen), 2) + extra;
        const std::string plain = Gzip(clean);
        gz += plain.substr(10);  // the deflate data and the trailer of a gzip without fields
        add("gzip_and_zip.zip", gz + ShiftDirectory(directory, 12 + 4), true);
    }
    // Self-extractors whose end record unzip takes: counts that differ, a disk number.
    const std::string stub = "#!/bin/sh\necho a self-extractor\nexit 0\n";
    {
        std::string counts = zip, disk = zip;
        Put16(counts, EndAt(counts) + 8, 2);
        Put16(disk, EndAt(disk) + 4, 1);
        add("sfx_counts.zip", stub + counts, true);
        add("sfx_disk.zip", stub + disk, true);
        add("sfx.zip", stub + zip, false);
        add("plain.zip", zip, false);
    }
    // gzip's oldest magic: alone, second, around a tar.
    {
        std::string old = Gzip(body);
        old[1] = '\x9e';
        add("old_magic.gz", old, true);
        add("old_magic_second.gz", Gzip("") + old, true);
        std::string tgz = Gzip(member("e.com", body) + kEnd);
        tgz[1] = '\x9e';
        add("old_magic.tgz", tgz, true);
        add("new_magic.gz", Gzip(body), false);
        add("new_magic.tgz", Gzip(member("e.com", body) + kEnd), false);
    }
    // tar headers GNU tar or python reads otherwise than libarchive.
    {
        auto v7 = [&](std::function<void(char*, unsigned)> checksum) {
            SHeader h;
            h.magic = std::string(8, '\0');
            h.checksum = std::move(checksum);
            return member("e.com", body, h) + kEnd;
        };
        add("v7_sum_tab_before.tar", v7([](char* f, unsigned sum) { std::snprintf(f, 9, "\t%06o", sum); }), true);
        add("v7_sum_tab_after.tar", v7([](char* f, unsigned sum) { std::snprintf(f, 9, "%06o\t ", sum); }), true);
        add("v7_sum_newline_after.tar", v7([](char* f, unsigned sum) { std::snprintf(f, 9, "%06o\n ", sum); }), true);
        add("v7_sum_base256.tar", v7([](char* f, unsigned sum) {
                std::memset(f, 0, 8);
                f[0] = '\x80';
                f[6] = static_cast<char>(sum >> 8);
                f[7] = static_cast<char>(sum & 0xff);
            }), true);
        add("v7.tar", v7(nullptr), false);
        const std::string size = std::to_string(body.size());
        auto sized = [&](const std::string& pax) {
            SHeader h;
            h.name = "e.com";
            return pax + Header(h) + Pad(body) + kEnd;
        };
        add("pax_size_global.tar", sized(Pax('g', PaxRecord("size", size))), true);
        add("pax_size_blank.tar", sized(Pax('x', PaxRecord("size", size, " "))), true);
        add("pax_size_tab.tar", sized(Pax('x', PaxRecord("size", size, "", "\t"))), true);
        add("pax_size_two_blanks.tar", sized(Pax('x', PaxRecord("size", size, "", "  "))), true);
        add("pax_size.tar", sized(Pax('x', PaxRecord("size", size))), false);
        SHeader letter;
        letter.name = "z.txt";
        letter.sizeField = std::string("0000000001x\0", 12);
        add("size_1x.tar", member("a.txt", clean) + Header(letter) + member("e.com", body) + kEnd, true);
        add("size_1.tar", member("a.txt", clean) + member("z.txt", "z") + member("e.com", body) + kEnd, false);
        SHeader gnu;
        gnu.magic = std::string("ustar  \0", 8);
        SHeader sparseField = gnu;
        sparseField.extra = {{386, std::string("00000000005\0", 12)}};
        add("gnu_old_sparse_set.tar", member("e.com", body, sparseField) + kEnd, true);
        add("gnu.tar", member("e.com", body, gnu) + kEnd, false);
    }
    // zips whose directory and local headers disagree.
    {
        std::string method = zip;
        Put16(method, CentralAt(method) + 10, 8);  // the directory says deflate, the local header stored
        add("method_directory_deflate.zip", method, true);
        std::string local = zip;
        Put16(local, 8, 8);  // the local header says deflate, the directory stored
        add("method_local_deflate.zip", local, true);
        std::string sizes = MakeZip({{"e.com", body + "JUNK", 0}});
        const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
        Put32(sizes, CentralAt(sizes) + 20, static_cast<uint32_t>(body.size()));
        Put32(sizes, CentralAt(sizes) + 24, static_cast<uint32_t>(body.size()));
        Put32(sizes, CentralAt(sizes) + 16, crc);
        Put32(sizes, 14, crc);
        add("sizes_differ.zip", sizes, true);
        add("stored.zip", zip, false);
        add("deflated.zip", MakeZip({{"e.com", body, 8}}), false);
    }
    // zip64: a first local header its directory does not list; two zip64
    // end records; a script in front.
    {
        const std::string unlisted = ZipParts(zip).first;
        std::string rest = AsZip64(MakeZip({{"a.txt", clean, 0}}));
        const auto [members, directory] = ZipParts(rest);
        std::string moved = directory;
        Put32(moved, 42, static_cast<uint32_t>(unlisted.size()));
        uint64_t cdAt = 0;
        std::memcpy(&cdAt, moved.data() + moved.find("PK\x06\x06") + 48, 8);
        cdAt += unlisted.size();
        std::memcpy(moved.data() + moved.find("PK\x06\x06") + 48, &cdAt, 8);
        uint64_t z64At = 0;
        std::memcpy(&z64At, moved.data() + moved.find("PK\x06\x07") + 8, 8);
        z64At += unlisted.size();
        std::memcpy(moved.data() + moved.find("PK\x06\x07") + 8, &z64At, 8);
        add("zip64_unlisted_first.zip", unlisted + members + moved, true);
        add("zip64.zip", AsZip64(zip), false);
        add("script_zip64.zip", "#!/bin/bash\necho script\nexit 0\n" + AsZip64(zip), true);
        // Two zip64 end records: the locator says the clean zip's, python
        // reads the one right before the locator.
        const std::string a = AsZip64(MakeZip({{"a.txt", clean, 0}})), e = AsZip64(zip);
        auto part = [](const std::string& z, const char* from, const char* to) {
            const size_t at = z.find(from);
            return z.substr(at, z.find(to, at) - at);
        };
        const std::string aMembers = ZipParts(a).first, eMembers = ZipParts(e).first;
        std::string aCd = part(a, "PK\x01\x02", "PK\x06\x06"), eCd = part(e, "PK\x01\x02", "PK\x06\x06");
        std::string aZ64 = part(a, "PK\x06\x06", "PK\x06\x07"), eZ64 = part(e, "PK\x06\x06", "PK\x06\x07");
        std::string locator = part(e, "PK\x06\x07", "PK\x05\x06");
        Put32(eCd, 42, static_cast<uint32_t>(aMembers.size()));
        const uint64_t aCdAt = aMembers.size() + eMembers.size(), aZ64At = aCdAt + aCd.size(),
                       eCdAt = aZ64At + aZ64.size();
        std::memcpy(aZ64.data() + 48, &aCdAt, 8);
        std::memcpy(eZ64.data() + 48, &eCdAt, 8);
        std::memcpy(locator.data() + 8, &aZ64At, 8);
        add("zip64_two_ends.zip", aMembers + eMembers + aCd + aZ64 + eCd + eZ64 + locator + e.substr(EndAt(e)), true);
    }
    // Sparse maps and sizes GNU tar reads otherwise than python: a map that
    // ends short of the size (GNU tar's file ends with the map), a chunk of
    // no bytes that cuts the file, a pax 0.1 map without numblocks (no sparse
    // member to GNU tar), a realsize on a file that is not sparse (that many
    // bytes read, a member hidden behind them).
    {
        auto oct = [](uint64_t v) {
            char b[13];
            std::snprintf(b, sizeof b, "%011llo", static_cast<unsigned long long>(v));
            return std::string(b, 12);
        };
        auto oldSparse = [&](std::vector<std::pair<uint64_t, uint64_t>> map, uint64_t real, const std::string& stored) {
            SHeader h;
            h.type = 'S';
            h.size = stored.size();
            h.magic = std::string("ustar  \0", 8);
            for (size_t i = 0; i < map.size(); ++i) h.extra.push_back({386 + 24 * i, oct(map[i].first) + oct(map[i].second)});
            h.extra.push_back({483, oct(real)});
            return Header(h) + Pad(stored) + kEnd;
        };
        add("sparse_short_map.tar", oldSparse({{0, body.size()}}, body.size() + 32, body), true);
        add("sparse_cut.tar", oldSparse({{0, body.size() + 4}, {body.size(), 0}}, body.size() + 4, body + "JUNK"), true);
        add("sparse.tar", oldSparse({{0, body.size()}}, body.size(), body), false);
        const std::string size = std::to_string(body.size());
        add("pax_map_no_numblocks.tar",
            Pax('x', PaxRecord("GNU.sparse.size", size) + PaxRecord("GNU.sparse.map", "1," + std::to_string(body.size() - 1))) +
                member("e.com", body) + kEnd,
            true);
        add("pax_map.tar",
            Pax('x', PaxRecord("GNU.sparse.size", size) + PaxRecord("GNU.sparse.numblocks", "1") + PaxRecord("GNU.sparse.map", "0," + size)) +
                member("e.com", body) + kEnd,
            false);
        SHeader a;
        a.name = "a.bin";
        a.size = 1536;
        add("pax_realsize.tar", Pax('x', PaxRecord("GNU.sparse.realsize", "512")) + Header(a) + std::string(512, '\0') + member("e.com", body) + kEnd,
            true);
        add("two_members.tar", member("a.bin", std::string(512, '\0')) + member("e.com", body) + kEnd, false);
    }
    // Blocks of zeros tar -i passes over; a tar at a multiple of 512 of a zip
    // (GNU tar reads any file as a tar behind bytes that are no header), alone
    // and inside a tar; the .lzma format.
    {
        const std::string tar = member("e.com", body) + kEnd;
        add("zero_block_first.tar", std::string(512, '\0') + tar, true);
        add("junk_block_first.tar", std::string(512, 'j') + tar, false);
        const std::string lead(600, 'j');
        const size_t at = MakeZip({{"x.bin", lead, 0}}).find(lead);
        const std::string tarInZip = MakeZip({{"x.bin", std::string((512 - at % 512) % 512 + 512, 'j') + tar, 0}});
        add("tar_in.zip", tarInZip, true);
        add("tar_in_zip_in.tar", member("in.zip", tarInZip) + kEnd, true);
        add("body.lzma", MakeArchive("raw", "lzma", {{"x", body}}), true);
    }
    // A stream whose first block is a tar header GNU tar and python take
    // before its magic: gzip, gzip's old magic, and inside a tar, a zip, a
    // .tgz and another gzip.
    {
        const std::string gzTar = GzipThatIsATar(body, clean);
        add("gzip_that_is_a_tar.gz", gzTar, true);
        add("old_gzip_that_is_a_tar.gz", GzipThatIsATar(body, clean, '\x9e'), true);
        add("gzip_that_is_a_tar_in.tar", member("in.gz", gzTar) + kEnd, true);
        add("gzip_that_is_a_tar_in.zip", MakeZip({{"in.gz", gzTar, 0}}), true);
        add("gzip_that_is_a_tar_in.tgz", Gzip(member("in.gz", gzTar) + kEnd), true);
        add("gzip_that_is_a_tar_gzipped.gz", Gzip(gzTar), true);
    }
    // .lzma as xz and python probe it: properties bytes and dictionary
    // sizes GNU tar's magic does not cover, alone, holding a tar, in a tar
    // and in a zip.
    {
        struct SProps {
            const char* name;
            uint32_t lc, lp, pb, dict;
        } props[] = {{"lc0", 0, 0, 0, 1u << 20}, {"lc1", 1, 0, 2, 1u << 20}, {"dict4k", 3, 0, 2, 4096}, {"dict12k", 3, 0, 2, 12288}};
        for (const SProps& p : props) {
            const std::string x = Lzma(body, p.lc, p.lp, p.pb, p.dict);
            const std::string n = p.name;
            add((n + ".lzma").c_str(), x, true);
            add((n + ".tar.lzma").c_str(), Lzma(member("e.com", body) + kEnd, p.lc, p.lp, p.pb, p.dict), true);
            add((n + "_lzma_in.tar").c_str(), member("x.lzma", x) + kEnd, true);
            add((n + "_lzma_in.zip").c_str(), MakeZip({{"x.lzma", x, 0}}), true);
        }
        add("default.lzma", Lzma(body, 3, 0, 2, 1u << 23), false);
    }
    return out;
}

// A gzip whose header's extra field holds body (its own bytes, matched as such).
inline std::string GzipWithExtra(const std::string& body, const std::string& clean) {
    std::string out = std::string("\x1f\x8b\x08\x04", 4) + std::string(6, '\0');
    const uint16_t xlen = static_cast<uint16_t>(body.size() + 4), sub = static_cast<uint16_t>(body.size());
    out += std::string(reinterpret_cast<const char*>(&xlen), 2) + "QB" + std::string(reinterpret_cast<const char*>(&sub), 2) + body;
    return out + Gzip(clean).substr(10);
}

// Members gzip -dc reads on into behind a gzip member, of formats not
// unpacked here (compress, pack, LZH): the stream is never clean; a member
// of none of them behind it is what follows the stream.
inline std::vector<SShapeFile> FollowedGzipMembers(const std::string& body) {
    const std::string first = Gzip(body);
    return {{"then_compress.gz", first + std::string("\x1f\x9d\x90", 3) + "compressed bytes", true},
            {"then_pack.gz", first + std::string("\x1f\x1e\0\0\0\x05", 6) + "packed bytes", true},
            {"then_lzh.gz", first + std::string("\x1f\xa0", 2) + "lzh bytes", true},
            {"then_other.gz", first + std::string("\x1f\x8c", 2) + "other bytes", false}};
}

}  // namespace oxa_mm_test
