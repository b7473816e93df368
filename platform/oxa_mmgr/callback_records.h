// Callback events, callback-data records and callback handles as the engine
// hands them to the clients' callbacks. The records are the engine's; they live
// on the scanning thread's stack for the duration of one callback.
#pragma once

#include <cstdint>

namespace oxa_mm {

struct SSignature;

enum : uint32_t {
    kCbScanResult = 0,
    kCbCleanRequest = 1,
    kCbCleanResult = 3,
    kCbBeginEntry = 4,
    kCbEndEntry = 5,
    kCbBeginDir = 6,
    kCbEndDir = 7,
    // While a top-level file is read (its members included), at most every
    // kReadPollMs once its read took that long: its path and kDataReadProgress.
    // Answers: 0 reads on; ERR_OXA_CB_SKIP ends the file's read, and the file
    // is reported as a scan result with kNotScannedLimit after whatever was
    // found in it before; ERR_OXA_CB_STOP ends the scan as a stop at the file
    // (nothing more of it is reported; a resumed traverse reads it again).
    kCbReadProgress = 8,
};

enum : uint32_t {
    kDataResult = 0,
    kDataPathInfo = 4,
    kDataCleanInfo = 8,
    kDataTopFileId = 12,
    kDataReadProgress = 20,
};

// Reason bits of a clean result (and of a deletion-notified clean request):
// any of them means the object was not cleaned.
inline constexpr uint32_t kReasonInsideArchive = 0x01000000;  // the object lies inside an archive
inline constexpr uint32_t kReasonClientFailed = 0x02000000;   // the client refused or failed the request
inline constexpr uint32_t kReasonStillPresent = 0x04000000;   // the object is still there after the clean

// Detection type of an archive that holds a detection (kind byte 0x62).
inline constexpr uint32_t kArchiveWithDetectionType = 0x62000000;

enum : uint32_t { kFormatPlain = 1, kFormatTar = 2 };
enum : uint32_t { kPathFlagFile = 0, kPathFlagDirectory = 1 };

struct SCbResult {
    uint32_t id;  // kDataResult
    uint32_t result;
};

struct SCbPathInfoA {
    uint32_t id;  // kDataPathInfo
    uint32_t flag;
    const char* name;  // last path element
    const char* objectPath;
    const char* topPath;
};

struct SCbCleanInfo {
    uint32_t id;  // kDataCleanInfo
    uint32_t method;
};

// The top-level file on disk the event belongs to, as the engine opened it:
// what a client acting on the file must find again.
struct SCbTopFileId {
    uint32_t id;  // kDataTopFileId
    uint32_t reserved;
    uint64_t dev;
    uint64_t ino;
};

// How far the read of a top-level file got (the read-progress event).
struct SCbReadProgress {
    uint32_t id;  // kDataReadProgress
    uint32_t reserved;
    uint64_t bytes;      // read from the file so far (zeros of holes read included)
    uint64_t elapsedMs;  // since the file's read began
    uint64_t size;       // the file's length
};

inline constexpr uint32_t kCbHandleTag = 0x4F584348;  // "OXCH"
inline constexpr uint32_t kCbDataTag = 0x4F584344;    // "OXCD"

struct SCbHandle {
    uint32_t tag = kCbHandleTag;
    const SSignature* signature = nullptr;  // null when nothing was detected
    uint32_t format = kFormatPlain;
};

struct SCbData {
    uint32_t tag = kCbDataTag;
    bool hasResult = false;
    bool hasClean = false;
    bool hasTopFile = false;
    bool hasProgress = false;
    SCbResult result{kDataResult, 0};
    SCbPathInfoA path{kDataPathInfo, kPathFlagFile, nullptr, nullptr, nullptr};
    SCbCleanInfo clean{kDataCleanInfo, 0};
    SCbTopFileId topFile{kDataTopFileId, 0, 0, 0};
    SCbReadProgress progress{kDataReadProgress, 0, 0, 0, 0};
};

}  // namespace oxa_mm
