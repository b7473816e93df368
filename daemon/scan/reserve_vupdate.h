#pragma once
// CReserveVupdate: updates the daemon starts by itself, on the schedule
// thread. An automatic update comes every auto_term hours counted from
// auto_cure_time; a reserved update at reserve_cure_time, the next time of its
// cycle. Both only request a run from CVUpdate as the scheduler (kind 1) and
// only while the scan job is in standby; the update thread does the rest.
//
// The schedule thread calls Init 5 seconds after it starts and Check every 61
// seconds; the object belongs to that thread.

#include <ctime>
#include <functional>

class CVUpdate;

// The columns of vupdate row 1 used here, as the database access names them.
// Each returns 0 or -1.
class IReserveVupdateSettings {
public:
    virtual ~IReserveVupdateSettings() = default;
    // bOnlyIfEmpty: set auto_cure_time to now only where it is empty.
    virtual int update_VUPDATE_auto_cure_time_ToCurrentTime(bool bOnlyIfEmpty) = 0;
    virtual int select_VUPDATE_auto_check(int& nOut) = 0;
    virtual int select_VUPDATE_auto_term(int& nOut) = 0;
    // nOut 1 when auto_cure_time plus nHours hours is at or before now.
    virtual int select_VUPDATE_autoupdate_available(int nHours, int& nOut) = 0;
    virtual int select_VUPDATE_reserve_check(int& nOut) = 0;
    virtual int select_VUPDATE_reserve_info(bool& bCheck, int& nCycle, char* szViewTime, int nSize) = 0;
    // -1 also when reserve_cure_time has not passed.
    virtual int select_VUPDATE_resserve_vupdate_available(int& nCycle, char* szViewTime, int nSize) = 0;
    virtual int update_VUPDATE_reserve_cure_time(const char* szTime) = 0;
};

class CReserveVupdate {
public:
    // The update client singleton, the database access and the system clock.
    CReserveVupdate();
    // Tests: an update client, settings and a clock of their own.
    CReserveVupdate(CVUpdate* pVUpdate, IReserveVupdateSettings* pSettings, std::function<time_t()> fnNow);
    CReserveVupdate(const CReserveVupdate&) = delete;
    CReserveVupdate& operator=(const CReserveVupdate&) = delete;

    void Init();
    void Check();

    int UpdateAutoTerm();
    int InitReserveTime();
    bool IsScanBusy();
    bool IsAutoUpdateOn();
    bool IsReserveUpdateOn();
    // 0 accepted, -1 a read or write failed or the time has not come, else the
    // refusal (1 scan busy, 2 update not idle, or the preparation's code).
    int AutoVUpdateStart();
    // 0, or -1 when the next reserved time could not be stored.
    int ReserveVUpdateStart();

private:
    // Requests a scheduler run and writes the event of a refusal.
    int RequestRun();
    // The next time of a reserved cycle from now into szOut.
    void NextTime(int nCycle, const char* szViewTime, char* szOut);

    CVUpdate* m_pVUpdate;
    IReserveVupdateSettings* m_pSettings;
    std::function<time_t()> m_fnNow;
};
