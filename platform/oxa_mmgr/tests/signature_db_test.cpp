#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "platform/oxa_mmgr/signature_db.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm;

namespace {

const SSignature* MatchText(const CSignatureDb& db, const std::string& data, bool* readError = nullptr) {
    std::vector<unsigned char> buffer(4096);
    CMemorySource src(data.data(), data.size());
    bool err = false;
    const SSignature* s = db.Match(src, buffer, &err);
    if (readError) *readError = err;
    return s;
}

std::string Md5Hex(const std::string& data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
    char hex[33];
    for (unsigned i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST(SignatureDb, EicarTestFileIsBuiltIn) {
    CSignatureDb db;
    std::string e = oxa_mm_test::Eicar();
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

TEST(SignatureDb, LoadsHeaderAndSignatures) {
    CSignatureDb db;
    std::string err;
    ASSERT_TRUE(db.Load("# data\nversion = 2.3.4.5\nbuild = 77\ndate = 2026.12.13.7\n"
                        "signature = Test-Uncurable | 0x24000010 | 0x24000000 | 0 | 1 | hex:deadbeef\n"
                        "signature = Test-Md5 | 0x31000002 | 0x31000000 | 0x200 | 3 | md5:" +
                            Md5Hex("exact content") + ":13\n",
                        &err))
        << err;
    EXPECT_EQ(db.Signatures().size(), 3u);
    EXPECT_EQ(db.Version().w3, 2);
    EXPECT_EQ(db.Version().w0, 5);
    EXPECT_EQ(db.Version().build, 77u);
    EXPECT_EQ(db.Version().year, 2026);
    EXPECT_EQ(db.Version().number, 7);
    const SSignature* s = MatchText(db, "prefix \xde\xad\xbe\xef suffix");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Test-Uncurable");
    EXPECT_EQ(s->attributes, 0u);
    s = MatchText(db, "exact content");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Test-Md5");
    EXPECT_EQ(MatchText(db, "exact content!"), nullptr);
    ASSERT_NE(db.FindByCode(0x24000010), nullptr);
    EXPECT_EQ(db.FindByCode(0x24000010)->name, "Test-Uncurable");
    EXPECT_EQ(db.FindByCode(0x12345678), nullptr);
}

TEST(SignatureDb, PatternsMatchAcrossReadBlocksAndOverlaps) {
    CSignatureDb db;
    ASSERT_TRUE(db.Load("signature = Long | 1 | 0x23000000 | 0 | 1 | hex:6162636465666768\n"
                        "signature = Short | 2 | 0x23000000 | 0 | 1 | hex:6566\n"
                        "signature = Tail | 3 | 0x23000000 | 0 | 1 | hex:787878787879\n",
                        nullptr));
    // "abcdefgh" starts 3 bytes before a 4096-byte block boundary; "ef" ends first.
    std::string data(4093, '.');
    data += "abcdefgh";
    const SSignature* s = MatchText(db, data);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Short");
    // A pattern whose prefix repeats: found through the failure links.
    s = MatchText(db, std::string(5000, '.') + "xxxxxxxxxy");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, "Tail");
    EXPECT_EQ(MatchText(db, std::string(10000, 'x')), nullptr);
}

TEST(SignatureDb, SinglePatternRestartsInsideAPartialMatch) {
    CSignatureDb db;
    ASSERT_TRUE(db.Load("signature = One | 9 | 0x22000000 | 0 | 1 | hex:616263616264\n", nullptr));  // "abcabd"
    EXPECT_NE(MatchText(db, std::string(4090, '.') + "abcabcabd.."), nullptr);
    EXPECT_EQ(MatchText(db, std::string(4090, '.') + "abcabcab.d.."), nullptr);
    EXPECT_EQ(MatchText(db, "ab"), nullptr);
}

TEST(SignatureDb, StreamFedInPiecesMatchesLikeAWholeRead) {
    CSignatureDb db;
    ASSERT_TRUE(db.Load("signature = Split | 4 | 0x23000000 | 0 | 1 | hex:6162636465666768\n"
                        "signature = Whole | 5 | 0x31000000 | 0x200 | 3 | md5:" +
                            Md5Hex("exact content") + "\n",
                        nullptr));
    struct Case {
        std::vector<std::string> pieces;
        uint64_t size;
        const char* want;  // nullptr: no detection
    };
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
        CMatchStream stream(db, c.size);
        for (const std::string& p : c.pieces) stream.Feed(reinterpret_cast<const unsigned char*>(p.data()), p.size());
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

// Files with nothing usable, or a damaged header, are refused whole.
TEST(SignatureDb, BadDataFilesAreRefusedWhole) {
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"five fields", "signature = A | 1 | 2 | 3 | hex:00\n"},
        {"odd hex", "signature = A | 1 | 2 | 3 | 1 | hex:abc\n"},
        {"empty pattern", "signature = A | 1 | 2 | 3 | 1 | hex:\n"},
        {"bad pattern kind", "signature = A | 1 | 2 | 3 | 1 | text:abc\n"},
        {"short md5", "signature = A | 1 | 2 | 3 | 1 | md5:abcd\n"},
        {"number too big", "signature = A | 0x100000000 | 2 | 3 | 1 | hex:00\n"},
        {"empty name", "signature =  | 1 | 2 | 3 | 1 | hex:00\n"},
        {"name too long", "signature = " + std::string(100, 'n') + " | 1 | 2 | 3 | 1 | hex:00\n"},
        {"pattern too long", "signature = A | 1 | 2 | 3 | 1 | hex:" + std::string(2050, '0') + "\n"},
        {"header after signature", "signature = A | 1 | 2 | 3 | 1 | hex:00\nversion = 1.0.0.0\n"},
        {"bad version", "version = 1.2.3\n"},
        {"bad date", "date = 2026.12.x.1\n"},
        {"no equals", "signature\n"},
        {"unknown key", "colour = blue\n"},
    };
    for (const Case& c : cases) {
        CSignatureDb db;
        std::string err;
        EXPECT_FALSE(db.Load(c.text, &err)) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
        EXPECT_EQ(db.Signatures().size(), 1u) << c.what;  // only the built-in one
    }
}

TEST(SignatureDb, ABadLineAmongGoodOnesIsSkippedAndNamed) {
    CSignatureDb db;
    std::string err;
    std::vector<std::string> skipped;
    ASSERT_TRUE(db.Load("version = 1.0.0.2\n"
                        "signature = Good-One | 0x22000041 | 0x22000000 | 0x200 | 1 | hex:474f4f442d4f4e45\n"
                        "# a comment\n"
                        "signature = Bad | 1 | 2 | 3 | 1 | hex:abc\n"
                        "colour = blue\n"
                        "signature = Good-Two | 0x22000042 | 0x22000000 | 0x200 | 1 | hex:474f4f442d54574f\n",
                        &err, &skipped));
    EXPECT_EQ(skipped, (std::vector<std::string>{"line 4: bad hex pattern", "line 5: unknown key"}));
    ASSERT_EQ(db.Signatures().size(), 3u);
    EXPECT_NE(MatchText(db, "xx GOOD-ONE xx"), nullptr);
    EXPECT_NE(MatchText(db, "xx GOOD-TWO xx"), nullptr);
    EXPECT_EQ(db.Version().w0, 2);

    // The line that passes the byte patterns' total is the one left out.
    std::string t;
    for (int i = 0; i < 65; ++i) t += "signature = A | 1 | 2 | 3 | 1 | hex:" + std::string(2048, '1') + "\n";
    CSignatureDb full;
    skipped.clear();
    ASSERT_TRUE(full.Load(t, &err, &skipped));
    EXPECT_EQ(skipped, (std::vector<std::string>{"line 65: byte patterns too long in all"}));
    EXPECT_EQ(full.Signatures().size(), 65u);
}

TEST(SignatureDb, PatternLengthAtTheLimitIsAccepted) {
    CSignatureDb db;
    std::string hex;
    for (size_t i = 0; i < kMaxPatternBytes; ++i) hex += "41";
    EXPECT_TRUE(db.Load("signature = A | 1 | 0x22000000 | 0 | 1 | hex:" + hex + "\n", nullptr));
    EXPECT_NE(MatchText(db, std::string(kMaxPatternBytes, 'A')), nullptr);
    EXPECT_EQ(MatchText(db, std::string(kMaxPatternBytes - 1, 'A')), nullptr);
}

}  // namespace
