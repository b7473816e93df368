// What the scan of archives and compressed files comes to, object by object,
// through the engine's trace: every object ends as a detection, as clean after
// all of its decompressed bytes went through the matcher, or as not scanned
// with a reason, whatever zeros lead its contents.
#include <gtest/gtest.h>

#include <functional>

#include "platform/oxa_mmgr/tests/repeat_gzip.h"
#include "platform/oxa_mmgr/tests/shapes.h"
#include "platform/oxa_mmgr/tests/test_support.h"
#include "platform/oxa_mmgr/tests/trace_scan.h"

using namespace oxa_mm_test;

namespace {

const std::string kPattern = "SHAPE-TABLE-TEST-PATTERN";

std::string Hex(const std::string& s) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string Signatures() {
    return "signature = Test-Shape | 0x22000040 | 0x22000000 | 0x200 | 1 | hex:" + Hex(kPattern) + "\n";
}

enum class EAt { kStart, kMiddle, kEnd };

// About 6 KB of text, with the pattern at the start, in the middle or at the end.
std::string Body(EAt at, bool withPattern) {
    std::string text;
    for (int i = 0; text.size() < 6000; ++i) text += "line " + std::to_string(i) + " of a body that is not zeros\n";
    if (!withPattern) return text;
    switch (at) {
        case EAt::kStart: return kPattern + text;
        case EAt::kMiddle: return text.substr(0, 3000) + kPattern + text.substr(3000);
        case EAt::kEnd: return text + kPattern;
    }
    return text;
}

std::string Gz(const std::string& s) { return MakeArchive("raw", "gzip", {{"x", s}}); }
std::string Xz(const std::string& s) { return MakeArchive("raw", "xz", {{"x", s}}); }
std::string Bz2(const std::string& s) { return MakeArchive("raw", "bzip2", {{"x", s}}); }
std::string Lzma(const std::string& s) { return MakeArchive("raw", "lzma", {{"x", s}}); }
std::string Tar(const std::string& name, const std::string& s) { return MakeArchive("pax", "none", {{name, s}}); }

struct SShape {
    const char* name;  // also the file name
    // The file, from the leading zeros and the body they lead.
    std::function<std::string(const std::string& zeros, const std::string& body)> make;
    // Where the zeros go: in front of the body (one object of zeros + body), or
    // in front of a tar that holds the body (the zeros are no member's bytes).
    bool zerosBeforeTar = false;
};

std::vector<SShape> Shapes() {
    return {
        {"raw.bin", [](auto& z, auto& b) { return z + b; }},
        {"data.gz", [](auto& z, auto& b) { return Gz(z + b); }},
        {"data.xz", [](auto& z, auto& b) { return Xz(z + b); }},
        {"data.bz2", [](auto& z, auto& b) { return Bz2(z + b); }},
        {"data.lzma", [](auto& z, auto& b) { return Lzma(z + b); }},
        {"pack.zip", [](auto& z, auto& b) { return MakeArchive("zip", "none", {{"p.bin", z + b}}); }},
        {"pack.tar", [](auto& z, auto& b) { return Tar("p.bin", z + b); }},
        {"pack.tgz", [](auto& z, auto& b) { return MakeArchive("pax", "gzip", {{"p.bin", z + b}}); }},
        {"gz_in.tar", [](auto& z, auto& b) { return Tar("p.bin.gz", Gz(z + b)); }},
        {"xz_in.zip", [](auto& z, auto& b) { return MakeArchive("zip", "none", {{"p.xz", Xz(z + b)}}); }},
        {"bz2_in.tar.gz", [](auto& z, auto& b) { return MakeArchive("pax", "gzip", {{"p.bz2", Bz2(z + b)}}); }},
        {"tgz_in.zip", [](auto& z, auto& b) { return MakeArchive("zip", "none", {{"in.tgz", MakeArchive("pax", "gzip", {{"p.bin", z + b}})}}); }},
        {"zeros_then_tar.gz", [](auto& z, auto& b) { return Gz(z + Tar("p.bin", b)); }, true},
        {"zeros_then_tar.xz", [](auto& z, auto& b) { return Xz(z + Tar("p.bin", b)); }, true},
        {"zeros_then_tar.lzma", [](auto& z, auto& b) { return Lzma(z + Tar("p.bin", b)); }, true},
    };
}

bool Detected(const CTraceScan& scan, const std::string& name) {
    for (const SReported& r : scan.results)
        if (r.result == OXA_RESULT_DETECTED && r.name == name) return true;
    return false;
}

std::string Lines(const CTraceScan& scan) {
    std::string out;
    for (const STraced& t : scan.traces)
        out += t.path + " result=" + std::to_string(t.result) + (t.container ? " container" : "") +
               " produced=" + std::to_string(t.produced) + " matched=" + std::to_string(t.matched) +
               (t.ended ? " ended" : "") + "\n";
    return out;
}

// Writes the file at path and scans it: the scan runs and its trace keeps every
// rule. Called under ASSERT_NO_FATAL_FAILURE, so a scan that fails ends the test.
void WriteAndScan(CTraceScan& scan, const std::string& path, const std::string& file, const std::string& name) {
    WriteFile(path, file);
    ASSERT_EQ(scan.Scan(path), 0u) << name;
    EXPECT_EQ(scan.Violation(path), "") << name << "\n" << Lines(scan);
}

// Every shape, every run of leading zeros, every place of the pattern: detected.
// The same without the pattern: clean, with the object that holds the body
// matched byte for byte.
TEST(ArchiveScan, EveryShapeWithLeadingZerosIsMatchedWhole) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    for (const SShape& shape : Shapes()) {
        for (size_t zeros : {0, 511, 512, 1024, 32768}) {
            const std::string z(zeros, '\0');
            const std::string cell = std::string(shape.name) + " with " + std::to_string(zeros) + " zeros";
            for (EAt at : {EAt::kStart, EAt::kMiddle, EAt::kEnd}) {
                const std::string path = dir / ("d_" + std::to_string(zeros) + "_" + std::to_string(int(at)) + "_" + shape.name);
                WriteFile(path, shape.make(z, Body(at, true)));
                ASSERT_EQ(scan.Scan(path), 0u) << cell;
                EXPECT_TRUE(Detected(scan, "Test-Shape")) << cell << ", pattern at " << int(at) << "\n" << Lines(scan);
                EXPECT_EQ(scan.Violation(path), "") << cell;
            }
            const std::string body = Body(EAt::kStart, false);
            const std::string path = dir / ("c_" + std::to_string(zeros) + "_" + shape.name);
            ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, shape.make(z, body), cell));
            for (const SReported& r : scan.results) EXPECT_EQ(r.result, 0u) << cell << ": " << r.path;
            // Zeros that are not whole blocks leave no tar behind them, only bytes.
            uint64_t whole = zeros + body.size();
            if (shape.zerosBeforeTar) whole = zeros % 512 == 0 ? body.size() : zeros + Tar("p.bin", body).size();
            bool matchedWhole = false;
            for (const STraced& t : scan.traces)
                if (!t.container && t.matched == whole && t.produced == whole && t.ended) matchedWhole = true;
            EXPECT_TRUE(matchedWhole) << cell << ": no object of " << whole << " bytes matched whole\n" << Lines(scan);
        }
    }
}

