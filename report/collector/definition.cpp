/*
 * Maps a definition's type word to the name the report writes as its type, and applies the name
 * rules that turn a raw name into a display name or a key name.
 */
#include "report/collector/definition.h"

#include <cstring>

#include "report/base/string8.h"

const char* XelTypeName(uint32_t typeWord) {
    switch (typeWord) {
        case 5: return "binary";
        case 6: return "boolean";
        case 7: return "int32";
        case 8: return "uint32";
        case 9: return "int64";
        case 10: return "uint64";
        case 11: return "date";
        case 12: return "datetime";
        // Each array word is its scalar word plus the 0x80 bit: 133 is 5 | 0x80 (binary), and 140
        // is 12 | 0x80 (datetime).
        case 132: return "string array";
        case 133: return "binary array";
        case 134: return "boolean array";
        case 135: return "int32 array";
        case 136: return "uint32 array";
        case 137: return "int64 array";
        case 138: return "uint64 array";
        case 139: return "date array";
        case 140: return "datetime array";
        default: return nullptr;  // plain strings (of any kind) have no type name
    }
}

bool IsClassNameValid(const char* text) {
    return text != nullptr && strchr(text, ' ') == nullptr && strchr(text, '.') == nullptr;
}

CXelString8 MakeDisplayName(const char* text) {
    CXelString8 out(text == nullptr ? "" : text);
    out.Replace("_", " ");
    return out;
}

CXelString8 MakeKeyName(const char* text) {
    CXelString8 out;
    // A null text gives an empty key. For example, "a_b.c" becomes "a__b_1c". Because every '_' is
    // doubled, a literal "_1" becomes "__1" and cannot be mistaken for an escaped '.'.
    for (const char* p = text == nullptr ? "" : text; *p != '\0'; ++p) {
        if (*p == '_') {
            out.Append("__");
        } else if (*p == '.') {
            out.Append("_1");
        } else {
            out.AppendChar(*p);
        }
    }
    return out;
}

CXelString8 GetDefinitionDisplayName(const XelDefinition& def) {
    if (def.name == nullptr) return CXelString8();
    // With the flag set, the display name starts one byte past the name's NUL, so the name's
    // storage must hold both strings back to back.
    if ((def.displayFlags & XEL_DISP_HAS_DISPLAY_NAME) != 0) return CXelString8(def.name + strlen(def.name) + 1);
    return MakeDisplayName(def.name);
}
