/*
 * Implements CXelString8, a reference-counted byte string whose text pointer sits right after a
 * 32-byte header of four 64-bit words: reference count, capacity, bytes used and length. The
 * length word is therefore the 8 bytes just before the text, and every text ends with a NUL.
 * Copies share one buffer by raising the count. A method that writes first calls MakePrivate or
 * GetBuffer, which copy the buffer when it is shared; Release lowers the count or hands the buffer
 * back to CMemManager. An empty string points at one static text with count 0, which is never
 * freed. Many methods build the result in a separate string and Swap it in, so an argument that
 * points into this string's own text stays readable until the work is done.
 */
#include "report/base/string8.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>
#include <utility>

#include "report/base/error.h"
#include "report/base/mem_manager.h"
#include "report/base/memory.h"
#include "report/base/text.h"

namespace {

// The shared empty text: reference count 0, capacity 9, used 9, length 0, text "".
struct SharedEmpty {
    // header sits directly before text, so the same four-word layout found 32 bytes before any
    // allocated text holds here too.
    int64_t header[4];
    char text[8];
};
SharedEmpty g_empty = {{0, 9, 9, 0}, {0}};

// Capacity and used both count these 9 bytes, so a 5-byte text needs capacity 14; GetBuffer and
// AssignBytes compare capacity against n + 9.
constexpr int64_t kOverhead = 9;        // length word and terminator
constexpr int64_t kFirstFormatRoom = 128;  // payload offered to the first formatting try

// A null text counts as empty, and a negative length means the text is measured with strlen up to
// its NUL.
int64_t TextLength(const char* text, int64_t length) {
    if (text == nullptr) {
        return 0;
    }
    return length < 0 ? static_cast<int64_t>(strlen(text)) : length;
}

// 32 is the size of the four-word header placed before every text.
XelBufferHeader* BufferOf(char* text) { return reinterpret_cast<XelBufferHeader*>(text - 32); }
char* TextOf(XelBufferHeader* buffer) { return reinterpret_cast<char*>(buffer) + 32; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Besides the standard alphabet, '-' and '.' also give 62 and ',' and '_' give 63. Any other
// character decodes as 0 rather than being rejected.
int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-' || c == '.') return 62;
    if (c == '/' || c == ',' || c == '_') return 63;
    return 0;
}

}  // namespace

CXelString8::CXelString8() : m_psz(g_empty.text) {}

// The shared empty text stays at count 0, because its count is never raised.
CXelString8::CXelString8(const CXelString8& other) : m_psz(other.m_psz) {
    if (!IsSharedEmpty()) {
        ++Header()[0];
    }
}

// The source is left on the shared empty text, so its destructor releases nothing.
CXelString8::CXelString8(CXelString8&& other) noexcept : m_psz(other.m_psz) { other.m_psz = g_empty.text; }

CXelString8::CXelString8(const char* text, int64_t length) : m_psz(g_empty.text) { AssignBytes(text, length); }

// A null text counts as empty. When both texts are empty the string stays on the shared empty text
// and nothing is allocated.
CXelString8::CXelString8(const char* first, const char* second) : m_psz(g_empty.text) {
    int64_t a = TextLength(first, -1);
    int64_t b = TextLength(second, -1);
    if (a + b == 0) {
        return;
    }
    AllocText(a + b);
    if (a != 0) memcpy(m_psz, first, static_cast<size_t>(a));
    if (b != 0) memcpy(m_psz + a, second, static_cast<size_t>(b));
}

CXelString8::~CXelString8() { Release(); }

// The pointer comparison covers self-assignment and two strings already sharing a buffer; in those
// cases releasing first could free the buffer about to be shared.
CXelString8& CXelString8::operator=(const CXelString8& other) {
    if (other.m_psz != m_psz) {
        Release();
        m_psz = other.m_psz;
        if (!IsSharedEmpty()) {
            ++Header()[0];
        }
    }
    return *this;
}

// Swapping hands this string's old buffer to other, whose destructor releases it later.
CXelString8& CXelString8::operator=(CXelString8&& other) noexcept {
    Swap(other);
    return *this;
}

CXelString8& CXelString8::operator=(const char* text) {
    Assign(text);
    return *this;
}

bool CXelString8::IsSharedEmpty() const { return m_psz == g_empty.text; }

