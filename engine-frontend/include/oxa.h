/*
 * Public interface of liboxa_main, the front end of the scan engine.
 *
 * Plain C, usable from C and C++. Every function returns a TResult: 0 on
 * success, otherwise one of the ERR_OXA_* codes below or a code of the engine,
 * which is passed through unchanged. The handles are opaque: they belong to
 * the engine module manager that OxaInitializeA loads at run time.
 */
#ifndef OXA_H
#define OXA_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define OXA_API __attribute__((visibility("default")))
#else
#define OXA_API
#endif

typedef uint32_t TResult;

typedef void* TEngineHandle;
typedef void* TOptionHandle;
typedef void* TTraverseHandle;
typedef void* TCallbackHandle;
typedef void* TCallbackData;

/* The callback id is the engine's ECallbackId; it travels as a 32-bit value. */
typedef TResult (*TEngineCallback)(uint32_t id, TCallbackHandle cb, TCallbackData data, void* user);

/* Shown as w3.w2.w1.w0 (build). */
typedef struct STEngineVersion {
    uint16_t w0;
    uint16_t w1;
    uint16_t w2;
    uint16_t w3;
    uint32_t build;
} STEngineVersion;

typedef struct STEngineDate {
    int32_t year;
    int32_t month;
    int32_t day;
    int32_t number;
} STEngineDate;

typedef struct STScanParam {
    uint32_t kind;
    TTraverseHandle traverse;
} STScanParam;

/* One start record; records travel as a NULL-terminated array of pointers. */
typedef struct STOptionRecord {
    uint32_t id;
    uint32_t value;
} STOptionRecord;

/* The text record (id OXA_RECORD_SIGTEMP). */
typedef struct STOptionTextRecord {
    uint32_t id;
    const char* text;
} STOptionTextRecord;

enum {
    OXA_RECORD_DISK_USE = 1500,
    OXA_RECORD_MUSTCK = 1800,
    OXA_RECORD_INITLOG = 1900,
    OXA_RECORD_FILE_IO = 2000,
    OXA_RECORD_ROLLBACK = 2100,
    OXA_RECORD_SIGTEMP = 2200,
    OXA_RECORD_SIGTEMP_W = 2201
};

/* Flags every client passes to OxaInitializeA; their meaning is the engine's. */
#define OXA_INIT_FLAGS 0x1000046u

/* Result codes. */
#define ERR_OXA_FAILED 0x32100000u
#define ERR_OXA_ALREADY_INITIALIZED 0x32100001u
#define ERR_OXA_NOT_INITIALIZED 0x32100002u
#define ERR_OXA_INVALID_PARAM 0x32100003u
#define ERR_OXA_OUT_OF_MEMORY 0x32100005u
#define ERR_OXA_TARGET_NOT_EXIST 0x32100008u
#define ERR_OXA_CANNOT_READ_TARGET 0x32100009u
#define ERR_OXA_USER_CANCELED 0x3210000Cu
#define ERR_OXA_CB_CLEAN 0x32100015u
#define ERR_OXA_CB_CLEAN_FAILED 0x32100016u
#define ERR_OXA_CB_CLEAN_NOT_IMPLEMENTED 0x32100017u
#define ERR_OXA_CB_SKIP 0x32100018u
#define ERR_OXA_CB_STOP 0x32100019u
#define ERR_OXA_NOT_SUPPORTED 0x3210001Cu
#define OXA_RESULT_DETECTED 0x30100001u

/* Option ids of an option set. */
enum {
    OPTION_BIT_CALLBACK_UNICODE = 0,
    OPTION_BIT_RECEIVE_ALL_RESULT = 1,
    OPTION_BIT_REPORT_MULTI_INFECT = 2,
    OPTION_BIT_SYSTEM_PROTECTION = 3,
    OPTION_BIT_SCAN_EXTS_ALL = 4,
    OPTION_BIT_SCAN_EXTS_PROGRAM = 5,
    OPTION_BIT_SCAN_EXTS_MACRO = 6,
    OPTION_BIT_SCAN_EXTS_SCRIPT = 7,
    OPTION_BIT_SCAN_EXTS_ARCHIVE = 8,
    OPTION_BIT_SCAN_EXTS_MIME = 9,
    OPTION_BIT_SCAN_TYPE_MALICIOUS = 10,
    OPTION_BIT_SCAN_TYPE_HARMFUL = 11,
    OPTION_BIT_SCAN_TYPE_SPYWARE = 12,
    OPTION_BIT_FORCE_DELETE_TO_CLEAN = 13,
    OPTION_BIT_SCANSTDMACRO = 16,
    OPTION_BIT_SCAN_USER_MACRO = 16,
    OPTION_BIT_SCAN_DIRECTORY = 49,
    OPTION_BIT_USE_EIO = 50,
    OPTION_BIT_EXCLUDE_LARGE_CRC = 51,
    OPTION_BIT_DETECT_SUSPICIOUS_SPYWARE = 53,
    OPTION_BIT_USE_NETWORK_QUERY = 54,
    OPTION_BIT_USE_OS_TEMP_FILE = 55,
    OPTION_BIT_USE_PROXY = 57,
    OPTION_BIT_CLEAN_ARCHIVE = 58,
    OPTION_BIT_FAST_ARCHIVE_UPDATE = 59,
    OPTION_BIT_REPORT_PROTECTED_PATH = 60,
    OPTION_BIT_USE_NETWORK_QUERY_EXECUTABLE_BIN = 83,
    OPTION_BIT_USE_NETWORK_QUERY_CACHE_FILE = 150
};

