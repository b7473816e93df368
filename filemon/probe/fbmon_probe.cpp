// Drives the monitor's utilities and its client of q8mdd from the sandbox tests.
//   q8fbmon_probe kill PROGRAM     SIGTERM to the first process running PROGRAM
//   q8fbmon_probe rmfile PATH      remove one file (also immutable)
//   q8fbmon_probe rmdir PATH       remove a folder tree
//   q8fbmon_probe homes            the login users' home folders, one a line
//   q8fbmon_probe net [--socket P] [--uid U] [--timeout S]
//       then one request a line on standard input (realtime, dmz T, allowed,
//       virus NAME PATH STATUS, quarantine NAME PATH STATUS, event N, stats,
//       state N, avail, sysinfo NAME, qpath, cfg, excl T; a NAME or PATH of the
//       form @N<c> stands for N times the character c).
//   q8fbmon_probe rt [--dir D] [--file F] [--ext E] [--except-process P] [--mark-clean]
//       [--hold-ms N --hold-prefix P]
//       runs the real-time event handler on every mount and prints "queued=PATH
//       uid=U" for each file a worker would get, with the user whose turn it
//       waits for (with --mark-clean each is then marked
//       clean and finished, as a worker does for a clean file); "ready" once the
//       marks are set; ends at the end of standard input.
//   q8fbmon_probe scan ENGINE_DIR LOG_DIR [--cure N] [--kill N] [--quarantine N] [--allow NAME]
//       runs the five scan workers; one path a line on standard input is queued
//       as a file to scan again is (opened, in its owner's turn); prints
//       "done=PATH worker=I outcome=O" for
//       each finished path
//   q8fbmon_probe bare             a bare fanotify listener on every mount (reads
//       and closes events, nothing else) until the end of standard input
//   q8fbmon_probe openloop DIR N   N open/close calls over the files of DIR;
//       prints "opens_per_sec=R"
//   q8fbmon_probe burst DIR N BYTES   writes N new files of BYTES bytes each
//       (DIR/bK, distinct contents) as fast as it can; prints "first_write=T"
//       and "last_write=T" (monotonic seconds, when the first file was created
//       and when the last one was closed)
//   q8fbmon_probe watchpid PID DIR N TIMEOUT
//       a second fanotify listener on the entries of DIR: a file counts as
//       scanned once process PID has read data from it after its last write
//       (see RunWatchPid). Prints "ready" once listening, "all=T" (monotonic
//       seconds) when the N-th file is scanned, and at the end (N files, or
//       TIMEOUT seconds) up to ten "unscanned=PATH" (files written and not
//       scanned), "scanned=C" and "last=T".
//   q8fbmon_probe decoy [--cure C] [--kill K] [--quarantine Q] [--socket P] [--log DIR]
//       [--install P]
//       plants the decoys and runs the decoy loop as the monitor's decoy thread
//       does; then one command a line: "list" prints "dir=PATH" and "file=PATH"
//       of the current generation, "cure C K Q" sets the three decoy options (as
//       the control loop does), "off" switches the decoys off (the loop ends,
//       every decoy is removed). The end of standard input is "off".
// Each command prints its output lines and then "result=CODE".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <time.h>
#include <unistd.h>

#include "common/process.h"
#include "filemon/fanotify_decoy_fileeventhandler.h"
#include "filemon/fanotify_decoyscanner.h"
#include "filemon/fanotify_filescanner.h"
#include "filemon/fanotify_realtime_fileeventhandler.h"
#include "filemon/msgqueue.h"
#include "filemon/netdbaccess.h"
#include "filemon/socket_unix.h"
#include "filemon/systemconfig.h"
#include "filemon/util.h"

