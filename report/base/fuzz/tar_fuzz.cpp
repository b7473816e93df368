// libFuzzer target: archive bytes through the ustar reader (listing only).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common/io.h"
#include "common/unique_fd.h"
#include "report/base/error.h"
#include "report/base/tar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    q8::UniqueFd fd(memfd_create("tar_fuzz", MFD_CLOEXEC));
    if (!fd || q8::WriteAll(fd.get(), data, size) != 0) return 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd.get());
    try {
        CXelString8Array names;
        CXelTar::List(path, names);
    } catch (CXelException& ex) {
        XelErrorInfo::Free(ex.m_pInfo);
    }
    return 0;
}