// A compressed stream whose archive does not explain every byte: the bytes
// after the archive's end are an object of their own ("<file>/%after"), and
// the stream is matched whole as well, shown as "<file>/<name>" when its match
// finds what no member does.
TEST(ArchiveScan, ACompressedArchiveThatEndsEarlyOrBreaksIsMatchedAsItsBytes) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    const std::string e = Eicar();
    const std::string clean = Tar("clean.txt", "nothing here\n");
    CTarBuilder damaged;
    damaged.File("first.txt", "fine\n");
    std::string broken = CTarBuilder().File("second.txt", "x " + kPattern + " x").Unfinished();
    broken[0] ^= 1;  // the second header fails its checksum
    const std::string across =
        CTarBuilder().File("first.bin", std::string(502, 'a') + kPattern.substr(0, 10)).File(kPattern.substr(10) + ".txt", "x").Finish();
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> detected;  // object paths below the file, in any order
        std::vector<std::string> clean;     // objects reported clean
    } cases[] = {
        {"tail.tgz", Gz(clean + std::string(2048, '\0') + "junk " + kPattern), {"%after"}, {"clean.txt"}},
        {"quiet_tail.tgz", Gz(clean + "junk that matches nothing"), {}, {"clean.txt", "%after"}},
        // A pattern that only the whole stream holds: from a member's data
        // into the name of the next.
        {"across.tgz", Gz(across), {"across.tar"}, {"first.bin", kPattern.substr(10) + ".txt"}},
        {"damaged.tgz", Gz(damaged.Unfinished() + broken + std::string(1024, '\0')), {"damaged.tar"}, {"first.txt"}},
        {"eicar_after_zeros.gz", Gz(std::string(1024, '\0') + Tar("eicar.com", e)), {"eicar.com"}, {}},
        {"two_tars.tgz", Gz(clean + std::string(1024, '\0') + Tar("eicar.com", e)), {"eicar.com"}, {"clean.txt"}},
        {"zip_inside.gz", Gz(MakeArchive("zip", "none", {{"in.bin", kPattern}})), {"in.bin"}, {}},
        {"only_zeros.xz", Xz(std::string(100000, '\0')), {}, {"only_zeros"}},
        // Nothing in the stream: an empty object.
        {"empty.gz", Gz(""), {}, {"empty"}},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, c.file, c.name));
        std::vector<std::string> detected, cleanSeen;
        for (const SReported& r : scan.results) {
            EXPECT_TRUE(r.result == 0 || r.result == OXA_RESULT_DETECTED) << c.name << ": " << r.path << " " << r.result;
            if (r.path.rfind(path + "/", 0) != 0) continue;
            const std::string below = r.path.substr(path.size() + 1);
            (r.result == 0 ? cleanSeen : detected).push_back(below);
        }
        std::sort(detected.begin(), detected.end());
        std::sort(cleanSeen.begin(), cleanSeen.end());
        std::vector<std::string> wantDetected = c.detected, wantClean = c.clean;
        std::sort(wantDetected.begin(), wantDetected.end());
        std::sort(wantClean.begin(), wantClean.end());
        EXPECT_EQ(detected, wantDetected) << c.name << "\n" << Lines(scan);
        EXPECT_EQ(cleanSeen, wantClean) << c.name << "\n" << Lines(scan);
    }
}

// A tar whose header has a valid checksum, then its end blocks, then a
// script's payload: run by a shell, the header's name is its first command.
std::string ScriptTar(const std::string& payload) {
    CTarBuilder tar;
    tar.Header("x=1; tail -c +1537 \"$0\"; exit", 0, '0');
    return tar.Unfinished() + std::string(1024, '\0') + payload;
}

bool DetectedAt(const CTraceScan& scan, const std::string& path, const std::string& name) {
    for (const SReported& r : scan.results)
        if (r.path == path && r.result == OXA_RESULT_DETECTED && r.name == name) return true;
    return false;
}

