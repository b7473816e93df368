/*
 * Unit tests for CSignatureDb and its helpers, driven only through their public calls. Text is
 * parsed with Load or read from disk with LoadFile, then scanned with Match (through MatchText's
 * 4096-byte buffer) or fed piece by piece to a CMatchStream whose Finish returns the hit.
 * CheckDataText, ReadTextVersion and CTextVersionReader are checked against Load as the reference,
 * and CHashSignatures is exercised on its own with Add, Seal and then lookups. The SignatureImage
 * fixture covers the compiled image kept beside a data file: when it is stored, taken, refused and
 * rewritten. Counts expected after any load include one built-in signature.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "platform/oxa_mmgr/hash_signatures.h"
#include "platform/oxa_mmgr/signature_db.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm;

namespace {

// Scans a whole string as one object. The 4096-byte buffer sets the read block size, which several
// tests rely on to place a pattern across a block boundary. Match reports a read failure through
// err, which is copied out only when the caller passes readError.
const SSignature* MatchText(const CSignatureDb& db, const std::string& data, bool* readError = nullptr) {
    std::vector<unsigned char> buffer(4096);
    CMemorySource src(data.data(), data.size());
    bool err = false;
    const SSignature* s = db.Match(src, buffer, &err);
    if (readError) *readError = err;
    return s;
}

// Lowercase hex of the MD5 of data, in the form the md5: pattern field takes. Each snprintf writes
// two digits and a NUL that the next pair overwrites, so the 33-byte buffer ends with the
// terminator after the 16th byte.
std::string Md5Hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
    char hex[33];
    for (unsigned i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// The built-in signature is present in a fresh db with no Load. Per the cases, it matches only
// when the object starts with the 68-byte string and everything after it is whitespace, within 128
// bytes in all: 68 + 60 spaces = 128 is found, 68 + 61 = 129 is not.
TEST(SignatureDb, EicarTestFileIsBuiltIn) {
    CSignatureDb db;
    std::string e = oxa_mm_test::Eicar();
    // The size limits in the cases below are counted from these 68 bytes.
    ASSERT_EQ(e.size(), 68u);
    struct Case {
        const char* what;
        std::string data;
        bool detected;
    } cases[] = {
        {"exact", e, true},
        {"trailing blanks", e + " \r\n\t", true},
        {"padded to 128", e + std::string(60, ' '), true},
        {"over 128 bytes", e + std::string(61, ' '), false},
        {"trailing text", e + "x", false},
        {"not at the start", " " + e, false},
        {"one byte short", e.substr(0, 67), false},
    };
    for (const Case& c : cases) {
        const SSignature* s = MatchText(db, c.data);
        // The case label is streamed so a failed expectation names the case that broke.
        EXPECT_EQ(s != nullptr, c.detected) << c.what;
        if (s) {
            EXPECT_EQ(s->name, "EICAR-Test-File");
            EXPECT_EQ(s->code, 0x22000001u);
            EXPECT_EQ(s->type, 0x22000000u);
            EXPECT_EQ(s->attributes, 0x200u);
            EXPECT_EQ(s->method, 1u);
        }
    }
}

// A signature line has six '|'-separated fields: name, code, type, attributes, method, then a
// pattern, either hex: bytes or md5: a digest followed by the object size after a colon. Header
// keys precede the first signature.
TEST(SignatureDb, LoadsHeaderAndSignatures) {
    CSignatureDb db;
    std::string err;
    ASSERT_TRUE(db.Load("# data\nversion = 2.3.4.5\nbuild = 77\ndate = 2026.12.13.7\n"
                        "signature = Test-Uncurable | 0x24000010 | 0x24000000 | 0 | 1 | hex:deadbeef\n"
                        "signature = Test-Md5 | 0x31000002 | 0x31000000 | 0x200 | 3 | md5:" +
                            Md5Hex("exact content") + ":13\n",
                        &err))
        << err;
    EXPECT_EQ(db.Count(), 3u);
    EXPECT_EQ(db.Version().w3, 2);
    EXPECT_EQ(db.Version().w0, 5);
    EXPECT_EQ(db.Version().build, 77u);
    EXPECT_EQ(db.Version().year, 2026);
    EXPECT_EQ(db.Version().number, 7);
    // A hex pattern is found anywhere in the object, here with text on both sides.
    const SSignature* s = MatchText(db, "prefix \xde\xad\xbe\xef suffix");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Test-Uncurable");
    EXPECT_EQ(s->attributes, 0u);
    // "exact content" is 13 bytes, the size in the md5 line; with the "!" the object is 14 bytes,
    // so it no longer matches.
    s = MatchText(db, "exact content");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Test-Md5");
    EXPECT_EQ(MatchText(db, "exact content!"), nullptr);
    // FindByCode looks up by the code field and returns nullptr for a code no signature has.
    ASSERT_NE(db.FindByCode(0x24000010), nullptr);
    EXPECT_EQ(db.FindByCode(0x24000010)->name, "Test-Uncurable");
    EXPECT_EQ(db.FindByCode(0x12345678), nullptr);
}

// When several patterns occur, Match returns the one whose match ends first, not the longest or
// the first listed.
TEST(SignatureDb, PatternsMatchAcrossReadBlocksAndOverlaps) {
    CSignatureDb db;
    ASSERT_TRUE(db.Load("signature = Long | 1 | 0x23000000 | 0 | 1 | hex:6162636465666768\n"
                        "signature = Short | 2 | 0x23000000 | 0 | 1 | hex:6566\n"
                        "signature = Tail | 3 | 0x23000000 | 0 | 1 | hex:787878787879\n",
                        nullptr));
    // "abcdefgh" starts 3 bytes before a 4096-byte block boundary; "ef" ends first.
    std::string data(4093, '.');
    // The 4093 dots put "abc" at offsets 4093 to 4095 in the first block and "defgh" at 4096 to
    // 4100 in the second. "ef" ends at 4098, before "abcdefgh" ends at 4100, so Short wins, and
    // the partial match has to survive the block change.
    data += "abcdefgh";
    const SSignature* s = MatchText(db, data);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Short");
    // A pattern whose prefix repeats: found through the failure links.
    s = MatchText(db, std::string(5000, '.') + "xxxxxxxxxy");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Tail");
    // The Tail pattern needs the different last byte, so a run of x alone never completes it.
    EXPECT_EQ(MatchText(db, std::string(10000, 'x')), nullptr);
    // Patterns that begin with, or are, a NUL byte.
    CSignatureDb nul;
    ASSERT_TRUE(nul.Load("signature = Nul-Led | 7 | 0x23000000 | 0 | 1 | hex:00414200\n"
                         "signature = Nul | 8 | 0x23000000 | 0 | 1 | hex:00\n",
                         nullptr));
    // In this data the lone NUL ends at offset 4 while the Nul-Led match ends at 7, so Nul is
    // returned. NUL bytes count as pattern bytes like any other, not as terminators.
    s = MatchText(nul, std::string("xxAB") + std::string(1, '\0') + "AB" + std::string(1, '\0'));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Nul") << "the lone NUL ends first";
    // Both patterns start at offset 0 here, and the one-byte pattern ends there.
    s = MatchText(nul, std::string(1, '\0') + "AB" + std::string(1, '\0'));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Nul");
    EXPECT_EQ(MatchText(nul, "no such bytes"), nullptr);
}

// A lone pattern "abcabd" against "abcabcabd": at the sixth byte the mismatch must fall back to
// the "abc" already seen rather than start over after it, or the match beginning at offset 3 is
// lost. With 4090 dots in front, that match runs from 4093 to 4098, across the 4096 boundary.
TEST(SignatureDb, SinglePatternRestartsInsideAPartialMatch) {
    CSignatureDb db;
    ASSERT_TRUE(db.Load("signature = One | 9 | 0x22000000 | 0 | 1 | hex:616263616264\n", nullptr));  // "abcabd"
    EXPECT_NE(MatchText(db, std::string(4090, '.') + "abcabcabd.."), nullptr);
    // One byte breaks the only full occurrence, so nothing matches; "ab" ends before the pattern
    // could.
    EXPECT_EQ(MatchText(db, std::string(4090, '.') + "abcabcab.d.."), nullptr);
    EXPECT_EQ(MatchText(db, "ab"), nullptr);
}

// CMatchStream takes an object through Feed calls of any size, empty ones included, and Finish
// gives what a single Match would. The size given to the constructor may be the real size or
// kUnknownSize; hash signatures match either way in these cases.
TEST(SignatureDb, StreamFedInPiecesMatchesLikeAWholeRead) {
    CSignatureDb db;
    ASSERT_TRUE(db.Load("signature = Split | 4 | 0x23000000 | 0 | 1 | hex:6162636465666768\n"
                        "signature = Whole | 5 | 0x31000000 | 0x200 | 3 | md5:" +
                            Md5Hex("exact content") + ":13\n",
                        nullptr));
    struct Case {
        std::vector<std::string> pieces;
        uint64_t size;
        const char* want;  // nullptr: no detection
    };
    // The built-in string split over two feeds, then CR LF, must still be detected under
    // kEicarName; with "more" after it, it must not.
    const std::string eicar = EicarString();
    const Case cases[] = {
        {{"....abc", "de", "", "fgh...."}, CMatchStream::kUnknownSize, "Split"},
        {{"....abc", "dXfgh"}, CMatchStream::kUnknownSize, nullptr},
        {{"exact ", "content"}, 13, "Whole"},
        {{"exact ", "content"}, CMatchStream::kUnknownSize, "Whole"},
        {{"exact ", "content", "!"}, CMatchStream::kUnknownSize, nullptr},
        {{eicar.substr(0, 30), eicar.substr(30), "\r\n"}, CMatchStream::kUnknownSize, kEicarName},
        {{eicar, "more"}, CMatchStream::kUnknownSize, nullptr},
    };
    for (const Case& c : cases) {
        // A new stream per case, so nothing from the case before can carry into this one.
        CMatchStream stream(db, c.size);
        for (const std::string& p : c.pieces) stream.Feed(reinterpret_cast<const unsigned char*>(p.data()), p.size());
        // error starts true so the check below sees Finish clear it.
        bool error = true;
        const SSignature* s = stream.Finish(&error);
        EXPECT_FALSE(error);
        if (c.want == nullptr) {
            EXPECT_EQ(s, nullptr) << c.pieces[0];
        } else {
            ASSERT_NE(s, nullptr) << c.pieces[0];
            EXPECT_EQ(s->name, c.want);
        }
    }
}

// Each bad line is skipped with a warning naming its line and its reason, while the good lines on
// either side still load.
TEST(SignatureDb, BadLinesAreSkippedWithTheirNumbers) {
    const std::string good1 = "signature = Good-One | 1 | 0x23000000 | 0 | 1 | hex:474f4f44\n";  // "GOOD"
    const std::string good2 = "signature = Good-Two | 2 | 0x31000000 | 0x200 | 3 | md5:" + Md5Hex("exact content") + ":13\n";
    struct Case {
        const char* what;
        std::string line;  // without its newline
        const char* why;
    } cases[] = {
        {"five fields", "signature = A | 1 | 2 | 3 | hex:00", "six fields"},
        {"odd hex", "signature = A | 1 | 2 | 3 | 1 | hex:abc", "bad hex pattern"},
        {"empty pattern", "signature = A | 1 | 2 | 3 | 1 | hex:", "bad hex pattern"},
        {"bad pattern kind", "signature = A | 1 | 2 | 3 | 1 | text:abc", "must begin with"},
        {"short md5", "signature = A | 1 | 2 | 3 | 1 | md5:abcd:4", "bad md5 digest"},
        {"md5 without a size", "signature = A | 1 | 2 | 3 | 1 | md5:" + Md5Hex("x"), "without a size"},
        {"sha256 without a size", "signature = A | 1 | 2 | 3 | 1 | sha256:" + std::string(64, 'a'), "without a size"},
        {"md5 digest as sha256", "signature = A | 1 | 2 | 3 | 1 | sha256:" + Md5Hex("x") + ":1", "bad sha256 digest"},
        {"bad size", "signature = A | 1 | 2 | 3 | 1 | md5:" + Md5Hex("x") + ":1x", "bad hash signature size"},
        {"number too big", "signature = A | 0x100000000 | 2 | 3 | 1 | hex:00", "bad number"},
        {"empty name", "signature =  | 1 | 2 | 3 | 1 | hex:00", "bad name"},
        {"name too long", "signature = " + std::string(100, 'n') + " | 1 | 2 | 3 | 1 | hex:00", "bad name"},
        {"pattern too long", "signature = A | 1 | 2 | 3 | 1 | hex:" + std::string(2 * kMaxPatternBytes + 2, '0'),
         "bad hex pattern"},
        {"line too long", "# " + std::string(kMaxLineBytes, 'c'), "line too long"},
        {"header after signature", "version = 1.0.0.0", "header key after"},
        {"no equals", "signature", "no '='"},
        {"unknown key", "colour = blue", "unknown key"},
    };
    for (const Case& c : cases) {
        CSignatureDb db;
        std::string err;
        // The bad line is line 3, between good ones.
        ASSERT_TRUE(db.Load("# data\n" + good1 + c.line + "\n" + good2, &err)) << c.what << ": " << err;
        ASSERT_EQ(db.Warnings().size(), 1u) << c.what;
        EXPECT_TRUE(db.Warnings()[0].starts_with("line 3: ")) << c.what << ": " << db.Warnings()[0];
        EXPECT_NE(db.Warnings()[0].find(c.why), std::string::npos) << c.what << ": " << db.Warnings()[0];
        EXPECT_EQ(err, db.Warnings()[0]) << c.what;
        // Built-in plus Good-One and Good-Two; the bad line adds nothing.
        ASSERT_EQ(db.Count(), 3u) << c.what;
        const SSignature* s = MatchText(db, "..GOOD..");
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(s->name, "Good-One");
        s = MatchText(db, "exact content");
        ASSERT_NE(s, nullptr) << c.what;
        EXPECT_EQ(s->name, "Good-Two");
    }
    // A line of exactly the limit is read.
    CSignatureDb atLimit;
    // The limit is counted without the newline: padded with spaces to exactly kMaxLineBytes the
    // line loads with no warning, while the "line too long" case, "# " plus kMaxLineBytes bytes,
    // is two over and skipped.
    std::string line = "signature = Edge | 1 | 2 | 3 | 1 | hex:4142";
    line += std::string(kMaxLineBytes - line.size(), ' ');
    ASSERT_TRUE(atLimit.Load(line + "\n", nullptr));
    EXPECT_TRUE(atLimit.Warnings().empty());
    // Edge and the built-in one.
    EXPECT_EQ(atLimit.Count(), 2u);
}

TEST(SignatureDb, CheckNamesEveryLineLoadSkips) {
    // Load is the oracle: the same lines with the same reasons, in order.
    std::string text = "# data\nversion = 1.0.0.2\nbuild = x\ncolour = blue\n";
    text += "signature = Good | 1 | 0x23000000 | 0 | 1 | hex:474f4f44\n";
    text += "signature = A | 1 | 2 | 3 | 1 | hex:abc\n";
    text += "date = 2026.1.1.1\n";
    text += "signature = A | 1 | 2 | 3 | 1 | md5:" + Md5Hex("x") + "\n";
    text += "# " + std::string(kMaxLineBytes, 'c') + "\n";
    text += "signature = Good-Too | 2 | 0x23000000 | 0 | 1 | hex:4142\n";
    text += "no equals";  // the last line, without its line end
    CSignatureDb db;
    ASSERT_TRUE(db.Load(text, nullptr));
    bool hasSignatures = false;
    // CheckDataText gives each skipped line's number, reason and text; hasSignatures is set when
    // any signature line is present, good or bad.
    const std::vector<SSkippedLine> skipped = CheckDataText(text, &hasSignatures);
    EXPECT_TRUE(hasSignatures);
    std::vector<std::string> named;
    // Rebuilds Load's "line N: why" form so the two lists can be compared whole.
    for (const SSkippedLine& line : skipped) named.push_back("line " + std::to_string(line.lineNo) + ": " + line.why);
    EXPECT_EQ(db.Warnings(), named);
    ASSERT_EQ(skipped.size(), 7u);
    EXPECT_EQ(skipped[0].text, "build = x");
    EXPECT_EQ(skipped[6].text, "no equals");

    // Past the number Load names one by one, every line is still named.
    std::string many = "signature = Good | 1 | 2 | 3 | 1 | hex:41\n";
    // Load names at most kMaxWarnings lines; CheckDataText has no such cap and returns every one.
    for (size_t i = 0; i < kMaxWarnings + 5; ++i) many += "junk line\n";
    EXPECT_EQ(CheckDataText(many, nullptr).size(), kMaxWarnings + 5);

    struct Case {
        const char* what;
        const char* text;
        bool hasSignatures;
        size_t skipped;
    } cases[] = {
        {"a property file", "[oxa_mmgr]\npath = mm\n", false, 2},
        {"only a bad signature", "signature = x\n", true, 1},
        {"comments only", "# nothing yet\n\n", false, 0},
        {"empty", "", false, 0},
    };
    // Both lines of a property file are skipped; a signature line, even a bad one, sets
    // hasSignatures; comments, blank lines and empty text are neither.
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so the check fails unless CheckDataText
        // writes it.
        bool has = !c.hasSignatures;
        EXPECT_EQ(CheckDataText(c.text, &has).size(), c.skipped) << c.what;
        EXPECT_EQ(has, c.hasSignatures) << c.what;
    }
}

// Data that holds no good signature would leave the engine on the built-in
// detection alone: refused whole, whether its lines are bad or there are none.
TEST(SignatureDb, DataWithoutAGoodSignatureIsRefusedWhole) {
    // A refused Load puts "no good signature line" in err, followed by the first bad line's
    // warning when there is one, or kNoSignatureLine when no line was bad. A valid version and
    // date alone are not enough.
    struct Case {
        const char* what;
        std::string text;
        std::string why;  // part of it
    } cases[] = {
        {"only bad lines", "signature = x\nbroken\n", "no good signature line; line 1: "},
        {"a good header and a bad signature", "version = 1.0.0.2\nsignature = A | 1 | 2 | 3 | 1 | hex:z\n",
         "no good signature line; line 2: "},
        {"comments only", "# nothing yet\n\n", kNoSignatureLine},
        {"its version header only", "version = 1.0.0.2\ndate = 2026.12.14.1\n", kNoSignatureLine},
        {"empty", "", kNoSignatureLine},
    };
    for (const Case& c : cases) {
        CSignatureDb db;
        std::string err;
        EXPECT_FALSE(db.Load(c.text, &err)) << c.what;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.what << ": " << err;
        // After the refusal only the built-in signature is left, and it still matches.
        EXPECT_EQ(db.Count(), 1u) << c.what;  // only the built-in one
        EXPECT_NE(MatchText(db, EicarString()), nullptr) << c.what;
    }
}

TEST(SignatureDb, ManyBadLinesAreCountedPastTheNamedOnes) {
    std::string text = "signature = Good | 1 | 2 | 3 | 1 | hex:41\n";
    const size_t bad = kMaxWarnings + 5;
    for (size_t i = 0; i < bad; ++i) text += "junk line\n";
    CSignatureDb db;
    // One good signature is enough for Load to succeed despite all the bad lines.
    ASSERT_TRUE(db.Load(text, nullptr));
    ASSERT_EQ(db.Warnings().size(), kMaxWarnings + 1);
    EXPECT_EQ(db.Warnings()[0], "line 2: no '='");
    EXPECT_EQ(db.Warnings()[kMaxWarnings - 1], "line " + std::to_string(kMaxWarnings + 1) + ": no '='");
    EXPECT_EQ(db.Warnings().back(), "5 more bad lines skipped");
}

// A pattern of exactly kMaxPatternBytes bytes is accepted; a run of A one byte shorter cannot hold
// it.
TEST(SignatureDb, PatternLengthAtTheLimitIsAccepted) {
    CSignatureDb db;
    std::string hex;
    for (size_t i = 0; i < kMaxPatternBytes; ++i) hex += "41";
    EXPECT_TRUE(db.Load("signature = A | 1 | 0x22000000 | 0 | 1 | hex:" + hex + "\n", nullptr));
    EXPECT_NE(MatchText(db, std::string(kMaxPatternBytes, 'A')), nullptr);
    EXPECT_EQ(MatchText(db, std::string(kMaxPatternBytes - 1, 'A')), nullptr);
}

// Unlike Md5Hex it uses the length EVP_Digest returns, so it serves SHA-256 (64 hex digits) as
// well as MD5.
std::string DigestHex(const std::string& data, const EVP_MD* md) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, md, nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        hex += two;
    }
    return hex;
}

// a is 12 bytes and b is 14. A hash signature matches only when the object size equals the line's
// size and the digest equals the line's digest; of two lines with the same digest and size, the
// earlier wins.
TEST(SignatureDb, HashSignaturesMatchBySizeThenDigest) {
    const std::string a = "first object", b = "second object!";
    const std::string text =
        "signature = Md5-A | 1 | 0x31000000 | 0 | 3 | md5:" + DigestHex(a, EVP_md5()) + ":" + std::to_string(a.size()) +
        "\n"
        // Same digest, another size: never matches a.
        "signature = Md5-A-Wrong-Size | 2 | 0x31000000 | 0 | 3 | md5:" + DigestHex(a, EVP_md5()) + ":99\n"
        "signature = Sha-B | 3 | 0x31000000 | 0 | 3 | sha256:" + DigestHex(b, EVP_sha256()) + ":" +
        std::to_string(b.size()) + "\n"
        // Later in the file with the same digest: loses to Sha-B.
        "signature = Sha-B-Again | 4 | 0x31000000 | 0 | 3 | sha256:" + DigestHex(b, EVP_sha256()) + ":" +
        std::to_string(b.size()) + "\n";
    CSignatureDb db;
    std::string err;
    ASSERT_TRUE(db.Load(text, &err)) << err;
    EXPECT_TRUE(err.empty()) << err;
    struct Case {
        std::string data;
        uint64_t size;
        const char* want;
    } cases[] = {
        {a, a.size(), "Md5-A"},
        {a, CMatchStream::kUnknownSize, "Md5-A"},
        {b, b.size(), "Sha-B"},
        {b, CMatchStream::kUnknownSize, "Sha-B"},
        {b.substr(0, 12), 12, nullptr},  // a's size, other bytes
        {a + ".", CMatchStream::kUnknownSize, nullptr},
    };
    // The first 12 bytes of b have a's size, so a size match alone must not be taken for a hit.
    // Splitting after 5 bytes builds each digest over two Feed calls; every case holds at least 12
    // bytes.
    for (const Case& c : cases) {
        CMatchStream stream(db, c.size);
        stream.Feed(reinterpret_cast<const unsigned char*>(c.data.data()), 5);
        stream.Feed(reinterpret_cast<const unsigned char*>(c.data.data()) + 5, c.data.size() - 5);
        bool error = true;
        const SSignature* s = stream.Finish(&error);
        EXPECT_FALSE(error);
        if (c.want == nullptr) {
            EXPECT_EQ(s, nullptr) << c.data;
        } else {
            ASSERT_NE(s, nullptr) << c.data;
            EXPECT_EQ(s->name, c.want);
        }
    }
}

// Add takes a size, a digest kind, the digest and a signature index; Seal comes before any lookup.
// Find returns the stored index, or kNone on a miss.
TEST(HashSignatures, LookupBySizeThenDigest) {
    CHashSignatures table;
    unsigned char d1[32], d2[32];
    std::memset(d1, 0x11, sizeof d1);
    std::memset(d2, 0x22, sizeof d2);
    table.Add(100, EDigestKind::kMd5, d1, 7);
    // Added after index 7 but with a smaller index; Find below returns 3, the smaller index, not
    // the first one added.
    table.Add(100, EDigestKind::kMd5, d1, 3);  // same key, earlier signature
    table.Add(100, EDigestKind::kSha256, d2, 9);
    table.Add(200, EDigestKind::kSha256, d1, 5);
    table.Seal();
    // Count counts every Add, the duplicate key included.
    EXPECT_EQ(table.Count(), 4u);
    // AllKinds ORs the DigestBit of every kind added, and KindsForSize does the same for one size,
    // so a caller knows which digests an object of that size needs.
    EXPECT_EQ(table.AllKinds(), DigestBit(EDigestKind::kMd5) | DigestBit(EDigestKind::kSha256));
    EXPECT_EQ(table.KindsForSize(100), DigestBit(EDigestKind::kMd5) | DigestBit(EDigestKind::kSha256));
    EXPECT_EQ(table.KindsForSize(200), DigestBit(EDigestKind::kSha256));
    EXPECT_EQ(table.KindsForSize(150), 0u) << "an object of a size no signature has is not hashed";
    EXPECT_EQ(table.Find(100, EDigestKind::kMd5, d1), 3u);
    EXPECT_EQ(table.Find(100, EDigestKind::kSha256, d2), 9u);
    // Size, kind and digest must all agree: d2 under MD5 or d1 under SHA-256 at size 100 finds
    // nothing.
    EXPECT_EQ(table.Find(100, EDigestKind::kMd5, d2), CHashSignatures::kNone);
    EXPECT_EQ(table.Find(100, EDigestKind::kSha256, d1), CHashSignatures::kNone);
    EXPECT_EQ(table.Find(200, EDigestKind::kSha256, d1), 5u);
    EXPECT_EQ(table.Find(200, EDigestKind::kMd5, d1), CHashSignatures::kNone);
    EXPECT_EQ(table.Find(300, EDigestKind::kSha256, d1), CHashSignatures::kNone);
}

// 100,000 random 16-byte patterns and as many hash signatures.
std::string LargeData(std::vector<std::string>* patterns) {
    // Fixed seed 58, so the text is the same on every run. Pattern i gets code 0x23000000 + i and
    // hash line i code 0x31000000 + i; hash digests and sizes below 1000000 are random too. line
    // serves both as two-digit scratch and as the formatted line.
    std::mt19937_64 rng(58);
    std::string text;
    text.reserve(20 << 20);
    char line[200];
    for (int i = 0; i < 100000; ++i) {
        std::string p(16, '\0');
        for (char& c : p) c = static_cast<char>(rng());
        if (patterns) patterns->push_back(p);
        std::string hex;
        for (unsigned char c : p) {
            std::snprintf(line, sizeof line, "%02x", c);
            hex += line;
        }
        std::snprintf(line, sizeof line, "signature = Pattern-%06d | 0x%08x | 0x23000000 | 0 | 1 | hex:", i,
                      0x23000000 + i);
        text += line + hex + "\n";
    }
    for (int i = 0; i < 100000; ++i) {
        std::snprintf(line, sizeof line, "signature = Hash-%06d | 0x%08x | 0x31000000 | 0 | 3 | md5:%016llx%016llx:%llu\n",
                      i, 0x31000000 + i, static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng() % 1000000));
        text += line;
    }
    return text;
}

// 200001: 100000 patterns, 100000 hash lines and the built-in.
TEST(SignatureDb, HundredThousandPatternsLoadAndMatch) {
    std::vector<std::string> patterns;
    const std::string text = LargeData(&patterns);
    CSignatureDb db;
    std::string err;
    ASSERT_TRUE(db.Load(text, &err)) << err;
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_EQ(db.Count(), 200001u);
    for (int i : {0, 54321, 99999}) {
        // Across a 4096-byte read block boundary.
        const std::string data = std::string(4090, '\0') + patterns[static_cast<size_t>(i)] + std::string(100, '\0');
        const SSignature* s = MatchText(db, data);
        ASSERT_NE(s, nullptr) << i;
        // The code shows which pattern matched, since pattern i carries code 0x23000000 + i.
        EXPECT_EQ(s->code, 0x23000000u + static_cast<uint32_t>(i));
    }
    // A long run of NUL bytes is expected to match none of the 100000 patterns.
    EXPECT_EQ(MatchText(db, std::string(100000, '\0')), nullptr);
    ASSERT_NE(db.FindByCode(0x31000000 + 99999), nullptr);
    EXPECT_EQ(db.FindByCode(0x31000000 + 99999)->name, "Hash-099999");
}

// A data file large enough to be parsed in pieces on several threads: every
// line in its place, the same as a small file read line by line.
TEST(SignatureDb, LargeDataParsedInPiecesKeepsOrderAndLineNumbers) {
    // line holds the 1-based number of the last line appended; the three header lines make it 3.
    std::string text = "# header\nversion = 2.0.0.7\nbuild = 9\n";
    std::vector<size_t> badAt;  // line numbers
    size_t line = 3;
    const size_t total = 60000;  // about 3.5 MB
    for (size_t i = 0; i < total; ++i) {
        char sig[160];
        // Patterns are unique but share a prefix: "PAT" + number; codes are unique.
        std::snprintf(sig, sizeof sig, "signature = Sig-%06zu | 0x%08zx | 0x23000000 | 0 | 1 | hex:504154%s\n", i,
                      0x10000 + i, [&] {
                          // Hex of the six ASCII digits of i, so pattern i is "PAT" followed by i
                          // in six digits. The static buffer is read by the outer snprintf before
                          // the next call overwrites it.
                          static char hex[32];
                          char dec[16];
                          std::snprintf(dec, sizeof dec, "%06zu", i);
                          for (int k = 0; k < 6; ++k) std::snprintf(hex + 2 * k, 3, "%02x", dec[k]);
                          return hex;
                      }());
        text += sig;
        ++line;
        // Junk and late version lines are put in at fixed spacings, and each records its line
        // number, which the warnings must match in order.
        if (i % 7919 == 11) {
            text += "junk without equals\n";
            badAt.push_back(++line);
        }
        if (i % 12007 == 5) {
            text += "version = 9.9.9.9\n";  // a header key after the first signature
            badAt.push_back(++line);
        }
        // A comment and a blank line add two lines but no warning.
        if (i % 15013 == 3) text += "# comment\n\n", line += 2;
    }
    text += "signature = Last | 0x7fffffff | 0x23000000 | 0 | 1 | hex:4c4153542d4f4e45";  // no final newline
    ++line;
    CSignatureDb db;
    std::string err;
    ASSERT_TRUE(db.Load(text, &err));
    EXPECT_EQ(db.Version().w3, 2);
    EXPECT_EQ(db.Version().w0, 7);
    EXPECT_EQ(db.Version().build, 9u);
    // Built-in, total signatures, then Last.
    ASSERT_EQ(db.Count(), 1 + total + 1);
    for (size_t i : {size_t{0}, size_t{1}, total / 4, total / 2 + 1, total - 1}) {
        char name[32];
        std::snprintf(name, sizeof name, "Sig-%06zu", i);
        // At(0) is the built-in one, so the i-th line loaded is At(1 + i).
        EXPECT_EQ(db.At(1 + i)->name, name) << i;
        EXPECT_EQ(db.At(1 + i)->code, 0x10000 + i) << i;
        ASSERT_NE(db.FindByCode(static_cast<uint32_t>(0x10000 + i)), nullptr);
        EXPECT_EQ(db.FindByCode(static_cast<uint32_t>(0x10000 + i))->name, name);
        char data[32];
        // The sampled patterns share the "PAT" prefix, so each must be told apart by its digits.
        std::snprintf(data, sizeof data, "..PAT%06zu..", i);
        const SSignature* s = MatchText(db, data);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(s->name, name);
    }
    EXPECT_EQ(db.At(db.Count() - 1)->name, "Last");
    ASSERT_EQ(db.Warnings().size(), badAt.size());
    for (size_t k = 0; k < badAt.size(); ++k)
        EXPECT_TRUE(db.Warnings()[k].starts_with("line " + std::to_string(badAt[k]) + ": ")) << db.Warnings()[k];
    // Every line was counted, the last one too.
    std::string tail = text + "\nbroken tail";
    CSignatureDb withTail;
    ASSERT_TRUE(withTail.Load(tail, nullptr));
    EXPECT_EQ(withTail.Warnings().back(), "line " + std::to_string(line + 1) + ": no '='");
}

// Eight threads scan one shared db at once, each with its own data; wrong counts any result that
// disagrees with whether NEEDLE was planted.
TEST(SignatureDb, StreamsOnManyThreadsAtOnce) {
    CSignatureDb db;
    ASSERT_TRUE(db.Load("signature = Needle | 1 | 0x23000000 | 0 | 1 | hex:4e4545444c45\n", nullptr));  // "NEEDLE"
    std::atomic<int> found{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string data(3000 + 7 * i, 'x');
                const bool plant = (i + t) % 3 == 0;
                // i * 11 % 2900 is at most 2899, so the six bytes always fit in data of 3000 + 7i
                // bytes.
                if (plant) data.replace(static_cast<size_t>(i * 11 % 2900), 6, "NEEDLE");
                const SSignature* s = MatchText(db, data);
                if ((s != nullptr) != plant) ++wrong;
                if (s) ++found;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(found.load(), 0);
}

TEST(SignatureDb, AStreamStoppedAtALaterMatchIsReusedClean) {
    // The scan stops at the first match ending after the first one; the pooled
    // stream then goes back to the next object with no state left over.
    CSignatureDb db;
    ASSERT_TRUE(db.Load("signature = Needle | 1 | 0x23000000 | 0 | 1 | hex:4e4545444c45\n"  // "NEEDLE"
                        "signature = Pin | 2 | 0x23000000 | 0 | 1 | hex:50494e\n",           // "PIN"
                        nullptr));
    for (int round = 0; round < 3; ++round) {
        // PIN at offsets 2 to 4 ends before NEEDLE does, so Pin is returned.
        const SSignature* s = MatchText(db, "..PIN..NEEDLE..PIN..");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->name, "Pin");
        // Split as "..NEEDL" and "E..", neither object matches; in one object, "E..NEEDLE" does.
        EXPECT_EQ(MatchText(db, "..NEEDL"), nullptr);
        EXPECT_EQ(MatchText(db, "E.."), nullptr) << "no partial match carried over from the object before";
        s = MatchText(db, "E..NEEDLE");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->name, "Needle");
    }
}

// The compiled image of a data file kept beside it: taken while the file is
// unchanged, replaced when it changes, refused when it cannot be trusted.
class SignatureImage : public ::testing::Test {
protected:
    const std::string kHashed = "hashed content";
    std::string Data(const std::string& extra = "") const {
        return "# data A\nversion = 3.0.0.4\ndate = 2026.12.13.1\n"
               "signature = Cached | 0x23000001 | 0x23000000 | 0 | 1 | hex:434143484544\n"  // "CACHED"
               "not a signature line\n"
               "signature = Hashed | 0x31000002 | 0x31000000 | 0 | 3 | md5:" +
               Md5Hex(kHashed) + ":" + std::to_string(kHashed.size()) + "\n" + extra;
    }
    oxa_mm_test::CTempDir m_dir;
    // The image is named after the data file plus ".cache", in the same folder.
    std::string DataPath() const { return m_dir / "sig.dat"; }
    std::string ImagePath() const { return m_dir / "sig.dat.cache"; }
    // Loads sig.dat (an image is made even of a file changed moments ago,
    // unless settle says otherwise) and checks that it detects what it should,
    // however it was loaded.
    ECacheResult LoadIt(std::string* note = nullptr, int64_t settle = 0) {
        CSignatureDb db;
        std::string err;
        // LoadFile takes the folder, the file name, the error and the settle time; CacheResult and
        // CacheNote tell afterwards what happened to the image.
        EXPECT_EQ(db.LoadFile(m_dir.Path(), "sig.dat", &err, settle), ELoadResult::kLoaded) << err;
        const SSignature* s = MatchText(db, "..CACHED..");
        EXPECT_TRUE(s && s->name == "Cached");
        s = MatchText(db, kHashed);
        EXPECT_TRUE(s && s->name == "Hashed" && s->method == 3u);
        EXPECT_TRUE(db.FindByCode(0x31000002) && db.FindByCode(0x31000002)->name == "Hashed");
        EXPECT_EQ(db.Version().w3, 3);
        EXPECT_EQ(db.Version().w0, 4);
        // The warnings of the parse come back with the image.
        EXPECT_EQ(db.Warnings(), std::vector<std::string>{"line 5: no '='"});
        if (note) *note = db.CacheNote();
        return db.CacheResult();
    }
    // A field of the image header (its layout is in signature_cache.cpp).
    uint64_t Section(std::string_view image, int index, bool length = false) const {
        uint64_t v = 0;
        // The header holds 16-byte entries from byte 136, each an 8-byte offset then an 8-byte
        // length, copied in host byte order.
        std::memcpy(&v, image.data() + 136 + 16 * index + (length ? 8 : 0), 8);
        return v;
    }
};

TEST_F(SignatureImage, StoredThenTakenAndReplacedWhenTheDataFileChanges) {
    oxa_mm_test::WriteFile(DataPath(), Data());
    EXPECT_EQ(LoadIt(), ECacheResult::kStored);
    struct stat st {};
    ASSERT_EQ(stat(ImagePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The stored image has no group or other write bit.
    EXPECT_EQ(st.st_mode & 0022, 0u);
    // A second load of unchanged data takes the image.
    EXPECT_EQ(LoadIt(), ECacheResult::kLoaded);
    struct Case {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"longer",
         [&] { oxa_mm_test::WriteFile(DataPath(), Data("signature = Other | 9 | 0x23000000 | 0 | 1 | hex:4f54\n")); }},
        {"same size, other first bytes", [&] {
             std::string d = Data("signature = Other | 9 | 0x23000000 | 0 | 1 | hex:4f54\n");
             // Same length as the file the "longer" case left, one byte changed, so size alone
             // cannot show the image is stale.
             d[7] = 'B';  // "# data B"
             oxa_mm_test::WriteFile(DataPath(), d);
         }},
        // The same bytes in a file of its own (an update that renames a new file in place).
        {"replaced by a copy", [&] {
             std::string d = oxa_mm_test::ReadFile(DataPath());
             oxa_mm_test::WriteFile(DataPath() + ".new", d);
             ASSERT_EQ(rename((DataPath() + ".new").c_str(), DataPath().c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        c.change();
        // Each change makes the next load store a new image and the one after take it.
        EXPECT_EQ(LoadIt(), ECacheResult::kStored) << c.what;
        EXPECT_EQ(LoadIt(), ECacheResult::kLoaded) << c.what;
    }
    // No temporary file is left beside them.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_dir.Path())) {
        (void)e;
        ++files;
    }
    // Only sig.dat and sig.dat.cache remain.
    EXPECT_EQ(files, 2u);
}

// The image holds the patterns compiled, and so the bytes they look for:
// they are stored masked, so that the image (which a scan of the engine's
// folder reads like any file) is not found to hold them, by the engine that
// made it or by one loaded from it.
TEST_F(SignatureImage, TheImageIsNotFoundToHoldItsOwnPatterns) {
    oxa_mm_test::WriteFile(DataPath(), Data());
    ASSERT_EQ(LoadIt(), ECacheResult::kStored);
    const std::string image = oxa_mm_test::ReadFile(ImagePath());
    ASSERT_GT(Section(image, 5, true), 0u) << "the image holds compiled patterns";
    // The masked patterns do not hold the bytes of "CACHED" as they stand.
    EXPECT_EQ(std::string::npos, image.find("CACHED"));
    for (bool fromImage : {false, true}) {
        if (fromImage) {
            ASSERT_EQ(LoadIt(), ECacheResult::kLoaded);
        }
        CSignatureDb db;
        std::string err;
        ASSERT_EQ(db.LoadFile(m_dir.Path(), "sig.dat", &err, 0), ELoadResult::kLoaded) << err;
        // Scanning the image bytes themselves must match nothing, whether this db was parsed from
        // the text or loaded from the image.
        EXPECT_EQ(nullptr, MatchText(db, image)) << (fromImage ? "loaded from the image" : "parsed");
    }
}

// A file changed within a timestamp tick of its parse could change again
// without its times showing it: no image is made of it until it has settled.
TEST_F(SignatureImage, NoImageOfADataFileChangedMomentsAgo) {
    oxa_mm_test::WriteFile(DataPath(), Data());
    std::string note;
    // With settle set to kSettledNs, a file just written counts as too recent: no image is written
    // and the note says why. With settle 0 the next load stores one.
    EXPECT_EQ(LoadIt(&note, kSettledNs), ECacheResult::kNotStored);
    EXPECT_NE(note.find("changed moments ago"), std::string::npos) << note;
    EXPECT_FALSE(std::filesystem::exists(ImagePath()));
    EXPECT_EQ(LoadIt(), ECacheResult::kStored);
}

TEST_F(SignatureImage, UntrustedOrDamagedImagesAreRefusedAndRebuilt) {
    // Overwrites the file at path with bytes placed at offset at.
    auto patch = [](const std::string& path, uint64_t at, const std::string& bytes) {
        std::string image = oxa_mm_test::ReadFile(path);
        image.replace(at, bytes.size(), bytes);
        oxa_mm_test::WriteFile(path, image);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        const char* note;
    } cases[] = {
        {"group-writable", [](const std::string& p) { chmod(p.c_str(), 0664); }, "writable by group or others"},
        {"world-writable", [](const std::string& p) { chmod(p.c_str(), 0646); }, "writable by group or others"},
        {"owned by another user", [](const std::string& p) { (void)!chown(p.c_str(), 65534, 65534); },
         "owned by uid 65534, not root"},
        {"truncated",
         [](const std::string& p) { (void)!truncate(p.c_str(), static_cast<off_t>(std::filesystem::file_size(p) - 1)); },
         "truncated"},
        {"not an image", [](const std::string& p) { oxa_mm_test::WriteFile(p, std::string(8192, 'z')); },
         "not a signature image"},
        {"symbolic link",
         [](const std::string& p) {
             std::filesystem::rename(p, p + ".real");
             std::filesystem::create_symlink(p + ".real", p);
         },
         "refused"},
        {"a name outside the name block",
         [&](const std::string& p) {
             const std::string image = oxa_mm_test::ReadFile(p);
             // Writes four bytes 16 bytes into the second record of section 0; the load must
             // reject it as a bad record.
             patch(p, Section(image, 0) + sizeof(SSignatureRecord) + 16, std::string("\xff\xff\xff\x7f", 4));
         },
         "bad record"},
        {"a hash signature of no signature",
         [&](const std::string& p) {
             const std::string image = oxa_mm_test::ReadFile(p);
             // Four bytes at offset 44 of section 2, expected to be refused as a bad hash table.
             patch(p, Section(image, 2) + 44, std::string("\x40\x00\x00\x00", 4));
         },
         "bad hash table"},
        {"compiled patterns damaged",
         [&](const std::string& p) {
             const std::string image = oxa_mm_test::ReadFile(p);
             // Overwrites the first 16 bytes of section 5, the compiled patterns.
             patch(p, Section(image, 5), std::string(16, '\x5a'));
         },
         "not accepted"},
    };
    // The skip comes after the cases are built and before any run; the chown to uid 65534 needs
    // root.
    if (geteuid() != 0) GTEST_SKIP() << "ownership cases need root";
    for (const Case& c : cases) {
        // Each case starts with no image and no leftover from the symlink case, then stores a
        // fresh image.
        std::filesystem::remove(ImagePath());
        std::filesystem::remove(ImagePath() + ".real");
        oxa_mm_test::WriteFile(DataPath(), Data());
        ASSERT_EQ(LoadIt(), ECacheResult::kStored) << c.what;
        c.damage(ImagePath());
        std::string note;
        // The damaged image is refused with a note naming the cause, while the data still loads
        // from text, as LoadIt checks.
        EXPECT_EQ(LoadIt(&note), ECacheResult::kRefused) << c.what;
        EXPECT_NE(note.find(c.note), std::string::npos) << c.what << ": " << note;
        // The refused file was replaced by a good one.
        EXPECT_EQ(LoadIt(), ECacheResult::kLoaded) << c.what;
    }
}

TEST_F(SignatureImage, AnImageThatCannotBeStoredOnlyCostsTheImage) {
    oxa_mm_test::WriteFile(DataPath(), Data());
    // A folder where the image would go: refused, and not replaced.
    std::filesystem::create_directory(ImagePath());
    std::string note;
    // kNotStored with a non-empty note; LoadIt still requires the data itself to load.
    EXPECT_EQ(LoadIt(&note), ECacheResult::kNotStored);
    EXPECT_FALSE(note.empty());
}

TEST(SignatureDbFile, DataFilesRefusedMissingOrDamaged) {
    oxa_mm_test::CTempDir dir;
    const std::string header = "version = 1.2.3.4\nbuild = 5\ndate = 2026.12.14.2\n";
    const std::string line = "signature = A | 1 | 0x23000000 | 0 | 1 | hex:41\n";
    // Mode 0664 makes it group-writable, so it is refused as unreadable.
    oxa_mm_test::WriteFile(dir / "group", header + line, 0664);
    oxa_mm_test::WriteFile(dir / "good", header + line);
    oxa_mm_test::WriteFile(dir / "good-crlf", "# CR LF lines\r\nversion = 1.2.3.4\r\ndate = 2026.12.14.2\r\n" + line);
    oxa_mm_test::WriteFile(dir / "no-signatures", "# nothing yet\n" + header);
    // link points at good, yet LoadFile refuses it for being a symbolic link.
    ASSERT_EQ(symlink((dir / "good").c_str(), (dir / "link").c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir / "folder"));
    oxa_mm_test::WriteFile(dir / "empty", "");
    oxa_mm_test::WriteFile(dir / "no-header", line);
    oxa_mm_test::WriteFile(dir / "version-only", "version = 1.2.3.4\n" + line);
    oxa_mm_test::WriteFile(dir / "date-only", "date = 2026.12.14.2\n" + line);
    oxa_mm_test::WriteFile(dir / "bad-version", "version = 1.2.x.4\ndate = 2026.12.14.2\n" + line);
    oxa_mm_test::WriteFile(dir / "header-too-late", line + header);
    oxa_mm_test::WriteFile(dir / "junk", "no signature here\n");
    oxa_mm_test::WriteFile(dir / "junk-with-header", header + "no signature here\n");
    // A packed file whose header checksum does not hold.
    std::string damaged(200, 'x');
    // Starts with the 23-byte marker text of a packed file but the rest is 'x', so its header
    // checksum fails.
    std::memcpy(damaged.data(), "Q8 engine property file", 23);
    oxa_mm_test::WriteFile(dir / "damaged", damaged);
    // A packed file: its header is its version header, whatever the text holds.
    oxa_mm_test::WriteFile(dir / "packed.txt", line);
    // Runs the pack tool from the build tree; the packed file's version comes from these options,
    // not from its text.
    const std::string pack = std::string(Q8_BINARY_DIR) + "/bin/scdtool pack " + (dir / "packed.txt") + " " +
                             (dir / "packed") + " --version 4.5.6.7 --date 2027.2.3.9";
    ASSERT_EQ(std::system(pack.c_str()), 0);
    const std::string noHeader = "has no version header";
    struct Case {
        const char* name;
        ELoadResult expected;
        size_t count;       // signatures held afterwards, the built-in one included
        std::string error;  // part of it
        std::vector<int> version;  // w3, w2, w1, w0, build, year, month, day, number when loaded
    } cases[] = {
        {"good", ELoadResult::kLoaded, 2, "", {1, 2, 3, 4, 5, 2026, 12, 14, 2}},
        {"good-crlf", ELoadResult::kLoaded, 2, "", {1, 2, 3, 4, 1, 2026, 12, 14, 2}},
        {"no-signatures", ELoadResult::kBad, 1, kNoSignatureLine, {}},
        {"packed", ELoadResult::kLoaded, 2, "", {4, 5, 6, 0, 7, 2027, 2, 3, 9}},
        {"missing", ELoadResult::kMissing, 1, "", {}},
        {"group", ELoadResult::kUnreadable, 1, "writable by group or others", {}},
        {"link", ELoadResult::kUnreadable, 1, "symbolic link", {}},
        {"folder", ELoadResult::kUnreadable, 1, "not a regular file", {}},
        {"empty", ELoadResult::kBad, 1, "is empty", {}},
        {"no-header", ELoadResult::kBad, 1, noHeader, {}},
        {"version-only", ELoadResult::kBad, 1, noHeader, {}},
        {"date-only", ELoadResult::kBad, 1, noHeader, {}},
        {"bad-version", ELoadResult::kBad, 1, noHeader, {}},
        {"header-too-late", ELoadResult::kBad, 1, noHeader, {}},
        {"junk", ELoadResult::kBad, 1, noHeader, {}},
        {"junk-with-header", ELoadResult::kBad, 1, "no good signature line", {}},
        {"damaged", ELoadResult::kBad, 1, "damaged packed header", {}},
    };
    for (const Case& c : cases) {
        CSignatureDb db;
        std::string err;
        EXPECT_EQ(db.LoadFile(dir.Path(), c.name, &err, 0), c.expected) << c.name << ": " << err;
        EXPECT_EQ(db.Count(), c.count) << c.name;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
        if (c.expected != ELoadResult::kLoaded) {
            // A file that fails to load never leaves an image beside it.
            EXPECT_FALSE(std::filesystem::exists(dir / (std::string(c.name) + ".cache"))) << c.name;
            continue;
        }
        const SDataVersion& v = db.Version();
        EXPECT_EQ((std::vector<int>{v.w3, v.w2, v.w1, v.w0, static_cast<int>(v.build), v.year, v.month, v.day,
                                    v.number}),
                  c.version)
            << c.name;
    }
}

// A data file the process may not read (run as another user than its owner
// root) fails the load like a refused one; the same user loads a readable one
// beside it.
TEST(SignatureDbFile, AFileThisUserCannotReadIsUnreadable) {
    oxa_mm_test::CTempDir dir;
    const std::string data = "version = 1.0.0.1\ndate = 2026.12.13.1\nsignature = A | 1 | 0x23000000 | 0 | 1 | hex:41\n";
    oxa_mm_test::WriteFile(dir / "readable", data, 0644);
    oxa_mm_test::WriteFile(dir / "locked", data, 0600);
    // The folder is opened to other users so the child, running as uid 65534, can reach the files.
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    constexpr int kNoFolder = 77;  // the user cannot reach the folder at all: nothing to learn here
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // In the child: without root, it takes every permission away from locked; with root, it drops
    // to uid and gid 65534, clearing supplementary groups first and changing gid before uid, since
    // after setuid a non-root process cannot change its gid.
    if (pid == 0) {
        if (geteuid() != 0) {
            if (chmod((dir / "locked").c_str(), 0) != 0) _exit(2);  // its owner may not read it either
        } else if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(2);
        }
        // If this user cannot reach the folder, nothing can be tested; exit 77 tells the parent to
        // skip.
        if (access(dir.Path().c_str(), X_OK) != 0) _exit(kNoFolder);
        CSignatureDb readable, locked;
        std::string err;
        // The exit code is the child's only result: _exit bypasses gtest's handlers, and each
        // failing step has its own code.
        if (readable.LoadFile(dir.Path(), "readable", &err, 0) != ELoadResult::kLoaded || readable.Count() != 2)
            _exit(3);
        if (locked.LoadFile(dir.Path(), "locked", &err, 0) != ELoadResult::kUnreadable || locked.Count() != 1) _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kNoFolder) GTEST_SKIP() << "the test user cannot reach " << dir.Path();
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not change user, 3: the readable file, 4: the locked one";
}

// The version header is read as the loader reads it, whether the text comes
// whole or in pieces of any size.
TEST(SignatureDbFile, TheVersionHeaderIsReadPieceByPiece) {
    const std::string longLine = "# " + std::string(kMaxLineBytes, 'c') + "\n";
    // A header needs both version and date. A date on the same line as kMaxLineBytes spaces sits
    // on an over-long line and is not read; a later good version line replaces a bad one; the
    // first signature line ends the header even when that line is bad.
    struct Case {
        const char* what;
        std::string text;
        bool has;
    } cases[] = {
        {"version, build and date", "version = 1.2.3.4\nbuild = 9\ndate = 2026.1.2.3\nsignature = x\n", true},
        {"no line end at the end", "date = 2026.1.2.3\nversion = 1.2.3.4", true},
        {"after a long comment", longLine + "version = 1.2.3.4\ndate = 2026.1.2.3\n", true},
        {"a line over the limit is no header line",
         "version = 1.2.3.4\n" + std::string(kMaxLineBytes, ' ') + "date = 2026.1.2.3\n", false},
        {"a later good line wins over a bad one", "version = x\nversion = 1.2.3.4\ndate = 2026.1.2.3\n", true},
        {"the first signature line ends the header, good or not",
         "version = 1.2.3.4\nsignature = bad\ndate = 2026.1.2.3\n", false},
        {"nothing", "", false},
    };
    for (const Case& c : cases) {
        SDataVersion whole;
        // ReadTextVersion reads the header from the whole text; when Load also succeeds, both must
        // give the same fields.
        ASSERT_EQ(ReadTextVersion(c.text, whole), c.has) << c.what;
        CSignatureDb db;
        if (c.has && db.Load(c.text, nullptr)) {
            EXPECT_EQ(std::make_tuple(whole.w3, whole.w2, whole.w1, whole.w0, whole.build, whole.year, whole.month,
                                      whole.day, whole.number),
                      std::make_tuple(db.Version().w3, db.Version().w2, db.Version().w1, db.Version().w0,
                                      db.Version().build, db.Version().year, db.Version().month, db.Version().day,
                                      db.Version().number))
                << c.what;
        }
        // CTextVersionReader gets the text in pieces of 1, 2, 7 and 4096 bytes; the loop stops
        // feeding once Feed returns false, and Finish says whether a full header was found.
        for (size_t step : {1u, 2u, 7u, 4096u}) {
            CTextVersionReader reader;
            for (size_t at = 0; at < c.text.size() && reader.Feed(std::string_view(c.text).substr(at, step)); at += step) {
            }
            SDataVersion pieces;
            EXPECT_EQ(reader.Finish(pieces), c.has) << c.what << ", pieces of " << step;
            if (c.has) {
                EXPECT_EQ(std::make_tuple(pieces.w3, pieces.w0, pieces.build, pieces.year, pieces.number),
                          std::make_tuple(whole.w3, whole.w0, whole.build, whole.year, whole.number))
                    << c.what << ", pieces of " << step;
            }
        }
    }
}

}  // namespace
