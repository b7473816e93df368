// libFuzzer target: the member check of -extract over arbitrary tar data, gzipped into a
// scratch file as a report's archive is. Every input must end in a verdict; a crash, a
// verdict outside the known ones, or a listing that breaks its own order is a finding.
#include <fcntl.h>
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
    if (verdict < XEL_ARCHIVE_SAFE || verdict > XEL_ARCHIVE_TOO_LARGE) abort();
    if (verdict == XEL_ARCHIVE_SAFE) {
        // The listing the extract walks: parents before children, every name a plain part.
        const int fd = open(scratch.archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) abort();
        XelArchiveCheck tree;
        if (XelCheckArchive(fd, tree) != XEL_ARCHIVE_SAFE) abort();
        (void)close(fd);
        if (tree.entries > XEL_EXTRACT_MAX_ENTRIES || tree.dataBytes > XEL_EXTRACT_MAX_BYTES) abort();
        for (size_t i = 0; i < tree.nodes.size(); ++i) {
            const XelArchiveNode& node = tree.nodes[i];
            if (node.parent >= static_cast<int32_t>(i) || node.parent < -1) abort();
            if (node.parent >= 0 && !tree.nodes[static_cast<size_t>(node.parent)].folder) abort();
            if (node.name.empty() || node.name == "." || node.name == ".." || node.name.find('/') != std::string::npos) {
                abort();
            }
            if (tree.PathOf(static_cast<int32_t>(i)).size() > XEL_EXTRACT_MAX_NAME) abort();
        }
        (void)tree.SpaceNeeded(4096);
    }
    return 0;
}
