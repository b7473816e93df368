// Option sets of the stand-in engine: flags, integers, texts, pointers and
// callbacks by id. A set is shared by reference between its handle and the
// engines it is assigned to, so changes after OxaAssignOption reach the engine.
#pragma once

#include <pthread.h>

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

namespace oxa_mm {

inline constexpr uint32_t kOptionBits = 256;
inline constexpr uint32_t kOptionInts = 64;
inline constexpr uint32_t kOptionTexts = 32;
inline constexpr uint32_t kOptionPointers = 16;
inline constexpr uint32_t kOptionCallbacks = 16;
inline constexpr size_t kMaxOptionText = 8192;
// Pointer slot that carries the context of the external file table.
inline constexpr uint32_t kPointerEioContext = 9;
// The text that clears a list option (an empty text is never sent by clients).
inline constexpr const char* kNullText = "__NULL__";

// What one scan needs from the option set, copied when the scan starts.
struct SScanOptions {
    bool receiveAll = false;
    bool extsAll = true;
    bool extsProgram = true, extsMacro = true, extsScript = true, extsArchive = true, extsMime = false;
    bool typeMalicious = true, typeHarmful = true, typeSpyware = true;
    bool forceDelete = false;
    bool useEio = false;
    void* eioContext = nullptr;
    uint32_t maxArchiveDepth = 5;
    uint32_t maxArchiveTotal = 100;
    // Limits whose value 0xFFFFFFFF (-1) means "none of the option's own": the
    // engine's fixed bounds still hold.
    uint32_t maxFileSizeInArchive = 104857600;
    uint32_t maxFilesInArchive = 100000;
    uint32_t maxDirectoryDepth = 0xFFFFFFFFu;
    uint32_t maxFileScanMs = 0;      // one top-level file's read, in milliseconds
    uint32_t maxFileScanMBytes = 0;  // ... in mebibytes read
    std::vector<std::string> programExts, macroExts, scriptExts, archiveExts, mimeExts, includeExts, excludeExts;

    // Whether a file of this name is scanned under the extension filters.
    bool WantsFile(const std::string& name) const;
};

class COptionSet {
public:
    COptionSet();
    COptionSet(const COptionSet& other);
    COptionSet& operator=(const COptionSet&) = delete;
    ~COptionSet();

    // Each returns false for an id outside its range.
    bool SetBit(uint32_t id, uint32_t value);
    bool GetBit(uint32_t id, uint32_t* value) const;
    bool SetInt(uint32_t id, uint32_t value);
    bool GetInt(uint32_t id, uint32_t* value) const;
    bool SetText(uint32_t id, const char* text);
    // Copies the text (cut to size-1) and its needed size (length + 1).
    bool GetText(uint32_t id, char* buffer, uint32_t size, uint32_t* needed) const;
    bool SetPointer(uint32_t id, void* p);
    bool GetPointer(uint32_t id, void** p) const;
    bool SetCallback(uint32_t id, void* fn);
    bool GetCallback(uint32_t id, void** fn) const;

    SScanOptions Snapshot() const;

private:
    mutable pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    std::bitset<kOptionBits> m_bits;
    uint32_t m_ints[kOptionInts] = {};
    std::string m_texts[kOptionTexts];
    void* m_pointers[kOptionPointers] = {};
    void* m_callbacks[kOptionCallbacks] = {};
};

// An option limit: 0 and 0xFFFFFFFF (-1) mean none.
inline uint64_t OptionLimit(uint32_t v) { return v == 0 || v == 0xFFFFFFFFu ? UINT64_MAX : v; }

// Splits an extension list ("exe/com", "exe,com;bat", "*.exe .com") into lower-case
// extensions without dots; kNullText gives an empty list.
std::vector<std::string> SplitExtensions(const std::string& text);

}  // namespace oxa_mm
