#pragma once

#include "daemon/core/imsg.h"

class CQueuePool;

class CMsgFileMonSetVirusLog : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;

protected:
    // The daemon's queue pool when null; tests put their own in.
    CQueuePool* m_pQueuePool = nullptr;
};
