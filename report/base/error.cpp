/*
 * Builds, fills, chains, formats and throws error records. Wrap moves the current code, sub-code
 * and text behind a '|' after the new text, and GetChainCode walks those markers back.
 * FormatPieces lays out the "prefix code[.sub][,text]" form that ParseErrorText reads. The throw
 * helpers put a record from Create in the exception; out-of-memory throws a static record instead.
 * Free releases only heap records with no extra holders.
 */
#include "report/base/error.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "report/base/memory.h"
#include "report/base/string8.h"
#include "report/base/text.h"

namespace {

// Built once at start-up, so the out-of-memory throw needs no allocation; its heap flag is 0, so
// Free leaves it alone.
XelErrorInfo g_outOfMemory = [] {
    XelErrorInfo info;
    info.Init(XEL_E_NOMEM, 0, nullptr, false);
    return info;
}();

// Sub-codes from -65536 to -1 are errno-like negatives and read better as decimals.
int64_t FormatPieces(char* buffer, int64_t size, const char* prefix, int32_t code, uint32_t sub, const char* text) {
    // Returns -1 when there is no room. The code prints as hex. A sub-code whose high 16 bits are
    // all set prints as a signed decimal, others as 0x-prefixed hex. Example: prefix "Err=", code
    // 96, sub 0xFFFFFFFE, text "disk" gives "Err=60.-2,disk".
    if (buffer == nullptr || size <= 0) {
        return -1;
    }
    int64_t n = XelFormat(buffer, size, "%s%x", prefix, static_cast<unsigned>(code));
    if (sub != 0) {
        if ((sub & 0xFFFF0000u) == 0xFFFF0000u) {
            XelFormat(buffer + n, size - n, ".%d", static_cast<int>(sub));
        } else {
            XelFormat(buffer + n, size - n, ".%#x", sub);
        }
        n = static_cast<int64_t>(strlen(buffer));
    }
    if (text != nullptr && text[0] != '\0') {
        // A text already starting with '|' is a chain tail and gets no comma before it.
        if (text[0] != '|') {
            n = StrCat(buffer, size, ",");
        }
        n = StrCat(buffer, size, text);
    }
    return n;
}

}  // namespace

XelErrorInfo* XelOutOfMemoryRecord() { return &g_outOfMemory; }

XelErrorInfo* XelErrorInfo::Create() {
    // Placement-built in xmalloc memory and flagged as heap, so Free destroys it and hands it to
    // xfree.
    void* p = xmalloc(sizeof(XelErrorInfo));
    auto* info = new (p) XelErrorInfo();
    info->m_bHeap = 1;
    return info;
}

void XelErrorInfo::Init(int32_t code, uint32_t sub, const char* text, bool heap) {
    m_bHeap = heap ? 1 : 0;
    m_nRefCount = 0;
    Set(code, sub, text);
}

void XelErrorInfo::Set(int32_t code, uint32_t sub, const char* text) {
    m_nCode = code;
    m_nSubCode = sub;
    if (text != m_szText) {
        StrCopy(m_szText, sizeof(m_szText), text);
    }
}

void XelErrorInfo::Clear() { Init(0, 0, nullptr, false); }

void XelErrorInfo::CopyFrom(const XelErrorInfo* other) {
    if (other != nullptr && other->IsError()) {
        Set(other->m_nCode, other->m_nSubCode, other->m_szText);
    }
}

void XelErrorInfo::Wrap(int32_t code, uint32_t sub, const char* text) {
    // With no error yet there is nothing to chain, so the new values are set plainly.
    if (!IsError()) {
        Set(code, sub, text);
        return;
    }
    // The old text is saved first because the new text overwrites the same buffer. Example: record
    // {98, 5, "read"} wrapped with (705, 0, "map") becomes code 705 with text "map|62.0x5,read".
    char old[kXelErrorTextSize];
    memcpy(old, m_szText, sizeof(old));
    int32_t oldCode = m_nCode;
    uint32_t oldSub = m_nSubCode;
    StrCopy(m_szText, sizeof(m_szText), text);
    int64_t n = StrCat(m_szText, sizeof(m_szText), "|");
    FormatErrorBare(m_szText + n, static_cast<int64_t>(sizeof(m_szText)) - n, oldCode, oldSub, old);
    m_nCode = code;
    m_nSubCode = sub;
}

void XelErrorInfo::WrapFrom(const XelErrorInfo* other) {
    if (other != nullptr && other->IsError()) {
        Wrap(other->m_nCode, other->m_nSubCode, other->m_szText);
    }
}

void XelErrorInfo::CopyAndWrap(const XelErrorInfo* other, int32_t code, uint32_t sub, const char* text) {
    CopyFrom(other);
    Wrap(code, sub, text);
}

void XelErrorInfo::SetFromText(const char* text, bool wrap) {
    uint32_t sub = 0;
    const char* rest = nullptr;
    int32_t code = ParseErrorText(text, &sub, &rest);
    char copy[kXelErrorTextSize];
    StrCopy(copy, sizeof(copy), rest);  // rest may point into our own text
    // With wrap, the parsed error is chained behind any error the record already holds; with no
    // error held it acts like Set.
    if (wrap) {
        Wrap(code, sub, copy);
    } else {
        Set(code, sub, copy);
    }
}

