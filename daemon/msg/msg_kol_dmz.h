#pragma once
// The steps the console's exclusion-list requests share: removing one list's
// rows by setter mask and adding console rows. Log lines carry the calling
// handler's signature.

#include <cstdint>
#include <string>
#include <vector>

class CDBAccess;

// dmz row types and setters.
constexpr int DMZ_TYPE_DIR = 1;
constexpr int DMZ_TYPE_EXT = 2;
constexpr int DMZ_TYPE_FILE = 3;
constexpr int DMZ_TYPE_ALLOWED_MALWARE = 4;
constexpr int DMZ_WHOSET_LOCAL = 1;
constexpr int DMZ_WHOSET_CONSOLE = 2;
// Mask bits of the clean requests.
constexpr int32_t DMZ_MASK_LOCAL = 1;
constexpr int32_t DMZ_MASK_CONSOLE = 2;

// Log texts of a clean request: failure (with the result) and success, for the
// console's rows and for the local rows.
struct DmzCleanTexts {
    const char* szConsoleError;
    const char* szConsoleDone;
    const char* szLocalError;
    const char* szLocalDone;
};

// Deletes the console rows of the list when the mask has bit 2, then the local
// rows when it has bit 1; a failure of the console part leaves the local rows.
// 0, or -1 after a failed delete.
int KolDmzClean(CDBAccess* pDB, int nType, int32_t nMask, const DmzCleanTexts& texts, const char* szSignature);

// Log texts of an add request: requested value, failed insert (value and
// result), inserted value.
struct DmzAddTexts {
    const char* szRequested;
    const char* szFailed;
    const char* szInserted;
};

// Inserts one console row of the type holding the whole text. 0 or -1.
int KolDmzAddOne(CDBAccess* pDB, int nType, const std::string& strValue, const DmzAddTexts& texts,
                 const char* szSignature);
