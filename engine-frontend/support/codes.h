#pragma once
// Result codes used inside the engine front-end's support code. They never
// leave the library through an export; Result_ToProgram translates them.

#include <cstdint>

namespace oxa {

inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kErrFailed = 0x22100001;
inline constexpr uint32_t kErrBadObject = 0x22100002;
inline constexpr uint32_t kErrInvalidArg = 0x22100003;
inline constexpr uint32_t kErrNoMemory = 0x22100004;
inline constexpr uint32_t kErrNotRegular = 0x22100005;
inline constexpr uint32_t kErrRead = 0x22100006;
inline constexpr uint32_t kErrWrite = 0x22100007;
inline constexpr uint32_t kErrSeek = 0x22100008;
inline constexpr uint32_t kErrNotFound = 0x22100009;
inline constexpr uint32_t kErrInitLogOpen = 0x2210000B;
inline constexpr uint32_t kErrKeyNotFound = 0x22100015;
inline constexpr uint32_t kErrHeaderChecksum = 0x22100016;
inline constexpr uint32_t kErrShortBuffer = 0x22100019;
inline constexpr uint32_t kErrNotSupported = 0x2210001C;
inline constexpr uint32_t kErrShortHeader = 0x2210001D;
inline constexpr uint32_t kErrAlreadyStarted = 0x2210001E;
inline constexpr uint32_t kErrGetCwd = 0x2210002C;
inline constexpr uint32_t kErrChdir = 0x2210002D;
inline constexpr uint32_t kErrExternal6 = 0x2210002E;
inline constexpr uint32_t kErrClose = 0x22100030;
inline constexpr uint32_t kErrRemove = 0x22100031;
inline constexpr uint32_t kErrRename = 0x22100032;
inline constexpr uint32_t kErrSetAttr = 0x22100033;
inline constexpr uint32_t kErrStatus = 0x22100034;
inline constexpr uint32_t kErrExternal18 = 0x22100035;
inline constexpr uint32_t kErrPathType = 0x22100036;
inline constexpr uint32_t kErrGetTimes = 0x22100037;
inline constexpr uint32_t kErrSetTimes = 0x22100038;
inline constexpr uint32_t kErrTell = 0x2210003B;
inline constexpr uint32_t kErrSize = 0x2210003C;
inline constexpr uint32_t kErrTruncate = 0x2210003D;
inline constexpr uint32_t kErrEndOfFile = 0x22100041;
inline constexpr uint32_t kErrLineTooLong = 0x22100042;
inline constexpr uint32_t kErrBufferTooSmall = 0x22100043;
inline constexpr uint32_t kErrUnload = 0x22100049;
inline constexpr uint32_t kErrSymbol = 0x2210004A;
inline constexpr uint32_t kErrLoad = 0x2210004B;
inline constexpr uint32_t kErrConversion = 0x2210004C;
inline constexpr uint32_t kErrSeekArg = 0x2210004D;
inline constexpr uint32_t kErrExists = 0x2210005A;
inline constexpr uint32_t kErrKeyDelete = 0x22101002;
inline constexpr uint32_t kErrForeignBlock = 0x22101009;
inline constexpr uint32_t kErrPlatform = 0x24100000;

// The program-visible codes that the support code itself produces.
inline constexpr uint32_t kProgAlreadyInitialized = 0x32100001;
inline constexpr uint32_t kProgNotInitialized = 0x32100002;
inline constexpr uint32_t kProgInvalidParam = 0x32100003;

// Numbers written into "WARNING: (%d:%d)" lines: the codes above in decimal.
inline constexpr int kWarnInvalidArg = 571473923;      // 0x22100003
inline constexpr int kWarnNoMemory = 571473924;        // 0x22100004
inline constexpr int kWarnAlreadyStarted = 571473950;  // 0x2210001E
inline constexpr int kWarnAlreadyInit = 839909377;     // 0x32100001
inline constexpr int kWarnNotInit = 839909378;         // 0x32100002
inline constexpr int kWarnInvalidParam = 839909379;    // 0x32100003

// Translation of an internal code to the code a program would see.
uint32_t Result_ToProgram(uint32_t code);

}  // namespace oxa
