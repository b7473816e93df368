/*
 * Reads 8-bit text files through a file mapping opened for reading. Open maps the file and sets
 * three pointers: a start behind any UTF-8 mark, an end, and a cursor. Seek, ReadToken and
 * SkipLine move the cursor over the mapped bytes, and text is copied only when a token is assigned
 * to the caller's string. ReadAll copies the whole text into a string and releases the mapping.
 * CXelIniFile keeps that copy in its hidden implementation, loads it on the first lookup, and
 * remembers the body of the last section found so repeated lookups in one section skip the header
 * search.
 */
#include "report/base/text_file.h"

#include <cstring>
#include <strings.h>

#include "report/base/text.h"

CXelTextFile::CXelTextFile() : CXelFileMapping(true) {}

CXelTextFile::~CXelTextFile() = default;

// Delimiter and code page are set before mapping, so a failed map leaves a closed file with the
// new settings. A null mapping leaves all three pointers null, and every reader then returns end
// at once.
void CXelTextFile::Open(const char* path, char delimiter, int codePage) {
    Unmap();
    m_pStart = m_pEnd = m_pPos = nullptr;
    m_cDelimiter = delimiter;
    m_nCodePage = codePage;
    const char* data = static_cast<const char*>(Map(path, -1, XEL_FILE_READ));
    // The base class size is asked for by name because this class's own GetSize measures m_pEnd -
    // m_pStart, which are still null here.
    int64_t size = CXelFileMapping::GetSize();
    if (data == nullptr) {
        return;
    }
    m_pStart = data;
    m_pEnd = data + size;
    // With at least three bytes starting with the UTF-8 mark, the text is taken as code page 0 and
    // the mark is left out of size and offsets.
    if (size > 2 && memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        m_nCodePage = 0;
        m_pStart += 3;
    } else if (size > 1 && memcmp(data, "\xFF\xFE", 2) == 0) {
        Unmap();
        m_pStart = m_pEnd = nullptr;
        XelThrow(XEL_E_TEXT_UTF16, 0, nullptr);
    }
    m_pPos = m_pStart;
}

// Origin 0 counts from the start and must land inside the text, 1 moves from the cursor and may
// land on the end, and 2 counts back from the end with an offset in -length..0. With 10 bytes,
// Seek(10, 0) fails while Seek(0, 2) puts the cursor at the end.
bool CXelTextFile::Seek(int64_t offset, int origin) {
    if (m_pStart == nullptr) return false;
    int64_t length = GetSize();
    int64_t target;
    switch (origin) {
        case 0:
            if (offset < 0 || offset >= length) return false;
            target = offset;
            break;
        case 1:
            target = GetOffset() + offset;
            if (target < 0 || target > length) return false;
            break;
        case 2:
            if (offset < -length || offset > 0) return false;
            target = length + offset;
            break;
        default:
            return false;
    }
    m_pPos = m_pStart + target;
    return true;
}

// Returns the text up to the next line end or delimiter and moves the cursor behind that
// character. A NUL byte also counts as a line end, and CR LF counts as one. When neither is found,
// the rest comes back with XEL_TOKEN_END, so a file ending in a newline gives a last END call with
// an empty token.
int CXelTextFile::ReadToken(CXelString8& out) {
    if (m_pPos == nullptr) {
        out.Empty();
        return XEL_TOKEN_END;
    }
    const char* p = m_pPos;
    while (p < m_pEnd) {
        char c = *p;
        if (c == '\0' || c == '\r' || c == '\n') {
            out.AssignBytes(m_pPos, p - m_pPos);
            ++p;
            if (c == '\r' && p < m_pEnd && *p == '\n') ++p;
            m_pPos = p;
            return XEL_TOKEN_LINE;
        }
        // A delimiter of NUL turns field splitting off; NUL is already treated above as a line
        // end.
        if (m_cDelimiter != '\0' && c == m_cDelimiter) {
            out.AssignBytes(m_pPos, p - m_pPos);
            m_pPos = p + 1;
            return XEL_TOKEN_FIELD;
        }
        ++p;
    }
    out.AssignBytes(m_pPos, m_pEnd - m_pPos);
    m_pPos = m_pEnd;
    return XEL_TOKEN_END;
}

// Uses the same line-end rules as ReadToken without copying; a last line with no line end returns
// END rather than LINE.
int CXelTextFile::SkipLine() {
    if (m_pPos == nullptr) return XEL_TOKEN_END;
    const char* p = m_pPos;
    while (p < m_pEnd && *p != '\0' && *p != '\r' && *p != '\n') ++p;
    if (p >= m_pEnd) {
        m_pPos = m_pEnd;
        return XEL_TOKEN_END;
    }
    char c = *p++;
    if (c == '\r' && p < m_pEnd && *p == '\n') ++p;
    m_pPos = p;
    return XEL_TOKEN_LINE;
}

