#pragma once
// The engine callback contract as the scan code sees it (callback ids, data
// records, the per-run user information) and the table of {callback id,
// handler} rows with the dispatcher that the engine calls. The resident
// daemon and the command-line scanner each derive their callback table from
// CCallbackTable and fill in their own handlers.

#include <cstddef>
#include <cstdint>

#include "daemon/scan/share/oxa_api.h"
#include "engine-frontend/include/oxa.h"

enum ECallbackId : uint32_t {
    VTCB_SCAN_RESULT = 0,
    VTCB_CLEAN_REQUEST = 1,
    VTCB_CLEAN_RESULT = 3,
    VTCB_BEGIN_ENTRY = 4,
    VTCB_END_ENTRY = 5,
    VTCB_BEGIN_DIR = 6,
    VTCB_END_DIR = 7,
    // Polled while the engine reads one top-level file (its members
    // included), at most every 100 ms once the read took that long, with the
    // file's path and VTCBDATA_READ_PROGRESS. Answers: 0 reads on;
    // ERR_OXA_CB_SKIP ends the file's read, and the file is then reported as a
    // scan result with ERR_OXA_NOT_SUPPORTED (not scanned, over a limit) after
    // whatever was found in it before; ERR_OXA_CB_STOP stops the scan at the
    // file (OxaScanA gives ERR_OXA_USER_CANCELED, nothing more of the file is
    // reported, and a resumed traverse reads it again). A client without a
    // row for it answers 0. The engine's options OPTION_INT_MAX_FILE_SCAN_MSEC
    // and OPTION_INT_MAX_FILE_SCAN_MBYTES bound every file the same way
    // without a callback.
    VTCB_READ_PROGRESS = 8,
};

// Record ids of OxaCbGetCallbackData; each record's first word repeats its id.
enum : uint32_t {
    VTCBDATA_RESULT = 0,
    VTCBDATA_PATH_INFO_A = 4,
    VTCBDATA_CLEAN_INFO = 8,
    VTCBDATA_TOP_FILE_ID = 12,
    VTCBDATA_READ_PROGRESS = 20,
};

struct STCbResult {
    uint32_t nDataId;  // VTCBDATA_RESULT
    uint32_t nResult;  // OXA_RESULT_DETECTED in a scan result; 0 or reason bits in clean callbacks
};

struct STCbPathInfoA {
    uint32_t nDataId;  // VTCBDATA_PATH_INFO_A
    uint32_t nFlag;
    const char* szName;
    const char* szObjectPath;  // a member's own path inside an archive or document
    const char* szTopPath;     // the file on disk; equal to szObjectPath for a top-level object
};

struct STCbCleanInfo {
    uint32_t nDataId;  // VTCBDATA_CLEAN_INFO
    uint32_t nMethod;  // CLEAN_METHOD_*
};

// Device and inode of the top-level file on disk the engine read for the
// event: the file a cure must find again before it touches anything.
struct STCbTopFileId {
    uint32_t nDataId;  // VTCBDATA_TOP_FILE_ID
    uint32_t nReserved;
    uint64_t nDev;
    uint64_t nIno;
};

// How far the read of the file of a VTCB_READ_PROGRESS event got.
struct STCbReadProgress {
    uint32_t nDataId;  // VTCBDATA_READ_PROGRESS
    uint32_t nReserved;
    uint64_t nBytes;      // read from the file so far (zeros of holes the engine read included)
    uint64_t nElapsedMs;  // since the file's read began
    uint64_t nSize;       // the file's length
};

constexpr uint32_t CLEAN_METHOD_DELETE = 1;
constexpr uint32_t CLEAN_METHOD_DELETE_NOTIFIED = 3;
// Bits of a clean callback's result code that say why an object was not cleaned.
constexpr uint32_t CLEAN_REASON_MASK = 0x0F000000;

// High nibble of a detection type: its category; high byte: its kind.
constexpr uint32_t DETECT_CATEGORY_MASK = 0xF0000000;
constexpr uint32_t DETECT_KIND_ARCHIVE_FILE = 0x62;  // an archive that holds a detection

// User information of one engine run, handed to every handler.
struct STUInfo {
    int nInfected;          // the current top-level entry was found infected
    int nSwitch1;           // the three switches start at 1
    int nDeleteUncleanable; // allows deleting an object the engine reports as not cleanable
    int nSwitch3;
    int nEntries;           // top-level entries ended
    int nInfectedEntries;
    int nCleanEntries;
};

using TCallbackHandler = TResult (*)(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);

struct STCallbackRow {
    uint32_t nId;
    TCallbackHandler pfnHandler;
};

constexpr size_t CALLBACK_TABLE_SIZE = 15;        // rows of room; the template uses 8
constexpr uint32_t CALLBACK_TABLE_END_ID = 0xFFFF;
constexpr size_t CALLBACK_TEMPLATE_ROWS = 8;
// Key under which a client registers its dispatcher and its table.
constexpr uint32_t CALLBACK_USER_KEY = 0x7FFFFFFF;

// The ids a table starts with, in order, ended by the end row; no handlers.
extern const STCallbackRow g_stCallbackTemplate[CALLBACK_TEMPLATE_ROWS];

class CCallbackTable {
public:
    // The template rows without handlers, the user information zeroed and
    // its three switches set to 1.
    CCallbackTable();
    CCallbackTable(const CCallbackTable&) = delete;
    CCallbackTable& operator=(const CCallbackTable&) = delete;

    // Sets the handler of every row with that id; 0.
    int SetHandler(uint32_t nId, TCallbackHandler pfnHandler);

    // The handler's answer for one event; 0 when the id has no row or its row
    // has no handler.
    TResult Call(uint32_t nId, TCallbackHandle hCallback, TCallbackData pData);

    // The TEngineCallback a client registers; pUser is the table (a
    // CCallbackTable*) registered as user data. Null user data answers 0.
    static TResult Dispatch(uint32_t nId, TCallbackHandle hCallback, TCallbackData pData, void* pUser);

    STUInfo& UInfo() { return m_stUInfo; }
    const STCallbackRow* Rows() const { return m_stRows; }

private:
    STCallbackRow m_stRows[CALLBACK_TABLE_SIZE];
    STUInfo m_stUInfo;
};

// How reading one callback-data record went.
enum class ECbRecord {
    kOk,
    kReadFailed,  // the call failed or gave no record
    kWrongId,     // the record does not carry the id asked for
};

// Reads record nDataId of an event and checks its id.
ECbRecord CbGetRecord(const SOxaApi& api, TCallbackData pData, uint32_t nDataId, void*& pRecord);

template <typename T>
ECbRecord CbGetRecord(const SOxaApi& api, TCallbackData pData, uint32_t nDataId, const T*& pRecord) {
    void* p = nullptr;
    ECbRecord e = CbGetRecord(api, pData, nDataId, p);
    pRecord = e == ECbRecord::kOk ? static_cast<const T*>(p) : nullptr;
    return e;
}

// The object is the file on disk itself (not a member inside it).
bool CbIsTopLevel(const STCbPathInfoA& stPath);
