/*
 * Evaluates condition texts over facts of the running machine. EvaluateCondition builds a
 * CConditionParser over the whole text. The parser pulls words one at a time with Next and reads
 * each term with Term: a bare variable, "not" and a variable, a comparison, or a parenthesised
 * group handled by a nested parser one level deeper. Evaluate then joins the terms with and/or.
 * Values come from CXelSystem and are compared according to their kind. Every nested parser writes
 * into the same XelErrorInfo, so the first Fail at any level ends the whole evaluation.
 */
#include "report/collector/condition.h"

#include <strings.h>

#include <cstring>

#include <string>
#include <string_view>

#include "report/base/error.h"
#include "report/base/string8.h"
#include "report/base/system.h"
#include "report/base/text.h"

namespace {

// End marks that no text is left. Quoted holds the text between the quotes, and Group holds the
// text inside the outer parentheses without them.
enum class WordKind { End, Bare, Quoted, Group };

struct Word {
    WordKind kind = WordKind::End;
    std::string_view text;
};

// Text and Kernel values keep their data in `text`; Distro and Family values keep it in `number`.
enum class ValueKind { Text, Kernel, Distro, Family };

struct Value {
    ValueKind kind = ValueKind::Text;
    CXelString8 text;
    uint32_t number = 0;
};

struct OperatorRow {
    const char* name;
    uint32_t code;
};
// Names are matched without regard to case. A bare word ends only at a blank, so symbol forms need
// blanks around them: "kernel>=3.10" is one word and fails as an unknown variable.
const OperatorRow kOperators[] = {
    {"equals", XEL_COND_EQUALS},       {"is", XEL_COND_EQUALS},          {"==", XEL_COND_EQUALS},
    {"notequals", XEL_COND_NOT_EQUALS}, {"isnot", XEL_COND_NOT_EQUALS},  {"!=", XEL_COND_NOT_EQUALS},
    {"contains", XEL_COND_CONTAINS},   {"notcontains", XEL_COND_NOT_CONTAINS},
    {">", XEL_COND_GREATER},           {">=", XEL_COND_GREATER_EQUAL},   {"<", XEL_COND_LESS},
    {"<=", XEL_COND_LESS_EQUAL},       {"and", XEL_COND_AND},            {"&&", XEL_COND_AND},
    {"or", XEL_COND_OR},               {"||", XEL_COND_OR},
};

// The lengths must match exactly, so "isnot" does not match "is".
bool EqualsNoCase(std::string_view a, const char* b) {
    size_t n = strlen(b);
    return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// 0 when the word is no operator.
uint32_t LookupOperator(const Word& w) {
    // Only bare words can be operators, so a quoted "and" is always an operand.
    if (w.kind != WordKind::Bare) return 0;
    for (const OperatorRow& r : kOperators) {
        if (EqualsNoCase(w.text, r.name)) return r.code;
    }
    return 0;
}

bool IsLogical(uint32_t code) { return code == XEL_COND_AND || code == XEL_COND_OR; }

// Evaluates one expression (the whole text or the inside of a group). The first error
// ends the evaluation: the result is then false and `m_error` holds the cause.
class CConditionParser {
public:
    CConditionParser(std::string_view text, XelErrorInfo& error, int depth)
        : m_text(text), m_error(error), m_nDepth(depth) {}

    // Each operator takes everything after it as its right side. "a or b and c" returns true as
    // soon as a is true; otherwise its result is that of "b and c". In the same way, "a and b or
    // c" is false as soon as a is false.
    bool Evaluate() {
        bool current = false;
        for (;;) {
            Word follow;
            if (!Term(current, follow)) return false;
            if (follow.kind == WordKind::End) return current;
            uint32_t code = LookupOperator(follow);
            if (code == 0) return Fail(XEL_E_COND_OPERATOR, 0, follow.text);
            if (!IsLogical(code)) return Fail(XEL_E_COND_NOT_ALLOWED, 0, follow.text);
            // Short-circuit: the words after this point are never read, so a syntax error further
            // on goes unreported.
            if (code == XEL_COND_AND && !current) return false;
            if (code == XEL_COND_OR && current) return true;
        }
    }

private:
    // An empty text is passed as null, so the error carries no text.
    bool Fail(int32_t code, uint32_t sub, std::string_view text = {}) {
        std::string t(text);
        m_error.Set(code, sub, t.empty() ? nullptr : t.c_str());
        return false;
    }

    void SkipBlanks() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t')) ++m_pos;
    }

    // Reads the word at m_pos and moves m_pos past it. Returns true with an End word once only
    // blanks remain, and false after setting the error.
    bool Next(Word& w) {
        SkipBlanks();
        w = Word{};
        if (m_pos >= m_text.size()) return true;
        const char c = m_text[m_pos];
        if (c == '"' || c == '\'') {
            // There are no escapes: the next quote of the same kind closes the word, whatever lies
            // in between.
            size_t close = m_text.find(c, m_pos + 1);
            if (close == std::string_view::npos) {
                m_pos = m_text.size();
                return Fail(XEL_E_COND_QUOTE, 0);
            }
            w.kind = WordKind::Quoted;
            w.text = m_text.substr(m_pos + 1, close - m_pos - 1);
            m_pos = close + 1;
            return true;
        }
        if (c == '(') {
            // Parentheses inside quotes do not count; nested groups do.
            int open = 0;
            char quote = 0;
            // The scan starts at the '(' itself, so the first '(' brings `open` to 1. The ')' that
            // brings it back to 0 closes the group. In "(a (b)) c" the group text is "a (b)".
            for (size_t i = m_pos; i < m_text.size(); ++i) {
                const char d = m_text[i];
                if (quote != 0) {
                    if (d == quote) quote = 0;
                } else if (d == '"' || d == '\'') {
                    quote = d;
                } else if (d == '(') {
                    ++open;
                } else if (d == ')' && --open == 0) {
                    w.kind = WordKind::Group;
                    w.text = m_text.substr(m_pos + 1, i - m_pos - 1);
                    m_pos = i + 1;
                    return true;
                }
            }
            // Setting m_pos to the end keeps any further Next call at End.
            m_pos = m_text.size();
            return Fail(XEL_E_COND_GROUP, 0);
        }
        // A bare word runs to the next blank; quotes or parentheses inside it stay part of it.
        size_t end = m_pos;
        while (end < m_text.size() && m_text[end] != ' ' && m_text[end] != '\t') ++end;
        w.kind = WordKind::Bare;
        w.text = m_text.substr(m_pos, end - m_pos);
        m_pos = end;
        return true;
    }

    // The word kind is not checked, so a quoted name such as "os" is looked up in the same way as
    // a bare one.
    bool LookupVariable(std::string_view name, Value& v) {
        CXelSystem& sys = CXelSystem::GetInstance();
        if (EqualsNoCase(name, "os_family")) {
            v.text.Assign("Linux");
        } else if (EqualsNoCase(name, "system_type")) {
            sys.GetProcessorName(v.text);
        } else if (EqualsNoCase(name, "os")) {
            v.kind = ValueKind::Distro;
            // "os" keeps only the low byte of the OS flags.
            v.number = sys.GetOsFlags() & 0xFF;
        } else if (EqualsNoCase(name, "os_like")) {
            v.kind = ValueKind::Family;
            // "os_like" keeps every bit except the low byte, as a set of family bits.
            v.number = sys.GetOsFlags() & ~uint32_t{0xFF};
        } else if (EqualsNoCase(name, "kernel")) {
            v.kind = ValueKind::Kernel;
            sys.GetKernelVersionText(v.text);
        } else {
            return Fail(XEL_E_COND_VARIABLE, 0, name);
        }
        return true;
    }

    // A Kernel value is true only when its version compares above "0"; Text is true when it is not
    // empty; Distro and Family are true when nonzero.
    static bool Truth(const Value& v) {
        switch (v.kind) {
            case ValueKind::Kernel:
                return CompareVersion(v.text.c_str(), "0") > 0;
            case ValueKind::Text:
                return !v.text.IsEmpty();
            case ValueKind::Distro:
            case ValueKind::Family:
                return v.number != 0;
        }
        return false;
    }

    static int Order(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

    // Sets `result` and returns true, or returns false after Fail. First it works out an ordering
    // `g`, then maps the operator onto `g`.
    bool Compare(const Value& v, uint32_t code, std::string_view operandView, bool& result) {
        const std::string operand(operandView);
        int g = 0;
        switch (v.kind) {
            case ValueKind::Kernel:
                if (code == XEL_COND_CONTAINS || code == XEL_COND_NOT_CONTAINS) {
                    return Fail(XEL_E_COND_NOT_ALLOWED, code);
                }
                g = CompareVersion(v.text.c_str(), operand.c_str());
                break;
            case ValueKind::Text:
                if (code == XEL_COND_CONTAINS || code == XEL_COND_NOT_CONTAINS) {
                    // Contains is a case-insensitive substring search, and only Text values
                    // support it.
                    const bool found = StrFindNoCase(v.text.c_str(), operand.c_str()) >= 0;
                    result = code == XEL_COND_CONTAINS ? found : !found;
                    return true;
                }
                g = v.text.CompareNoCase(operand.c_str());
                break;
            case ValueKind::Distro:
                // Distribution numbers live in the low byte of the table values.
                g = Order(v.number, LookupDistroByName(operand.c_str()) & 0xFF);
                break;
            case ValueKind::Family: {
                // Family is a subset test. If the machine's bits include every bit of the named
                // family, the two are equal. Otherwise the raw bit masks are ordered as numbers.
                const uint32_t bit = GetOsFamilyBits(operand.c_str(), false);
                if (bit == 0) {
                    // An unknown family never matches (all bits of an empty set would be).
                    g = 1;
                } else if ((v.number & bit) == bit) {
                    g = 0;
                } else {
                    g = Order(v.number, bit);
                }
                break;
            }
        }
        switch (code) {
            case XEL_COND_EQUALS: result = g == 0; return true;
            case XEL_COND_NOT_EQUALS: result = g != 0; return true;
            case XEL_COND_GREATER: result = g > 0; return true;
            case XEL_COND_GREATER_EQUAL: result = g >= 0; return true;
            case XEL_COND_LESS: result = g < 0; return true;
            case XEL_COND_LESS_EQUAL: result = g <= 0; return true;
            // The logical operators and contains on Distro or Family values reach this point; the
            // sub-code is the operator code.
            default: return Fail(XEL_E_COND_NOT_ALLOWED, code);
        }
    }

    // One term; `follow` is the word after it. False on an error.
    bool Term(bool& value, Word& follow) {
        // Term always reads two words ahead. `second` is either the word after a group or
        // variable, or the variable itself after "not".
        Word first;
        Word second;
        if (!Next(first) || !Next(second)) return false;
        if (first.kind == WordKind::End) return Fail(XEL_E_COND_SYNTAX, 1);
        if (first.kind == WordKind::Group) {
            // The top-level parser has depth 0 and each group adds one. A group met at depth 32
            // fails, which bounds nesting at 32 levels.
            if (m_nDepth >= kXelConditionMaxDepth) return Fail(XEL_E_COND_SYNTAX, 2);
            CConditionParser inner(first.text, m_error, m_nDepth + 1);
            value = inner.Evaluate();
            // Evaluate returns false both for a false group and after an error, so only the error
            // state tells the two apart.
            if (m_error.IsError()) return false;
            follow = second;
            return true;
        }
        bool negate = false;
        Word name = first;
        follow = second;
        // After "not", the word after the variable has to be read, because `second` was used as
        // the name.
        if (first.kind == WordKind::Bare && EqualsNoCase(first.text, "not")) {
            negate = true;
            name = second;
            if (name.kind == WordKind::End) return Fail(XEL_E_COND_SYNTAX, 3);
            if (!Next(follow)) return false;
        }
        Value v;
        if (!LookupVariable(name.text, v)) return false;
        const uint32_t code = LookupOperator(follow);
        // A variable followed by nothing or by and/or is a truth test. Its result is flipped when
        // "not" was given.
        if (follow.kind == WordKind::End || IsLogical(code)) {
            value = Truth(v) != negate;
            return true;
        }
        if (code == 0) return Fail(XEL_E_COND_OPERATOR, 0, follow.text);
        // "not" is allowed only before a bare variable, never before a comparison (sub-code 4).
        if (negate) return Fail(XEL_E_COND_SYNTAX, 4);
        Word operand;
        if (!Next(operand)) return false;
        if (operand.kind == WordKind::End) return Fail(XEL_E_COND_SYNTAX, 5);
        if (!Next(follow)) return false;
        // `follow` is already read past the operand, ready for Evaluate to inspect.
        return Compare(v, code, operand.text, value);
    }

    std::string_view m_text;
    size_t m_pos = 0;
    XelErrorInfo& m_error;
    int m_nDepth;
};

}  // namespace

bool EvaluateCondition(const char* text, XelErrorInfo* error) {
    // A null text or one made only of blanks and tabs is true and never touches `error`.
    if (text == nullptr || text[strspn(text, " \t")] == '\0') return true;
    XelErrorInfo local;
    // Without a caller's error, a local one still lets the parser record and detect failures.
    XelErrorInfo& info = error != nullptr ? *error : local;
    info.Clear();
    CConditionParser parser(text, info, 0);
    const bool result = parser.Evaluate();
    // Both checks are needed: a false result can also come from a recorded error.
    return result && !info.IsError();
}
