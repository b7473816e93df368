#pragma once
// Wrappers of the dynamic loader shared by the module-manager binding and the
// network module loader, and the opening of the engine's own files.

#include <cstdint>
#include <string>

#include "common/unique_fd.h"

namespace oxa {

// Loads with immediate binding of all symbols; the loader's reason goes to the
// init log. 0x2210004B on failure.
uint32_t Dl_Open(const char* path, void** out);
// Clears a pending loader error first; 0x2210004A (and *out NULL) when the
// symbol is missing.
uint32_t Dl_Symbol(void* handle, const char* name, void** out);
// 0x22100049 when the unload fails. A module loaded by Dl_OpenTrusted also
// gives back its descriptor once the loader has let go of it.
uint32_t Dl_Close(void* handle);

// A file the engine takes code or settings from, opened and checked through
// its descriptor (common/trusted_file.h): a file or its folder that group or
// others may write, or that belongs to someone other than root (or, in a
// process that is not root, than its own user), is refused, and so is a link.
// Path() names the opened file through its descriptor ("/proc/self/fd/N"), so
// whatever opens that name (the dynamic loader, the property reader) gets the
// very file that was checked, wherever the path leads meanwhile.
class TrustedFile {
public:
    // kOk; kErrNotFound when the file or its folder does not exist; kErrRead
    // when it cannot be opened; kErrNotRegular when it is refused, which is
    // written to the init log as "Refusing <what> <path>: <reason>".
    uint32_t Open(const char* path, const char* what);
    const char* Path() const { return m_szName; }
    // Why the last Open failed (the reason or the system's error text).
    const char* Why() const { return m_strWhy.c_str(); }
    int Release();

private:
    q8::UniqueFd m_fd;
    char m_szName[32] = "";
    std::string m_strWhy;
};

// Dl_Open of a trusted file (above); anything else is not loaded and the
// reason goes to the init log. The descriptor stays open while the module is
// loaded, so that the name it was loaded by names no other file meanwhile.
uint32_t Dl_OpenTrusted(const char* path, const char* what, void** out);

}  // namespace oxa
