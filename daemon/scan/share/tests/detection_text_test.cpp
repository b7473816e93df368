/*
 * Checks the two text builders for detection results. GetVirusTypeString turns a 32-bit code into
 * "CATEGORY-KIND", and GetCleanAttrString turns a mask of cure attributes into names joined by ",
 * ". Both write into the caller's buffer. Both return 0 on success, ERR_OXA_FAILED when the text
 * and its terminator do not fit, or ERR_OXA_INVALID_PARAM for a null buffer.
 */
#include "daemon/scan/share/detection_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// An unknown category gives "INVALID TYPE-" with no kind. A known category with an unknown kind
// keeps the category and leaves the kind empty.
TEST(VirusTypeString, TextByHighByte) {
    struct Case {
        uint32_t nCode;
        const char* szText;
    } cases[] = {
        {0x22000001, "MALICIOUS-VIRUS"},
        {0x22FFFFFF, "MALICIOUS-VIRUS"},  // only the high byte counts
        {0x2F000000, "MALICIOUS-"},       // known category, unknown kind
        {0x9A000000, "INVALID TYPE-"},    // unknown category: no kind
        {0x00000000, "INVALID TYPE-"},
        {0x62000000, "ARCHIVE-ARCHIVE_FILE"},
        {0x66000000, "ARCHIVE-FILESYSTEM_IMAGE"},
        {0x35000000, "HARMFUL-GAMEHACK"},
        {0x28000000, "MALICIOUS-DOWNLOADER"},
        {0x53000000, "SPAM-AD_MAIL"},
        {0x41000000, "SPYWARE-"},
        {0x11000000, "UNKNOWN-"},
        {0xE1000000, "KVN-"},
        // A kind byte of another category's range is not its kind.
        {0x72000000, "INVALID TYPE-"},
    };
    for (const Case& c : cases) {
        char sz[VIRUS_TYPE_TEXT_SIZE];
        // Filling with 'x' first makes the string comparison pass only if the function wrote its
        // own terminator.
        std::memset(sz, 'x', sizeof(sz));
        ASSERT_EQ(GetVirusTypeString(c.nCode, sz, sizeof(sz)), 0u) << std::hex << c.nCode;
        EXPECT_STREQ(sz, c.szText) << std::hex << c.nCode;
    }
}

TEST(VirusTypeString, BufferBounds) {
    // "MALICIOUS" (9) + "-" + "VIRUS" (5) + NUL = 16 bytes.
    char sz[32];
    EXPECT_EQ(GetVirusTypeString(0x22000000, sz, 16), 0u);
    EXPECT_STREQ(sz, "MALICIOUS-VIRUS");
    std::memset(sz, 'x', sizeof(sz));
    // One byte below the 16 needed fails instead of writing a shortened string.
    EXPECT_EQ(GetVirusTypeString(0x22000000, sz, 15), ERR_OXA_FAILED);
    EXPECT_EQ(sz[0], 'x');  // nothing written on failure
    EXPECT_EQ(GetVirusTypeString(0x22000000, nullptr, 100), ERR_OXA_INVALID_PARAM);
    // A zero size is a failure, not an invalid parameter: only a null buffer gives that.
    EXPECT_EQ(GetVirusTypeString(0x22000000, sz, 0), ERR_OXA_FAILED);
}

// A zero mask has its own name, while set bits with no name give an empty string rather than an
// error; some names come wrapped in parentheses.
TEST(CleanAttrString, NamesInTableOrder) {
    struct Case {
        uint32_t nAttrs;
        const char* szText;
    } cases[] = {
        {0, "C_ATTR_DO_NOTHING"},
        {0x1, ""},
        {0x100, "C_ATTR_MODIFY_FILE"},
        {0x300, "C_ATTR_MODIFY_FILE, C_ATTR_DELETE_FILE"},
        {0x200 | 0x1, "C_ATTR_DELETE_FILE"},
        // Table order, not bit order: 0x400 and 0x8000 come last.
        {0x8000 | 0x400 | 0x20000, "C_ATTR_REBOOT_SYSTEM, (C_ATTR_MODIFY_FILESYSTEM), (C_ATTR_MODIFY_FS_IMAGE)"},
        {0x1000 | 0x800, "C_ATTR_MODIFY_REGISTRY, C_ATTR_MODIFY_BOOTSECTOR"},
    };
    for (const Case& c : cases) {
        char sz[CLEAN_ATTR_TEXT_SIZE];
        ASSERT_EQ(GetCleanAttrString(c.nAttrs, sz, sizeof(sz)), 0u) << std::hex << c.nAttrs;
        EXPECT_STREQ(sz, c.szText) << std::hex << c.nAttrs;
    }
}

TEST(CleanAttrString, EveryBitFitsTheBufferAndSmallBuffersFail) {
    char sz[CLEAN_ATTR_TEXT_SIZE];
    // All bits set gives the longest text, so it must fit CLEAN_ATTR_TEXT_SIZE; then exactly its
    // length plus one passes and its length alone fails.
    ASSERT_EQ(GetCleanAttrString(0xFFFFFFFF, sz, sizeof(sz)), 0u);
    const size_t nLen = std::strlen(sz);
    EXPECT_EQ(GetCleanAttrString(0xFFFFFFFF, sz, nLen + 1), 0u);
    EXPECT_EQ(GetCleanAttrString(0xFFFFFFFF, sz, nLen), ERR_OXA_FAILED);
    // The zero mask's text needs strlen plus one bytes, so a buffer of exactly its length fails
    // too.
    EXPECT_EQ(GetCleanAttrString(0, sz, std::strlen("C_ATTR_DO_NOTHING")), ERR_OXA_FAILED);
    EXPECT_EQ(GetCleanAttrString(0, nullptr, 10), ERR_OXA_INVALID_PARAM);
}

}  // namespace
