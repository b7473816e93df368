#pragma once
// CVUpdate: the daemon's update client. It holds the update state machine,
// accepts start and cancel requests (scheduler, local user interface,
// management console), runs each requested update on the update thread through
// the agent daemon and the progress monitor, records the outcome as log lines
// and event rows, and hands over to the copy step after a download.
//
// Threads: the update thread runs Run (and the monitor callbacks); request
// handlers and the scheduler call Init, Start, PrepareAndStart, Stop and the
// getters. The state, result, kind, unchanged flag, copy-ready flag and totals
// are atomics; the state changes only as the table of transitions says, by
// compare-and-set where a source state is named (14 -> 15 in Start, 16 -> 17 in
// Stop). Preparations and starts are serialised by m_prepareMutex; the
// updated-file list has a mutex of its own.

#include "daemon/core/command_id.h"
#include "daemon/scan/send_socket.h"
#include "daemon/scan/update_monitor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CConfig;

enum VUPDATE_STATE : int {
    VUPDATE_IDLE = 14,
    VUPDATE_REQUESTED = 15,
    VUPDATE_RUNNING = 16,
    VUPDATE_CANCELLING = 17,
};

// how2update of the update settings.
constexpr int HOW2UPDATE_LOCAL_DIR = 1;
constexpr int HOW2UPDATE_USER_URL = 2;
constexpr int HOW2UPDATE_INTERNET = 3;
// Autoselect_server of the downloader's file.
constexpr int SOURCE_KIND_USER_URL = 0;
constexpr int SOURCE_KIND_INTERNET = 1;
constexpr int SOURCE_KIND_LOCAL_DIR = 2;

constexpr size_t VUPDATE_SOURCE_MAX = 2047;
constexpr size_t VUPDATE_PROXY_SERVER_MAX = 1023;
constexpr int VUPDATE_ERR_PROXY_SERVER = -23;
constexpr int VUPDATE_ERR_PROXY_PORT = -24;

// Who asked for a run.
constexpr int VUPDATE_KIND_SCHEDULER = 1;
constexpr int VUPDATE_KIND_LOCAL = 2;
constexpr int VUPDATE_KIND_CONSOLE = 3;

// Results of CVUpdate::Start.
constexpr int VUPDATE_START_OK = 0;
constexpr int VUPDATE_START_SCAN_BUSY = 1;
constexpr int VUPDATE_START_NOT_IDLE = 2;

// Seconds a downloader that replaced itself is given before it is started again.
constexpr int VUPDATE_SELF_UPDATE_WAIT = 10;

constexpr const char* DOVRIN_CONF_NAME = "q8md_update.conf";
// The downloader hands the start of the service it runs after a copy step a
// token in this environment variable; no later child of the daemon needs it.
constexpr const char* DOVRIN_COPY_TOKEN_ENV = "DOVRIN_COPY_TOKEN";
constexpr const char* DOVRIN_PLAIN_CONF_NAME = ".q8md_update.conf.dec";
// The downloader's work folder below its folder, and in it: the mark the
// agent leaves once it is told to go (DOVRIN_COPY_REQUESTED_NAME), and the
// journal of a copy step that has not ended.
constexpr const char* DOVRIN_WORK_NAME = "tmp";
constexpr const char* DOVRIN_JOURNAL_NAME = "copy.journal";
// The copy marks in the downloader's conf folder that say the install holds
// part of an update while no copy step runs: one that began and never ended,
// and one recorded as such.
constexpr const char* DOVRIN_COPY_BEGUN_NAME = "copy.begun";
constexpr const char* DOVRIN_COPY_STUCK_NAME = "copy.stuck";
// The downloader's report mode's exit status when the files a copy step
// replaced are not all back (the install holds part of an update).
constexpr int DOVRIN_EXIT_NOT_BACK = 1;
// Its exit status when a copy step still runs after a minute.
constexpr int DOVRIN_EXIT_COPY_RUNS = 3;
// Its exit status when the service runs the files of a copy step that died
// after it started it: nothing is taken back under them.
constexpr int DOVRIN_EXIT_UNSETTLED = 4;
// Its exit status while a reinstall of an update's files runs (it is not
// waited for).
constexpr int DOVRIN_EXIT_REINSTALL_RUNS = 5;
// Beside the code in the line that reports a copy step's failure: the id of
// the downloader's record of it, known again in the event log.
constexpr const char* VUPDATE_COPY_ID_TAG = "[copy step ";
// The way out of an install that holds part of an update (code 16), named in
// every line that reports it.
constexpr const char* VUPDATE_WAY_OUT =
    "the way out: the update's whole set in the mirror folder the update settings name, then "
    "\"dovrin/bin/dovrin -cf dovrin/conf/q8md_update.conf reinstall\" as root in the install folder, then "
    "\"q8md.sh restart\"";

