// Files of the engine directory: the engine configuration and the signature data.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace oxa_mm {

inline constexpr const char* kConfigFileName = "oxa_mmgr.cfg";
inline constexpr const char* kDefaultSignatureFile = "oxa_sig.dat";
// The compiled form of the signature file NAME (signature_cache.h) is kept in NAME + this.
inline constexpr const char* kPatternCacheSuffix = ".cache";
inline constexpr size_t kMaxConfigFileBytes = 64 * 1024;
// Upper bound of the test delay and processor burn, so a typo cannot hang a
// scan for days.
inline constexpr uint32_t kMaxScanDelayMs = 60 * 1000;
inline constexpr uint32_t kMaxTestListingBytes = 1u << 30;
// read_ahead_threads: "auto" and the most that can be set.
inline constexpr uint32_t kAutoReadAheadThreads = 0xFFFFFFFFu;
inline constexpr uint32_t kMaxReadAheadThreads = 16;

enum class EFileRead { kOk, kMissing, kRefused, kTooLarge, kIoError };

// Version and date from the header of a packed file.
struct SPackedHeader {
    bool packed = false;
    uint16_t version[4] = {};  // w0..w3
    uint32_t build = 0;
    int32_t date[4] = {};  // year, month, day, number
};

// The bytes of an engine file: mapped from the file (never copied) until it is
// unpacked, then held in memory of its own.
class CEngineFileText {
public:
    CEngineFileText() = default;
    ~CEngineFileText() { Reset(); }
    CEngineFileText(const CEngineFileText&) = delete;
    CEngineFileText& operator=(const CEngineFileText&) = delete;

    std::string_view View() const { return {m_data, m_size}; }
    // Engine files come as plain text or packed by scdtool (a checksummed
    // 128-byte header and a scrambled body). A packed file is turned into its
    // text; false, with why, when its header is damaged or its body is not the
    // whole text it was packed with (cut short, lengthened or changed).
    bool Unpack(SPackedHeader& header, std::string* why = nullptr);
    void Reset();

private:
    friend bool MapEngineFd(int fd, size_t size, CEngineFileText& out);
    void* m_map = nullptr;
    size_t m_mapSize = 0;
    std::unique_ptr<char[]> m_own;
    const char* m_data = nullptr;
    size_t m_size = 0;
};

// Opens a regular file of the engine directory (dirfd: the directory, held
// open). Symbolic links, other file types, and files or an engine directory
// that the process may not trust (common/trusted_file.h: writable by group or
// others, or not root's) are refused; *why then says which and why.
EFileRead OpenEngineFile(const std::string& dir, const std::string& name, size_t maxBytes, q8::UniqueFd& dirfd,
                         q8::UniqueFd& fd, struct stat& st, std::string* why = nullptr);
// Why a file of the engine directory was not read, for the init log, when
// there is no reason of its own (the why of the calls here).
const char* EngineFileRefusal(EFileRead read);
// Maps the opened file (size bytes) whole; false when it cannot be mapped.
bool MapEngineFd(int fd, size_t size, CEngineFileText& out);
// OpenEngineFile and MapEngineFd in one.
EFileRead MapEngineFile(const std::string& dir, const std::string& name, size_t maxBytes, CEngineFileText& out,
                        std::string* why = nullptr);
// The same, copied into out (for small files).
EFileRead ReadEngineFile(const std::string& dir, const std::string& name, size_t maxBytes, std::string& out,
                         std::string* why = nullptr);

// CEngineFileText::Unpack for the bytes of a file read into a string (the
// configuration): a packed file is turned into its text in place.
bool UnpackEngineFile(std::string& content, SPackedHeader& header);

// A line of an engine file text that the engine passes over (a data file's
// line that Load skips, a configuration line that sets nothing).
struct SSkippedLine {
    size_t lineNo = 0;      // counted from 1
    std::string_view text;  // the line without its line end
    const char* why = "";
};

// The text of an engine file as an update checks it before it goes in: a
// packed file whose header is intact and whose body is still the whole text
// it was packed from (scdtool derives the header's scramble table from the
// text), or plain text. False with why otherwise; header gets the version and
// date of a packed file.
bool ReadWholeEngineText(std::string_view content, std::string& text, SPackedHeader& header, std::string& why);

struct SEngineConfig {
    std::string signatureFile = kDefaultSignatureFile;
    // The configuration names the signature data (signature_file): then the
    // engine does not run without it. Without the key the default file is
    // taken when it is there, and the built-in detection alone when not.
    bool signatureFileNamed = false;
    uint32_t scanDelayMs = 0;  // test only: pause before each top-level file is read
    uint32_t scanBurnMs = 0;   // test only: processor time spent on each top-level file
    // test only: pause between the walk's open of a folder or file and its
    // begin event, so that a test can change the tree at that moment
    uint32_t openDelayMs = 0;
    // Test only: the walk's bound on the bytes of folder listings it holds
    // (scan_engine.h's kMaxListingBytes when 0), so that a test can make a
    // folder's listing come in many batches.
    uint32_t listingBytes = 0;
    // Test only: the bound on the archive records read-ahead helpers hold for
    // the walk in place of read_ahead.h's kMaxReadAheadRecordBytes (0: that).
    uint32_t readAheadRecordBytes = 0;
    // Helper threads that read files ahead of a directory walk; "auto" (the
    // default) leaves one processor of those available to the walk, at most 3 helpers.
    uint32_t readAheadThreads = kAutoReadAheadThreads;
    // Test only: the stage of a clean in place (1 to 7, clean_journal.h) at
    // which the process kills itself, and the one at which it stops itself
    // until it is sent SIGCONT; 0 never.
    uint32_t testCleanKillStage = 0;
    uint32_t testCleanStopStage = 0;
};

// Parses the configuration text: "key = value" lines, '#' or ';' comments and
// "[section]" headers (sections only group keys; later lines win).
// Keys: signature_file (a plain file name in the engine directory),
// read_ahead_threads ("auto" or 0 to 16), test_scan_delay_ms,
// test_scan_burn_ms, test_open_delay_ms, test_listing_bytes and
// test_read_ahead_record_bytes (0 to 1 GiB),
// test_clean_kill_stage and test_clean_stop_stage (0 to 7).
// Unknown keys are ignored.
bool ParseEngineConfig(const std::string& text, SEngineConfig& config, std::string* error);

// Every line of a configuration text that ParseEngineConfig passes over without
// a setting: neither empty, a comment, a section header nor "key = value" with
// a key. (A line of a key it does not know is none of these: a later engine
// may know it.)
std::vector<SSkippedLine> CheckConfigText(std::string_view text);

}  // namespace oxa_mm
