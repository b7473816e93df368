#pragma once
// Progress monitor of the update downloader. The downloader's only link to the
// daemon is two files in /tmp: the progress file (INI text) and its pid file.
// The monitor clears both before a run, follows the progress file once a
// second, reports what it finds through callbacks and can cancel the run.
//
// Threads: UpdateMonitor_Run and the callbacks run on the update thread,
// UpdateMonitor_Stop on the thread of a cancel request; the cancel flag is the
// only value they share. UpdateMonitor_Init runs while no run is followed.

#include <sys/types.h>

#include <functional>
#include <string>

constexpr const char* VU_DOWN_PATH = "/tmp/.vu.down";
constexpr const char* VU_PID_PATH = "/tmp/.vu.pid";
// "END:Step" of a progress file whose "END:ErrNo" is the copy step's.
constexpr const char* VU_STEP_COPY = "copy";
// ErrNo values of a copy step: cut short (killed, the machine went down) and
// taken back at the next start; not every file it replaced could be put back.
constexpr int VU_COPY_INTERRUPTED = 15;
constexpr int VU_COPY_NOT_PUT_BACK = 16;
// What else keeps a daemon's engine from loading at its start, each its last
// result meanwhile, none of them a stuck install: a copy step that still runs
// after the wait (the downloader's ErrNo 17 of the same case), one that died
// after it started the service on its files and is left to the start that
// settles it (18, as a download that finds it ends), a reinstall that runs
// (19), and a take-back that did not finish (the downloader killed, or none
// to run: 20).
constexpr int VU_COPY_RUNS = 17;
constexpr int VU_COPY_UNSETTLED = 18;
constexpr int VU_COPY_REINSTALL_RUNS = 19;
constexpr int VU_COPY_NOT_FINISHED = 20;
// A download run by hand held the download lock when the agent was asked to
// start one: no downloader was started for this run, which ends at once.
constexpr int VU_DOWNLOAD_RUNS = 21;
// A download ready for its copy step whose hand-over the agent could not take
// (none ran, it refused, it did not answer, or it went before it handed the
// copy step on): the daemon serves on, its stage is kept, and a request 39
// tries the hand-over again. The last result while it waits so.
constexpr int VU_COPY_NOT_TAKEN = 23;
// The longest id of a failure record taken from the progress file.
constexpr size_t VU_COPY_ID_MAX = 64;

enum callback_id : unsigned {
    CALLBACK_FILE_COUNT = 1,  // a: total to download, b: total to copy
    CALLBACK_FILES = 2,       // a: index n, b: total to download, text: the name
    CALLBACK_DEBUG_LOG = 3,   // a: downloader pid
    CALLBACK_ERROR_LOG = 4,   // a: result code
    CALLBACK_RESERVED = 5,    // never raised
    CALLBACK_END = 0xFFFF,
};

using UpdateMonitorCallback = int (*)(callback_id id, int a, int b, const char* text);
// Indexed by callback id; entries 1-5 are used.
constexpr int UPDATE_MONITOR_CALLBACKS = 6;

// Results of UpdateMonitor_Run besides the downloader's own failure codes.
constexpr int VU_RESULT_DONE = 0;
constexpr int VU_RESULT_NOTHING = 1;
constexpr int VU_RESULT_SELF_UPDATE = 4;
constexpr int VU_RESULT_CANCELLED = -99;
constexpr int VU_RESULT_NO_PROGRESS = -40;
// The downloader ended (or was killed) without writing "END:ErrNo".
constexpr int VU_RESULT_DOWNLOADER_GONE = -41;
constexpr int VU_RESULT_PENDING = -999;
constexpr int VU_INIT_CANNOT_DELETE = -25;

// Failed passes tolerated in a row before the run is given up (about three
// minutes at one pass a second).
constexpr int VU_MAX_FAILED_PASSES = 180;
// Passes in a row, once its totals are known, in which no downloader runs
// (the pid file names none) before the run is given up as failed. A few: the
// downloader's pid file is written afresh when it is started again.
constexpr int VU_GONE_PASSES = 10;
// How long a cancel waits for the downloader to write its pid file.
constexpr int VU_PID_WAIT_SECONDS = 5;
constexpr size_t VU_PID_LINE_MAX = 511;
constexpr size_t VU_MESSAGE_MAX = 255;

// Clears the last run's progress and pid files while it holds the download
// lock (common/download_lock.h) for a moment: a download that runs (run by
// hand) holds it, its files are left alone and -25 is the result, said in
// the event log.
// Once the files are cleared it takes the follow lock, held until
// UpdateMonitor_EndFollow: until then a download run by hand is told that
// one runs, also once the download it follows has ended and before its end
// is read.
int UpdateMonitor_Init(const UpdateMonitorCallback* callbacks);
// The run prepared last is over (its end read, or it never started): the
// follow lock goes.
void UpdateMonitor_EndFollow();
// The run's result; -41 (VU_RESULT_DOWNLOADER_GONE) when the downloader is
// gone without its "END:ErrNo": no downloader runs for VU_GONE_PASSES passes
// in a row once its totals were read, and the progress file read after that
// still has no end; or once it was seen running and the progress file cannot
// be read.
int UpdateMonitor_Run();
// 0 when SIGTERM went out, or when the pid file names a process that is no
// longer the downloader (it has ended: there is nothing to signal, and the run
// ends as cancelled); -1 when the pid file could not be opened or cannot be
// trusted, or names no pid above 1. The process is checked and signalled
// through one pidfd, so a pid freed and taken by another process after the
// check is never signalled.
int UpdateMonitor_Stop();
int UpdateMonitor_Notify(callback_id id, int a, int b, const char* text);
// The ErrNo the downloader's copy step left in the progress file when it
// failed (it put back the files the update replaced and started the service
// on them): "END:ErrNo" beside "END:Step" "copy". 0 when there is none. A
// failure taken up is removed with the file, so that a daemon started again
// does not report it twice. pId: set to "END:Id", the id of the downloader's
// record of the failure ("" without one). bTake false: only looked at, the
// file stays.
int UpdateMonitor_CopyFailure(std::string* pId = nullptr, bool bTake = true);
int UpdateMonitor_SetCallback(callback_id id, UpdateMonitorCallback fn);
// Empties every row of the callback table.
void UpdateMonitor_ClearCallbacks();

// The downloader program whose pid alone may be signalled (bin/dovrin of the
// downloader folder) and its work folder (where the download lock is); set by
// the run preparation. Without a work folder no lock is taken.
void UpdateMonitor_SetDownloader(const std::string& strProgram, const std::string& strWork = "");

// Test seams: the two file paths, the owner a trusted file must have, and the
// one-second pause between passes.
struct UpdateMonitorEnv {
    std::string strDownPath = VU_DOWN_PATH;
    std::string strPidPath = VU_PID_PATH;
    uid_t trustedUid = 0;
    std::function<void()> fnSleep;  // none: sleep one second
};
void UpdateMonitor_SetEnv(const UpdateMonitorEnv& env);
