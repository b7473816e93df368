#include "scan-cli/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/escape.h"
#include "common/unique_fd.h"
#include "daemon/scan/share/scan_outcome.h"
#include "scan-cli/callback.h"
#include "scan-cli/cmd_option.h"
#include "scan-cli/config.h"
#include "scan-cli/engine.h"
#include "scan-cli/output.h"

namespace q8scan {

namespace {

// Whether the path opens for reading. Non-blocking, so that a FIFO given as
// the path cannot hold the scanner before it even starts.
bool Readable(const char* szPath) {
    q8::UniqueFd fd(::open(szPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return static_cast<bool>(fd);
}

// A FIFO, socket or device named on the command line: the engine passes it
// over, so it is reported rather than silently left out of the counts.
bool IsSpecialFile(const char* szPath) {
    struct stat st {};
    return ::stat(szPath, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

void PrintUsage(const char* szProgram) {
    std::fprintf(stderr, "\nUsage : %s [Option] [ScanPath]\n", szProgram);
    std::fprintf(stderr, "example: %s -aclsn /usr/local\n", szProgram);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Options:\n");
    std::fprintf(stderr, "  -a,                  Auto Cure\n");
    std::fprintf(stderr, "  -c,                  Compress File Cure\n");
    std::fprintf(stderr, "  -l,                  Display Full Logs\n");
    std::fprintf(stderr, "  -s,                  Skip Cure\n");
    std::fprintf(stderr, "  -n,                  Cloud Scan\n");
    std::fprintf(stderr, "  -f,                  Configuration File Path\n");
    std::fprintf(stderr, "  -h,                  Display Help\n");
    std::fprintf(stderr, "\n");
}

int RunScanner(int argc, char** argv, const SOxaApi& api) {
    const char* szProgram = argc > 0 && argv[0] != nullptr ? argv[0] : "q8scan";
    CCmdOption* pOptions = CCmdOption::GetInstance();
    std::string strInstallConf = DEFAULT_INSTALL_CONF;
    bool bCloud = false;
    bool bConfTooLong = false;

    int opt;
    while ((opt = ::getopt(argc, argv, "aclsnhf:")) != -1) {
        switch (opt) {
            case 'a': pOptions->SetAutoCure(1); break;
            case 's':
                pOptions->SetAutoCure(1);
                pOptions->SetSkipCure(1);
                break;
            case 'c': pOptions->SetCompressCure(1); break;
            case 'l': pOptions->SetFullLog(1); break;
            case 'n': bCloud = true; break;
            case 'f':
                strInstallConf = optarg;
                bConfTooLong = strInstallConf.size() > INSTALL_CONF_PATH_MAX;
                break;
            case 'h':
                PrintUsage(szProgram);
                return EXIT_REFUSED;
            default: break;  // getopt has complained; the letter is passed over
        }
    }

    if (argc < 2) {
        Print("Error : too few argument, no scan path.");
        (void)std::fflush(Console().out);
        PrintUsage(szProgram);
        return EXIT_REFUSED;
    }
    const char* szPath = argv[argc - 1];
    if (!Readable(szPath)) {
        Print("\n[%s] Scan path is not valid.\n\n", q8::EscapeName(szPath).c_str());
        (void)std::fflush(Console().out);
        PrintUsage(szProgram);
        return EXIT_REFUSED;
    }
    if (bConfTooLong || !Readable(strInstallConf.c_str())) {
        const int nErr = errno;
        Print("\nQ8Net for Linux Server is not installed.\n");
        // Which file was looked for, and why it did not do.
        if (bConfTooLong) {
            Print("The install configuration path is longer than %zu characters.\n", INSTALL_CONF_PATH_MAX);
        } else {
            Print("Cannot read the install configuration %s: %s\n", q8::EscapeName(strInstallConf).c_str(),
                  std::strerror(nErr));
        }
        return EXIT_REFUSED;
    }

    auto pConfig = std::make_unique<CConfig>(strInstallConf);
    // The engine is loaded from below the install folder: without a usable
    // one nothing is loaded, and nothing (not even the engine's init log) is
    // written.
    if (const std::string strProblem = pConfig->InstallPathProblem(); !strProblem.empty()) {
        Print("\nQ8Net for Linux Server is not installed.\n");
        (void)std::fflush(Console().out);
        std::fprintf(stderr, "q8scan: %s: %s\n", q8::EscapeName(strInstallConf).c_str(), strProblem.c_str());
        return EXIT_REFUSED;
    }
    auto pEngine = std::make_unique<CEngine>(pConfig.get(), api);
    auto pCallback = std::make_unique<CCallback>(pOptions, api);
    Print("Q8Net Scan Start. [%s]\n", q8::EscapeName(szPath).c_str());

    if (pEngine->Start() != 0) {
        Print("\nEngine Load Failed. \n");
        return EXIT_REFUSED;
    }
    pEngine->Register(pCallback.get());
    pEngine->SetScanOptions(bCloud);
    // One path, one count, whatever the engine says of it: the engine counts
    // what it tells of (a file, a folder's files, a path it refuses, a
    // user's link to it say), passes a FIFO, socket or device over without a
    // word (whatever the path was when the scanner looked at it before, as
    // its user may swap one for a file at any time), and fails a scan it
    // could not begin; the scanner counts the path given as not scanned only
    // when the engine told nothing of it.
    const bool bSpecial = IsSpecialFile(szPath);
    const TResult nScan = pEngine->Scan(szPath);  // the outcome is printed; any scan ends with status 0
    pEngine->End();
    if (!pCallback->GivenPathCounted())
        pCallback->NotScanned(szPath, nScan == 0 || bSpecial ? NOT_SCANNED_SPECIAL_FILE : NotScannedReason(nScan));
    pCallback->PrintNotScanned();

    Print("\n\nScan Count: %d\n", pCallback->GetScanCount());
    Print("Malicious Count: %d\n", pCallback->GetMaliciousCount());
    Print("Normal Count: %d\n", pCallback->GetNormalCount());
    // Objects that could not be read, or were passed over on purpose: counted
    // neither malicious nor normal.
    Print("Not Scanned Count: %d\n\n", pCallback->GetNotScannedCount());
    Print("Q8Net Scan End.");
    (void)std::fflush(Console().out);
    return EXIT_SCANNED;
}

}  // namespace q8scan
