#pragma once
// Wrappers of the dynamic loader shared by the module-manager binding and the
// network module loader.

#include <cstdint>

namespace oxa {

// Loads with immediate binding of all symbols; the loader's reason goes to the
// init log. 0x2210004B on failure.
uint32_t Dl_Open(const char* path, void** out);
// Clears a pending loader error first; 0x2210004A (and *out NULL) when the
// symbol is missing.
uint32_t Dl_Symbol(void* handle, const char* name, void** out);
// 0x22100049 when the unload fails.
uint32_t Dl_Close(void* handle);
// In a root process, refuses (and logs) a file that group or others may write:
// code loaded into root must not be replaceable by other users. A file that
// cannot be examined passes, so the open that follows reports it.
bool Dl_SafeForRoot(const char* path, const char* what);

}  // namespace oxa
