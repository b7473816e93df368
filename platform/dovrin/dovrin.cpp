// dovrin (stand-in): the suite's update downloader, for tests and for sites
// that update from a mirror folder of their own.
//
//   dovrin -cf CONF down     fetch what differs between the mirror and the
//                            install folder into the work folder
//   dovrin -cf CONF copy     install the fetched files, then run the
//                            after-copy command, which starts the service
//                            again; a failed start is logged as an ERROR and
//                            tried again. Where systemd does not run, a
//                            "systemctl start|stop UNIT" there is done by the
//                            install folder's q8md.sh instead. What the command
//                            prints goes into the log.
//   dovrin -cf CONF recover  finish a copy step that did not end (killed, or
//                            the machine went down): the files it replaced go
//                            back. Run by q8md.sh before it starts the daemons;
//                            exits 1 when they could not all go back, 3 when a
//                            copy step still runs after a minute, 5 at once
//                            while a reinstall runs, 4 when the service runs
//                            the files of a copy step that died after its
//                            start (nothing is put back under it: it is
//                            stopped first). Every mode but down exits 8 when
//                            it cannot read CONF.
//   dovrin -cf CONF report   recover, then tell the resident daemon of a copy
//                            step that failed (see below). Run by q8mdd when it
//                            starts, before its engine loads; an exit status
//                            but 0 keeps its engine from loading.
//   dovrin -cf CONF reported the daemon has logged the failure it was told of:
//                            its record goes.
//   dovrin -cf CONF settle   a copy step that died after it started the
//                            service on its files: committed when the service
//                            had passed its checks; exits 4 when it must be
//                            taken back (the service stopped, then recover),
//                            3 while a copy step runs, 5 while a reinstall
//                            does. Run by q8md.sh start and by q8mdd once its
//                            copy step is gone.
//   dovrin -cf CONF look     the same, changing nothing (q8md.sh status).
//                            Look, settle, recover and report modes that end
//                            without putting anything in or back say why on
//                            standard error (an administrator runs them by
//                            hand; the service script and q8mdd, which say
//                            their own words, do not show it). The engine
//                            daemons are known by the program they run, never
//                            by a pid file (service_check.h).
//   dovrin -cf CONF reinstall the way out of a copy step whose files could not
//                            all be put back: the files its journal names go
//                            in whole from the mirror, the folders they need
//                            made, and the journal goes; then restart. Where
//                            the journal is gone with the work folder's
//                            contents, every file of the mirror that differs
//                            from the install goes in. Nothing is replaced
//                            before the set they leave passes a download's
//                            checks; exits 1 (the install held) otherwise.
//                            A copy step cut short is taken back first, and
//                            one whose service runs its files is settled as
//                            q8md.sh start settles it (the service stopped,
//                            the update taken back, the service started
//                            again); what was done is said. While it runs its
//                            note beside the lock tells starts it is a
//                            reinstall (update_install.h).
//
// CONF is the enciphered INI file the resident daemon writes. The source is
// its "Url": a folder (Autoselect_server 2) or a "file://" URL (0); there are
// no update servers behind Autoselect_server 1. The mirror mirrors the install
// folder: mirror/system/oxa/x.dat updates INSTALL/system/oxa/x.dat.
//
// Root installs only what root vouches for: the mirror folder, every folder in
// it and every file fetched must be root's and writable by neither group nor
// others (checked on the opened descriptors, no link followed below the
// mirror); installed files carry no group or other write bits. Before the
// download ends well, the staged files are checked: none older than the file
// it replaces, engine files read whole and without a line the engine passes
// over, and the staged engine loads and scans (q8scan of the staged tree).
// Copy mode installs the update whole or not at all (update_install.h): its
// journal is on disk before anything changes, what it replaces is kept and
// journalled before the first file goes in, the journal goes once the
// service it started runs the new engine (its resident daemon says so on its
// socket), and otherwise the old files are put back and the service started
// on them again. A copy step cut short is always taken back, never finished:
// only a service that ran the new engine says that the new files hold.
//
// The daemon marks the work folder before it hands over to a copy step
// (update_install.h): one that dies before its journal is in is taken as cut
// short and reported all the same, never left to look like no update at all.
//
// A copy step holds the work folder's lock from start to end. Download mode,
// q8md.sh and q8mdd take back a copy step cut short before they go on
// (recover); a copy step that runs is waited for, up to a minute. Only the
// start the copy step runs itself goes on at once: it carries the copy step's
// token (update_install.h), in the environment, through the service manager's
// where systemd runs the service. Engine daemons the copy step finds running
// before its start were not started by it, and are stopped first. A download
// fetches and checks in a folder of its own and makes it the stage only under
// the lock (stage_mark.h), so a copy step that runs keeps its stage, and only
// while the install is as it was when the download compared its set with it
// (update_check.h's InstallState): one that a copy step, its way back or a
// reinstall changed meanwhile ends the download with ErrNo 22, nothing
// staged, and so does one said to hold nothing new; the machine's own
// folders of a mirror are never fetched (product_files.h).
//
// One download runs at a time: download mode holds the download lock
// (common/download_lock.h; handed by the agent when the resident daemon asked
// for the download) from before it writes its files in /tmp to its end; a
// second one says on standard error that one runs, writes nothing and exits 3.
// Download mode keeps its pid in "/tmp/.vu.pid" while it runs and rewrites
// "/tmp/.vu.down" as it goes: [COMMON] totals, [DOWN] one name per fetched
// file, [END] ErrNo last. Each is written whole under a new name beside and
// put in place in one rename, so no user's loop at the name keeps it (what a
// user put there is moved aside and logged). SIGTERM cancels between files. A
// download that finds a copy step cut short takes it back and ends with its
// ErrNo and "Step=copy", fetching nothing; one whose service runs its files
// is left to q8md.sh start (ErrNo 18): nothing is put back under a running
// engine. A copy step that fails leaves its
// ErrNo in the work folder, on disk, and report mode writes it into that file,
// with "Step=copy" beside it, for the daemon that starts on the files put
// back; the record goes only once the daemon has logged it (reported mode).
//
// Test switches, files in the mirror folder (never fetched themselves):
//   .dovrin-fail        end with the ErrNo written in it (7 when empty)
//   .dovrin-selfupdate  every other run ends with ErrNo 4, as if the
//                       downloader had replaced itself (not when the file
//                       says "DOvrinSelfUpdate = 0")
//   .dovrin-slow        wait this many milliseconds before each file (1000
//                       when empty)
//   .dovrin-stop        names a point where the run stops, writes the point
//                       and its pid into ".dovrin-stopped" of the work folder
//                       and waits (10 minutes at most, or until SIGTERM) to be
//                       killed there: "check" (download mode, the staged
//                       engine laid out, before it is tried) and "publish"
//                       (download mode, checked, before the fetched files
//                       become the stage; SIGTERM lets it go on); in copy mode
//                       "entered" (before its log is open), "copy:locked"
//                       (the lock taken), "begin:sync" (its first journal
//                       written, before its sync), "begun" (its journal
//                       written, nothing changed yet),
//                       "kept" (the replaced files kept, before the journal
//                       names them), "mark:sync" (the copy mark written,
//                       before its sync), "install:N" (before the N-th file goes
//                       in), "started" (the service started on the new files,
//                       before they are checked) and "checked" (before the
//                       commit); "restore:N" (any mode, before the N-th file
//                       goes back), "close:ended" and "commit:ended" (the
//                       install whole again and the copy mark ended, before
//                       the journal goes); "reported:locked" and
//                       "reported:dropped" (before and after the record
//                       goes); "recover:locked" and "report:locked"
//                       (the lock taken, before a copy step is taken back)
//                       and "report:handed" (the daemon told of a failure);
//                       in reinstall mode "reinstall:REL" (before the file
//                       REL is staged beside its place), "reinstall-linked:REL"
//                       (staged there, the next not yet) and
//                       "reinstall-rename:REL" (every file staged, before
//                       REL's rename)

#include "common/escape.h"
#include "common/download_lock.h"
#include "common/fixed_name.h"
#include "common/io.h"
#include "common/process.h"
#include "common/service_manager.h"
#include "common/unique_fd.h"
#include "daemon/scan/ini_reader.h"
#include "daemon/scan/sec_file.h"
#include "platform/dovrin/product_files.h"
#include "platform/dovrin/service_check.h"
#include "platform/dovrin/stage_mark.h"
#include "platform/dovrin/tree_files.h"
#include "platform/dovrin/update_check.h"
#include "platform/dovrin/update_install.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPidPath = "/tmp/.vu.pid";
constexpr const char* kDownPath = "/tmp/.vu.down";
// kDownPath as text.
const std::string kDownloadPath = kDownPath;
constexpr const char* kSelfUpdateMark = ".dovrin-selfupdated";
// Folders of the work folder: the fetched files, the tree the staged engine is
// tried in, the scanner's files, and what an installed update replaced.
constexpr const char* kStageName = "stage";
constexpr const char* kCheckTreeName = "check";
constexpr const char* kCheckWorkName = "check-work";
// A download holds the download lock (common/download_lock.h) from before it
// writes its pid file to its end, and works in a folder of its own made under
// a fresh name ("download-XXXXXX": the fetched files in its "fetch", the tree
// and the scanner's files of their check in "check" and "check-work"); a copy
// step may run meanwhile, on the stage and the check-work folder, and a
// reinstall on "check" and "reinstall-check-work". The fetched files become
// the stage, that very folder renamed, only under the work folder's lock.
constexpr const char* kDownloadFolderPrefix = "download-";
constexpr const char* kFetchName = "fetch";
constexpr const char* kReinstallCheckWorkName = "reinstall-check-work";
// Folders an earlier build's downloads used in the work folder.
constexpr const char* kOldFetchNames[] = {"fetch", "fetch-check-work"};
constexpr const char* kCopyStep = "copy";
// Where a run stopped by the test switch says so.
constexpr const char* kStoppedName = ".dovrin-stopped";
constexpr size_t kSwitchMax = 64;
constexpr int kDefaultFailCode = 7;
constexpr long kDefaultSlowMs = 1000;
constexpr long kSlowMaxMs = 600000;
// A service that did not start after an update is tried this often, this far
// apart: a daemon may fail while the machine is busy, and nothing else would
// start it again.
constexpr int kRestartAttempts = 3;
constexpr unsigned kRestartPauseSec = 5;
// How long a start waits for a copy step that holds the work folder's lock
// (its own start goes on at once), and a copy step for a start that holds it
// while it takes back an earlier one: a copy step puts a few files in and
// starts the service in seconds.
constexpr std::chrono::seconds kLockWait{60};
// Exit status of recover and report modes when a copy step still runs after
// that: the engine must not run yet.
constexpr int kExitCopyRuns = 3;
// Exit status of settle and look modes for a copy step that died after it
// started the service and before its checks were done; of recover and report
// modes when they find such a copy step's service running (it is stopped
// first, then recover takes the update back).
constexpr int kExitTakeBack = 4;
// Exit status of recover, report, settle and look modes while a reinstall
// holds the work folder's lock: it is not waited for (the administrator runs
// it, and it may take long), and the service is started again after it.
constexpr int kExitReinstallRuns = 5;
// Exit status of every mode but download when the configuration cannot be
// read: nothing was looked at or done, which says nothing of the install.
constexpr int kExitNoSettings = 8;
// Exit status of download mode while another download holds the download
// lock: this one wrote nothing (neither /tmp/.vu.pid nor /tmp/.vu.down) and
// fetched nothing.
constexpr int kExitDownloadRuns = 3;
// How long a download waits for the download lock when no running download
// holds it (the resident daemon clearing an earlier run's files, or the
// agent handing it over): a moment.
constexpr std::chrono::milliseconds kDownloadLockWait{2000};
// After its start command has ended well, the service's resident daemon
// answers on its socket within this time, and its engine is loaded within
// the time the scanner is given to load one.
constexpr std::chrono::seconds kServiceAnswerWait{30};
constexpr std::chrono::seconds kServiceEngineWait{dovrin::kScanTimeoutSec};
constexpr std::chrono::milliseconds kServicePollEvery{500};
// The exit status of the install folder's q8md.sh start when it started the
// service without an engine: an update's files are not all back. Starting it
// again changes nothing.
constexpr int kExitServiceHeld = 6;
// What an administrator does when the install holds part of an update
// (ErrNo 16), said wherever that is reported.
constexpr const char* kWayOut =
    "the way out: the update's whole set in the mirror folder the update settings name, then \"dovrin/bin/dovrin -cf "
    "dovrin/conf/q8md_update.conf reinstall\" as root in the install folder, then \"q8md.sh restart\"";