// A count above 1 means another string still uses the buffer. Exactly 1 means this was the last
// user, so the buffer is freed. Count 0 is the shared empty text, left alone. The string always
// ends on the shared empty text.
void CXelString8::Release() {
    int64_t& refs = Header()[0];
    if (refs > 1) {
        --refs;
    } else if (refs == 1) {
        CMemManager::GetInstance().Release(BufferOf(m_psz));
    }
    m_psz = g_empty.text;
}

void CXelString8::Empty() { Release(); }

// Requests length + 9 bytes and writes the length and the terminator, leaving the content bytes
// for the caller to fill. No previous buffer is released, and every caller here uses it on a
// string still on the shared empty text.
void CXelString8::AllocText(int64_t length) {
    XelBufferHeader* buffer = CMemManager::GetInstance().Allocate(length + kOverhead);
    m_psz = TextOf(buffer);
    SetLength(length);
}

// The used word becomes length + 9. Capacity is not checked, so the length must fit the buffer
// already held.
void CXelString8::SetLength(int64_t length) {
    int64_t* h = Header();
    h[3] = length;
    h[2] = length + kOverhead;
    m_psz[length] = '\0';
}

// Copies only when another string shares the buffer; a count of 0 or 1 returns at once. The copy
// takes `used` bytes starting at the length word (length word, text and terminator), then drops
// this string's share of the old buffer.
void CXelString8::MakePrivate() {
    if (Header()[0] <= 1) {
        return;
    }
    int64_t used = Header()[2];
    XelBufferHeader* buffer = CMemManager::GetInstance().Allocate(used);
    memcpy(TextOf(buffer) - 8, m_psz - 8, static_cast<size_t>(used));
    buffer->used = used;
    Release();
    m_psz = TextOf(buffer);
}

// A null or empty text returns the string to the shared empty text. Reuse in place needs sole
// ownership and capacity of at least n + 9, and memmove is used because text may overlap the
// current bytes.
void CXelString8::AssignBytes(const char* text, int64_t length) {
    int64_t n = TextLength(text, length);
    if (n == 0) {
        Release();
        return;
    }
    // text may point into our own buffer; build the new one before letting go
    if (Header()[0] == 1 && Header()[1] >= n + kOverhead) {
        memmove(m_psz, text, static_cast<size_t>(n));
        SetLength(n);
        return;
    }
    CXelString8 fresh;
    fresh.AllocText(n);
    memcpy(fresh.m_psz, text, static_cast<size_t>(n));
    // fresh now holds the old buffer and releases it when it leaves scope, after the copy has been
    // made.
    Swap(fresh);
}

void CXelString8::AssignMax(const char* text, int64_t n) { AssignBytes(text, StrNLen(text, n)); }

void CXelString8::Swap(CXelString8& other) noexcept { std::swap(m_psz, other.m_psz); }

// An empty target just shares other's buffer. keep holds an extra reference, so when other is this
// string GetBuffer sees a count of 2, copies to a new buffer, and the source bytes stay alive in
// keep.
void CXelString8::Append(const CXelString8& other) {
    if (IsEmpty()) {
        *this = other;
        return;
    }
    CXelString8 keep(other);  // appending a string to itself
    AppendBytes(keep.m_psz, keep.GetLength());
}

void CXelString8::AppendChar(char c) { AppendBytes(&c, 1); }

// When text points into the current text, only its offset is kept, because GetBuffer may move the
// contents. The bytes are then read at that offset in the buffer GetBuffer returns, where they
// were copied.
void CXelString8::AppendBytes(const char* text, int64_t length) {
    int64_t n = TextLength(text, length);
    if (n == 0) {
        return;
    }
    int64_t old = GetLength();
    bool inside = text >= m_psz && text < m_psz + old;
    int64_t offset = inside ? text - m_psz : 0;
    char* buffer = GetBuffer(old + n);
    memmove(buffer + old, inside ? buffer + offset : text, static_cast<size_t>(n));
    SetLength(old + n);
}

// The separator goes only between pieces: "a" then "b" with ", " gives "a, b", and an empty string
// gets "b" alone.
void CXelString8::AppendWithSeparator(const char* text, const char* separator) {
    if (!IsEmpty()) {
        Append(separator);
    }
    Append(text);
}

void CXelString8::AppendWithSeparator(const CXelString8& text, const char* separator) {
    if (!IsEmpty()) {
        Append(separator);
    }
    Append(text);
}

