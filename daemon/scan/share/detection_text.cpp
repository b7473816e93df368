/*
 * Turns a detection's numeric codes into text: the threat type from the high byte of the code
 * number, and the clean attributes from their bits. Each function looks its values up in fixed
 * tables and builds the text in a std::string. CopyOut then copies that text, terminator included,
 * into the caller's buffer only when it fits whole.
 */
#include "daemon/scan/share/detection_text.h"

#include <cstring>
#include <string>

namespace {

struct STByteText {
    uint32_t nValue;
    const char* szText;
};

constexpr STByteText kCategories[] = {
    {0x1, "UNKNOWN"}, {0x2, "MALICIOUS"}, {0x3, "HARMFUL"}, {0x4, "SPYWARE"},
    {0x5, "SPAM"},    {0x6, "ARCHIVE"},   {0xE, "KVN"},
};
constexpr const char* kInvalidCategory = "INVALID TYPE";

constexpr STByteText kKinds[] = {
    {0x21, "UNKNOWN_MALICIOUS"}, {0x22, "VIRUS"},      {0x23, "WORM"},          {0x24, "TROJAN"},
    {0x25, "DROPPER"},           {0x26, "TOOL"},       {0x27, "DATA"},          {0x28, "DOWNLOADER"},
    {0x31, "UNKNOWN_HARMFUL"},   {0x32, "JOKER"},      {0x33, "KEYLOGGER"},     {0x34, "ADWARE"},
    {0x35, "GAMEHACK"},          {0x51, "UNKNOWN_SPAMS"}, {0x52, "WORM_MAIL"},  {0x53, "AD_MAIL"},
    {0x61, "UNKNOWN_ARCHIVE"},   {0x62, "ARCHIVE_FILE"}, {0x66, "FILESYSTEM_IMAGE"},
};

constexpr STByteText kCleanAttributes[] = {
    {0x100, "C_ATTR_MODIFY_FILE"},        {0x200, "C_ATTR_DELETE_FILE"},
    {0x800, "C_ATTR_MODIFY_REGISTRY"},    {0x1000, "C_ATTR_MODIFY_BOOTSECTOR"},
    {0x2000, "C_ATTR_MODIFY_MEMORY"},     {0x4000, "C_ATTR_MODIFY_DOS_MEMORY"},
    {0x10000, "C_ATTR_KILL_PROCESS"},     {0x20000, "C_ATTR_REBOOT_SYSTEM"},
    {0x400, "(C_ATTR_MODIFY_FILESYSTEM)"}, {0x8000, "(C_ATTR_MODIFY_FS_IMAGE)"},
};
constexpr const char* kDoNothing = "C_ATTR_DO_NOTHING";

template <size_t N>
const char* Find(const STByteText (&table)[N], uint32_t nValue) {
    for (const STByteText& row : table) {
        if (row.nValue == nValue) return row.szText;
    }
    return nullptr;
}

// nSize must count the terminator, so a 7-character text needs 8 bytes. When the text does not
// fit, nothing is written and the buffer keeps its old contents.
TResult CopyOut(const std::string& strText, char* szBuffer, size_t nSize) {
    if (strText.size() + 1 > nSize) return ERR_OXA_FAILED;
    std::memcpy(szBuffer, strText.c_str(), strText.size() + 1);
    return 0;
}

}  // namespace

TResult GetVirusTypeString(uint32_t nCodeNum, char* szBuffer, size_t nSize) {
    if (szBuffer == nullptr) return ERR_OXA_INVALID_PARAM;
    // Example: code 0x22xxxxxx gives byte 0x22, category nibble 0x2 "MALICIOUS" and kind "VIRUS",
    // which makes "MALICIOUS-VIRUS". Byte 0x29 gives "MALICIOUS-" with an empty kind. A nibble
    // without a row, such as 0x7, gives "INVALID TYPE-", because the kind is not looked up then.
    const uint32_t nByte = nCodeNum >> 24;
    const char* szCategory = Find(kCategories, nByte >> 4);
    const char* szKind = nullptr;
    if (szCategory == nullptr) {
        szCategory = kInvalidCategory;
    } else {
        szKind = Find(kKinds, nByte);
    }
    std::string strText = szCategory;
    strText += '-';
    if (szKind != nullptr) strText += szKind;
    return CopyOut(strText, szBuffer, nSize);
}

TResult GetCleanAttrString(uint32_t nAttributes, char* szBuffer, size_t nSize) {
    if (szBuffer == nullptr) return ERR_OXA_INVALID_PARAM;
    std::string strText;
    if (nAttributes == 0) {
        strText = kDoNothing;
    } else {
        // Names follow table order, not bit order, so 0x400 and 0x8000 come last. For example,
        // 0x300 gives "C_ATTR_MODIFY_FILE, C_ATTR_DELETE_FILE". A value with only unnamed bits,
        // such as 0x1, gives an empty text rather than C_ATTR_DO_NOTHING.
        for (const STByteText& row : kCleanAttributes) {
            if ((nAttributes & row.nValue) == 0) continue;
            if (!strText.empty()) strText += ", ";
            strText += row.szText;
        }
    }
    return CopyOut(strText, szBuffer, nSize);
}
