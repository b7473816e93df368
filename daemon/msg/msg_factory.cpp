/*
 * Maps each request id the daemon serves to a newly allocated handler object whose Run answers
 * that request. Every call builds a fresh object, so no handler state carries over from one
 * request to the next through this code. An id without a case yields null, which the caller must
 * test before calling Run. Serving a new request takes two edits here: the handler's include and a
 * case in the switch.
 */
#include "daemon/msg/msg_factory.h"

#include "daemon/msg/msg_scan_start.h"
#include "daemon/msg/msg_scan_stop.h"
#include "daemon/msg/msg_scan_pause.h"
#include "daemon/msg/msg_scan_restart.h"
#include "daemon/msg/msg_scan_dir.h"
#include "daemon/msg/msg_scan_status.h"
#include "daemon/msg/msg_scan_result.h"
#include "daemon/msg/msg_low_dir.h"
#include "daemon/msg/msg_cure_start.h"
#include "daemon/msg/msg_cure_stop.h"
#include "daemon/msg/msg_cure_result.h"
#include "daemon/msg/msg_vupdate_start.h"
#include "daemon/msg/msg_vupdate_stop.h"
#include "daemon/msg/msg_vupdate_status.h"
#include "daemon/msg/msg_vupdate_file.h"
#include "daemon/msg/msg_vupdate_auto_copy.h"
#include "daemon/msg/msg_manager_auto_start.h"
#include "daemon/msg/msg_manager_change_server_info.h"
#include "daemon/msg/msg_event_log.h"
#include "daemon/msg/msg_quarantine_restore.h"
#include "daemon/msg/msg_kol_scan_start.h"
#include "daemon/msg/msg_kol_scan_reserve.h"
#include "daemon/msg/msg_kol_vupdate_start.h"
#include "daemon/msg/msg_kol_vupdate_set.h"
#include "daemon/msg/msg_kol_event_log.h"
#include "daemon/msg/msg_kol_virus_log.h"
#include "daemon/msg/msg_kol_server_info.h"
#include "daemon/msg/msg_kol_scan_reserve_clean.h"
#include "daemon/msg/msg_kol_scan_option_set.h"
#include "daemon/msg/msg_kol_realtime_option_set.h"
#include "daemon/msg/msg_kol_dmz_allowed_mal_clean.h"
#include "daemon/msg/msg_kol_dmz_allowed_mal_set.h"
#include "daemon/msg/msg_kol_cloud_scan_set.h"
#include "daemon/msg/msg_kol_misc_set.h"
#include "daemon/msg/msg_config_update_proxy_set.h"
#include "daemon/msg/msg_config_set_eula.h"
#include "daemon/msg/msg_config_get_eula.h"
#include "daemon/msg/msg_filemon_get_realtime_config.h"
#include "daemon/msg/msg_filemon_get_dmz.h"
#include "daemon/msg/msg_filemon_get_quarantine.h"
#include "daemon/msg/msg_filemon_set_event_log.h"
#include "daemon/msg/msg_filemon_set_virus_log.h"
#include "daemon/msg/msg_filemon_set_quarantine.h"
#include "daemon/msg/msg_filemon_set_statistics.h"
#include "daemon/msg/msg_filemon_set_realtime_state.h"
#include "daemon/msg/msg_filemon_get_allowed_malware_lists.h"
#include "daemon/msg/msg_filemon_get_scan_available.h"
#include "daemon/msg/msg_system_info_get.h"
#include "daemon/msg/msg_rux_get_server_info.h"
#include "daemon/msg/msg_rux_get_site_auth_key.h"
#include "daemon/msg/msg_rux_set_site_auth_key.h"
#include "daemon/msg/msg_rux_event_log.h"
#include "daemon/msg/msg_rux_get_agent_uid.h"
#include "daemon/msg/msg_rux_set_agent_uid.h"
#include "daemon/msg/msg_rux_scan_stop.h"
#include "daemon/msg/msg_rux_get_hw_info.h"
#include "daemon/msg/msg_rux_set_hw_info.h"
#include "daemon/msg/msg_rux_rearrange_reserve_scan.h"
#include "daemon/msg/msg_kol_dmz_use_set.h"
#include "daemon/msg/msg_kol_dmz_dir_list_clean.h"
#include "daemon/msg/msg_kol_dmz_dir_list_set.h"
#include "daemon/msg/msg_kol_dmz_ext_list_clean.h"
#include "daemon/msg/msg_kol_dmz_ext_list_set.h"
#include "daemon/msg/msg_kol_dmz_file_list_clean.h"
#include "daemon/msg/msg_kol_dmz_file_list_set.h"
#include "daemon/msg/msg_kol_dmz_mal_list_clean.h"
#include "daemon/msg/msg_kol_dmz_mal_list_set.h"
#include "daemon/msg/msg_vemt_realtime.h"
#include "daemon/msg/msg_vemt_advance.h"
#include "daemon/msg/msg_vemt_update.h"
#include "daemon/msg/msg_vemt_schd_scan.h"
#include "daemon/msg/msg_vemt_get_engine_version.h"

#include <new>