// The piece is formatted into its own string first, so the arguments may point into this string's
// text.
void CXelString8::AppendFormatWithSeparator(const char* separator, const char* format, ...) {
    CXelString8 piece;
    va_list args;
    va_start(args, format);
    piece.FormatV(format, args);
    va_end(args);
    if (!IsEmpty()) {
        Append(separator);
    }
    Append(piece);
}

// When this string is empty the component is taken as is, so a leading '/' survives. Otherwise
// leading separators are dropped: "dir" + "/x" and "dir/" + "x" both give "dir/x". A component
// made only of separators adds nothing.
void CXelString8::AppendPath(const char* component, int64_t length) {
    int64_t n = TextLength(component, length);
    if (IsEmpty()) {
        AppendBytes(component, n);
        return;
    }
    while (n > 0 && IsSeparator(*component)) {
        ++component;
        --n;
    }
    if (n == 0) {
        return;
    }
    CXelString8 keep(component, n);  // the component may lie in our own buffer
    // An ending '/' or '\\' both count as a separator already present.
    if (!IsSeparator(m_psz[GetLength() - 1])) {
        AppendChar('/');
    }
    Append(keep);
}

// The path is built in a temporary, so folder or name may point into this string.
void CXelString8::AssignPath(const char* folder, const char* name) {
    CXelString8 path(folder);
    path.AppendPath(name);
    Swap(path);
}

// Strips trailing separators, then the last name, then the separators before it: "a/b/c/" becomes
// "a/b", and "/x" becomes empty. A leading pair of backslashes is never removed, so "\\\\srv"
// keeps its first two characters.
void CXelString8::RemoveFileName() {
    int64_t floor = (GetLength() >= 2 && m_psz[0] == '\\' && m_psz[1] == '\\') ? 2 : 0;
    int64_t end = GetLength();
    while (end > floor && IsSeparator(m_psz[end - 1])) --end;
    while (end > floor && !IsSeparator(m_psz[end - 1])) --end;
    while (end > floor && IsSeparator(m_psz[end - 1])) --end;
    if (end == GetLength()) {
        return;
    }
    if (end == 0) {
        Empty();
        return;
    }
    MakePrivate();
    SetLength(end);
}

// The buffer is returned as is when this string owns it alone with room for n bytes, or when it is
// the shared empty text and n is 0. Otherwise it allocates max(n + 9, used) and copies the length
// word, text and terminator. The length stays the old one, so the caller must set it afterwards.
// Example: a shared 5-byte text with GetBuffer(20) allocates 29 bytes and copies 14.
char* CXelString8::GetBuffer(int64_t n) {
    if (n < 0) {
        n = 0;
    }
    int64_t* h = Header();
    if ((h[0] == 1 && h[1] >= n + kOverhead) || (h[0] == 0 && n == 0)) {
        return m_psz;
    }
    int64_t used = h[2];
    int64_t need = n + kOverhead > used ? n + kOverhead : used;
    XelBufferHeader* buffer = CMemManager::GetInstance().Allocate(need);
    memcpy(TextOf(buffer) - 8, m_psz - 8, static_cast<size_t>(used));
    buffer->used = used;
    Release();
    m_psz = TextOf(buffer);
    return m_psz;
}

// A negative n takes the length from the first NUL within the capacity minus the length word, or 0
// if there is none. A larger n is cut to capacity - 9.
void CXelString8::ReleaseBuffer(int64_t n) {
    if (IsSharedEmpty()) {
        return;  // nothing can have been written into the shared text
    }
    int64_t capacity = Header()[1];
    if (n < 0) {
        const void* nul = memchr(m_psz, 0, static_cast<size_t>(capacity - 8));
        n = nul == nullptr ? 0 : static_cast<const char*>(nul) - m_psz;
    } else if (n > capacity - kOverhead) {
        n = capacity - kOverhead;
    }
    SetLength(n);
}

// An out-of-range index is ignored. MakePrivate first, so strings sharing the buffer keep the old
// character.
void CXelString8::SetAt(int64_t i, char c) {
    if (i < 0 || i >= GetLength()) {
        return;
    }
    MakePrivate();
    m_psz[i] = c;
}

