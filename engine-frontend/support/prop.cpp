/*
 * Reads a properties or INI-style text file into lookup tables through a chain driven by Parse:
 * ByteSource, LineReader with LineBuffer, then Parser. ByteSource yields bytes, either descrambled
 * after a header or plain with UTF-16 turned into UTF-8. LineReader turns line endings and
 * optional backslash continuations into logical lines. Parser files each value under "section.key"
 * and also keeps per-section key lists and a comma-split list per value. All texts and lists live
 * in the PropFile's arenas, so every pointer a getter returns is owned by the PropFile until
 * Prop_Close.
 */
#include "engine-frontend/support/prop.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/file_ops.h"
#include "engine-frontend/support/index.h"
#include "engine-frontend/support/scd_format.h"
#include "engine-frontend/support/text.h"

namespace oxa {

namespace {

constexpr uint32_t kBlockSize = 1024;
constexpr int kArenaChunk = 1024;
constexpr int kLineStart = 512;

enum class Encoding { kBytes, kUtf16Le, kUtf16Be };

// Delivers the file's text byte by byte: plain (with UTF-16 turned into
// UTF-8) or descrambled.
class ByteSource {
public:
    ByteSource(FileHandle h, uint32_t flags, bool scrambled) : m_h(h), m_flags(flags), m_scrambled(scrambled) {}

    // Must run before Next. The header is read fully unless the file ends first, and
    // ScdHeader_Check judges what arrived. The counter starts at the header size and grows by each
    // block's length, so it tells Scd_Descramble where each block sits in the file.
    uint32_t Start() {
        if (!m_scrambled) {
            return kOk;
        }
        uint8_t header[kScdHeaderSize];
        size_t got = 0;
        while (got < kScdHeaderSize) {
            uint32_t n = 0;
            const uint32_t rc = Fs_Read(m_h, header + got, static_cast<uint32_t>(kScdHeaderSize - got), &n);
            if (rc != kOk) {
                return rc;
            }
            if (n == 0) {
                break;
            }
            got += n;
        }
        const uint32_t rc = ScdHeader_Check(header, got);
        if (rc != kOk) {
            return rc;
        }
        std::memcpy(m_table, header + kScdTableOffset, kScdTableSize);
        m_counter = kScdHeaderSize;
        return kOk;
    }

    uint32_t Next(uint8_t* out) {
        if (m_first) {
            // The first block decides the encoding, and may queue a mark.
            const uint32_t rc = Refill();
            if (rc != kOk) {
                return rc;
            }
        }
        // Bytes queued by an earlier UTF-16 unit or by DetectEncoding are drained before anything
        // new is read.
        if (m_queuePos < m_queueLen) {
            *out = m_queue[m_queuePos++];
            return kOk;
        }
        if (m_encoding == Encoding::kBytes) {
            return Raw(out);
        }
        uint8_t b1 = 0;
        uint8_t b2 = 0;
        uint32_t rc = Raw(&b1);
        if (rc != kOk) {
            return rc;
        }
        rc = Raw(&b2);
        if (rc != kOk) {
            return rc;  // an odd last byte is no character
        }
        // Each 16-bit unit is encoded to UTF-8 on its own, and bytes after the first wait in the
        // queue; a unit that Utf8_EncodeChar refuses becomes '?'.
        const uint32_t unit = m_encoding == Encoding::kUtf16Le ? (b1 | b2 << 8) : (b1 << 8 | b2);
        int n = Utf8_EncodeChar(m_queue, unit, sizeof m_queue);
        if (n < 0) {
            m_queue[0] = '?';
            n = 1;
        }
        m_queueLen = n;
        m_queuePos = 1;
        *out = m_queue[0];
        return kOk;
    }

private:
    uint32_t Raw(uint8_t* out) {
        if (m_pos >= m_len) {
            const uint32_t rc = Refill();
            if (rc != kOk) {
                return rc;
            }
        }
        *out = m_block[m_pos++];
        return kOk;
    }

