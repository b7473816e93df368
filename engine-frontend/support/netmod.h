#pragma once
// The network module loader. The engine-module support code reaches the
// network only through a separate network module named in the module file
// list: it is loaded on the first forwarded call, supplies eleven socket
// functions through its import table, and is unloaded at module stop.

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace oxa {

struct STModuleFileList;

// Table ids of the module contract.
inline constexpr uint32_t kNetExportStartId = 12600;
inline constexpr uint32_t kNetImportFirst = 12601;
inline constexpr uint32_t kNetImportLast = 12611;
inline constexpr int kNetSlotCount = 11;
// A table without its NULL end would walk off the module's data; no real
// table comes near this.
inline constexpr int kNetImportMaxEntries = 1024;

// Names the loader looks up in the module.
inline constexpr char kNetExportSpecName[] = "GetExportSpec";
inline constexpr char kNetImportSpecName[] = "GetImportSpec";

// Export entry: 24 bytes, the first one's function is the module's start.
struct STNetExportEntry {
    uint32_t id;
    uint32_t reserved0;
    void (*function)();
    void* reserved1;
};
static_assert(sizeof(STNetExportEntry) == 24);

// Import entry: 32 bytes; the table ends with an entry whose function
// pointer address is NULL.
struct STNetImportEntry {
    uint32_t type;
    uint32_t reserved0;
    void** function;  // address of the module's function pointer
    void* reserved1[2];
};
static_assert(sizeof(STNetImportEntry) == 32);

// The two lookups the module exports.
using NetGetExportSpec_Fn = void (*)(const STNetExportEntry** table);
using NetGetImportSpec_Fn = void (*)(const STNetImportEntry** table);

// The eleven functions, by import type.
using NetSocket_Fn = int (*)(int domain, int type, int protocol);                         // 12601
using NetClose_Fn = int (*)(int fd);                                                      // 12602
using NetConnect_Fn = int (*)(int fd, const struct sockaddr* address, socklen_t length);  // 12603
using NetRecv_Fn = ssize_t (*)(int fd, void* buffer, size_t length, int flags);           // 12604
using NetSend_Fn = ssize_t (*)(int fd, const void* buffer, size_t length, int flags);     // 12605
using Net12606_Fn = int (*)(int a, void* b, void* c, void* d, void* e);                   // 12606
using NetSetSockOpt_Fn = int (*)(int fd, int level, int option, const void* value, socklen_t length);  // 12607
using Net12608_Fn = int (*)(int a, int b, int c, void* d, void* e);                       // 12608
using NetGetHostByName_Fn = struct hostent* (*)(const char* name);                        // 12609
using Net12610_Fn = int (*)(int a, uint64_t b, uint64_t c);                               // 12610
using NetInetAddr_Fn = uint32_t (*)(const char* text);                                    // 12611

// The address text of no address.
inline constexpr uint32_t kNetNoAddress = 0xFFFFFFFFu;

// Loader. Prepare and Shutdown run at module start and stop, while no other
// thread uses the network.
uint32_t NetMod_Prepare(const STModuleFileList* files);
uint32_t NetMod_Reset();
uint32_t NetMod_Shutdown();
uint32_t NetMod_EnsureLoaded();
// The module path kept by Prepare, or NULL.
const char* NetMod_Path();

// Forwarders: 0x2210004A when the module cannot be loaded.
uint32_t Net_Socket(int domain, int type, int protocol, int* out);
int Net_CloseLinger(int fd);
int Net_Connect(int fd, const struct sockaddr* address, socklen_t length);
ssize_t Net_Recv(int fd, void* buffer, size_t length, int flags);
ssize_t Net_Send(int fd, const void* buffer, size_t length, int flags);
int Net_Forward12606(int a, void* b, void* c, void* d, void* e);
int Net_SetSockOpt(int fd, int level, int option, const void* value, socklen_t length);
int Net_Forward12608(int a, int b, int c, void* d, void* e);
uint32_t Net_GetHostByName(const char* name, struct hostent** out);
int Net_Forward12610(int a, uint64_t b, uint64_t c);
uint32_t Net_InetAddr(const char* text, uint32_t* out);
void Net_ToNetworkOrder16(uint16_t value, uint16_t* out);
uint32_t Net_NoOpA();
uint32_t Net_NoOpB();

}  // namespace oxa
