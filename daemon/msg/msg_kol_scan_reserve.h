#pragma once

#include "daemon/core/db_records.h"
#include "daemon/core/imsg.h"

class CMsgKolScanReserve : public IMsg {
public:
    int Run(_packet* pReq, _packet* pRep) override;

private:
    // The steps that write; each true when it committed.
    bool UpdateSchedule(RESERVE& stReserve, SCAN_OPTION& stOption, const RESERVE& stFound, const char* szPath);
    bool MakeRoom();
    bool InsertSchedule(RESERVE& stReserve, const SCAN_OPTION& stOption, const char* szPath);
};
