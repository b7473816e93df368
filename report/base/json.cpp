/*
 * Parses JSON text into a tree of 64-byte nodes taken from a chunked pool, and writes JSON as a
 * stream to a file or a memory buffer. CXelJson::Parse walks the text once, keeping a bitmask of
 * the token kinds that may come next, and links each node under the current container through
 * AppendChild. Names and strings keep pointers into the caller's text, so that text must outlive
 * the tree. Their escapes are resolved only when a getter calls UnescapeString. CXelJsonEx sends
 * every token through WriteToken, which keeps a byte stack of open containers and a state that
 * decides commas, CR LF breaks and tab indentation; Finish, also run by the destructor, closes
 * whatever is still open.
 */
#include "report/base/json.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "report/base/error.h"
#include "report/base/text.h"

namespace {

// Smallest chunk the pool mallocs; a request bigger than a chunk minus its header gets a chunk of
// exactly its size plus the header.
constexpr uint64_t kChunkSize = 4096;
// Bytes at the start of each chunk kept for its size, used and next fields, so allocations begin
// after them.
constexpr uint64_t kChunkHeader = 24;
// A string value holds at most this many characters when GetInt64 copies it into its stack buffer
// for ParseNumber64; longer strings are cut.
constexpr int kMaxNumberText = 31;

// Bits of the mask Parse keeps in `expected`: a character is accepted only when its token kind's
// bit is set, and each accepted token sets the mask for the next one.
enum : unsigned {
    E_OPEN = 1,    // '{' or '['
    E_NAME = 2,    // a member name
    E_COLON = 4,
    E_VALUE = 8,   // any value, containers included
    E_COMMA = 16,
    E_CLOSE = 32,  // '}' or ']'
};

// Space and the control characters 9 through 13 (tab, line feed, vertical tab, form feed, carriage
// return) count as blanks between tokens.
bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }

}  // namespace

// Bump allocation from the newest chunk only: when the head lacks room, a new chunk is pushed in
// front and the rest of the old one stays unused. Example: with 4000 of 4096 bytes used, a 64-byte
// node does not fit, so it goes into a fresh chunk at offset 24. Blocks are freed only all
// together by FreeAll.
void* CXelJsonMemMgr::Alloc(uint64_t size, bool zero) {
    if (m_pHead == nullptr || m_pHead->size < m_pHead->used + size) {
        // Example: a 5000-byte request gets a 5024-byte chunk; any request up to 4072 bytes gets
        // the standard 4096.
        uint64_t bytes = size + kChunkHeader > kChunkSize ? size + kChunkHeader : kChunkSize;
        auto* chunk = static_cast<Chunk*>(malloc(bytes));
        if (chunk == nullptr) return nullptr;
        chunk->size = bytes;
        chunk->used = kChunkHeader;
        chunk->next = m_pHead;
        m_pHead = chunk;
    }
    void* p = reinterpret_cast<uint8_t*>(m_pHead) + m_pHead->used;
    m_pHead->used += size;
    // Parse asks for zeroed nodes, so parent, next, child and the value union start empty.
    if (zero) memset(p, 0, size);
    return p;
}

// After this, every node pointer handed out earlier dangles, which is why Reset and a failing
// Parse also clear m_pRoot.
void CXelJsonMemMgr::FreeAll() {
    while (m_pHead != nullptr) {
        Chunk* next = m_pHead->next;
        free(m_pHead);
        m_pHead = next;
    }
}

// Appends at the tail so children keep document order; finding the tail walks the whole sibling
// list each time.
void AppendChild(XelJsonNode* parent, XelJsonNode* node) {
    node->parent = parent;
    if (parent->child == nullptr) {
        parent->child = node;
        return;
    }
    XelJsonNode* last = parent->child;
    while (last->next != nullptr) last = last->next;
    last->next = node;
}

// ---- reader ----

void CXelJson::Reset() {
    // Nodes returned by an earlier Parse become invalid here.
    m_pool.FreeAll();
    m_pRoot = nullptr;
}