// EICAR where no member of the archive holds it, behind other data, in an
// archive whose central directory is damaged, in a zip whose members need
// seeking inside another archive: found where it lies, as "<file>/<object>".
TEST(ArchiveScan, WhatLiesOutsideMembersBehindDataOrBehindDamageIsFound) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    const std::string e = Eicar();
    const std::string gz = Gz(e);
    std::vector<size_t> central;
    std::string badCentral = MakeZip({{"a.txt", "fine\n"}, {"e.com", e}}, "", &central);
    badCentral[central[0] + 42] ^= 0x39;  // the first entry's offset leads nowhere
    const std::string zip = MakeZip({{"e.com", e}});
    const std::string stub = "#!/bin/sh\necho a self-extractor\nexit 0\n";
    // A zip whose stored member holds a tar at a multiple of 512 of the file
    // (not of the member): GNU tar, which knows no zip, reads the file as a
    // tar behind bytes that are no header.
    auto tarInZip = [&]() {
        const std::string lead(600, 'j');
        const size_t at = MakeZip({{"x.bin", lead, 0}}).find(lead);
        return MakeZip({{"x.bin", std::string((512 - at % 512) % 512 + 512, 'j') + Tar("e.com", e), 0}});
    };
    struct Case {
        const char* name;
        std::string file;
        std::string object;  // below the file
    } cases[] = {
        {"eicar_without_trailer.gz", gz.substr(0, gz.size() - 8), "eicar_without_trailer"},
        {"bad_central.zip", badCentral, "e.com"},
        {"script.tar", ScriptTar(e), "%after"},
        {"after_end.tar", Tar("a.txt", "hi\n") + e, "%after"},
        {"after_end_and_zeros.tar", Tar("a.txt", "hi\n") + std::string(4096, '\0') + e, "%after"},
        {"two.tar", Tar("a.txt", "hi\n") + Tar("eicar.com", e), "eicar.com"},
        {"zeros_between.tar", Tar("a.txt", "hi\n") + std::string(20480, '\0') + Tar("eicar.com", e), "eicar.com"},
        {"after.gz", Gz("hello\n") + e, "%after"},
        {"after.bz2", Bz2("hello\n") + e, "%after"},
        {"after.xz", Xz("hello\n") + e, "%after"},
        {"after_tar_in.tgz", Gz(Tar("a.txt", "hi\n") + e), "%after"},
        {"comment.zip", MakeZip({{"a.txt", "fine\n"}}, e), "%after"},
        {"appended.zip", MakeZip({{"a.txt", "fine\n"}}) + e, "%after"},
        {"self_extracting.zip", MakeZip({{"e.com", e, 8, false, stub}}), "e.com"},
        {"behind_3000_bytes.zip", std::string(3000, 's') + zip, "e.com"},
        {"behind_eicar.zip", e + MakeZip({{"a.txt", "fine\n"}}), "%before"},
        {"descriptor_bzip2_in.tar", Tar("in.zip", MakeZip({{"e.com", e, 12, true}})), "in.zip/e.com"},
        {"descriptor_bzip2_in.tgz", Gz(Tar("in.zip", MakeZip({{"e.com", e, 12, true}}))), "in.zip/e.com"},
        {"descriptor_deflate_in.zip", MakeZip({{"in.zip", MakeZip({{"e.com", e, 8, true}}), 0}}), "in.zip/e.com"},
        {"descriptor_bzip2_in.gz", Gz(MakeZip({{"e.com", e, 12, true}})), "e.com"},
        {"zip_after_end.tar", Tar("a.txt", "hi\n") + zip, "%after/e.com"},
        {"zip_after.gz", Gz("hello\n") + zip, "%after/e.com"},
        {"gz_after_end.tar", Tar("a.txt", "hi\n") + gz, "%after/data"},
        {"self_extracting_in.tar", Tar("s.bin", MakeZip({{"e.com", e, 8, false, stub}})), "s.bin/e.com"},
        {"self_extracting_in.gz", Gz(std::string(3000, 's') + zip), "self_extracting_in/e.com"},
        {"zeros_then_eicar_after.gz", Gz("hello\n") + std::string(3000, '\0') + e, "%after"},
        {"zeros_then_eicar_after.zip", MakeZip({{"a.txt", "fine\n"}}) + std::string(700, '\0') + e, "%after"},
        // Inside archives and streams a zip behind other bytes is copied from
        // its first local header on: one whose signature a read block's end
        // cuts, one behind a long program (its offsets corrected or not), one
        // behind a stray signature, EICAR in front of one.
        {"seam1_in.gz", Gz(std::string((128 << 10) - 1, 's') + zip), "seam1_in/e.com"},
        {"seam2_in.gz", Gz(std::string((128 << 10) - 2, 's') + zip), "seam2_in/e.com"},
        {"seam3_in.tar", Tar("s.bin", std::string((128 << 10) - 3, 's') + zip), "s.bin/e.com"},
        {"long_stub_in.tar", Tar("s.bin", std::string(300000, 's') + zip), "s.bin/e.com"},
        {"long_corrected_stub_in.tar", Tar("s.bin", MakeZip({{"e.com", e, 8, false, std::string(300000, 's')}})),
         "s.bin/e.com"},
        {"stray_signature_in.gz", Gz(std::string(9000, 's') + "PK\x03\x04 not a member" + std::string(9000, 's') + zip),
         "stray_signature_in/e.com"},
        {"eicar_before_zip_in.tar", Tar("s.bin", e + MakeZip({{"a.txt", "fine\n"}})), "s.bin/%before"},
        // Blocks of zeros GNU tar passes over when told to ignore them
        // ("tar -i"): in front of a tar, among the bytes in front of one,
        // inside a member, behind a tar's end where zeros short of a block
        // come first (its blocks are counted from the tar's start).
        {"zero_block_first.tar", std::string(512, '\0') + Tar("e.com", e), "e.com"},
        {"zeros_among_junk.tar", std::string(512, 'j') + std::string(1024, '\0') + Tar("e.com", e), "e.com"},
        {"zeros_inside_member.tar", Tar("s.bin", std::string(512, 'j') + std::string(1024, '\0') + Tar("e.com", e)),
         "s.bin/e.com"},
        {"tar_in_zip.zip", tarInZip(), "e.com"},
        {"tar_in_zip_in.tar", Tar("in.zip", tarInZip()), "in.zip/e.com"},
        {"tar_in_zip_deflated_in.zip", MakeZip({{"in.zip", tarInZip(), 8}}), "in.zip/e.com"},
        {"tar_in_zip_in.gz", Gz(tarInZip()), "e.com"},
        {"odd_zeros_after_end.tar", Tar("a.txt", "hi\n") + std::string(300, '\0') + std::string(212, 'j') + Tar("e.com", e),
         "%after/e.com"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, c.file, c.name));
        EXPECT_TRUE(DetectedAt(scan, path + "/" + c.object, "EICAR-Test-File")) << c.name << "\n" << Lines(scan);
    }
}