// Both arguments are clamped to the text: Mid(3, 10) on "abcdef" gives "def". Asking for the whole
// text shares the buffer instead of copying it.
CXelString8 CXelString8::Mid(int64_t i, int64_t n) const {
    int64_t len = GetLength();
    if (i < 0) i = 0;
    if (n < 0) n = 0;
    if (i > len) i = len;
    if (n > len - i) n = len - i;
    if (i == 0 && n == len) {
        return *this;
    }
    return CXelString8(m_psz + i, n);
}

CXelString8 CXelString8::Mid(int64_t i) const { return Mid(i, GetLength()); }
CXelString8 CXelString8::Left(int64_t n) const { return Mid(0, n); }
// Right(2) on "abcde" calls Mid(3, 2) and gives "de".
CXelString8 CXelString8::Right(int64_t n) const {
    if (n < 0) n = 0;
    if (n > GetLength()) n = GetLength();
    return Mid(GetLength() - n, n);
}

// A negative start begins at 0. The result is -1 when the character is absent or the start is at
// or past the end.
int64_t CXelString8::Find(char c, int64_t from) const {
    if (from < 0) from = 0;
    for (int64_t i = from; i < GetLength(); ++i) {
        if (m_psz[i] == c) return i;
    }
    return -1;
}

// NUL bytes in the text are skipped, because strchr would match the set's own terminator.
int64_t CXelString8::FindOneOf(const char* set, int64_t from) const {
    if (set == nullptr) return -1;
    if (from < 0) from = 0;
    for (int64_t i = from; i < GetLength(); ++i) {
        if (m_psz[i] != '\0' && strchr(set, m_psz[i]) != nullptr) return i;
    }
    return -1;
}

int64_t CXelString8::ReverseFind(char c) const {
    for (int64_t i = GetLength() - 1; i >= 0; --i) {
        if (m_psz[i] == c) return i;
    }
    return -1;
}

// Assigns the text before the first c and returns the position after it: "a,b" with ',' assigns
// "a" and returns "b". Without c, the whole text is assigned and null is returned, and a c of '\0'
// counts as absent.
const char* CXelString8::TakeUntil(const char* text, char c) {
    if (text == nullptr) {
        Empty();
        return nullptr;
    }
    const char* hit = strchr(text, c);
    if (c == '\0' || hit == nullptr) {
        Assign(text);
        return nullptr;
    }
    AssignBytes(text, hit - text);
    return hit + 1;
}

// A null set matches nothing, so the whole text is assigned and null is returned.
const char* CXelString8::TakeUntilAny(const char* text, const char* set) {
    if (text == nullptr) {
        Empty();
        return nullptr;
    }
    size_t n = set == nullptr ? strlen(text) : strcspn(text, set);
    if (text[n] == '\0') {
        Assign(text);
        return nullptr;
    }
    AssignBytes(text, static_cast<int64_t>(n));
    return text + n + 1;
}

// Keeps bytes [from, to). The whole span returns without copying, and an empty span empties the
// string.
void CXelString8::TrimSpan(int64_t from, int64_t to) {
    if (from == 0 && to == GetLength()) {
        return;
    }
    if (from >= to) {
        Empty();
        return;
    }
    MakePrivate();
    memmove(m_psz, m_psz + from, static_cast<size_t>(to - from));
    SetLength(to - from);
}

// The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values.
void CXelString8::TrimLeft() {
    int64_t i = 0;
    while (i < GetLength() && isspace(static_cast<unsigned char>(m_psz[i]))) ++i;
    TrimSpan(i, GetLength());
}

void CXelString8::TrimRight() {
    int64_t e = GetLength();
    while (e > 0 && isspace(static_cast<unsigned char>(m_psz[e - 1]))) --e;
    TrimSpan(0, e);
}

void CXelString8::TrimLeftChar(char c) {
    int64_t i = 0;
    while (i < GetLength() && m_psz[i] == c) ++i;
    TrimSpan(i, GetLength());
}

void CXelString8::TrimRightChar(char c) {
    int64_t e = GetLength();
    while (e > 0 && m_psz[e - 1] == c) --e;
    TrimSpan(0, e);
}

// A NUL byte stops the trim, because strchr would match the set's terminator.
void CXelString8::TrimLeftChars(const char* set) {
    if (set == nullptr) return;
    int64_t i = 0;
    while (i < GetLength() && m_psz[i] != '\0' && strchr(set, m_psz[i]) != nullptr) ++i;
    TrimSpan(i, GetLength());
}

