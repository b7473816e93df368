#pragma once
// JSON reader (a node tree pointing into the parsed text, from a chunked pool) and a
// streaming writer with CR LF line breaks and tab indentation, or minified.

#include <cstdint>

#include "report/base/file.h"
#include "report/base/memory.h"
#include "report/base/object.h"
#include "report/base/string8.h"

enum : int32_t {
    XEL_E_JSON_ARRAY = 133,
    XEL_E_JSON_ITEM = 134,
    XEL_E_JSON_ARG = 320,
    XEL_E_JSON_NOMEM = 321,
    XEL_E_JSON_SMALL = 322,
    XEL_E_JSON_MISMATCH = 324,
    XEL_E_JSON_UNEXPECTED = 325,
    XEL_E_JSON_UESCAPE = 326,
    XEL_E_JSON_ESCAPE = 327,
    XEL_E_JSON_UNCLOSED = 328,
    XEL_E_JSON_LITERAL = 330,
    XEL_E_JSON_INTEGER = 331,
    XEL_E_JSON_NUMBER = 332,
    XEL_E_JSON_EMPTY = 333,
    XEL_E_JSON_TYPE = 334,
    XEL_E_JSON_NULL = 335,
    XEL_E_JSON_RANGE = 336,
    XEL_E_JSON_NOT_FOUND = 337,
};

enum : int32_t {
    XEL_JSON_NULL = 0,
    XEL_JSON_OBJECT = 1,
    XEL_JSON_ARRAY = 2,
    XEL_JSON_STRING = 3,
    XEL_JSON_INTEGER = 4,
    XEL_JSON_REAL = 5,
    XEL_JSON_BOOL = 6,
};

struct XelJsonNode {
    XelJsonNode* parent;
    XelJsonNode* next;
    XelJsonNode* child;
    const char* name;  // raw, escapes unresolved; null for array items and the root
    uint64_t nameLength;
    int32_t type;
    union {
        struct {
            const char* text;  // raw, escapes unresolved
            uint64_t length;
        } str;
        int64_t integer;
        float real;
        int64_t boolean;
    } value;
};
static_assert(sizeof(XelJsonNode) == 64, "a node is 64 bytes");

struct XelJsonError {
    uint64_t line;
    uint64_t column;
    int32_t code;
};

class CXelJsonMemMgr {
public:
    CXelJsonMemMgr() = default;
    CXelJsonMemMgr(const CXelJsonMemMgr&) = delete;
    CXelJsonMemMgr& operator=(const CXelJsonMemMgr&) = delete;
    ~CXelJsonMemMgr() { FreeAll(); }
    void* Alloc(uint64_t size, bool zero);
    void FreeAll();

private:
    struct Chunk {
        uint64_t size;
        uint64_t used;
        Chunk* next;
    };
    Chunk* m_pHead = nullptr;
};

void AppendChild(XelJsonNode* parent, XelJsonNode* node);

// Strict mode: bad escapes are errors instead of being kept as written.
enum : unsigned { XEL_JSON_STRICT = 1, XEL_JSON_UNSIGNED = 2 };

// Resolves the escapes of a raw JSON string into `out`; 0 or 326/327 (strict only).
int32_t UnescapeString(CXelString8& out, const char* raw, uint64_t length, unsigned flags);
// Escapes a text for a JSON string in place.
void EscapeJsonText(CXelString8& text);

class CXelJson : public CXelObject {
public:
    CXelJson() = default;

    const XelJsonNode* Parse(XelJsonError* error, const char* text, uint64_t length);
    const XelJsonNode* GetRoot() const { return m_pRoot; }
    static const XelJsonNode* GetRelative(const XelJsonNode* node, int relation);
    static int32_t GetType(const XelJsonNode* node);
    void Reset();

