#pragma once
// Condition expressions of definition files: a short text over facts of the machine
// (operating-system family, processor, distribution, distribution family, kernel
// version), evaluated strictly from left to right, for example
//   os_like is rhel and kernel >= 3.10
//   ( os is CentOS ) or system_type == x64

#include <cstdint>

struct XelErrorInfo;

enum : int32_t {
    XEL_E_COND_GROUP = 1024,         // '(' without its ')'
    XEL_E_COND_QUOTE = 1025,         // quote without its closing quote
    XEL_E_COND_OPERATOR = 1026,      // unknown operator (text: the word)
    XEL_E_COND_NOT_ALLOWED = 1027,   // operator out of place (text) or not for the type (sub-code)
    XEL_E_COND_VARIABLE = 1028,      // unknown variable (text: the name)
    XEL_E_COND_VALUE_TYPE = 1029,    // value of a type that cannot be compared (sub-code: type)
    XEL_E_COND_NO_SOURCE = 1030,     // variable without a value source
    XEL_E_COND_SYNTAX = 1031,        // missing word, or "not" before a comparison
};

// Operator codes.
enum : uint32_t {
    XEL_COND_EQUALS = 1,
    XEL_COND_NOT_EQUALS = 2,
    XEL_COND_CONTAINS = 3,
    XEL_COND_NOT_CONTAINS = 4,
    XEL_COND_GREATER = 5,
    XEL_COND_GREATER_EQUAL = 6,
    XEL_COND_LESS = 7,
    XEL_COND_LESS_EQUAL = 8,
    XEL_COND_AND = 9,
    XEL_COND_OR = 10,
};

// Groups nest at most this deep; a deeper one is a syntax error (it keeps the
// recursion of hostile definition files bounded).
constexpr int kXelConditionMaxDepth = 32;

// A null or blank text is true and leaves `error` alone. Otherwise `error` (optional)
// is cleared first; after an error the result is false and `error` tells why.
bool EvaluateCondition(const char* text, XelErrorInfo* error);