// Plain new throws std::bad_alloc rather than returning null when memory runs out, so a null
// result always means the id has no case. For example, Create(21) gives a new CMsgCureResult,
// while Create(20) or Create(409) gives null.
IMsg* CMsgFactory::Create(int nCommandId) {
    // Ids up to 81 are all odd and ids from 100 on are all even. A repeated case label would not
    // compile, so each id reaches exactly one class.
    switch (nCommandId) {
        // Ids 1 to 15, two apart, reach the CMsgScan classes and CMsgLowDir; the even numbers
        // between them have no case.
        case 1: return new CMsgScanStart();
        case 3: return new CMsgScanStop();
        case 5: return new CMsgScanPause();
        case 7: return new CMsgScanReStart();
        case 9: return new CMsgScanDir();
        case 11: return new CMsgScanStatus();
        case 13: return new CMsgScanResult();
        case 15: return new CMsgLowDir();
        // 17, 19 and 21 form the cure cycle: 17 queues the cure of the picked detection indexes,
        // 19 stops it, and 21 reports which listed indexes were cured. 17 and 21 read the same
        // '|'-ended index list.
        case 17: return new CMsgCureStart();
        case 19: return new CMsgCureStop();
        case 21: return new CMsgCureResult();
        // Ids 31 to 39 go to the CMsgVUpdate classes and 41 to 43 to the CMsgManager ones; 23 to
        // 29 have no case.
        case 31: return new CMsgVUpdateStart();
        case 33: return new CMsgVUpdateStop();
        case 35: return new CMsgVUpdateStatus();
        case 37: return new CMsgVUpdateFile();
        case 39: return new CMsgVUpdateAutoCopy();
        case 41: return new CMsgManagerAutoStart();
        case 43: return new CMsgManagerChangeServerInfo();
        // 61 lets a local client write an event row with its own level, type, code and text,
        // unlike 146, which takes only an index into the daemon's event table.
        case 61: return new CMsgEventLog();
        case 81: return new CMsgQuarantineRestore();
        // From here on the ids step by two. The CMsgKol classes use 100 to 126 and come back at
        // 300 to 316.
        case 100: return new CMsgKolScanStart();
        case 102: return new CMsgKolScanReserve();
        case 104: return new CMsgKolVUpdateStart();
        case 106: return new CMsgKolVUpdateSet();
        case 108: return new CMsgKolEventLog();
        case 110: return new CMsgKolVirusLog();
        case 112: return new CMsgKolServerInfo();
        case 114: return new CMsgKolScanReserveClean();
        case 116: return new CMsgKolScanOptionSet();
        case 118: return new CMsgKolRealTimeOptionSet();
        case 120: return new CMsgKolDmzAllowedMalClean();
        case 122: return new CMsgKolDmzAllowedMalSet();
        case 124: return new CMsgKolCloudScanSet();
        case 126: return new CMsgKolMiscSet();
        case 130: return new CMsgConfigUpdateProxySet();
        case 132: return new CMsgConfigSetEula();
        case 134: return new CMsgConfigGetEula();
        // Ids 140 to 158 serve the real-time file monitor. They cover reads of its settings, DMZ
        // lists, quarantine folder and engine availability, and writes of its event, virus-log,
        // statistics, quarantine and on/off rows.
        case 140: return new CMsgFileMonGetRealTimeConfig();
        case 142: return new CMsgFileMonGetDMZ();
        case 144: return new CMsgFileMonGetQuarantine();
        case 146: return new CMsgFileMonSetEventLog();
        case 148: return new CMsgFileMonSetVirusLog();
        case 150: return new CMsgFileMonSetQuarantine();
        case 152: return new CMsgFileMonSetStatistics();
        case 154: return new CMsgFileMonSetRealTimeState();
        case 156: return new CMsgFileMonGetAllowedMalwareLists();
        case 158: return new CMsgFileMonGetScanAvailable();
        case 180: return new CMsgSystemInfoGet();
        case 200: return new CMsgRuxGetServerInfo();
        case 202: return new CMsgRuxGetSiteAuthKey();
        case 204: return new CMsgRuxSetSiteAuthKey();
        case 206: return new CMsgRuxEventLog();
        case 208: return new CMsgRuxGetAgentUid();
        case 210: return new CMsgRuxSetAgentUid();
        case 212: return new CMsgRuxScanStop();
        case 214: return new CMsgRuxGetHwInfo();
        case 216: return new CMsgRuxSetHwInfo();
        // 224 stands apart from the 200-to-216 run; 218 to 222 have no case and give null.
        case 224: return new CMsgRuxRearrangeReserveScan();
        case 300: return new CMsgKolDmzUseSet();
        case 302: return new CMsgKolDmzDirListClean();
        case 304: return new CMsgKolDmzDirListSet();
        case 306: return new CMsgKolDmzExtListClean();
        case 308: return new CMsgKolDmzExtListSet();
        case 310: return new CMsgKolDmzFileListClean();
        case 312: return new CMsgKolDmzFileListSet();
        case 314: return new CMsgKolDmzMalListClean();
        case 316: return new CMsgKolDmzMalListSet();
        // Ids 400 to 408 reach the CMsgVemt classes, the highest ids served.
        case 400: return new CMsgVemtRealTime();
        case 402: return new CMsgVemtAdvance();
        case 404: return new CMsgVemtUpdate();
        case 406: return new CMsgVemtSchdScan();
        case 408: return new CMsgVemtGetEngineVersion();
        // Zero, negative ids and every unlisted number land here with nothing logged; any answer
        // to such a request is left to the caller.
        default: return nullptr;
    }
}