    int32_t FindMember(const XelJsonNode** out, const char* path, const XelJsonNode* start) const;
    static int32_t GetNameText(const XelJsonNode* node, CXelString8& out);
    static int32_t GetValueText(const XelJsonNode* node, CXelString8& out, unsigned flags = 0);
    static int32_t GetValueText(const XelJsonNode* node, char* buffer, uint64_t capacity, uint64_t* length,
                                unsigned flags = 0);
    static int32_t GetRawName(const XelJsonNode* node, CXelString8& out);
    static int32_t GetRawString(const XelJsonNode* node, CXelString8& out);
    static int32_t GetInt64(int64_t* out, const XelJsonNode* node);
    static int32_t GetInt32(int32_t* out, const XelJsonNode* node);
    static int32_t GetFloat(float* out, const XelJsonNode* node);

    int32_t GetString(CXelString8& out, const char* path, const XelJsonNode* start = nullptr) const;
    int32_t GetInt(int32_t* out, const char* path, const XelJsonNode* start = nullptr) const;
    int32_t GetInt64ByPath(int64_t* out, const char* path, const XelJsonNode* start = nullptr) const;

protected:
    CXelJsonMemMgr m_pool;
    const XelJsonNode* m_pRoot = nullptr;
};

// Writer flags.
enum : unsigned {
    XEL_JSON_NO_BREAKS = 0x40000,
    XEL_JSON_NO_INDENT = 0x80000,
    XEL_JSON_MINIFIED = 0xC0000,
    XEL_JSON_TO_MEMORY = 0x100000,
    XEL_JSON_OPEN_OBJECT = 0x10000,
    XEL_JSON_OPEN_READONLY = 0x20000,
};

// Token kinds.
enum : int { XEL_TOKEN_VALUE = 0, XEL_TOKEN_OPEN_OBJECT = 17, XEL_TOKEN_OPEN_ARRAY = 18,
             XEL_TOKEN_CLOSE_OBJECT = 33, XEL_TOKEN_CLOSE_ARRAY = 34 };

class CXelJsonEx : public CXelJson {
public:
    explicit CXelJsonEx(unsigned flags = 0) : m_nFlags(flags) {}
    ~CXelJsonEx() override;

    void SetFlags(unsigned set, unsigned clear) { m_nFlags = (m_nFlags & ~clear) | set; }
    void SetLevel(int level) { m_nLevel = level; }
    void Open(const char* path, unsigned openFlags);
    void WriteToken(const char* text, int kind);
    void WriteTokenEscaped(const char* name, int kind);
    void EndObject();
    void WriteRaw(const char* text, int64_t length);
    void CloseOutput();
    void Finish();
    const CXelString8& GetText() const { return m_text; }

    void WriteStringRaw(const char* name, const char* text);
    void WriteString(const char* name, const char* text);
    void WriteBool(const char* name, bool value, bool escape = false);
    void WriteInt(const char* name, int32_t value, bool escape = false);
    void WriteInt64(const char* name, int64_t value, bool escape = false);
    void WriteNull(const char* name, bool escape = false);
    void WriteStringArray(const char* name, const char* const* items, int32_t count, bool escape = false);
    void WriteBoolArray(const char* name, const uint8_t* values, int32_t count, bool escape = false);
    void WriteIntArray(const char* name, const uint32_t* values, int32_t count, bool escape = false);
    void WriteInt64Array(const char* name, const int64_t* values, int32_t count, bool escape = false);
    void WriteRawValue(const char* name, const char* data, int64_t length, bool escape = false);

private:
    void Emit(const char* text, int64_t length);
    void Separate(bool closing, bool indent);
    CXelString8 NamePart(const char* name, bool escape, bool always) const;

    unsigned m_nFlags;
    int m_nLevel = 0;
    CXelFile m_file;
    CXelString8 m_text;
    CXelString8 m_stack;  // one byte per open container: 1 object, 0 array
    int m_nState = 0;     // 0 nothing written, 1 opened, 2 value, 3 closed
    bool m_bLineEnded = false;
    // Set by the first token: a whole document ends with a line break, a body written
    // at a deeper base level for pasting into another document does not.
    bool m_bDocument = false;
};
