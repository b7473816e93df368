/*
 * Prints a collected class report to a stream. PrintClass collects the class and writes the report
 * errors and visible properties directly. It then feeds the visible columns through one CWriteLine
 * writer: a header line of WriteHeaderCell calls, then one line of WriteCell calls per row, each
 * framed by BeginLine and EndLine. The whole pass repeats while the writer's NextPass returns
 * true. Only the aligned table does that, and only once: its first pass only measures column
 * widths, and its second prints the lines.
 */
#include "report/collector/print_writer.h"

#include <cstdarg>
#include <cstring>

#include "report/collector/report.h"
#include "report/collector/variant.h"
#include "report/collector/xel_class.h"

namespace {

// Characters that make a CSV field quoted (besides a double quote).
constexpr const char kCsvSpecial[] = ",\t\r\n\b\f\v";

// Visibility field of display flags: below 2 is shown by the print command.
bool IsPrinted(uint32_t displayFlags) { return ((displayFlags & XEL_DISP_VISIBILITY) >> 4) < 2; }

}  // namespace

void CXelCsvLine::ResetLine() {
    m_line.Empty();
    m_bFirst = 1;
}

void CXelCsvLine::StartLine(const char* text) {
    ResetLine();
    AddField(text);
}

void CXelCsvLine::AddField(const char* text) {
    CXelString8 field(text == nullptr ? "" : text);
    // Doubling the quotes first means any field that held a quote also gets wrapped: say "hi"
    // becomes "say ""hi""" inside outer quotes, a,b becomes "a,b", and plain text stays bare.
    const bool hadQuote = field.Replace("\"", "\"\"") > 0;
    if (hadQuote || field.FindOneOf(kCsvSpecial) >= 0) field = "\"" + field + "\"";
    // Null text still adds an empty field, so a row keeps its column count, and the comma goes
    // before every field but the line's first.
    if (m_bFirst == 0) m_line.AppendChar(',');
    m_bFirst = 0;
    m_line.Append(field);
}

void CXelCsvLine::AddFormattedField(const char* format, ...) {
    CXelString8 text;
    va_list args;
    va_start(args, format);
    text.FormatV(format, args);
    va_end(args);
    AddField(text.c_str());
}

// Only the first-field flag is reset and the text stays; ResetLine, which the CSV writer's
// BeginLine calls, empties it before the next line.
void CXelCsvLine::EndCsvLine(bool crlf) {
    m_line.Append(crlf ? "\r\n" : "\n");
    m_bFirst = 1;
}

void CWriteLine::Print(const char* text) { (void)fputs(text, m_pOut); }  // a closed stdout has no one to tell

void CWriteLine::WriteLine(const char* text) {
    Print(text);
    Print("\n");
}

void CWriteLineCsv::WriteHeaderCell(int32_t, const char* text) { m_line.AddField(text); }

void CWriteLineCsv::WriteCell(int32_t, const _XelVariant& value) {
    // Every column keeps its place: a value that is no text gives an empty field.
    m_line.AddField(value.IsString() ? value.GetText() : "");
}

void CWriteLineCsv::EndLine() {
    m_line.EndCsvLine(false);
    Print(m_line.GetLine().c_str());
}

void CWriteLineCsv::WriteLine(const char* text) {
    BeginLine();
    m_line.AddField(text);
    EndLine();
}

// The header sets the width outright because the header line comes first in the pass, and rows
// only widen it: header "PID" and cells "1" and "12345" leave 5.
void CWriteLineString::Measure(int32_t column, uint32_t length, bool header) {
    if (column < 0) return;
    if (column >= m_widths.GetCount()) m_widths.SetSize(column + 1);
    if (header || length > m_widths.GetAt(column)) m_widths.SetAt(column, length);
}

void CWriteLineString::BeginLine() {
    if (m_bMeasuring != 0) return;
    m_line.Empty();
    m_bFirstCell = 1;
}

void CWriteLineString::AddCell(int32_t column, const char* text) {
    if (m_bFirstCell == 0) m_line.AppendChar(m_bPadded != 0 ? ' ' : '\t');
    m_bFirstCell = 0;
    const int64_t length = static_cast<int64_t>(strlen(text));
    m_line.Append(text);
    // The last column is never padded, so nothing trails it; other cells are filled to the
    // measured width, so width 5 and text "12" get three spaces before the one-space separator.
    if (m_bPadded != 0 && column >= 0 && column < m_widths.GetCount() - 1) {
        const int64_t width = m_widths.GetAt(column);
        if (width > length) m_line.InsertChars(m_line.GetLength(), ' ', width - length);
    }
}

void CWriteLineString::WriteHeaderCell(int32_t column, const char* text) {
    if (text == nullptr) text = "";
    if (m_bMeasuring != 0) {
        Measure(column, static_cast<uint32_t>(strlen(text)), true);
        return;
    }
    AddCell(column, text);
}