    uint32_t Refill() {
        if (m_eof) {
            return kErrEndOfFile;
        }
        uint64_t position = 0;
        // The limit applies to every scrambled file, and plain files lift it with
        // kPropNoSizeLimit. It is checked once per 1024-byte block, so reading stops at the first
        // block start at or past kPropReadLimit; if Fs_Tell fails, no limit applies.
        const bool unlimited = !m_scrambled && (m_flags & kPropNoSizeLimit) != 0;
        if (Fs_Tell(m_h, &position) == kOk && position >= kPropReadLimit && !unlimited) {
            m_eof = true;
            return kErrEndOfFile;
        }
        uint32_t n = 0;
        const uint32_t rc = Fs_Read(m_h, m_block, kBlockSize, &n);
        if (rc != kOk) {
            return rc;
        }
        if (n == 0) {
            m_eof = true;
            return kErrEndOfFile;
        }
        // Only the first block of a plain file picks the encoding; scrambled text is always read
        // as bytes.
        if (m_scrambled) {
            Scd_Descramble(m_table, m_counter, m_block, n);
            m_counter += n;
        } else if (m_first) {
            DetectEncoding(n);
        }
        m_first = false;
        m_len = n;
        m_pos = 0;
        return kOk;
    }

    // A byte-order mark sets the order, and its own unit is then read as text. Without one, a
    // nonzero byte followed by a zero byte means little-endian, and the reverse means big-endian.
    // For these guesses the three UTF-8 mark bytes are queued, so the first line starts with what
    // Parser::Line takes as a UTF-8 mark.
    void DetectEncoding(uint32_t n) {
        static const uint8_t kMark[] = {0xEF, 0xBB, 0xBF};
        const uint8_t* b = m_block;
        bool addMark = false;
        if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
            m_encoding = Encoding::kUtf16Le;
        } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
            m_encoding = Encoding::kUtf16Be;
        } else if (n >= 4 && b[0] != 0 && b[1] == 0) {
            m_encoding = Encoding::kUtf16Le;
            addMark = true;
        } else if (n >= 4 && b[0] == 0 && b[1] != 0) {
            m_encoding = Encoding::kUtf16Be;
            addMark = true;
        }
        if (addMark) {
            std::memcpy(m_queue, kMark, sizeof kMark);
            m_queueLen = sizeof kMark;
            m_queuePos = 0;
        }
    }

    FileHandle m_h;
    uint32_t m_flags;
    bool m_scrambled;
    bool m_first = true;
    bool m_eof = false;
    Encoding m_encoding = Encoding::kBytes;
    uint8_t m_block[kBlockSize];
    uint32_t m_len = 0;
    uint32_t m_pos = 0;
    uint8_t m_table[kScdTableSize] = {};
    uint64_t m_counter = 0;
    uint8_t m_queue[6];
    int m_queueLen = 0;
    int m_queuePos = 0;
};

// A line in a growing buffer of at most kPropLineMax bytes.
class LineBuffer {
public:
    ~LineBuffer() { std::free(m_data); }
    // Capacity starts at kLineStart and doubles, with one byte over cap allocated so Terminated
    // can always add the terminator; a push once kPropLineMax bytes are held fails with
    // kErrLineTooLong.
    uint32_t Push(uint8_t c) {
        if (m_len >= kPropLineMax) {
            return kErrLineTooLong;
        }
        if (m_len + 1 >= m_cap) {
            const int cap = m_cap == 0 ? kLineStart : m_cap * 2;
            auto* grown = static_cast<char*>(std::realloc(m_data, static_cast<size_t>(cap) + 1));
            if (grown == nullptr) {
                return kErrNoMemory;
            }
            m_data = grown;
            m_cap = cap;
        }
        m_data[m_len++] = static_cast<char>(c);
        return kOk;
    }
    void CutTo(int len) { m_len = len; }
    int Length() const { return m_len; }
    void Clear() { m_len = 0; }
    // A line that never allocated gets storage through a throwaway Push, so the caller receives ""
    // rather than NULL; NULL comes back only if that allocation fails.
    char* Terminated() {
        if (m_data == nullptr && Push(0) == kOk) {
            m_len = 0;
        }
        if (m_data != nullptr) {
            m_data[m_len] = '\0';
        }
        return m_data;
    }

private:
    char* m_data = nullptr;
    int m_len = 0;
    int m_cap = 0;
};

