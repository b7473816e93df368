#include "daemon/core/port_check.h"

#include <algorithm>
#include <array>

namespace {

constexpr int PORT_MIN = 1;
// The largest TCP port; 65536 cannot be bound and is refused here rather than
// failing later in the test bind.
constexpr int PORT_MAX = 65535;

// Ports of the suite's own services (2186 appears twice in the product list).
constexpr std::array<int, 15> RESERVED_PORTS = {
    5465, 5645, 6063, 2186, 2187, 2191, 8951, 8952, 8953, 8954, 8955, 8803, 8804, 29919, 2186,
};

constexpr std::array<int, 68> RESTRICTED_PORTS = {
    1,   7,   9,   11,  13,  15,  17,  19,  20,  21,   22,   23,   25,   37,   42,   43,   53,
    77,  79,  87,  95,  101, 102, 103, 104, 109, 110,  111,  113,  115,  117,  119,  123,  135,
    139, 143, 179, 220, 389, 427, 465, 512, 513, 514,  515,  526,  530,  531,  532,  540,  548,
    556, 563, 587, 601, 636, 993, 995, 2049, 3659, 4045, 6000, 6665, 6666, 6667, 6668, 6669, 6697,
};

bool Contains(const auto& list, int nPort) {
    return std::find(list.begin(), list.end(), nPort) != list.end();
}

}  // namespace

int CheckServerPort(int nPort) {
    if (nPort < PORT_MIN || nPort > PORT_MAX) return PORT_OUT_OF_RANGE;
    if (Contains(RESERVED_PORTS, nPort)) return PORT_RESERVED;
    if (Contains(RESTRICTED_PORTS, nPort)) return PORT_RESTRICTED;
    return PORT_OK;
}