void CXelString8::TrimRightChars(const char* set) {
    if (set == nullptr) return;
    int64_t e = GetLength();
    while (e > 0 && m_psz[e - 1] != '\0' && strchr(set, m_psz[e - 1]) != nullptr) --e;
    TrimSpan(0, e);
}

// The text is copied into keep first, because it may lie in this string, where GetBuffer can move
// it and the memmove shifts it. An index outside 0..length appends at the end.
void CXelString8::Insert(int64_t i, const char* text) {
    int64_t n = TextLength(text, -1);
    if (n == 0) return;
    CXelString8 keep(text, n);
    int64_t len = GetLength();
    if (i < 0 || i > len) i = len;
    char* p = GetBuffer(len + n);
    memmove(p + i + n, p + i, static_cast<size_t>(len - i));
    memcpy(p + i, keep.m_psz, static_cast<size_t>(n));
    SetLength(len + n);
}

// A NUL character or a count of zero or less inserts nothing.
void CXelString8::InsertChars(int64_t i, char c, int64_t n) {
    if (c == '\0' || n <= 0) return;
    int64_t len = GetLength();
    if (i < 0 || i > len) i = len;
    char* p = GetBuffer(len + n);
    memmove(p + i + n, p + i, static_cast<size_t>(len - i));
    memset(p + i, c, static_cast<size_t>(n));
    SetLength(len + n);
}

// The first pass counts non-overlapping matches found by StrFindNoCase; each search resumes after
// the previous match. Example: "aXbX" with "X" replaced by "YY" counts 2, so the final length is 4
// + 2 * (2 - 1) = 6.
int CXelString8::Replace(const char* oldText, const char* newText) {
    int64_t oldLen = TextLength(oldText, -1);
    if (oldLen == 0 || IsEmpty()) return 0;
    CXelString8 repl(newText);
    int64_t newLen = repl.GetLength();
    int count = 0;
    for (int64_t pos = 0;;) {
        int64_t hit = StrFindNoCase(m_psz + pos, oldText);
        if (hit < 0) break;
        ++count;
        pos += hit + oldLen;
    }
    if (count == 0) return 0;
    CXelString8 pattern(oldText);  // oldText may lie in our buffer
    int64_t len = GetLength();
    int64_t finalLen = len + count * (newLen - oldLen);
    // The buffer takes the larger of the old and final lengths, so shifting in place never runs
    // past capacity.
    char* p = GetBuffer(finalLen > len ? finalLen : len);
    int64_t pos = 0;
    for (int i = 0; i < count; ++i) {
        int64_t hit = pos + StrFindNoCase(p + pos, pattern.m_psz);
        // The + 1 moves the terminator along with the tail. The next search starts after the
        // inserted text, so the replacement is never searched again.
        memmove(p + hit + newLen, p + hit + oldLen, static_cast<size_t>(len - hit - oldLen + 1));
        memcpy(p + hit, repl.m_psz, static_cast<size_t>(newLen));
        len += newLen - oldLen;
        pos = hit + newLen;
    }
    SetLength(finalLen);
    return count;
}

// A null text compares as smaller, giving 1.
int CXelString8::Compare(const char* text) const { return text == nullptr ? 1 : strcmp(m_psz, text); }

int CXelString8::CompareNoCase(const char* text) const { return text == nullptr ? 1 : strcasecmp(m_psz, text); }

bool CXelString8::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = FormatV(format, args);
    va_end(args);
    return ok;
}

// A null format empties the string and reports success. The result is false when vsnprintf fails,
// which leaves the string empty, or when the output is cut at kFormatLimit. Example: a
// 300-character result fails to fit the first 119 bytes of room, vsnprintf reports 300, and the
// second try with room 300 fits.
bool CXelString8::FormatV(const char* format, va_list args) {
    if (format == nullptr) {
        Empty();
        return true;
    }
    // Formatted into a fresh buffer: an argument may be this very string's text.
    CXelString8 out;
    int64_t room = kFirstFormatRoom - kOverhead;
    bool complete = true;
    for (;;) {
        char* p = out.GetBuffer(room);
        va_list copy;
        va_copy(copy, args);
        // room + 1 leaves a byte for the NUL. The va_list is copied for each try, because one
        // va_list cannot be read again after vsnprintf has used it.
        int n = vsnprintf(p, static_cast<size_t>(room + 1), format, copy);
        va_end(copy);
        if (n < 0) {
            Empty();
            return false;
        }
        if (n <= room) {
            out.SetLength(n);
            break;
        }
        if (room >= kFormatLimit) {
            out.SetLength(room);
            complete = false;
            break;
        }
        room = n < kFormatLimit ? n : kFormatLimit;
    }
    // A zero-length result goes back to the shared empty text instead of keeping an allocated
    // empty buffer.
    if (out.GetLength() == 0) {
        out.Empty();
    }
    Swap(out);
    return complete;
}

