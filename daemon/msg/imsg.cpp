/*
 * Base-class constructor: every request handler starts with the log, configuration, database and
 * scan singletons already looked up and kept as members.
 */
#include "daemon/core/imsg.h"

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/scan/scan.h"

IMsg::IMsg()
    : m_pLog(CLog::GetInstance()),
      m_pConfig(CConfig::GetInstance()),
      m_pDBAccess(CDBAccess::GetInstance()),
      m_pScan(CScan::GetInstance()) {}
