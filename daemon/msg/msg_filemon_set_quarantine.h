#pragma once

#include "daemon/core/imsg.h"

class CQuarantine;

class CMsgFileMonSetQuarantine : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;

protected:
    // The daemon's quarantine when null; tests put their own in.
    CQuarantine* m_pQuarantine = nullptr;
};
