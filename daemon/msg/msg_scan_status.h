/*
 * Declares the IMsg handler that answers request 11 with the job kind and scan state.
 */
#pragma once

#include "daemon/core/imsg.h"

class CMsgScanStatus : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};
