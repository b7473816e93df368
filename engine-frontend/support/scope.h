#pragma once
// Option scopes and per-thread data. A thread reads options and contexts
// through its current scope (set with enter/leave) or, without one, through
// the process-wide global scope.

#include <cstdint>

#include "engine-frontend/support/text.h"

namespace oxa {

struct VntOption;

inline constexpr uint32_t kPtdTag = 104;
inline constexpr int kScopeHandlers = 8;
inline constexpr int kScopeContexts = 10;

struct VntScope {
    VntOption* store;  // NULL: reads go to the global store
    VntScope* previous;
    int32_t nesting;
    void* handlers[kScopeHandlers];
    void* contexts[kScopeContexts];
};

// Chain kinds.
inline constexpr int kChainGlobal = 1;
inline constexpr int kChainCurrentOrGlobal = 2;
inline constexpr int kChainCurrentThenGlobal = 3;

struct Ptd {
    uint32_t tag;
    int32_t size;
    pthread_key_t key;
};

Ptd* Ptd_Create(int size);
void* Ptd_Get(Ptd* ptd);
void* Ptd_Peek(Ptd* ptd);
uint32_t Ptd_Release(Ptd* ptd);
uint32_t Ptd_Destroy(Ptd* ptd);

// The process-wide scope machinery, created by the module start.
VntScope* VntScope_Global();
Mutex* VntScope_Mutex();
void VntScope_SetMutex(Mutex* m);
Ptd* VntScope_Ptd();
void VntScope_SetPtd(Ptd* ptd);

uint32_t VntScope_GetGlobal(VntScope** out);
uint32_t VntScope_GetCurrent(VntScope** out);
uint32_t VntScope_SetCurrent(VntScope* scope);
uint32_t VntScope_Enter(VntScope* scope);
uint32_t VntScope_Leave(VntScope* scope);
VntScope** VntScope_Chain(int kind);
void VntScope_FreeChain(VntScope** chain);
uint32_t VntScope_GetContext(int kind, int slot, void** out);
uint32_t VntScope_GetHandlerPair(int kind, int slot, void** handler, void** context);

}  // namespace oxa
