/*
 * Implements the tagged value declared beside it: scalars are copied into the 8-byte union, while
 * strings, error texts, binary data and arrays get a heap block whose first uint32 holds the
 * block's capacity and whose data pointer points just past that word. Set is the one path that
 * sizes, grows and types a value. The string setters and the element adders call it with a null
 * source to reserve room, then write the bytes themselves. The free functions read packed string
 * and binary arrays by offset, and _CXelVariant repeats each operation and turns a nonzero result
 * into an exception through XelThrowIfError.
 */
#include "report/collector/variant.h"

#include <cstdlib>
#include <cstring>

#include "report/base/error.h"
#include "report/base/string8.h"
#include "report/base/text.h"

namespace {

// Buffer capacities are rounded up to a multiple of this step, the capacity word included: a
// 10-byte string asks for 14 bytes and gets 128, and a 200-byte value asks for 204 and gets 256.
constexpr uint32_t kBufferStep = 128;

// Reads through memcpy, so the word may sit at any byte offset of a packed buffer.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

void WriteU32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// Types whose value lives in a heap block; every array type is one, including the fixed-width
// numeric arrays.
bool IsBufferType(uint32_t type) {
    return (type & XEL_VT_ARRAY) != 0 || type == XEL_VT_ERROR || type == XEL_VT_STRING || type == XEL_VT_BINARY;
}

// Byte size of an inline value, or 0 for every other type; callers use the 0 to tell inline values
// from buffer values.
uint32_t ScalarSize(uint32_t type) {
    switch (type) {
        case XEL_VT_BOOL: return 1;
        case XEL_VT_INT32:
        case XEL_VT_UINT32: return 4;
        case XEL_VT_INT64:
        case XEL_VT_UINT64:
        case XEL_VT_DATE:
        case XEL_VT_DATETIME: return 8;
        default: return 0;
    }
}

// Checks a packed buffer's header; the offsets themselves are checked per element.
bool PackedValid(const uint8_t* buffer, uint32_t size, uint32_t* count) {
    if (buffer == nullptr || size < 4) return false;
    uint32_t n = ReadU32(buffer);
    // The count must be nonzero, and the count word plus one offset word per element must fit: 3
    // elements need at least 16 bytes. The product is taken in 64 bits so a huge count cannot
    // wrap.
    if (n == 0 || (static_cast<uint64_t>(n) + 1) * 4 > size) return false;
    *count = n;
    return true;
}

}  // namespace

bool _XelVariant::OwnsBuffer() const {
    uint32_t t = GetType();
    // An array owns its block whenever the pointer is set. A null value may still own one because
    // SetNull keeps it, while a scalar's union bytes are never taken as a pointer.
    if ((t & XEL_VT_ARRAY) != 0) return m_data.p != nullptr;
    return (t == XEL_VT_NULL || IsBufferType(t)) && m_data.p != nullptr;
}

// The capacity word sits 4 bytes before the data pointer.
uint32_t _XelVariant::GetCapacity() const { return OwnsBuffer() ? ReadU32(m_data.p - 4) : 0; }

// Zeroes the fields without freeing anything, so it is only for a variant that holds no block,
// such as a new one or one just cleared.
void _XelVariant::Init() {
    m_nType = 0;
    m_nSize = 0;
    m_data.u64 = 0;
}

// The block starts 4 bytes before the data pointer, at the capacity word, so that address is what
// gets freed.
void _XelVariant::Clear() {
    if (OwnsBuffer()) free(m_data.p - 4);
    Init();
}

