#pragma once
// Writers of the print command: CSV lines, an aligned text table (tab-separated when it
// would be 400 characters wide or more), and one "name: value" line per cell. They all
// write to one stream (standard output unless told otherwise).

#include <cstdint>
#include <cstdio>

#include "report/base/block_array.h"
#include "report/base/string8.h"
#include "report/base/string_array.h"

class CXelClass;
struct _XelVariant;

// Width at which the aligned table gives up padding.
constexpr uint32_t kXelAlignedWidthLimit = 400;

class CXelCsvLine {
public:
    void ResetLine();
    void StartLine(const char* text);
    void AddField(const char* text);
    void AddField(const CXelString8& text) { AddField(text.c_str()); }
    void AddFormattedField(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void EndCsvLine(bool crlf);
    const CXelString8& GetLine() const { return m_line; }

private:
    CXelString8 m_line;
    uint8_t m_bFirst = 1;
};

class CWriteLine {
public:
    explicit CWriteLine(FILE* out = stdout) : m_pOut(out) {}
    CWriteLine(const CWriteLine&) = delete;
    CWriteLine& operator=(const CWriteLine&) = delete;
    virtual ~CWriteLine() = default;

    virtual void BeginLine() {}
    virtual void WriteHeaderCell(int32_t, const char*) {}
    virtual void WriteCell(int32_t, const _XelVariant&) {}
    virtual void EndLine() {}
    virtual void WriteLine(const char* text);
    virtual bool NextPass() { return false; }

protected:
    void Print(const char* text);

    FILE* m_pOut;
};

class CWriteLineCsv : public CWriteLine {
public:
    using CWriteLine::CWriteLine;
    void BeginLine() override { m_line.ResetLine(); }
    void WriteHeaderCell(int32_t column, const char* text) override;
    void WriteCell(int32_t column, const _XelVariant& value) override;
    void EndLine() override;
    void WriteLine(const char* text) override;

private:
    CXelCsvLine m_line;
};

class CWriteLineString : public CWriteLine {
public:
    using CWriteLine::CWriteLine;
    void BeginLine() override;
    void WriteHeaderCell(int32_t column, const char* text) override;
    void WriteCell(int32_t column, const _XelVariant& value) override;
    void EndLine() override;
    bool NextPass() override;

private:
    void AddCell(int32_t column, const char* text);
    void Measure(int32_t column, uint32_t length, bool header);

    CXelDWordArray m_widths;
    CXelString8 m_line;
    uint8_t m_bMeasuring = 1;
    uint8_t m_bFirstCell = 1;
    uint8_t m_bPadded = 0;
};

class CWriteLineTableLikeProps : public CWriteLine {
public:
    using CWriteLine::CWriteLine;
    void BeginLine() override;
    void WriteHeaderCell(int32_t column, const char* text) override;
    void WriteCell(int32_t column, const _XelVariant& value) override;

private:
    CXelString8Array m_names;
    int32_t m_nLines = 0;
};

// Print format flags.
enum : uint32_t { XEL_PRINT_NO_PROPERTIES = 1, XEL_PRINT_CSV = 2 };

// Collects the class and prints its report: the report errors, the visible properties
// (unless flags has 1), then the visible columns and rows through the writer that fits
// (CSV with flags 2, name-value lines for classes that ask for them, else the table).
void PrintClass(CXelClass* cls, uint32_t formatFlags, FILE* out = stdout);
