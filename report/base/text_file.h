/*
 * Declares a mapped text reader that walks lines and delimited fields with a cursor, and an INI
 * reader built on it whose state lives behind a pointer to a hidden implementation.
 */
#pragma once
// Text files read through a mapping, walked by lines and fields, and INI lookups.
// Only 8-bit text: a UTF-8 mark is skipped, a UTF-16 little-endian mark refused (20512).

#include <cstdint>

#include "report/base/file.h"
#include "report/base/string8.h"

// ReadToken results.
enum : int { XEL_TOKEN_END = 1, XEL_TOKEN_LINE = 2, XEL_TOKEN_FIELD = 3 };

class CXelTextFile : public CXelFileMapping {
public:
    CXelTextFile();
    ~CXelTextFile() override;

    void Open(const char* path, char delimiter, int codePage);
    int GetCodePage() const { return m_nCodePage; }
    int64_t GetSize() const { return m_pEnd - m_pStart; }
    const char* GetPosition() const { return m_pPos; }
    int64_t GetOffset() const { return m_pPos - m_pStart; }
    void SetDelimiter(char c) { m_cDelimiter = c; }
    bool Seek(int64_t offset, int origin);
    int ReadToken(CXelString8& out);
    int SkipLine();
    void ReadAll(CXelString8& out, const char* path, int codePage);

private:
    // Code page given to Open, reset to 0 when a UTF-8 mark is found.
    int m_nCodePage = 0;
    char m_cDelimiter = 0;
    // Start lies behind any UTF-8 mark, so GetSize and GetOffset leave the mark out; all three
    // pointers stay null while nothing is open.
    const char* m_pStart = nullptr;
    const char* m_pEnd = nullptr;
    const char* m_pPos = nullptr;
};

class CXelIniFileImpl;

class CXelIniFile : public CXelObject {
public:
    explicit CXelIniFile(const char* path = nullptr, int codePage = 0);
    CXelIniFile(const CXelIniFile&) = delete;
    CXelIniFile& operator=(const CXelIniFile&) = delete;
    ~CXelIniFile() override;

    void Reopen(const char* path, int codePage);
    const char* GetValue(CXelString8& out, const char* section, const char* key);
    int32_t GetInt(const char* section, const char* key);
    int64_t GetInt64(const char* section, const char* key);

private:
    // Created in the constructor and deleted in the destructor; copying is deleted, so one object
    // never shares it with another.
    CXelIniFileImpl* m_pImpl;
};