// Only the low byte of type selects the behaviour; the whole word is stored, so extra bits survive
// into m_nType and are compared by Equals.
int32_t _XelVariant::Set(uint32_t type, const void* data, uint32_t size) {
    const uint32_t t = type & 0xFF;
    // A zero size is only valid for the empty and null types. The size limit keeps the capacity
    // arithmetic below from wrapping.
    if (size == 0 && t != XEL_VT_EMPTY && t != XEL_VT_NULL) return XEL_E_VAR_SIZE;
    if (size > kXelVariantMaxSize) return XEL_E_VAR_SIZE;
    switch (t) {
        case XEL_VT_EMPTY:
            Clear();
            return 0;
        case XEL_VT_NULL:
            // A buffer is kept for reuse by a later value; an inline value is dropped.
            if (!OwnsBuffer()) m_data.u64 = 0;
            m_nType = XEL_VT_NULL;
            m_nSize = 0;
            return 0;
        case XEL_VT_BOOL:
        case XEL_VT_INT32:
        case XEL_VT_UINT32:
        case XEL_VT_INT64:
        case XEL_VT_UINT64:
        case XEL_VT_DATE:
        case XEL_VT_DATETIME:
            if (size != ScalarSize(t) || data == nullptr) return XEL_E_VAR_ARG;
            // The old block is released before the union is overwritten, since the scalar bytes
            // take the place of the pointer.
            Clear();
            memcpy(&m_data, data, size);
            m_nSize = size;
            m_nType = type;
            return 0;
        case XEL_VT_ERROR:
        case XEL_VT_STRING:
        case XEL_VT_BINARY:
        case XEL_VT_BOOL_ARRAY:
            break;
        case XEL_VT_STRING_ARRAY:
        case XEL_VT_BINARY_ARRAY:
            // A packed array needs at least its count word and one offset word.
            if (size < 8) return XEL_E_VAR_SIZE;
            break;
        case XEL_VT_INT32_ARRAY:
        case XEL_VT_UINT32_ARRAY:
            if (size % 4 != 0) return XEL_E_VAR_SIZE;
            break;
        case XEL_VT_INT64_ARRAY:
        case XEL_VT_UINT64_ARRAY:
        case XEL_VT_DATE_ARRAY:
        case XEL_VT_DATETIME_ARRAY:
            if (size % 8 != 0) return XEL_E_VAR_SIZE;
            break;
        default:
            return XEL_E_VAR_TYPE;
    }
    // A block is only replaced when it is too small, and capacity never shrinks, so repeated
    // appends and resets reuse memory.
    if (!OwnsBuffer() || GetCapacity() < size + 4) {
        // At the largest size, 0xFFFFFF7C, the sum is 0xFFFFFF7C + 4 + 127 = 0xFFFFFFFF, so the
        // rounding never wraps; it rounds down to 0xFFFFFF80.
        const uint32_t capacity = (size + 4 + kBufferStep - 1) & ~(kBufferStep - 1);
        uint8_t* old = OwnsBuffer() ? m_data.p - 4 : nullptr;
        // realloc keeps the existing bytes, which AddElement and the numeric adders rely on when
        // they grow an array in place.
        auto* block = static_cast<uint8_t*>(realloc(old, capacity));
        if (block == nullptr) return XEL_E_VAR_NOMEM;  // the variant stays as it was
        WriteU32(block, capacity);
        m_data.p = block + 4;
    }
    m_nSize = size;
    // With a null source the bytes are left as they are, and the caller writes them after Set
    // returns; m_nSize already counts them.
    if (data != nullptr) memmove(m_data.p, data, size);
    m_nType = type;
    return 0;
}

// Goes through Set, so this variant's existing block is reused when big enough and the source's
// full type word is carried over.
int32_t _XelVariant::Copy(const _XelVariant& src) {
    if (&src == this) return 0;
    uint32_t size = 0;
    bool isError = false;
    const void* data = src.GetData(&size, &isError);
    // A null source is handled by SetNull so this variant keeps its block. An empty source reaches
    // Set with size 0 and clears this one.
    if (src.GetType() == XEL_VT_NULL) return SetNull();
    return Set(src.m_nType, data, size);
}

int32_t _XelVariant::SetString(const char* text, int64_t length) {
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    // A negative length means the text is NUL-terminated; a null text stores an empty string
    // rather than failing.
    uint64_t n = length < 0 ? strlen(text) : static_cast<uint64_t>(length);
    if (n >= kXelVariantMaxSize) return XEL_E_VAR_SIZE;
    // The stored size counts the terminating NUL, so "abc" gives m_nSize 4. Rejecting n equal to
    // the limit keeps n + 1 within it.
    int32_t rc = Set(XEL_VT_STRING, nullptr, static_cast<uint32_t>(n + 1));
    if (rc != 0) return rc;
    memmove(m_data.p, text, n);  // the text may lie in this variant's own buffer
    m_data.p[n] = 0;
    return 0;
}

int32_t _XelVariant::SetString(const CXelString8& text) { return SetString(text.c_str(), text.GetLength()); }

