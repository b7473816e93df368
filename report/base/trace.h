#pragma once
// The report tool's diagnostic trace: one enciphered log file, "/tmp/xel/xel.log" by
// default, with an optional echo of the texts to standard output.
//
// File: a 128-byte header, then records. A record ("<time> <pid> <tid> text" CR LF)
// is cut into 63-byte pieces; each gets a pad byte of 1 and is enciphered with
// AES-256-ECB under a key that is random per file. The header carries that key
// scrambled under a key built into the program: that only obfuscates the log (anyone
// with the program can read it); it is not protection against a reader.

#include <cstdarg>
#include <cstdint>

#include "report/base/object.h"
#include "report/base/string_array.h"

struct XelErrorInfo;
class CXelMemory;
class CXelTraceImpl;

constexpr int64_t kXelTraceHeaderSize = 128;
constexpr int64_t kXelTraceChunk = 64;
constexpr int64_t kXelTracePayload = 63;
constexpr int64_t kXelTraceRecordMax = 2048;
constexpr int64_t kXelTraceDefaultLimit = 0x100000;
constexpr int kXelTraceMaxNameNumber = 33;
extern const char kXelTraceDefaultFolder[];  // "/tmp/xel"

class CXelTrace : public CXelObject {
public:
    static CXelTrace& GetInstance();

    void WriteRecord(const char* text);
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void PrintV(const char* format, va_list args);
    void AddConsoleRef(bool on);
    void SetSizeLimit(int64_t bytes);
    void SetPath(const char* path);
    void Redirect(const char* path);
    void Restore();
    // False once tracing was switched off after a failed open.
    bool IsOn() const;
    // The file the next record goes to ("" before the first record).
    CXelString8 GetCurrentFile() const;

private:
    CXelTrace();
    CXelTraceImpl* m_pImpl;
};

void XelTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void XelTraceText(const char* text);
void XelTraceError(const char* text, const XelErrorInfo* error);

class CXelTraceObject : public CXelObject {
public:
    static constexpr int kNameRoom = 32;

    explicit CXelTraceObject(const char* name);
    void Trace(const char* text) const;
    void TraceFormat(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void TraceValue(const char* key, const char* text) const;
    void TraceHex(const char* key, uint32_t value) const;
    void TraceHex64(const char* key, uint64_t value) const;
    void TraceError(const XelErrorInfo* error) const;
    const char* GetTraceName() const { return m_szName; }

private:
    char m_szName[kNameRoom];
};

class CXelTraceFunc : public CXelTraceObject {
public:
    explicit CXelTraceFunc(const char* name);
    CXelTraceFunc(const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
    ~CXelTraceFunc() override;
};

class CXelTraceRedirection {
public:
    explicit CXelTraceRedirection(const char* path);
    CXelTraceRedirection(const CXelTraceRedirection&) = delete;
    CXelTraceRedirection& operator=(const CXelTraceRedirection&) = delete;
    ~CXelTraceRedirection();
    void End();

private:
    bool m_bActive;
};

class CXelTraceConsole {
public:
    CXelTraceConsole() { CXelTrace::GetInstance().AddConsoleRef(true); }
    CXelTraceConsole(const CXelTraceConsole&) = delete;
    CXelTraceConsole& operator=(const CXelTraceConsole&) = delete;
    ~CXelTraceConsole() { CXelTrace::GetInstance().AddConsoleRef(false); }
};

// The program's 64-bit block scrambler (31 rounds in the manner of XTEA) over data
// whose length is a multiple of 8; false otherwise. A null key means the default key.
bool XelScramble(void* data, int64_t length, const uint32_t* key);
bool XelDescramble(void* data, int64_t length, const uint32_t* key);

// Reads a trace file back: the text lines of its records, in order. False (with the
// reason in `error` when given) for a file that is not a trace file.
bool XelTraceDecodeFile(const char* path, CXelString8Array& lines, XelErrorInfo* error);
// The deciphered 64-byte chunks of a trace file, pad bytes included.
bool XelTraceDecodeChunks(const char* path, CXelMemory& chunks, XelErrorInfo* error);
