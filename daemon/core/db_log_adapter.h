#pragma once
// Connects CLog's event rows, log-table trimming and console-use stamp to the
// database accessors. main attaches it to the logger once the database is
// connected and patched.

#include "daemon/core/log.h"

class CDBAccess;

class CDBLogAdapter : public ILogDatabase {
public:
    explicit CDBLogAdapter(CDBAccess& dbAccess) : m_db(dbAccess) {}

    int InsertEventLog(int nLevel, const char* szType, const char* szCode, const char* szArgs,
                       const char* szTime) override;
    int SelectLogSizes(int64_t& nEventLogSize, int64_t& nVirusLogSize) override;
    int CountEventLogRows(int64_t& nRows) override;
    int CountVirusLogRows(int64_t& nRows) override;
    int DeleteOldestEventLogRows(int nRows) override;
    int DeleteOldestVirusLogRows(int nRows) override;
    int UpdateKolUse(int nKolUse, const char* szTime) override;

private:
    CDBAccess& m_db;
};