// The update settings the preparation reads (row 1 of vupdate), as the
// database access names them. Each returns 0 or -1; texts are cut to nSize - 1.
class IVUpdateSettings {
public:
    virtual ~IVUpdateSettings() = default;
    virtual int select_VUPDATE_adv_patch(int& nOut) = 0;
    virtual int select_VUPDATE_how2update(int& nOut) = 0;
    virtual int select_VUPDATE_url_id_pw(char* szUrl, char* szId, char* szPw, int nSize) = 0;
    virtual int select_VUPDATE_dir_path(char* szOut, int nSize) = 0;
};

// How long a daemon that handed over to a copy step waits, without its
// socket, for the copy step to stop it while the work folder's lock says one
// is under way; then it ends (it serves or it ends). A copy step stops the
// service within seconds.
constexpr std::chrono::seconds VUPDATE_HAND_OVER_LIMIT{120};

// What a run needs from the rest of the daemon. Set before the update thread
// starts (main, or a test); every empty entry takes the daemon's own service.
struct VUpdateHooks {
    std::function<int()> fnScanStatus;             // the scan job's state; none: standby (1)
    std::function<int(int nType)> fnAgentRequest;  // agent request 45; none: the agent socket
    // The copy step's hand-over to the agent (AgentHandOver); none: the agent socket.
    std::function<EAgentCopy(std::string& strWhy)> fnAgentCopy;
    std::function<void()> fnHandOver;              // none: close the log files and the socket server
    // After a hand-over that nobody carried on: the log files and the socket
    // server opened again; false when the socket cannot be. None: the log
    // files only.
    std::function<bool()> fnServeAgain;
    // The daemon ends (it cannot serve); none: the process exits with 1.
    std::function<void()> fnEnd;
    std::function<void()> fnSleep;                 // one second of the update thread
};

// What PrepareAndStart did: whether the state was idle, the preparation's
// result and, after a successful preparation, Start's result.
struct VUpdateRequest {
    bool bIdle = false;
    int nInit = 0;
    int nStart = VUPDATE_START_NOT_IDLE;
};

class CVUpdate {
public:
    // Created on first use; reads the configuration singleton and the update
    // settings through the database access whenever it prepares a run.
    static CVUpdate* GetInstance();

    // For tests and tools: a configuration and a settings source of their own
    // (a null configuration means the configuration singleton).
    CVUpdate(CConfig* pConfig, IVUpdateSettings* pSettings);
    CVUpdate(const CVUpdate&) = delete;
    CVUpdate& operator=(const CVUpdate&) = delete;

    // Prepares a run: 0, or -1 (settings, folders, configuration file), -23 /
    // -24 (proxy), -25 (old progress files stay).
    int Init();
    int Init(int nEngineOnly);

    int GetUpdateOSType();
    int CheckUpdateParam();
    bool GetAdditional_OsCode(int& nCode);
    int MakeUpdateConfigFile();

