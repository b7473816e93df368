/*
 * Keeps each thread's current option scope in per-thread storage and falls back to one
 * process-wide global scope. Ptd wraps a pthread key whose per-thread block is allocated and
 * zeroed on the first Ptd_Get; CurrentSlot treats that block as a single scope pointer. Enter and
 * Leave switch a thread's scope through the scope's previous link and nesting count. The chain
 * functions build a short null-terminated list of scopes, and handlers and contexts are read from
 * its first entry. Until the module start installs the mutex, Mutex_Lock on null does nothing.
 */
#include "engine-frontend/support/scope.h"

#include <atomic>
#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/log.h"

namespace oxa {

namespace {

VntScope g_global{};
// Set by the module start before any thread reads options, cleared by its stop.
std::atomic<Mutex*> g_scopeMutex{nullptr};
std::atomic<Ptd*> g_scopePtd{nullptr};

// Each thread's slot holds one pointer: its current scope.
VntScope** CurrentSlot(bool create) {
    Ptd* ptd = g_scopePtd.load();
    return static_cast<VntScope**>(create ? Ptd_Get(ptd) : Ptd_Peek(ptd));
}

}  // namespace

Ptd* Ptd_Create(int size) {
    auto* ptd = static_cast<Ptd*>(Mem_Alloc(sizeof(Ptd)));
    if (ptd == nullptr) {
        return nullptr;
    }
    ptd->tag = kPtdTag;
    ptd->size = size;
    // Non-positive sizes are refused. The key has no destructor, so a thread's block stays
    // allocated until Ptd_Release runs on that thread.
    if (size <= 0 || pthread_key_create(&ptd->key, nullptr) != 0) {
        Mem_Free(ptd);
        return nullptr;
    }
    if (pthread_setspecific(ptd->key, nullptr) != 0) {
        (void)pthread_key_delete(ptd->key);
        Mem_Free(ptd);
        return nullptr;
    }
    return ptd;
}

void* Ptd_Peek(Ptd* ptd) {
    if (ptd == nullptr || ptd->tag != kPtdTag) {
        return nullptr;
    }
    return pthread_getspecific(ptd->key);
}

void* Ptd_Get(Ptd* ptd) {
    if (ptd == nullptr || ptd->tag != kPtdTag) {
        return nullptr;
    }
    void* value = pthread_getspecific(ptd->key);
    if (value != nullptr) {
        return value;
    }
    // First call on this thread: the block is allocated, registered and zeroed, so a fresh scope
    // slot reads as null.
    value = Mem_Alloc(ptd->size);
    if (value == nullptr) {
        return nullptr;
    }
    if (pthread_setspecific(ptd->key, value) != 0) {
        Mem_Free(value);
        return nullptr;
    }
    std::memset(value, 0, static_cast<size_t>(ptd->size));
    return value;
}

uint32_t Ptd_Release(Ptd* ptd) {
    if (ptd == nullptr || ptd->tag != kPtdTag) {
        return kOk;
    }
    // Only the calling thread's block is freed and cleared.
    void* value = pthread_getspecific(ptd->key);
    if (value != nullptr) {
        (void)pthread_setspecific(ptd->key, nullptr);
        Mem_Free(value);
    }
    return kOk;
}

uint32_t Ptd_Destroy(Ptd* ptd) {
    if (ptd == nullptr) {
        return kOk;
    }
    if (ptd->tag != kPtdTag) {
        return kErrBadObject;
    }
    (void)Ptd_Release(ptd);
    const int rc = pthread_key_delete(ptd->key);
    ptd->tag = 0;
    Mem_Free(ptd);
    return rc == 0 ? kOk : kErrKeyDelete;
}

VntScope* VntScope_Global() { return &g_global; }
Mutex* VntScope_Mutex() { return g_scopeMutex.load(); }
void VntScope_SetMutex(Mutex* m) { g_scopeMutex.store(m); }
Ptd* VntScope_Ptd() { return g_scopePtd.load(); }
void VntScope_SetPtd(Ptd* ptd) { g_scopePtd.store(ptd); }

uint32_t VntScope_GetGlobal(VntScope** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    Mutex* m = g_scopeMutex.load();
    (void)Mutex_Lock(m);
    *out = &g_global;
    (void)Mutex_Unlock(m);
    return kOk;
}

uint32_t VntScope_GetCurrent(VntScope** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    // Asking creates the slot. A slot still holding null falls back to the global scope.
    VntScope** slot = CurrentSlot(true);
    if (slot != nullptr && *slot != nullptr) {
        *out = *slot;
        return kOk;
    }
    return VntScope_GetGlobal(out);
}

uint32_t VntScope_SetCurrent(VntScope* scope) {
    if (scope == nullptr) {
        return kErrInvalidArg;
    }
    VntScope** slot = CurrentSlot(true);
    if (slot == nullptr) {
        Log_Print(kLogLevelError, "Ptd_Get error( returned NULL) !!");
        return kErrFailed;
    }
    *slot = scope;
    return kOk;
}

uint32_t VntScope_Enter(VntScope* scope) {
    if (scope == nullptr) {
        return kOk;
    }
    VntScope* current = nullptr;
    (void)VntScope_GetCurrent(&current);
    // Every enter is counted, even re-entering the scope that is already current; that case keeps
    // its previous link. Example: with no scope set, Enter(A) sets A.previous to the global scope
    // and nesting to 1. A second Enter(A) only raises nesting to 2, so the first Leave keeps A
    // current and the second restores the global scope.
    ++scope->nesting;
    if (current == scope) {
        return kOk;
    }
    scope->previous = current;
    return VntScope_SetCurrent(scope);
}

uint32_t VntScope_Leave(VntScope* scope) {
    if (scope == nullptr) {
        return kOk;
    }
    if (--scope->nesting <= 0 && scope->previous != nullptr) {
        (void)VntScope_SetCurrent(scope->previous);
    }
    return kOk;
}

VntScope** VntScope_Chain(int kind) {
    if (kind < kChainGlobal || kind > kChainCurrentThenGlobal) {
        return nullptr;
    }
    // Peek rather than Get, so building a chain never allocates a slot.
    VntScope** slot = CurrentSlot(false);
    VntScope* current = slot != nullptr ? *slot : nullptr;
    if (current == &g_global) {
        current = nullptr;  // the global scope is never listed twice
    }
    auto* chain = static_cast<VntScope**>(Mem_Alloc(3 * static_cast<int>(sizeof(VntScope*))));
    if (chain == nullptr) {
        Log_Print(kLogLevelError, "Out Of Memory Error");
        return nullptr;
    }
    Mutex* m = g_scopeMutex.load();
    (void)Mutex_Lock(m);
    int n = 0;
    // Global gives [global]. CurrentOrGlobal gives [current], or [global] when the thread has
    // none. CurrentThenGlobal gives [current, global], or [global] alone.
    if (kind != kChainGlobal && current != nullptr) {
        chain[n++] = current;
    }
    if (kind != kChainCurrentOrGlobal || n == 0) {
        chain[n++] = &g_global;
    }
    chain[n] = nullptr;
    (void)Mutex_Unlock(m);
    return chain;
}

void VntScope_FreeChain(VntScope** chain) { Mem_Free(chain); }

// Only the first scope of the chain is read, so a thread's own scope hides the global one for that
// slot even when its entry is null.
uint32_t VntScope_GetContext(int kind, int slot, void** out) {
    if (slot < 0 || slot >= kScopeContexts || out == nullptr) {
        return kErrInvalidArg;
    }
    VntScope** chain = VntScope_Chain(kind);
    if (chain == nullptr || chain[0] == nullptr) {
        VntScope_FreeChain(chain);
        return kErrFailed;
    }
    *out = chain[0]->contexts[slot];
    VntScope_FreeChain(chain);
    return kOk;
}

// slot is bounded by the handler count (8), which is below the context count (10), so both arrays
// can be indexed with it. Either output may be null, but not both.
uint32_t VntScope_GetHandlerPair(int kind, int slot, void** handler, void** context) {
    if (slot < 0 || slot >= kScopeHandlers || (handler == nullptr && context == nullptr)) {
        return kErrInvalidArg;
    }
    VntScope** chain = VntScope_Chain(kind);
    if (chain == nullptr || chain[0] == nullptr) {
        VntScope_FreeChain(chain);
        return kErrFailed;
    }
    if (handler != nullptr) {
        *handler = chain[0]->handlers[slot];
    }
    if (context != nullptr) {
        *context = chain[0]->contexts[slot];
    }
    VntScope_FreeChain(chain);
    return kOk;
}

}  // namespace oxa