class LineReader {
public:
    LineReader(ByteSource& src, uint32_t flags) : m_src(src), m_flags(flags) {}

    // kOk with a line (possibly empty), kErrEndOfFile, or a failure.
    uint32_t Read(LineBuffer& line) {
        line.Clear();
        bool pending = false;
        int contPos = 0;
        for (;;) {
            uint8_t c = 0;
            const uint32_t rc = m_src.Next(&c);
            if (rc == kErrEndOfFile) {
                // A partial last line is still returned, and only an empty remainder reports end
                // of file; a backslash still pending here is dropped.
                return line.Length() > 0 ? kOk : kErrEndOfFile;
            }
            if (rc != kOk) {
                return rc;
            }
            // CR LF counts as one break, and m_lastCr survives across calls, so the LF is skipped
            // even when it opens the next Read; a lone CR or LF also ends a line.
            if (m_lastCr && c == '\n') {
                m_lastCr = false;
                continue;
            }
            m_lastCr = c == '\r';
            uint32_t st = kOk;
            if (c == '\n' || c == '\r') {
                if (!pending) {
                    return kOk;
                }
                // A continued line: the backslash and the blanks after it become one line break.
                line.CutTo(contPos);
                st = line.Push('\n');
                pending = false;
            } else if ((m_flags & kPropContinuation) != 0 && !pending && c == '\\') {
                pending = true;
                contPos = line.Length();
            } else {
                if (pending && c != ' ' && c != '\t') {
                    pending = false;  // not a continuation after all; the backslash is dropped
                }
                st = line.Push(c);
            }
            if (st != kOk) {
                return st;
            }
        }
    }

private:
    ByteSource& m_src;
    uint32_t m_flags;
    bool m_lastCr = false;
};

bool Valid(const PropFile* pf) { return pf != nullptr && pf->tag == kPropTag; }

void LowerAscii(char* s) {
    for (; *s != '\0'; ++s) {
        *s = static_cast<char>(Char_Fold(static_cast<unsigned char>(*s)));
    }
}

// "section.key", lower-cased under the INI-style flag; the caller frees it.
char* CompositeKey(const char* section, const char* key, uint32_t flags) {
    // A NULL section counts as empty, giving ".key" for keys before any header. Folding covers the
    // whole composite both when storing and when looking up, so INI-style lookups ignore case as
    // far as Char_Fold does.
    const int sl = section != nullptr ? Str_Length(section) : 0;
    const int kl = Str_Length(key);
    auto* out = static_cast<char*>(Mem_Alloc(sl + kl + 2));
    if (out == nullptr) {
        return nullptr;
    }
    Mem_Copy(out, section != nullptr ? section : "", sl);
    out[sl] = '.';
    Mem_Copy(out + sl + 1, key, kl + 1);
    if (flags & kPropIniStyle) {
        LowerAscii(out);
    }
    return out;
}

// Adds the bytes and a terminator to the arena's current object, then finishes it and returns what
// Arena_Finish gives.
char* StoreText(Arena* a, const char* text, int len) {
    if (Arena_AppendBytes(a, text, len) == nullptr || Arena_AppendByte(a, 0) == nullptr) {
        return nullptr;
    }
    return static_cast<char*>(Arena_Finish(a));
}

class Parser {
public:
    explicit Parser(PropFile* pf) : m_pf(pf) {}

