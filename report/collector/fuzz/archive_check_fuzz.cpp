// libFuzzer target: the entry check of -extract over arbitrary tar data, gzipped into a
// scratch file as a report's archive is. Every input must end in a verdict; a crash or
// a verdict outside the four is a finding.
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "report/base/fuzz/trace_scratch.h"
#include "report/base/string8.h"
#include "report/collector/archive_check.h"

namespace {

struct Scratch {
    std::string folder, archive;
    Scratch() {
        // Under TMPDIR when set, so a fuzz run keeps its scratch in its own folder.
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xel-archive-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        folder = tmpl;
        archive = folder + "/in.tgz";
    }
    ~Scratch() {
        (void)unlink(archive.c_str());
        (void)rmdir(folder.c_str());
    }
};

}  // namespace

static xelfuzz::TraceScratch g_traceScratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch scratch;
    gzFile out = gzopen(scratch.archive.c_str(), "wb1");
    if (out == nullptr) abort();
    if (size > 0 && gzwrite(out, data, static_cast<unsigned>(size)) != static_cast<int>(size)) abort();
    if (gzclose(out) != Z_OK) abort();
    CXelString8 entry, detail;
    const int32_t verdict = XelCheckArchiveEntries(scratch.archive.c_str(), entry, detail);
    if (verdict < XEL_ARCHIVE_SAFE || verdict > XEL_ARCHIVE_UNREADABLE) abort();
    return 0;
}