// Writes two lowercase hex digits per byte, with the separator between bytes: {0x0a, 0xff} with
// ":" gives "0a:ff". A null pointer gives an empty string.
void CXelString8::FormatHex(const void* bytes, int64_t n, const char* separator) {
    CXelString8 out;
    const auto* b = static_cast<const unsigned char*>(bytes);
    for (int64_t i = 0; b != nullptr && i < n; ++i) {
        if (i != 0 && separator != nullptr) out.Append(separator);
        char hex[3];
        snprintf(hex, sizeof(hex), "%02x", b[i]);
        out.AppendBytes(hex, 2);
    }
    Swap(out);
}

// Shows a byte count in bytes or in 1024-based units. t holds the value in thousandths of the
// current unit. A negative value empties the string.
void CXelString8::FormatSize(int64_t value, int decimals, unsigned flags) {
    static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    constexpr int kLastUnit = 5;
    if (value < 0) {
        Empty();
        return;
    }
    // 9223372036854775 is the largest value whose product with 1000 fits in int64. Above it, t is
    // first computed after the first division by 1024.
    bool unknown = value > 9223372036854775LL;
    int64_t t = unknown ? 0 : value * 1000;
    int unit = -1;
    bool remainder = false;
    // Each step divides by 1024, records whether a remainder was lost, and moves t to thousandths
    // of the next unit.
    auto step = [&] {
        if (value % 1024 != 0) remainder = true;
        value /= 1024;
        t = unknown ? value * 1000 : t / 1024;
        unknown = false;
        ++unit;
    };
    // The low 4 bits ask for a fixed number of steps, capped at EB. Without them the value is
    // divided while it is above 1023.
    unsigned fixed = flags & 0xF;
    if (fixed != 0) {
        for (unsigned i = 0; i < fixed && unit < kLastUnit; ++i) step();
    } else {
        while (value > 1023 && unit < kLastUnit) step();
    }
    if (unit < 0) {
        Format("%ldbytes", static_cast<long>(value));
    } else {
        int d;
        // Automatic decimals: two below 10.000, one below 100.000, none from 100.000 up.
        if (decimals < 0) {
            d = t > 99999 ? 0 : (t < 10000 ? 2 : 1);
        } else {
            d = decimals > 2 ? 2 : decimals;
        }
        // h is half of the last shown digit, counted in thousandths.
        static const int64_t kHalf[] = {500, 50, 5};
        int64_t h = kHalf[d];
        // 0x10 rounds to nearest. 0x20 adds one whole last digit whenever any division lost a
        // remainder.
        switch (flags & 0x30) {
            case 0x10: t += h; break;
            case 0x20: if (remainder) t += 2 * h; break;
            default: break;
        }
        // Rounding can carry into the next unit. Example: 1048575 bytes gives t = 1023999 KB
        // thousandths; with 0x10 and 0 decimals t becomes 1024499, so it is divided to 1000 and
        // the result is "1MB" instead of "1023KB".
        if (fixed == 0 && t > 1023999 && unit < kLastUnit) {
            t /= 1024;
            ++unit;
        }
        if (d == 2) {
            Format("%ld.%02ld%s", static_cast<long>(t / 1000), static_cast<long>((t % 1000) / 10), kUnits[unit]);
        } else if (d == 1) {
            Format("%ld.%ld%s", static_cast<long>(t / 1000), static_cast<long>((t % 1000) / 100), kUnits[unit]);
        } else {
            Format("%ld%s", static_cast<long>(t / 1000), kUnits[unit]);
        }
    }
    // Groups the digits when the shown whole part is 1000 or more, unless flag 0x40 is set.
    if (!unknown && t >= 1000000 && (flags & 0x40) == 0) {
        InsertThousandsSeparators(0);
    }
}