// A zip member is read whatever type its entry claims (the type comes from
// fields the zip's author chooses); a zip whose central directory lists
// fewer entries than its end record says, or that is damaged behind a
// program, is read by its local headers; a zip joined behind another is
// found by its own end record, and the one in front is unpacked too.
TEST(ArchiveScan, ZipMembersOfAnyClaimedTypeAndZipsWithBrokenDirectoriesAreRead) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    const std::string e = Eicar();
    const std::string stub = "#!/bin/sh\necho a self-extractor\nexit 0\n";
    // What the central entries say of their members: the system that made
    // them and the external attributes (a Unix mode in the high half).
    auto typed = [&](uint16_t madeBy, uint32_t external, uint16_t method = 8, const std::string& name = "e.com") {
        std::vector<size_t> central;
        std::string zip = MakeZip({{name, e, method}}, "", &central);
        for (size_t at : central) {
            std::memcpy(zip.data() + at + 4, &madeBy, 2);
            std::memcpy(zip.data() + at + 38, &external, 4);
        }
        return zip;
    };
    auto unixMode = [&](uint32_t mode, uint16_t method = 8) { return typed(0x0314, mode << 16, method); };
    auto end = [](const std::string& zip) { return zip.size() - oxa_mm::kZipEndRecordBytes; };
    auto add32 = [](std::string s, size_t at, int32_t by) {
        uint32_t v = 0;
        std::memcpy(&v, s.data() + at, 4);
        v += static_cast<uint32_t>(by);
        std::memcpy(s.data() + at, &v, 4);
        return s;
    };
    auto flip = [](std::string s, size_t at) {
        s[at] ^= 0x01;
        return s;
    };
    auto set32 = [](std::string s, size_t at, uint32_t v) {
        std::memcpy(s.data() + at, &v, 4);
        return s;
    };
    std::vector<size_t> central, oneCentral;
    const std::string one = MakeZip({{"e.com", e}}, "", &oneCentral);
    const std::string two = MakeZip({{"a.txt", "fine\n"}, {"e.com", e}}, "", &central);
    const std::string clean = MakeZip({{"a.txt", "fine\n"}});
    // The directory lists the first member only.
    std::string omits = two.substr(0, central[1]);
    {
        std::string record = two.substr(end(two));
        const uint16_t count = 1;
        const auto size = static_cast<uint32_t>(central[1] - central[0]);
        std::memcpy(record.data() + 8, &count, 2);
        std::memcpy(record.data() + 10, &count, 2);
        std::memcpy(record.data() + 12, &size, 4);
        omits += record;
    }
    struct Case {
        const char* name;
        std::string file;
        std::string object;  // below the file
    } cases[] = {
        {"mode_dir.zip", unixMode(040755), "e.com"},
        {"mode_chardev.zip", unixMode(020644), "e.com"},
        {"mode_blockdev.zip", unixMode(060644), "e.com"},
        {"mode_socket.zip", unixMode(0140644), "e.com"},
        {"mode_symlink.zip", unixMode(0120777, 0), "e.com"},
        {"dos_dir_attr.zip", typed(0x0014, 0x10), "e.com"},
        {"name_slash.zip", typed(0x0314, 0100644u << 16, 8, "e.com/"), "e.com"},
        {"mode_chardev_in.tar", Tar("in.zip", unixMode(020644)), "in.zip/e.com"},
        {"mode_socket_in.gz", Gz(unixMode(0140644)), "e.com"},
        {"mode_dir_in.zip", MakeZip({{"in.zip", unixMode(040755), 0}}), "in.zip/e.com"},
        // The directory's size in the end record too small: it ends before
        // its first entry.
        {"directory_size_short.zip", set32(two, end(two) + 12, 10), "e.com"},
        {"directory_signature_flipped.zip", flip(one, oneCentral[0]), "e.com"},
        {"first_local_flipped_behind_stub.zip", stub + flip(two, 2), "e.com"},
        {"first_offset_bad_behind_stub.zip", stub + set32(two, central[0] + 42, 7), "e.com"},
        {"directory_offset_bad_behind_stub.zip", stub + add32(two, end(two) + 16, 7), "e.com"},
        {"first_local_flipped_behind_stub_in.tar", Tar("s.bin", stub + flip(two, 2)), "s.bin/e.com"},
        {"directory_omits_a_member.zip", omits, "e.com"},
        {"zip_behind_zip.zip", MakeZip({{"e.com", e}}) + clean, "%before/e.com"},
        {"zip_behind_zip_in.tar", Tar("z.zip", MakeZip({{"e.com", e}}) + clean), "z.zip/%before/e.com"},
        {"directory_signature_in_stub.zip", stub + "PK\x01\x02" + std::string(60, 'x') + MakeZip({{"e.com", e}}), "e.com"},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, c.file, c.name));
        EXPECT_TRUE(DetectedAt(scan, path + "/" + c.object, "EICAR-Test-File")) << c.name << "\n" << Lines(scan);
    }
    // Clean: a zip behind a program whose bytes hold a directory signature,
    // and one joined behind another; entries that hold nothing are no
    // objects.
    struct Guard {
        const char* name;
        std::string file;
        size_t objects;  // traced: the file and its members
    } guards[] = {
        {"directory_signature_in_stub_clean.zip", stub + "PK\x01\x02" + std::string(60, 'x') + clean, 3},
        {"clean_behind_clean.zip", clean + clean, 4},
        {"stored_zip_in.zip", MakeZip({{"in.zip", clean, 0}}), 3},
        {"empty_dir_entry.zip", MakeZip({{"d/", "", 0}, {"a.txt", "fine\n"}}), 2},
    };
    for (const Guard& g : guards) {
        const std::string path = dir / g.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, g.file, g.name));
        for (const STraced& t : scan.traces) EXPECT_EQ(t.result, 0u) << g.name << ": " << t.path << "\n" << Lines(scan);
        EXPECT_EQ(scan.traces.size(), g.objects) << g.name << "\n" << Lines(scan);
    }
}

// Bytes of the file that no member holds go through the match of the file
// itself: a pattern in a gap between zip members, or running from a member's
// data into the next header, makes the file a detection of its own.
TEST(ArchiveScan, APatternOnlyTheFileHoldsMakesTheFileADetection) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"gap.zip", MakeZip({{"a.txt", "fine\n"}, {"b.txt", "also\n", 8, false, "gap " + kPattern + " gap"}})},
        {"across.tar", CTarBuilder()
                           .File("first.bin", std::string(502, 'a') + kPattern.substr(0, 10))
                           .File(kPattern.substr(10) + ".txt", "x")
                           .Finish()},
        {"name.tar", Tar("x" + kPattern, "plain")},
        {"stub.zip", "stub " + kPattern + " stub" + MakeZip({{"a.txt", "fine\n"}})},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, c.file, c.name));
        EXPECT_TRUE(DetectedAt(scan, path, "Test-Shape")) << c.name << "\n" << Lines(scan);
    }
}

