#pragma once
// Record format of the engine front-end's init log ("/tmp/q8init2.log"), shared
// by the writer inside liboxa_main and by readers such as q8logcat.
//
// A scrambled init log is a sequence of records: a 4-byte little-endian length
// n, then n scrambled bytes of one text line without its line feed. The plain
// log ("/tmp/q8init.log") is ordinary text and needs no decoding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace oxa {

inline constexpr char kInitLogScrambledPath[] = "/tmp/q8init2.log";
inline constexpr char kInitLogScrambledBackup[] = "/tmp/q8init2.bak";
inline constexpr char kInitLogPlainPath[] = "/tmp/q8init.log";
inline constexpr char kInitLogPlainBackup[] = "/tmp/q8init.bak";

// A line is built in a buffer of this size, so no record is longer.
inline constexpr size_t kInitLogLineMax = 10240;

// Each record is scrambled on its own, from the same starting key.
void InitLog_Scramble(const uint8_t* in, size_t n, uint8_t* out);
void InitLog_Unscramble(const uint8_t* in, size_t n, uint8_t* out);

enum class InitLogDecode {
    kOk,         // every byte belonged to a whole record
    kTruncated,  // the data ends inside a record (a writer may still be appending)
    kOversized,  // a length field above kInitLogLineMax: not an init log, or damaged
};

// Appends the text of every whole record to lines; *consumed (if given) is the
// number of bytes of whole records read before decoding stopped.
InitLogDecode InitLog_DecodeRecords(std::span<const uint8_t> data, std::vector<std::string>* lines,
                                    size_t* consumed = nullptr);

}  // namespace oxa
