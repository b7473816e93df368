// Files of the engine directory: the engine configuration and the signature data.
#pragma once

#include <cstdint>
#include <string>

namespace oxa_mm {

inline constexpr const char* kConfigFileName = "oxa_mmgr.cfg";
inline constexpr const char* kDefaultSignatureFile = "oxa_sig.dat";
// The compiled byte patterns of the signature file NAME are cached in NAME + this.
inline constexpr const char* kPatternCacheSuffix = ".cache";
inline constexpr size_t kMaxConfigFileBytes = 64 * 1024;
// Upper bound of the test delay and processor burn, so a typo cannot hang a
// scan for days.
inline constexpr uint32_t kMaxScanDelayMs = 60 * 1000;
// read_ahead_threads: "auto" and the most that can be set.
inline constexpr uint32_t kAutoReadAheadThreads = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxReadAheadThreads = 16;

enum class EFileRead { kOk, kMissing, kRefused, kTooLarge, kIoError };

// Reads a regular file of the engine directory whole. Symbolic links, other
// file types and files that group or others may write are refused.
EFileRead ReadEngineFile(const std::string& dir, const std::string& name, size_t maxBytes, std::string& out);

// Version and date from the header of a packed file.
struct SPackedHeader {
    bool packed = false;
    uint16_t version[4] = {};  // w0..w3
    uint32_t build = 0;
    int32_t date[4] = {};  // year, month, day, number
};

// Engine files come as plain text or packed by scdtool (a checksummed 128-byte
// header and a scrambled body). A packed file is turned into its text in place;
// false when its header is damaged.
bool UnpackEngineFile(std::string& content, SPackedHeader& header);

struct SEngineConfig {
    std::string signatureFile = kDefaultSignatureFile;
    uint32_t scanDelayMs = 0;  // test only: pause before each top-level file is read
    uint32_t scanBurnMs = 0;   // test only: processor time spent on each top-level file
    // Helper threads that read files ahead of a directory walk; "auto" (the
    // default) leaves one processor of those available to the walk, at most 3 helpers.
    uint32_t readAheadThreads = kAutoReadAheadThreads;
    // Test only: the stage of a clean in place (1 to 4, clean_journal.h) at
    // which the process kills itself; 0 never.
    uint32_t testCleanKillStage = 0;
};

// Parses the configuration text: "key = value" lines, '#' or ';' comments and
// "[section]" headers (sections only group keys; later lines win).
// Keys: signature_file (a plain file name in the engine directory),
// read_ahead_threads ("auto" or 0 to 16), test_scan_delay_ms,
// test_scan_burn_ms and test_clean_kill_stage (0 to 4). Unknown keys are ignored.
bool ParseEngineConfig(const std::string& text, SEngineConfig& config, std::string* error);

}  // namespace oxa_mm
