#pragma once
// The leveled logger of the engine support code. Level 5 is the init log, a
// file in /tmp shared by every process that loads liboxa_main; the other
// levels write to stdio streams chosen by the module start.

#include <cstdint>

namespace oxa {

inline constexpr int kLogLevelCount = 7;
inline constexpr int kLogLevelError = 4;
inline constexpr int kLogLevelInit = 5;
inline constexpr uint32_t kLogNoPrefix = 0x80000000u;
inline constexpr uint32_t kLogRestoreDefault = 0x40000000u;
inline constexpr int kInitLogModeOff = 0;
inline constexpr int kInitLogModePlain = 2;
inline constexpr int kInitLogModeScrambled = 1;
// A log bigger than this is moved to its backup when it is opened and held.
inline constexpr long kInitLogRotateBytes = 2097152;

void Log_Print(uint32_t levelWord, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Same arguments as Log_Print; writes nothing.
void Log_PrintNothing(uint32_t levelWord, const char* format, ...);
// Sets the sink (a FILE*) of a level; with kLogRestoreDefault the default sink
// is restored instead and, for level 5, sink (as an integer) becomes the mode.
void Log_SetSink(uint32_t levelWord, void* sink);
const char* Log_GetInitLogPath(int backup);
uint32_t Log_OpenInitLog();
void Log_CloseInitLog(int remove);
int Log_GetInitLogMode();
// "WARNING: (line:code)" at level 5, the line most checks write before they fail.
void Log_Warning(int line, int code);

// Moves the init log and its backup into dir (NULL: back to /tmp, or to the
// folder named by Q8_TEST_INIT_LOG_DIR in a test run). Tests use it to keep
// their files apart from the machine's shared log.
void Log_SetInitLogDir(const char* dir);

}  // namespace oxa
