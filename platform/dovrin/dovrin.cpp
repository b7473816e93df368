// dovrin (stand-in): the suite's update downloader, for tests and for sites
// that update from a mirror folder of their own.
//
//   dovrin -cf CONF down    fetch what differs between the mirror and the
//                           install folder into the work folder
//   dovrin -cf CONF copy    install the fetched files, then run the
//                           after-copy command, which starts the service
//                           again; a failed start is logged as an ERROR and
//                           tried again. Where systemd does not run, a
//                           "systemctl start|stop UNIT" there is done by the
//                           install folder's q8md.sh instead. What the command
//                           prints goes into the log.
//
// CONF is the enciphered INI file the resident daemon writes. The source is
// its "Url": a folder (Autoselect_server 2) or a "file://" URL (0); there are
// no update servers behind Autoselect_server 1. The mirror mirrors the install
// folder: mirror/system/oxa/x.dat updates INSTALL/system/oxa/x.dat.
//
// Download mode keeps its pid in "/tmp/.vu.pid" while it runs and rewrites
// "/tmp/.vu.down" as it goes: [COMMON] totals, [DOWN] one name per fetched
// file, [END] ErrNo last. SIGTERM cancels between files.
//
// Test switches, files in the mirror folder (never fetched themselves):
//   .dovrin-fail        end with the ErrNo written in it (7 when empty)
//   .dovrin-selfupdate  every other run ends with ErrNo 4, as if the
//                       downloader had replaced itself (not when the file
//                       says "DOvrinSelfUpdate = 0")
//   .dovrin-slow        wait this many milliseconds before each file (1000
//                       when empty)

#include "common/fixed_name.h"
#include "common/process.h"
#include "common/service_manager.h"
#include "common/unique_fd.h"
#include "daemon/scan/ini_reader.h"
#include "daemon/scan/sec_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPidPath = "/tmp/.vu.pid";
constexpr const char* kDownPath = "/tmp/.vu.down";
constexpr const char* kSwitchPrefix = ".dovrin-";
constexpr const char* kSelfUpdateMark = ".dovrin-selfupdated";
constexpr const char* kStageName = "stage";
constexpr size_t kSwitchMax = 64;
constexpr size_t kCopyBuffer = 64 * 1024;
constexpr int kDefaultFailCode = 7;
constexpr long kDefaultSlowMs = 1000;
constexpr long kSlowMaxMs = 600000;
// A service that did not start after an update is tried this often, this far
// apart: a daemon may fail while the machine is busy, and nothing else would
// start it again.
constexpr int kRestartAttempts = 3;
constexpr unsigned kRestartPauseSec = 5;

// ErrNo values of this downloader (never negative).
enum ErrNo : int {
    ERRNO_DONE = 0,
    ERRNO_CONFIG = 2,
    ERRNO_PID_FILE = 3,
    ERRNO_SELF_UPDATE = 4,
    ERRNO_SOURCE = 5,
    ERRNO_MIRROR = 6,
    ERRNO_FETCH = 8,
    ERRNO_CANCELLED = 9,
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

void Log(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* szFormat, ...) {
    char szTime[32];
    std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    localtime_r(&now, &tmNow);
    std::strftime(szTime, sizeof(szTime), "%Y-%m-%d %H:%M:%S", &tmNow);
    va_list args;
    // The log file once it is open; until then (or without one) stderr.
    for (FILE* f : {g_log != nullptr ? g_log : stderr}) {
        std::fprintf(f, "[%s] [%d] ", szTime, static_cast<int>(::getpid()));
        va_start(args, szFormat);
        std::vfprintf(f, szFormat, args);
        va_end(args);
        std::fputc('\n', f);
        std::fflush(f);
    }
}

void OpenLog(const std::string& strFolder) {
    if (strFolder.empty()) return;
    const std::string strPath = strFolder + "/dovrin.log";
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) g_log = ::fdopen(fd, "a");
}

// Frees one of the fixed names in /tmp for this run's own file (see
// common/fixed_name.h) and logs what a user had put there; false, with errno,
// when it stays.
bool FreeTmpName(const char* szPath) {
    const q8::SFreedName freed = q8::FreeFixedName(szPath, {S_IFREG});
    const std::string strWhat = q8::DescribeFreedName(szPath, freed);
    if (!strWhat.empty()) Log("%s", strWhat.c_str());
    if (freed.eResult != q8::EFreeName::kFailed) return true;
    errno = freed.nErrno;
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

// Small text of a switch file; none when there is no such regular file.
std::optional<std::string> ReadSwitch(const std::string& strMirror, const char* szName) {
    const std::string strPath = strMirror + "/" + kSwitchPrefix + szName;
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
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
        if (m_nErrNo >= 0) out << "[END]\nErrNo=" << m_nErrNo << "\n";
        const std::string text = out.str();
        char szTmp[] = "/tmp/.vu.down.XXXXXX";
        q8::UniqueFd fd(::mkostemp(szTmp, O_CLOEXEC));  // O_EXCL, mode 0600
        if (!fd) {
            Log("cannot create %s: %s", szTmp, std::strerror(errno));
            return false;
        }
        if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            !RenameInPlace(szTmp)) {
            Log("cannot write %s: %s", kDownPath, std::strerror(errno));
            (void)::unlink(szTmp);
            return false;
        }
        return true;
    }

