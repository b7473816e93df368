/*
 * Runs the two database steps the exclusion-list handlers share, deleting rows by setter and
 * inserting one console row, and logs each outcome under the caller's signature.
 */
#include "daemon/msg/msg_kol_dmz.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"

// The macro logs as the caller, so a variable named szSignature must be in scope where it is used;
// the caller's text is the format and must match the arguments given.
#define DMZ_LOG(lvl, fmt, ...) Q8_LOG_AS(szSignature, LOGCAT_EVENT, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)

int KolDmzClean(CDBAccess* pDB, int nType, int32_t nMask, const DmzCleanTexts& texts, const char* szSignature) {
    if (nMask & DMZ_MASK_CONSOLE) {
        const int rc = pDB->delete_DMZ(nType, DMZ_WHOSET_CONSOLE);
        if (rc != 0) {
            DMZ_LOG(LOGLV_ERROR, texts.szConsoleError, rc);
            return -1;
        }
        DMZ_LOG(LOGLV_NORMAL, "%s", texts.szConsoleDone);
    }
    if (nMask & DMZ_MASK_LOCAL) {
        const int rc = pDB->delete_DMZ(nType, DMZ_WHOSET_LOCAL);
        if (rc != 0) {
            DMZ_LOG(LOGLV_ERROR, texts.szLocalError, rc);
            return -1;
        }
        DMZ_LOG(LOGLV_NORMAL, "%s", texts.szLocalDone);
    }
    return 0;
}

int KolDmzAddOne(CDBAccess* pDB, int nType, const std::string& strValue, const DmzAddTexts& texts,
                 const char* szSignature) {
    DMZ_LOG(LOGLV_NORMAL, texts.szRequested, strValue.c_str());
    // The value goes in as a one-element list, so its text is stored whole and never split.
    const int rc = pDB->insert_DMZ({strValue}, nType, DMZ_WHOSET_CONSOLE);
    if (rc != 0) {
        DMZ_LOG(LOGLV_ERROR, texts.szFailed, strValue.c_str(), rc);
        return -1;
    }
    DMZ_LOG(LOGLV_NORMAL, texts.szInserted, strValue.c_str());
    return 0;
}
