/*
 * Tests GetCommandName and GetAgentCommandName. Each id listed has a name in at most one of the
 * two lookups, while unnamed and extreme ids give an empty string. A buffer shorter than the name
 * gets a cut name and nothing written past its size.
 */
#include "daemon/core/command_id.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

namespace {

// The buffer starts zeroed and strnlen stops at its size, so an id that writes nothing reads as ""
// and an unterminated result cannot be read past sz.
std::string Name(CommandNameLookup fn, int id) {
    char sz[COMMAND_NAME_SIZE] = {};
    fn(id, sz, sizeof(sz));
    return std::string(sz, strnlen(sz, sizeof(sz)));
}

TEST(CommandName, RequestsRepliesAndUnnamedIds) {
    struct Case {
        int id;
        const char* daemon;
        const char* agent;
    } cases[] = {
        {1, "COMMAND_SCAN_START_REQ", ""},
        {2, "COMMAND_SCAN_START_REP", ""},
        {43, "COMMAND_MANAGER_CHANGE_SERVER_INFO_REQ", ""},
        {44, "COMMAND_MANAGER_CHANGE_SERVER_INFO_REP", ""},
        {45, "", "COMMAND_VUPDATE_START_DOVRIN_DOWN_REQ"},
        {48, "", "COMMAND_VUPDATE_START_DOVRIN_COPY_REP"},
        {119, "COMMAND_KOL_REALTIME_OPTION_SET_REP", ""},
        {120, "", ""},  // served, but without a name
        {155, "COMMAND_FILEMON_SET_REALTIME_STATE_REP", ""},
        {156, "", ""},
        {211, "COMMAND_RUX_SET_AGENT_UID_REP", ""},
        {0, "", ""},
        {999, "", ""},
        // Types as a peer may send them: no name, and no overflow looking for
        // the request before the lowest id (caught by the sanitizer build).
        {std::numeric_limits<int>::min(), "", ""},
        {std::numeric_limits<int>::max(), "", ""},
        {-1, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.daemon, Name(GetCommandName, c.id));
        EXPECT_EQ(c.agent, Name(GetAgentCommandName, c.id));
    }
}

TEST(CommandName, ACutNameStaysWithinTheBuffer) {
    char sz[8];
    std::memset(sz, 'x', sizeof(sz));
    // Size 6 leaves room for the five characters checked below. sz[6] keeping its 'x' shows that
    // nothing was written past the size given.
    GetCommandName(1, sz, 6);
    EXPECT_EQ(std::string("COMMA"), std::string(sz, 5));
    EXPECT_EQ('x', sz[6]);
}

}  // namespace
