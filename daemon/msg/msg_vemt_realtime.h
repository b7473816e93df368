/*
 * Declares the IMsg handler for request 400, which stores the real-time monitoring switch.
 */
#pragma once

#include "daemon/core/imsg.h"

class CMsgVemtRealTime : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};