int32_t _XelVariant::SetErrorText(const char* text, int64_t length) {
    // Unlike SetString, a null text is refused rather than stored as empty.
    if (text == nullptr) return XEL_E_VAR_ARG;
    uint64_t n = length < 0 ? strlen(text) : static_cast<uint64_t>(length);
    if (n >= kXelVariantMaxSize) return XEL_E_VAR_SIZE;
    int32_t rc = Set(XEL_VT_ERROR, nullptr, static_cast<uint32_t>(n + 1));
    if (rc != 0) return rc;
    memmove(m_data.p, text, n);
    m_data.p[n] = 0;
    return 0;
}

int32_t _XelVariant::SetError(int32_t code, uint32_t sub, const char* text) {
    char buffer[kXelErrorTextSize];
    int64_t n = FormatErrorText(buffer, sizeof(buffer), code, sub, text);
    // A negative result from the formatter stores an empty error text.
    return SetErrorText(buffer, n < 0 ? 0 : n);
}

// Packed layout: a count word, one offset word per element, then the element bytes, each offset
// counted from the start of the element area. Adding "ab\0" to a new array gives 11 bytes {1, 0,
// "ab\0"}. Adding "c\0" then gives 17 bytes {2, 0, 3, "ab\0", "c\0"}, with the second element
// starting at offset 15. A variant of any other type is replaced by a new one-element array.
int32_t _XelVariant::AddElement(uint32_t type, const void* data, uint32_t length, uint32_t* position) {
    type = (type & 0xFF) | XEL_VT_ARRAY;
    if (type != XEL_VT_STRING_ARRAY && type != XEL_VT_BINARY_ARRAY) return XEL_E_VAR_TYPE;
    uint32_t index = 0;
    uint32_t oldSize = 4;  // a new array starts with its count word
    if (GetType() == type) {
        uint32_t count = 0;
        // The existing buffer is checked before growing: the header must fit and the last
        // element's offset must lie inside the element area.
        if (m_nSize < 4) return XEL_E_VAR_PACKED;
        count = ReadU32(m_data.p);
        const uint64_t head = (static_cast<uint64_t>(count) + 1) * 4;
        if (head > m_nSize) return XEL_E_VAR_PACKED;
        if (count > 0 && ReadU32(m_data.p + 4 * static_cast<uint64_t>(count)) > m_nSize - head) return XEL_E_VAR_PACKED;
        index = count;
        oldSize = m_nSize;
    }
    const uint64_t newSize = static_cast<uint64_t>(oldSize) + 4 + length;
    if (newSize > kXelVariantMaxSize) return XEL_E_VAR_SIZE;
    int32_t rc = Set(type, nullptr, static_cast<uint32_t>(newSize));
    if (rc != 0) return rc;
    uint8_t* p = m_data.p;
    const uint32_t elements = 4 * (index + 1);  // start of the element area before growing
    // Shifts the element bytes right by 4 to open a slot for the new offset word; in the second
    // example above this moves 3 bytes from offset 8 to 12. For a new array the length is 0.
    memmove(p + elements + 4, p + elements, oldSize - elements);
    WriteU32(p, index + 1);
    // The new element's offset equals the byte count of all older elements, which is oldSize minus
    // the old header.
    WriteU32(p + elements, oldSize - elements);
    if (data != nullptr) memcpy(p + oldSize + 4, data, length);
    if (position != nullptr) *position = oldSize + 4;
    return 0;
}

int32_t _XelVariant::AddString(const char* text, int64_t length, uint32_t* position) {
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    uint64_t n = length < 0 ? strlen(text) : static_cast<uint64_t>(length);
    if (n >= kXelVariantMaxSize) return XEL_E_VAR_SIZE;
    uint32_t pos = 0;
    int32_t rc = AddElement(XEL_VT_STRING_ARRAY, nullptr, static_cast<uint32_t>(n + 1), &pos);
    if (rc != 0) return rc;
    // AddElement reserved n + 1 bytes without copying, so the text and its NUL are written here at
    // the returned position.
    memcpy(m_data.p + pos, text, n);
    m_data.p[pos + n] = 0;
    if (position != nullptr) *position = pos;
    return 0;
}

int32_t _XelVariant::AddString(const CXelString8& text, uint32_t* position) {
    return AddString(text.c_str(), text.GetLength(), position);
}