    // Blanks are stripped from both ends, and only on the first line does a leading EF BB BF set
    // pf->utf8 and get skipped.
    uint32_t Line(char* raw) {
        char* line = Str_SkipBlanks(raw);
        int len = Str_TrimRight(line);
        if (m_lineIndex++ == 0 && len > 2 && static_cast<unsigned char>(line[0]) == 0xEF &&
            static_cast<unsigned char>(line[1]) == 0xBB && static_cast<unsigned char>(line[2]) == 0xBF) {
            m_pf->utf8 = 1;
            line += 3;
            len -= 3;
        }
        // Blank lines and lines opening with the comment character (';' for INI style, '#'
        // otherwise) are skipped; the same character later in a line stays in the text.
        if (len == 0 || line[0] == m_pf->comment) {
            return kOk;
        }
        if (line[0] == '[') {
            return Section(line, len);
        }
        return Key(line);
    }

    // Files the last part's key list, then builds a NULL-terminated array of section names in file
    // order, one per header, so a repeated header appears twice.
    uint32_t Finish() {
        uint32_t rc = StorePartKeys();
        if (rc != kOk) {
            return rc;
        }
        for (char* name : m_sections) {
            if (Arena_AppendPointer(m_pf->lists, name) == nullptr) {
                return kErrNoMemory;
            }
        }
        if (Arena_AppendPointer(m_pf->lists, nullptr) == nullptr) {
            return kErrNoMemory;
        }
        m_pf->sections = static_cast<char**>(Arena_Finish(m_pf->lists));
        return kOk;
    }

private:
    // Closes the key list in progress as one string such as "a, b" and files it in the values
    // table under the bare part name, which is "" before the first header; resetting the count
    // starts the next list without a separator.
    uint32_t StorePartKeys() {
        if (Arena_AppendByte(m_pf->keyList, 0) == nullptr) {
            return kErrNoMemory;
        }
        void* keys = Arena_Finish(m_pf->keyList);
        m_keyCount = 0;
        return StrTable_Set(m_pf->values, m_partName, keys);
    }

    uint32_t Section(char* line, int len) {
        char* close = Str_FindChar(line, ']');
        // A header needs a ']' and more than two characters, so "[]" and "[abc" are dropped; text
        // after the ']' is ignored.
        if (close == nullptr || len <= 2) {
            return kOk;  // not a header: ignored
        }
        *close = '\0';
        char* name = Str_SkipBlanks(line + 1);
        const int nameLen = Str_TrimRight(name);
        // The previous part's keys are filed before m_partName moves on.
        uint32_t rc = StorePartKeys();
        if (rc != kOk) {
            return rc;
        }
        char* stored = StoreText(m_pf->strings, name, nameLen);
        if (stored == nullptr) {
            return kErrNoMemory;
        }
        m_sections.push_back(stored);
        m_partName = stored;
        return kOk;
    }

    // A line without '=' is a key with no value: it is listed like any other but stored with a
    // NULL value and an empty list. Key text loses its trailing blanks and the value its leading
    // ones.
    uint32_t Key(char* line) {
        char* value = nullptr;
        char* eq = Str_FindChar(line, '=');
        if (eq != nullptr) {
            *eq = '\0';
            Str_TrimRight(line);
            value = Str_SkipBlanks(eq + 1);
        }
        // Every key line joins the part's list, duplicates included, even when INI style keeps
        // only the first value.
        if ((m_keyCount++ > 0 && Arena_AppendText(m_pf->keyList, ", ") == nullptr) ||
            Arena_AppendText(m_pf->keyList, line) == nullptr) {
            return kErrNoMemory;
        }
        char* composite = CompositeKey(m_partName, line, m_pf->flags);
        if (composite == nullptr) {
            return kErrNoMemory;
        }
        const uint32_t rc = StoreValue(composite, value);
        Mem_Free(composite);
        return rc;
    }