enum {
    OPTION_INT_MAX_RECURSIVE_ARCHIVE = 0,
    OPTION_INT_MAX_RECURSIVE_TOTAL = 1,
    OPTION_INT_MAX_REPEAT_CLEAN = 2,
    OPTION_INT_MAX_REPEAT_BOOT_CLEAN = 3,
    OPTION_INT_UNPACK_MEMORY_BYTES = 4,
    OPTION_INT_MESSAGE_LOCALE = 5,
    OPTION_INT_MIN_WRITE_SIZE_FOR_CALLBACK_BYTES = 6,
    OPTION_INT_MAX_MEM_TEMP_LIMIT_BYTES = 7,
    OPTION_INT_MAX_FILE_SIZE_IN_ARCHIVE = 11,
    OPTION_INT_MAX_FILE_COUNT_IN_ARCHIVE = 12,
    OPTION_INT_NET_QUERY_TIMEOUT_MSEC = 15,
    OPTION_INT_PROXY_PORT = 16,
    OPTION_INT_NET_QUERY_HEURISTIC_LEVEL = 17,
    OPTION_INT_NET_QUERY_UNPACK_LEVEL = 18,
    OPTION_INT_MAX_RECURSIVE_DIRECTORY = 19,
    /* Bounds on the read of one top-level file (its members included): the
       milliseconds since its read began, and the mebibytes read from it
       (zeros of holes the engine reads included, holes it passes over not).
       A file whose read reaches one is reported as a scan result with
       ERR_OXA_NOT_SUPPORTED (not scanned, over a limit), after whatever was
       found in it before. 0 or 0xFFFFFFFF: no bound. The callback event 8
       (read progress) gives a client the same end, and a stop, by its answer. */
    OPTION_INT_MAX_FILE_SCAN_MSEC = 20,
    OPTION_INT_MAX_FILE_SCAN_MBYTES = 21
};

enum {
    OPTION_STRING_TEMP_PATH = 0,
    OPTION_STRING_EXTS_PROGRAM = 1,
    OPTION_STRING_EXTS_MACRO = 2,
    OPTION_STRING_EXTS_SCRIPT = 3,
    OPTION_STRING_EXTS_ARCHIVE = 6,
    OPTION_STRING_EXTS_MIME = 7,
    OPTION_STRING_EXTS_EXCLUDE = 8,
    OPTION_STRING_EXTS_INCLUDE = 9,
    OPTION_STRING_LOG_NORMAL = 10,
    OPTION_STRING_LOG_ERROR = 11,
    OPTION_STRING_PROXY_HOST = 12,
    OPTION_STRING_PROXY_EXTRA1 = 13,
    OPTION_STRING_PROXY_EXTRA2 = 14,
    OPTION_STRING_SIGTEMP_PATH = 20
};

/* Lifecycle. */
OXA_API TResult OxaInitializeA(const char* engineDir, uint32_t flags, STOptionRecord** records);
OXA_API TResult OxaFinalize(void);
OXA_API TResult OxaGetVersion(void* reserved, STEngineVersion* out);
OXA_API TResult OxaGetDate(void* reserved, STEngineDate* out);
OXA_API TResult OxaInitThread(void);
OXA_API TResult OxaFiniThread(void);
OXA_API TResult OxaUpdate(uint32_t a, void* b);

/* Engine and scanning. */
OXA_API TResult OxaCreateEngine(uint32_t reserved, TEngineHandle* out);
OXA_API TResult OxaDestroyEngine(TEngineHandle engine);
OXA_API TResult OxaScanA(TEngineHandle engine, const char* target, STScanParam* param);

