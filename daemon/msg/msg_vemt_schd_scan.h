#pragma once

#include <cstdint>

#include "daemon/core/imsg.h"

class CMsgVemtSchdScan : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;

private:
    // Reads the request and stores the schedule: 0, or -1 at the first failure.
    int32_t Store(const _packet* pReq);
};