void CWriteLineString::WriteCell(int32_t column, const _XelVariant& value) {
    const char* text = value.IsString() ? value.GetText() : "";
    if (m_bMeasuring != 0) {
        Measure(column, static_cast<uint32_t>(strlen(text)), false);
        return;
    }
    AddCell(column, text);
}

void CWriteLineString::EndLine() {
    if (m_bMeasuring != 0) return;
    // An empty last cell would leave the separator behind it.
    if (m_bPadded != 0) m_line.TrimRightChar(' ');
    m_line.AppendChar('\n');
    Print(m_line.c_str());
}

// The first call ends the measuring pass and returns true, so PrintClass runs the pass again and
// prints; the second call returns false. Widths 10, 20 and 30 sum to 60, which is under the limit,
// so the cells are padded; a sum of 400 or more gives tab-separated cells.
bool CWriteLineString::NextPass() {
    if (m_bMeasuring == 0) return false;
    m_bMeasuring = 0;
    uint64_t total = 0;
    for (int32_t i = 0; i < m_widths.GetCount(); ++i) total += m_widths.GetAt(i);
    m_bPadded = total < kXelAlignedWidthLimit ? 1 : 0;
    return true;
}

// The first call is the header line, the second the first record, and from the third call on each
// record is preceded by a blank line.
void CWriteLineTableLikeProps::BeginLine() {
    // The header line prints nothing; records are separated by an empty line.
    if (++m_nLines >= 3) Print("\n");
}

void CWriteLineTableLikeProps::WriteHeaderCell(int32_t column, const char* text) {
    if (column >= 0) m_names.SetAtGrow(column, text == nullptr ? "" : text);
}

void CWriteLineTableLikeProps::WriteCell(int32_t column, const _XelVariant& value) {
    // A value that is not text gives no line at all, and a column with no stored header prints
    // with an empty name.
    if (!value.IsString()) return;
    const char* name = column >= 0 && column < m_names.GetCount() ? m_names.GetAt(column).c_str() : "";
    (void)fprintf(m_pOut, "%s: %s\n", name, value.GetText());
}

void PrintClass(CXelClass* cls, uint32_t formatFlags, FILE* out) {
    cls->Collect();
    CXelReport* report = cls->GetReport();
    CWriteLineCsv csv(out);
    CWriteLineTableLikeProps props(out);
    CWriteLineString table(out);
    CWriteLine* writer = &table;
    // The CSV flag wins over the class's display attribute.
    if ((formatFlags & XEL_PRINT_CSV) != 0) {
        writer = &csv;
    } else if ((cls->GetAttribute(XEL_ATTR_DISPLAY) & XEL_CLS_TABLE_LIKE_PROPS) != 0) {
        writer = &props;
    }

    CXelString8 text;
    for (int32_t i = 0; i < report->GetErrorCount(); ++i) {
        report->GetError(i, text);
        writer->WriteLine(text.c_str());
    }
    if (report->GetErrorCount() > 0) writer->WriteLine("");

    _CXelVariant value;
    if ((formatFlags & XEL_PRINT_NO_PROPERTIES) == 0) {
        bool any = false;
        for (int32_t i = 0; i < report->GetPropertyCount(); ++i) {
            if (report->PeekProperty(i)->GetType() == XEL_VT_EMPTY) continue;
            if (!IsPrinted(report->GetPropertyDisplayFlags(i))) continue;
            // A property that failed shows its error text where its value would be,
            // as the report JSON lists it.
            const bool failed = !report->FormatProperty(i, value, XEL_FMT_MISSING_NULL);
            if (!failed && !value.IsString()) continue;
            report->GetPropertyName(i, text, XEL_NAME_DISPLAY);
            (void)fprintf(out, "%s: %s\n", text.c_str(), value.GetText());
            any = true;
        }
        if (any) (void)fputs("\n", out);
    }

    const int32_t columns = report->GetDisplayColumnCount();
    // The table writer's measuring pass must see the same header and rows as its printing pass, so
    // one loop body drives both.
    do {
        writer->BeginLine();
        for (int32_t c = 0; c < columns; ++c) {
            if (!IsPrinted(report->GetColumnDisplayFlags(c))) continue;
            report->GetColumnName(c, text, XEL_NAME_DISPLAY);
            writer->WriteHeaderCell(c, text.c_str());
        }
        writer->EndLine();
        // MoveFirst and MoveNext return 0 while on a row, so an empty report prints only the
        // header line.
        for (int32_t rc = report->MoveFirst(); rc == 0; rc = report->MoveNext()) {
            writer->BeginLine();
            for (int32_t c = 0; c < columns; ++c) {
                if (!IsPrinted(report->GetColumnDisplayFlags(c))) continue;
                report->FormatCurrentCell(c, value, XEL_FMT_MISSING_NULL);
                writer->WriteCell(c, value);
            }
            writer->EndLine();
        }
    } while (writer->NextPass());
}