private:
    // The rename replaces any file at the name; only a folder a user put there
    // stops it, and that is moved aside first.
    static bool RenameInPlace(const char* szTmp) {
        for (int i = 0; i < q8::kFixedNameAttempts; ++i) {
            if (::rename(szTmp, kDownPath) == 0) return true;
            if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return false;
            if (!FreeTmpName(kDownPath)) return false;
        }
        return false;
    }

    std::string m_strStart = NowText();
    int m_nDown = -1;
    int m_nCopy = -1;
    std::string m_strEngineDate;
    std::vector<std::string> m_names;
    int m_nErrNo = -1;
};

class PidFile {
public:
    bool Create() {
        // A stale one of an earlier run is removed, and whatever a user put at
        // the name moved aside, as often as it comes back in between.
        q8::UniqueFd fd;
        for (int i = 0; i < q8::kFixedNameAttempts && !fd; ++i) {
            if (!FreeTmpName(kPidPath)) return false;
            fd.reset(::open(kPidPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd && errno != EEXIST) return false;
        }
        if (!fd) return false;
        const std::string text = std::to_string(::getpid()) + "\n";
        m_bOwned = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return m_bOwned;
    }
    ~PidFile() {
        if (m_bOwned) (void)::unlink(kPidPath);  // gone once this run has ended
    }

private:
    bool m_bOwned = false;
};

bool SameContent(const std::string& a, const std::string& b) {
    q8::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    q8::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fa || !fb) return false;
    std::vector<char> ba(kCopyBuffer), bb(kCopyBuffer);
    for (;;) {
        ssize_t na = ::read(fa.get(), ba.data(), ba.size());
        ssize_t nb = ::read(fb.get(), bb.data(), bb.size());
        if (na < 0 || nb < 0 || na != nb) return false;
        if (na == 0) return true;
        if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    }
}

// Copies a regular file (never through a link) into a fresh file beside the
// target, then renames it into place, keeping the source's permission bits.
bool InstallFile(const std::string& strFrom, const std::string& strTo) {
    q8::UniqueFd in(::open(strFrom.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::error_code ec;
    fs::create_directories(fs::path(strTo).parent_path(), ec);
    if (ec) return false;
    std::string strTmp = strTo + ".dovrin-XXXXXX";
    q8::UniqueFd out(::mkostemp(strTmp.data(), O_CLOEXEC));
    if (!out) return false;
    std::vector<char> buf(kCopyBuffer);
    bool bOk = true;
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0 || ::write(out.get(), buf.data(), static_cast<size_t>(n)) != n) {
            bOk = false;
            break;
        }
    }
    bOk = bOk && ::fchmod(out.get(), st.st_mode & 0755) == 0 && ::fsync(out.get()) == 0;
    out.reset();
    if (!bOk || ::rename(strTmp.c_str(), strTo.c_str()) != 0) {
        (void)::unlink(strTmp.c_str());
        return false;
    }
    return true;
}

// Regular files below root, relative and sorted; links and switches skipped.
bool ListFiles(const std::string& strRoot, std::vector<std::string>& files) {
    std::error_code ec;
    fs::recursive_directory_iterator it(strRoot, ec), end;
    if (ec) return false;
    for (; it != end; it.increment(ec)) {
        if (ec) return false;
        const std::string strName = it->path().filename().string();
        if (strName.rfind(kSwitchPrefix, 0) == 0 ||
            std::any_of(strName.begin(), strName.end(), [](unsigned char c) { return c < 0x20; })) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink() || !it->is_regular_file()) continue;
        files.push_back(fs::relative(it->path(), strRoot).string());
    }
    std::sort(files.begin(), files.end());
    return true;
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