    uint32_t StoreValue(const char* composite, const char* value) {
        void* existing = nullptr;
        if ((m_pf->flags & kPropIniStyle) && StrTable_Get(m_pf->values, composite, &existing) == kOk) {
            return kOk;  // the first occurrence wins
        }
        char* stored = nullptr;
        if (value != nullptr) {
            stored = StoreText(m_pf->strings, value, Str_Length(value));
            if (stored == nullptr) {
                return kErrNoMemory;
            }
        }
        uint32_t rc = StrTable_Set(m_pf->values, composite, stored);
        if (rc != kOk) {
            return rc;
        }
        char** list = nullptr;
        rc = BuildList(stored, &list);
        if (rc != kOk) {
            return rc;
        }
        return StrTable_Set(m_pf->listTable, composite, list);
    }

    uint32_t BuildList(char* value, char*** out) {
        // Item texts go to the string store before the pointer array is begun,
        // because the list store builds one object at a time.
        std::vector<char*> items;
        if (value != nullptr) {
            if (Str_FindChar(value, ',') == nullptr) {
                items.push_back(value);
            } else {
                const char* start = value;
                for (;;) {
                    const char* comma = Str_FindChar(start, ',');
                    const int len = comma != nullptr ? static_cast<int>(comma - start) : Str_Length(start);
                    const char* b = start;
                    const char* e = start + len;
                    while (b < e && Char_IsBlank(static_cast<unsigned char>(*b))) {
                        ++b;
                    }
                    while (e > b && Char_IsBlank(static_cast<unsigned char>(e[-1]))) {
                        --e;
                    }
                    char* item = StoreText(m_pf->strings, b, static_cast<int>(e - b));
                    if (item == nullptr) {
                        return kErrNoMemory;
                    }
                    items.push_back(item);
                    if (comma == nullptr) {
                        break;
                    }
                    start = comma + 1;
                }
            }
        }
        for (char* item : items) {
            if (Arena_AppendPointer(m_pf->lists, item) == nullptr) {
                return kErrNoMemory;
            }
        }
        // The NULL entry ends every list, so a key without a value maps to a list holding only
        // NULL.
        if (Arena_AppendPointer(m_pf->lists, nullptr) == nullptr) {
            return kErrNoMemory;
        }
        *out = static_cast<char**>(Arena_Finish(m_pf->lists));
        return kOk;
    }

    PropFile* m_pf;
    const char* m_partName = "";
    int m_keyCount = 0;
    int m_lineIndex = 0;
    std::vector<char*> m_sections;
};

// Each member is checked first, so the half-built object from a failed Prop_Open can be freed; its
// memset leaves members not yet created NULL.
void FreeObject(PropFile* pf) {
    if (pf->strings != nullptr) {
        (void)Arena_Destroy(pf->strings);
    }
    if (pf->keyList != nullptr) {
        (void)Arena_Destroy(pf->keyList);
    }
    if (pf->lists != nullptr) {
        (void)Arena_Destroy(pf->lists);
    }
    if (pf->values != nullptr) {
        (void)StrTable_Destroy(pf->values);
    }
    if (pf->listTable != nullptr) {
        (void)StrTable_Destroy(pf->listTable);
    }
    pf->tag = 0;
    Mem_Free(pf);
}

// Any failing line stops the whole read, and Prop_Open then discards everything parsed so far.
uint32_t Parse(PropFile* pf, FileHandle h) {
    ByteSource src(h, pf->flags & ~kPropScrambled, (pf->flags & kPropScrambled) != 0);
    uint32_t rc = src.Start();
    if (rc != kOk) {
        return rc;
    }
    LineReader reader(src, pf->flags);
    LineBuffer line;
    Parser parser(pf);
    for (;;) {
        rc = reader.Read(line);
        if (rc == kErrEndOfFile) {
            break;
        }
        if (rc != kOk) {
            return rc;
        }
        // The parser edits this buffer in place and keeps only the copies it makes in the arenas,
        // so the buffer can be reused for the next line.
        char* text = line.Terminated();
        if (text == nullptr) {
            return kErrNoMemory;
        }
        rc = parser.Line(text);
        if (rc != kOk) {
            return rc;
        }
    }
    return parser.Finish();
}

}  // namespace

