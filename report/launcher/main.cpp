// q8mdreport start|stop: full daemon logs while a problem is reproduced, then
// an archive of logs and settings. Root only.

#include <sys/stat.h>

#include <cstring>

#include "report/launcher/launcher_codes.h"
#include "report/launcher/report.h"
#include "report/launcher/report_log.h"

namespace {

void PrintUsage(const char* szProgram) {
    report::Print(" Usage : %s [start|stop]\n", szProgram);
    report::Print(" \n");
}

int Run(int argc, char** argv) {
    const char* szProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "q8mdreport";
    if (argc == 2 && std::strcmp(argv[1], "start") == 0) return report::CReportLauncher().StartReport();
    if (argc == 2 && std::strcmp(argv[1], "stop") == 0) return report::CReportLauncher().StopReport();
    if (argc == 2) report::Print(" Unknown command\n");
    PrintUsage(szProgram);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    umask(027);
    int nCode;
    try {
        nCode = Run(argc, argv);
    } catch (...) {
        report::Print(" Unknown Error\n");
        nCode = report::RPT_ERR_UNKNOWN;
    }
    return report::ExitStatusOf(nCode);
}
