#include "engine-frontend/support/dl.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/log.h"

namespace oxa {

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

uint32_t Dl_Close(void* handle) { return ::dlclose(handle) == 0 ? kOk : kErrUnload; }

bool Dl_SafeForRoot(const char* path, const char* what) {
    if (::geteuid() != 0) {
        return true;
    }
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return true;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Log_Print(kLogLevelInit, "Refusing %s %s: writable by group or others\n", what, path);
        return false;
    }
    return true;
}

}  // namespace oxa