// The containers every shape is built from, holding a body (EICAR, or clean text).
std::vector<std::pair<std::string, std::string>> Containers(const std::string& body) {
    return {
        {"c.gz", Gz(body)},
        {"c.bz2", Bz2(body)},
        {"c.xz", Xz(body)},
        {"c.tgz", MakeArchive("pax", "gzip", {{"e.com", body}})},
        {"c.tar", Tar("e.com", body)},
        {"c.zip", MakeZip({{"e.com", body}})},
        {"c_bzip2.zip", MakeZip({{"e.com", body, 12, true}})},
        {"c_in.tar.gz", Gz(Tar("in.zip", MakeZip({{"e.com", body}})))},
    };
}

// Cut at any length that still starts like what it was, what holds EICAR is
// never clean: what it gave is matched (EICAR itself, when the cut left it
// whole), the rest is not scanned. The same cuts of clean text are never a
// detection. (Shorter cuts, a part of a signature or of a tar header, start
// like nothing and hold nothing of EICAR: plain bytes.)
TEST(ArchiveScan, CutsAreNeverCleanAndCutCleanDataIsNeverADetection) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    std::string text = Body(EAt::kStart, false);
    for (const bool infected : {true, false}) {
        for (const auto& [name, whole] : Containers(infected ? Eicar() : text)) {
            const std::string path = dir / name;
            WriteFile(path, "");
            const size_t step = std::max<size_t>(1, whole.size() / 150);
            for (size_t len = 1; len < whole.size(); len += step) {
                const std::string cut = whole.substr(0, len);
                if (!oxa_mm::LooksLikeArchive(reinterpret_cast<const unsigned char*>(cut.data()), cut.size())) continue;
                ASSERT_EQ(scan.ScanBytes(path, cut.data(), cut.size()), 0u) << name << " cut at " << len;
                EXPECT_EQ(scan.Violation(path), "") << name << " cut at " << len << "\n" << Lines(scan);
                for (const SReported& r : scan.results) {
                    if (infected) {
                        EXPECT_NE(r.result, 0u) << name << " cut at " << len << ": " << r.path << " clean\n" << Lines(scan);
                    } else {
                        EXPECT_NE(r.result, OXA_RESULT_DETECTED) << name << " cut at " << len << ": " << r.path;
                    }
                }
            }
        }
    }
}

// A tar cut inside a member's data, alone or after another archive, ends
// there: the member is read once, and nothing is read again from its header.
TEST(ArchiveScan, ATarCutInAMemberEndsThere) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    const std::string body(600, 'a');
    const std::string whole = Tar("e.com", body);
    const std::string cut = whole.substr(0, 512 + 40);
    std::string joined = Tar("d.txt", "first");
    joined.resize(joined.size() - 2 * 512);  // no end blocks but the padding to a record:
    joined += std::string(1024, '\0') + cut;  // the cut archive joined on after zeros
    for (const auto& [name, file] : {std::pair<std::string, std::string>{"cut.tar", cut}, {"joined.tar", joined}}) {
        const std::string path = dir / name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, file, name));
        size_t members = 0;
        for (const SReported& r : scan.results) members += r.path.find("e.com") != std::string::npos;
        EXPECT_LE(members, 1u) << name << "\n" << Lines(scan);
        EXPECT_EQ(scan.Violation(path), "") << name;
    }
}

// Damaged where a reader checks it (gzip's CRC, a tar header's checksum, a
// zip member's CRC, bzip2's block CRC): what holds EICAR is never clean.
TEST(ArchiveScan, DamageAReaderNoticesIsNeverClean) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    const std::string e = Eicar();
    auto flip = [](std::string s, size_t at) {
        s[at] ^= 0x10;
        return s;
    };
    const std::string gz = Gz(e), tar = Tar("e.com", e), zip = MakeZip({{"e.com", e, 0}}), bz2 = Bz2(e);
    struct Case {
        const char* name;
        std::string file;
    } cases[] = {
        {"crc.gz", flip(gz, gz.size() - 6)},
        {"data.gz", flip(gz, 20)},
        {"header_sum.tar", flip(tar, 0)},
        {"data.zip", flip(zip, 40)},
        {"block.bz2", flip(bz2, 20)},
        {"crc_in.tar", Tar("e.gz", flip(gz, gz.size() - 6))},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, c.file, c.name));
        // The object that holds the damage is found (what came out before
        // the check failed held EICAR whole) or not scanned; an archive read
        // to its end is clean as its own bytes, its member not.
        bool judged = false;
        for (const STraced& t : scan.traces) {
            if (!t.container) {
                EXPECT_NE(t.result, 0u) << c.name << ": " << t.path << "\n" << Lines(scan);
            }
            judged = judged || t.result != 0;
        }
        EXPECT_TRUE(judged) << c.name << "\n" << Lines(scan);
    }
}

// Whole archives of clean data, in every shape above, stay clean: every
// object read whole and matched, none found, none not scanned.
TEST(ArchiveScan, WholeCleanArchivesStayClean) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    const std::string text = Body(EAt::kMiddle, false);
    std::vector<std::pair<std::string, std::string>> files = Containers(text);
    const std::vector<std::pair<std::string, std::string>> more = {
        {"padded.tar", MakeArchive("pax", "none", {{"a.txt", text}}) + std::string(10240, '\0')},
        {"two.tar", Tar("a.txt", text) + Tar("b.txt", text)},
        {"after_end.tar", Tar("a.txt", text) + "a line of text after the end\n"},
        {"zeros_after.gz", Gz(text) + std::string(100, '\0')},
        {"two_streams.gz", Gz(text) + Gz(text)},
        {"comment.zip", MakeZip({{"a.txt", text}}, "a comment")},
        {"self_extracting.zip", MakeZip({{"a.txt", text, 8, false, "#!/bin/sh\nexit 0\n"}})},
        {"stored.zip", MakeZip({{"a.txt", text, 0}, {"b.txt", text, 0, true}})},
        {"gz_in.zip", MakeZip({{"a.gz", Gz(text), 0}})},
        {"zip_in.tar", Tar("in.zip", MakeZip({{"a.txt", text, 12, true}}))},
        {"tar_in.zip", MakeZip({{"in.tar", Tar("a.txt", text)}})},
        {"empty.zip", MakeZip({})},
    };
    files.insert(files.end(), more.begin(), more.end());
    for (const auto& [name, file] : files) {
        const std::string path = dir / name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, file, name));
        EXPECT_FALSE(scan.results.empty()) << name;
        for (const SReported& r : scan.results) EXPECT_EQ(r.result, 0u) << name << ": " << r.path << "\n" << Lines(scan);
    }
}

