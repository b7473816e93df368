#pragma once
// Turning typed values into text under the control of format flags.
//
// Effective flags: the given flags when their low 28 bits are not all zero, otherwise
// the definition's format flags with the given top four bits. Top bits: 0x80000000 an
// array gives a string array (one text per element), 0x40000000 empty element texts are
// dropped from it, 0x20000000 a missing value gives null instead of "".

#include <cstdint>

#include "report/collector/definition.h"

class CXelString8;
struct _XelVariant;

void FormatValue(const void* data, uint64_t length, const XelDefinition& def, _XelVariant& out, uint32_t flags);
// Formats one scalar; typeBits receives bits to OR into the result's type word (0x600
// for a {"$date": ...} text). An unknown type leaves the text empty.
void FormatScalar(CXelString8& out, const void* data, uint64_t length, uint32_t type, uint32_t flags,
                  uint32_t* typeBits);
void FormatDecimal32(CXelString8& out, uint32_t value, uint32_t flags, bool isUnsigned);
void FormatDecimal64(CXelString8& out, uint64_t value, uint32_t flags, bool isUnsigned);
void FormatHex32(CXelString8& out, uint32_t value, uint32_t flags);
void FormatHex64(CXelString8& out, uint64_t value, uint32_t flags);
void FormatBytes(CXelString8& out, uint64_t value, uint32_t flags);
void FormatTime(CXelString8& out, int64_t ticks, uint32_t type, uint32_t flags, uint32_t* typeBits);
// The flags FormatValue works with for a definition and the caller's flags.
uint32_t EffectiveFormatFlags(const XelDefinition& def, uint32_t flags);
