#pragma once

#include "daemon/core/imsg.h"

class CMsgKolEventLog : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};