int32_t _XelVariant::AddInt32Element(uint32_t type, uint32_t value, int32_t* index) {
    type = (type & 0xFF) | XEL_VT_ARRAY;
    if (type != XEL_VT_INT32_ARRAY && type != XEL_VT_UINT32_ARRAY) return XEL_E_VAR_TYPE;
    uint32_t oldSize = 0;
    if (GetType() == type) {
        if (m_nSize % 4 != 0) return XEL_E_VAR_PACKED;
        oldSize = m_nSize;
    }
    int32_t rc = Set(type, nullptr, oldSize + 4);
    if (rc != 0) return rc;
    memcpy(m_data.p + oldSize, &value, 4);
    // The element index is the old byte count divided by the element width: with 8 bytes stored,
    // the new value lands at index 2.
    if (index != nullptr) *index = static_cast<int32_t>(oldSize / 4);
    return 0;
}

int32_t _XelVariant::AddInt64Element(uint32_t type, uint64_t value, int32_t* index) {
    type = (type & 0xFF) | XEL_VT_ARRAY;
    // Accepts the four 8-byte array types, whose codes run from 137 to 140.
    if (type < XEL_VT_INT64_ARRAY || type > XEL_VT_DATETIME_ARRAY) return XEL_E_VAR_TYPE;
    uint32_t oldSize = 0;
    if (GetType() == type) {
        if (m_nSize % 8 != 0) return XEL_E_VAR_PACKED;
        oldSize = m_nSize;
    }
    int32_t rc = Set(type, nullptr, oldSize + 8);
    if (rc != 0) return rc;
    memcpy(m_data.p + oldSize, &value, 8);
    if (index != nullptr) *index = static_cast<int32_t>(oldSize / 8);
    return 0;
}

const void* _XelVariant::GetData(uint32_t* size, bool* isError) const {
    if (isError != nullptr) *isError = false;
    const uint32_t t = GetType();
    if (t == XEL_VT_EMPTY || t == XEL_VT_NULL) {
        if (size != nullptr) *size = 0;
        return nullptr;
    }
    if (size != nullptr) *size = m_nSize;
    // Scalars hand back the address of the inline union; buffer types hand back the block.
    if (ScalarSize(t) != 0) return &m_data;
    if (t == XEL_VT_ERROR && isError != nullptr) *isError = true;
    return m_data.p;
}

const char* _XelVariant::GetText() const {
    const uint32_t t = GetType();
    if ((t == XEL_VT_STRING || t == XEL_VT_ERROR) && m_data.p != nullptr && m_nSize > 0) {
        return reinterpret_cast<const char*>(m_data.p);
    }
    return "";
}

int32_t _XelVariant::GetElementCount(int32_t* count) const {
    if (count == nullptr) return XEL_E_VAR_ARG;
    *count = 0;
    const uint32_t t = GetType();
    // Empty, null and error values report 0 elements with success; other non-array types are a
    // type error.
    if (t <= XEL_VT_ERROR) return 0;
    if ((t & XEL_VT_ARRAY) == 0) return XEL_E_VAR_TYPE;
    switch (t) {
        case XEL_VT_STRING_ARRAY:
        case XEL_VT_BINARY_ARRAY:
            return GetArrayCount(m_data.p, m_nSize, count);
        // A boolean array stores one byte per element, so its size is its count.
        case XEL_VT_BOOL_ARRAY:
            *count = static_cast<int32_t>(m_nSize);
            return 0;
        case XEL_VT_INT32_ARRAY:
        case XEL_VT_UINT32_ARRAY:
            *count = static_cast<int32_t>(m_nSize / 4);
            return 0;
        case XEL_VT_INT64_ARRAY:
        case XEL_VT_UINT64_ARRAY:
        case XEL_VT_DATE_ARRAY:
        case XEL_VT_DATETIME_ARRAY:
            *count = static_cast<int32_t>(m_nSize / 8);
            return 0;
        default:
            return XEL_E_VAR_TYPE;
    }
}

int32_t _XelVariant::GetStringElement(int32_t i, const char** text, uint32_t* length) const {
    if (GetType() != XEL_VT_STRING_ARRAY) {
        if (text != nullptr) *text = "";
        if (length != nullptr) *length = 0;
        return XEL_E_VAR_PACKED;
    }
    return GetArrayString(m_data.p, m_nSize, i, text, length);
}

int32_t _XelVariant::GetBinaryElement(int32_t i, const void** data, uint32_t* length) const {
    if (GetType() != XEL_VT_BINARY_ARRAY) return XEL_E_VAR_PACKED;
    return GetPackedElement(m_data.p, m_nSize, i, data, length);
}