// Returns the root or null. On failure the pool is emptied and, when `error` is given, it gets the
// code and the 1-based line and column of `pos`. A `length` of 0 means the text is NUL-terminated;
// a NUL before `length` also ends the scan.
const XelJsonNode* CXelJson::Parse(XelJsonError* error, const char* text, uint64_t length) {
    Reset();
    uint64_t pos = 0;
    auto fail = [&](int32_t code) -> const XelJsonNode* {
        m_pool.FreeAll();
        m_pRoot = nullptr;
        if (error != nullptr) {
            uint64_t line = 1, column = 1;
            for (uint64_t i = 0; text != nullptr && i < pos; ++i) {
                if (text[i] == '\n' || (text[i] == '\r' && !(i + 1 < length && text[i + 1] == '\n'))) {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            error->line = line;
            error->column = column;
            error->code = code;
        }
        return nullptr;
    };
    if (text == nullptr) return fail(XEL_E_JSON_ARG);
    if (length == 0) length = strlen(text);
    XelJsonNode* root = nullptr;
    XelJsonNode* current = nullptr;
    const char* pendingName = nullptr;
    uint64_t pendingLength = 0;
    // A document must start with a container; a bare scalar at the top is rejected as unexpected.
    unsigned expected = E_OPEN;
    // Hands the new node the pending member name and clears it, so each name is used once, then
    // links the node under the current container; the root gets no parent.
    auto newNode = [&](int32_t type) -> XelJsonNode* {
        auto* node = static_cast<XelJsonNode*>(m_pool.Alloc(sizeof(XelJsonNode), true));
        if (node == nullptr) return nullptr;
        node->type = type;
        node->name = pendingName;
        node->nameLength = pendingLength;
        pendingName = nullptr;
        pendingLength = 0;
        if (current != nullptr) AppendChild(current, node);
        return node;
    };
    // After the root container closes the mask becomes 0, so only blanks may follow; inside a
    // container a comma or a close comes next.
    auto afterValue = [&] { expected = current == nullptr ? 0 : (E_COMMA | E_CLOSE); };

    while (pos < length && text[pos] != '\0') {
        char c = text[pos];
        if (IsBlank(c)) {
            ++pos;
            continue;
        }
        // The new container becomes current. An object then expects a name or '}', an array a
        // value or ']'.
        if ((c == '{' || c == '[') && (expected & (E_OPEN | E_VALUE)) != 0) {
            XelJsonNode* node = newNode(c == '{' ? XEL_JSON_OBJECT : XEL_JSON_ARRAY);
            if (node == nullptr) return fail(XEL_E_JSON_NOMEM);
            if (root == nullptr) root = node;
            current = node;
            expected = (c == '{' ? E_NAME : E_VALUE) | E_CLOSE;
            ++pos;
        } else if ((c == '}' || c == ']') && (expected & E_CLOSE) != 0) {
            // The closing bracket must match the current container's kind, so "[1}" fails here
            // with a mismatch.
            if (current->type != (c == '}' ? XEL_JSON_OBJECT : XEL_JSON_ARRAY)) return fail(XEL_E_JSON_MISMATCH);
            current = current->parent;
            afterValue();
            ++pos;
        } else if (c == '"' && (expected & (E_NAME | E_VALUE)) != 0) {
            uint64_t start = pos + 1;
            uint64_t end = start;
            // Steps over a backslash only when it escapes a quote or a backslash; other escapes
            // are left for UnescapeString. Example: for the raw string "a\"b" the scan jumps the
            // escaped quote and stops at the last one, giving an inner length of 4.
            while (end < length && text[end] != '\0' && text[end] != '"') {
                end += (text[end] == '\\' && end + 1 < length && (text[end + 1] == '"' || text[end + 1] == '\\')) ? 2 : 1;
            }
            // The scan ran off the end or hit a NUL; the error position is where it stopped.
            if (end >= length || text[end] != '"') {
                pos = end;
                return fail(XEL_E_JSON_UNCLOSED);
            }
            // Inside an object a string here is a member name, held until the value's node is
            // created after the colon.
            if ((expected & E_NAME) != 0) {
                pendingName = text + start;
                pendingLength = end - start;
                expected = E_COLON;
            } else {
                XelJsonNode* node = newNode(XEL_JSON_STRING);
                if (node == nullptr) return fail(XEL_E_JSON_NOMEM);
                node->value.str.text = text + start;
                node->value.str.length = end - start;
                afterValue();
            }
            pos = end + 1;
        } else if (c == ':' && (expected & E_COLON) != 0) {
            expected = E_VALUE;
            ++pos;
        } else if ((c == '-' || (c >= '0' && c <= '9')) && (expected & E_VALUE) != 0) {
            uint64_t end = pos;
            bool real = false;
            // The token runs to a blank, comma or closing bracket; any other character stays in
            // the token and makes the conversion below fail. A '.', 'e' or 'E' anywhere in it
            // marks the number as real.
            while (end < length && text[end] != '\0' && !IsBlank(text[end]) && text[end] != ',' && text[end] != ']' &&
                   text[end] != '}') {
                if (text[end] == '.' || text[end] == 'e' || text[end] == 'E') real = true;
                ++end;
            }
            XelJsonNode* node = newNode(real ? XEL_JSON_REAL : XEL_JSON_INTEGER);
            if (node == nullptr) return fail(XEL_E_JSON_NOMEM);
            uint64_t i = pos;
            bool negative = false;
            // A '-' with no digits after it fails in the integer branch.
            if (text[i] == '-' || text[i] == '+') negative = text[i++] == '-';
            if (!real) {
                // Accumulated as a magnitude so that the lowest value still fits.
                uint64_t magnitude = 0;
                // Negatives may reach 2^63 and others only 2^63-1, so -9223372036854775808 parses
                // and 9223372036854775808 fails.
                const uint64_t bound = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
                if (i == end) return fail(XEL_E_JSON_INTEGER);
                for (; i < end; ++i) {
                    if (text[i] < '0' || text[i] > '9') return fail(XEL_E_JSON_INTEGER);
                    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
                    // Rejects a digit before magnitude*10+digit could pass the bound. Example: for
                    // a positive number with magnitude 922337203685477580, digit 7 gives
                    // (bound-7)/10 = 922337203685477580 and passes, while digit 8 gives ...579 and
                    // fails.
                    if (magnitude > (bound - digit) / 10) return fail(XEL_E_JSON_INTEGER);
                    magnitude = magnitude * 10 + digit;
                }
                // The unsigned negation of 2^63 is 2^63 itself, which converts to INT64_MIN in
                // two's complement.
                node->value.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
            } else {
                // Built in float: integer digits first, then fraction digits each scaled by a
                // falling power of ten, then the exponent by repeated multiply or divide. Example:
                // 1.5e2 goes 1, then 1.5, then 150.
                float v = 0.0f;
                for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10.0f + static_cast<float>(text[i] - '0');
                if (i < end && text[i] == '.') {
                    float scale = 0.1f;
                    for (++i; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
                        v += static_cast<float>(text[i] - '0') * scale;
                        scale /= 10.0f;
                    }
                }
                if (i < end && (text[i] == 'e' || text[i] == 'E')) {
                    ++i;
                    bool negExp = false;
                    if (i < end && (text[i] == '-' || text[i] == '+')) negExp = text[i++] == '-';
                    int exp = 0;
                    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
                        // Digits are still read once the exponent reaches 1000 but no longer
                        // added, so the largest exponent is 999*10+9 = 9999 and the scaling loop
                        // runs at most that many times.
                        if (exp < 1000) exp = exp * 10 + (text[i] - '0');
                    }
                    for (int k = 0; k < exp; ++k) v = negExp ? v / 10.0f : v * 10.0f;
                }
                // Characters left over, as in "1.2.3" or "1e5x", make the token an invalid number.
                if (i != end) return fail(XEL_E_JSON_NUMBER);
                node->value.real = negative ? -v : v;
            }
            pos = end;
            afterValue();
        } else if ((c == 'n' || c == 't' || c == 'f') && (expected & E_VALUE) != 0) {
            // Only the word's own letters are compared, so for "nullx" the 'x' is left to the next
            // loop step, where it is rejected as unexpected. Too few characters left, as in a
            // trailing "nu", fails as a bad literal.
            static const struct {
                const char* word;
                int32_t type;
                int64_t value;
            } kWords[] = {{"null", XEL_JSON_NULL, 0}, {"true", XEL_JSON_BOOL, 1}, {"false", XEL_JSON_BOOL, 0}};
            bool matched = false;
            for (const auto& w : kWords) {
                size_t n = strlen(w.word);
                if (length - pos >= n && strncmp(text + pos, w.word, n) == 0) {
                    XelJsonNode* node = newNode(w.type);
                    if (node == nullptr) return fail(XEL_E_JSON_NOMEM);
                    // Null goes through the boolean slot too and stores 0 there.
                    node->value.boolean = w.value;
                    pos += n;
                    matched = true;
                    break;
                }
            }
            if (!matched) return fail(XEL_E_JSON_LITERAL);
            afterValue();
        } else if (c == ',' && (expected & E_COMMA) != 0) {
            // After a comma an object expects its next name and an array its next value.
            expected = (current->type == XEL_JSON_OBJECT ? E_NAME : E_VALUE) | E_CLOSE;
            ++pos;
        } else {
            return fail(XEL_E_JSON_UNEXPECTED);
        }
    }
    // A container still open at the end is reported as unclosed; text holding only blanks is
    // reported as empty.
    if (current != nullptr) return fail(XEL_E_JSON_UNCLOSED);
    if (root == nullptr) return fail(XEL_E_JSON_EMPTY);
    m_pRoot = root;
    return root;
}

// Relation 0 is the parent, 1 the next sibling and 2 the first child; any other number yields
// null.
const XelJsonNode* CXelJson::GetRelative(const XelJsonNode* node, int relation) {
    if (node == nullptr) return nullptr;
    switch (relation) {
        case 0: return node->parent;
        case 1: return node->next;
        case 2: return node->child;
        default: return nullptr;
    }
}

// Unlike the other getters, a null node throws through XelThrow instead of returning a code.
int32_t CXelJson::GetType(const XelJsonNode* node) {
    if (node == nullptr) XelThrow(XEL_E_JSON_ARG, 0, nullptr);
    return node->type;
}

// Walks a dotted path one segment at a time from start, or from the root, comparing raw,
// still-escaped names case-insensitively; the first match wins. Example: "a.B" finds the root's
// member "A", then member "b" inside it. Array items have no name, so a path cannot step into
// them.
int32_t CXelJson::FindMember(const XelJsonNode** out, const char* path, const XelJsonNode* start) const {
    if (out == nullptr || path == nullptr) return XEL_E_JSON_ARG;
    *out = nullptr;
    const XelJsonNode* node = start != nullptr ? start : m_pRoot;
    if (node == nullptr) return XEL_E_JSON_ARG;
    const char* p = path;
    for (;;) {
        const char* dot = strchr(p, '.');
        size_t n = dot == nullptr ? strlen(p) : static_cast<size_t>(dot - p);
        const XelJsonNode* found = nullptr;
        for (const XelJsonNode* c = node->child; c != nullptr; c = c->next) {
            if (c->name != nullptr && c->nameLength == n && strncasecmp(c->name, p, n) == 0) {
                found = c;
                break;
            }
        }
        if (found == nullptr) return XEL_E_JSON_NOT_FOUND;
        if (dot == nullptr) {
            *out = found;
            return 0;
        }
        node = found;
        p = dot + 1;
    }
}

int32_t UnescapeString(CXelString8& out, const char* raw, uint64_t length, unsigned flags) {
    out.Empty();
    const bool strict = (flags & XEL_JSON_STRICT) != 0;
    for (uint64_t i = 0; i < length; ++i) {
        char c = raw[i];
        if (c != '\\' || i + 1 >= length) {
            out.AppendChar(c);
            continue;
        }
        char e = raw[i + 1];
        const char* simple = strchr("\"/\\bfnrt", e);
        // Testing e != '\0' is needed because strchr also finds its own string's terminator.
        if (e != '\0' && simple != nullptr) {
            // Parallel to the escape letters: the index of e in that list picks the output
            // character.
            static const char kOut[] = "\"/\\\b\f\n\r\t";
            out.AppendChar(kOut[simple - "\"/\\bfnrt"]);
            ++i;
            continue;
        }
        if (e == 'u') {
            unsigned cp = 0;
            // All four hex digits must lie before length; the last one is at i+5.
            bool ok = i + 5 < length;
            for (uint64_t k = i + 2; ok && k < i + 6; ++k) {
                char h = raw[k];
                int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                if (v < 0) ok = false;
                cp = cp * 16 + static_cast<unsigned>(v < 0 ? 0 : v);
            }
            if (ok) {
                if (cp < 0x80) {
                    out.AppendChar(static_cast<char>(cp));
                } else if (cp < 0x800) {
                    out.AppendChar(static_cast<char>(0xC0 | (cp >> 6)));
                    out.AppendChar(static_cast<char>(0x80 | (cp & 0x3F)));
                } else {
                    out.AppendChar(static_cast<char>(0xE0 | (cp >> 12)));
                    out.AppendChar(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                    out.AppendChar(static_cast<char>(0x80 | (cp & 0x3F)));
                }
                i += 5;
                continue;
            }
            // Strict mode stops at the first bad escape and leaves `out` with the text decoded so
            // far.
            if (strict) return XEL_E_JSON_UESCAPE;
        } else if (strict) {
            return XEL_E_JSON_ESCAPE;
        }
        out.AppendChar(c);  // kept as written: the next character follows on its own
    }
    return 0;
}

// Always lenient (flags 0). A node without a name, such as an array item or the root, gives an
// empty string and 0.
int32_t CXelJson::GetNameText(const XelJsonNode* node, CXelString8& out) {
    out.Empty();
    if (node == nullptr) return XEL_E_JSON_NULL;
    return UnescapeString(out, node->name, node->name == nullptr ? 0 : node->nameLength, 0);
}

// Only strings, integers, booleans and reals have text; null, object and array return the type
// error. Booleans print as 1 or 0 and reals through %f, so 2.5 becomes 2.500000. With
// XEL_JSON_UNSIGNED and a 64-bit long, -1 prints as 18446744073709551615.
int32_t CXelJson::GetValueText(const XelJsonNode* node, CXelString8& out, unsigned flags) {
    out.Empty();
    if (node == nullptr) return XEL_E_JSON_NULL;
    switch (node->type) {
        case XEL_JSON_STRING: return UnescapeString(out, node->value.str.text, node->value.str.length, flags);
        case XEL_JSON_INTEGER:
            if ((flags & XEL_JSON_UNSIGNED) != 0) {
                out.Format("%lu", static_cast<unsigned long>(node->value.integer));
            } else {
                out.Format("%ld", static_cast<long>(node->value.integer));
            }
            return 0;
        case XEL_JSON_BOOL: out.Format("%ld", static_cast<long>(node->value.boolean)); return 0;
        case XEL_JSON_REAL: out.Format("%f", static_cast<double>(node->value.real)); return 0;
        default: return XEL_E_JSON_TYPE;
    }
}

// *length gets the full size needed, terminator included, even on error or when the text is cut.
// Example: for "12345" with capacity 4, "123" is copied, *length is set to 6 and XEL_E_JSON_SMALL
// is returned.
int32_t CXelJson::GetValueText(const XelJsonNode* node, char* buffer, uint64_t capacity, uint64_t* length,
                               unsigned flags) {
    if (buffer == nullptr || capacity == 0) return XEL_E_JSON_ARG;
    CXelString8 s;
    int32_t rc = GetValueText(node, s, flags);
    uint64_t n = static_cast<uint64_t>(s.GetLength());
    if (length != nullptr) *length = n + 1;
    if (rc != 0) {
        buffer[0] = '\0';
        return rc;
    }
    if (n + 1 > capacity) {
        memcpy(buffer, s.c_str(), capacity - 1);
        buffer[capacity - 1] = '\0';
        return XEL_E_JSON_SMALL;
    }
    memcpy(buffer, s.c_str(), n + 1);
    return 0;
}

// Gives the name bytes exactly as they appear in the source, escapes included.
int32_t CXelJson::GetRawName(const XelJsonNode* node, CXelString8& out) {
    out.Empty();
    if (node == nullptr) return XEL_E_JSON_NULL;
    out.AssignBytes(node->name, node->name == nullptr ? 0 : static_cast<int64_t>(node->nameLength));
    return 0;
}

int32_t CXelJson::GetRawString(const XelJsonNode* node, CXelString8& out) {
    out.Empty();
    if (node == nullptr) return XEL_E_JSON_NULL;
    if (node->type != XEL_JSON_STRING) return XEL_E_JSON_TYPE;
    out.AssignBytes(node->value.str.text, static_cast<int64_t>(node->value.str.length));
    return 0;
}

// A string goes through ParseNumber64 on at most its first 31 characters and its result is used as
// is, so that path always returns 0.
int32_t CXelJson::GetInt64(int64_t* out, const XelJsonNode* node) {
    if (out == nullptr) return XEL_E_JSON_ARG;
    *out = 0;
    if (node == nullptr || node->type == XEL_JSON_NULL) return XEL_E_JSON_NULL;
    switch (node->type) {
        case XEL_JSON_STRING: {
            char digits[kMaxNumberText + 1];
            uint64_t n = node->value.str.length < kMaxNumberText ? node->value.str.length : kMaxNumberText;
            memcpy(digits, node->value.str.text, n);
            digits[n] = '\0';
            *out = ParseNumber64(digits);
            return 0;
        }
        case XEL_JSON_INTEGER: *out = node->value.integer; return 0;
        case XEL_JSON_BOOL: *out = node->value.boolean; return 0;
        case XEL_JSON_REAL: {
            // Truncated; values beyond 64 bits (an exponent can reach infinity) saturate.
            float v = node->value.real;
            // NaN is the only value unequal to itself and maps to 0. The bound is 2^63, exact in
            // float, so values at or past it saturate before the cast could overflow.
            if (v != v) {
                *out = 0;
            } else if (v >= 9.2233720368547758e18f) {
                *out = INT64_MAX;
            } else if (v <= -9.2233720368547758e18f) {
                *out = INT64_MIN;
            } else {
                *out = static_cast<int64_t>(v);
            }
            return 0;
        }
        default: return XEL_E_JSON_TYPE;
    }
}

// The 64-bit result is narrowed by a plain cast. The range check applies only to integer nodes and
// accepts INT32_MIN through UINT32_MAX; rc == 0 ensures node is non-null before its type is read.
int32_t CXelJson::GetInt32(int32_t* out, const XelJsonNode* node) {
    if (out == nullptr) return XEL_E_JSON_ARG;
    int64_t v = 0;
    int32_t rc = GetInt64(&v, node);
    *out = static_cast<int32_t>(v);
    if (rc == 0 && node->type == XEL_JSON_INTEGER && (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX))) {
        return XEL_E_JSON_RANGE;
    }
    return rc;
}

// Only real nodes are read; an integer node gives the type error rather than a conversion.
int32_t CXelJson::GetFloat(float* out, const XelJsonNode* node) {
    if (out == nullptr) return XEL_E_JSON_ARG;
    *out = 0.0f;
    if (node == nullptr) return XEL_E_JSON_NULL;
    if (node->type != XEL_JSON_REAL) return XEL_E_JSON_TYPE;
    *out = node->value.real;
    return 0;
}

// Lenient unescaping; on any failure `out` is left empty.
int32_t CXelJson::GetString(CXelString8& out, const char* path, const XelJsonNode* start) const {
    out.Empty();
    const XelJsonNode* node = nullptr;
    int32_t rc = FindMember(&node, path, start);
    if (rc != 0) return rc;
    rc = GetValueText(node, out);
    if (rc != 0) out.Empty();
    return rc;
}

// On a lookup failure *out is set to 0 when given; otherwise GetInt32's conversion and range rules
// apply.
int32_t CXelJson::GetInt(int32_t* out, const char* path, const XelJsonNode* start) const {
    const XelJsonNode* node = nullptr;
    int32_t rc = FindMember(&node, path, start);
    if (rc != 0) {
        if (out != nullptr) *out = 0;
        return rc;
    }
    return GetInt32(out, node);
}

// Same pattern as GetInt, without narrowing.
int32_t CXelJson::GetInt64ByPath(int64_t* out, const char* path, const XelJsonNode* start) const {
    const XelJsonNode* node = nullptr;
    int32_t rc = FindMember(&node, path, start);
    if (rc != 0) {
        if (out != nullptr) *out = 0;
        return rc;
    }
    return GetInt64(out, node);
}

// ---- escaping ----

void EscapeJsonText(CXelString8& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.c_str());
    const int64_t n = text.GetLength();
    // True for a continuation byte (10xxxxxx); the bound check keeps a lead byte at the end from
    // reading past the string.
    auto cont = [&](int64_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
    CXelString8 out;
    bool changed = false;
    for (int64_t i = 0; i < n;) {
        unsigned char c = s[i];
        const char* simple = c != 0 ? strchr("\b\t\n\f\r\"/\\", c) : nullptr;
        if (simple != nullptr) {
            static const char kLetters[] = "btnfr\"/\\";
            out.AppendChar('\\');
            out.AppendChar(kLetters[simple - "\b\t\n\f\r\"/\\"]);
            changed = true;
            ++i;
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\u%04x", c);
            out.Append(buf);
            changed = true;
            ++i;
        } else if (c < 0x80) {
            out.AppendChar(static_cast<char>(c));
            ++i;
        } else {
            // The lead byte sets how many continuation bytes must follow: 0xC0-0xDF one, 0xE0-0xEF
            // two, 0xF0-0xF7 three. Bytes 0x80-0xBF and 0xF8-0xFF cannot start a sequence.
            int need = (c >= 0xC0 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2 : (c >= 0xF0 && c <= 0xF7) ? 3 : -1;
            bool ok = need > 0;
            for (int k = 1; ok && k <= need; ++k) ok = cont(i + k);
            if (ok && c == 0xED && s[i + 1] >= 0xA0) ok = false;  // an encoded surrogate
            if (ok) {
                out.AppendBytes(reinterpret_cast<const char*>(s + i), need + 1);
                i += need + 1;
            } else {
                char buf[8];
                // Example: a lone 0xFF becomes U8+FF. Only the first byte of a bad sequence is
                // replaced here; each following byte is examined on its own.
                snprintf(buf, sizeof(buf), "U8+%02X", c);
                out.Append(buf);
                changed = true;
                ++i;
            }
        }
    }
    if (changed) text.Swap(out);
}

// ---- writer ----

CXelJsonEx::~CXelJsonEx() {
    try {
        Finish();
    } catch (CXelException& ex) {
        XelErrorInfo::Free(ex.m_pInfo);  // a destructor cannot report a failed write
    }
}

// Read-only opens with XEL_FILE_READ, otherwise the file is created. XEL_JSON_OPEN_OBJECT writes
// the opening '{' at once as the unnamed top container.
void CXelJsonEx::Open(const char* path, unsigned openFlags) {
    m_file.Open(path, (openFlags & XEL_JSON_OPEN_READONLY) != 0 ? XEL_FILE_READ : XEL_FILE_CREATE);
    if ((openFlags & XEL_JSON_OPEN_OBJECT) != 0) WriteToken(nullptr, XEL_TOKEN_OPEN_OBJECT);
}

// Memory mode takes precedence over the file; with neither, output is dropped. Lengths of zero or
// less emit nothing.
void CXelJsonEx::Emit(const char* text, int64_t length) {
    if (length <= 0) return;
    if ((m_nFlags & XEL_JSON_TO_MEMORY) != 0) {
        m_text.AppendBytes(text, length);
    } else if (m_file.IsOpen()) {
        m_file.Write(text, length);
    }
}

// For every token after the first: a comma unless the previous token opened a container or this
// one closes, then CR LF unless breaks are off or one was just written. Closing pops the stack
// before indenting, so a bracket lines up with its opener. Example: at level 0 with two containers
// open, a value gets two tabs and the inner closing bracket gets one.
void CXelJsonEx::Separate(bool closing, bool indent) {
    if (m_nState != 0) {
        if (m_nState != 1 && !closing) Emit(",", 1);
        if ((m_nFlags & XEL_JSON_NO_BREAKS) == 0 && !m_bLineEnded) Emit("\r\n", 2);
    }
    m_bLineEnded = false;
    if (closing && !m_stack.IsEmpty()) m_stack = m_stack.Left(m_stack.GetLength() - 1);
    if (indent && (m_nFlags & XEL_JSON_NO_INDENT) == 0) {
        // A value inside one open container at base level 0 is indented by one tab.
        int64_t tabs = m_nLevel + m_stack.GetLength();
        for (int64_t i = 0; i < tabs; ++i) Emit("\t", 1);
    }
}

// Bit 0x10 of kind opens, bit 0x20 closes, and bit 1 picks object over array. Value text is
// written verbatim, so callers pass already formatted tokens. A close with nothing open is
// ignored.
void CXelJsonEx::WriteToken(const char* text, int kind) {
    const bool closing = (kind & 0x20) != 0;
    const bool opening = (kind & 0x10) != 0;
    if (closing && m_stack.IsEmpty()) return;  // nothing open to close
    if (m_nState == 0) {
        // A document starts at base level 0 or with its own unnamed top container.
        m_bDocument = m_nLevel == 0 || (opening && (text == nullptr || *text == '\0'));
    }
    Separate(closing, true);
    if (closing) {
        Emit((kind & 1) != 0 ? "}" : "]", 1);
        m_nState = 3;
        // Only when the outermost container of a whole document closes; m_bLineEnded then stops
        // Separate from adding a second break.
        if (m_stack.IsEmpty() && m_bDocument && (m_nFlags & XEL_JSON_NO_BREAKS) == 0) {
            Emit("\r\n", 2);  // the document's last line ends like every other
            m_bLineEnded = true;
        }
        return;
    }
    if (opening) {
        // An opener's text is its member name, quoted but not escaped; WriteTokenEscaped escapes
        // it first.
        if (text != nullptr && *text != '\0') {
            Emit("\"", 1);
            Emit(text, static_cast<int64_t>(strlen(text)));
            Emit("\":", 2);
        }
        Emit((kind & 1) != 0 ? "{" : "[", 1);
        m_stack.AppendChar((kind & 1) != 0 ? '\1' : '\0');
        m_nState = 1;
        return;
    }
    if (text != nullptr) Emit(text, static_cast<int64_t>(strlen(text)));
    m_nState = 2;
}

// EscapeJsonText also escapes quotes, so it suits a bare name, not text that already carries its
// own quotes.
void CXelJsonEx::WriteTokenEscaped(const char* name, int kind) {
    CXelString8 escaped(name);
    EscapeJsonText(escaped);
    WriteToken(escaped.c_str(), kind);
}

// Closes the innermost container with the bracket matching how it was opened.
void CXelJsonEx::EndObject() {
    if (m_stack.IsEmpty()) return;
    WriteToken(nullptr, m_stack[m_stack.GetLength() - 1] != 0 ? XEL_TOKEN_CLOSE_OBJECT : XEL_TOKEN_CLOSE_ARRAY);
}

// Gets the usual comma and line break but no indentation. A negative length means NUL-terminated,
// and a null text with it writes nothing.
void CXelJsonEx::WriteRaw(const char* text, int64_t length) {
    if (m_nState == 0) m_bDocument = m_nLevel == 0;
    Separate(false, false);
    Emit(text, length < 0 ? static_cast<int64_t>(strlen(text == nullptr ? "" : text)) : length);
    m_nState = 2;
}

// Clearing the stack forgets open containers without writing their brackets; Finish closes them
// first.
void CXelJsonEx::CloseOutput() {
    m_file.Close();
    m_stack.Empty();
}

void CXelJsonEx::Finish() {
    while (!m_stack.IsEmpty()) EndObject();
    CloseOutput();
}

// Builds the "name": prefix. With no name, `always` chooses between nothing and an empty name; the
// array writers pass true, so an unnamed array is written as "":[...].
CXelString8 CXelJsonEx::NamePart(const char* name, bool escape, bool always) const {
    CXelString8 part;
    if (name == nullptr || *name == '\0') {
        if (always) part.Assign("\"\":");
        return part;
    }
    CXelString8 n(name);
    if (escape) EscapeJsonText(n);
    part.Format("\"%s\":", n.c_str());
    return part;
}

// Neither the name nor the text is escaped, so both must already be valid inside quotes.
void CXelJsonEx::WriteStringRaw(const char* name, const char* text) {
    CXelString8 token = NamePart(name, false, false);
    token.AppendChar('"');
    token.Append(text == nullptr ? "" : text);
    token.AppendChar('"');
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

// Always escapes both the name and the value, unlike the writers with an `escape` flag.
void CXelJsonEx::WriteString(const char* name, const char* text) {
    CXelString8 value(text);
    EscapeJsonText(value);
    CXelString8 token = NamePart(name, true, false);
    token.AppendChar('"');
    token.Append(value);
    token.AppendChar('"');
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

void CXelJsonEx::WriteBool(const char* name, bool value, bool escape) {
    CXelString8 token = NamePart(name, escape, false);
    token.Append(value ? "true" : "false");
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

void CXelJsonEx::WriteInt(const char* name, int32_t value, bool escape) {
    CXelString8 token = NamePart(name, escape, false);
    token.AppendFormatWithSeparator("", "%d", value);
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

void CXelJsonEx::WriteInt64(const char* name, int64_t value, bool escape) {
    CXelString8 token = NamePart(name, escape, false);
    token.AppendFormatWithSeparator("", "%ld", static_cast<long>(value));
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

void CXelJsonEx::WriteNull(const char* name, bool escape) {
    CXelString8 token = NamePart(name, escape, false);
    token.Append("null");
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

// A null list or null item throws XEL_E_JSON_ITEM with that item's index before anything is
// written for this call; a count of 0 writes [] and never reads items.
void CXelJsonEx::WriteStringArray(const char* name, const char* const* items, int32_t count, bool escape) {
    CXelString8 token = NamePart(name, escape, true);
    token.AppendChar('[');
    for (int32_t i = 0; i < count; ++i) {
        if (items == nullptr || items[i] == nullptr) XelThrow(XEL_E_JSON_ITEM, static_cast<uint32_t>(i), nullptr);
        CXelString8 item(items[i]);
        if (escape) EscapeJsonText(item);
        if (i != 0) token.AppendChar(',');
        token.AppendChar('"');
        token.Append(item);
        token.AppendChar('"');
    }
    token.AppendChar(']');
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

void CXelJsonEx::WriteBoolArray(const char* name, const uint8_t* values, int32_t count, bool escape) {
    CXelString8 token = NamePart(name, escape, true);
    token.AppendChar('[');
    for (int32_t i = 0; i < count; ++i) {
        if (i != 0) token.AppendChar(',');
        token.Append(values[i] != 0 ? "true" : "false");
    }
    token.AppendChar(']');
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

// Each value is printed through a cast to int, so 4294967295 appears as -1 where int is 32 bits.
void CXelJsonEx::WriteIntArray(const char* name, const uint32_t* values, int32_t count, bool escape) {
    CXelString8 token = NamePart(name, escape, true);
    token.AppendChar('[');
    for (int32_t i = 0; i < count; ++i) {
        token.AppendFormatWithSeparator(i != 0 ? "," : "", "%d", static_cast<int>(values[i]));
    }
    token.AppendChar(']');
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

void CXelJsonEx::WriteInt64Array(const char* name, const int64_t* values, int32_t count, bool escape) {
    CXelString8 token = NamePart(name, escape, true);
    token.AppendChar('[');
    for (int32_t i = 0; i < count; ++i) {
        token.AppendFormatWithSeparator(i != 0 ? "," : "", "%ld", static_cast<long>(values[i]));
    }
    token.AppendChar(']');
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}

// The data follows the name unchanged; a negative length means NUL-terminated.
void CXelJsonEx::WriteRawValue(const char* name, const char* data, int64_t length, bool escape) {
    CXelString8 token = NamePart(name, escape, false);
    token.AppendBytes(data, length < 0 ? static_cast<int64_t>(strlen(data == nullptr ? "" : data)) : length);
    WriteToken(token.c_str(), XEL_TOKEN_VALUE);
}
