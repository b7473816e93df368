#pragma once
// The daemon's wiring of the scan job: the engine wrapper, the database and
// the event table behind the job's narrow interfaces.

#include "daemon/scan/scan.h"

// CEngine and CCallback of the process.
IScanEngine& DaemonScanEngine();
// CDBAccess of the calling thread and CLog's event rows.
IScanStore& DaemonScanStore();
