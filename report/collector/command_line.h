#pragma once
// CXelCommandLineParser: turns command-line arguments into switch items driven by a
// caller's switch table. -name and --name select a switch; -name=value and -name:value
// add the rest of the argument as one value; other arguments are values of the current
// switch (arguments before the first switch belong to an unnamed item).

#include <cstdint>

#include "report/base/object.h"

class CXelCommandLineParserImpl;

enum : int32_t {
    XEL_E_CMD_NOMEM = 3,
    XEL_E_CMD_NO_ITEM = 1152,
    XEL_E_CMD_BAD = 1153,
    XEL_E_CMD_REPEATED = 1154,
};

// Kind bits of a switch row.
enum : uint32_t {
    XEL_SW_REQUIRED = 1,
    XEL_SW_VALUE = 2,
    XEL_SW_OR_KEYWORDS = 4,
    XEL_SW_HEX = 8,
    XEL_SW_NUMBER = 0x10,
    XEL_SW_OCTAL = 0x20,
    XEL_SW_DASH_VALUE = 0x40,
    XEL_SW_SECRET = 0x80000000,  // values (passwords) are masked in the trace
};

struct XelKeywordRow {
    uint32_t value;
    const char* name;  // null ends the table
    const char* shortName;
};

struct XelSwitchRow {
    uint32_t id;
    const char* longName;  // null ends the table
    const char* shortName;
    const char* defaultText;
    const XelKeywordRow* keywords;
    uint32_t kind;
};

class CXelCommandLineParser : public CXelObject {
public:
    explicit CXelCommandLineParser(const XelSwitchRow* table);
    CXelCommandLineParser(const CXelCommandLineParser&) = delete;
    CXelCommandLineParser& operator=(const CXelCommandLineParser&) = delete;
    ~CXelCommandLineParser() override;

    int32_t Parse(int argc, const char* const* argv);
    int32_t ParseString(const char* text);

    bool HasSwitch(uint32_t id, const char** firstValue = nullptr) const;
    bool GetSwitchNumber(uint32_t id, uint32_t* number) const;
    uint32_t GetNumber(uint32_t id, uint32_t defaultValue) const;
    const char* GetValues(uint32_t id) const;
    // The value after this one in the same list, or null after the last.
    static const char* NextValue(const char* value);
    void TraceArguments() const;

private:
    CXelCommandLineParserImpl* m_pImpl;
};
