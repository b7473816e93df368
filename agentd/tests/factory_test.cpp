/*
 * Checks that the factory gives the download handler for 45, the copy handler for 47, and null for
 * every other request number tried.
 */
#include "agentd/msg.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(AgentFactory, OnlyTheTwoDownloaderRequestsHaveHandlers) {
    agent::CMsgFactory factory;
    EXPECT_NE(nullptr, dynamic_cast<agent::CMsgVupdateStartDovrinDown*>(
                           std::unique_ptr<agent::IMsg>(factory.Create(45)).get()));
    EXPECT_NE(nullptr, dynamic_cast<agent::CMsgVupdateStartDovrinCopy*>(
                           std::unique_ptr<agent::IMsg>(factory.Create(47)).get()));
    // These include the numbers next to 45 and 47, zero, a large one and -45.
    for (int id : {0, 1, 44, 46, 48, 49, 999, -45}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(nullptr, std::unique_ptr<agent::IMsg>(factory.Create(id)));
    }
}

}  // namespace
