#pragma once
// Command ids of the local protocol and their log names.

#include <cstddef>

enum ECommandId {
    COMMAND_SCAN_START_REQ = 1,
    COMMAND_SCAN_STOP_REQ = 3,
    COMMAND_SCAN_PAUSE_REQ = 5,
    COMMAND_SCAN_RESTART_REQ = 7,
    COMMAND_SCAN_DIR_REQ = 9,
    COMMAND_SCAN_STATUS_REQ = 11,
    COMMAND_SCAN_RESULT_REQ = 13,
    COMMAND_LOW_DIR_REQ = 15,
    COMMAND_CURE_START_REQ = 17,
    COMMAND_CURE_STOP_REQ = 19,
    COMMAND_CURE_RESULT_REQ = 21,
    COMMAND_VUPDATE_START_REQ = 31,
    COMMAND_VUPDATE_STOP_REQ = 33,
    COMMAND_VUPDATE_STATUS_REQ = 35,
    COMMAND_VUPDATE_FILE_REQ = 37,
    COMMAND_VUPDATE_AUTOCOPY_REQ = 39,
    COMMAND_MANAGER_AUTO_START_REQ = 41,
    COMMAND_MANAGER_CHANGE_SERVER_INFO_REQ = 43,
    COMMAND_VUPDATE_START_DOVRIN_DOWN_REQ = 45,
    COMMAND_VUPDATE_START_DOVRIN_COPY_REQ = 47,
    COMMAND_EVENT_LOG_REQ = 61,
    COMMAND_QUARANTINE_RESTORE_REQ = 81,
    COMMAND_KOL_SCAN_START_REQ = 100,
    COMMAND_KOL_SCAN_RESERVE_REQ = 102,
    COMMAND_KOL_VUPDATE_START_REQ = 104,
    COMMAND_KOL_VUPDATE_SET_REQ = 106,
    COMMAND_KOL_EVENT_LOG_REQ = 108,
    COMMAND_KOL_VIRUS_LOG_REQ = 110,
    COMMAND_KOL_SERVER_INFO_REQ = 112,
    COMMAND_KOL_SCAN_RESERVE_CLEAN_REQ = 114,
    COMMAND_KOL_SCAN_OPTION_SET_REQ = 116,
    COMMAND_KOL_REALTIME_OPTION_SET_REQ = 118,
    COMMAND_KOL_DMZ_ALLOWED_MAL_CLEAN_REQ = 120,
    COMMAND_KOL_DMZ_ALLOWED_MAL_SET_REQ = 122,
    COMMAND_KOL_CLOUD_SCAN_SET_REQ = 124,
    COMMAND_KOL_MISC_SET_REQ = 126,
    COMMAND_CONFIG_UPDATE_PROXY_SET_REQ = 130,
    COMMAND_CONFIG_SET_EULA_REQ = 132,
    COMMAND_CONFIG_GET_EULA_REQ = 134,
    COMMAND_FILEMON_GET_REALTIME_CONFIG_REQ = 140,
    COMMAND_FILEMON_GET_DMZ_REQ = 142,
    COMMAND_FILEMON_GET_QUARANTINE_REQ = 144,
    COMMAND_FILEMON_SET_EVENTLOG_REQ = 146,
    COMMAND_FILEMON_SET_VIRUSLOG_REQ = 148,
    COMMAND_FILEMON_SET_QUARANTINE_REQ = 150,
    COMMAND_FILEMON_SET_STATISTICS_REQ = 152,
    COMMAND_FILEMON_SET_REALTIME_STATE_REQ = 154,
    COMMAND_FILEMON_GET_ALLOWED_MALWARE_LISTS_REQ = 156,
    COMMAND_FILEMON_GET_SCAN_AVAILABLE_REQ = 158,
    COMMAND_SYSTEM_INFO_GET_REQ = 180,
    COMMAND_RUX_GET_SERVER_INFO_REQ = 200,
    COMMAND_RUX_GET_SAK_REQ = 202,
    COMMAND_RUX_SET_SAK_REQ = 204,
    COMMAND_RUX_EVENT_LOG_REQ = 206,
    COMMAND_RUX_GET_AGENT_UID_REQ = 208,
    COMMAND_RUX_SET_AGENT_UID_REQ = 210,
    COMMAND_RUX_SCAN_STOP_REQ = 212,
    COMMAND_RUX_GET_HW_INFO_REQ = 214,
    COMMAND_RUX_SET_HW_INFO_REQ = 216,
    COMMAND_RUX_REARRANGE_RESERVE_SCAN_REQ = 224,
    COMMAND_KOL_DMZ_USE_SET_REQ = 300,
    COMMAND_KOL_DMZ_DIR_LIST_CLEAN_REQ = 302,
    COMMAND_KOL_DMZ_DIR_LIST_SET_REQ = 304,
    COMMAND_KOL_DMZ_EXT_LIST_CLEAN_REQ = 306,
    COMMAND_KOL_DMZ_EXT_LIST_SET_REQ = 308,
    COMMAND_KOL_DMZ_FILE_LIST_CLEAN_REQ = 310,
    COMMAND_KOL_DMZ_FILE_LIST_SET_REQ = 312,
    COMMAND_KOL_DMZ_MAL_LIST_CLEAN_REQ = 314,
    COMMAND_KOL_DMZ_MAL_LIST_SET_REQ = 316,
    COMMAND_VEMT_REALTIME_REQ = 400,
    COMMAND_VEMT_ADVANCE_REQ = 402,
    COMMAND_VEMT_UPDATE_REQ = 404,
    COMMAND_VEMT_SCHD_SCAN_REQ = 406,
    COMMAND_VEMT_GET_ENGINE_VERSION_REQ = 408,
};

constexpr size_t COMMAND_NAME_SIZE = 128;

// The copy step's hand-over on the agent daemon's socket. Request 47 is
// answered with 0 once the agent holds the copy step (the downloader's work
// folder lock, taken for it), or with another result followed by why it
// cannot take it (a text, at most AGENT_COPY_WHY_MAX bytes). After a 0 the
// agent waits on that connection, at most AGENT_COPY_GO_WAIT_MS, for the
// resident daemon's go: request 47 again with a 4-byte body of AGENT_COPY_GO.
// Only then does it mark the hand-over on disk (DOVRIN_COPY_REQUESTED_NAME in
// the work folder) and hand the machine over; anything else (the connection
// closed, another frame, the wait over) lets the copy step go, and the agent
// serves on. So neither side hands over on an answer the other did not read,
// and no mark says a copy step was handed over before the agent had the go.
constexpr int AGENT_COPY_GO = 1;
constexpr int AGENT_COPY_GO_WAIT_MS = 10000;
constexpr size_t AGENT_COPY_WHY_MAX = 1024;
// The mark of a hand-over in the downloader's work folder: the downloader
// takes a copy step that dies before its journal is in as cut short by it.
constexpr const char* DOVRIN_COPY_REQUESTED_NAME = "copy.requested";

// Looks up the log name of a command id (a request, or a reply as request + 1)
// and copies it into szName (nSize bytes, zeroed by the caller), unterminated
// as the log lines expect; an id without a name leaves the buffer untouched.
using CommandNameLookup = void (*)(int nId, char* szName, size_t nSize);

// Names of the requests of "/tmp/.q8mdd.sock" and their replies.
void GetCommandName(int nId, char* szName, size_t nSize);

// Names of the agent daemon's commands 45 and 47 and their replies.
void GetAgentCommandName(int nId, char* szName, size_t nSize);

// True for the 72 request ids served on "/tmp/.q8mdd.sock".
bool IsDaemonRequestId(int nId);
