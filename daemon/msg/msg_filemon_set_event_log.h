/*
 * Declares the handler whose Run writes request 146's event row.
 */
#pragma once

#include "daemon/core/imsg.h"

class CMsgFileMonSetEventLog : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};