// ErrNo values of this downloader (never negative, and never 1: the daemon
// reads 1 as nothing to update).
enum ErrNo : int {
    ERRNO_DONE = 0,
    ERRNO_CONFIG = 2,
    ERRNO_PID_FILE = 3,
    ERRNO_SELF_UPDATE = 4,
    ERRNO_SOURCE = 5,
    ERRNO_MIRROR = 6,
    ERRNO_FETCH = 8,
    ERRNO_CANCELLED = 9,
    ERRNO_UNTRUSTED = 10,    // a mirror folder or file root does not vouch for
    ERRNO_OLDER = 11,        // a file older than the one it would replace
    ERRNO_ENGINE_CHECK = 12, // the staged engine fails the engine's own checks
    ERRNO_INSTALL = 13,      // copy: a file could not go in; the old ones are back
    ERRNO_RESTART = 14,      // copy: no service with the engine loaded on the new files; the old ones are back
    ERRNO_INTERRUPTED = 15,  // copy: cut short (killed, the machine went down); the old ones are back
    ERRNO_NOT_RESTORED = 16, // copy: not every file the update replaced could be put back
    ERRNO_COPY_RUNS = 17,    // a copy step held the work folder's lock past the wait: nothing is staged
    ERRNO_UNSETTLED = 18,    // a copy step that died after it started the service on its files is not settled yet:
                             // nothing is fetched, and nothing taken back under that service (q8md.sh start settles it)
    // 19, 20 and 21 are the daemon's own results (a reinstall runs, a
    // take-back did not finish, a download runs already:
    // daemon/scan/update_monitor.h), never a download's.
    ERRNO_INSTALL_CHANGED = 22, // a copy step, its way back or a reinstall changed the install while the download
                                // compared and checked its files against it (or one cut short is left): nothing is staged
    // 23 is the daemon's own too (the agent could not take a copy step).
};

volatile std::sig_atomic_t g_bCancel = 0;

void OnTerm(int) { g_bCancel = 1; }

struct Settings {
    std::string strProductPath;
    std::string strLogPath;
    std::string strAuthPath;
    std::string strUrl;
    std::string strAfterCopy;
    int nSource = -1;
    int nSelfUpdate = 1;
};

FILE* g_log = nullptr;
// The point of the test switch ".dovrin-stop", "" without one.
std::string g_strStopAt;
// The stage mark's id a copy step found when it began, "" before that (and
// in the other modes): the stage it may remove.
std::string g_strOwnStage;

// Every line is escaped whole (common/escape.h): the names of files and
// folders it holds may hold line ends, control characters or bytes that are
// not UTF-8, and no name may forge a line or reach a terminal as it is.
void Log(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* szFormat, ...) {
    char szTime[32];
    std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    std::strftime(szTime, sizeof(szTime), "%Y-%m-%d %H:%M:%S", &tmNow);
    va_list args;
    va_start(args, szFormat);
    const int nLen = std::vsnprintf(nullptr, 0, szFormat, args);
    va_end(args);
    std::string strLine(nLen > 0 ? static_cast<size_t>(nLen) : 0, '\0');
    va_start(args, szFormat);
    (void)std::vsnprintf(strLine.data(), strLine.size() + 1, szFormat, args);
    va_end(args);
    q8::EscapeNameInPlace(strLine);
    // The log file once it is open; until then (or without one) stderr.
    FILE* f = g_log != nullptr ? g_log : stderr;
    std::fprintf(f, "[%s] [%d] %s\n", szTime, static_cast<int>(::getpid()), strLine.c_str());
    std::fflush(f);
}

void OpenLog(const std::string& strFolder) {
    if (strFolder.empty()) return;
    const std::string strPath = strFolder + "/dovrin.log";
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) g_log = ::fdopen(fd, "a");
}

// Puts the file this run wrote at strFresh (beside strPath) at one of the
// fixed names in /tmp in one rename, replacing this downloader's own file of
// before, or exchanging it with whatever a user put there, which is then moved
// aside and logged (common/fixed_name.h): the name is never free in between,
// so no user's loop keeps it. False with errno, strFresh removed.
bool TakeTmpName(const std::string& strFresh, const char* szPath) {
    const q8::STakenName taken = q8::TakeFixedName(szPath, strFresh, {S_IFREG});
    for (const q8::SFreedName& displaced : taken.vecDisplaced) {
        const std::string strWhat = q8::DescribeFreedName(szPath, displaced);
        if (!strWhat.empty()) Log("%s", strWhat.c_str());
    }
    if (taken.bTaken) return true;
    (void)::unlink(strFresh.c_str());  // nothing of it is wanted
    errno = taken.nErrno;
    return false;
}

// Writes text into a new file beside the fixed name szPath and takes the name
// for it. False with errno.
bool WriteTmpFile(const char* szPath, const std::string& text) {
    for (int i = 0; i < q8::kFixedNameAttempts; ++i) {
        const std::string strFresh = q8::FreshNameBeside(szPath);
        q8::UniqueFd fd(::open(strFresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST) continue;  // a name drawn twice: draw again
            return false;
        }
        if (q8::WriteAll(fd.get(), text.data(), text.size()) != 0) {
            const int nErr = errno;
            (void)::unlink(strFresh.c_str());  // nothing of it is wanted
            errno = nErr;
            return false;
        }
        fd.reset();
        return TakeTmpName(strFresh, szPath);
    }
    errno = EEXIST;
    return false;
}

std::string NowText() {
    char sz[32];
    std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    std::strftime(sz, sizeof(sz), "%Y-%m-%d %H:%M:%S", &tmNow);
    return sz;
}

bool ReadSettings(const char* szConf, Settings& s) {
    std::string text;
    if (q8::read_sec_file(szConf, &text) != 1) return false;
    q8::IniDictPtr dict(q8::ini_load_text(text));
    explicit_bzero(text.data(), text.size());
    if (!dict) return false;
    auto str = [&](const char* key) { return std::string(q8::ini_get_string(dict.get(), key, "")); };
    s.strProductPath = str("update:ProductPath");
    s.strLogPath = str("update:LogPath");
    s.strAuthPath = str("update:ProductAuthPath");
    s.strUrl = str("update:Url");
    s.strAfterCopy = str("update:ExecuteAfterCopyFile");
    s.nSource = q8::ini_get_int(dict.get(), "update:Autoselect_server", -1);
    s.nSelfUpdate = q8::ini_get_int(dict.get(), "update:DOvrinSelfUpdate", 1);
    return !s.strProductPath.empty() && !s.strAuthPath.empty();
}

// Small text of a switch file of the mirror folder; none when there is no such regular file.
std::optional<std::string> ReadSwitch(int fdMirror, const char* szName) {
    const std::string strName = std::string(dovrin::kSwitchPrefix) + szName;
    q8::UniqueFd fd(::openat(fdMirror, strName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char buf[kSwitchMax + 1] = "";
    ssize_t n = ::read(fd.get(), buf, kSwitchMax);
    std::string v(buf, n > 0 ? static_cast<size_t>(n) : 0);
    v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '\n' || c == '\r' || c == ' '; }), v.end());
    return v;
}

long SwitchNumber(const std::optional<std::string>& v, long nDefault, long nMax) {
    if (!v || v->empty() || !std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return nDefault;
    }
    return std::min(std::strtol(v->c_str(), nullptr, 10), nMax);
}

// The mirror folder of the settings; false when they name no source this
// downloader can reach.
bool MirrorOf(const Settings& s, std::string& strMirror) {
    if (s.nSource == 2) {
        strMirror = s.strUrl;
    } else if (s.nSource == 0 && s.strUrl.rfind("file://", 0) == 0) {
        strMirror = s.strUrl.substr(std::strlen("file://"));
    } else {
        return false;
    }
    return true;
}

void Pause(long nMs);

// The test switch ".dovrin-stop": at its point the run waits to be killed.
void StopPoint(const Settings& s, const std::string& strPoint) {
    if (g_strStopAt.empty() || strPoint != g_strStopAt) return;
    const std::string strMark = s.strAuthPath + "/" + kStoppedName;
    std::string strTmp = strMark + ".XXXXXX";
    q8::UniqueFd fd(::mkostemp(strTmp.data(), O_CLOEXEC));
    const std::string text = strPoint + " " + std::to_string(::getpid()) + "\n";
    if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(strTmp.c_str(), strMark.c_str()) != 0) {
        Log("cannot write %s: %s", strMark.c_str(), std::strerror(errno));
        (void)::unlink(strTmp.c_str());
    }
    Log("test switch: stopped at %s", strPoint.c_str());
    Pause(kSlowMaxMs);
    (void)::unlink(strMark.c_str());  // not killed: the run goes on
}

// The progress file, written whole to a fresh file and renamed over the old
// one, so a reader sees either the old state or the new, never half of one.
class Progress {
public:
    void SetTotals(int nDown, int nCopy, const std::string& strEngineDate) {
        m_nDown = nDown;
        m_nCopy = nCopy;
        m_strEngineDate = strEngineDate;
    }
    void AddDown(const std::string& strName) { m_names.push_back(strName); }
    void SetEnd(int nErrNo) { m_nErrNo = nErrNo; }
    // The step the ErrNo is of, when it is not the download.
    void SetStep(const char* szStep) { m_strStep = szStep; }
    // The id of the failure's record (dovrin::PendingFailure).
    void SetId(const std::string& strId) { m_strId = strId; }

    bool Write() const {
        std::ostringstream out;
        out << "[COMMON]\n";
        if (m_nDown >= 0) {
            out << "TotalDown=" << m_nDown << "\nTotalCopy=" << m_nCopy << "\nEngineDate=" << m_strEngineDate
                << "\n";
        }
        out << "StartTime=" << m_strStart << "\n";
        if (!m_names.empty()) {
            out << "[DOWN]\n";
            for (size_t i = 0; i < m_names.size(); ++i) out << (i + 1) << "=" << m_names[i] << "\n";
        }
        if (m_nErrNo >= 0) {
            out << "[END]\nErrNo=" << m_nErrNo << "\n";
            if (!m_strStep.empty()) out << "Step=" << m_strStep << "\n";
            if (!m_strId.empty()) out << "Id=" << m_strId << "\n";
        }
        if (!WriteTmpFile(kDownPath, out.str())) {
            Log("cannot write %s: %s", kDownPath, std::strerror(errno));
            return false;
        }
        return true;
    }

private:
    std::string m_strStart = NowText();
    int m_nDown = -1;
    int m_nCopy = -1;
    std::string m_strEngineDate;
    std::vector<std::string> m_names;
    int m_nErrNo = -1;
    std::string m_strStep;
    std::string m_strId;
};

