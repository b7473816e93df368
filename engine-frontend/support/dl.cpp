/*
 * Wraps dlopen, dlsym and dlclose with the engine's result codes, and loads modules from files
 * opened through TrustedFile by handing the loader the name of the checked descriptor rather than
 * the path. Each such descriptor is recorded in g_loaded next to its module handle and closed only
 * when Dl_Close unloads that handle. g_loadedMutex guards the registry on every add and remove.
 */
#include "engine-frontend/support/dl.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "common/trusted_file.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/log.h"

namespace oxa {

namespace {

// Modules loaded through a descriptor, with the descriptor. Taken by the
// loads and unloads of both users of these wrappers, which hold locks of
// their own that do not order against each other.
struct LoadedByFd {
    void* handle;
    int fd;
};
std::mutex g_loadedMutex;
std::vector<LoadedByFd> g_loaded;

// snprintf truncates the name to fit out.
void FdName(int fd, char* out, size_t size) { std::snprintf(out, size, "%s", q8::FdPath(fd).c_str()); }

}  // namespace

uint32_t Dl_Open(const char* path, void** out) {
    void* h = ::dlopen(path, RTLD_NOW);
    if (h == nullptr) {
        const char* why = ::dlerror();
        Log_Print(kLogLevelInit, " %s\n", why != nullptr ? why : "dlopen failed");
        return kErrLoad;
    }
    *out = h;
    return kOk;
}

uint32_t Dl_Symbol(void* handle, const char* name, void** out) {
    (void)::dlerror();
    void* p = ::dlsym(handle, name);
    if (::dlerror() != nullptr) {
        *out = nullptr;
        return kErrSymbol;
    }
    *out = p;
    return kOk;
}

uint32_t Dl_Close(void* handle) {
    // The registry entry for the handle is dropped whether or not dlclose succeeded.
    const bool closed = ::dlclose(handle) == 0;
    std::lock_guard<std::mutex> lock(g_loadedMutex);
    for (auto it = g_loaded.begin(); it != g_loaded.end(); ++it) {
        if (it->handle != handle) {
            continue;
        }
        q8::CloseLibraryFd(it->fd);  // kept open while the loader still keeps the module
        g_loaded.erase(it);
        break;
    }
    return closed ? kOk : kErrUnload;
}

uint32_t TrustedFile::Open(const char* path, const char* what) {
    // The previous descriptor and name go first, so a failed Open leaves nothing open and Path()
    // empty.
    m_fd.reset();
    m_szName[0] = '\0';
    struct stat st {};
    q8::UniqueFd fd;
    switch (q8::OpenTrustedFile(path, O_RDONLY, fd, st, m_strWhy)) {
        case q8::ETrustedOpen::kOk: break;
        case q8::ETrustedOpen::kMissing: return kErrNotFound;
        case q8::ETrustedOpen::kRefused:
            Log_Print(kLogLevelInit, "Refusing %s %s: %s\n", what, path, m_strWhy.c_str());
            return kErrNotRegular;
        case q8::ETrustedOpen::kFailed: return kErrRead;
    }
    m_fd = std::move(fd);
    // The name is taken from m_fd after the move, since fd no longer owns the descriptor.
    FdName(m_fd.get(), m_szName, sizeof m_szName);
    return kOk;
}

int TrustedFile::Release() {
    m_szName[0] = '\0';
    // The caller now owns the descriptor; this object will not close it.
    return m_fd.release();
}

uint32_t Dl_OpenTrusted(const char* path, const char* what, void** out) {
    TrustedFile file;
    uint32_t rc = file.Open(path, what);
    // Refusals were already logged inside Open; a missing or unreadable file is logged here, and
    // every failure is reported as kErrLoad.
    if (rc == kErrNotFound || rc == kErrRead) {
        Log_Print(kLogLevelInit, " %s: %s\n", path, file.Why());  // as the loader would have said it
    }
    if (rc != kOk) {
        return kErrLoad;
    }
    rc = Dl_Open(file.Path(), out);
    if (rc != kOk) {
        return rc;
    }
    std::lock_guard<std::mutex> lock(g_loadedMutex);
    // Releasing hands the descriptor to the registry instead of letting file's destructor close
    // it.
    g_loaded.push_back({*out, file.Release()});
    return kOk;
}

}  // namespace oxa
