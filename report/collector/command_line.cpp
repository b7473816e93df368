/*
 * Parses switches, from a program's arguments or from one line of text, against a table of switch
 * rows that ends at a row with no long name. Each switch named becomes an item found by its id. An
 * item holds a number taken from a keyword or a numeric value, and a list of other values; values
 * given before any switch go to an unnamed item. Parse and ParseString first select that unnamed
 * item, then read the text, then CheckRequired supplies defaults and refuses missing switches. The
 * getters read the items afterwards, and items from earlier calls stay.
 */
#include "report/collector/command_line.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "report/base/trace.h"

namespace {

// The id of the item that takes values given before any switch, or after a lone "-" or "--".
constexpr uint32_t kUnnamed = 0xFFFFFFFF;
constexpr size_t kItemStep = 8;

struct Item {
    uint8_t state = 0;  // 1: a number or keyword was stored; 2: the item has a value
    int32_t row = -1;
    uint32_t id = kUnnamed;
    uint32_t number = 0;
    std::string values;  // each value followed by a NUL, the list ended by one more NUL
};

// The whole name must have exactly length characters, compared without case; a row's null short
// name never matches.
bool NameIs(const char* name, const char* text, size_t length) {
    return name != nullptr && strlen(name) == length && strncasecmp(name, text, length) == 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An optional 0x prefix, then hex digits up to the first other character: "0x1F" gives 31 and
// "12zz" gives 18; more than eight digits wrap modulo 2^32.
uint32_t ReadHex(const char* p, const char* end) {
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    uint32_t v = 0;
    for (; p < end && HexDigit(*p) >= 0; ++p) v = v * 16 + static_cast<uint32_t>(HexDigit(*p));
    return v;
}

// Text is never refused: reading stops at the first character that does not fit, so "12abc" gives
// 12 and "abc" gives 0. Octal takes no sign or prefix. Decimal also accepts a 0x prefix, and a
// minus sign gives the two's complement, so "-1" becomes 0xFFFFFFFF.
uint32_t ReadNumber(const char* p, const char* end, uint32_t kind) {
    if ((kind & XEL_SW_HEX) != 0) return ReadHex(p, end);
    uint32_t v = 0;
    if ((kind & XEL_SW_OCTAL) != 0) {
        for (; p < end && *p >= '0' && *p <= '7'; ++p) v = v * 8 + static_cast<uint32_t>(*p - '0');
        return v;
    }
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return ReadHex(p, end);
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    for (; p < end && *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<uint32_t>(*p - '0');
    return negative ? 0u - v : v;
}

}  // namespace

class CXelCommandLineParserImpl {
public:
    explicit CXelCommandLineParserImpl(const XelSwitchRow* table) : m_pTable(table) {}

    const XelSwitchRow* m_pTable;
    std::vector<Item> m_items;
    int32_t m_nCurrent = -1;
    // Set when the selected switch takes values beginning with '-', so that the next such piece is
    // read once as a value rather than as a switch.
    bool m_bDashIsValue = false;

    const Item* Find(uint32_t id) const {
        for (const Item& item : m_items) {
            if (item.id == id) return &item;
        }
        return nullptr;
    }

    // Naming a switch again selects its existing item, so its values accumulate.
    int32_t SelectItem(int32_t row, uint32_t id) {
        for (size_t i = 0; i < m_items.size(); ++i) {
            if (m_items[i].id == id) {
                m_nCurrent = static_cast<int32_t>(i);
                return 0;
            }
        }
        if (m_items.size() == m_items.capacity()) m_items.reserve(m_items.size() + kItemStep);
        Item item;
        item.row = row;
        item.id = id;
        m_items.push_back(std::move(item));
        m_nCurrent = static_cast<int32_t>(m_items.size() - 1);
        return 0;
    }

    // A null or empty name selects the unnamed item; otherwise the long and short names of the
    // rows are tried in table order, and an unknown name is refused.
    int32_t Select(const char* name, size_t length) {
        if (name == nullptr || length == 0) {
            m_bDashIsValue = false;
            return SelectItem(-1, kUnnamed);
        }
        for (int32_t r = 0; m_pTable != nullptr && m_pTable[r].longName != nullptr; ++r) {
            const XelSwitchRow& row = m_pTable[r];
            if (NameIs(row.longName, name, length) || NameIs(row.shortName, name, length)) {
                m_bDashIsValue = (row.kind & XEL_SW_DASH_VALUE) != 0;
                return SelectItem(r, row.id);
            }
        }
        return XEL_E_CMD_BAD;
    }

    // A keyword switch's value must be one of its keywords, by long or short name. With
    // XEL_SW_OR_KEYWORDS the keyword values are ORed, so keywords of values 1 and 4 give 5;
    // otherwise a second keyword is a repetition. Any other value, and every value of the unnamed
    // item, joins the list.
    int32_t AddValue(const char* text, size_t length) {
        if (m_nCurrent < 0) return XEL_E_CMD_NO_ITEM;
        if (text == nullptr || length == 0) return XEL_E_CMD_BAD;
        Item& item = m_items[static_cast<size_t>(m_nCurrent)];
        if (item.row >= 0) {
            const XelSwitchRow& row = m_pTable[item.row];
            if (row.keywords != nullptr) {
                const XelKeywordRow* k = row.keywords;
                while (k->name != nullptr && !NameIs(k->name, text, length) && !NameIs(k->shortName, text, length)) ++k;
                if (k->name == nullptr) return XEL_E_CMD_BAD;
                if ((row.kind & XEL_SW_OR_KEYWORDS) != 0) {
                    item.number |= k->value;
                } else if ((item.state & 1) != 0) {
                    return XEL_E_CMD_REPEATED;
                } else {
                    item.number = k->value;
                }
                // Both bits are set, so a keyword or number also counts as a value for
                // CheckRequired.
                item.state |= 3;
                return 0;
            }
            if ((row.kind & (XEL_SW_HEX | XEL_SW_NUMBER | XEL_SW_OCTAL)) != 0) {
                if ((item.state & 1) != 0) return XEL_E_CMD_REPEATED;
                item.number = ReadNumber(text, text + length, row.kind);
                item.state |= 3;
                return 0;
            }
        }
        // The list always ends in two NULs: "a" gives "a\0\0", and adding "b" drops one NUL to
        // give "a\0b\0\0".
        if (item.values.empty()) {
            item.values.append(text, length);
            item.values.append(2, '\0');
        } else {
            item.values.pop_back();  // the list's final NUL
            item.values.append(text, length);
            item.values.append(2, '\0');
        }
        item.state |= 2;
        return 0;
    }

    // One argument (argument mode: a value runs to the end) or one line.
    int32_t ParseText(const char* text, bool argumentMode) {
        const size_t n = strlen(text);
        size_t nameStart = SIZE_MAX;
        size_t valueStart = SIZE_MAX;
        bool quoted = false;
        size_t i = 0;
        int32_t rc = 0;
        // Ends the current piece at end: a value is added to the current item, and a name selects
        // its switch.
        auto finish = [&](size_t end) {
            if (valueStart != SIZE_MAX) {
                rc = AddValue(text + valueStart, end - valueStart);
            } else if (nameStart != SIZE_MAX) {
                rc = Select(text + nameStart, end - nameStart);
            }
            nameStart = valueStart = SIZE_MAX;
            return rc;
        };
        // In argument mode a value runs to the end of the argument, blanks included, and a closing
        // quote is dropped when the value began quoted; in line mode only the start is kept.
        auto startValue = [&]() {
            if (argumentMode) {
                size_t end = n;
                if (quoted && end > i && text[end - 1] == '"') --end;  // the closing quote of a quoted value
                rc = AddValue(text + i, end - i);
                i = n + 1;  // the argument is done
                return;
            }
            valueStart = i++;
        };
        // The terminating NUL is visited too, so the last piece gets finished.
        while (rc == 0 && i <= n) {
            const char c = text[i];
            const bool collecting = nameStart != SIZE_MAX || valueStart != SIZE_MAX;
            if (c == '\0') {
                finish(i);
                break;
            }
            if (IsBlank(c) && !quoted) {
                finish(i);
                ++i;
                continue;
            }
            // A quote before a piece opens quoting. A quote inside a quoted piece closes it and
            // ends the piece, and a '=' or ':' right after a quoted name is skipped. Inside an
            // unquoted piece a quote is kept as text.
            if (c == '"') {
                if (!collecting) {
                    quoted = !quoted;
                    ++i;
                } else if (quoted) {
                    const bool wasName = nameStart != SIZE_MAX;
                    finish(i);
                    quoted = false;
                    ++i;
                    if (wasName && i < n && (text[i] == '=' || text[i] == ':')) ++i;
                } else {
                    ++i;  // an ordinary character inside an unquoted piece
                }
                continue;
            }
            if (collecting) {
                // Only a name ends at '=' or ':'; a value keeps them. In argument mode everything
                // after the sign is the value, and an empty one such as "-n:" is refused by
                // AddValue.
                if ((c == '=' || c == ':') && nameStart != SIZE_MAX) {
                    if (finish(i) != 0) break;
                    ++i;
                    if (argumentMode) {
                        rc = AddValue(text + i, n - i);
                        break;
                    }
                    continue;
                }
                ++i;
                continue;
            }
            if (c == '-') {
                if (m_bDashIsValue) {
                    m_bDashIsValue = false;
                    startValue();
                } else if (i > 0 && (text[i - 1] == '=' || text[i - 1] == ':')) {
                    startValue();
                } else {
                    // One or two dashes and an optional quote begin a name. A lone "-" gives an
                    // empty name, which selects the unnamed item again.
                    ++i;
                    if (i < n && text[i] == '-') ++i;
                    if (i < n && text[i] == '"') {
                        quoted = true;
                        ++i;
                    }
                    nameStart = i;
                }
                continue;
            }
            startValue();
        }
        return rc;
    }

    // Runs over the table in order. A missing switch with default text gets an item holding that
    // text, read like a given value. A missing required switch is refused, as is an XEL_SW_VALUE
    // switch named without a value. Selecting a default also moves the current item.
    int32_t CheckRequired() {
        for (int32_t r = 0; m_pTable != nullptr && m_pTable[r].longName != nullptr; ++r) {
            const XelSwitchRow& row = m_pTable[r];
            const Item* item = Find(row.id);
            if (item == nullptr) {
                if (row.defaultText != nullptr) {
                    int32_t rc = SelectItem(r, row.id);
                    if (rc == 0) rc = AddValue(row.defaultText, strlen(row.defaultText));
                    if (rc != 0) return rc;
                } else if ((row.kind & XEL_SW_REQUIRED) != 0) {
                    return XEL_E_CMD_BAD;
                }
            } else if ((row.kind & XEL_SW_VALUE) != 0 && (item->state & 2) == 0) {
                return XEL_E_CMD_BAD;
            }
        }
        return 0;
    }
};

CXelCommandLineParser::CXelCommandLineParser(const XelSwitchRow* table) : m_pImpl(new CXelCommandLineParserImpl(table)) {}

CXelCommandLineParser::~CXelCommandLineParser() { delete m_pImpl; }

// Stops at the first error and skips null arguments; running out of memory, in CheckRequired too,
// gives XEL_E_CMD_NOMEM.
int32_t CXelCommandLineParser::Parse(int argc, const char* const* argv) {
    try {
        int32_t rc = m_pImpl->Select(nullptr, 0);
        for (int a = 0; rc == 0 && a < argc; ++a) {
            if (argv[a] != nullptr) rc = m_pImpl->ParseText(argv[a], true);
        }
        return rc != 0 ? rc : m_pImpl->CheckRequired();
    } catch (const std::bad_alloc&) {
        return XEL_E_CMD_NOMEM;
    }
}

int32_t CXelCommandLineParser::ParseString(const char* text) {
    try {
        int32_t rc = m_pImpl->Select(nullptr, 0);
        if (rc == 0 && text != nullptr) rc = m_pImpl->ParseText(text, false);
        return rc != 0 ? rc : m_pImpl->CheckRequired();
    } catch (const std::bad_alloc&) {
        return XEL_E_CMD_NOMEM;
    }
}

// True also for a switch named without values or filled from a default; firstValue is null when
// there is no listed value, as for a keyword or number switch.
bool CXelCommandLineParser::HasSwitch(uint32_t id, const char** firstValue) const {
    const Item* item = m_pImpl->Find(id);
    if (firstValue != nullptr) *firstValue = item == nullptr || item->values.empty() ? nullptr : item->values.c_str();
    return item != nullptr;
}

bool CXelCommandLineParser::GetSwitchNumber(uint32_t id, uint32_t* number) const {
    const Item* item = m_pImpl->Find(id);
    if (item != nullptr && number != nullptr) *number = item->number;
    return item != nullptr;
}

uint32_t CXelCommandLineParser::GetNumber(uint32_t id, uint32_t defaultValue) const {
    const Item* item = m_pImpl->Find(id);
    return item == nullptr ? defaultValue : item->number;
}

const char* CXelCommandLineParser::GetValues(uint32_t id) const {
    const Item* item = m_pImpl->Find(id);
    return item == nullptr || item->values.empty() ? nullptr : item->values.c_str();
}

// Steps past the value and its NUL; the extra NUL ending the list gives null, so "a\0b\0\0" yields
// "b" after "a", then null.
const char* CXelCommandLineParser::NextValue(const char* value) {
    if (value == nullptr) return nullptr;
    const char* next = value + strlen(value) + 1;
    return *next == '\0' ? nullptr : next;
}

// Unnamed values print bare; a secret switch's values print as ***, and a number prints in hex.
void CXelCommandLineParser::TraceArguments() const {
    if (m_pImpl->m_items.empty()) {
        XelTrace("arg=<no data>\n");
        return;
    }
    for (const Item& item : m_pImpl->m_items) {
        const char* first = item.values.empty() ? nullptr : item.values.c_str();
        if (item.row < 0) {
            for (const char* v = first; v != nullptr; v = NextValue(v)) XelTrace("arg=%s\n", v);
            continue;
        }
        const XelSwitchRow& row = m_pImpl->m_pTable[item.row];
        const char* name = row.longName;
        if ((row.kind & XEL_SW_SECRET) != 0 && first != nullptr) {
            XelTrace("arg=-%s:***\n", name);
        } else if ((item.state & 1) != 0) {
            XelTrace("arg=-%s:0x%x\n", name, item.number);
        } else if (first != nullptr) {
            for (const char* v = first; v != nullptr; v = NextValue(v)) XelTrace("arg=-%s:%s\n", name, v);
        } else {
            XelTrace("arg=-%s\n", name);
        }
    }
}
