// libFuzzer target: archive bytes through the report container's ustar reader:
// listed, then extracted into a scratch folder (gzip-compressed input is
// decompressed first, as the container is shipped).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/fuzz/scratch.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "report/base/error.h"
#include "report/base/fuzz/trace_scratch.h"
#include "report/base/tar.h"

namespace {

// Every call of the reader, with its thrown errors released.
template <typename F>
void Try(F&& f) {
    try {
        f();
    } catch (CXelException& ex) {
        XelErrorInfo::Free(ex.m_pInfo);
    }
}

}  // namespace

static xelfuzz::TraceScratch g_traceScratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    q8::UniqueFd fd(memfd_create("tar_fuzz", MFD_CLOEXEC));
    if (!fd || q8::WriteAll(fd.get(), data, size) != 0) return 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd.get());
    std::string archive = path;
    const std::string& scratch = q8fuzz::ScratchDir();
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        archive = scratch + "/unpacked.tar";
        Try([&] { CXelTar::GzipDecompress(path, archive.c_str()); });
    }
    Try([&] {
        CXelString8Array names;
        CXelTar::List(archive.c_str(), names);
    });
    const std::string out = scratch + "/out";
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    std::filesystem::create_directory(out, ec);
    Try([&] { CXelTar::Extract(archive.c_str(), out.c_str(), nullptr, nullptr, XEL_TAR_OVERWRITE, nullptr, nullptr); });
    // Whatever the archive names, nothing lands outside the destination.
    for (const auto& entry : std::filesystem::directory_iterator(scratch, ec)) {
        const std::string name = entry.path().filename().string();
        if (name != "out" && name != "unpacked.tar") __builtin_trap();
    }
    return 0;
}
