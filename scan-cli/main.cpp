// q8scan: scans one path with the engine, prints every detection, asks before
// each cure and ends with the counts.
#include "daemon/scan/share/engine_library_check.h"
#include "scan-cli/scanner.h"

int main(int argc, char** argv) {
    if (!EngineLibraryTrusted("q8scan")) return 1;
    return q8scan::RunScanner(argc, argv);
}
