#pragma once
// The detection-index list of the cure requests 17 and 21: after the int32
// head, decimal indexes each ended by '|'; bytes after the last '|' are not
// an index, and two '|' in a row give an empty one.

#include <cstddef>
#include <functional>
#include <string_view>

#include "daemon/core/packet.h"

constexpr size_t CURE_LIST_OFFSET = 4;
constexpr size_t CURE_INDEX_MAX_CHARS = 19;  // the index buffer holds 20 bytes

// Calls fnIndex with each index text in order; stops when it returns false.
void ForEachCureIndex(const _packet* pReq, const std::function<bool(std::string_view)>& fnIndex);