// Opens with no delimiter and copies everything behind any UTF-8 mark. The mapping is released
// before the code-page check, so a nonzero code page that no UTF-8 mark reset throws
// XEL_E_TEXT_UTF16 with out already filled and the file closed.
void CXelTextFile::ReadAll(CXelString8& out, const char* path, int codePage) {
    Open(path, '\0', codePage);
    if (m_pStart == nullptr) {
        out.Empty();
    } else {
        out.AssignBytes(m_pStart, GetSize());
    }
    Unmap();
    m_pStart = m_pEnd = m_pPos = nullptr;
    if (m_nCodePage != 0) {
        XelThrow(XEL_E_TEXT_UTF16, 0, nullptr);
    }
}

// ---- INI files ----

class CXelIniFileImpl : public CXelTextFile {
public:
    CXelString8 m_path;
    // The whole file; m_pBody points into it, so replacing this text requires m_pBody to be
    // cleared.
    CXelString8 m_text;
    // Name of the section m_pBody belongs to, empty after a failed search.
    CXelString8 m_section;
    const char* m_pBody = nullptr;  // first line after the current section's header
    // Separate from the base class's private code page; it is passed to ReadAll on each Load.
    int m_nCodePage = 0;
    bool m_bLoaded = false;

    // m_bLoaded is set only after ReadAll returns, so a load that throws leaves it false and the
    // next GetValue tries again.
    void Load() {
        m_text.Empty();
        m_section.Empty();
        m_pBody = nullptr;
        m_bLoaded = false;
        ReadAll(m_text, m_path.c_str(), m_nCodePage);
        m_bLoaded = true;
    }
};

namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }
const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}
// Start of the next line: behind the run of line-end characters (or at the end).
const char* NextLine(const char* p) {
    while (*p != '\0' && !IsLineEnd(*p)) ++p;
    while (IsLineEnd(*p)) ++p;
    return p;
}

// Body of the named section, or null.
const char* FindSection(const char* text, const char* name) {
    size_t n = strlen(name);
    for (const char* line = text; *line != '\0'; line = NextLine(line)) {
        const char* p = SkipBlanks(line);
        if (*p != '[') continue;
        p = SkipBlanks(p + 1);
        // Compares the first n characters without case; the ']' check below rejects longer names,
        // so "a" does not match "[ab]".
        if (strncasecmp(p, name, n) != 0) continue;
        p = SkipBlanks(p + n);
        if (*p != ']') continue;
        // After ']' only blanks and then a line end or a ';' comment may follow; the body starts
        // on the next line.
        p = SkipBlanks(p + 1);
        // The header needs its line end: a header that is the very last line is not one.
        if (IsLineEnd(*p) || *p == ';') {
            return NextLine(p);
        }
    }
    return nullptr;
}

}  // namespace

// The file is not read here; the first GetValue loads it.
CXelIniFile::CXelIniFile(const char* path, int codePage) : m_pImpl(new CXelIniFileImpl()) {
    m_pImpl->m_path.Assign(path);
    m_pImpl->m_nCodePage = codePage;
}

CXelIniFile::~CXelIniFile() { delete m_pImpl; }

// Loads at once, so a refused file throws from here, and the cached section goes away with the old
// text.
void CXelIniFile::Reopen(const char* path, int codePage) {
    m_pImpl->m_path.Assign(path);
    m_pImpl->m_nCodePage = codePage;
    m_pImpl->Load();
}

// Returns out.c_str(), which is empty when the section or key is missing or a name is null or
// empty.
const char* CXelIniFile::GetValue(CXelString8& out, const char* section, const char* key) {
    CXelIniFileImpl& m = *m_pImpl;
    out.Empty();
    if (!m.m_bLoaded) {
        m.Load();
    }
    if (section == nullptr || key == nullptr || *key == '\0') {
        return out.c_str();
    }
    // Reuses the cached body when the section name matches without case; otherwise it searches
    // from the top, and a failed search clears the cache.
    if (m.m_pBody == nullptr || m.m_section.CompareNoCase(section) != 0) {
        m.m_pBody = FindSection(m.m_text.c_str(), section);
        m.m_section.Assign(m.m_pBody == nullptr ? "" : section);
        if (m.m_pBody == nullptr) {
            return out.c_str();
        }
    }
    size_t n = strlen(key);
    // Scans until the next section header, skips ';' lines, and the first matching key wins.
    for (const char* line = m.m_pBody; *line != '\0'; line = NextLine(line)) {
        const char* p = SkipBlanks(line);
        if (*p == ';') continue;
        if (*p == '[') break;
        // A case-insensitive prefix must be followed by blanks and '=', so key "a" does not match
        // "ab=1".
        if (strncasecmp(p, key, n) != 0) continue;
        p = SkipBlanks(p + n);
        if (*p != '=') continue;
        ++p;
        const char* end = p;
        while (*end != '\0' && !IsLineEnd(*end)) ++end;
        // The value runs to the line end and is trimmed on both sides, so for key "k", "k =  5 "
        // gives "5".
        out.AssignBytes(p, end - p);
        out.TrimLeft();
        out.TrimRight();
        break;
    }
    return out.c_str();
}

int32_t CXelIniFile::GetInt(const char* section, const char* key) {
    CXelString8 v;
    // v keeps the value text alive while ParseNumber reads the pointer that GetValue returned.
    return ParseNumber(GetValue(v, section, key));
}

int64_t CXelIniFile::GetInt64(const char* section, const char* key) {
    CXelString8 v;
    return ParseNumber64(GetValue(v, section, key));
}
