#pragma once
// Definition records of table columns and report properties, their flag words, and the
// name rules shared by tables and classes.

#include <cstdint>

class CXelString8;

// String kinds: the second byte of a string's type word.
enum : uint32_t {
    XEL_KIND_MULTI_NUMBER = 1,
    XEL_KIND_PATH = 2,
    XEL_KIND_DIR = 3,
    XEL_KIND_FILENAME = 4,
    XEL_KIND_IP = 5,
    XEL_KIND_JSON = 6,  // the text is itself JSON and is written unquoted
};

constexpr uint32_t XelStringType(uint32_t kind) { return 4 | (kind << 8); }
constexpr uint32_t XelStringKind(uint32_t typeWord) { return (typeWord >> 8) & 0xFF; }

// Format flags: groups and bits.
enum : uint32_t {
    XEL_FMT_NIBBLE = 0xF,
    XEL_FMT_HEX = 2,
    XEL_FMT_DECIMAL_WITH_HEX = 3,
    XEL_FMT_STOPWATCH = 4,
    XEL_FMT_BYTES = 5,
    XEL_FMT_BYTES_WITH_RAW = 6,
    XEL_FMT_YES_NO = 2,
    XEL_FMT_OX = 3,
    XEL_FMT_O = 4,
    XEL_FMT_RFC3339 = 2,
    XEL_FMT_JSON_DATE = 3,
    XEL_FMT_ARRAY_SEP = 0x70,
    XEL_FMT_ARRAY_COMMA = 0x20,
    XEL_FMT_MULTI_LINE = 0x30,
    XEL_FMT_NO_THOUSANDS = 0x80,
    XEL_FMT_BYTE_SEP = 0x700,
    XEL_FMT_SEP_DASH = 0x200,
    XEL_FMT_SEP_COMMA = 0x300,
    XEL_FMT_SEP_SPACE = 0x400,
    XEL_FMT_NO_0X = 0x800,
    XEL_FMT_HEX_WIDTH = 0x7000,
    XEL_FMT_HEX_WORD = 0x1000,
    XEL_FMT_HEX_BYTE = 0x2000,
    XEL_FMT_NO_LEADING_ZERO = 0x3000,
    XEL_FMT_BYTES_KB = 0x8000,
    XEL_FMT_DECIMALS_1 = 0x10000,
    XEL_FMT_DECIMALS_2 = 0x20000,
    XEL_FMT_ROUND_OFF = 0x40000,
    XEL_FMT_ROUND_UP = 0x80000,
    XEL_FMT_DATE = 0x100000,
    XEL_FMT_DATETIME = 0x200000,
    XEL_FMT_DATE_UTC = 0x400000,
    XEL_FMT_QUOTES = 0x800000,
    XEL_FMT_BRACES = 0x1000000,
    // Control bits of the top group (not stored in definitions).
    XEL_FMT_TO_ARRAY = 0x80000000,
    XEL_FMT_DROP_EMPTY = 0x40000000,
    XEL_FMT_MISSING_NULL = 0x20000000,
    XEL_FMT_LOW_MASK = 0x0FFFFFFF,
};

// Display flags.
enum : uint32_t {
    XEL_DISP_JUSTIFY = 0x3,
    XEL_DISP_RIGHT = 1,
    XEL_DISP_CENTER = 2,
    XEL_DISP_VISIBILITY = 0x70,
    XEL_DISP_ALWAYS_SHOW = 0x10,
    XEL_DISP_ALWAYS_HIDDEN = 0x20,
    XEL_DISP_VIEWER_ONLY = 0x30,
    XEL_DISP_HIDDEN = 0x80,
    XEL_DISP_ESCAPE = 0x100,
    XEL_DISP_ESCAPE2 = 0x200,
    XEL_DISP_HAS_DISPLAY_NAME = 0x40000000,
    XEL_DISP_ALWAYS_COLLECT = 0x80000000,
};

// One column or property. Static tables of these use a 32-byte stride; selections
// (XelSelection) append the definition's index.
struct XelDefinition {
    uint32_t type;
    const char* name;  // with XEL_DISP_HAS_DISPLAY_NAME the display name follows its NUL
    uint32_t textId;
    uint32_t formatFlags;
    uint32_t displayFlags;
    uint32_t reserved;
};
static_assert(sizeof(XelDefinition) == 32, "definition records are 32 bytes");

struct XelSelection {
    XelDefinition def;
    int32_t index;  // in the static table; -1 for a run-time definition
};
static_assert(sizeof(XelSelection) == 40, "selection records are 40 bytes");

// The name written as "type" in the report, by the whole type word; null when none.
const char* XelTypeName(uint32_t typeWord);

// Name rules: a class or key name holds no blank and no '.'.
bool IsClassNameValid(const char* text);
// '_' becomes a blank.
CXelString8 MakeDisplayName(const char* text);
// '_' becomes "__" and '.' becomes "_1".
CXelString8 MakeKeyName(const char* text);
// Display name of a definition: the text after the name's NUL when flagged, else
// MakeDisplayName of the name.
CXelString8 GetDefinitionDisplayName(const XelDefinition& def);