namespace {

std::string Arg(const std::string& s) {
    if (s.size() >= 3 && s[0] == '@') return std::string(std::strtoul(s.c_str() + 1, nullptr, 10), s.back());
    return s;
}

void PrintList(const std::vector<std::string>& v) {
    for (const std::string& s : v) std::printf("item=%s\n", s.c_str());
}

int RunNet(int argc, char** argv) {
    fbmon::CNetDBAccess* net = fbmon::CNetDBAccess::GetInstance();
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--socket") net->SetSocketPath(argv[i + 1]);
        if (opt == "--uid") fbmon::CSocketUnix::GetInstance()->SetAllowedUid(std::strtoul(argv[i + 1], nullptr, 10));
        if (opt == "--timeout") fbmon::CSocketUnix::GetInstance()->SetTimeout(std::atoi(argv[i + 1]));
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, a, b, c;
        in >> cmd >> a >> b >> c;
        int r = -100;
        if (cmd == "realtime") {
            REALTIME_CONFIG st{};
            r = net->select_REALTIME_INFO(&st);
            const int32_t* p = &st.realtime_on;
            for (int k = 0; k < 14; ++k) std::printf("%d%c", p[k], k == 13 ? '\n' : ' ');
        } else if (cmd == "dmz") {
            std::vector<std::string> v = {"kept"};
            r = net->select_DMZ(std::atoi(a.c_str()), v);
            PrintList(v);
        } else if (cmd == "allowed") {
            std::vector<std::string> v;
            r = net->select_AllowedMalwareLists(v);
            PrintList(v);
        } else if (cmd == "virus") {
            r = net->insert_VIRUS_LOG(Arg(a).c_str(), Arg(b).c_str(), std::atoi(c.c_str()));
        } else if (cmd == "quarantine") {
            r = net->insert_QUARANTINE(Arg(a).c_str(), Arg(b).c_str(), std::atoi(c.c_str()));
        } else if (cmd == "event") {
            r = net->insert_EVENT_LOG(std::atoi(a.c_str()));
        } else if (cmd == "stats") {
            r = net->insert_STATISTICS();
        } else if (cmd == "state") {
            r = net->update_REALTIME(std::atoi(a.c_str()));
        } else if (cmd == "avail") {
            unsigned char v = 9;
            r = net->select_INFO_scan_available(v);
            std::printf("value=%d\n", v);
        } else if (cmd == "sysinfo") {
            std::string v = "untouched";
            r = net->select_SYSTEMINFO(Arg(a).c_str(), v);
            std::printf("value=%s\n", v.c_str());
        } else if (cmd == "qpath") {
            std::vector<std::string> v;
            r = net->select_INFO_quarantine_path(v);
            PrintList(v);
        } else if (cmd == "cfg") {
            fbmon::CSystemConfig* cfg = fbmon::CSystemConfig::GetInstance();
            r = cfg->LoadCfgFromNetDb();
            const REALTIME_CONFIG& st = cfg->Values();
            std::printf("on=%d interval=%d restart=%d target=%d decoy=%d quarantine=%d\n", cfg->GetRealTimeOn(),
                        st.realtime_on_check_interval, st.realtime_auto_restart, st.realtime_target,
                        cfg->GetDecoyOn(), st.realtime_move_quarantine);
        } else if (cmd == "excl") {
            std::vector<std::string> v = {"kept"};
            r = fbmon::CSystemConfig::GetInstance()->LoadExceptionTargetFromNetDb(std::atoi(a.c_str()), v);
            PrintList(v);
        }
        std::printf("result=%d\n", r);
        std::fflush(stdout);
    }
    return 0;
}

