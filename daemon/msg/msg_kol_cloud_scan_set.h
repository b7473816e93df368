#pragma once

#include <cstdint>

#include "daemon/core/imsg.h"

class CMsgKolCloudScanSet : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;
};

// Writes the closed-network and cloud-scan switches of scan_option_adv ("1" for
// 1, "0" for anything else; cloud scanning is "0" while the network is closed).
// The result of the write.
int KolWriteCloudSwitches(CDBAccess* pDB, int32_t nClosedNetworkUse, int32_t nCloudScanUse);
