#pragma once
// The daemon's wiring of the scan job: the engine wrapper, the database and
// the event table behind the job's narrow interfaces.

#include <memory>
#include <string>

#include "daemon/scan/scan.h"

// CEngine and CCallback of the process.
IScanEngine& DaemonScanEngine();
// Keeps that engine from loading for the life of the process (main, before
// the scan thread starts): its start then says so, with strWhy, and records
// that no engine runs.
void HoldDaemonEngine(const std::string& strWhy);
// Where the engine the scan thread loads (or that it loads none) is noted
// (engine_note.h): the daemon's lock folder, and the install folder whose
// engine files it loads. Set by main before the scan thread starts, only
// while the daemon holds its start-up lock (no note otherwise).
void NoteDaemonEngineIn(const std::string& strFolder, const std::string& strInstall);
// CDBAccess of the calling thread and CLog's event rows.
IScanStore& DaemonScanStore();

class CDBAccess;
// The same store over one given database (tests).
std::unique_ptr<IScanStore> MakeScanStore(CDBAccess& db);