int RunRealTime(int argc, char** argv) {
    auto* fan = fbmon::CFanRealTimeFileEvtHandler::GetInstance();
    bool bMarkClean = false;
    int nHoldMs = 0;  // how long a "scan" of a path under the hold prefix takes
    std::string strHoldPrefix = "/";
    for (int i = 2; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--mark-clean") {
            bMarkClean = true;
        } else if (i + 1 < argc) {
            const char* v = argv[++i];
            if (opt == "--dir") (void)fan->Fan_AddExceptTargetToScan(fbmon::EXCEPT_DIR, v);
            if (opt == "--file") (void)fan->Fan_AddExceptTargetToScan(fbmon::EXCEPT_FILE, v);
            if (opt == "--ext") (void)fan->Fan_AddExceptTargetToScan(fbmon::EXCEPT_EXTENSION, v);
            if (opt == "--except-process") (void)fan->Fan_AddExceptProcess(v);
            if (opt == "--hold-ms") nHoldMs = std::atoi(v);
            if (opt == "--hold-prefix") strHoldPrefix = v;
        }
    }
    fbmon::CMsgQueue* queue = fbmon::CMsgQueue::GetInstance();
    if (fan->Fan_Initialize() != 0 || fan->Fan_SetMountPointsToMonitor() != 0 || fan->Fan_SetMsgQueue(queue) != 0) {
        std::printf("result=-1\n");
        return 1;
    }
    fan->Fan_StartFileEventsHandler();
    std::thread events([&] { (void)fan->Fan_MainHandler(); });
    std::atomic<bool> bRun{true};
    std::thread worker([&] {
        while (bRun.load()) {
            fbmon::SScanTarget target;
            if (queue->MQ_GetMsgForScanTarget(target) != fbmon::MQ_OK) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const std::string& path = target.strPath;
            fan->Fan_TakeScanTarget(target.nDev, target.nIno, target.nUid);
            std::printf("queued=%s uid=%u\n", path.c_str(), static_cast<unsigned>(target.nUid));
            std::fflush(stdout);
            if (path.compare(0, strHoldPrefix.size(), strHoldPrefix) == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(nHoldMs));
            if (bMarkClean && target.fd) (void)fan->Fan_MarkExceptFanotifyFd(target.fd.get(), path.c_str());
            target.fd.reset();
            fan->Fan_EndScanTarget(target.nDev, target.nIno, target.nUid);
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    fan->Fan_StopFileEventsHandler();
    events.join();
    bRun.store(false);
    worker.join();
    (void)fan->Fan_Finalize();
    std::printf("events=%llu queued=%llu\n", static_cast<unsigned long long>(fan->EventCount()),
                static_cast<unsigned long long>(fan->QueuedCount()));
    std::printf("result=0\n");
    return 0;
}

int RunWorkers(int argc, char** argv) {
    if (argc < 4) return 2;
    auto* scanner = fbmon::CFanotifyFileScanner::GetInstance();
    auto* fan = fbmon::CFanRealTimeFileEvtHandler::GetInstance();
    int nCure = 1, nKill = 0, nQuarantine = 1;
    std::vector<std::string> allowed;
    for (int i = 4; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--cure") nCure = std::atoi(argv[i + 1]);
        if (opt == "--kill") nKill = std::atoi(argv[i + 1]);
        if (opt == "--quarantine") nQuarantine = std::atoi(argv[i + 1]);
        if (opt == "--allow") allowed.emplace_back(argv[i + 1]);
    }
    std::mutex outLock;
    scanner->SetObserver([&](int nWorker, const std::string& path, int nOutcome) {
        std::lock_guard<std::mutex> lock(outLock);
        std::printf("done=%s worker=%d outcome=%d\n", path.c_str(), nWorker, nOutcome);
        std::fflush(stdout);
    });
    scanner->SetLogSettings(argv[3], 8, 10);
    scanner->FS_SetCureOptions(nCure, nKill, nQuarantine);
    (void)scanner->FS_SetAllowedMalwareToScan(allowed);
    (void)fan->Fan_SetMsgQueue(fbmon::CMsgQueue::GetInstance());
    scanner->FS_StartFileEventsHandler();
    const int nStart = scanner->FS_CreateScanThread(argv[2]);
    {
        std::lock_guard<std::mutex> lock(outLock);
        std::printf(nStart == 0 ? "ready\n" : "failed=%d\n", nStart);
        std::fflush(stdout);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        // A file that is there waits with its descriptor, in its owner's
        // turn; any other name goes as it is (its scan finds nothing).
        if (fan->Fan_QueueScanTarget(line.c_str()) != 0)
            (void)fbmon::CMsgQueue::GetInstance()->MQ_PutMsgForScanTarget(line);
    }
    // Let the queue drain, then stop and join.
    bool bEmpty = false;
    while (fbmon::CMsgQueue::GetInstance()->MQ_EmptyCheckMsgForScanTarget(bEmpty) == 0 && !bEmpty)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    scanner->FS_StopFileEventsHandler();
    (void)scanner->FS_JoinScanThread();
    std::printf("scanned=%llu\nresult=0\n", static_cast<unsigned long long>(scanner->ScannedCount()));
    return 0;
}

int RunBare() {
    const int fd = fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    FILE* f = setmntent("/proc/mounts", "r");
    mntent ent {};
    char buf[1024];
    while (f != nullptr && getmntent_r(f, &ent, buf, sizeof buf) != nullptr) {
        if (std::strcmp(ent.mnt_dir, "/proc") != 0)
            (void)fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN | FAN_CLOSE_WRITE, AT_FDCWD, ent.mnt_dir);
    }
    if (f != nullptr) endmntent(f);
    std::atomic<bool> bRun{true};
    std::atomic<unsigned long long> nEvents{0};
    std::thread reader([&] {
        alignas(fanotify_event_metadata) char events[8192];
        pollfd p {fd, POLLIN, 0};
        while (bRun.load()) {
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(fd, events, sizeof events);
            for (ssize_t off = 0; n > 0 && off + static_cast<ssize_t>(sizeof(fanotify_event_metadata)) <= n;) {
                fanotify_event_metadata m;
                std::memcpy(&m, events + off, sizeof m);
                if (m.event_len < sizeof m) break;
                if (m.fd >= 0) close(m.fd);
                ++nEvents;
                off += m.event_len;
            }
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    bRun.store(false);
    reader.join();
    close(fd);
    std::printf("events=%llu\nresult=0\n", nEvents.load());
    return 0;
}

int RunOpenLoop(const char* szDir, long nCalls) {
    std::vector<std::string> files;
    if (DIR* d = opendir(szDir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') files.push_back(std::string(szDir) + "/" + e->d_name);
        closedir(d);
    }
    if (files.empty() || nCalls <= 0) return 1;
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < nCalls; ++i) {
        const int fd = open(files[static_cast<size_t>(i) % files.size()].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        char c;
        (void)!read(fd, &c, 1);
        close(fd);
    }
    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("opens_per_sec=%.0f\nresult=0\n", static_cast<double>(nCalls) / sec);
    return 0;
}

double MonotonicNow() {
    timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int RunBurst(const char* szDir, long nFiles, long nBytes) {
    if (nFiles <= 0 || nBytes <= 0) return 2;
    std::vector<char> data(static_cast<size_t>(nBytes));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    double dFirst = 0;
    for (long i = 0; i < nFiles; ++i) {
        // Distinct contents: no file is the copy of another.
        for (char& c : data) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
        const std::string path = std::string(szDir) + "/b" + std::to_string(i);
        if (i == 0) dFirst = MonotonicNow();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(path.c_str());
            return 1;
        }
        const bool bWritten = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        if (close(fd) != 0 || !bWritten) {
            std::perror(path.c_str());
            return 1;
        }
    }
    std::printf("first_write=%.6f\nlast_write=%.6f\nresult=0\n", dFirst, MonotonicNow());
    return 0;
}

// The listener watches two things only: writes (FAN_MODIFY) and reads that
// returned data (FAN_ACCESS). Nothing else, so that fanotify, which merges an
// event into a queued one of the same process and file, never merges a read
// into an event that stands before the write it followed: a file written once
// (as the burst writes them) has one modification event, and every read by the
// monitor that returned data comes after it and saw the written contents; a
// read of the file while it was still empty returns nothing and is no event.
// What follows the read in the monitor's worker is in memory (the engine's
// verdict, then the mark), so the read is when the file counts as scanned.
// A later modification makes the file unscanned again.
int RunWatchPid(pid_t nPid, const char* szDir, long nWant, double dTimeout) {
    const int fd = fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_NOTIF | FAN_UNLIMITED_QUEUE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("fanotify_init");
        return 1;
    }
    // Events of the folder's entries only: the listener costs the rest of the system nothing.
    if (fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_MODIFY | FAN_ACCESS | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      szDir) != 0) {
        std::perror("fanotify_mark");
        close(fd);
        return 1;
    }
    const std::string strPrefix = std::string(szDir) + "/";
    std::unordered_map<std::string, bool> scanned;  // every file seen: read by the monitor since its last write
    long nScanned = 0;
    double dLast = 0;
    bool bOverflow = false;
    std::printf("ready\n");
    std::fflush(stdout);
    const double dEnd = MonotonicNow() + dTimeout;
    alignas(fanotify_event_metadata) static char events[65536];
    while (nScanned < nWant) {
        const double dLeft = dEnd - MonotonicNow();
        if (dLeft <= 0) break;
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(dLeft * 1000) + 1) <= 0) continue;
        const ssize_t n = read(fd, events, sizeof events);
        const double dNow = MonotonicNow();
        for (ssize_t off = 0; n > 0 && off + static_cast<ssize_t>(sizeof(fanotify_event_metadata)) <= n;) {
            fanotify_event_metadata m;
            std::memcpy(&m, events + off, sizeof m);
            if (m.event_len < sizeof m) break;
            off += m.event_len;
            if (m.mask & FAN_Q_OVERFLOW) bOverflow = true;
            if (m.fd < 0) continue;
            char szLink[64], szPath[4096];
            std::snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", m.fd);
            const ssize_t nLen = readlink(szLink, szPath, sizeof szPath - 1);
            close(m.fd);
            if (nLen <= 0) continue;
            const std::string path(szPath, static_cast<size_t>(nLen));
            if (path.compare(0, strPrefix.size(), strPrefix) != 0) continue;
            bool& bScanned = scanned[path];
            // One event may hold both (a read merged into the monitor's own
            // write): the write is taken as the later one.
            if (m.pid == nPid && (m.mask & FAN_ACCESS) && !(m.mask & FAN_MODIFY) && !bScanned) {
                bScanned = true;
                dLast = dNow;
                if (++nScanned == nWant) std::printf("all=%.6f\n", dNow);
            }
            if ((m.mask & FAN_MODIFY) && bScanned) {
                bScanned = false;
                --nScanned;
            }
        }
    }
    close(fd);
    if (bOverflow) std::printf("overflow=1\n");
    int nShown = 0;  // a few of the files not scanned, to look at
    for (const auto& [path, bScanned] : scanned)
        if (!bScanned && nShown++ < 10) std::printf("unscanned=%s\n", path.c_str());
    std::printf("scanned=%ld\nlast=%.6f\nresult=0\n", nScanned, dLast);
    return 0;
}

int RunDecoy(int argc, char** argv) {
    auto* scanner = fbmon::CFanotifyDecoyScanner::GetInstance();
    auto* decoy = fbmon::CFanDecoyFileEvtHandler::GetInstance();
    int nCure = 0, nKill = 0, nQuarantine = 0;
    std::string strInstall;
    bool bInstall = false;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const char* v = argv[i + 1];
        if (opt == "--cure") nCure = std::atoi(v);
        if (opt == "--kill") nKill = std::atoi(v);
        if (opt == "--quarantine") nQuarantine = std::atoi(v);
        if (opt == "--socket") fbmon::CNetDBAccess::GetInstance()->SetSocketPath(v);
        if (opt == "--log") (void)scanner->DS_SetLog(v, 8, 10);
        if (opt == "--install") {
            strInstall = v;
            bInstall = true;
        }
    }
    if (bInstall) scanner->DS_SetInstallPath(strInstall);
    scanner->DS_SetCureOptions(nCure, nKill, nQuarantine);
    // As q8fbmond does at its start.
    unsigned long nFiles = 0;
    (void)q8::RaiseOpenFileLimit(nFiles);
    // The decoy thread's sequence: run flag, group, first generation, loop.
    decoy->FanDecoy_StartFileEventsHandler();
    if (decoy->FanDecoy_Initialize() != 0 || decoy->FanDecoy_DecoyScanStart() != 0) {
        (void)decoy->FanDecoy_StopFileEventsHandler();
        (void)decoy->FanDecoy_Finalize();
        std::printf("result=-1\n");
        return 1;
    }
    std::thread loop([&] {
        (void)decoy->FanDecoy_MainHandler();
        (void)decoy->FanDecoy_StopFileEventsHandler();
        (void)decoy->FanDecoy_Finalize();
    });
    const auto List = [&] {
        std::vector<std::string> dirs;
        (void)decoy->FanDecoy_GetMonitoringDirectory(dirs);
        for (const std::string& d : dirs) std::printf("dir=%s\n", d.c_str());
        for (const std::string& f : decoy->DecoyFiles()) std::printf("file=%s\n", f.c_str());
    };
    List();
    std::printf("result=0\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "off") break;
        if (line == "list") List();
        if (line.rfind("cure ", 0) == 0) {
            std::istringstream in(line.substr(5));
            in >> nCure >> nKill >> nQuarantine;
            scanner->DS_SetCureOptions(nCure, nKill, nQuarantine);
        }
        std::printf("result=0\n");
        std::fflush(stdout);
    }
    (void)decoy->FanDecoy_StopFileEventsHandler();
    loop.join();
    std::printf("result=0\n");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s kill|rmfile|rmdir|homes|net [ARGS]\n", argv[0]);
        return 2;
    }
    fbmon::CUtil* pUtil = fbmon::CUtil::GetInstance();
    const std::string strCommand = argv[1];
    if (strCommand == "net") return RunNet(argc, argv);
    if (strCommand == "rt") return RunRealTime(argc, argv);
    if (strCommand == "bare") return RunBare();
    if (strCommand == "decoy") return RunDecoy(argc, argv);
    if (strCommand == "scan") return RunWorkers(argc, argv);
    if (strCommand == "openloop" && argc == 4) return RunOpenLoop(argv[2], std::atol(argv[3]));
    if (strCommand == "burst" && argc == 5) return RunBurst(argv[2], std::atol(argv[3]), std::atol(argv[4]));
    if (strCommand == "watchpid" && argc == 6)
        return RunWatchPid(static_cast<pid_t>(std::atol(argv[2])), argv[3], std::atol(argv[4]), std::atof(argv[5]));
    int nResult = -1;
    if (strCommand == "homes") {
        std::vector<std::string> homes;
        nResult = pUtil->GetUserHomeDirListsFromPasswordFile(homes);
        for (const std::string& h : homes) std::printf("%s\n", h.c_str());
    } else if (argc == 3 && strCommand == "kill") {
        nResult = pUtil->KillProcessByPath(argv[2]);
    } else if (argc == 3 && strCommand == "rmfile") {
        nResult = pUtil->RemoveFile(argv[2]);
    } else if (argc == 3 && strCommand == "rmdir") {
        nResult = pUtil->RemoveDirectory(argv[2], true);
    } else {
        std::fprintf(stderr, "unknown command\n");
        return 2;
    }
    std::printf("result=%d\n", nResult);
    return 0;
}