bool _XelVariant::Equals(const _XelVariant* a, const _XelVariant* b) {
    if (a == nullptr || b == nullptr) return a == b;
    // Type words and sizes must match exactly, so an int32 and a uint32 with the same bits differ.
    if (a->m_nType != b->m_nType || a->m_nSize != b->m_nSize) return false;
    const uint32_t t = a->GetType();
    if (t == XEL_VT_EMPTY || t == XEL_VT_NULL) return true;  // two empty (null) values are equal
    if (ScalarSize(t) != 0) return memcmp(&a->m_data, &b->m_data, a->m_nSize) == 0;
    // Buffer contents are compared byte by byte, so strings compare case-sensitively.
    return a->m_nSize == 0 || memcmp(a->m_data.p, b->m_data.p, a->m_nSize) == 0;
}

int32_t GetArrayCount(const void* buffer, uint32_t size, int32_t* count) {
    if (count == nullptr) return XEL_E_VAR_ARG;
    uint32_t n = 0;
    // A packed buffer with zero elements is rejected, so callers see an empty packed array as
    // invalid rather than as count 0.
    if (!PackedValid(static_cast<const uint8_t*>(buffer), size, &n)) {
        *count = 0;
        return XEL_E_VAR_PACKED;
    }
    *count = static_cast<int32_t>(n);
    return 0;
}

int32_t GetPackedElement(const void* buffer, uint32_t size, int32_t i, const void** data, uint32_t* length) {
    if (data != nullptr) *data = nullptr;
    if (length != nullptr) *length = 0;
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t count = 0;
    if (!PackedValid(p, size, &count)) return XEL_E_VAR_PACKED;
    if (i < 0 || static_cast<uint32_t>(i) >= count) return XEL_E_VAR_INDEX;
    const uint64_t base = (static_cast<uint64_t>(count) + 1) * 4;
    // Each element spans from its own offset to the next element's offset, or to the buffer end
    // for the last one; both offsets are shifted by the header size. In the 17-byte example above,
    // element 1 runs from 3 + 12 = 15 to 17.
    const uint64_t start = ReadU32(p + 4 + 4 * static_cast<uint64_t>(i)) + base;
    const uint64_t end = static_cast<uint32_t>(i) + 1 < count ? ReadU32(p + 8 + 4 * static_cast<uint64_t>(i)) + base : size;
    if (end < start || end > size) return XEL_E_VAR_PACKED;
    // A zero-length element reports a null pointer with length 0.
    if (data != nullptr) *data = end > start ? p + start : nullptr;
    if (length != nullptr) *length = static_cast<uint32_t>(end - start);
    return 0;
}

int32_t GetArrayString(const void* buffer, uint32_t size, int32_t i, const char** text, uint32_t* length) {
    const void* data = nullptr;
    uint32_t n = 0;
    int32_t rc = GetPackedElement(buffer, size, i, &data, &n);
    // A string element must hold at least its NUL and end with it; length then excludes the NUL.
    if (rc == 0 && (n == 0 || static_cast<const char*>(data)[n - 1] != '\0')) rc = XEL_E_VAR_PACKED;
    if (rc != 0) {
        if (text != nullptr) *text = "";
        if (length != nullptr) *length = 0;
        return rc;
    }
    if (text != nullptr) *text = static_cast<const char*>(data);
    if (length != nullptr) *length = n - 1;
    return 0;
}

int32_t FindPackedElement(const void* buffer, uint32_t size, const void* data, uint32_t length, int32_t* index) {
    if (index == nullptr) return XEL_E_VAR_ARG;
    *index = -1;
    int32_t count = 0;
    int32_t rc = GetArrayCount(buffer, size, &count);
    if (rc != 0) return rc;
    for (int32_t i = 0; i < count; ++i) {
        const void* e = nullptr;
        uint32_t n = 0;
        rc = GetPackedElement(buffer, size, i, &e, &n);
        if (rc != 0) return rc;
        // Returns the first equal element. When none matches, the result is still 0 with index -1,
        // and a malformed element stops the search with its error.
        if (n == length && (n == 0 || memcmp(e, data, n) == 0)) {
            *index = i;
            return 0;
        }
    }
    return 0;
}

