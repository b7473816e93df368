// libFuzzer target: the member check of -extract over arbitrary tar data, gzipped into a
// scratch file as a report's archive is. Every input must end in a verdict; a crash, a
// verdict outside the known ones, or a listing that breaks its own order is a finding.
// So is a passed archive whose stream for tar (XelWriteCheckedArchive), read by the
// check in turn, lists anything else than the archive did.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "report/base/fuzz/trace_scratch.h"
#include "report/base/string8.h"
#include "report/collector/archive_check.h"

namespace {

struct Scratch {
    std::string folder, archive, stream, again;
    Scratch() {
        // Under TMPDIR when set, so a fuzz run keeps its scratch in its own folder.
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xel-archive-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        folder = tmpl;
        archive = folder + "/in.tgz";
        stream = folder + "/stream.tar";
        again = folder + "/again.tgz";
    }
    ~Scratch() {
        (void)unlink(archive.c_str());
        (void)unlink(stream.c_str());
        (void)unlink(again.c_str());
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

        // The stream tar gets reads back as the same listing.
        const int in = open(scratch.archive.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = open(scratch.stream.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in < 0 || out < 0) abort();
        std::string why;
        if (!XelWriteCheckedArchive(in, tree, out, 12345, why)) abort();
        (void)close(in);
        std::string stream;
        char piece[65536];
        if (lseek(out, 0, SEEK_SET) != 0) abort();
        for (ssize_t n; (n = read(out, piece, sizeof(piece))) > 0;) stream.append(piece, static_cast<size_t>(n));
        (void)close(out);
        gzFile again = gzopen(scratch.again.c_str(), "wb1");
        if (again == nullptr) abort();
        if (!stream.empty() && gzwrite(again, stream.data(), static_cast<unsigned>(stream.size())) !=
                                   static_cast<int>(stream.size())) {
            abort();
        }
        if (gzclose(again) != Z_OK) abort();
        const int fd2 = open(scratch.again.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd2 < 0) abort();
        XelArchiveCheck reread;
        if (XelCheckArchive(fd2, reread) != XEL_ARCHIVE_SAFE) abort();
        (void)close(fd2);
        if (reread.nodes.size() != tree.nodes.size()) abort();
        for (size_t i = 0; i < tree.nodes.size(); ++i) {
            const XelArchiveNode& a = tree.nodes[i];
            const XelArchiveNode& b = reread.nodes[i];
            if (a.parent != b.parent || a.name != b.name || a.folder != b.folder || a.hardLink != b.hardLink ||
                a.linkTo != b.linkTo || a.size != b.size || a.mode != b.mode) {
                abort();
            }
            if ((a.named || !a.folder) && a.mtime != b.mtime) abort();
            // A file's bytes are the archive's own: the input is the decompressed archive.
            if (!a.folder && !a.hardLink &&
                (a.dataAt + a.size > size || b.dataAt + b.size > stream.size() ||
                 memcmp(data + a.dataAt, stream.data() + b.dataAt, a.size) != 0)) {
                abort();
            }
        }
    }
    return 0;
}