// Skips leading blanks and a sign, then groups the digit run from the right: "1234567KB" gets
// commas at 4 and then 1, giving "1,234,567KB". Runs shorter than four digits are left alone.
void CXelString8::InsertThousandsSeparators(int64_t from) {
    int64_t i = from < 0 ? 0 : from;
    int64_t len = GetLength();
    while (i < len && (m_psz[i] == ' ' || m_psz[i] == '\t')) ++i;
    if (i < len && (m_psz[i] == '+' || m_psz[i] == '-')) ++i;
    int64_t start = i;
    while (i < len && m_psz[i] >= '0' && m_psz[i] <= '9') ++i;
    int64_t n = i - start;
    if (n < 4) return;
    // From the right, so earlier insert positions stay valid.
    for (int64_t pos = start + n - 3; pos > start; pos -= 3) {
        InsertChar(pos, ',');
    }
}

// Digits are produced least significant first. A positive width pads with '0' or keeps only the
// lowest digits: 255 in radix 16 gives "00ff" with width 4 and "f" with width 1. A radix outside
// 2..36 empties the string and returns false.
bool CXelString8::FormatRadix(uint64_t value, int width, int radix) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (radix < 2 || radix > 36) {
        Empty();
        return false;
    }
    char digits[65];
    int n = 0;
    do {
        digits[n++] = kDigits[value % static_cast<unsigned>(radix)];
        value /= static_cast<unsigned>(radix);
    } while (value != 0 && n < 64);
    CXelString8 out;
    if (width > 0) {
        for (int i = width - 1; i >= 0; --i) out.AppendChar(i < n ? digits[i] : '0');
    } else {
        for (int i = n - 1; i >= 0; --i) out.AppendChar(digits[i]);
    }
    Swap(out);
    return true;
}

// Doubles the escape character and turns \a \b \f \n \r \t \v into the escape character plus their
// letter: with '\\', a tab becomes backslash followed by 't'. Returns the number of escapes, and
// the text is unchanged when that number is 0.
int CXelString8::Escape(char escape) {
    static const char kControls[] = "\a\b\f\n\r\t\v";
    static const char kLetters[] = "abfnrtv";
    CXelString8 out;
    int count = 0;
    for (int64_t i = 0; i < GetLength(); ++i) {
        char c = m_psz[i];
        const char* ctl = c != '\0' ? strchr(kControls, c) : nullptr;
        if (c == escape) {
            out.AppendChar(escape);
            out.AppendChar(c);
            ++count;
        } else if (ctl != nullptr) {
            out.AppendChar(escape);
            out.AppendChar(kLetters[ctl - kControls]);
            ++count;
        } else {
            out.AppendChar(c);
        }
    }
    if (count != 0) Swap(out);
    return count;
}

// A backslash before an unknown character is dropped and the character kept, so "\\q" gives "q".
// \x reads up to two hex digits, and none gives a NUL byte.
void CXelString8::Unescape() {
    int64_t len = GetLength();
    if (Find('\\') < 0) return;
    CXelString8 out;
    for (int64_t i = 0; i < len; ++i) {
        char c = m_psz[i];
        if (c != '\\') {
            out.AppendChar(c);
            continue;
        }
        if (++i >= len) break;  // a backslash at the very end ends the text
        c = m_psz[i];
        switch (c) {
            case 'a': out.AppendChar('\a'); break;
            case 'b': out.AppendChar('\b'); break;
            case 'f': out.AppendChar('\f'); break;
            case 'n': out.AppendChar('\n'); break;
            case 'r': out.AppendChar('\r'); break;
            case 't': out.AppendChar('\t'); break;
            case 'v': out.AppendChar('\v'); break;
            case 'x': {
                int v = 0;
                int digits = 0;
                while (digits < 2 && i + 1 < len && isxdigit(static_cast<unsigned char>(m_psz[i + 1]))) {
                    char h = m_psz[++i];
                    v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                    ++digits;
                }
                out.AppendChar(static_cast<char>(v));
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    int v = c - '0';
                    int digits = 1;
                    // A third octal digit is read only while v is below 32, so the value never
                    // exceeds 255 (31 * 8 + 7).
                    while (digits < 3 && v < 32 && i + 1 < len && m_psz[i + 1] >= '0' && m_psz[i + 1] <= '7') {
                        v = v * 8 + (m_psz[++i] - '0');
                        ++digits;
                    }
                    out.AppendChar(static_cast<char>(v));
                } else {
                    out.AppendChar(c);
                }
        }
    }
    Swap(out);
}

