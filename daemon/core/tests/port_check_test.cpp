/*
 * CheckServerPort sorts ports into out of range, restricted, reserved or OK, and this table checks
 * each class, both int extremes and both edges of 1 to 65535.
 */
#include "daemon/core/port_check.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(CheckServerPort, RangeReservedRestrictedAndFree) {
    struct Case {
        int port;
        int result;
    } cases[] = {
        {INT_MIN, PORT_OUT_OF_RANGE},
        {-1, PORT_OUT_OF_RANGE},
        {0, PORT_OUT_OF_RANGE},
        {1, PORT_RESTRICTED},
        {22, PORT_RESTRICTED},
        {6697, PORT_RESTRICTED},
        {2049, PORT_RESTRICTED},
        {2186, PORT_RESERVED},
        {2187, PORT_RESERVED},
        {29919, PORT_RESERVED},
        {8803, PORT_RESERVED},
        {2, PORT_OK},
        {80, PORT_OK},
        {443, PORT_OK},
        {8080, PORT_OK},
        {65535, PORT_OK},
        // No TCP port above 65535 exists: it could never pass the test bind.
        {65536, PORT_OUT_OF_RANGE},
        {65537, PORT_OUT_OF_RANGE},
        {INT_MAX, PORT_OUT_OF_RANGE},
    };
    // SCOPED_TRACE tags a failure with its port, so a failing row can be told apart from the
    // others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(c.result, CheckServerPort(c.port));
    }
}

}  // namespace