// The pid file of the download that holds the download lock: written only
// by it, and removed at its end only while it still names it.
class PidFile {
public:
    bool Create() {
        // Written whole beside the name, then put in place over a stale one of
        // an earlier run or whatever a user put there.
        m_bOwned = WriteTmpFile(kPidPath, OwnText());
        return m_bOwned;
    }
    ~PidFile() {
        if (!m_bOwned) return;
        q8::UniqueFd fd(::open(kPidPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        char buf[32];
        const std::string strOwn = OwnText();
        const ssize_t n = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
                              ? q8::ReadAll(fd.get(), buf, sizeof(buf))
                              : -1;
        if (n == static_cast<ssize_t>(strOwn.size()) && std::memcmp(buf, strOwn.data(), strOwn.size()) == 0) {
            (void)::unlink(kPidPath);  // gone once this run has ended
        }
    }

private:
    static std::string OwnText() { return std::to_string(::getpid()) + "\n"; }
    bool m_bOwned = false;
};

// Whether this process was handed the download lock (its work folder
// unknown: the descriptor is a lock file of the name and holds the lock).
bool HandedDownloadLock() {
    const char* szFd = std::getenv(q8::kDownloadLockFdEnv);
    if (szFd == nullptr || std::strcmp(szFd, std::to_string(q8::kDownloadLockHandedFd).c_str()) != 0) return false;
    char szLink[PATH_MAX];
    const std::string strLink = "/proc/self/fd/" + std::to_string(q8::kDownloadLockHandedFd);
    const ssize_t n = ::readlink(strLink.c_str(), szLink, sizeof(szLink) - 1);
    if (n <= 0) return false;
    const std::string strTarget(szLink, static_cast<size_t>(n));
    const std::string strName = std::string("/") + q8::kDownloadLockName;
    struct stat st {};
    return strTarget.size() > strName.size() &&
           strTarget.compare(strTarget.size() - strName.size(), strName.size(), strName) == 0 &&
           ::fstat(q8::kDownloadLockHandedFd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
           ::flock(q8::kDownloadLockHandedFd, LOCK_EX | LOCK_NB) == 0;
}

// The pid of the download the pid file names while that process runs this
// very program (the same file as this one's), 0 otherwise.
pid_t RunningDownload() {
    q8::UniqueFd fd(::open(kPidPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    char buf[32];
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) return 0;
    const ssize_t n = q8::ReadAll(fd.get(), buf, sizeof(buf) - 1);
    if (n <= 0) return 0;
    buf[n] = '\0';
    char* pEnd = nullptr;
    const long nPid = std::strtol(buf, &pEnd, 10);
    if (nPid <= 1 || nPid > INT32_MAX || pEnd == buf || (*pEnd != '\n' && *pEnd != '\0')) return 0;
    struct stat stSelf {}, stOther {};
    if (::stat("/proc/self/exe", &stSelf) != 0 || ::stat(("/proc/" + std::to_string(nPid) + "/exe").c_str(), &stOther) != 0 ||
        stSelf.st_dev != stOther.st_dev || stSelf.st_ino != stOther.st_ino) {
        return 0;
    }
    return static_cast<pid_t>(nPid);
}

// Takes the download lock for this download: handed by the agent, or taken
// here. A running download (the pid file names one) is not waited for; a
// holder that is none (the resident daemon clearing an earlier run's files,
// or the agent handing the lock to the download it starts) is, for a moment.
// False, said on standard error and in the log, while another download
// holds it, and while the resident daemon follows one whose end it has not
// read yet (the lock let go meanwhile).
bool HoldDownloadLock(const Settings& s, q8::UniqueFd& lock) {
    if (q8::AdoptDownloadLock(s.strAuthPath, lock) == q8::EDownloadLock::kTaken) return true;
    q8::EDownloadLock eLock = q8::TakeDownloadLock(s.strAuthPath, std::chrono::milliseconds(0), lock);
    if (eLock == q8::EDownloadLock::kBusy && RunningDownload() == 0) {
        eLock = q8::TakeDownloadLock(s.strAuthPath, kDownloadLockWait, lock);
    }
    if (eLock == q8::EDownloadLock::kFailed && errno == ENOENT) {
        // No work folder yet: made, and the lock taken in it.
        eLock = dovrin::MakeFolders(s.strAuthPath) &&
                        q8::TakeDownloadLock(s.strAuthPath, kDownloadLockWait, lock) == q8::EDownloadLock::kTaken
                    ? q8::EDownloadLock::kTaken
                    : q8::EDownloadLock::kFailed;
    }
    bool bFollowed = false;
    if (eLock == q8::EDownloadLock::kTaken) {
        // The daemon takes its follow lock only under the download lock: asked
        // under it, the answer holds until this run lets it go.
        if (!q8::DownloadFollowed(s.strAuthPath)) return true;
        lock.reset();
        bFollowed = true;
    }
    std::string strWhy;
    if (bFollowed) {
        strWhy = std::string("the resident daemon has not yet read the end of the download it asked for (its "
                             "progress is in ") + kDownloadPath + "): this one fetches nothing and leaves its files "
                             "alone; ask again once the daemon has its result";
    } else if (eLock == q8::EDownloadLock::kBusy) {
        const pid_t nOther = RunningDownload();
        strWhy = "another download runs (" + (nOther != 0 ? "pid " + std::to_string(nOther) : std::string("starting")) +
                 "; its progress is in " + kDownloadPath + "): this one fetches nothing and leaves its files alone; "
                 "ask again once it has ended";
    } else {
        strWhy = "the download lock " + s.strAuthPath + "/" + q8::kDownloadLockName + " cannot be taken (" +
                 std::strerror(errno) + "): nothing is fetched";
    }
    Log("[ERROR] %s", strWhy.c_str());
    std::fprintf(stderr, "dovrin: %s\n", q8::EscapeName(strWhy).c_str());
    return false;
}

void Pause(long nMs) {
    timespec ts{nMs / 1000, (nMs % 1000) * 1000000};
    while (!g_bCancel && ::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int Finish(Progress& progress, int nErrNo) {
    progress.SetEnd(nErrNo);
    (void)progress.Write();
    Log("download ended, ErrNo %d", nErrNo);
    return nErrNo == ERRNO_DONE ? 0 : 1;
}

std::string StageOf(const Settings& s) { return s.strAuthPath + "/" + kStageName; }

// Where the copy mark goes: the install folder's, outside the work folder.
std::string MarkDirOf(const Settings& s) { return s.strProductPath + "/" + dovrin::kCopyMarkFolder; }

// Whether the copy mark says a copy step began to replace the install's
// files and has not ended; without its journal, the install holds part of an
// update.
bool CopyMarkStuck(const Settings& s) {
    const dovrin::ECopyMark eMark = dovrin::FindCopyMark(MarkDirOf(s));
    return eMark == dovrin::ECopyMark::kBegun || eMark == dovrin::ECopyMark::kStuck;
}

// The stage of a copy step that failed or was cut short is of no use any more,
// and goes first: a way back that has to copy gets the room it held. A copy
// step that has begun removes only the stage its mark named then.
void DropStage(const Settings& s) {
    if (!g_strOwnStage.empty() && dovrin::ReadStageMark(s.strAuthPath) != g_strOwnStage) {
        Log("the stage is no longer the one this copy step began with: it stays");
        return;
    }
    dovrin::DropStageMark(s.strAuthPath);
    (void)dovrin::RemoveTree(StageOf(s));
}

// Tells the daemon that starts next of a failed copy step: its ErrNo in the
// progress file, with "Step=copy" beside it (and the record's id, when there
// is a record).
bool HandOver(int nErrNo, const std::string& strId = "") {
    Progress progress;
    progress.SetEnd(nErrNo);
    progress.SetStep(kCopyStep);
    progress.SetId(strId);
    return progress.Write();  // a failed write is logged by it
}

enum class ELeftCopy {
    kNone,          // no copy step was cut short (or one runs, and it is its own)
    kTakenBack,     // one was, and the files it replaced are back (ErrNo 15 recorded)
    kStays,         // its journal stays: not every file could go back, or it cannot be read (ErrNo 16)
    kUnderService,  // one died after it started the service on its files, which runs them still: nothing
                    // is done under it (the service is stopped first, then the update taken back)
    kCommitted,     // one died after the service it started had been seen to run its engine: committed
};

std::string Joined(const std::vector<std::string>& words) {
    std::string strText;
    for (const std::string& w : words) strText += (strText.empty() ? "" : ", ") + w;
    return strText;
}

// The engine daemons of the install that run, known by what they run, but
// those this run runs under (q8mdd runs report mode before its engine loads).
std::vector<std::string> OtherEngineDaemons(const Settings& s) { return dovrin::RunningDaemons(s.strProductPath); }

// A copy step the daemon handed over to, gone before its journal was in
// (killed as it started, or the machine went down): nothing of the update
// was installed, and its failure (ErrNo 15) is recorded for the daemon.
ELeftCopy UndoEarlyCopy(const Settings& s) {
    Log("[ERROR] a copy step was handed the update and ended before its journal was in: nothing of it was "
        "installed");
    DropStage(s);
    if (!dovrin::RecordFailure(s.strAuthPath, ERRNO_INTERRUPTED)) {
        // The mark stays, and the next start records it.
        Log("[ERROR] cannot record the failure in %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
    } else if (!dovrin::DropCopyRequest(s.strAuthPath)) {
        Log("[ERROR] cannot remove %s/%s: %s", s.strAuthPath.c_str(), dovrin::kCopyRequestedName,
            std::strerror(errno));  // recorded again next time: the same name, reported once
    }
    Log("[ERROR] copy step ended, ErrNo %d", ERRNO_INTERRUPTED);
    return ELeftCopy::kTakenBack;
}

// A copy step that began to replace the install's files and whose journal is
// gone (the work folder emptied by hand, say): nothing can put its files back,
// and the install holds part of an update. Recorded as ErrNo 16 once (the
// mark then says it was); no engine runs on the install until a reinstall
// makes the set whole.
ELeftCopy StuckWithoutJournal(const Settings& s, dovrin::ECopyMark eMark, const std::string& strId,
                              bool bOwnRequest) {
    Log("[ERROR] a copy step (%s) began to put an update's files in, and its journal is gone from %s: the files it "
        "replaced cannot be put back, and the install holds part of the update; %s", strId.c_str(),
        s.strAuthPath.c_str(), kWayOut);
    if (eMark == dovrin::ECopyMark::kStuck) return ELeftCopy::kStays;
    if (!dovrin::RecordFailure(s.strAuthPath, ERRNO_NOT_RESTORED)) {
        Log("[ERROR] cannot record the failure in %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
        return ELeftCopy::kStays;
    }
    if (!bOwnRequest) (void)dovrin::DropCopyRequest(s.strAuthPath);  // one left is told once more at most
    if (!dovrin::MarkCopyStuck(MarkDirOf(s))) {
        Log("[ERROR] cannot mark %s/%s as reported: %s", MarkDirOf(s).c_str(), dovrin::kCopyBegunName,
            std::strerror(errno));  // recorded again next time: the same name, reported once
    }
    Log("[ERROR] copy step ended, ErrNo %d; it is tried again at the next start; %s", ERRNO_NOT_RESTORED, kWayOut);
    return ELeftCopy::kStays;
}

// Takes back a copy step that did not end, when its journal is in the work
// folder: the files it replaced go back and the failure (ErrNo 15) is
// recorded for the daemon; so is a copy step handed over to that did not get
// as far as its journal (UndoEarlyCopy). bLockHeld: the caller holds the
// work folder's lock; else it is taken here, and a copy step that holds it
// is left alone. bOwnRequest: the caller is the copy step the daemon's mark
// asks for, which looks only for an earlier one's journal. A journal that
// stays is recorded as ErrNo 16, once.
ELeftCopy UndoLeftCopy(const Settings& s, bool bLockHeld, bool bOwnRequest = false) {
    dovrin::CWorkLock lock;
    if (!bLockHeld && lock.TryLock(s.strAuthPath) != dovrin::CWorkLock::kTaken) return ELeftCopy::kNone;
    dovrin::CUpdateInstall install(StageOf(s), s.strProductPath, s.strAuthPath, MarkDirOf(s));
    install.SetStepHook([&s](const std::string& strPoint) { StopPoint(s, strPoint); });
    std::string strWhy;
    const dovrin::EJournal eFound = install.FindJournal(strWhy);
    if (eFound == dovrin::EJournal::kNone) {
        std::string strMarkId;
        switch (const dovrin::ECopyMark eMark = dovrin::FindCopyMark(MarkDirOf(s), &strMarkId)) {
            case dovrin::ECopyMark::kBegun:
            case dovrin::ECopyMark::kStuck: return StuckWithoutJournal(s, eMark, strMarkId, bOwnRequest);
            case dovrin::ECopyMark::kEnded: {
                // Of a copy step whose set was whole when its journal went. A
                // way back's says how it ended: where its journal did not get
                // as far as the record (the work folder emptied by hand), the
                // record is made from the mark, so the failure is told once.
                // A way back that ended its mark put the set back whole: it
                // never ended with ErrNo 16, and a mark that says so (one
                // restored by hand) is no failure of this install's.
                const int nFailed = dovrin::EndedMarkFailure(MarkDirOf(s));
                if (nFailed != 0 && nFailed != ERRNO_NOT_RESTORED && dovrin::PendingFailure(s.strAuthPath) == 0) {
                    Log("[ERROR] a copy step's way back put the files it replaced back (%s) and its record of the "
                        "failure is gone from %s: it is recorded again", strMarkId.c_str(), s.strAuthPath.c_str());
                    if (!dovrin::RecordFailure(s.strAuthPath, nFailed)) {
                        // The mark stays, and the next start records it.
                        Log("[ERROR] cannot record the failure in %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
                        break;
                    }
                    Log("[ERROR] copy step ended, ErrNo %d", nFailed);
                }
                (void)dovrin::DropCopyMarks(MarkDirOf(s));  // one left is dropped next time
                break;
            }
            case dovrin::ECopyMark::kNone: break;
        }
        if (!bOwnRequest && dovrin::CopyRequested(s.strAuthPath)) return UndoEarlyCopy(s);
        return ELeftCopy::kNone;
    }
    // The copy step the mark speaks of got as far as its journal: what
    // becomes of that is recorded below.
    auto dropRequest = [&s, bOwnRequest] {
        if (!bOwnRequest) (void)dovrin::DropCopyRequest(s.strAuthPath);  // one left is told once more at most
    };
    if (eFound == dovrin::EJournal::kFound) {
        // Files put back under a service that runs the engine of the update
        // would leave it running an engine the install no longer holds.
        const std::vector<std::string> running = OtherEngineDaemons(s);
        if (!running.empty() && install.Checked()) {
            // The service had been seen to run the update's engine: the update
            // holds, as its copy step would have made it.
            Log("a copy step ended after the service ran the engine of its files and before its commit: the "
                "update is committed now");
            dovrin::DropCopyToken(s.strAuthPath);
            if (install.Commit(strWhy)) {
                DropStage(s);
                dropRequest();
                Log("update installed; the service runs it with its engine loaded");
                return ELeftCopy::kCommitted;
            }
            Log("[ERROR] %s", strWhy.c_str());
        }
        if (!running.empty()) {
            Log("[ERROR] a copy step ended after it started the service on its files and before its checks were "
                "done, and the service (%s) runs them: nothing is taken back under it; the service is stopped "
                "first, then the update taken back (q8md.sh start does both)", Joined(running).c_str());
            return ELeftCopy::kUnderService;
        }
    }
    if (eFound == dovrin::EJournal::kUnreadable) {
        Log("[ERROR] a copy step did not end, and its journal cannot be read: %s", strWhy.c_str());
    } else {
        Log("a copy step did not end: the files it replaced go back");
        DropStage(s);
        if (install.Restore(strWhy)) {
            Log("the files the update replaced are back in place");
            if (eFound == dovrin::EJournal::kReported && dovrin::PendingFailure(s.strAuthPath) == 0) {
                // Its failure (ErrNo 16) was reported and its record dropped
                // already: the way back that now went through (its backup put
                // back by hand) closes it as a reinstall would, with no second
                // report.
                if (!install.Commit(strWhy)) {
                    Log("[ERROR] %s", strWhy.c_str());
                    return ELeftCopy::kStays;
                }
                dropRequest();
                Log("the update already reported as not put back is taken back whole: nothing more is reported");
                return ELeftCopy::kNone;
            }
            if (!install.CloseJournal(ERRNO_INTERRUPTED, strWhy)) {
                Log("[ERROR] %s", strWhy.c_str());
            } else {
                dropRequest();
            }
            Log("[ERROR] copy step ended, ErrNo %d", ERRNO_INTERRUPTED);
            return ELeftCopy::kTakenBack;
        }
        Log("[ERROR] not every file the update replaced could be put back: %s; %s", strWhy.c_str(), kWayOut);
    }
    if (!install.Reported()) {
        if (!install.KeepJournal(ERRNO_NOT_RESTORED)) {
            Log("[ERROR] cannot record the failure in %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
        }
        Log("[ERROR] copy step ended, ErrNo %d; it is tried again at the next start; %s", ERRNO_NOT_RESTORED,
            kWayOut);
    }
    if (install.Reported()) dropRequest();
    return ELeftCopy::kStays;
}

// The staged files checked before the download may end well: ERRNO_DONE, or
// the ErrNo of the first check that fails (each problem logged; the first
// one's text in *pFirst when given). strTree and strCheckWork: the folders of
// the caller's own the staged engine is tried in.
int CheckStaged(const Settings& s, const std::string& strStage, const std::vector<std::string>& files,
                const std::string& strTree, const std::string& strCheckWork, std::string* pFirst = nullptr) {
    auto problem = [pFirst](const std::string& strText) {
        Log("[ERROR] %s", strText.c_str());
        if (pFirst != nullptr && pFirst->empty()) *pFirst = strText;
    };
    // Every problem of the files is named; the ErrNo is that of the first kind.
    const std::vector<dovrin::SCheckProblem> older = dovrin::OlderThanInstalled(strStage, s.strProductPath, files);
    for (const dovrin::SCheckProblem& p : older) problem(p.strFile + ": " + p.strWhy + ": not installed");
    const std::vector<dovrin::SCheckProblem> unread = dovrin::EngineFileProblems(strStage, s.strProductPath, files);
    for (const dovrin::SCheckProblem& p : unread) {
        problem(p.strFile + ": " + p.strWhy + ": the engine would not read it whole");
    }
    if (!older.empty()) return ERRNO_OLDER;
    if (!unread.empty()) return ERRNO_ENGINE_CHECK;

    // The staged engine loads and scans, tried in a tree of its own.
    std::string strWhy;
    int nErrNo = ERRNO_DONE;
    if (!dovrin::BuildCheckTree(strStage, s.strProductPath, strTree, strWhy)) {
        problem("the staged engine cannot be laid out to be tried: " + strWhy);
        nErrNo = ERRNO_ENGINE_CHECK;
    } else {
        dovrin::SScannerRun run;
        run.strScanner = strTree + "/bin/q8scan";
        run.strInstallPath = strTree;
        run.strWork = strCheckWork;
        run.fnCancelled = [] { return g_bCancel != 0; };
        StopPoint(s, "check");
        switch (dovrin::EngineScans(run, strWhy)) {
            case dovrin::EScanCheck::kScans:
                Log("the staged engine loads and scans");
                break;
            case dovrin::EScanCheck::kCancelled:
                nErrNo = ERRNO_CANCELLED;
                break;
            case dovrin::EScanCheck::kFailed:
                problem("the staged engine does not load and scan: " + strWhy);
                nErrNo = ERRNO_ENGINE_CHECK;
                break;
        }
        (void)dovrin::RemoveTree(run.strWork);
    }
    (void)dovrin::RemoveTree(strTree);
    return nErrNo;
}

// What a walk of the mirror passed over, each named with why.
void LogPassedOver(const std::vector<dovrin::SPassedOver>& passed) {
    for (const dovrin::SPassedOver& p : passed) {
        Log("[WARNING] %s of the mirror is passed over: %s", p.strPath.c_str(), p.szWhy);
    }
}

// The folders of the install tree that hold this machine's own files besides
// the fixed ones: where the settings put the downloader's work and log folders.
std::vector<std::string> MachineFolders(const Settings& s) {
    std::vector<std::string> extra;
    for (const std::string* p : {&s.strAuthPath, &s.strLogPath}) {
        std::string strRel = dovrin::RelativeBelow(*p, s.strProductPath);
        if (!strRel.empty()) extra.push_back(std::move(strRel));
    }
    return extra;
}

// The second links a copy step, a way back or a reinstall killed between a
// link and its rename left in the install's product folders go; the caller
// holds the work folder's lock, so none of them is in use.
void RemoveLeftTemps(const Settings& s) {
    std::vector<std::string> skip(std::begin(dovrin::kMachineFolders), std::end(dovrin::kMachineFolders));
    for (std::string& strRel : MachineFolders(s)) skip.push_back(std::move(strRel));
    const int nRemoved = dovrin::RemoveTempCopiesBelow(s.strProductPath, skip);
    if (nRemoved > 0) Log("%d temporary file(s) a run cut short left in %s removed", nRemoved, s.strProductPath.c_str());
}

// The install as a download read it when it compared its set with it
// (dovrin::InstallState of the set all), looked at again under the work
// folder's lock: ERRNO_DONE while it is the same, else
// ERRNO_INSTALL_CHANGED, said in the log. What changes the install (a copy
// step, its way back, a reinstall) holds the lock while it runs, so the
// install read under it stays as read until the lock goes.
int SameInstall(const Settings& s, const std::string& strState, const std::vector<std::string>& all) {
    const dovrin::ECopyMark eMark = dovrin::FindCopyMark(MarkDirOf(s));
    struct stat st {};
    if (eMark == dovrin::ECopyMark::kBegun || eMark == dovrin::ECopyMark::kStuck ||
        ::lstat((s.strAuthPath + "/" + dovrin::kJournalName).c_str(), &st) == 0 ||
        ::lstat((s.strAuthPath + "/" + dovrin::kJournalReportedName).c_str(), &st) == 0) {
        Log("[ERROR] an update's copy step that began while this download ran did not end (its journal or copy mark "
            "is left): the install may hold part of it, so nothing of this download is staged; the next start "
            "takes it back; ask for the update again then");
        return ERRNO_INSTALL_CHANGED;
    }
    if (dovrin::InstallState(s.strProductPath, all) != strState) {
        Log("[ERROR] the install changed while this download ran (a copy step, its way back or a reinstall put files "
            "in or back): the fetched files were compared with the install and checked against it as it was, so "
            "nothing is staged; ask for the update again");
        return ERRNO_INSTALL_CHANGED;
    }
    return ERRNO_DONE;
}

// Takes the work folder's lock for a download, waiting up to kLockWait for a
// copy step that holds it (szWho waits that long szFor, as the log says):
// ERRNO_DONE, or ERRNO_COPY_RUNS while one holds it past that, ERRNO_FETCH
// when the work folder cannot be opened.
int LockForDownload(const Settings& s, dovrin::CWorkLock& lock, const char* szWho, const char* szFor) {
    const bool bAdopted = lock.Adopt(s.strAuthPath) == dovrin::CWorkLock::kTaken;
    const auto eLock = bAdopted ? dovrin::CWorkLock::kTaken : lock.Lock(s.strAuthPath, kLockWait, [szWho, szFor] {
        Log("the work folder's lock is held (a copy step runs, or a start takes one back): %s up to %lld s %s", szWho,
            static_cast<long long>(kLockWait.count()), szFor);
    });
    if (eLock == dovrin::CWorkLock::kTaken) return ERRNO_DONE;
    if (eLock == dovrin::CWorkLock::kBusy) {
        Log("[ERROR] a copy step still holds the work folder's lock after %lld s: the update is refused; ask for it "
            "again once the copy step has ended", static_cast<long long>(kLockWait.count()));
        return ERRNO_COPY_RUNS;
    }
    Log("[ERROR] cannot open %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
    return ERRNO_FETCH;
}

// Makes the fetched, checked files at strFetch the stage, with a fresh mark,
// under the work folder's lock: a copy step that runs keeps its own stage to
// its end, and the files are staged only over the install they were compared
// with and checked against (strState of the set all, SameInstall). A copy
// step that holds the lock past kLockWait refuses this download
// (ERRNO_COPY_RUNS); the ErrNo, the fetched files gone unless ERRNO_DONE.
int PublishStage(const Settings& s, const std::string& strFetch, const std::string& strState,
                 const std::vector<std::string>& all) {
    dovrin::CWorkLock lock;
    int nErrNo = LockForDownload(s, lock, "the fetched files wait", "to be staged");
    if (nErrNo == ERRNO_DONE) nErrNo = SameInstall(s, strState, all);
    if (nErrNo != ERRNO_DONE) {
        (void)dovrin::RemoveTree(strFetch);
        return nErrNo;
    }
    DropStage(s);  // of a download no copy step followed
    if (::rename(strFetch.c_str(), StageOf(s).c_str()) != 0) {
        Log("[ERROR] cannot stage the fetched files in %s: %s", StageOf(s).c_str(), std::strerror(errno));
        (void)dovrin::RemoveTree(strFetch);
        return ERRNO_FETCH;
    }
    const std::string strId = dovrin::WriteStageMark(s.strAuthPath);
    if (strId.empty()) {
        Log("[ERROR] cannot write the stage's mark into %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
        (void)dovrin::RemoveTree(StageOf(s));
        return ERRNO_FETCH;
    }
    Log("the fetched files are staged (%s)", strId.c_str());
    return ERRNO_DONE;
}

// What downloads cut short (killed, the machine down) left in the work folder:
// their folders, and an earlier build's. Only under the download lock.
void RemoveLeftDownloads(const Settings& s) {
    for (const char* szOld : kOldFetchNames) (void)dovrin::RemoveTree(s.strAuthPath + "/" + szOld);
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(s.strAuthPath, ec)) {
        const std::string strName = entry.path().filename().string();
        if (strName.rfind(kDownloadFolderPrefix, 0) == 0 && entry.is_directory(ec) && !entry.is_symlink(ec)) {
            (void)dovrin::RemoveTree(entry.path().string());
        }
    }
}

int Download(const Settings& s) {
    // One download at a time: nothing of /tmp is written before the lock is
    // this run's.
    q8::UniqueFd downloadLock;
    if (!HoldDownloadLock(s, downloadLock)) return kExitDownloadRuns;
    PidFile pid;
    Progress progress;
    if (!pid.Create()) {
        Log("cannot create %s: %s", kPidPath, std::strerror(errno));
        return Finish(progress, ERRNO_PID_FILE);
    }
    (void)progress.Write();

    // What a copy step cut short left installed goes back before anything is
    // fetched to go over it. The service that asked for this download may run
    // the engine of those files: the run ends with the copy step's failure,
    // for the daemon to report, and the update is asked for again.
    const ELeftCopy eLeft = UndoLeftCopy(s, false);
    // The record of the copy step's failure the daemon has not been told of
    // yet: told with the failure, by its id, so that it is told once. A
    // failure told before (its record dropped once the daemon logged it) is
    // this download's ErrNo alone, no copy step's to tell again.
    std::string strPendingId;
    if (eLeft == ELeftCopy::kTakenBack || eLeft == ELeftCopy::kStays) {
        (void)dovrin::PendingFailure(s.strAuthPath, &strPendingId);
        progress.SetId(strPendingId);
    }
    switch (eLeft) {
        case ELeftCopy::kNone:
        case ELeftCopy::kCommitted: break;
        case ELeftCopy::kUnderService:
            // Its failure is recorded and told once, by the start that takes
            // it back: this download's own ErrNo is another.
            Log("[ERROR] nothing is fetched while an update's copy step is neither in nor taken back; q8md.sh start "
                "settles it (the service stopped, the update taken back and reported, the service started again)");
            return Finish(progress, ERRNO_UNSETTLED);
        case ELeftCopy::kTakenBack:
            Log("[ERROR] an update's copy step was cut short and is taken back now: nothing is fetched; a service "
                "that runs still has the engine of the files taken back until it is started again");
            progress.SetStep(kCopyStep);
            return Finish(progress, ERRNO_INTERRUPTED);
        case ELeftCopy::kStays:
            Log("[ERROR] the files an earlier update replaced are not all back: nothing is fetched; %s", kWayOut);
            if (!strPendingId.empty()) progress.SetStep(kCopyStep);
            return Finish(progress, ERRNO_NOT_RESTORED);
    }
    if (dovrin::FindCopyMark(MarkDirOf(s)) == dovrin::ECopyMark::kStuck) {
        // Held where the lock was not to be had (a reinstall runs, say): the
        // install holds part of an update, which was reported when the mark
        // became this one; nothing goes over it, and it is not told again.
        Log("[ERROR] the install holds part of an earlier update: nothing is fetched; %s", kWayOut);
        return Finish(progress, ERRNO_NOT_RESTORED);
    }

    std::string strMirror;
    if (!MirrorOf(s, strMirror)) {
        Log("no update source this downloader can reach (Autoselect_server %d)", s.nSource);
        return Finish(progress, ERRNO_SOURCE);
    }
    q8::UniqueFd fdMirror;
    dovrin::STreeProblem problem;
    const dovrin::ETreeOpen eOpen = strMirror.empty() || strMirror[0] != '/'
                                        ? dovrin::ETreeOpen::kMissing
                                        : dovrin::OpenTree(strMirror, fdMirror, problem);
    if (eOpen == dovrin::ETreeOpen::kMissing) {
        Log("mirror folder %s not found", strMirror.c_str());
        return Finish(progress, ERRNO_MIRROR);
    }
    if (eOpen == dovrin::ETreeOpen::kRefused) {
        Log("[ERROR] mirror folder %s: %s: nothing is fetched from it", strMirror.c_str(), problem.Text().c_str());
        return Finish(progress, problem.bUntrusted ? ERRNO_UNTRUSTED : ERRNO_MIRROR);
    }
    Log("download from %s", strMirror.c_str());

    if (s.nSelfUpdate != 0 && ReadSwitch(fdMirror.get(), "selfupdate")) {
        const std::string strMark = s.strAuthPath + "/" + kSelfUpdateMark;
        if (::unlink(strMark.c_str()) != 0) {
            q8::UniqueFd mark(::open(strMark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            Log("downloader replaced itself; start it again");
            return Finish(progress, ERRNO_SELF_UPDATE);
        }
    }

    std::vector<std::string> all, todo;
    std::vector<dovrin::SPassedOver> passed;
    const bool bListed = dovrin::ListTree(fdMirror.get(), all, problem, &passed);
    LogPassedOver(passed);
    if (!bListed) {
        Log("[ERROR] mirror folder %s: %s: nothing is fetched from it", strMirror.c_str(), problem.Text().c_str());
        return Finish(progress, problem.bUntrusted ? ERRNO_UNTRUSTED : ERRNO_MIRROR);
    }
    for (const std::string& rel : dovrin::TakeMachineFiles(all, MachineFolders(s))) {
        Log("[WARNING] %s of the mirror is this machine's own data, not the product's: it is not fetched",
            rel.c_str());
    }
    // What of the install the compare and the check read, as it is before
    // they do: the files are staged only while it is still so.
    const std::string strInstallState = dovrin::InstallState(s.strProductPath, all);
    std::time_t tNewest = 0;
    for (const std::string& rel : all) {
        struct stat st {};
        q8::UniqueFd fd = dovrin::OpenInTree(fdMirror.get(), rel, st, problem);
        if (!fd) {
            Log("[ERROR] mirror folder %s: %s: nothing is fetched from it", strMirror.c_str(),
                problem.Text().c_str());
            return Finish(progress, problem.bUntrusted ? ERRNO_UNTRUSTED : ERRNO_MIRROR);
        }
        tNewest = std::max(tNewest, st.st_mtim.tv_sec);
        if (!dovrin::SameContent(fd.get(), s.strProductPath + "/" + rel)) todo.push_back(rel);
    }
    if (todo.empty()) {
        // Nothing differs: said only of the install as it is once no copy
        // step runs, and as this download read it.
        dovrin::CWorkLock lock;
        int nErrNo = LockForDownload(s, lock, "the download waits", "to say that nothing differs");
        if (nErrNo == ERRNO_DONE) nErrNo = SameInstall(s, strInstallState, all);
        if (nErrNo != ERRNO_DONE) return Finish(progress, nErrNo);
    }
    std::tm tmNewest{};
    localtime_r(&tNewest, &tmNewest);
    char szDate[32];
    std::strftime(szDate, sizeof(szDate), "%Y.%m.%d.%H", &tmNewest);
    const int nTotal = static_cast<int>(todo.size());
    progress.SetTotals(nTotal, nTotal, szDate);
    (void)progress.Write();
    Log("%d of %zu files to fetch", nTotal, all.size());

    if (auto fail = ReadSwitch(fdMirror.get(), "fail")) {
        return Finish(progress, static_cast<int>(SwitchNumber(fail, kDefaultFailCode, 255)));
    }
    g_strStopAt = ReadSwitch(fdMirror.get(), "stop").value_or("");
    const auto slow = ReadSwitch(fdMirror.get(), "slow");
    const long nSlowMs = slow ? SwitchNumber(slow, kDefaultSlowMs, kSlowMaxMs) : 0;

    // The folder of this download's own, under a fresh name.
    RemoveLeftDownloads(s);
    std::string strOwn = s.strAuthPath + "/" + kDownloadFolderPrefix + "XXXXXX";
    if (::mkdtemp(strOwn.data()) == nullptr) {
        Log("cannot make a folder for the download in %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
        return Finish(progress, ERRNO_FETCH);
    }
    struct SOwnFolder {
        std::string strPath;
        ~SOwnFolder() {
            (void)dovrin::RemoveTree(strPath);  // what is left of it once the run ends: the stage is renamed out
        }
    } own{strOwn};
    const std::string strStage = strOwn + "/" + kFetchName;
    q8::UniqueFd fdFetch;
    if (!dovrin::MakeFolders(strStage) ||
        (fdFetch.reset(::open(strStage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), !fdFetch)) {
        Log("cannot make %s: %s", strStage.c_str(), std::strerror(errno));
        return Finish(progress, ERRNO_FETCH);
    }
    for (const std::string& rel : todo) {
        if (nSlowMs > 0) Pause(nSlowMs);
        if (g_bCancel) {
            Log("cancelled");
            (void)dovrin::RemoveTree(strStage);
            return Finish(progress, ERRNO_CANCELLED);
        }
        // Opened and checked again: what is copied is the file that was checked.
        struct stat st {};
        q8::UniqueFd fd = dovrin::OpenInTree(fdMirror.get(), rel, st, problem);
        if (!fd) {
            Log("[ERROR] mirror folder %s: %s: nothing is installed", strMirror.c_str(), problem.Text().c_str());
            (void)dovrin::RemoveTree(strStage);
            return Finish(progress, problem.bUntrusted ? ERRNO_UNTRUSTED : ERRNO_FETCH);
        }
        // Through the folder's descriptor: a name as long as the install's takes.
        if (!dovrin::CopyIntoAt(fd.get(), st, fdFetch.get(), rel, dovrin::ECopyAs::kInstalled)) {
            Log("cannot fetch %s: %s", rel.c_str(), std::strerror(errno));
            (void)dovrin::RemoveTree(strStage);
            return Finish(progress, ERRNO_FETCH);
        }
        Log("fetched %s", rel.c_str());
        progress.AddDown(rel);
        (void)progress.Write();
    }
    if (g_bCancel) {
        (void)dovrin::RemoveTree(strStage);
        return Finish(progress, ERRNO_CANCELLED);
    }
    if (!todo.empty()) {
        const int nCheck = CheckStaged(s, strStage, todo, strOwn + "/" + kCheckTreeName, strOwn + "/" + kCheckWorkName);
        if (nCheck != ERRNO_DONE) {
            if (nCheck != ERRNO_CANCELLED) Log("[ERROR] the update is refused: nothing of it is installed");
            (void)dovrin::RemoveTree(strStage);
            return Finish(progress, nCheck);
        }
        StopPoint(s, "publish");
        // A run held there is let go with SIGTERM: a cancel this late is the
        // daemon's to tell (its cancel wins over the result), the files are staged.
        if (g_strStopAt == "publish") g_bCancel = 0;
        const int nStaged = PublishStage(s, strStage, strInstallState, all);
        if (nStaged != ERRNO_DONE) return Finish(progress, nStaged);
    }
    return Finish(progress, ERRNO_DONE);
}

// The after-copy command as an argument vector: words split at blanks, the
// first looked up on PATH. No shell sees it. A service command of systemctl is
// run by the install folder's q8md.sh where systemd does not run.
std::vector<std::string> AfterCopyCommand(const std::string& strCommand, const std::string& strProductPath,
                                          bool bQuiet = false) {
    std::istringstream in(strCommand);
    std::vector<std::string> argv;
    for (std::string w; in >> w;) argv.push_back(w);
    if (argv.size() == 3 && argv[0] == "systemctl" && (argv[1] == "start" || argv[1] == "stop") &&
        !q8::SystemdRuns()) {
        std::vector<std::string> script = q8::ServiceCommand(argv[1], argv[2], strProductPath, false);
        if (!bQuiet) Log("systemd is not running: \"%s\" is done by \"%s\"", strCommand.c_str(), q8::CommandText(script).c_str());
        return script;
    }
    return argv;
}

int RunAfterCopy(const Settings& s) {
    const std::vector<std::string> argv = AfterCopyCommand(s.strAfterCopy, s.strProductPath);
    if (argv.empty()) return 0;
    const std::string strText = q8::CommandText(argv);
    int rc = 0;
    for (int nAttempt = 1; nAttempt <= kRestartAttempts; ++nAttempt) {
        Log("running \"%s\"", strText.c_str());
        if (g_log != nullptr) std::fflush(g_log);
        rc = q8::RunProcess(argv, true);
        Log("after-copy command \"%s\" ended with %d", strText.c_str(), rc);
        if (rc == 0) return 0;
        if (rc == kExitServiceHeld && argv[0] != "systemctl") {
            Log("[ERROR] the service started without its engine: the files an update replaced are not all back; %s",
                kWayOut);
            return rc;
        }
        if (nAttempt < kRestartAttempts) {
            Log("[ERROR] the service did not start (attempt %d of %d); trying again in %u s", nAttempt,
                kRestartAttempts, kRestartPauseSec);
            ::sleep(kRestartPauseSec);
        }
    }
    Log("[ERROR] the service did not start after %d attempts: nothing runs the new files; start it by hand",
        kRestartAttempts);
    return rc;
}

// From here on what the programs this one starts print lands in the log:
// the service's own reasons for not starting are kept there.
void OutputIntoLog() {
    if (g_log == nullptr) return;
    std::fflush(g_log);
    const int fd = ::fileno(g_log);
    (void)::dup2(fd, STDOUT_FILENO);  // a failure leaves the streams as they were
    (void)::dup2(fd, STDERR_FILENO);
}

// The command that starts the service after the copy, made a stop command:
// none when it is no "systemctl start UNIT".
std::vector<std::string> ServiceStopCommand(const Settings& s) {
    std::istringstream in(s.strAfterCopy);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() != 3 || words[0] != "systemctl" || words[1] != "start") return {};
    return AfterCopyCommand("systemctl stop " + words[2], s.strProductPath);
}

// Stops the service, as the stop command that goes with the after-copy
// command ("systemctl stop UNIT") says; nothing without one.
void StopService(const Settings& s) {
    const std::vector<std::string> stop = ServiceStopCommand(s);
    if (stop.empty()) return;
    const int rc = q8::RunProcess(stop, true);
    Log("stop command \"%s\" ended with %d", q8::CommandText(stop).c_str(), rc);
}

// Puts back what the update replaced and brings the service back on it;
// bRunning: the service was started on the new files and is stopped first,
// so that no engine runs on files while they change.
void TakeBack(const Settings& s, dovrin::CUpdateInstall& install, dovrin::CWorkLock& lock, bool bRunning,
              int nErrNo) {
    if (bRunning) StopService(s);
    dovrin::DropCopyToken(s.strAuthPath);
    if (bRunning && install.Journalled()) {
        // A daemon of the service that did not stop (one whose pid file was
        // removed, which the stop command does not know) still runs the
        // update's files: nothing goes back under it. The journal stays for
        // the start that settles it, as for a copy step killed once it had
        // started the service.
        if (const std::vector<std::string> running = OtherEngineDaemons(s); !running.empty()) {
            Log("[ERROR] the service did not stop (%s runs the update's files): nothing is taken back under it; "
                "q8md.sh start settles it (the service stopped, the update taken back and reported, the service "
                "started again)", Joined(running).c_str());
            lock.Release();
            return;
        }
    }
    DropStage(s);
    std::string strWhy;
    bool bRecorded = false;
    if (!install.Journalled()) {
        bRecorded = dovrin::RecordFailure(s.strAuthPath, nErrNo);  // nothing was replaced
    } else if (install.Restore(strWhy)) {
        Log("the files the update replaced are back in place");
        bRecorded = install.CloseJournal(nErrNo, strWhy);
        if (!bRecorded) Log("[ERROR] %s", strWhy.c_str());
    } else {
        Log("[ERROR] not every file the update replaced could be put back: %s", strWhy.c_str());
        nErrNo = ERRNO_NOT_RESTORED;
        bRecorded = install.KeepJournal(nErrNo);
    }
    const int nRecordErr = errno;  // (logging may change errno)
    // Recorded: the daemon's mark of this copy step has done its work.
    if (bRecorded) (void)dovrin::DropCopyRequest(s.strAuthPath);  // one left is told once more at most
    Log("[ERROR] copy step ended, ErrNo %d", nErrNo);
    if (!bRecorded) {
        // The work folder takes nothing more: the daemon that starts next hears
        // of it all the same, though not after a reboot.
        Log("[ERROR] cannot record the failure in %s: %s", s.strAuthPath.c_str(), std::strerror(nRecordErr));
        (void)HandOver(nErrNo);
    }
    // The daemon that starts next tells of the failure (report mode), and may
    // take the lock for that.
    lock.Release();
    (void)RunAfterCopy(s);  // a service that does not start is logged as an ERROR there
}

// systemctl's word on the manager's environment, which the service's start
// command is run with; logged when it fails.
void ManagerEnvironment(const std::string& strVerb, const std::string& strSetting) {
    const std::vector<std::string> argv = {"systemctl", strVerb, strSetting};
    const int rc = q8::RunProcess(argv, true);
    if (rc != 0) Log("[ERROR] \"systemctl %s\" ended with %d", strVerb.c_str(), rc);
}

// Starts the service on the files just put in, as this copy step's own start:
// the one start that goes on while the copy step holds the work folder's lock
// (dovrin::kCopyTokenEnv), handed its token in the environment, through the
// service manager's where systemd starts the service. Engine daemons that
// run already were started by something else, on the files before: they are
// stopped first. The after-copy command's status.
int StartOwnService(const Settings& s) {
    const std::vector<std::string> running = dovrin::RunningDaemons(s.strProductPath);
    if (!running.empty()) {
        Log("the service runs already (%s), not started by this copy step: it is stopped, and started again on the "
            "new files", Joined(running).c_str());
        StopService(s);
    }
    const std::string strToken = dovrin::NewCopyToken();
    if (strToken.empty() || !dovrin::WriteCopyToken(s.strAuthPath, strToken)) {
        // Its start then waits for this copy step like any other, and the
        // engine check below finds no engine.
        Log("[ERROR] cannot write the start's token into %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
    }
    const std::vector<std::string> argv = AfterCopyCommand(s.strAfterCopy, s.strProductPath, true);
    const bool bManager = !argv.empty() && argv[0] == "systemctl";
    (void)::setenv(dovrin::kCopyTokenEnv, strToken.c_str(), 1);  // a failure leaves the start without it, as above
    if (bManager) ManagerEnvironment("set-environment", std::string(dovrin::kCopyTokenEnv) + "=" + strToken);
    const int rc = RunAfterCopy(s);
    if (bManager) ManagerEnvironment("unset-environment", dovrin::kCopyTokenEnv);
    (void)::unsetenv(dovrin::kCopyTokenEnv);
    dovrin::DropCopyToken(s.strAuthPath);
    return rc;
}

// Waits until the service's resident daemon, started by this copy step on the
// files it put in, has its engine loaded. False with why.
bool ServiceRunsEngine(std::string& strWhy) {
    const auto tStart = std::chrono::steady_clock::now();
    bool bAnswered = false;
    for (;;) {
        const dovrin::SDaemonEngine answer = dovrin::AskDaemonEngine(dovrin::kDaemonSocket, kServiceAnswerWait);
        const auto tWaited = std::chrono::steady_clock::now() - tStart;
        switch (answer.eState) {
            case dovrin::EDaemonEngine::kLoaded:
                Log("the service runs its engine (version %s)", answer.strVersion.c_str());
                return true;
            case dovrin::EDaemonEngine::kNotRoot:
                strWhy = answer.strWhy;
                return false;
            case dovrin::EDaemonEngine::kNoAnswer:
                if (!bAnswered && tWaited >= kServiceAnswerWait) {
                    strWhy = "no resident daemon answers: " + answer.strWhy;
                    return false;
                }
                break;
            case dovrin::EDaemonEngine::kNotLoaded:
                bAnswered = true;
                break;
        }
        if (tWaited >= kServiceEngineWait) {
            strWhy = "the resident daemon has no engine loaded after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(tWaited).count()) + " s";
            return false;
        }
        std::this_thread::sleep_for(kServicePollEvery);
    }
}

// The test switch ".dovrin-stop" of the mirror the settings name, when there is one.
void ReadStopSwitch(const Settings& s) {
    std::string strMirror;
    q8::UniqueFd fdMirror;
    dovrin::STreeProblem problem;
    if (MirrorOf(s, strMirror) && !strMirror.empty() && strMirror[0] == '/' &&
        dovrin::OpenTree(strMirror, fdMirror, problem) == dovrin::ETreeOpen::kOk) {
        g_strStopAt = ReadSwitch(fdMirror.get(), "stop").value_or("");
    }
}

int Copy(const Settings& s) {
    // A token this process was handed is an earlier copy step's: nothing
    // this one starts may carry it.
    (void)::unsetenv(dovrin::kCopyTokenEnv);
    ReadStopSwitch(s);
    dovrin::CWorkLock lock;
    const bool bAdopted = lock.Adopt(s.strAuthPath) == dovrin::CWorkLock::kTaken;
    const auto eLock = bAdopted ? dovrin::CWorkLock::kTaken : lock.Lock(s.strAuthPath, kLockWait, [] {
        Log("the work folder's lock is held (a start takes back an earlier copy step, or another copy step runs): "
            "waiting up to %lld s", static_cast<long long>(kLockWait.count()));
    });
    if (eLock == dovrin::CWorkLock::kBusy) {
        Log("[ERROR] another copy step runs: this one does nothing");
        return 1;
    }
    dovrin::DropCopyToken(s.strAuthPath);  // of a copy step that is gone
    StopPoint(s, "copy:locked");
    const std::string strStage = StageOf(s);
    const std::string strStageId = dovrin::ReadStageMark(s.strAuthPath);
    ELeftCopy eLeft = UndoLeftCopy(s, true, true);
    if (eLeft == ELeftCopy::kUnderService) {
        // An earlier copy step's service, still on its files: this copy step
        // restarts the service anyway, and stops it first here.
        StopService(s);
        eLeft = UndoLeftCopy(s, true, true);
    }
    if (eLeft == ELeftCopy::kUnderService) {
        Log("[ERROR] the service does not stop: nothing is installed over the files of the earlier copy step it runs");
        if (dovrin::RecordFailure(s.strAuthPath, ERRNO_INSTALL)) (void)dovrin::DropCopyRequest(s.strAuthPath);
        Log("[ERROR] copy step ended, ErrNo %d", ERRNO_INSTALL);
        DropStage(s);
        OutputIntoLog();
        lock.Release();
        (void)RunAfterCopy(s);
        return 1;
    }
    if (eLeft == ELeftCopy::kStays) {
        Log("[ERROR] the files an earlier update replaced are not all back: nothing is installed over them; %s",
            kWayOut);
        // This update is not in, and the daemon hears so: 39 never ends as
        // if it were.
        if (dovrin::RecordFailure(s.strAuthPath, ERRNO_NOT_RESTORED)) (void)dovrin::DropCopyRequest(s.strAuthPath);
        DropStage(s);
        OutputIntoLog();
        lock.Release();
        (void)RunAfterCopy(s);
        return 1;
    }
    q8::UniqueFd fdStage;
    std::vector<std::string> files;
    dovrin::STreeProblem problem;
    const dovrin::ETreeOpen eOpen = dovrin::OpenTree(strStage, fdStage, problem);
    if (eOpen == dovrin::ETreeOpen::kMissing) {
        if (!strStageId.empty() && dovrin::ReadStageMark(s.strAuthPath) == strStageId) {
            // A download said its files were ready, and they are gone: the
            // update did not go in, which the daemon reports.
            Log("[ERROR] a download staged files (%s), but nothing is staged in %s: nothing is installed",
                strStageId.c_str(), strStage.c_str());
            dovrin::DropStageMark(s.strAuthPath);
            if (!dovrin::RecordFailure(s.strAuthPath, ERRNO_INSTALL)) {
                Log("[ERROR] cannot record the failure in %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
                (void)HandOver(ERRNO_INSTALL);
            } else {
                (void)dovrin::DropCopyRequest(s.strAuthPath);  // the record speaks for this copy step now
            }
            Log("[ERROR] copy step ended, ErrNo %d", ERRNO_INSTALL);
            OutputIntoLog();
            lock.Release();
            (void)RunAfterCopy(s);
            return 1;
        }
        Log("nothing staged in %s", strStage.c_str());
        OutputIntoLog();
        lock.Release();
        return RunAfterCopy(s) == 0 ? 0 : 1;
    }
    g_strOwnStage = strStageId;
    // What the stage holds goes in whole or not at all. The journal is on
    // disk before anything changes: a copy step cut short from here on is
    // taken back and reported by whatever starts next.
    dovrin::CUpdateInstall install(strStage, s.strProductPath, s.strAuthPath, MarkDirOf(s));
    install.SetStepHook([&s](const std::string& strPoint) { StopPoint(s, strPoint); });
    std::string strWhy;
    bool bApplied = false;
    if (!install.Begin(strWhy)) {
        // Nothing was touched, and no record can be made where the journal cannot.
    } else {
        // The journal speaks for this copy step from here on.
        if (!dovrin::DropCopyRequest(s.strAuthPath)) {
            Log("cannot remove %s/%s: %s", s.strAuthPath.c_str(), dovrin::kCopyRequestedName, std::strerror(errno));
        }
        StopPoint(s, "begun");
        if (eOpen != dovrin::ETreeOpen::kOk || !dovrin::ListTree(fdStage.get(), files, problem)) {
            strWhy = strStage + ": " + problem.Text();
        } else {
            for (const std::string& rel : dovrin::TakeMachineFiles(files, MachineFolders(s))) {
                Log("[WARNING] %s of the stage is this machine's own data, not the product's: it is not installed",
                    rel.c_str());
            }
            bApplied = install.Apply(files, strWhy);
        }
    }
    fdStage.reset();
    for (const std::string& rel : install.Installed()) Log("installed %s", rel.c_str());
    OutputIntoLog();
    if (!bApplied) {
        Log("[ERROR] the update cannot be installed: %s", strWhy.c_str());
        TakeBack(s, install, lock, false, ERRNO_INSTALL);
        return 1;
    }
    // The journal stays, and the lock held, until the service runs the new
    // engine: a start other than this copy step's own waits meanwhile.
    if (StartOwnService(s) != 0) {
        Log("[ERROR] the service did not start on the new files: they go back");
        TakeBack(s, install, lock, true, ERRNO_RESTART);
        return 1;
    }
    StopPoint(s, "started");
    // The engine of the installed files loads and scans...
    dovrin::SScannerRun run;
    run.strScanner = s.strProductPath + "/bin/q8scan";
    run.strInstallPath = s.strProductPath;
    run.strWork = s.strAuthPath + "/" + kCheckWorkName;
    const dovrin::EScanCheck eScan = dovrin::EngineScans(run, strWhy);
    (void)dovrin::RemoveTree(run.strWork);
    if (eScan != dovrin::EScanCheck::kScans) {
        Log("[ERROR] the engine of the installed update does not load and scan: %s; the files it replaced go back",
            strWhy.c_str());
        TakeBack(s, install, lock, true, ERRNO_RESTART);
        return 1;
    }
    // ...and the service this copy step started runs it.
    if (!AfterCopyCommand(s.strAfterCopy, s.strProductPath, true).empty() && !ServiceRunsEngine(strWhy)) {
        Log("[ERROR] the service does not run the engine of the installed update: %s; the files it replaced go back",
            strWhy.c_str());
        TakeBack(s, install, lock, true, ERRNO_RESTART);
        return 1;
    }
    // Checked: a copy step that dies from here on is committed by whatever
    // settles it next, as this one would have.
    if (!install.MarkChecked(strWhy)) Log("[ERROR] %s", strWhy.c_str());
    StopPoint(s, "checked");
    if (!install.Commit(strWhy)) {
        // The journal may come back with the next power cut, and the update
        // with it be taken back then: said, but the update holds for now.
        Log("[ERROR] %s", strWhy.c_str());
    }
    DropStage(s);
    Log("update installed; the service runs it with its engine loaded");
    return 0;
}

// Why a look, settle, recover or report run ends as it does without having
// put anything in or back, on standard error (escaped): an administrator who
// runs one by hand reads it there (the service script and q8mdd say their
// own words instead). The status rc.
int Said(int rc, const std::string& strWhy) {
    std::fprintf(stderr, "dovrin: %s\n", q8::EscapeName(strWhy).c_str());
    return rc;
}

// The words of a copy step that died after it started the service on its
// files, whose service runs them still.
constexpr const char* kUnderServiceText =
    "an update's copy step ended after it started the service on its files, before its checks were done, and the "
    "service runs them: nothing is taken back under it; q8md.sh start settles it (the service stopped, the update "
    "taken back and reported once, the service started again)";

// Waits up to kLockWait for the work folder's lock, as a start or a
// reinstall (szWho, as the log names it) does; a reinstall that holds it is
// not waited for: nReinstall its pid then (and kBusy).
dovrin::CWorkLock::EResult LockUnlessReinstall(const Settings& s, dovrin::CWorkLock& lock, pid_t& nReinstall,
                                               const char* szWho) {
    nReinstall = 0;
    const auto tEnd = std::chrono::steady_clock::now() + kLockWait;
    bool bSaid = false;
    for (;;) {
        const dovrin::CWorkLock::EResult eLock = lock.TryLock(s.strAuthPath);
        if (eLock != dovrin::CWorkLock::kBusy) return eLock;
        nReinstall = dovrin::ReinstallNoted(s.strAuthPath);
        if (nReinstall != 0 || std::chrono::steady_clock::now() >= tEnd) return eLock;
        if (!bSaid) {
            Log("the work folder's lock is held (a copy step runs, or a start takes one back): %s waits up to %lld s "
                "for it", szWho, static_cast<long long>(kLockWait.count()));
            bSaid = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Recover and report modes. The exit status: 0 when no copy step cut short
// is left (none was, it is taken back, or a copy step runs and this is its
// own start), 1 when a journal stays (the engine must not run on its files),
// kExitCopyRuns when a copy step still runs after kLockWait,
// kExitReinstallRuns at once while a reinstall runs, kExitTakeBack when the
// service runs the files of a copy step that died after its start (it is
// stopped first; nothing is done under it).
int Recover(const Settings& s, bool bReport) {
    const std::string strMode = bReport ? "report" : "recover";
    ReadStopSwitch(s);
    dovrin::CWorkLock lock;
    dovrin::CWorkLock::EResult eLock = lock.TryLock(s.strAuthPath);
    if (eLock == dovrin::CWorkLock::kBusy) {
        // The start the copy step runs once its files are in: it checks the
        // engine of this start's service before it ends.
        const char* szToken = std::getenv(dovrin::kCopyTokenEnv);
        if (szToken != nullptr && dovrin::IsCopyToken(s.strAuthPath, szToken)) return 0;
        pid_t nReinstall = 0;
        eLock = LockUnlessReinstall(s, lock, nReinstall, "this start");
        if (nReinstall != 0) {
            const std::string strWhy = "a reinstall (pid " + std::to_string(nReinstall) + ") holds the work folder's "
                                       "lock: no engine may run on the install before it has ended; start the "
                                       "service once it has (q8md.sh start)";
            Log("[ERROR] %s", strWhy.c_str());
            return Said(kExitReinstallRuns, strWhy);
        }
        if (eLock == dovrin::CWorkLock::kBusy) {
            const std::string strWhy = "the work folder's lock is still held after " +
                                       std::to_string(kLockWait.count()) + " s: no engine may run before the copy "
                                       "step has ended (it starts the service itself)";
            Log("[ERROR] %s", strWhy.c_str());
            return Said(kExitCopyRuns, strWhy);
        }
    }
    if (eLock == dovrin::CWorkLock::kNoFolder) {
        if (errno == ENOENT) return 0;  // no update was ever prepared
        const std::string strWhy = "cannot open " + s.strAuthPath + ": " + std::strerror(errno);
        Log("[ERROR] %s", strWhy.c_str());
        return Said(1, strWhy + ": whether a copy step is left half in place is unknown");
    }
    dovrin::DropCopyToken(s.strAuthPath);  // of a copy step that is gone
    StopPoint(s, strMode + ":locked");
    const ELeftCopy eLeft = UndoLeftCopy(s, true);
    if (eLeft == ELeftCopy::kUnderService) return Said(kExitTakeBack, kUnderServiceText);
    RemoveLeftTemps(s);
    if (bReport) {
        // The record stays until the daemon has written the failure into its
        // log and says so (reported mode): a daemon killed before that, or a
        // power cut, is told again.
        std::string strId;
        const int nErrNo = dovrin::PendingFailure(s.strAuthPath, &strId);
        if (nErrNo != 0 && HandOver(nErrNo, strId)) {
            Log("the daemon is told that a copy step failed with ErrNo %d", nErrNo);
            StopPoint(s, "report:handed");
        }
    }
    if (eLeft == ELeftCopy::kStays) {
        return Said(1, std::string("not every file an update's copy step replaced could be put back (see ") +
                           s.strLogPath + "/dovrin.log); no engine may run on the install; " + kWayOut);
    }
    return 0;
}

// Settle and look modes: a copy step that started the service on the files
// it put in and then died (killed, or gone with its process group) leaves
// its journal while the service runs those files. Settle mode commits such
// an update when its checks had passed (the copy step marked it checked),
// as the copy step would have; look mode only says. The exit status: 0 when
// no such journal is left (none, or committed now), kExitCopyRuns while a
// copy step holds the work folder's lock (it is in progress; kExitReinstallRuns
// while a reinstall does), kExitTakeBack
// when the journal's checks had not passed (or, in look mode, had): the
// service must be stopped and the update taken back (recover mode) before
// it starts again, 1 when a journal stays whose files could not all go back.
int Settle(const Settings& s, bool bAct) {
    dovrin::CWorkLock lock;
    const dovrin::CWorkLock::EResult eLock = lock.TryLock(s.strAuthPath);
    if (eLock == dovrin::CWorkLock::kBusy) {
        if (const pid_t nReinstall = dovrin::ReinstallNoted(s.strAuthPath); nReinstall != 0) {
            return Said(kExitReinstallRuns, "a reinstall (pid " + std::to_string(nReinstall) + ") holds the work "
                        "folder's lock: nothing is looked at or settled; start the service once it has ended (q8md.sh "
                        "start)");
        }
        return Said(kExitCopyRuns, "a copy step holds the work folder's lock: it settles its own update and starts "
                                   "the service itself");
    }
    const std::string strStuck =
        "the install holds part of an update: no engine may run on it; " + std::string(kWayOut);
    if (eLock == dovrin::CWorkLock::kNoFolder) {
        if (errno == ENOENT && !CopyMarkStuck(s)) return 0;
        if (errno != ENOENT) return Said(1, "cannot open " + s.strAuthPath + ": " + std::strerror(errno));
        return Said(1, "a copy step's mark is in " + MarkDirOf(s) + " and no journal names its files: " + strStuck);
    }
    if (bAct) RemoveLeftTemps(s);
    dovrin::CUpdateInstall install(StageOf(s), s.strProductPath, s.strAuthPath, MarkDirOf(s));
    std::string strWhy;
    switch (install.FindJournal(strWhy)) {
        case dovrin::EJournal::kNone:
            if (!CopyMarkStuck(s)) return 0;
            return Said(1, "a copy step's mark is in " + MarkDirOf(s) + " and no journal names its files: " + strStuck);
        case dovrin::EJournal::kReported:
            return Said(1, "not every file an update replaced could be put back: " + strStuck);
        case dovrin::EJournal::kUnreadable:
            return Said(1, "a copy step's journal cannot be read: " + strWhy + "; " + strStuck);
        case dovrin::EJournal::kFound: break;
    }
    if (!install.Checked()) {
        return Said(kExitTakeBack, "an update's copy step did not end (its journal is in " + s.strAuthPath + "), and "
                                   "its checks had not passed: nothing is taken back here; q8md.sh start takes it back "
                                   "(the service stopped first where it runs the update's files) and reports it once");
    }
    if (!bAct) {
        return Said(kExitTakeBack, "an update's copy step ended after the service it started had run the update's "
                                   "engine, before its commit: q8md.sh start settles it (the update is committed)");
    }
    Log("a copy step ended after the service ran the engine of its files and before its commit: the update is "
        "committed now");
    dovrin::DropCopyToken(s.strAuthPath);
    if (!install.Commit(strWhy)) {
        Log("[ERROR] %s", strWhy.c_str());
        return Said(kExitTakeBack, "the commit of an update's copy step failed: " + strWhy + "; q8md.sh start takes "
                                   "it back");
    }
    DropStage(s);
    Log("update installed; the service runs it with its engine loaded");
    return 0;
}

// Reinstall mode, the way out of a copy step whose files could not all be put
// back (ErrNo 16): the files its journal names are fetched from the mirror
// and put in place; where the journal went with the work folder's contents,
// the copy mark stands for it and the files are every product file of the
// mirror that differs from the install. Nothing is replaced before every one
// of them is fetched from the mirror as root vouches for it and the set they
// leave (the install with them over it) passes a download's checks, its
// engine loading and finding its own mark: a mirror that cannot mend the
// install leaves it as it was, held, and says what is missing. Each file is
// then staged beside its place (the folders it needs made first) and, once
// every one is, put in by rename, which needs no room; one that cannot be
// staged (a full disk) takes the staged ones and the made folders back. The
// journal or the mark goes only once every one is in and on disk. A run cut short (killed,
// the machine down) leaves the journal or the mark, so no engine runs on what
// it left, and the next run puts the same set in again; the second links it
// may leave behind go with it or the next start. 0 when the set is whole (or
// nothing was stuck), 1 otherwise, kExitCopyRuns when a copy step holds the lock.
int Reinstall(const Settings& s) {
    ReadStopSwitch(s);
    // Whether this run stopped the service (to take back a copy step under it).
    bool bStopped = false;
    // The admin runs it by hand: what ends it is said on the terminal too.
    auto say = [](const std::string& strWhat) {
        Log("%s", strWhat.c_str());
        std::printf("dovrin: %s\n", q8::EscapeName(strWhat).c_str());
        std::fflush(stdout);  // before what the service's commands print
    };
    auto fail = [&bStopped](const std::string& strWhy) {
        const std::string strText =
            strWhy + (bStopped ? "; the service was stopped, and stays so until it is started (q8md.sh start)" : "");
        Log("[ERROR] %s", strText.c_str());
        std::fprintf(stderr, "dovrin: %s\n", q8::EscapeName(strText).c_str());
        return 1;
    };
    dovrin::CWorkLock lock;
    // Another reinstall is said at once; a copy step is waited for.
    pid_t nOther = 0;
    const dovrin::CWorkLock::EResult eLock = LockUnlessReinstall(s, lock, nOther, "this reinstall");
    if (eLock == dovrin::CWorkLock::kBusy) {
        (void)fail(nOther != 0 ? "another reinstall (pid " + std::to_string(nOther) + ") runs: nothing is re-installed "
                                 "by this one"
                               : "a copy step holds the work folder's lock: nothing is re-installed; run reinstall again "
                                 "once it has ended");
        return kExitCopyRuns;
    }
    if (eLock == dovrin::CWorkLock::kNoFolder) {
        return fail("cannot open " + s.strAuthPath + ": " + std::strerror(errno));
    }
    // Said beside the lock while this run holds it: a start tells it from a
    // copy step by that, and leaves the service alone meanwhile.
    if (!dovrin::WriteReinstallNote(s.strAuthPath)) {
        Log("[ERROR] cannot write %s/%s: %s (a start meanwhile takes this reinstall for a copy step)",
            s.strAuthPath.c_str(), dovrin::kReinstallNoteName, std::strerror(errno));
    }
    // Removed before the lock goes, and only while it is this run's: a
    // reinstall that took the lock since has written its own.
    struct SNote {
        const std::string& strWork;
        bool bHeld = true;
        void Drop() {
            if (bHeld) dovrin::DropReinstallNote(strWork);
            bHeld = false;
        }
        ~SNote() { Drop(); }
    } note{s.strAuthPath};
    // A copy step cut short is taken back first; one that goes back whole
    // leaves nothing to re-install. One that died after it started the
    // service on its files is settled as a start settles it: the service
    // stopped first, the update taken back, the service started again.
    ELeftCopy eLeft = UndoLeftCopy(s, true);
    if (eLeft == ELeftCopy::kUnderService) {
        const std::string strLeft = "an update's copy step ended after it started the service on its files, before "
                                    "its checks were done";
        if (ServiceStopCommand(s).empty()) {
            return fail(strLeft + ", and the update settings name no service command to stop it with: nothing is "
                        "taken back under the running service, and nothing re-installed; run q8md.sh start, which "
                        "settles it");
        }
        StopService(s);
        bStopped = true;
        if (!OtherEngineDaemons(s).empty()) {
            return fail(strLeft + ", and the service did not stop: nothing is taken back under it, and nothing "
                        "re-installed; run q8md.sh start, which settles it");
        }
        Log("%s: the service was stopped, for the update to be taken back", strLeft.c_str());
        eLeft = UndoLeftCopy(s, true);
    }
    if (eLeft != ELeftCopy::kStays) {
        RemoveLeftTemps(s);
        std::string strDone = "no update's files are left half in place: nothing to re-install";
        if (eLeft == ELeftCopy::kCommitted) {
            strDone = "committed an update's copy step that ended after the service it started had run the "
                      "update's engine: the update is in, and no file needed re-installing";
        } else if (eLeft == ELeftCopy::kTakenBack) {
            strDone = "took back an update's copy step that did not end (code 15, which q8mdd reports once): the "
                      "files it replaced are back, and no file needed re-installing";
        }
        if (!bStopped) {
            say(strDone + (eLeft == ELeftCopy::kTakenBack ? "; start the service (q8md.sh start)" : ""));
            return 0;
        }
        // As a start would: the service on the files put back, started with
        // the lock let go (its start takes it to look).
        note.Drop();
        lock.Release();
        if (RunAfterCopy(s) != 0) {
            Log("[ERROR] %s; the service was stopped and did not start again: start it (q8md.sh start)",
                strDone.c_str());
            std::fprintf(stderr, "dovrin: %s; the service was stopped and did not start again: start it "
                         "(q8md.sh start)\n", strDone.c_str());
            return 1;
        }
        say(strDone + "; the service was restarted");
        return 0;
    }
    RemoveLeftTemps(s);
    dovrin::CUpdateInstall stuck(StageOf(s), s.strProductPath, s.strAuthPath, MarkDirOf(s));
    std::string strWhy;
    const dovrin::EJournal eStuck = stuck.FindJournal(strWhy);
    // Or no journal at all, only the mark of a copy step that began to put its
    // files in (the work folder emptied by hand).
    const bool bJournal = eStuck == dovrin::EJournal::kReported;
    if (!bJournal && eStuck != dovrin::EJournal::kNone) {
        return fail("the journal of the update left half in place cannot be read: " + strWhy +
                    "; nothing is re-installed");
    }
    const std::string strAgain = "; nothing is re-installed: put the update's whole set into the mirror folder "
                                 "the update settings name (every folder and file root's and writable by root "
                                 "alone) and run reinstall again";
    std::string strMirror;
    q8::UniqueFd fdMirror;
    dovrin::STreeProblem problem;
    if (!MirrorOf(s, strMirror) || strMirror.empty() || strMirror[0] != '/') {
        return fail("the update settings name no mirror folder this downloader can reach" + strAgain);
    }
    if (dovrin::OpenTree(strMirror, fdMirror, problem) != dovrin::ETreeOpen::kOk) {
        return fail("mirror folder " + strMirror + ": " + problem.Text() + strAgain);
    }
    std::vector<std::string> files;
    if (bJournal) {
        files = stuck.Files();
    } else {
        // Nothing names what that copy step replaced: every product file of
        // the mirror that the install does not hold as it is goes in, so that
        // the install holds the mirror's set whole.
        std::vector<std::string> all;
        std::vector<dovrin::SPassedOver> passed;
        const bool bListed = dovrin::ListTree(fdMirror.get(), all, problem, &passed);
        LogPassedOver(passed);
        if (!bListed) {
            return fail("mirror folder " + strMirror + ": " + problem.Text() + strAgain);
        }
        (void)dovrin::TakeMachineFiles(all, MachineFolders(s));  // never the machine's own
        for (const std::string& rel : all) {
            struct stat st {};
            q8::UniqueFd fd = dovrin::OpenInTree(fdMirror.get(), rel, st, problem);
            if (!fd) return fail("mirror folder " + strMirror + ": " + problem.Text() + strAgain);
            if (!dovrin::SameContent(fd.get(), s.strProductPath + "/" + rel)) files.push_back(rel);
        }
        Log("no journal names the files of the update left half in place: the %zu of the mirror's %zu files that "
            "differ from the install go in", files.size(), all.size());
    }
    // Each file goes in by a rename over its place: where the install holds
    // a folder at a file's name, or a file at one of its folders' names,
    // nothing goes in, and the entry in the way is named.
    for (const std::string& rel : files) {
        struct stat st {};
        const std::string strTarget = s.strProductPath + "/" + rel;
        if (::lstat(strTarget.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            return fail(strTarget + " of the install is " + (S_ISDIR(st.st_mode) ? "a folder" : "no regular file") +
                        " where the update's set has a file: nothing is re-installed; move it away by hand (the set "
                        "replaces it) and run reinstall again");
        }
        for (fs::path p = fs::path(rel).parent_path(); !p.empty(); p = p.parent_path()) {
            const std::string strFolder = s.strProductPath + "/" + p.string();
            if (::lstat(strFolder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                return fail(strFolder + " of the install is a file where the update's set has a folder: nothing is "
                            "re-installed; move it away by hand (the set replaces it) and run reinstall again");
            }
        }
    }
    // The whole set is fetched and checked before anything of the install changes.
    const std::string strStage = StageOf(s);
    DropStage(s);
    q8::UniqueFd fdStage;
    if (!dovrin::MakeFolders(strStage) ||
        (fdStage.reset(::open(strStage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), !fdStage)) {
        return fail("cannot make " + strStage + ": " + std::strerror(errno));
    }
    for (const std::string& rel : files) {
        struct stat st {};
        q8::UniqueFd fd = dovrin::OpenInTree(fdMirror.get(), rel, st, problem);
        if (!fd || !dovrin::CopyIntoAt(fd.get(), st, fdStage.get(), rel, dovrin::ECopyAs::kInstalled)) {
            const std::string strMissing = fd ? rel + " cannot be fetched from the mirror folder " + strMirror + ": " +
                                                    std::strerror(errno)
                                              : "mirror folder " + strMirror + ": " + problem.Text();
            DropStage(s);
            return fail(strMissing + strAgain);
        }
    }
    std::string strCheck;
    if (CheckStaged(s, strStage, files, s.strAuthPath + "/" + kCheckTreeName,
                    s.strAuthPath + "/" + kReinstallCheckWorkName, &strCheck) != ERRNO_DONE) {
        DropStage(s);
        if (strCheck.empty()) strCheck = "the check was cut short";
        if (files.empty()) {
            return fail("nothing in the mirror folder " + strMirror + " differs from the install, and the install's "
                        "set does not load and scan (" + strCheck + "): the mirror cannot mend this install" +
                        strAgain);
        }
        return fail("the set the mirror's files would leave does not pass its checks: " + strCheck +
                    "; nothing is re-installed: mend that in the mirror folder the update settings name (where the "
                    "install holds a folder the set has a file of that name for, or the reverse, move that entry "
                    "of the install away by hand) and run reinstall again");
    }
    // Every file is first staged beside its target, on the target's own file
    // system under a temporary name (a second link, or a synced copy across
    // file systems), so that replacing is renames alone, which need no room.
    // A file that cannot be staged (a full disk) takes every staged one and
    // every folder made for them back: the install is as it was found.
    std::vector<std::pair<std::string, std::string>> staged;  // temporary name, target
    std::vector<std::string> made;                            // folders made, outer first
    auto unstage = [&] {
        for (const auto& [strTmp, strTarget] : staged) dovrin::RemoveBeside(strTmp);
        for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
        DropStage(s);
    };
    const std::string strHeld = "; nothing of the install is replaced and the set stays held (no engine runs on "
                                "it): run reinstall again once that is mended";
    // Folders whose entries change: each a file goes in, and those above it
    // that a made folder is an entry of.
    std::set<std::string> folders;
    for (const std::string& rel : files) {
        StopPoint(s, "reinstall:" + rel);
        const std::string strTarget = s.strProductPath + "/" + rel;
        const std::string strFolder = fs::path(strTarget).parent_path().string();
        std::vector<std::string> missing;
        for (fs::path p = strFolder; p.string().size() > s.strProductPath.size() && p != p.parent_path();
             p = p.parent_path()) {
            struct stat st {};
            if (::lstat(p.c_str(), &st) == 0) break;
            missing.insert(missing.begin(), p.string());
        }
        if (!dovrin::MakeFolders(strFolder)) {
            const std::string strErr = std::strerror(errno);
            made.insert(made.end(), missing.begin(), missing.end());
            unstage();
            return fail("cannot make " + strFolder + ": " + strErr + strHeld);
        }
        made.insert(made.end(), missing.begin(), missing.end());
        std::string strTmp;
        if (!dovrin::StageBesideFrom(fdStage.get(), rel, strTarget, strTmp)) {
            const std::string strErr = std::strerror(errno);
            unstage();
            return fail("cannot put " + strTarget + " beside its place: " + strErr + strHeld);
        }
        staged.emplace_back(strTmp, strTarget);
        StopPoint(s, "reinstall-linked:" + rel);
        for (fs::path p = strFolder; p.string().size() >= s.strProductPath.size() && p != p.parent_path();
             p = p.parent_path()) {
            folders.insert(p.string());
        }
    }
    for (const std::string& strDir : folders) {
        if (!dovrin::SyncFolder(strDir)) {
            const std::string strErr = std::strerror(errno);
            unstage();
            return fail("cannot write " + strDir + " to disk: " + strErr + strHeld);
        }
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        StopPoint(s, "reinstall-rename:" + files[i]);
        if (!dovrin::RenameBeside(staged[i].first, staged[i].second)) {
            // Only what the file system refuses a rename for: those renamed
            // stay, the rest go, and the set stays held.
            const std::string strErr = std::strerror(errno);
            staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(i));
            made.clear();
            unstage();
            return fail("cannot put " + s.strProductPath + "/" + files[i] + " in place: " + strErr +
                        "; the set stays held (no engine runs on it): run reinstall again once that is mended");
        }
        Log("re-installed %s", files[i].c_str());
    }
    for (const std::string& strDir : folders) {
        if (!dovrin::SyncFolder(strDir)) {
            const std::string strErr = std::strerror(errno);
            DropStage(s);
            return fail("cannot write " + strDir + " to disk: " + strErr + "; the set stays held: run reinstall again");
        }
    }
    // Every file is in: the journal, its backup and the failure's record go
    // (with no journal, the record, then the mark).
    if (bJournal && !stuck.Commit(strWhy)) {
        DropStage(s);
        return fail(strWhy + "; the set stays held: run reinstall again");
    }
    if (!bJournal) {
        dovrin::DropFailures(s.strAuthPath);
        if (!dovrin::DropCopyMarks(MarkDirOf(s))) {
            const std::string strErr = std::strerror(errno);
            DropStage(s);
            return fail("cannot remove the copy mark in " + MarkDirOf(s) + ": " + strErr +
                        "; the set stays held: run reinstall again");
        }
    }
    DropStage(s);
    say("the update's files are re-installed whole from " + strMirror + "; start the service again (q8md.sh restart)");
    return 0;
}

// Reported mode: the daemon has written the failure it was told of into its
// log; the records go.
int Reported(const Settings& s) {
    ReadStopSwitch(s);
    dovrin::CWorkLock lock;
    if (lock.Lock(s.strAuthPath, kLockWait) == dovrin::CWorkLock::kBusy) {
        Log("[ERROR] the work folder's lock is held for %lld s: the record of a failed copy step stays, and is told "
            "again", static_cast<long long>(kLockWait.count()));
        return 1;
    }
    StopPoint(s, "reported:locked");
    const int nErrNo = dovrin::PendingFailure(s.strAuthPath);
    if (nErrNo == 0) return 0;
    dovrin::DropFailures(s.strAuthPath);
    StopPoint(s, "reported:dropped");
    Log("the daemon has logged that a copy step failed with ErrNo %d", nErrNo);
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: dovrin -cf CONF down|copy|recover|report|reported|settle|look|reinstall\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "-cf") != 0) return Usage();
    const std::string strMode = argv[3];
    if (strMode != "down" && strMode != "copy" && strMode != "recover" && strMode != "report" &&
        strMode != "reported" && strMode != "settle" && strMode != "look" && strMode != "reinstall") {
        return Usage();
    }
    ::umask(027);

    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: a pause ends at once

    Settings s;
    if (!ReadSettings(argv[2], s)) {
        std::fprintf(stderr, "dovrin: cannot read the configuration %s\n", argv[2]);
        // The download the agent started for the resident daemon, handed the
        // download lock, tells it so through its files; any other writes none
        // of them (it cannot know whether a download runs).
        if (strMode == "down" && HandedDownloadLock()) {
            PidFile pid;
            (void)pid.Create();
            Progress progress;
            return Finish(progress, ERRNO_CONFIG);
        }
        return strMode == "down" ? 1 : kExitNoSettings;
    }
    if (strMode == "copy") {
        // The first point a copy step can be cut short at: nothing of it is
        // on disk, not even its log.
        ReadStopSwitch(s);
        StopPoint(s, "entered");
    }
    OpenLog(s.strLogPath);
    if (strMode != "look" && CopyMarkStuck(s) && ::access(s.strAuthPath.c_str(), F_OK) != 0 && errno == ENOENT) {
        // The work folder removed by hand after a copy step cut short: made
        // again (empty), where that copy step's failure is recorded and
        // looked for like any other's.
        if (!dovrin::MakeFolders(s.strAuthPath)) {
            Log("[ERROR] cannot make %s again: %s", s.strAuthPath.c_str(), std::strerror(errno));
        }
    }
    if (::chdir(s.strAuthPath.c_str()) != 0) {
        Log("cannot work in %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
    }
    if (strMode == "recover" || strMode == "report") return Recover(s, strMode == "report");
    if (strMode == "reported") return Reported(s);
    if (strMode == "settle" || strMode == "look") return Settle(s, strMode == "settle");
    if (strMode == "reinstall") return Reinstall(s);
    Log("start, %s mode", strMode.c_str());
    return strMode == "down" ? Download(s) : Copy(s);
}