/* Callback data, valid only inside an engine callback. */
OXA_API TResult OxaCbGetCallbackData(TCallbackData data, uint32_t dataId, void** out);
OXA_API TResult OxaCbGetDetectedName(TCallbackHandle cb, char* buffer, uint32_t size);
OXA_API TResult OxaCbGetDetectedCodeNum(TCallbackHandle cb, uint32_t* code);
OXA_API TResult OxaGetDetectedNameWithCodeNum(TCallbackHandle cb, uint32_t code, char* buffer, uint32_t size);
OXA_API TResult OxaCbGetDetectedType(TCallbackHandle cb, uint32_t* type);
OXA_API TResult OxaCbGetFileFormat(TCallbackHandle cb, uint32_t* format);
OXA_API TResult OxaIsFileToScan(void* p1, void* p2, void* p3);
OXA_API TResult OxaIsBufferToScan(void* p1, const void* buffer, uint32_t length, void* p4);
OXA_API TResult OxaCbHowToClean(TCallbackHandle cb, uint32_t* method);
OXA_API TResult OxaCbGetCleanAttributes(TCallbackHandle cb, uint32_t* attributes);
OXA_API TResult OxaCbGetCleanStatus(TCallbackHandle cb, uint32_t* attributes, uint32_t* method);
OXA_API TResult OxaCleanMethodToString(TCallbackHandle cb, uint32_t method, char* buffer, uint32_t size);

/* Option sets; a NULL option handle names the process-wide set. */
OXA_API TResult OxaCreateOption(TOptionHandle* out);
OXA_API TResult OxaDestroyOption(TOptionHandle option);
OXA_API TResult OxaAssignOption(TOptionHandle option, TEngineHandle engine);
OXA_API TResult OxaSetOptionBit(TOptionHandle option, uint32_t id, uint32_t value);
OXA_API TResult OxaSetOptionInt(TOptionHandle option, uint32_t id, uint32_t value);
OXA_API TResult OxaSetOptionStringA(TOptionHandle option, uint32_t id, const char* text);
OXA_API TResult OxaSetOptionPointer(TOptionHandle option, uint32_t id, void* pointer);
OXA_API TResult OxaSetOptionCallback(TOptionHandle option, uint32_t id, void* function);
OXA_API TResult OxaGetOptionBit(TOptionHandle option, uint32_t id, uint32_t* value);
OXA_API TResult OxaGetOptionInt(TOptionHandle option, uint32_t id, uint32_t* value);
OXA_API TResult OxaGetOptionStringA(TOptionHandle option, uint32_t id, char* buffer, uint32_t size, uint32_t* needed);
OXA_API TResult OxaGetOptionPointer(TOptionHandle option, uint32_t id, void** out);
OXA_API TResult OxaGetOptionCallback(TOptionHandle option, uint32_t id, void** out);
OXA_API TResult OxaSetOptionTempPathA(TOptionHandle option, const char* path);

/* Engine user data and callbacks. */
OXA_API TResult OxaSetEngineUserData(TEngineHandle engine, uint32_t key, void* data);
OXA_API TResult OxaGetEngineUserData(TEngineHandle engine, uint32_t key, void** out);
OXA_API TResult OxaSetEngineCallback(TEngineHandle engine, uint32_t key, TEngineCallback fn);
OXA_API TResult OxaGetEngineCallback(TEngineHandle engine, uint32_t key, void** out);

/* File-system services of the engine. */
OXA_API TResult OxaGfsFsInitialize(void* p1, void* p2);
OXA_API TResult OxaGfsFsFinalize(void* p1);
OXA_API TResult OxaGfsDirInitialize(void* p1, void* p2);
OXA_API TResult OxaGfsDirFinalize(void* p1);
OXA_API TResult OxaGfsFileInitialize(void* p1, void* p2, void* p3);
OXA_API TResult OxaGfsFileFinalize(void* p1);
OXA_API TResult OxaGfsSetExternalIO(TOptionHandle option, void* ioTable);

/* Traverse: a list of scan paths with its resume state. */
OXA_API TResult OxaCreateTraverse(const void* state, uint32_t stateSize, TTraverseHandle* out);
OXA_API TResult OxaDestroyTraverse(TTraverseHandle traverse);
OXA_API TResult OxaAddTraversePathA(TTraverseHandle traverse, const char* path);
OXA_API TResult OxaAddTraversePathW(TTraverseHandle traverse, const wchar_t* path);
OXA_API TResult OxaGetTraverseState(TTraverseHandle traverse, void** state, int* size);

#ifdef __cplusplus
}
#endif

#endif /* OXA_H */
