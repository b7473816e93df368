#pragma once
// The scanner's run from its command line to its exit status.

#include "daemon/scan/share/oxa_api.h"

namespace q8scan {

constexpr int EXIT_SCANNED = 0;
constexpr int EXIT_REFUSED = 1;

// Parses the options, checks the path and the install configuration, scans
// and prints the counts. Returns the exit status.
int RunScanner(int argc, char** argv, const SOxaApi& api = OxaLibraryApi());

void PrintUsage(const char* szProgram);

}  // namespace q8scan