int32_t FindPackedString(const void* buffer, uint32_t size, const char* text, int64_t length, int32_t* index) {
    if (index == nullptr) return XEL_E_VAR_ARG;
    *index = -1;
    if (text == nullptr) return XEL_E_VAR_ARG;
    const uint64_t n = length < 0 ? strlen(text) : static_cast<uint64_t>(length);
    int32_t count = 0;
    int32_t rc = GetArrayCount(buffer, size, &count);
    if (rc != 0) return rc;
    for (int32_t i = 0; i < count; ++i) {
        const void* e = nullptr;
        uint32_t elementLength = 0;
        rc = GetPackedElement(buffer, size, i, &e, &elementLength);
        if (rc != 0) return rc;
        // An element matches only when it is exactly the text plus one NUL byte, so a longer
        // element with the same prefix does not.
        if (elementLength == n + 1 && StrEqualNoCaseN(text, static_cast<int64_t>(n), static_cast<const char*>(e)) &&
            static_cast<const char*>(e)[n] == '\0') {
            *index = i;
            return 0;
        }
    }
    return 0;
}

int32_t TicksToCalendarRecord(int64_t ticks, XelSystemTime* record) {
    if (record == nullptr) return XEL_E_VAR_ARG;
    // A failed conversion becomes XEL_E_VAR_TIME.
    return XelTimeToSystemTime(ticks, *record, false) ? 0 : XEL_E_VAR_TIME;
}

void XelThrowIfError(int32_t code) {
    if (code == 0) return;
    // Out-of-memory codes take their own throw path; every other nonzero code is thrown with
    // sub-code 0 and no text.
    if (code == XEL_E_VAR_NOMEM) XelThrowOutOfMemory();
    XelThrow(code, 0, nullptr);
}

_CXelVariant::_CXelVariant(const _CXelVariant& other) : _XelVariant() {
    // Init gives Copy an empty variant, so it neither frees nor reuses a block this variant does
    // not own.
    Init();
    XelThrowIfError(_XelVariant::Copy(other));
}

_CXelVariant& _CXelVariant::operator=(const _CXelVariant& other) {
    // Copy reuses this variant's block when it is big enough.
    XelThrowIfError(_XelVariant::Copy(other));
    return *this;
}

void _CXelVariant::Set(uint32_t type, const void* data, uint32_t size) { XelThrowIfError(_XelVariant::Set(type, data, size)); }
void _CXelVariant::Copy(const _XelVariant& src) { XelThrowIfError(_XelVariant::Copy(src)); }
void _CXelVariant::SetNull() { XelThrowIfError(_XelVariant::SetNull()); }
void _CXelVariant::SetString(const char* text, int64_t length) { XelThrowIfError(_XelVariant::SetString(text, length)); }
void _CXelVariant::SetString(const CXelString8& text) { XelThrowIfError(_XelVariant::SetString(text)); }
void _CXelVariant::SetErrorText(const char* text, int64_t length) {
    XelThrowIfError(_XelVariant::SetErrorText(text, length));
}
void _CXelVariant::SetError(int32_t code, uint32_t sub, const char* text) {
    XelThrowIfError(_XelVariant::SetError(code, sub, text));
}

uint32_t _CXelVariant::AddElement(uint32_t type, const void* data, uint32_t length) {
    uint32_t pos = 0;
    // Returns where the element's bytes start in the block, as the base AddElement reports it.
    XelThrowIfError(_XelVariant::AddElement(type, data, length, &pos));
    return pos;
}

uint32_t _CXelVariant::AddString(const char* text, int64_t length) {
    uint32_t pos = 0;
    XelThrowIfError(_XelVariant::AddString(text, length, &pos));
    return pos;
}

uint32_t _CXelVariant::AddString(const CXelString8& text) { return AddString(text.c_str(), text.GetLength()); }

int32_t _CXelVariant::AddInt32Element(uint32_t type, uint32_t value) {
    int32_t index = 0;
    XelThrowIfError(_XelVariant::AddInt32Element(type, value, &index));
    return index;
}

int32_t _CXelVariant::AddInt64Element(uint32_t type, uint64_t value) {
    int32_t index = 0;
    XelThrowIfError(_XelVariant::AddInt64Element(type, value, &index));
    return index;
}

int32_t _CXelVariant::GetElementCount() const {
    int32_t count = 0;
    XelThrowIfError(_XelVariant::GetElementCount(&count));
    return count;
}

const char* _CXelVariant::GetStringElement(int32_t i, uint32_t* length) const {
    // The wrapper throws on any failure, so the returned text is only read after success.
    const char* text = "";
    XelThrowIfError(_XelVariant::GetStringElement(i, &text, length));
    return text;
}

const void* _CXelVariant::GetBinaryElement(int32_t i, uint32_t* length) const {
    const void* data = nullptr;
    XelThrowIfError(_XelVariant::GetBinaryElement(i, &data, length));
    return data;
}
