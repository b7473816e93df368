#pragma once
// Texts of a detection: its threat type (from the high byte of the detection
// code number) and its clean attributes.

#include <cstddef>
#include <cstdint>

#include "engine-frontend/include/oxa.h"

constexpr size_t DETECTED_NAME_SIZE = 100;
constexpr size_t VIRUS_TYPE_TEXT_SIZE = 100;
constexpr size_t CLEAN_ATTR_TEXT_SIZE = 1024;

// "CATEGORY-KIND" for the high byte of nCodeNum: the category by its high
// nibble ("INVALID TYPE" when unknown, the kind then empty), the kind by the
// whole byte (empty when unknown). ERR_OXA_INVALID_PARAM for a null buffer,
// ERR_OXA_FAILED when the buffer cannot hold both texts, the hyphen and the
// terminator.
TResult GetVirusTypeString(uint32_t nCodeNum, char* szBuffer, size_t nSize);

// The names of the set attribute bits in table order joined by ", ";
// "C_ATTR_DO_NOTHING" for 0; bits without a name add nothing.
// ERR_OXA_INVALID_PARAM for a null buffer, ERR_OXA_FAILED when the text and
// its terminator do not fit.
TResult GetCleanAttrString(uint32_t nAttributes, char* szBuffer, size_t nSize);
