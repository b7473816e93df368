#pragma once
// The report tool's error record and exception.
//
// Functions that can fail take an optional XelErrorInfo*: with one they fill it and
// return a failure result; without one they throw CXelException, which carries one
// pointer to a heap record (or to the static out-of-memory record). A catcher reads
// the record and hands it back with XelErrorInfo::Free.

#include <cstddef>
#include <cstdint>

#include "report/base/object.h"

class CXelString8;

// Room of an error text, terminator included; longer texts and chains are cut.
constexpr size_t kXelErrorTextSize = 2032;

// General codes and those of the base library.
enum : int32_t {
    XEL_E_NOMEM = 3,
    XEL_E_PARSE = 11,
    XEL_E_POOL = 13,
    XEL_E_FILE_OPEN = 96,
    XEL_E_FILE_LENGTH = 97,
    XEL_E_FILE_READ = 98,
    XEL_E_FILE_WRITE = 99,
    XEL_E_FILE_SEEK = 100,
    XEL_E_FILE_TRUNCATE = 101,
    XEL_E_FILE_TOO_LARGE = 106,
    XEL_E_ARRAY_ARG = 193,
    XEL_E_ARRAY_INDEX = 194,
    XEL_E_MAP_OPEN = 704,
    XEL_E_MAP_OPEN_FAILED = 705,
    XEL_E_MAP_FAILED = 708,
    XEL_E_MAP_NO_PATH = 709,
    XEL_E_MAP_EMPTY = 710,
    XEL_E_MAP_OTHER = 711,
    XEL_E_TEXT_UTF16 = 20512,
};

struct XelErrorInfo {
    uint8_t m_bHeap = 0;     // 1: allocated by Create/the throw helpers, freed by Free
    int32_t m_nRefCount = 0;  // holders beyond the owner
    int32_t m_nCode = 0;      // 0: no error
    uint32_t m_nSubCode = 0;  // errno for system calls, else a raising-place number
    char m_szText[kXelErrorTextSize] = {};

    // Records built here belong to their scope (heap flag 0); Create gives a heap record.
    XelErrorInfo() = default;
    static XelErrorInfo* Create();

    bool IsError() const { return m_nCode != 0; }
    void Init(int32_t code, uint32_t sub, const char* text, bool heap);
    void Set(int32_t code, uint32_t sub, const char* text);
    void Clear();
    void SetCode(int32_t code) { m_nCode = code; }
    void CopyFrom(const XelErrorInfo* other);
    void Wrap(int32_t code, uint32_t sub, const char* text);
    void WrapFrom(const XelErrorInfo* other);
    void CopyAndWrap(const XelErrorInfo* other, int32_t code, uint32_t sub, const char* text);
    void SetFromText(const char* text, bool wrap);
    int64_t Format(char* buffer, int64_t size) const;
    int32_t GetChainCode(int32_t code) const;
    void AddRef() { ++m_nRefCount; }
    void Release(bool reset) { m_nRefCount = reset ? 0 : m_nRefCount - 1; }
    [[noreturn]] void Throw() const;

    // Frees a heap record nobody else holds; leaves stack, member and static records.
    static void Free(XelErrorInfo* info);
    static int32_t FreeAndGetCode(XelErrorInfo* info);
};

// The thrown type: one pointer to the record, which the catcher frees.
class CXelException : public CXelObject {
public:
    explicit CXelException(XelErrorInfo* info) : m_pInfo(info) {}
    XelErrorInfo* m_pInfo;
};

// Fills the record and returns false, or throws when there is none.
bool SetOrThrow(XelErrorInfo* info, int32_t code, uint32_t sub);

int64_t FormatErrorText(char* buffer, int64_t size, int32_t code, uint32_t sub, const char* text);
int64_t FormatErrorBare(char* buffer, int64_t size, int32_t code, uint32_t sub, const char* text);
void FormatErrorToString(CXelString8& out, int32_t code, uint32_t sub, const char* text);
// Reads "Err=code[.sub][,rest]" (prefix optional); 11 when no code can be read.
int32_t ParseErrorText(const char* text, uint32_t* sub, const char** rest);

[[noreturn]] void XelThrowOutOfMemory();
[[noreturn]] void XelThrow(int32_t code, uint32_t sub, const char* text);
[[noreturn]] void XelThrowFormat(int32_t code, uint32_t sub, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void XelThrowWrapped(XelErrorInfo* inner, int32_t code, uint32_t sub, const char* text);

// The record thrown for allocation failures; never freed.
XelErrorInfo* XelOutOfMemoryRecord();
