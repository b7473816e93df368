#pragma once
// Result codes of q8mdreport. A command ends with one of them and main()
// returns it; the process exit status is derived by ExitStatusOf.

namespace report {

constexpr int RPT_OK = 0;
constexpr int RPT_ERR_ARGUMENT = 1;              // a null or empty argument
constexpr int RPT_ERR_FILE = 3;                  // a key=value file could not be read or written
constexpr int RPT_ERR_NO_NEWLINE = 10;           // a configuration value given without its line end
constexpr int RPT_ERR_NOT_ROOT = 0x1000;
constexpr int RPT_ERR_NOT_INSTALLED = 0x1001;
constexpr int RPT_ERR_KEY_NOT_FOUND = 0x1002;
constexpr int RPT_ERR_KEY_NOT_SET = 0x1003;
constexpr int RPT_ERR_LOGLEVEL_RANGE = 0x1004;
constexpr int RPT_ERR_LOGLEVEL_SET = 0x1006;
constexpr int RPT_ERR_LOAD = 0x1007;
constexpr int RPT_ERR_SAVE = 0x1008;
constexpr int RPT_ERR_ARCHIVE = 0x1009;          // no shell, or packing the archive failed
constexpr int RPT_ERR_COMMAND = 0x100A;          // a command ended with a non-zero status
constexpr int RPT_ERR_FOLDER = 0x100B;           // the work folder, report folder or a sub-folder
constexpr int RPT_ERR_START_SERVICE = 0x100D;    // copying the configuration or starting the service
constexpr int RPT_ERR_STOP_SERVICE = 0x100E;
constexpr int RPT_ERR_NOT_STARTED = 0x100F;
constexpr int RPT_ERR_ALREADY_STARTED = 0x1010;
constexpr int RPT_ERR_LOGSIZE_SET = 0x1012;
constexpr int RPT_ERR_UNKNOWN = 0x0FFFFFFF;

// The exit status of a code: its low byte, except that a failure whose low
// byte is 0 (0x1000, not run by root) exits with 1 rather than claiming
// success.
constexpr int ExitStatusOf(int nCode) {
    const int nStatus = nCode & 0xFF;
    return (nCode != 0 && nStatus == 0) ? 1 : nStatus;
}

}  // namespace report
