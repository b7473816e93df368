/*
 * Declares the handler that acknowledges request 41 with a zero.
 */
#pragma once

#include "daemon/core/imsg.h"

class CMsgManagerAutoStart : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};
