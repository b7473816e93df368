/*
 * Declares the handler whose Run reports which listed detections were cured.
 */
#pragma once

#include "daemon/core/imsg.h"

class CMsgCureResult : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};