std::string ZeroGzip(size_t mib, const std::string& tail = "", const std::string& head = "") {
    return RepeatGzip('\0', mib, tail, head);
}

// A tar header of a member of 4 GiB.
std::string BombHeader() {
    CTarBuilder tar;
    tar.Header("zeros.bin", 4ull << 30, '0');
    return tar.Unfinished();
}

struct SBomb {
    const char* name;
    std::string file;
};

// All-zero bombs, alone, with a pattern behind them, inside an archive: none is
// ever clean; each ends at a limit (or would be matched in full within it).
void ExpectBombsLimited(const std::vector<SBomb>& bombs) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    for (const SBomb& c : bombs) {
        const std::string path = dir / c.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, c.file, c.name));
        bool limited = false;
        for (const SReported& r : scan.results) {
            EXPECT_NE(r.result, 0u) << c.name << ": " << r.path << " is clean";
            if (r.result == ERR_OXA_NOT_SUPPORTED) limited = true;
        }
        EXPECT_TRUE(limited) << c.name << "\n" << Lines(scan);
    }
}

TEST(ArchiveScan, GzipZeroBombsEndAtALimitNeverClean) {
    ExpectBombsLimited({
        {"bomb.gz", ZeroGzip(4096)},
        {"bomb_then_pattern.gz", ZeroGzip(300, kPattern)},
        {"bomb.tgz", ZeroGzip(4096, "", BombHeader())},
        {"zeros_then_bomb.tgz", ZeroGzip(4096, "", std::string(1024, '\0') + BombHeader())},
        {"bomb_in.tar", Tar("inner.gz", ZeroGzip(64))},
    });
}

// Zeros past the bomb floor (the ratio limit starts there), made at run time.
TEST(ArchiveScan, XzAndBzip2ZeroBombsEndAtALimitNeverClean) {
    const std::string zeros(40 << 20, '\0');
    ExpectBombsLimited({{"bomb.xz", Xz(zeros)}, {"bomb.bz2", Bz2(zeros)}});
}

// The member size limit holds for a decompressed stream, its leading zeros included.
TEST(ArchiveScan, DecompressedStreamsKeepTheMemberSizeLimit) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    ASSERT_TRUE(scan.Options().SetInt(OPTION_INT_MAX_FILE_SIZE_IN_ARCHIVE, 4096));
    CTempDir dir;
    struct Case {
        const char* name;
        std::string file;
        uint32_t result;  // of "<file>/<name>"
    } cases[] = {
        {"text.gz", Gz(std::string(5000, 't')), ERR_OXA_NOT_SUPPORTED},
        {"zeros_text.gz", Gz(std::string(8192, '\0') + "text"), ERR_OXA_NOT_SUPPORTED},
        {"exact.gz", Gz(std::string(4096, 't')), 0},
        {"small.gz", Gz(std::string(512, '\0') + kPattern), OXA_RESULT_DETECTED},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, c.file, c.name));
        std::string member = path + "/" + std::string(c.name).substr(0, std::string(c.name).size() - 3);
        const STraced* t = scan.TraceOf(member);
        ASSERT_NE(t, nullptr) << c.name << "\n" << Lines(scan);
        EXPECT_EQ(t->result, c.result) << c.name;
    }
}

// Compression nested deeper than the engine unpacks (24 layers on one
// stream): the object is over a scan limit, never clean, on its own and as a
// member; what is unpacked in full is matched as before. So is a
// decompressed stream that is still compressed in a form that is refused.
TEST(ArchiveScan, CompressionNestedPastWhatIsUnpackedIsNeverClean) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    auto gzipped = [](std::string data, int times) {
        for (int i = 0; i < times; ++i) data = Gz(data);
        return data;
    };
    // A gzip header with flag bits gzip refuses (python reads past them), and
    // after it bytes that are no deflate data: a stream that cannot be read,
    // its bytes matched as they are.
    const std::string refused = "\x1f\x8b\x08\xe0" + Body(EAt::kStart, false);
    const std::string refusedWithPattern = "\x1f\x8b\x08\xe0" + Body(EAt::kMiddle, true);
    struct Case {
        std::string name;
        std::string file;
        std::string object;  // the object whose result is checked, below the file ("" the file)
        uint32_t result;
    };
    std::vector<Case> cases;
    for (int times : {20, 24, 25, 28, 33}) {
        const bool unpacked = times <= oxa_mm::kMaxCompressionLayers;
        const std::string n = std::to_string(times);
        const uint32_t eicar = unpacked ? OXA_RESULT_DETECTED : ERR_OXA_NOT_SUPPORTED;
        cases.push_back(Case{"eicar" + n + ".gz", gzipped(Eicar(), times), "", eicar});
        cases.push_back(Case{"eicar" + n + "_in.tar", Tar("e.gz", gzipped(Eicar(), times)), "e.gz", eicar});
        cases.push_back(Case{"text" + n + ".gz", gzipped("clean text", times), "", unpacked ? 0u : ERR_OXA_NOT_SUPPORTED});
    }
    // Layers of every kind count alike.
    std::string mixed24 = Eicar(), mixed25 = Eicar();
    for (int i = 0; i < 20; ++i) mixed24 = Gz(mixed24);
    for (int i = 0; i < 4; ++i) mixed24 = Bz2(mixed24);
    for (int i = 0; i < 20; ++i) mixed25 = Gz(mixed25);
    for (int i = 0; i < 5; ++i) mixed25 = Xz(mixed25);
    cases.push_back(Case{"mixed24.bz2", mixed24, "", OXA_RESULT_DETECTED});
    cases.push_back(Case{"mixed25.xz", mixed25, "", ERR_OXA_NOT_SUPPORTED});
    cases.push_back(Case{"refused_in.gz", Gz(refused), "refused_in", ERR_OXA_CANNOT_READ_TARGET});
    cases.push_back(Case{"refused_pattern_in.gz", Gz(refusedWithPattern), "refused_pattern_in", OXA_RESULT_DETECTED});
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, c.file, c.name));
        const std::string object = c.object.empty() ? path : path + "/" + c.object;
        size_t seen = 0;
        for (const SReported& r : scan.results) {
            if (r.path != object) continue;
            ++seen;
            EXPECT_EQ(r.result, c.result) << c.name << "\n" << Lines(scan);
        }
        EXPECT_EQ(seen, 1u) << c.name << ": results for " << object << "\n" << Lines(scan);
        // Not one object of the file (containers aside) comes out clean.
        if (c.result != 0) {
            for (const STraced& t : scan.traces) {
                if (!t.container) {
                    EXPECT_NE(t.result, 0u) << c.name << ": " << t.path << " is clean";
                }
            }
        }
    }
}

