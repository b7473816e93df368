#pragma once
// CReserveScan: the scan schedules (rows of reserve, with their folders in dir
// and their own scan_option row). thread_schedule makes one, calls Init once
// after start-up and Check about every 61 seconds. A due schedule becomes a
// reserved scan job when the scanner is free; otherwise its run is skipped and
// cure_time moves on to the next run time. A missed run is never queued.
//
// Threads: only the schedule thread calls Check and Init. The directory and
// record lists are filled under one process-wide mutex, since the accessors
// call back into AddDir and AddReserve.

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/db_records.h"

class CDBAccess;

// Items of a reserved job, on the scan queue and on the directory-count queue.
enum class EReserveItem {
    START,        // RESV_SCAN_START
    PATH,         // RESV_SCAN_PATH with the path
    END,          // RESERVE_END
    RESUME_PATH,  // SCAN_RESUME_PATH: continue the saved traverse
};

// What the schedule needs of the scan job and the directory count.
class IReserveScanJob {
public:
    virtual ~IReserveScanJob() = default;
    virtual int GetStatus() = 0;
    // Held from the standby test to the last queued item, so that a request
    // handler cannot set up another job in between.
    virtual std::unique_lock<std::mutex> LockSetUp() = 0;
    // nResume: 1 asks to continue saved state; comes back 0 when it cannot.
    virtual int Init(int nKind, int& nResume) = 0;
    virtual int ScanStart() = 0;
    virtual int SetScanOption(const SCAN_OPTION& stOption) = 0;
    virtual void PushScan(EReserveItem eItem, std::string_view strPath = {}) = 0;
    virtual void PushCount(EReserveItem eItem, std::string_view strPath = {}) = 0;
};

// The rest of the daemon as the schedule sees it: the clock, the update state
// and the event rows.
class IReserveScanEnv {
public:
    virtual ~IReserveScanEnv() = default;
    virtual time_t Now() = 0;
    // VUPDATE_STATE; 14 is idle.
    virtual int GetUpdateState() = 0;
    virtual void Event(int nIndex, const std::vector<std::string>& vecArgs) = 0;
};

class CReserveScan {
public:
    // Event indexes written here; each carries the schedule's name.
    static constexpr int EVENT_RESERVE_START = 5;
    static constexpr int EVENT_RESERVE_NO_PATH = 7;
    static constexpr int EVENT_RESERVE_SCAN_BUSY = 28;
    static constexpr int EVENT_RESERVE_UPDATE_BUSY = 29;
    static constexpr int SCAN_KIND_RESERVE = 2;
    // A schedule with more folders than this is cut to the first ones: one
    // row cannot flood the scan queue.
    static constexpr size_t MAX_RESERVE_DIRS = 10000;

    CReserveScan(CDBAccess& db, IReserveScanJob& job, IReserveScanEnv& env);
    CReserveScan(const CReserveScan&) = delete;
    CReserveScan& operator=(const CReserveScan&) = delete;

    // Moves every passed repeating schedule to its next run time.
    void Init();
    // Starts the first due schedule, or skips it when it cannot run now.
    void Check();

    // 1 when a due schedule may start now, else 0.
    int CanStartReserveScan();
    int ReserveScanStart();
    int ReserveScanTheorem();

    void AddDir(const char* szPath);
    void AddReserve(const RESERVE& stReserve);
    // Always 1; kept for callers that ask whether schedules are supported.
    int IsReserveSupported() const { return 1; }

    // For tests: the folders of the schedule last started.
    std::vector<std::string> GetDirs();

private:
    // The caller's now as a date-time text, for the due queries.
    std::string NowText();
    // Stores the next run time of the schedule; 0 or -1.
    int MoveOn(const RESERVE& stReserve);
    void ClearDirs();

    CDBAccess& m_db;
    IReserveScanJob& m_job;
    IReserveScanEnv& m_env;

    std::vector<std::string> m_vecDirs;     // s_listMutex
    std::vector<RESERVE> m_vecReserves;     // s_listMutex
    int m_nReserveUse = 0;
    int m_nKolCount = 0;

    static std::mutex s_listMutex;
};
