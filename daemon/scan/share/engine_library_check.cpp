#include "daemon/scan/share/engine_library_check.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "common/escape.h"
#include "common/trusted_file.h"
#include "common/unique_fd.h"

namespace {

constexpr const char* ENGINE_LIBRARY = "liboxa_main.so";

// The path the dynamic loader opened the engine library by. Asked of the
// loader by the library's name rather than through the address of one of its
// functions, which in a program built without PIE is a stub in the program.
std::string LoadedFrom() {
    void* pHandle = ::dlopen(ENGINE_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
    if (pHandle == nullptr) return {};
    std::string strPath;
    struct link_map* pMap = nullptr;
    if (::dlinfo(pHandle, RTLD_DI_LINKMAP, &pMap) == 0 && pMap != nullptr && pMap->l_name != nullptr) {
        strPath = pMap->l_name;
    }
    (void)::dlclose(pHandle);  // only the reference just taken
    return strPath;
}

}  // namespace

std::string UntrustedEngineLibrary() {
    const std::string strPath = LoadedFrom();
    if (strPath.empty()) return "Refusing the engine library: the file it was loaded from is unknown";
    q8::UniqueFd fd;
    struct stat st {};
    std::string strWhy;
    if (q8::OpenTrustedFile(strPath, O_PATH, fd, st, strWhy) == q8::ETrustedOpen::kOk) return {};
    return "Refusing the engine library " + q8::EscapeName(strPath) + ": " + q8::EscapeName(strWhy);
}

bool EngineLibraryTrusted(const char* szProgram) {
    const std::string strWhy = UntrustedEngineLibrary();
    if (strWhy.empty()) return true;
    std::fprintf(stderr, "%s: %s\n", szProgram, strWhy.c_str());
    return false;
}
