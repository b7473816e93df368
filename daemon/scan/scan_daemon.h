#pragma once
// The daemon's wiring of the scan job: the engine wrapper, the database and
// the event table behind the job's narrow interfaces.

#include <memory>

#include "daemon/scan/scan.h"

// CEngine and CCallback of the process.
IScanEngine& DaemonScanEngine();
// CDBAccess of the calling thread and CLog's event rows.
IScanStore& DaemonScanStore();

class CDBAccess;
// The same store over one given database (tests).
std::unique_ptr<IScanStore> MakeScanStore(CDBAccess& db);
