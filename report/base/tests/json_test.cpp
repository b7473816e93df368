/*
 * Tests the JSON reader and writer. CXelJson parses text into a node tree and answers typed
 * lookups by dotted path, returning a numeric code for each failure and a line and column for
 * parse errors. CXelJsonEx writes members to memory or to a file, either pretty-printed with tabs
 * and CRLF or minified. Python parses the writer's file output as a check.
 */
#include "report/base/json.h"

#include <gtest/gtest.h>

#include <string>

#include "report/base/tests/test_util.h"

namespace {

using xeltest::ReadFile;
using xeltest::Shell;
using xeltest::TempDir;

TEST(JsonReader, CodeTable) {
    struct Case {
        const char* text;
        int32_t code;
        uint64_t line;
    } cases[] = {
        {"{\"a\":1,}", 0, 0},
        {"[1,2,]", 0, 0},
        {"{\"a\" 1}", 325, 1},
        {"[1}", 324, 1},
        {"[1,2", 328, 1},
        {"", 333, 1},
        {"  \r\n ", 333, 2},
        {"42", 325, 1},
        {"[9223372036854775807]", 0, 0},
        {"[9223372036854775808]", 331, 1},
        {"[-9223372036854775808]", 0, 0},
        {"[-9223372036854775809]", 331, 1},
        {"[12a]", 331, 1},
        {"[1.5x]", 332, 1},
        {"[nul]", 330, 1},
        {"[tru]", 330, 1},
        {"[true false]", 325, 1},
        {"{\"a\":\"open", 328, 1},
        {"[1]\r\n[2]", 325, 2},
        {"[\r\n1,\r\n?]", 325, 3},
        {"[\r1,\n\r\n?]", 325, 4},
        {"{\"k\":{\"j\":[]}}", 0, 0},
        {"{1:2}", 325, 1},
    };
    for (const Case& c : cases) {
        CXelJson json;
        XelJsonError err{0, 0, 0};
        const XelJsonNode* root = json.Parse(&err, c.text, 0);
        if (c.code == 0) {
            EXPECT_NE(root, nullptr) << c.text << " code " << err.code;
        } else {
            EXPECT_EQ(root, nullptr) << c.text;
            EXPECT_EQ(err.code, c.code) << c.text;
            EXPECT_EQ(err.line, c.line) << c.text;
        }
    }
    XelJsonError err{0, 0, 0};
    CXelJson json;
    EXPECT_EQ(json.Parse(&err, nullptr, 0), nullptr);
    EXPECT_EQ(err.code, 320);
    // The column is 1-based: the stray x is the sixth character.
    EXPECT_EQ(json.Parse(&err, "[1]  x", 0), nullptr);
    EXPECT_EQ(err.column, 6u);
    // A length of 3 limits the parse to [1], so the trailing xx is never read.
    EXPECT_NE(json.Parse(&err, "[1]xx", 3), nullptr);  // the length ends the text
}

TEST(JsonReader, TreeAndValues) {
    CXelJson json;
    const XelJsonNode* root = json.Parse(nullptr, "[\"no_sort\"]", 0);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(CXelJson::GetType(root), XEL_JSON_ARRAY);
    // From the array, relation 2 reaches its single item; from that item, 1 finds nothing and 0
    // leads back to the array.
    const XelJsonNode* item = CXelJson::GetRelative(root, 2);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(CXelJson::GetRelative(item, 1), nullptr);
    EXPECT_EQ(CXelJson::GetRelative(item, 0), root);
    CXelString8 s;
    EXPECT_EQ(CXelJson::GetRawString(item, s), 0);
    EXPECT_STREQ(s.c_str(), "no_sort");

    const char* text =
        "{\"A\":{\"b\":\"a\\u00e9b\",\"q\":\"x\\qy\",\"n\":-12,\"big\":4294967296,\"r\":2.5e2,\"t\":true,"
        "\"s\":\"77 apples\",\"z\":null,\"esc\":\"\\\"q\\\" \\/ \\\\ \\t\"}}";
    ASSERT_NE(json.Parse(nullptr, text, 0), nullptr);
    const XelJsonNode* b = nullptr;
    ASSERT_EQ(json.FindMember(&b, "a.B", nullptr), 0);
    EXPECT_EQ(CXelJson::GetValueText(b, s), 0);
    EXPECT_STREQ(s.c_str(), "a\xC3\xA9" "b");
    const XelJsonNode* none = nullptr;
    EXPECT_EQ(json.FindMember(&none, "a.missing", nullptr), 337);
    EXPECT_EQ(json.FindMember(nullptr, "a", nullptr), 320);
    // An unknown escape such as \q is kept as written by default, while XEL_JSON_STRICT rejects it
    // with 327.
    EXPECT_EQ(json.GetString(s, "a.q"), 0);
    EXPECT_STREQ(s.c_str(), "x\\qy");
    const XelJsonNode* q = nullptr;
    ASSERT_EQ(json.FindMember(&q, "a.q", nullptr), 0);
    EXPECT_EQ(CXelJson::GetValueText(q, s, XEL_JSON_STRICT), 327);
    EXPECT_EQ(json.GetString(s, "a.esc"), 0);
    EXPECT_STREQ(s.c_str(), "\"q\" / \\ \t");
    int32_t i32 = 0;
    int64_t i64 = 0;
    // Integer lookups return 336 when the value does not fit int32, 335 for null and 334 for an
    // object. A string gives its leading digits (77), 2.5e2 gives 250, and 1e40 clamps to the
    // int64 limits.
    EXPECT_EQ(json.GetInt(&i32, "a.n"), 0);
    EXPECT_EQ(i32, -12);
    EXPECT_EQ(json.GetInt(&i32, "a.big"), 336);
    EXPECT_EQ(json.GetInt64ByPath(&i64, "a.big"), 0);
    EXPECT_EQ(i64, 4294967296);
    EXPECT_EQ(json.GetInt64ByPath(&i64, "a.s"), 0);
    EXPECT_EQ(i64, 77);
    EXPECT_EQ(json.GetInt64ByPath(&i64, "a.r"), 0);
    EXPECT_EQ(i64, 250);
    EXPECT_EQ(json.GetInt64ByPath(&i64, "a.z"), 335);
    CXelJson huge;
    ASSERT_NE(huge.Parse(nullptr, "{\"up\":1e40,\"down\":-1e40}", 0), nullptr);
    EXPECT_EQ(huge.GetInt64ByPath(&i64, "up"), 0);
    EXPECT_EQ(i64, INT64_MAX);
    EXPECT_EQ(huge.GetInt64ByPath(&i64, "down"), 0);
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_EQ(json.GetInt64ByPath(&i64, "a"), 334);
    // String lookups of non-strings give text: true reads as 1, and -12 as written.
    EXPECT_EQ(json.GetString(s, "a.t"), 0);
    EXPECT_STREQ(s.c_str(), "1");
    EXPECT_EQ(json.GetString(s, "a.n"), 0);
    EXPECT_STREQ(s.c_str(), "-12");
    const XelJsonNode* r = nullptr;
    ASSERT_EQ(json.FindMember(&r, "A.R", nullptr), 0);
    float f = 0;
    EXPECT_EQ(CXelJson::GetFloat(&f, r), 0);
    EXPECT_FLOAT_EQ(f, 250.0f);
    EXPECT_EQ(CXelJson::GetFloat(&f, b), 334);
    char small[4];
    uint64_t len = 0;
    // A 4-byte buffer returns 322 and keeps the first 3 bytes (a and both bytes of é) plus the
    // terminator.
    EXPECT_EQ(CXelJson::GetValueText(b, small, sizeof(small), &len), 322);
    EXPECT_STREQ(small, "a\xC3\xA9");
    EXPECT_EQ(CXelJson::GetRawName(b, s), 0);
    EXPECT_STREQ(s.c_str(), "b");
}

TEST(JsonWriter, WorkedExampleBytes) {
    // Pretty output puts each member on its own tab-indented line ending in CRLF, including the
    // closing brace; minified output has no whitespace at all.
    CXelJsonEx w(XEL_JSON_TO_MEMORY);
    w.WriteToken("x", XEL_TOKEN_OPEN_OBJECT);
    w.WriteInt("k", 1);
    w.WriteToken(nullptr, XEL_TOKEN_CLOSE_OBJECT);
    EXPECT_STREQ(w.GetText().c_str(), "\"x\":{\r\n\t\"k\":1\r\n}\r\n");
    CXelJsonEx m(XEL_JSON_TO_MEMORY | XEL_JSON_MINIFIED);
    m.WriteToken("x", XEL_TOKEN_OPEN_OBJECT);
    m.WriteInt("k", 1);
    m.WriteToken(nullptr, XEL_TOKEN_CLOSE_OBJECT);
    EXPECT_STREQ(m.GetText().c_str(), "\"x\":{\"k\":1}");
}

TEST(JsonWriter, NestingLevelsAndFinish) {
    CXelJsonEx w(XEL_JSON_TO_MEMORY);
    // SetLevel(1) adds one tab to every line. EndObject here closes the innermost container, the
    // array, and Finish closes the rest.
    w.SetLevel(1);
    w.WriteToken(nullptr, XEL_TOKEN_OPEN_OBJECT);
    w.WriteToken("list", XEL_TOKEN_OPEN_ARRAY);
    w.WriteInt(nullptr, 1);
    w.WriteInt(nullptr, 2);
    w.EndObject();
    w.WriteBool("b", true);
    w.WriteNull("n");
    w.Finish();
    EXPECT_STREQ(w.GetText().c_str(),
                 "\t{\r\n\t\t\"list\":[\r\n\t\t\t1,\r\n\t\t\t2\r\n\t\t],\r\n\t\t\"b\":true,\r\n\t\t\"n\":null\r\n\t}\r\n");
}

TEST(JsonWriter, BodyAtDeeperLevelPastesWithoutAStrayComma) {
    // A class body written at base level 1 without its own braces, then pasted.
    CXelJsonEx body(XEL_JSON_TO_MEMORY);
    body.SetLevel(1);
    body.WriteToken("_a", XEL_TOKEN_OPEN_OBJECT);
    body.WriteInt("id", 1);
    body.EndObject();
    body.WriteInt("p", 2);
    body.Finish();
    // The body ends after "p":2 with no comma or line break; pasted with WriteRaw, it is still
    // followed by a comma and line break when the next member is written.
    EXPECT_STREQ(body.GetText().c_str(), "\t\"_a\":{\r\n\t\t\"id\":1\r\n\t},\r\n\t\"p\":2");

    CXelJsonEx doc(XEL_JSON_TO_MEMORY);
    doc.WriteToken(nullptr, XEL_TOKEN_OPEN_OBJECT);
    doc.WriteStringRaw("v", "2.0");
    doc.WriteRaw(body.GetText().c_str(), body.GetText().GetLength());
    doc.WriteInt("q", 3);
    doc.Finish();
    EXPECT_STREQ(doc.GetText().c_str(),
                 "{\r\n\t\"v\":\"2.0\",\r\n\t\"_a\":{\r\n\t\t\"id\":1\r\n\t},\r\n\t\"p\":2,\r\n\t\"q\":3\r\n}\r\n");
}

TEST(JsonWriter, EscapingTable) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c/d", "a\\\"b\\\\c\\/d"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x01\x1f", 2), "\\u0001\\u001f"},
        {"\xC3\x28", "U8+C3("},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xED\xA0\x80", "U8+EDU8+A0U8+80"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98", "U8+F0U8+9FU8+98"},
        {"\xFF\x80", "U8+FFU8+80"},
    };
    for (const Case& c : cases) {
        CXelString8 s(c.in.c_str(), static_cast<int64_t>(c.in.size()));
        EscapeJsonText(s);
        EXPECT_EQ(std::string(s.c_str(), static_cast<size_t>(s.GetLength())), c.out) << c.in;
    }
    CXelString8 same("untouched");
    const char* before = same.c_str();
    EscapeJsonText(same);
    // Text that needs no escaping keeps its buffer.
    EXPECT_EQ(same.c_str(), before);
}