uint32_t Prop_Open(const char* path, uint32_t flags, PropFile** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    *out = nullptr;
    auto* pf = static_cast<PropFile*>(Mem_Alloc(sizeof(PropFile)));
    if (pf == nullptr) {
        return kErrNoMemory;
    }
    std::memset(pf, 0, sizeof *pf);
    pf->tag = kPropTag;
    pf->flags = flags;
    // The comment character is fixed by the INI-style flag when the file is opened.
    pf->comment = (flags & kPropIniStyle) ? ';' : '#';
    // Three arenas and two tables back every text and list the getters return; if any creation
    // fails, FreeObject releases those already made.
    if (Arena_Create(kArenaChunk - 24, 0, &pf->strings) != kOk || Arena_Create(kArenaChunk - 24, 0, &pf->keyList) != kOk ||
        Arena_Create(kArenaChunk - 24, 0, &pf->lists) != kOk || StrTable_Create(kPropBuckets, &pf->values) != kOk ||
        StrTable_Create(kPropBuckets, &pf->listTable) != kOk) {
        FreeObject(pf);
        return kErrNoMemory;
    }
    FileHandle h = nullptr;
    uint32_t rc = Fs_Open(path, kOpenRead, &h);
    if (rc != kOk) {
        FreeObject(pf);
        return rc;
    }
    rc = Parse(pf, h);
    (void)Fs_Close(h);  // read-only: a failed close loses nothing
    if (rc != kOk) {
        FreeObject(pf);
        return rc;
    }
    *out = pf;
    return kOk;
}

// Only kPropNoSizeLimit is set, so the file is read without the size limit as plain, unscrambled
// properties rather than INI style.
uint32_t Prop_OpenLarge(const char* path, PropFile** out) { return Prop_Open(path, kPropNoSizeLimit, out); }

uint32_t Prop_Close(PropFile* pf) {
    if (!Valid(pf)) {
        return kErrBadObject;
    }
    FreeObject(pf);
    return kOk;
}

// *out is NULL on any failed lookup and also for a key stored without '='; the return code tells
// the two apart. The text belongs to the PropFile.
uint32_t Prop_GetValue(const PropFile* pf, const char* section, const char* key, char** out) {
    if (!Valid(pf)) {
        return kErrBadObject;
    }
    if (key == nullptr || out == nullptr) {
        return kErrInvalidArg;
    }
    *out = nullptr;
    char* composite = CompositeKey(section, key, pf->flags);
    if (composite == nullptr) {
        return kErrNoMemory;
    }
    void* value = nullptr;
    const uint32_t rc = StrTable_Get(pf->values, composite, &value);
    Mem_Free(composite);
    *out = static_cast<char*>(value);
    return rc;
}

// The array is NULL-terminated and owned by the PropFile.
uint32_t Prop_GetList(const PropFile* pf, const char* section, const char* key, char*** out) {
    if (!Valid(pf)) {
        return kErrBadObject;
    }
    if (key == nullptr || out == nullptr) {
        return kErrInvalidArg;
    }
    char* composite = CompositeKey(section, key, pf->flags);
    if (composite == nullptr) {
        return kErrNoMemory;
    }
    void* list = nullptr;
    const uint32_t rc = StrTable_Get(pf->listTable, composite, &list);
    Mem_Free(composite);
    *out = static_cast<char**>(list);
    return rc;
}

// The result is the ", "-joined key string built by Parser, and a NULL section asks for the keys
// before any header. Section names are looked up as given, without INI-style folding.
uint32_t Prop_GetSectionKeys(const PropFile* pf, const char* section, char** out) {
    if (!Valid(pf)) {
        return kErrBadObject;
    }
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    void* keys = nullptr;
    const uint32_t rc = StrTable_Get(pf->values, section != nullptr ? section : "", &keys);
    *out = static_cast<char*>(keys);
    return rc;
}

