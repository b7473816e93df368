// xeltrace FILE: prints the text lines of an enciphered trace log, one per record.

#include <cstdio>

#include "report/base/error.h"
#include "report/base/string_array.h"
#include "report/base/trace.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: xeltrace FILE\n");
        // Exit status 2 marks wrong usage; 1 marks a trace that cannot be decoded or output that
        // cannot be written; 0 marks success.
        return 2;
    }
    CXelString8Array lines;
    XelErrorInfo error;
    if (!XelTraceDecodeFile(argv[1], lines, &error)) {
        char text[kXelErrorTextSize];
        error.Format(text, sizeof(text));
        fprintf(stderr, "xeltrace: %s: not a readable trace file (%s)\n", argv[1], text);
        return 1;
    }
    for (int32_t i = 0; i < lines.GetCount(); ++i) {
        // Each line is written by its length and not as a C string, so any NUL bytes inside a line
        // are kept.
        if (fwrite(lines[i].c_str(), 1, static_cast<size_t>(lines[i].GetLength()), stdout) !=
                static_cast<size_t>(lines[i].GetLength()) ||
            fputc('\n', stdout) == EOF) {
            return 1;
        }
    }
    // Output still in the buffer can fail here, so a late write error still gives status 1.
    return fflush(stdout) == 0 ? 0 : 1;
}
