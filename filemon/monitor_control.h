#pragma once
// The control loop of q8fbmond (main thread only): every few seconds it
// reloads the real-time row, the cure options, the exclusion lists and the
// allowed names from q8mdd, and switches real-time monitoring and the decoys
// on or off, with the automatic restart of real-time monitoring some minutes
// after it switched it off itself.

#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace fbmon {

constexpr int EVENT_REALTIME_ON = 21;
constexpr int EVENT_REALTIME_OFF = 22;
constexpr int EVENT_ENGINE_NOT_READY = 25;
constexpr int RESTART_LIMIT_AFTER_FAILURES_MIN = 1440;
// How long a start waits for the event thread's marks before the pass goes on
// (a later pass reports the start once they are in place).
constexpr int REALTIME_MARKS_WAIT_MS = 10000;
// CheckNotify: q8mdd did not answer whether fanotify is supported.
constexpr int CHECK_NOTIFY_UNREACHABLE = -4;
// How often the monitor tries its own engine again after it did not load
// (each try writes a session to the engine's init log, which rotates).
constexpr int OWN_ENGINE_RETRY_S = 60;

class CMonitorControl {
public:
    explicit CMonitorControl(std::function<time_t()> clock = nullptr);

    void SetInstallPath(const std::string& strPath) { m_strInstallPath = strPath; }

    // 0 when fanotify is usable; CHECK_NOTIFY_UNREACHABLE when q8mdd could not
    // be asked; -1 when fanotify is not supported, else the failure of the
    // last query.
    int CheckNotify();
    void RealTimeScan_InitExceptionTargets();
    void RealTimeScan_SetExceptProcesses();
    // One pass of the loop; returns the pause before the next pass, in seconds.
    int Pass();

    void RealTimeScan_SetCureOptions();
    void DecoyScan_SetCureOptions();
    void RealTimeScan_SetExceptionTargets();
    bool RealTimeScan_IsExceptionTargetChanged(int nType, const std::vector<std::string>& vecStored,
                                               std::vector<std::string>& vecWork);
    void DecoyScan_SetExceptionTargets();
    void RealTimeScan_CheckOnOff();
    void RealTimeScan_TurnOn();
    void RealTimeScan_ResetRetry();
    // Ready: q8mdd's engine runs and so does the monitor's own, which its
    // workers scan with. Not ready is a state of the monitor's (published for
    // q8md.sh status, event 25 once); the setting is never written for it.
    void RealTimeScan_CheckEngineAvailable(bool& bReady);
    void DecoyScan_CheckOnOff();

    int CheckInterval() const { return m_nCheckInterval; }
    bool TurnedOff() const { return m_bTurnedOff; }
    int RestartFailures() const { return m_nRestartFailures; }

private:
    // Starts the real-time handlers and threads (after the old ones ended).
    void StartRealTime();
    // Event 21, once the marks of the start are in place; with bSetOn also
    // realtime_on = 1 (the automatic restart, which changes the setting).
    bool RealTimeScan_ReportOnWhenMonitoring(bool bSetOn);
    // Rows and rescans that waited for q8mdd.
    void SendBacklog();
    // The monitor's own engine, loaded once (tried again after
    // OWN_ENGINE_RETRY_S when it did not load).
    bool RealTimeScan_LoadOwnEngine();

    std::function<time_t()> m_clock;
    std::string m_strInstallPath;
    int m_nCheckInterval = 3;
    bool m_bRealTimeWanted = false;
    int m_nAutoRestartMinutes = 0;
    bool m_bDecoysWanted = false;
    bool m_bEngineAvailable = false;
    bool m_bEngineNotReadyReported = false;
    bool m_bOwnEngineFailed = false;  // the monitor's own engine did not load at m_tOwnEngineTried
    time_t m_tOwnEngineTried = 0;
    std::string m_strNotReady;  // why the engine is not ready, as published
    bool m_bTurnedOff = false;
    bool m_bOnReported = false;  // event 21 went out for the running start
    int m_nRestartFailures = 0;
    time_t m_tRestartTimerStart = 0;
    bool m_bExceptionTargetsLoaded = false;
    std::vector<std::string> m_vecStoredDir, m_vecStoredExt, m_vecStoredFile;
    std::vector<std::string> m_vecStoredAllowed;
    std::vector<std::string> m_vecStoredDecoyFiles;
};

// The suite's programs, relative to the install path, whose accesses the
// real-time handler ignores. This install tree puts q8scan and q8mdreport in
// bin/, so those two are named there as well as under tools/.
extern const char* const kSuitePrograms[15];

}  // namespace fbmon
