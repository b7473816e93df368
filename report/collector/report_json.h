#pragma once
// The report's JSON: one object per class holding its description ("_a"), its property
// values, its rows ("_d") and its errors ("_e"), with its subclasses as further members.
// Each class body is written right after its collect into a file of its own at its
// final base level; the main document pastes the bodies in depth-first order.

#include <cstdint>

#include "report/base/json.h"
#include "report/base/string8.h"
#include "report/collector/data_array.h"

class CXelClass;
class CXelReport;
struct _XelVariant;

// Errors met while a class is written: message, item name, row index (-1: a property).
class CReportErrorArray : public CXelDataArray {
public:
    CReportErrorArray();
    void AddErrorEntry(const char* message, const char* item, int32_t index);
};

// Writer flag bit 0: dates in the {"$date": ...} form.
enum : uint32_t { XEL_RJ_JSON_DATES = 1 };

class CXelReportJsonWriter {
public:
    CXelReportJsonWriter(CXelJsonEx& writer, uint32_t flags) : m_writer(writer), m_nFlags(flags) {}

    void WriteClass(CXelClass* cls);
    void WriteClassDescription(CXelClass* cls, const CXelReport& report);
    void WriteStyle(CXelClass* cls, const CXelReport& report);
    void WriteDefinition(const XelDefinition& def);
    static void GetDefinitionAttributes(_XelVariant& out, const XelDefinition& def);
    void WriteRow(const CXelReport& report, int32_t row, CReportErrorArray* errors, int32_t rowIndex);
    void WriteValue(const char* name, const _XelVariant& value);

private:
    // The typed value of a cell (row >= -1) or of a property (row -2, index = property).
    bool TypedValue(const CXelReport& report, int32_t row, int32_t index, const XelDefinition& def,
                    _XelVariant& out);

    CXelJsonEx& m_writer;
    uint32_t m_nFlags;
};

constexpr const char kXelReportFileName[] = "TvnRpt.xelj";

// Writer flags of the report files: minified unless "noMinify" is asked for.
inline unsigned XelReportJsonFlags(bool noMinify) { return noMinify ? 0u : unsigned{XEL_JSON_MINIFIED}; }
// "%s/cls%x" with the class's serial number.
CXelString8 XelClassFilePath(const char* folder, const CXelClass* cls);
// Writes the class body into its file in the folder, then clears the class's report.
void WriteClassFile(CXelClass* cls, const char* folder, bool noMinify);
// Writes "TvnRpt.xelj" in the folder from the per-class files of the tree under top.
void WriteReportDocument(CXelClass* top, const char* folder, bool noMinify);
// The local offset from UTC as "+hh:mm" / "-hh:mm", "" for UTC.
CXelString8 FormatTimeZoneOffset(int64_t biasTicks);