// pf is checked inside Prop_GetSectionKeys, and Str_Split divides the joined string at ','.
uint32_t Prop_SplitSectionKeys(const PropFile* pf, const char* section, char*** out, int* count) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    *out = nullptr;
    char* keys = nullptr;
    const uint32_t rc = Prop_GetSectionKeys(pf, section, &keys);
    if (rc != kOk) {
        return rc;
    }
    return Str_Split(keys, ',', out, count);
}

uint32_t Prop_GetSections(const PropFile* pf, char*** out) {
    if (!Valid(pf)) {
        return kErrBadObject;
    }
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    *out = pf->sections;
    return kOk;
}

uint32_t Prop_CopyValue(const PropFile* pf, const char* section, const char* key, char* buffer, int size) {
    if (!Valid(pf)) {
        return kErrBadObject;
    }
    if (key == nullptr || buffer == nullptr || size < 1) {
        return kErrInvalidArg;
    }
    char* sec = nullptr;
    char* k = nullptr;
    char* converted = nullptr;
    uint32_t rc = kOk;
    const char* value = nullptr;
    // For a file that opened with a UTF-8 mark, locale section and key texts are converted to
    // UTF-8 to match the stored keys, and the value is converted back to the locale; any
    // conversion failure is reported as kErrKeyNotFound.
    if (pf->utf8) {
        if ((section != nullptr && Locale_ToUtf8Alloc(section, &sec) != kOk) || Locale_ToUtf8Alloc(key, &k) != kOk) {
            rc = kErrKeyNotFound;
        }
    }
    if (rc == kOk) {
        char* found = nullptr;
        rc = Prop_GetValue(pf, pf->utf8 ? sec : section, pf->utf8 ? k : key, &found);
        // A key stored without a value copies as the empty string.
        value = found != nullptr ? found : "";
        if (rc == kOk && pf->utf8) {
            rc = Utf8_ToLocaleAlloc(value, &converted) == kOk ? kOk : kErrKeyNotFound;
            value = converted;
        }
    }
    // buffer is written only when the lookup and every conversion succeed, and Str_CopyBounded
    // keeps the copy within size.
    if (rc == kOk) {
        (void)Str_CopyBounded(buffer, value, size);
    }
    Mem_FreeIfSet(sec);
    Mem_FreeIfSet(k);
    Mem_FreeIfSet(converted);
    return rc;
}

uint32_t Prop_CopyValueW(const PropFile* pf, const wchar_t* section, const wchar_t* key, wchar_t* buffer, int size) {
    if (!Valid(pf)) {
        return kErrBadObject;
    }
    if (key == nullptr || buffer == nullptr || size < 1) {
        return kErrInvalidArg;
    }
    // Marked files convert wide texts through UTF-8 and other files through the locale encoding,
    // in both directions.
    auto toNarrow = pf->utf8 ? Wide_ToUtf8Alloc : Wide_ToLocaleAlloc;
    auto toWide = pf->utf8 ? Utf8_ToWideAlloc : Locale_ToWideAlloc;
    char* sec = nullptr;
    char* k = nullptr;
    wchar_t* wide = nullptr;
    uint32_t rc = kOk;
    if ((section != nullptr && toNarrow(section, &sec) != kOk) || toNarrow(key, &k) != kOk) {
        rc = kErrKeyNotFound;
    }
    if (rc == kOk) {
        char* found = nullptr;
        rc = Prop_GetValue(pf, sec, k, &found);
        if (rc == kOk && toWide(found != nullptr ? found : "", &wide) != kOk) {
            rc = kErrKeyNotFound;
        }
    }
    if (rc == kOk) {
        (void)WStr_CopyBounded(buffer, wide, size);
    }
    Mem_FreeIfSet(sec);
    Mem_FreeIfSet(k);
    Mem_FreeIfSet(wide);
    return rc;
}

}  // namespace oxa
