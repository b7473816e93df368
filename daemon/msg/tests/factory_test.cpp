#include "daemon/core/command_id.h"
#include "daemon/core/tests/fresh_process.h"
#include "daemon/msg/msg_factory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

struct Case {
    int id;
    int size;
};

// Every request id of the daemon socket with the body size of its reply to an
// empty request.
const Case kCases[] = {
    {1, 4},
    {3, 4},
    {5, 4},
    {7, 4},
    {9, 12},
    {11, 8},
    {13, 12},
    {15, 0},
    {17, 4},
    {19, 4},
    {21, 4},
    {31, 4},
    {33, 4},
    {35, 12},
    {37, 16},
    {39, 4},
    {41, 4},
    {43, 4},
    {61, 4},
    {81, 4},
    {100, 4},
    {102, 4},
    {104, 4},
    {106, 4},
    {108, 4},
    {110, 4},
    {112, 164},
    {114, 4},
    {116, 4},
    {118, 4},
    {120, 4},
    {122, 4},
    {124, 4},
    {126, 4},
    {130, 4},
    {132, 4},
    {134, 1},
    {140, 0},  // the realtime row cannot be read here: no body, never a row of zeros
    {142, 12},
    {144, 1},
    {146, 4},
    {148, 4},
    {150, 4},
    {152, 4},
    {154, 4},
    {156, 20012},
    {158, 0},  // nor the engine flag: no body, never "not available"
    {180, 132},
    {200, 217},
    {202, 1029},
    {204, 4},
    {206, 4},
    {208, 259},
    {210, 4},
    {212, 4},
    {214, 751},
    {216, 4},
    {224, 4},
    {300, 4},
    {302, 4},
    {304, 4},
    {306, 4},
    {308, 4},
    {310, 4},
    {312, 4},
    {314, 4},
    {316, 4},
    {400, 4},
    {402, 4},
    {404, 4},
    {406, 4},
    {408, 16},
};

TEST(MsgFactory, EveryRequestIdHasAHandlerThatWritesItsReplyHeader) {
    // Reply sizes such as that of 37 depend on the singletons' state: a fresh one.
    q8test::RunInFreshProcess([&] {
        static_assert(std::size(kCases) == 72);
        CMsgFactory factory;
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.id);
            EXPECT_TRUE(IsDaemonRequestId(c.id));
            std::unique_ptr<IMsg> msg(factory.Create(c.id));
            ASSERT_NE(nullptr, msg);
            auto req = std::make_unique<_packet>();
            auto rep = std::make_unique<_packet>();
            std::memset(req.get(), 0, sizeof(_packet));
            std::memset(rep.get(), 0, sizeof(_packet));
            req->start = '#';
            req->type = c.id;
            msg->Run(req.get(), rep.get());
            EXPECT_EQ('#', rep->start);
            EXPECT_EQ(c.id + 1, int{rep->type});  // packed fields: compared by value
            EXPECT_EQ(c.size, int{rep->size});
        }
    });
}

TEST(MsgFactory, IdsOutsideTheTableGetNoHandler) {
    CMsgFactory factory;
    for (int id : {0, -1, 2, 12, 23, 45, 46, 47, 48, 62, 101, 128, 218, 999, 409}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(nullptr, factory.Create(id));
        EXPECT_FALSE(IsDaemonRequestId(id));
    }
}

}  // namespace