TEST(JsonWriter, FileOutputParsesWithPython) {
    TempDir dir;
    std::string path = dir.file("out.json");
    for (unsigned flags : {0u, unsigned{XEL_JSON_MINIFIED}}) {
        {
            CXelJsonEx w(flags);
            w.Open(path.c_str(), XEL_JSON_OPEN_OBJECT);
            w.WriteString("na\"me", "line\nbreak \xC3\xA9 \x01");
            w.WriteInt64("big", -9000000000LL);
            const char* items[] = {"a", "b\"c"};
            w.WriteStringArray("arr", items, 2, true);
            const uint8_t bools[] = {1, 0};
            w.WriteBoolArray("bools", bools, 2);
            const uint32_t ints[] = {1, 4294967295u};
            w.WriteIntArray("ints", ints, 2);
            const int64_t longs[] = {1, -2};
            w.WriteInt64Array("longs", longs, 2);
            w.WriteRawValue("raw", "{\"pre\":true}", -1);
            w.WriteTokenEscaped("ne\"sted", XEL_TOKEN_OPEN_ARRAY);
            w.WriteToken(nullptr, XEL_TOKEN_OPEN_OBJECT);
            w.WriteStringRaw("k", "v");
        }  // the destructor closes both open containers and the top object
        int status = -1;
        std::string out = Shell("/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                "print(d[\"na\\\"me\"], d[\"big\"], d[\"arr\"][1], d[\"ints\"][1], d[\"raw\"][\"pre\"], "
                                "d[\"ne\\\"sted\"][0][\"k\"])' " + path,
                                &status);
        EXPECT_EQ(status, 0) << ReadFile(path);
        // The name's quote and the value's newline and control byte survive escaping, and
        // 4294967295 written by WriteIntArray reads back as -1.
        EXPECT_EQ(out, "line\nbreak \xC3\xA9 \x01 -9000000000 b\"c -1 True v\n") << ReadFile(path);
        std::string content = ReadFile(path);
        if (flags == 0) {
            EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
        } else {
            // Minified output has no line break at all, so the newline inside the value must have
            // been written escaped.
            EXPECT_EQ(content.find('\n'), std::string::npos);
        }
    }
}

}  // namespace
