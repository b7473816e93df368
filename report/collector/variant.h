#pragma once
// Tagged values of the report collector.
//
// _XelVariant is a plain 16-byte value {type word, size, 8 data bytes}: booleans and
// 32/64-bit numbers, dates and datetimes live inline; strings, binary data, error texts
// and arrays live in a heap buffer whose capacity (a uint32, itself counted) sits just
// in front of the data. String and binary arrays are packed into one buffer:
// {uint32 count, uint32 offset per element, element bytes}. Its operations return 0 or
// an error code; _CXelVariant owns its buffer and throws the same codes.

#include <cstdint>

#include "report/base/object.h"
#include "report/base/time_value.h"

class CXelString8;

// Value types: the low byte of a type word; arrays add 0x80 to the scalar type.
enum : uint32_t {
    XEL_VT_EMPTY = 0,
    XEL_VT_NULL = 1,
    XEL_VT_ERROR = 2,
    XEL_VT_STRING = 4,
    XEL_VT_BINARY = 5,
    XEL_VT_BOOL = 6,
    XEL_VT_INT32 = 7,
    XEL_VT_UINT32 = 8,
    XEL_VT_INT64 = 9,
    XEL_VT_UINT64 = 10,
    XEL_VT_DATE = 11,
    XEL_VT_DATETIME = 12,
    XEL_VT_ARRAY = 0x80,
    XEL_VT_STRING_ARRAY = 132,
    XEL_VT_BINARY_ARRAY = 133,
    XEL_VT_BOOL_ARRAY = 134,
    XEL_VT_INT32_ARRAY = 135,
    XEL_VT_UINT32_ARRAY = 136,
    XEL_VT_INT64_ARRAY = 137,
    XEL_VT_UINT64_ARRAY = 138,
    XEL_VT_DATE_ARRAY = 139,
    XEL_VT_DATETIME_ARRAY = 140,
};

// Result codes of the variant operations.
enum : int32_t {
    XEL_E_VAR_NOMEM = 3,
    XEL_E_VAR_INDEX = 8,
    XEL_E_VAR_TYPE = 128,
    XEL_E_VAR_ARG = 129,
    XEL_E_VAR_TIME = 130,
    XEL_E_VAR_SIZE = 131,
    XEL_E_VAR_PACKED = 132,
};

// Largest value size a variant takes (the buffer's capacity word must still fit).
constexpr uint32_t kXelVariantMaxSize = 0xFFFFFF7C;

struct _XelVariant {
    uint32_t m_nType;  // low byte: value type; the other bytes are kept as given
    uint32_t m_nSize;  // bytes of value data (strings and error texts count their NUL)
    union {
        uint8_t b;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        uint8_t* p;  // heap buffer of the buffer types
    } m_data;

    uint32_t GetType() const { return m_nType & 0xFF; }
    bool IsArray() const { return (m_nType & XEL_VT_ARRAY) != 0; }
    bool IsString() const { return GetType() == XEL_VT_STRING; }
    bool IsNullOrEmpty() const { return GetType() <= XEL_VT_NULL; }
    bool OwnsBuffer() const;
    // Capacity of the owned buffer (its leading word included), 0 without one.
    uint32_t GetCapacity() const;

    void Init();
    void Clear();
    int32_t Set(uint32_t type, const void* data, uint32_t size);
    int32_t Copy(const _XelVariant& src);
    int32_t SetNull() { return Set(XEL_VT_NULL, nullptr, 0); }
    int32_t SetString(const char* text, int64_t length = -1);
    int32_t SetString(const CXelString8& text);
    int32_t SetErrorText(const char* text, int64_t length = -1);
    int32_t SetError(int32_t code, uint32_t sub, const char* text);

    // Adds an element; type 132 or 133 (4 or 5 are taken as their arrays). position
    // receives where the element's bytes start in the buffer.
    int32_t AddElement(uint32_t type, const void* data, uint32_t length, uint32_t* position = nullptr);
    int32_t AddString(const char* text, int64_t length = -1, uint32_t* position = nullptr);
    int32_t AddString(const CXelString8& text, uint32_t* position = nullptr);
    int32_t AddInt32Element(uint32_t type, uint32_t value, int32_t* index = nullptr);
    int32_t AddInt64Element(uint32_t type, uint64_t value, int32_t* index = nullptr);

    // Inline value's address for scalars, the buffer for the buffer types, null for
    // empty and null values.
    const void* GetData(uint32_t* size, bool* isError) const;
    const char* GetText() const;  // the string or error text, "" otherwise
    uint64_t GetTextLength() const { return m_nSize == 0 ? 0 : m_nSize - 1; }
    uint64_t GetTextLength16() const { return m_nSize < 2 ? 0 : m_nSize / 2 - 1; }
    int32_t GetElementCount(int32_t* count) const;
    int32_t GetStringElement(int32_t i, const char** text, uint32_t* length) const;
    int32_t GetBinaryElement(int32_t i, const void** data, uint32_t* length) const;

    static bool Equals(const _XelVariant* a, const _XelVariant* b);
};
static_assert(sizeof(_XelVariant) == 16, "a variant is 16 bytes");

// Packed array buffers (string and binary arrays).
int32_t GetArrayCount(const void* buffer, uint32_t size, int32_t* count);
int32_t GetPackedElement(const void* buffer, uint32_t size, int32_t i, const void** data, uint32_t* length);
// The element must end with a NUL; length is the text's length without it.
int32_t GetArrayString(const void* buffer, uint32_t size, int32_t i, const char** text, uint32_t* length);
int32_t FindPackedElement(const void* buffer, uint32_t size, const void* data, uint32_t length, int32_t* index);
int32_t FindPackedString(const void* buffer, uint32_t size, const char* text, int64_t length, int32_t* index);

int32_t TicksToCalendarRecord(int64_t ticks, XelSystemTime* record);

// A variant that owns its buffer and throws its codes as CXelException.
class _CXelVariant : public _XelVariant {
public:
    _CXelVariant() { Init(); }
    _CXelVariant(const _CXelVariant& other);
    _CXelVariant& operator=(const _CXelVariant& other);
    virtual ~_CXelVariant() { _XelVariant::Clear(); }

    void Set(uint32_t type, const void* data, uint32_t size);
    void Copy(const _XelVariant& src);
    void SetNull();
    void SetString(const char* text, int64_t length = -1);
    void SetString(const CXelString8& text);
    void SetErrorText(const char* text, int64_t length = -1);
    void SetError(int32_t code, uint32_t sub, const char* text);
    uint32_t AddElement(uint32_t type, const void* data, uint32_t length);
    uint32_t AddString(const char* text, int64_t length = -1);
    uint32_t AddString(const CXelString8& text);
    int32_t AddInt32Element(uint32_t type, uint32_t value);
    int32_t AddInt64Element(uint32_t type, uint64_t value);
    int32_t GetElementCount() const;
    const char* GetStringElement(int32_t i, uint32_t* length = nullptr) const;
    const void* GetBinaryElement(int32_t i, uint32_t* length) const;
};

// Throws the code as a CXelException without text when it is not 0.
void XelThrowIfError(int32_t code);
