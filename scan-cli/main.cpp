// q8scan: scans one path with the engine, prints every detection, asks before
// each cure and ends with the counts.
#include "scan-cli/scanner.h"

int main(int argc, char** argv) { return q8scan::RunScanner(argc, argv); }
