/*
 * Tests the print writers: the CSV line builder's quoting, the CSV, aligned-column and name-value
 * writers driven over a header and rows, and PrintClass on the test class. Writers print to a
 * temporary file that Capture reads back whole. Drive repeats the header and rows for as long as
 * NextPass asks for another pass, so a writer that must measure columns before printing sees the
 * same lines each time.
 */
#include "report/collector/print_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "report/collector/context.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"
#include "report/collector/xel_class.h"

namespace {

// Everything a writer prints, read back.
class Capture {
public:
    // tmpfile opens an anonymous file that is removed when the destructor closes it.
    Capture() : m_file(tmpfile()) {}
    ~Capture() {
        if (m_file != nullptr) fclose(m_file);
    }
    FILE* file() const { return m_file; }
    // Flushes pending writes, rewinds and reads to the end, so it returns everything written so
    // far and leaves the position at the end for later writes.
    std::string text() const {
        fflush(m_file);
        std::string out;
        rewind(m_file);
        char buf[4096];
        size_t n = 0;
        while ((n = fread(buf, 1, sizeof(buf), m_file)) > 0) out.append(buf, n);
        return out;
    }

private:
    FILE* m_file;
};

// A null pointer makes a null variant, which the writers print as an empty cell.
_CXelVariant Text(const char* s) {
    _CXelVariant v;
    if (s == nullptr) {
        v.SetNull();
    } else {
        v.SetString(s);
    }
    return v;
}

// Drives a writer the way the print command does over a header and rows.
void Drive(CWriteLine& w, const std::vector<const char*>& header, const std::vector<std::vector<const char*>>& rows) {
    // Each pass writes the header line and then every row; NextPass returning true restarts the
    // same lines.
    do {
        w.BeginLine();
        for (size_t c = 0; c < header.size(); ++c) w.WriteHeaderCell(static_cast<int32_t>(c), header[c]);
        w.EndLine();
        for (const auto& row : rows) {
            w.BeginLine();
            for (size_t c = 0; c < row.size(); ++c) w.WriteCell(static_cast<int32_t>(c), Text(row[c]));
            w.EndLine();
        }
    } while (w.NextPass());
}

TEST(CsvLine, Quoting) {
    struct Case {
        const char* field;
        const char* written;
    } cases[] = {
        {"a,b", "\"a,b\""},       {"x\"y", "\"x\"\"y\""}, {" lead and trail ", " lead and trail "},
        {"tab\there", "\"tab\there\""}, {"line\nbreak", "\"line\nbreak\""}, {"cr\r", "\"cr\r\""},
        {"\b\f\v", "\"\b\f\v\""}, {"", ""},                 {"plain", "plain"},
    };
    // Fields with a comma, quote, tab, line break, carriage return or other control character are
    // quoted and inner quotes doubled; blanks at the ends, empty and plain fields are written as
    // they are.
    for (const auto& c : cases) {
        CXelCsvLine line;
        line.AddField(c.field);
        EXPECT_STREQ(line.GetLine(), c.written) << c.field;
    }
    CXelCsvLine line;
    // Fields after the first are prefixed with a comma, an empty one keeps its place, and
    // EndCsvLine(true) ends the line with "\r\n".
    line.StartLine("a");
    line.AddField("");
    line.AddFormattedField("%d-%s", 7, "x");
    line.EndCsvLine(true);
    EXPECT_STREQ(line.GetLine(), "a,,7-x\r\n");
}

TEST(PrintWriters, CsvKeepsEveryColumnInPlace) {
    Capture out;
    CWriteLineCsv w(out.file());
    // The line written outside the table is quoted as one field because of its commas; null cells
    // stay as empty fields so every column keeps its place.
    w.WriteLine("Err=1,some, error");
    Drive(w, {"Name", "Size"}, {{"a,b", nullptr}, {nullptr, "2"}});
    EXPECT_EQ(out.text(), "\"Err=1,some, error\"\nName,Size\n\"a,b\",\n,2\n");
}

TEST(PrintWriters, AlignedColumnsArePaddedWithoutTrailingBlanks) {
    Capture out;
    CWriteLineString w(out.file());
    // Each column but the last is as wide as its longest cell plus one blank, so "long1" makes the
    // first six wide; a row's trailing null cell and blanks are dropped.
    Drive(w, {"abc", "de", "f"}, {{"x", "hello", "yz"}, {"long1", "a", nullptr}});
    EXPECT_EQ(out.text(),
              "abc   de    f\n"
              "x     hello yz\n"
              "long1 a\n");
}

TEST(PrintWriters, WideTablesAreTabSeparated) {
    Capture out;
    CWriteLineString w(out.file());
    const std::string wide(399, 'w');
    // A 399-character cell makes the table too wide to align, so cells are separated by tabs.
    Drive(w, {"a", "b"}, {{wide.c_str(), "1"}});
    EXPECT_EQ(out.text(), "a\tb\n" + wide + "\t1\n");

    Capture narrow;
    CWriteLineString n(narrow.file());
    const std::string almost(397, 'w');
    Drive(n, {"a", "b"}, {{almost.c_str(), "1"}});  // 397 + 1 = 398: still aligned
    // The header names line up over a 398-wide first column.
    EXPECT_EQ(narrow.text(), "a" + std::string(397, ' ') + "b\n" + almost + " 1\n");
}

TEST(PrintWriters, TableLikeProps) {
    Capture out;
    CWriteLineTableLikeProps w(out.file());
    // Each row becomes "Header: value" lines with a blank line between rows; a null cell prints no
    // line.
    Drive(w, {"Name", "Size"}, {{"a", "1"}, {"b", nullptr}});
    EXPECT_EQ(out.text(), "Name: a\nSize: 1\n\nName: b\n");
}

// No factory: the test class is constructed directly.
const XelClassRow kTestRow = {0, "Test", 0xFF, 0, 0, 0, nullptr};

TEST(PrintWriters, PrintClassShowsErrorsPropertiesAndRows) {
    CXelContext ctx(1);
    CXelTestClass test(&ctx, &kTestRow);
    test.Initialize();
    Capture out;
    // Class errors come first, then a blank line, then properties as name: value lines, with
    // 4,294,967,295 in thousands separators, arrays space-joined and binary in hex.
    PrintClass(&test, 0, out.file());  // the Test class asks for name-value lines
    const std::string text = out.text();
    EXPECT_EQ(text.rfind("Err=1.0x7,class error\n\n", 0), 0u) << text;
    EXPECT_NE(text.find("uint32: 4,294,967,295\n"), std::string::npos) << text;
    EXPECT_NE(text.find("string array: str1 str2\n"), std::string::npos) << text;
    // A property that failed shows its error in place of a value.
    EXPECT_NE(text.find("\nerror: Err=1.0x5,p-err\n"), std::string::npos) << text;
    EXPECT_NE(text.find("binary: 00010203\n"), std::string::npos) << text;

    Capture csv;
    // With CSV and no properties, the error line is quoted and a blank line separates it from the
    // table header.
    PrintClass(&test, XEL_PRINT_CSV | XEL_PRINT_NO_PROPERTIES, csv.file());
    const std::string lines = csv.text();
    EXPECT_EQ(lines.rfind("\"Err=1.0x7,class error\"\n\nstring,binary,boolean,", 0), 0u) << lines;
    EXPECT_NE(lines.find("\nstring value,00010203,True,\"-2,147,483,648\","), std::string::npos) << lines;
    EXPECT_EQ(lines.substr(lines.size() - 2), ",\n");  // the error cell keeps its empty place
}

}  // namespace
