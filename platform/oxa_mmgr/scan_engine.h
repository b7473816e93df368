// One engine instance: its option set, callbacks and user data by key, and the
// scan of a path or a traverse with the callback events in order.
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine-frontend/include/oxa.h"
#include "platform/oxa_mmgr/object_scan.h"
#include "platform/oxa_mmgr/option_set.h"
#include "platform/oxa_mmgr/signature_db.h"
#include "platform/oxa_mmgr/traverse.h"

namespace oxa_mm {

struct SExternalIo;

inline constexpr uint32_t kUserDataDefaultKey = 0x7FFFFFFF;
inline constexpr size_t kMaxCallbacks = 64;
// How many entries of a directory helpers may read ahead of the walk.
inline constexpr size_t kReadAheadWindow = 64;
// What the listings of the directories one walk is in may hold at once: a
// directory's entries are taken in batches of bounded bytes, each found by a
// pass over its listing, so that no number of names a user makes in her
// folders costs the scanning process more memory than this (plus at most
// the minimum batch for each level of depth).
inline constexpr size_t kMaxListingBytes = 32u << 20;
inline constexpr size_t kMinListingBatchBytes = 64u << 10;

// What the engine shares with every engine of the process.
struct SEngineEnv {
    std::shared_ptr<const CSignatureDb> db;
    uint32_t scanDelayMs = 0;
    uint32_t scanBurnMs = 0;
    uint32_t openDelayMs = 0;
    // Test only: the walk's bound on listing bytes in place of kMaxListingBytes (0: that).
    size_t listingBytes = 0;
    // Test only: the bound on archive records held by read-ahead helpers in
    // place of kMaxReadAheadRecordBytes (0: that).
    size_t readAheadRecordBytes = 0;
    // Helper threads reading files ahead of a directory walk (0: none;
    // kAutoReadAheadThreads: chosen by the processors available).
    uint32_t readAheadThreads = 0;
    // The process-wide external file table (OxaGfsSetExternalIO), read at each file.
    const std::atomic<const SExternalIo*>* externalIo = nullptr;
    // The engine directory, whose journal folder keeps archives cleaned in
    // place recoverable (clean_journal.h); empty: no member is cleaned in place.
    std::string engineDir;
    // Test only: the stages of a clean in place at which the process kills
    // itself or stops itself.
    uint32_t testCleanKillStage = 0;
    uint32_t testCleanStopStage = 0;
    // Test hook: told of every object's outcome as the scan decides it, before
    // any callback (the walk then reads no file ahead on helper threads).
    FObjectTrace objectTrace = nullptr;
    void* objectTraceContext = nullptr;
};

class CEngine {
public:
    CEngine(SEngineEnv env, std::shared_ptr<COptionSet> options);
    ~CEngine();
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    void AssignOptions(std::shared_ptr<COptionSet> options);
    bool SetUserData(uint32_t key, void* data);
    bool GetUserData(uint32_t key, void** data) const;
    bool SetCallback(uint32_t key, TEngineCallback fn);  // a null function removes the key
    bool GetCallback(uint32_t key, void** fn) const;

    // Scans the pending roots of the traverse; ERR_OXA_USER_CANCELED when a
    // callback answered stop (the traverse then holds the cursor).
    TResult Scan(CTraverse& traverse);
    bool Busy() const;

    // For the filters that clients can query without scanning.
    bool WantsFile(const std::string& path) const;

    // Used by the scan run.
    std::vector<std::pair<uint32_t, TEngineCallback>> Callbacks() const;
    void* UserDataFor(uint32_t key) const;
    const SEngineEnv& Env() const { return m_env; }

private:
    SEngineEnv m_env;
    mutable pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;  // guards the maps, the option pointer and m_busy
    std::shared_ptr<COptionSet> m_options;
    std::map<uint32_t, TEngineCallback> m_callbacks;
    std::map<uint32_t, void*> m_userData;
    bool m_busy = false;
};

}  // namespace oxa_mm