int Download(const Settings& s) {
    PidFile pid;
    Progress progress;
    if (!pid.Create()) {
        Log("cannot create %s: %s", kPidPath, std::strerror(errno));
        return Finish(progress, ERRNO_PID_FILE);
    }
    (void)progress.Write();

    std::string strMirror;
    if (s.nSource == 2) {
        strMirror = s.strUrl;
    } else if (s.nSource == 0 && s.strUrl.rfind("file://", 0) == 0) {
        strMirror = s.strUrl.substr(std::strlen("file://"));
    } else {
        Log("no update source this downloader can reach (Autoselect_server %d)", s.nSource);
        return Finish(progress, ERRNO_SOURCE);
    }
    struct stat st {};
    if (strMirror.empty() || strMirror[0] != '/' || ::stat(strMirror.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        Log("mirror folder %s not found", strMirror.c_str());
        return Finish(progress, ERRNO_MIRROR);
    }
    Log("download from %s", strMirror.c_str());

    if (s.nSelfUpdate != 0 && ReadSwitch(strMirror, "selfupdate")) {
        const std::string strMark = s.strAuthPath + "/" + kSelfUpdateMark;
        if (::unlink(strMark.c_str()) != 0) {
            q8::UniqueFd mark(::open(strMark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            Log("downloader replaced itself; start it again");
            return Finish(progress, ERRNO_SELF_UPDATE);
        }
    }

    std::vector<std::string> all, todo;
    if (!ListFiles(strMirror, all)) {
        Log("cannot read the mirror folder %s", strMirror.c_str());
        return Finish(progress, ERRNO_MIRROR);
    }
    fs::file_time_type newest{};
    for (const std::string& rel : all) {
        std::error_code ec;
        newest = std::max(newest, fs::last_write_time(strMirror + "/" + rel, ec));
        if (!SameContent(strMirror + "/" + rel, s.strProductPath + "/" + rel)) todo.push_back(rel);
    }
    const std::time_t tNewest =
        std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(newest));
    std::tm tmNewest{};
    localtime_r(&tNewest, &tmNewest);
    char szDate[32];
    std::strftime(szDate, sizeof(szDate), "%Y.%m.%d.%H", &tmNewest);
    const int nTotal = static_cast<int>(todo.size());
    progress.SetTotals(nTotal, nTotal, szDate);
    (void)progress.Write();
    Log("%d of %zu files to fetch", nTotal, all.size());

    if (auto fail = ReadSwitch(strMirror, "fail")) {
        return Finish(progress, static_cast<int>(SwitchNumber(fail, kDefaultFailCode, 255)));
    }
    const auto slow = ReadSwitch(strMirror, "slow");
    const long nSlowMs = slow ? SwitchNumber(slow, kDefaultSlowMs, kSlowMaxMs) : 0;

    const std::string strStage = s.strAuthPath + "/" + kStageName;
    std::error_code ec;
    fs::remove_all(strStage, ec);
    for (const std::string& rel : todo) {
        if (nSlowMs > 0) Pause(nSlowMs);
        if (g_bCancel) {
            Log("cancelled");
            fs::remove_all(strStage, ec);
            return Finish(progress, ERRNO_CANCELLED);
        }
        if (!InstallFile(strMirror + "/" + rel, strStage + "/" + rel)) {
            Log("cannot fetch %s: %s", rel.c_str(), std::strerror(errno));
            return Finish(progress, ERRNO_FETCH);
        }
        Log("fetched %s", rel.c_str());
        progress.AddDown(rel);
        (void)progress.Write();
    }
    if (g_bCancel) return Finish(progress, ERRNO_CANCELLED);
    return Finish(progress, ERRNO_DONE);
}

// The after-copy command as an argument vector: words split at blanks, the
// first looked up on PATH. No shell sees it. A service command of systemctl is
// run by the install folder's q8md.sh where systemd does not run.
std::vector<std::string> AfterCopyCommand(const std::string& strCommand, const std::string& strProductPath) {
    std::istringstream in(strCommand);
    std::vector<std::string> argv;
    for (std::string w; in >> w;) argv.push_back(w);
    if (argv.size() == 3 && argv[0] == "systemctl" && (argv[1] == "start" || argv[1] == "stop") &&
        !q8::SystemdRuns()) {
        std::vector<std::string> script = q8::ServiceCommand(argv[1], argv[2], strProductPath, false);
        Log("systemd is not running: \"%s\" is done by \"%s\"", strCommand.c_str(), q8::CommandText(script).c_str());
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

int Copy(const Settings& s) {
    const std::string strStage = s.strAuthPath + "/" + kStageName;
    std::vector<std::string> files;
    int nFailed = 0;
    if (ListFiles(strStage, files)) {
        for (const std::string& rel : files) {
            if (InstallFile(strStage + "/" + rel, s.strProductPath + "/" + rel)) {
                Log("installed %s", rel.c_str());
            } else {
                Log("cannot install %s: %s", rel.c_str(), std::strerror(errno));
                ++nFailed;
            }
        }
        std::error_code ec;
        if (nFailed == 0) fs::remove_all(strStage, ec);
    } else {
        Log("nothing staged in %s", strStage.c_str());
    }
    // The service comes back even after a failed install: the old files are
    // still in place for whatever was not replaced.
    OutputIntoLog();
    const int rc = RunAfterCopy(s);
    return (nFailed == 0 && rc == 0) ? 0 : 1;
}

int Usage() {
    std::fprintf(stderr, "usage: dovrin -cf CONF down|copy\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strcmp(argv[1], "-cf") != 0) return Usage();
    const std::string strMode = argv[3];
    if (strMode != "down" && strMode != "copy") return Usage();
    ::umask(027);

    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: a pause ends at once

    Settings s;
    if (!ReadSettings(argv[2], s)) {
        std::fprintf(stderr, "dovrin: cannot read the configuration %s\n", argv[2]);
        if (strMode == "down") {
            PidFile pid;
            (void)pid.Create();
            Progress progress;
            return Finish(progress, ERRNO_CONFIG);
        }
        return 1;
    }
    OpenLog(s.strLogPath);
    if (::chdir(s.strAuthPath.c_str()) != 0) {
        Log("cannot work in %s: %s", s.strAuthPath.c_str(), std::strerror(errno));
    }
    Log("start, %s mode", strMode.c_str());
    return strMode == "down" ? Download(s) : Copy(s);
}