    // Requests a run for nKind: 0 accepted (state 15), 1 the scan job is not in
    // standby, 2 the update state is not idle. Clears the last result.
    int Start(int nKind);
    // The state check, the preparation and Start as one step that no other
    // preparation or start can come between. nEngineOnly < 0 reads the update
    // type from the settings (Init()), otherwise Init(nEngineOnly).
    VUpdateRequest PrepareAndStart(int nKind, int nEngineOnly = -1);
    // Cancels a running download: 0 cancel sent, -1 no download is being
    // followed (also after a download that waits for its copy step).
    int Stop();
    // Body of the update thread; never returns. It first takes up the outcome
    // of a copy step that failed before this daemon started (TakeCopyFailure),
    // and follows the copy step that started this daemon until it ends
    // (WatchCopyStep), and a hand-over of its own (WatchHandOver).
    [[noreturn]] void Run();
    // A copy step that failed and put the old files back left its ErrNo in
    // the progress file: it becomes the last result (unchanged 1), logged as a
    // failure, once (the progress file goes with it, and the downloader's
    // record once the line is on disk: AckCopyFailure). The line carries the
    // record's id: a record whose id the event log holds already was told
    // before (its report outlived a power cut) and goes without a second
    // line. False when there is none.
    bool TakeCopyFailure();
    // While the copy step that started this daemon runs (it holds its work
    // folder's lock), request 35 says the update is in progress (16, 0, 1);
    // once it has ended, the update is in (14, 0, 1) when its journal is gone
    // or the downloader commits it (settle mode: its checks had passed), else
    // the run ends with code 15, and the event log says that a start must
    // take the update back. Called by the update thread about once a second;
    // nothing when no copy step started this daemon.
    void WatchCopyStep();
    // Before the engine first loads: the downloader (report mode) takes back a
    // copy step that was cut short, so that no engine runs on half an update,
    // and writes the failure of a copy step into the progress file for
    // TakeCopyFailure. Nothing when no update was ever prepared, unless a
    // copy step's journal or mark is left: then nothing can take it back, and
    // the engine must not load (20, or 16 for a mark that outlived its
    // journal). The downloader's exit status (0, 127 when it cannot start, -1
    // with no downloader to run); any other than 0 means the engine must not
    // load (Held: a copy step is not taken back), and the last result
    // (unchanged 1) then says why: 16 when the files the update replaced are
    // not all back (a stuck install), 17 when a copy step still runs, 18 when
    // the service runs the files of a copy step that died after it started it
    // (left to the start), 19 while a reinstall runs, 20 when the take-back
    // did not finish; a failure it handed over is the last result at once
    // (TakeCopyFailure logs it). Started by a copy step (its token in the
    // environment) that still runs, the update state is running (16, 0, 1)
    // until WatchCopyStep sees it end.
    int RecoverCopyStep();
    // The failure of a copy step is in the event log: it is written to disk,
    // then the downloader drops its record (reported mode). 0, or -1 / the
    // downloader's status when the record stays (it is reported again).
    int AckCopyFailure();
    // Carries one requested run to its end; false when none was requested.
    bool RunOnce();
    // The copy step: 0 when the agent took it and was told to go, the daemon's
    // logs and socket server then closed; -1 when no finished download has
    // files to copy; VU_COPY_NOT_TAKEN when the agent could not take it (it
    // is not running, it refused, or it did not answer, or it went before
    // the go): the daemon serves on, the download waits for its copy step
    // (the last result says so), and no mark of the hand-over is made (the
    // agent makes it on the go).
    int VUpdateAutoCopy();
    // After a hand-over, about once a second on the update thread: once the
    // work folder's lock is free, nobody carries the copy step (the agent
    // that took it went, or let it go, before it handed it on): the mark of
    // the hand-over, if the agent made it, goes, the daemon serves again (fnServeAgain), and the download waits
    // for its copy step with VU_COPY_NOT_TAKEN. While the lock is held past
    // the hand-over limit, or when the daemon cannot serve again, it ends
    // (fnEnd). Nothing when the daemon has not handed over.
    void WatchHandOver();
    bool HandedOver() const { return m_bHandedOver.load(); }
    // Tests: the hand-over limit.
    void SetHandOverLimit(std::chrono::milliseconds limit) { m_handOverLimit = limit; }

    // Whether the install holds part of an update (its recovery failed, or
    // a run ended with code 16): no update starts until a daemon started on
    // a whole set, and the last result stays the failure.
    bool Held() const { return m_nHeld.load() != 0; }
    // Why, for the lines that say no engine runs or an update is refused:
    // the way out of a stuck install (16), or what a start does (17-20).
    std::string HeldText() const;
    // Held, or found so now: a copy mark of an install holding part of an
    // update that appeared after the start read them (put back by hand, a
    // reinstall killed) while no copy step runs. Read wherever a run would
    // read ready or start: from then on the daemon is held, a finished
    // download waiting for its copy step is given up, and 16 is the result.
    bool CheckHeld();

    int GetState() const { return m_nState.load(); }
    // The last result, with the downloader's self-update (4) reported as 0.
    int GetResult() const;
    int GetUnchanged() const { return m_nUnchanged.load(); }
    int GetKind() const { return m_nKind.load(); }
    int GetScanStatus() const;

    void SetHooks(VUpdateHooks hooks) { m_hooks = std::move(hooks); }
    // main: how the daemon serves again after a hand-over nobody carried on,
    // and how it ends.
    void SetServiceHooks(std::function<bool()> fnServeAgain, std::function<void()> fnEnd) {
        m_hooks.fnServeAgain = std::move(fnServeAgain);
        m_hooks.fnEnd = std::move(fnEnd);
    }
    // The scan job's state for Start and the scheduler (main, once the scan job exists).
    void SetScanStatusSource(std::function<int()> fn) { m_hooks.fnScanStatus = std::move(fn); }

    // Downloader callbacks, run by the progress monitor on the update thread.
    static int _DovrinGetFileCount(callback_id id, int nDown, int nCopy, const char* szText);
    static int _DovrinGetFiles(callback_id id, int nIndex, int nTotal, const char* szName);
    static int _DovrinDebugLog(callback_id id, int a, int b, const char* szText);
    static int _DovrinErrorLog(callback_id id, int nCode, int b, const char* szText);