// Shapes that one unpacking program reads otherwise than another (or than
// libarchive): with EICAR every tricked form is found, never clean; without
// the trick, EICAR is found and clean text is clean, nothing not scanned.
TEST(ArchiveScan, ShapesReadersReadApartAreFound) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    for (const bool infected : {true, false}) {
        for (const SShapeFile& f : ReadingShapes(infected ? Eicar() : Body(EAt::kStart, false))) {
            const std::string path = dir / ((infected ? "e_" : "c_") + f.name);
            ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, f.bytes, f.name));
            bool detected = false, notScanned = false;
            for (const SReported& r : scan.results) {
                detected = detected || r.result == OXA_RESULT_DETECTED;
                notScanned = notScanned || (r.result != 0 && r.result != OXA_RESULT_DETECTED);
            }
            if (infected) {
                EXPECT_TRUE(detected) << f.name << "\n" << Lines(scan);
            } else if (!f.tricked) {
                EXPECT_FALSE(detected || notScanned) << f.name << "\n" << Lines(scan);
            } else {
                EXPECT_FALSE(detected) << f.name << "\n" << Lines(scan);
            }
        }
    }
}

// Behind a gzip member, gzip -dc reads on into a compress (.Z), pack or LZH
// member: a stream with one is never clean (its first member still found);
// another kind of bytes there is what follows the stream, the stream clean.
// A gzip whose extra field holds a pattern is found by its own bytes.
TEST(ArchiveScan, MembersGzipReadsOnIntoAreNeverClean) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    for (const bool infected : {true, false}) {
        for (const SShapeFile& f : FollowedGzipMembers(infected ? Eicar() : Body(EAt::kStart, false))) {
            const std::string path = dir / ((infected ? "e_" : "c_") + f.name);
            ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, f.bytes, f.name));
            bool detected = false, notScanned = false;
            for (const SReported& r : scan.results) {
                detected = detected || r.result == OXA_RESULT_DETECTED;
                notScanned = notScanned || (r.path == path && r.result == ERR_OXA_NOT_SUPPORTED);
            }
            EXPECT_EQ(detected, infected) << f.name << "\n" << Lines(scan);
            if (!infected) EXPECT_EQ(notScanned, f.tricked) << f.name << "\n" << Lines(scan);
        }
    }
    const std::string extra = dir / "extra.gz";
    ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, extra, GzipWithExtra(kPattern, Body(EAt::kStart, false)), "extra.gz"));
    EXPECT_TRUE(Detected(scan, "Test-Shape")) << Lines(scan);
    ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, extra, GzipWithExtra("clean", Body(EAt::kStart, false)), "extra.gz"));
    for (const SReported& r : scan.results) EXPECT_EQ(r.result, 0u) << r.path;
}

// python's lzma reads on behind an xz or .lzma stream into an lzip member,
// which is not unpacked here: never clean, at the top and as a member.
// Streams nested in one another whose headers name large dictionaries are
// read whole, scan after scan of the same scanner.
TEST(ArchiveScan, LzipBehindAStreamIsNeverCleanAndLargeDictionariesNest) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    const std::string clean = Body(EAt::kStart, false);
    for (const bool infected : {true, false}) {
        const std::string lz = Lzip(infected ? Eicar() : clean);
        const struct {
            const char* name;
            std::string bytes;
            const char* stream;  // the object the stream is, below the file
        } files[] = {
            {"lz.xz", Xz(clean) + lz, ""},
            {"lz.lzma", LzmaNaming(clean, 1u << 16) + std::string(18, '\0') + lz, ""},
            {"lz.tar", Tar("m.xz", Xz(clean) + std::string(16, '\0') + lz), "/m.xz"},
        };
        for (const auto& f : files) {
            const std::string path = dir / ((infected ? "e_" : "c_") + std::string(f.name));
            ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, f.bytes, f.name));
            bool notScanned = false, clean = false;
            for (const SReported& r : scan.results) {
                notScanned = notScanned || (r.path == path + f.stream && r.result == ERR_OXA_NOT_SUPPORTED);
                clean = clean || (r.path.rfind(path + f.stream, 0) == 0 && r.result == 0);
            }
            EXPECT_TRUE(notScanned) << f.name << "\n" << Lines(scan);
            EXPECT_FALSE(clean) << f.name << "\n" << Lines(scan);
        }
    }
    // .lzma in a tar in .lzma, each naming 64 MiB or 32 MiB of dictionary,
    // several streams joined: the pattern in the last inner one.
    std::string inner;
    for (int i = 0; i < 8; ++i) inner += LzmaNaming(clean, (i % 2 ? 32u : 64u) << 20);
    inner += LzmaNaming(kPattern, 64u << 20);
    const std::string outer = LzmaNaming(Tar("in.lzma", inner), 64u << 20) + LzmaNaming(clean, 32u << 20);
    const std::string path = dir / "nested.lzma";
    for (int round = 0; round < 2; ++round) {
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, outer, "nested.lzma"));
        EXPECT_TRUE(Detected(scan, "Test-Shape")) << Lines(scan);
    }
}

