/*
 * Maps each schedule step to the queue item that the scan and count queues both take.
 */
#include "daemon/scan/reserve_scan_job.h"

SCAN_QUEUE_ITEM MakeReserveItem(EReserveItem eItem, std::string_view strPath) {
    switch (eItem) {
        case EReserveItem::START: return MakeScanItem(ITEM_RESV_SCAN_START);
        case EReserveItem::PATH: return MakeScanItem(ITEM_RESV_SCAN_PATH, strPath);
        case EReserveItem::END: return MakeScanItem(ITEM_RESERVE_END);
        case EReserveItem::RESUME_PATH: return MakeScanItem(ITEM_SCAN_RESUME_PATH);
    }
    // A value outside the enum falls back to the end item.
    return MakeScanItem(ITEM_RESERVE_END);
}
