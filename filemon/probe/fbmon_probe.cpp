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
// Each command prints its output lines and then "result=CODE".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s kill|rmfile|rmdir|homes|net [ARGS]\n", argv[0]);
        return 2;
    }
    fbmon::CUtil* pUtil = fbmon::CUtil::GetInstance();
    const std::string strCommand = argv[1];
    if (strCommand == "net") return RunNet(argc, argv);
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