// The bound on an archive's members counts members, however many readings
// name each: a zip of 30,000 empty stored members (a directory entry and a
// local header of two lengths each) or of 60,001 empty deflated ones, the
// payload last, is read whole.
TEST(ArchiveScan, AZipBoundCountsMembersNotReadings) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    struct Case {
        const char* name;
        size_t count;
        uint16_t method;
    } cases[] = {{"stored.zip", 30000, 0}, {"deflated.zip", 60001, 8}};
    for (const Case& c : cases) {
        std::vector<SZipMember> members;
        members.reserve(c.count + 1);
        for (size_t i = 0; i < c.count; ++i) members.emplace_back("m" + std::to_string(i), "", c.method);
        members.emplace_back("payload", kPattern + Body(EAt::kStart, false), c.method);
        const std::string path = dir / c.name;
        WriteFile(path, MakeZip(members));
        ASSERT_EQ(scan.Scan(path), 0u) << c.name;
        bool found = false;
        for (const SReported& r : scan.results) {
            if (r.path == path + "/payload") found = r.result == OXA_RESULT_DETECTED;
            else EXPECT_TRUE(r.result == 0u || r.path == path) << c.name << ": " << r.path << " " << r.result;
        }
        EXPECT_TRUE(found) << c.name;
    }
}

// A zip behind other bytes that a limit kept from being read (the depth, the
// count of nested archives, the memory for copies) is not scanned, as a zip
// in the same place is; the same shapes within the limits are found.
TEST(ArchiveScan, AZipBehindOtherBytesALimitKeptUnreadIsNotScanned) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    const std::string e = Eicar();
    const std::string stub = "#!/bin/sh\necho a self-extractor\nexit 0\n";
    const std::string zip = MakeZip({{"e.com", e}});
    const std::string sfx = stub + zip;
    // Zips nested n deep around what holds the object.
    auto nested = [&](std::string inner, const std::string& name, int n) {
        for (int i = 0; i < n; ++i) inner = MakeZip({{i == 0 ? name : "in.zip", inner, 0}});
        return inner;
    };
    // 100 small archives first, then the object, in one tar.
    auto after100 = [&](const std::string& object) {
        CTarBuilder t;
        for (int i = 0; i < 100; ++i) t.File("z" + std::to_string(i) + ".zip", MakeZip({{"a.txt", "fine\n"}}));
        t.File("last.bin", object);
        return t.Finish();
    };
    // A self-extractor in a .tgz whose stub holds a stray local header early,
    // so that the copy of it runs past what copies may hold (33 MiB), or not
    // (1 MiB): made without holding it whole.
    auto sfxInTgz = [&](size_t mib) {
        CTarBuilder h;
        h.Header("s.bin", 4 + (mib << 20) + zip.size(), '0');
        const size_t padding = (512 - (4 + zip.size()) % 512) % 512;
        return RepeatGzip('s', mib, zip + std::string(padding, '\0') + std::string(1024, '\0'),
                          h.Unfinished() + "PK\x03\x04");
    };
    struct Case {
        const char* name;
        std::string file;
        uint32_t result;  // of the file as a whole: found, or not scanned (a limit)
    } cases[] = {
        {"sfx_deep.zip", nested(sfx, "s.bin", 5), ERR_OXA_NOT_SUPPORTED},
        {"zip_deep.zip", nested(zip, "z.zip", 5), ERR_OXA_NOT_SUPPORTED},
        {"sfx_4_deep.zip", nested(sfx, "s.bin", 4), OXA_RESULT_DETECTED},
        {"sfx_after_100.tar", after100(sfx), ERR_OXA_NOT_SUPPORTED},
        {"zip_after_100.tar", after100(zip), ERR_OXA_NOT_SUPPORTED},
        {"sfx_past_copies.tgz", sfxInTgz(33), ERR_OXA_NOT_SUPPORTED},
        {"sfx_within_copies.tgz", sfxInTgz(1), OXA_RESULT_DETECTED},
    };
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, c.file, c.name));
        bool detected = false, limited = false, clean = true;
        for (const SReported& r : scan.results) {
            detected = detected || r.result == OXA_RESULT_DETECTED;
            limited = limited || r.result == ERR_OXA_NOT_SUPPORTED;
            clean = clean && r.result == 0;
        }
        EXPECT_FALSE(clean) << c.name;
        if (c.result == OXA_RESULT_DETECTED) {
            EXPECT_TRUE(detected) << c.name << "\n" << Lines(scan);
        } else {
            EXPECT_TRUE(limited) << c.name << "\n" << Lines(scan);
        }
    }
}

// What the names of one file's members may hold: a member's path is its
// parent's and its own name, made when it is reported, so a long name above
// many members costs once; past the bound on all names the file is not
// scanned.
TEST(ArchiveScan, MemberNamesCostTheirBytesOnceAndHaveABound) {
    CTraceScan scan(Signatures());
    ASSERT_TRUE(scan.Loaded());
    CTempDir dir;
    std::vector<SZipMember> many;
    for (int i = 0; i < 300; ++i) many.emplace_back(std::to_string(i), "x", 0);
    const std::string longName(20000, '%');
    const std::string path = dir / "long.zip";
    ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, path, MakeZip({{longName, MakeZip(many), 0}}), "long.zip"));
    size_t members = 0;
    for (const SReported& r : scan.results) {
        EXPECT_EQ(r.result, 0u);
        if (r.path.size() > path.size() + 1 + 3 * longName.size() + 1) ++members;
    }
    EXPECT_EQ(members, 300u) << "each member shown below the long name, escaped";
    // 300 members of 60 KiB names: past the 16 MiB all names may hold.
    CTarBuilder t;
    for (int i = 0; i < 300; ++i) t.LongFile(std::to_string(i) + std::string(60 * 1024, 'n'), "fine\n");
    const std::string tooMany = dir / "names.tgz";
    ASSERT_NO_FATAL_FAILURE(WriteAndScan(scan, tooMany, Gzip(t.Finish()), "names.tgz"));
    bool limited = false;
    for (const SReported& r : scan.results) limited = limited || (r.path == tooMany && r.result == ERR_OXA_NOT_SUPPORTED);
    EXPECT_TRUE(limited) << Lines(scan).substr(0, 2000);
}

}  // namespace