    int GetTotalDownCount() const { return s_nTotalDown.load(); }
    int GetTotalCopyCount() const { return s_nTotalCopy.load(); }
    int GetUpdatedFileCount() const;
    // A copy of the name at nIndex; "" outside the list.
    std::string GetUpdatedFile(int nIndex) const;

    // Agent request 45: 0 started, -1 failed (pWhy: why, when known).
    int RequestDownload(std::string* pWhy = nullptr);

    // Run members, read by the update thread and the tests.
    int GetEngineOnly() const { return m_nEngineOnly; }
    int GetSourceKind() const { return m_nSourceKind; }
    const std::string& GetSource() const { return m_strSource; }
    int GetProxyUse() const { return m_nProxyUse; }
    const std::string& GetProxyServer() const { return m_strProxyServer; }
    int GetProxyPort() const { return m_nProxyPort; }
    const std::string& GetConfPath() const { return m_strConfPath; }
    const std::string& GetPlainConfPath() const { return m_strPlainConfPath; }

    // The configuration text of the current members (what the file holds).
    std::string ConfigText();

private:
    CConfig* Config() const;
    // The downloader's configuration file and (strProgram) program; "" when
    // no update was ever prepared (either is missing).
    std::string DownloaderConf(std::string& strProgram) const;
    std::string DownloaderWork() const;
    // Whether a copy step holds the downloader's work folder's lock.
    bool CopyStepRuns() const;
    // Whether a copy step's journal or a copy mark is left: the install may
    // hold part of an update (false once a reinstall made it whole).
    bool StuckTraceLeft() const;
    // Held for a stuck install whose trace was there then and is gone now
    // (a reinstall made the set whole): what holds is this daemon alone.
    bool WholeAgain() const;
    // The mark of a hand-over to a copy step (the agent's) gone, on disk: a
    // hand-over that nobody carried on.
    void DropCopyRequested() const;
    // The download waits for its copy step again after a hand-over that did
    // not happen, for strWhy (logged).
    void CopyNotTaken(const std::string& strWhy);
    // strTag: the record's id as the log carries it, or "".
    void LogCopyFailure(int nErrNo, const std::string& strTag = "");
    int InitFromSettingsLocked();
    int InitLocked(int nEngineOnly);
    int StartLocked(int nKind);
    int SendAgent(int nType, std::string* pWhy);
    void Sleep();
    void EndRun(int nKind, int nResult);

    CConfig* m_pConfig;
    IVUpdateSettings* m_pSettings;
    VUpdateHooks m_hooks;
    // Guards the members a preparation writes (engine only to the paths) and
    // makes each start one step with its preparation.
    std::mutex m_prepareMutex;

    std::atomic<int> m_nState{VUPDATE_IDLE};
    std::atomic<int> m_nResult{0};
    std::atomic<int> m_nKind{0};
    std::atomic<int> m_nUnchanged{1};
    // Set when a run ended with 0 and files to copy; the copy step takes it.
    std::atomic<bool> m_bCopyReady{false};
    // True while the update thread follows a run (download request to the
    // monitor's result): the only time a cancel can reach a downloader.
    std::atomic<bool> m_bFollowing{false};
    // True from the start of a daemon a copy step started until that copy
    // step has ended (WatchCopyStep).
    std::atomic<bool> m_bCopyPending{false};
    // True from a hand-over (the agent told to go) until WatchHandOver finds
    // that nobody carried it on; m_tHandOver is when it was made (written
    // before the flag is set).
    std::atomic<bool> m_bHandedOver{false};
    std::chrono::steady_clock::time_point m_tHandOver;
    std::chrono::milliseconds m_handOverLimit = VUPDATE_HAND_OVER_LIMIT;
    // The code of why the engine is held (Held), 0 while it is not; never
    // cleared: only a start (after a reinstall, for 16) mends it.
    std::atomic<int> m_nHeld{0};
    // Whether a stuck install's trace (StuckTraceLeft) was there when the
    // daemon was held for code 16.
    std::atomic<bool> m_bHeldOnTrace{false};
    // What RecoverCopyStep found that did not finish (20), before any thread
    // that reads it starts.
    std::string m_strHeldDetail;
    // Holds the engine for nCode, which becomes the last result.
    void Hold(int nCode);
    int m_nEngineOnly = 0;
    int m_nSourceKind = SOURCE_KIND_USER_URL;
    std::string m_strSource;
    int m_nProxyUse = 0;
    std::string m_strProxyServer;
    int m_nProxyPort = 0;
    std::string m_strProxyUser;      // always empty in this system
    std::string m_strProxyPassword;  // always empty in this system
    std::string m_strConfPath;
    std::string m_strPlainConfPath;

    static std::atomic<int> s_nTotalDown;
    static std::atomic<int> s_nTotalCopy;
    static std::mutex s_filesMutex;
    static std::vector<std::string> s_files;
};