int64_t XelErrorInfo::Format(char* buffer, int64_t size) const {
    return FormatErrorText(buffer, size, m_nCode, m_nSubCode, m_szText);
}

int32_t XelErrorInfo::GetChainCode(int32_t code) const {
    // Walks the chain from the outermost link: each '|' followed by a non-zero hex code is the
    // next inner code, and the code right after the requested one is returned. Example: code 705,
    // text "map|62.0x5,read", request 705 gives 98 (0x62). When no link follows the requested
    // code, m_nCode is returned.
    int32_t before = m_nCode;
    const char* end = m_szText + StrLenMax(m_szText, sizeof(m_szText));
    for (const char* p = m_szText; p < end; ++p) {
        if (*p != '|') {
            continue;
        }
        uint32_t next = ParseHexN(p + 1, end - (p + 1), nullptr);
        if (next == 0) {
            continue;
        }
        if (before == code) {
            return static_cast<int32_t>(next);
        }
        before = static_cast<int32_t>(next);
    }
    return m_nCode;
}

void XelErrorInfo::Throw() const { XelThrow(m_nCode, m_nSubCode, m_szText); }

void XelErrorInfo::Free(XelErrorInfo* info) {
    // Records with heap flag 0 (stack, member, static) and records still held beyond their owner
    // are left untouched.
    if (info != nullptr && info->m_bHeap != 0 && info->m_nRefCount <= 0) {
        info->~XelErrorInfo();
        xfree(info);
    }
}

int32_t XelErrorInfo::FreeAndGetCode(XelErrorInfo* info) {
    if (info == nullptr) {
        return 0;
    }
    int32_t code = info->m_nCode;
    Free(info);
    return code;
}

bool SetOrThrow(XelErrorInfo* info, int32_t code, uint32_t sub) {
    // Without a record there is nowhere to report the failure and return, so it throws.
    if (info == nullptr) {
        XelThrow(code, sub, nullptr);
    }
    info->Set(code, sub, nullptr);
    return false;
}

int64_t FormatErrorText(char* buffer, int64_t size, int32_t code, uint32_t sub, const char* text) {
    return FormatPieces(buffer, size, "Err=", code, sub, text);
}

int64_t FormatErrorBare(char* buffer, int64_t size, int32_t code, uint32_t sub, const char* text) {
    return FormatPieces(buffer, size, "", code, sub, text);
}

void FormatErrorToString(CXelString8& out, int32_t code, uint32_t sub, const char* text) {
    char buffer[kXelErrorTextSize];
    int64_t n = FormatErrorText(buffer, sizeof(buffer), code, sub, text);
    out.AssignBytes(buffer, n < 0 ? 0 : n);
}

int32_t ParseErrorText(const char* text, uint32_t* sub, const char** rest) {
    // Failure clears both outputs and returns XEL_E_PARSE.
    auto fail = [&] {
        if (sub != nullptr) *sub = 0;
        if (rest != nullptr) *rest = nullptr;
        return XEL_E_PARSE;
    };
    if (text == nullptr) {
        return fail();
    }
    const char* p = StrSkipPrefix(text, "Err=");
    if (p == nullptr) {
        p = text;
    }
    int64_t used = 0;
    // The hex code is required. Once a '.' is seen, the sub-code after it, read by ParseNumber, is
    // required too. Example: "Err=60,disk" gives 96, sub 0, rest "disk".
    uint32_t code = ParseHex(p, &used);
    if (used == 0) {
        return fail();
    }
    p += used;
    uint32_t subCode = 0;
    if (*p == '.') {
        ++p;
        subCode = static_cast<uint32_t>(ParseNumber(p, &used));
        if (used == 0) {
            return fail();
        }
        p += used;
    }
    // A single comma before the text is dropped; a '|' or any other character stays at the start
    // of rest.
    if (*p == ',') {
        ++p;
    }
    if (sub != nullptr) *sub = subCode;
    if (rest != nullptr) *rest = p;
    return static_cast<int32_t>(code);
}

void XelThrowOutOfMemory() { throw CXelException(&g_outOfMemory); }

void XelThrow(int32_t code, uint32_t sub, const char* text) {
    // Each throw carries a fresh heap record that the catcher must Free.
    XelErrorInfo* info = XelErrorInfo::Create();
    info->Set(code, sub, text);
    throw CXelException(info);
}

void XelThrowFormat(int32_t code, uint32_t sub, const char* format, ...) {
    char text[kXelErrorTextSize];
    va_list args;
    va_start(args, format);
    XelVFormat(text, sizeof(text), format, args);
    va_end(args);
    XelThrow(code, sub, text);
}

void XelThrowWrapped(XelErrorInfo* inner, int32_t code, uint32_t sub, const char* text) {
    XelErrorInfo* info = nullptr;
    // If the new record cannot be made, the inner one is still released before the allocation
    // failure propagates.
    try {
        info = XelErrorInfo::Create();
    } catch (...) {
        XelErrorInfo::Free(inner);
        throw;
    }
    info->CopyFrom(inner);
    info->Wrap(code, sub, text);
    // The inner record's content now lives in the new record's chain, so the inner record is
    // released before the throw.
    XelErrorInfo::Free(inner);
    throw CXelException(info);
}