// Standard alphabet with '=' padding, 4 characters per started group of 3 bytes: 4 bytes give 8
// characters ending in "==". Null or empty input gives an empty string.
void CXelString8::Base64Encode(const void* bytes, int64_t n) {
    CXelString8 out;
    if (bytes == nullptr || n <= 0) {
        Swap(out);
        return;
    }
    const auto* b = static_cast<const unsigned char*>(bytes);
    char* p = out.GetBuffer((n + 2) / 3 * 4);
    int64_t o = 0;
    for (int64_t i = 0; i < n; i += 3) {
        uint32_t v = static_cast<uint32_t>(b[i]) << 16;
        if (i + 1 < n) v |= static_cast<uint32_t>(b[i + 1]) << 8;
        if (i + 2 < n) v |= b[i + 2];
        p[o++] = kBase64[(v >> 18) & 63];
        p[o++] = kBase64[(v >> 12) & 63];
        p[o++] = i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
        p[o++] = i + 2 < n ? kBase64[v & 63] : '=';
    }
    out.SetLength(o);
    Swap(out);
}

// Up to two trailing '=' are ignored. A final group of 2 or 3 characters gives 1 or 2 bytes, and a
// lone final character gives none: "TWE=" has 3 characters left, so the size is 0 * 3 + 2 = 2
// bytes. Returns the number of bytes written.
uint64_t CXelString8::Base64Decode(const char* text, int64_t n, CXelMemory& out) {
    n = TextLength(text, n);
    for (int i = 0; i < 2 && n > 0 && text[n - 1] == '='; ++i) --n;
    static const int64_t kTail[] = {0, 0, 1, 2};
    uint64_t size = static_cast<uint64_t>(n / 4 * 3 + kTail[n % 4]);
    uint8_t* dst = out.SetSize(size);
    uint64_t o = 0;
    for (int64_t i = 0; i < n; i += 4) {
        int64_t group = n - i < 4 ? n - i : 4;
        uint32_t v = 0;
        for (int64_t k = 0; k < 4; ++k) {
            v = (v << 6) | static_cast<uint32_t>(k < group ? Base64Value(text[i + k]) : 0);
        }
        if (group >= 2) dst[o++] = static_cast<uint8_t>(v >> 16);
        if (group >= 3) dst[o++] = static_cast<uint8_t>(v >> 8);
        if (group >= 4) dst[o++] = static_cast<uint8_t>(v);
    }
    return o;
}

// Constructs empty strings in raw storage. DestructElements runs destructors without freeing
// storage. CopyElements uses assignment, so its destination must already be constructed.
void CXelString8::ConstructElements(CXelString8* items, int64_t n) {
    for (int64_t i = 0; i < n; ++i) new (&items[i]) CXelString8();
}

void CXelString8::DestructElements(CXelString8* items, int64_t n) {
    for (int64_t i = 0; i < n; ++i) items[i].~CXelString8();
}

void CXelString8::CopyElements(CXelString8* dst, const CXelString8* src, int64_t n) {
    for (int64_t i = 0; i < n; ++i) dst[i] = src[i];
}

CXelString8 operator+(const CXelString8& a, const CXelString8& b) {
    CXelString8 r(a);
    r.Append(b);
    return r;
}
CXelString8 operator+(const CXelString8& a, const char* b) {
    CXelString8 r(a);
    r.Append(b);
    return r;
}
CXelString8 operator+(const char* a, const CXelString8& b) {
    CXelString8 r(a);
    r.Append(b);
    return r;
}
CXelString8 operator+(const CXelString8& a, char c) {
    CXelString8 r(a);
    r.AppendChar(c);
    return r;
}
CXelString8 operator+(char c, const CXelString8& b) {
    CXelString8 r(&c, 1);
    r.Append(b);
    return r;
}
bool operator==(const CXelString8& a, const char* b) { return a.Compare(b) == 0; }
// Compares lengths and then bytes, so NUL bytes inside the text count; the char* version stops at
// the first NUL through strcmp.
bool operator==(const CXelString8& a, const CXelString8& b) {
    return a.GetLength() == b.GetLength() && memcmp(a.c_str(), b.c_str(), static_cast<size_t>(a.GetLength())) == 0;
}
