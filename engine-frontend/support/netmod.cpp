// Network module loader and its forwarders.

#include "engine-frontend/support/netmod.h"

#include <atomic>
#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/dl.h"
#include "engine-frontend/support/log.h"
#include "engine-frontend/support/module_start.h"
#include "engine-frontend/support/text.h"

namespace oxa {

namespace {

// Loader state. The path, the mutex and the slots change only at module start
// and stop (no other thread then) and, for the slots, under the mutex before
// the handle is published; a published handle means all eleven are set.
char* g_path = nullptr;
Mutex* g_mutex = nullptr;
std::atomic<void*> g_handle{nullptr};
void* g_slots[kNetSlotCount] = {};

template <typename Fn>
Fn Slot(uint32_t type) {
    return reinterpret_cast<Fn>(g_slots[type - kNetImportFirst]);
}

void ClearSlots() {
    for (void*& s : g_slots) {
        s = nullptr;
    }
}

bool AllSlotsSet() {
    for (void* s : g_slots) {
        if (s == nullptr) {
            return false;
        }
    }
    return true;
}

// Runs the module's start entry and takes its functions into the slots.
uint32_t BindModule(void* handle) {
    void* exportSpec = nullptr;
    void* importSpec = nullptr;
    (void)Dl_Symbol(handle, kNetExportSpecName, &exportSpec);  // a missing lookup is not called
    (void)Dl_Symbol(handle, kNetImportSpecName, &importSpec);

    if (exportSpec != nullptr) {
        const STNetExportEntry* table = nullptr;
        reinterpret_cast<NetGetExportSpec_Fn>(exportSpec)(&table);
        if (table != nullptr && table->id == kNetExportStartId && table->function != nullptr) {
            table->function();
        }
    }
    if (importSpec != nullptr) {
        const STNetImportEntry* table = nullptr;
        reinterpret_cast<NetGetImportSpec_Fn>(importSpec)(&table);
        for (int i = 0; table != nullptr && table[i].function != nullptr; ++i) {
            if (i == kNetImportMaxEntries) {
                Log_Print(kLogLevelInit, "network module import table has no end\n");
                return kErrSymbol;
            }
            const uint32_t type = table[i].type;
            if (type >= kNetImportFirst && type <= kNetImportLast) {
                g_slots[type - kNetImportFirst] = *table[i].function;
            }
        }
    }
    return AllSlotsSet() ? kOk : kErrSymbol;
}

}  // namespace

uint32_t NetMod_Reset() {
    ClearSlots();
    void* handle = g_handle.exchange(nullptr, std::memory_order_acq_rel);
    return handle != nullptr ? Dl_Close(handle) : kOk;
}

uint32_t NetMod_Prepare(const STModuleFileList* files) {
    (void)NetMod_Reset();
    if (g_mutex == nullptr) {
        const uint32_t rc = Mutex_Create(&g_mutex);
        if (rc != kOk) {
            return rc;
        }
    }
    Mem_FreeIfSet(g_path);
    g_path = nullptr;
    for (int i = 0; files != nullptr && files->entries != nullptr && i < files->count; ++i) {
        const STModuleFileEntry& e = files->entries[i];
        if (e.id >= kModuleFileConfigLimit && e.id < kModuleFileNetworkLimit && e.path != nullptr) {
            g_path = Str_Duplicate(e.path);
            if (g_path == nullptr) {
                return kErrNoMemory;
            }
            break;
        }
    }
    return kOk;
}

uint32_t NetMod_Shutdown() {
    (void)NetMod_Reset();  // an unload failure leaves nothing to undo at stop
    if (g_mutex != nullptr) {
        (void)Mutex_Destroy(g_mutex);
        g_mutex = nullptr;
    }
    Mem_FreeIfSet(g_path);
    g_path = nullptr;
    ClearSlots();
    return kOk;
}

const char* NetMod_Path() { return g_path; }

uint32_t NetMod_EnsureLoaded() {
    if (g_handle.load(std::memory_order_acquire) != nullptr) {
        return kOk;
    }
    if (g_mutex == nullptr) {
        return kErrLoad;  // not prepared: no module start, or after module stop
    }
    (void)Mutex_Lock(g_mutex);
    if (g_handle.load(std::memory_order_acquire) != nullptr) {
        (void)Mutex_Unlock(g_mutex);
        return kOk;
    }
    // Loaded into root daemons: only an absolute path (never a search of the
    // library path) and a file, in a folder, that only root may replace.
    uint32_t rc = kErrLoad;
    void* handle = nullptr;
    if (g_path == nullptr || g_path[0] != '/') {
        Log_Print(kLogLevelInit, "network module path is not absolute: %s\n", g_path != nullptr ? g_path : "(none)");
    } else {
        rc = Dl_OpenTrusted(g_path, "network module", &handle);
    }
    if (rc == kOk) {
        rc = BindModule(handle);
    }
    if (rc == kOk) {
        g_handle.store(handle, std::memory_order_release);
    } else {
        ClearSlots();
        if (handle != nullptr) {
            (void)Dl_Close(handle);  // the load failure is what the caller needs to know
        }
    }
    (void)Mutex_Unlock(g_mutex);
    return rc;
}

uint32_t Net_Socket(int domain, int type, int protocol, int* out) {
    if (NetMod_EnsureLoaded() != kOk) {
        return kErrSymbol;
    }
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    *out = Slot<NetSocket_Fn>(12601)(domain, type, protocol);
    return kOk;
}

int Net_CloseLinger(int fd) {
    if (NetMod_EnsureLoaded() != kOk) {
        return static_cast<int>(kErrSymbol);
    }
    // Linger on with time 0: the close drops unsent data and resets the peer
    // at once instead of leaving the socket in TIME_WAIT.
    const struct linger lg = {1, 0};
    (void)Slot<NetSetSockOpt_Fn>(12607)(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    return Slot<NetClose_Fn>(12602)(fd);
}

int Net_Connect(int fd, const struct sockaddr* address, socklen_t length) {
    if (NetMod_EnsureLoaded() != kOk) {
        return static_cast<int>(kErrSymbol);
    }
    return Slot<NetConnect_Fn>(12603)(fd, address, length);
}

ssize_t Net_Recv(int fd, void* buffer, size_t length, int flags) {
    if (NetMod_EnsureLoaded() != kOk) {
        return static_cast<ssize_t>(kErrSymbol);
    }
    return Slot<NetRecv_Fn>(12604)(fd, buffer, length, flags);
}

ssize_t Net_Send(int fd, const void* buffer, size_t length, int flags) {
    if (NetMod_EnsureLoaded() != kOk) {
        return static_cast<ssize_t>(kErrSymbol);
    }
    return Slot<NetSend_Fn>(12605)(fd, buffer, length, flags);
}

int Net_Forward12606(int a, void* b, void* c, void* d, void* e) {
    if (NetMod_EnsureLoaded() != kOk) {
        return static_cast<int>(kErrSymbol);
    }
    return Slot<Net12606_Fn>(12606)(a, b, c, d, e);
}

int Net_SetSockOpt(int fd, int level, int option, const void* value, socklen_t length) {
    if (NetMod_EnsureLoaded() != kOk) {
        return static_cast<int>(kErrSymbol);
    }
    return Slot<NetSetSockOpt_Fn>(12607)(fd, level, option, value, length);
}

int Net_Forward12608(int a, int b, int c, void* d, void* e) {
    if (NetMod_EnsureLoaded() != kOk) {
        return static_cast<int>(kErrSymbol);
    }
    return Slot<Net12608_Fn>(12608)(a, b, c, d, e);
}

uint32_t Net_GetHostByName(const char* name, struct hostent** out) {
    if (NetMod_EnsureLoaded() != kOk) {
        return kErrSymbol;
    }
    struct hostent* h = Slot<NetGetHostByName_Fn>(12609)(name);
    if (out != nullptr) {
        *out = h;
    }
    return kOk;
}

int Net_Forward12610(int a, uint64_t b, uint64_t c) {
    if (NetMod_EnsureLoaded() != kOk) {
        return static_cast<int>(kErrSymbol);
    }
    return Slot<Net12610_Fn>(12610)(a, b, c);
}

uint32_t Net_InetAddr(const char* text, uint32_t* out) {
    if (NetMod_EnsureLoaded() != kOk) {
        return kErrSymbol;
    }
    const uint32_t address = Slot<NetInetAddr_Fn>(12611)(text);
    if (out != nullptr) {
        *out = address;
    }
    return kOk;
}

void Net_ToNetworkOrder16(uint16_t value, uint16_t* out) {
    if (out != nullptr) {
        *out = static_cast<uint16_t>((value >> 8) | (value << 8));
    }
}

uint32_t Net_NoOpA() { return kOk; }
uint32_t Net_NoOpB() { return kOk; }

}  // namespace oxa
