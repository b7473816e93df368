// The engine's callback ids and records as a client reads them, laid out here
// on their own rather than taken from the engine's headers, so that a change
// of the engine's layout shows in the tests.
#pragma once

#include <cstdint>

namespace oxa_mm_test {

constexpr uint32_t kCbScanResult = 0, kCbCleanRequest = 1, kCbCleanResult = 3, kCbBeginEntry = 4, kCbEndEntry = 5,
                   kCbBeginDir = 6, kCbEndDir = 7, kCbReadProgress = 8;
constexpr uint32_t kDataResult = 0, kDataPathInfo = 4, kDataTopFileId = 12, kDataReadProgress = 20;
constexpr uint32_t kDefaultKey = 0x7FFFFFFF;
// A clean result's reason: the object lies inside an archive (and was not taken out).
constexpr uint32_t kReasonInsideArchive = 0x01000000;

struct SResultRec {
    uint32_t id;
    uint32_t result;
};
struct SPathRec {
    uint32_t id;
    uint32_t flag;
    const char* name;
    const char* objectPath;
    const char* topPath;
};
struct SCleanRec {
    uint32_t id;
    uint32_t method;
};
struct STopFileRec {
    uint32_t id;
    uint32_t reserved;
    uint64_t dev;
    uint64_t ino;
};
struct SProgressRec {
    uint32_t id;
    uint32_t reserved;
    uint64_t bytes;
    uint64_t elapsedMs;
    uint64_t size;
};

}  // namespace oxa_mm_test
