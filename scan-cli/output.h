#pragma once
// Where the scanner writes and reads: standard output and input, or the
// streams a test hands in.

#include <cstdio>

namespace q8scan {

struct SConsole {
    FILE* out = stdout;
    FILE* in = stdin;
};

SConsole& Console();

void Print(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

}  // namespace q8scan
