/*
 * Handles the start, stop and thread events of an engine module and turns its configuration files
 * into option values and log streams. At module start, ModuleMain sets the init-log mode, installs
 * any external file table and calls ModuleOptions_Start, which builds the mutex, per-thread data
 * and option store, applies defaults, then reads each configuration file's [common] and [unix]
 * sections through the kKeys table. Only after that are the normal and error streams opened from
 * the options, prepared for the network module and bound to log levels 0 to 4. Module stop
 * reverses this, and thread events fill or release each thread's slot holding the global scope.
 */
#include "engine-frontend/support/module_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "engine-frontend/support/checksum.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/file_ops.h"
#include "engine-frontend/support/log.h"
#include "engine-frontend/support/netmod.h"
#include "engine-frontend/support/options.h"
#include "engine-frontend/support/scope.h"
#include "engine-frontend/support/text.h"

namespace oxa {

namespace {

// The same code in the two types its users take: an int for Log_Warning, a uint32_t for the return
// value.
constexpr int kWarnNoThreadData = 571473951;  // 0x2210001F
constexpr uint32_t kErrNoThreadData = 0x2210001F;

// The streams chosen at start; the start and stop run while no other thread
// uses the module.
FILE* g_normal = nullptr;
// May be the same stream as g_normal when LOG_ERROR is "&1", which is why module stop compares the
// two before closing.
FILE* g_error = nullptr;
// Log keys may name a file only while every configuration file read so far
// belongs to root: otherwise another user could make root write anywhere.
bool g_configTrusted = true;

enum class Reader { kInt, kFlag, kText };
// One configuration key, the reader that parses it and the option id that reader passes to its
// setter; ids are only unique per setter, so kInt 1, kText 1 and kFlag 1 are different options.
struct KeyRow {
    const char* key;
    Reader reader;
    uint32_t id;
};

// Read in table order, stopping at the first failure. Both SCANSTDMACRO and SCAN_USER_MACRO write
// flag 16, so when a section has both, SCAN_USER_MACRO, the later row, wins.
const KeyRow kKeys[] = {
    {"OPTION_INT_MAX_RECURSIVE_DIRECTORY", Reader::kInt, 19},
    {"OPTION_INT_MAX_RECURSIVE_ARCHIVE", Reader::kInt, 0},
    {"OPTION_INT_MAX_RECURSIVE_TOTAL", Reader::kInt, 1},
    {"OPTION_INT_MAX_REPEAT_CLEAN", Reader::kInt, 2},
    {"OPTION_INT_UNPACK_MEMORY_BYTES", Reader::kInt, 4},
    {"OPTION_INT_MESSAGE_LOCALE", Reader::kInt, 5},
    {"OPTION_INT_MAX_FILE_SIZE_IN_ARCHIVE", Reader::kInt, 11},
    {"OPTION_INT_MAX_FILE_COUNT_IN_ARCHIVE", Reader::kInt, 12},
    {"OPTION_INT_MIN_WRITE_SIZE_FOR_CALLBACK_BYTES", Reader::kInt, 6},
    {"OPTION_INT_MAX_MEM_TEMP_LIMIT_BYTES", Reader::kInt, 7},
    {"OPTION_INT_NET_QUERY_TIMEOUT_MSEC", Reader::kInt, 15},
    {"OPTION_INT_NET_QUERY_HEURISTIC_LEVEL", Reader::kInt, 17},
    {"OPTION_INT_NET_QUERY_UNPACK_LEVEL", Reader::kInt, 18},
    {"OPTION_INT_STABLE_TRANSITION_DAY", Reader::kFlag, 21},
    {"OPTION_STRING_EXTS_INCLUDE", Reader::kText, 9},
    {"OPTION_STRING_EXTS_PROGRAM", Reader::kText, 1},
    {"OPTION_STRING_EXTS_MACRO", Reader::kText, 2},
    {"OPTION_STRING_EXTS_SCRIPT", Reader::kText, 3},
    {"OPTION_STRING_EXTS_EXCLUDE", Reader::kText, 8},
    {"OPTION_STRING_EXTS_ARCHIVE", Reader::kText, 6},
    {"OPTION_STRING_LOG_NORMAL", Reader::kText, 10},
    {"OPTION_STRING_LOG_ERROR", Reader::kText, 11},
    {"OPTION_BIT_SCANSTDMACRO", Reader::kFlag, 16},
    {"OPTION_BIT_RECEIVE_ALL_RESULT", Reader::kFlag, 1},
    {"OPTION_BIT_SYSTEM_PROTECTION", Reader::kFlag, 3},
    {"OPTION_BIT_SCAN_USER_MACRO", Reader::kFlag, 16},
    {"OPTION_BIT_SCAN_TYPE_MALICIOUS", Reader::kFlag, 10},
    {"OPTION_BIT_SCAN_TYPE_HARMFUL", Reader::kFlag, 11},
    {"OPTION_BIT_SCAN_TYPE_SPYWARE", Reader::kFlag, 12},
    {"OPTION_BIT_SCAN_DIRECTORY", Reader::kFlag, 49},
    {"OPTION_BIT_DETECT_SUSPICIOUS_SPYWARE", Reader::kFlag, 53},
    {"OPTION_BIT_CLEAN_ARCHIVE", Reader::kFlag, 58},
    {"OPTION_BIT_USE_NETWORK_QUERY", Reader::kFlag, 54},
    {"OPTION_BIT_USE_OS_TEMP_FILE", Reader::kFlag, 55},
    {"OPTION_BIT_FAST_ARCHIVE_UPDATE", Reader::kFlag, 59},
    {"OPTION_BIT_REPORT_PROTECTED_PATH", Reader::kFlag, 60},
};

// A key's value; kErrKeyNotFound when absent.
uint32_t Lookup(const PropFile* pf, const char* section, const char* key, const char** value) {
    char* v = nullptr;
    // On success v may still be null; the readers treat that as an empty value, or pass it on
    // unchanged for text.
    const uint32_t rc = Prop_GetValue(pf, section, key, &v);
    *value = v;
    return rc;
}

// Returns nullptr when the configuration is untrusted or the open fails, which leaves that log
// level without a stream. O_NOFOLLOW makes a symbolic link as the last path part fail rather than
// redirect the write, and a new file gets mode 0600.
FILE* OpenLogFile(const char* path) {
    if (!g_configTrusted) {
        Log_Print(kLogLevelInit, "Log file %s ignored: the configuration is not owned by root\n", path);
        return nullptr;
    }
    const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "a+");
    // The descriptor has no owner if fdopen fails, so it is closed here.
    if (f == nullptr) {
        (void)::close(fd);
    }
    return f;
}

// Standard streams belong to the process and are never closed at module stop.
bool IsStd(FILE* f) { return f == stdout || f == stderr; }

}  // namespace

// A missing key returns kOk so the default set earlier stays; any other lookup error is passed up
// and ends the section read.
uint32_t OptionKey_ReadInt(const PropFile* pf, const char* section, uint32_t id, const char* key) {
    const char* value = nullptr;
    const uint32_t rc = Lookup(pf, section, key, &value);
    if (rc != kOk) {
        return rc == kErrKeyNotFound ? kOk : rc;
    }
    return VntOption_SetInt(nullptr, id, Text_ToInt(value != nullptr ? value : ""));
}

uint32_t OptionKey_ReadFlag(const PropFile* pf, const char* section, uint32_t id, const char* key) {
    const char* value = nullptr;
    const uint32_t rc = Lookup(pf, section, key, &value);
    if (rc != kOk) {
        return rc == kErrKeyNotFound ? kOk : rc;
    }
    const char* v = value != nullptr ? value : "";
    // On when the number is nonzero or the text is "TRUE" in any case, so "true" and "True" both
    // turn the bit on.
    const bool on = Text_ToInt(v) != 0 || Str_CompareNoCase(v, "TRUE") == 0;
    return VntOption_SetBit(nullptr, id, on ? 1 : 0);
}

uint32_t OptionKey_ReadText(const PropFile* pf, const char* section, uint32_t id, const char* key) {
    const char* value = nullptr;
    const uint32_t rc = Lookup(pf, section, key, &value);
    if (rc != kOk) {
        return rc == kErrKeyNotFound ? kOk : rc;
    }
    return VntOption_SetStringA(nullptr, id, value);
}

// Keys absent from the section are skipped; the first reader error returns at once and the
// remaining rows are not read.
uint32_t Options_ReadSection(const PropFile* pf, const char* section) {
    for (const KeyRow& row : kKeys) {
        uint32_t rc;
        switch (row.reader) {
            case Reader::kInt: rc = OptionKey_ReadInt(pf, section, row.id, row.key); break;
            case Reader::kFlag: rc = OptionKey_ReadFlag(pf, section, row.id, row.key); break;
            default: rc = OptionKey_ReadText(pf, section, row.id, row.key); break;
        }
        if (rc != kOk) {
            return rc;
        }
    }
    return kOk;
}

// Sets the temp path first and then each default; rc is checked before every next set, so the
// first failure is returned. A failure in the last integer is caught at the first flag's check.
uint32_t Options_SetDefaults() {
    struct IntDefault {
        uint32_t id;
        int32_t value;
    };
    static const IntDefault kInts[] = {{2, 500},       {3, 10},     {0, -1},       {11, 104857600}, {12, 1000},
                                       {1, 100},       {19, -1},    {5, 1},        {4, 1048576},    {7, 10485760},
                                       {6, 1048576},   {16, 80},    {15, 5000},    {17, 2},         {18, 1}};
    static const IntDefault kFlags[] = {{4, 1},  {49, 1}, {10, 1}, {53, 0}, {58, 1},
                                        {54, 0}, {55, 1}, {59, 0}, {60, 0}};
    uint32_t rc = VntOption_SetStringA(nullptr, OPTION_STRING_TEMP_PATH, "/tmp");
    for (const auto& d : kInts) {
        if (rc != kOk) {
            return rc;
        }
        rc = VntOption_SetInt(nullptr, d.id, d.value);
    }
    for (const auto& d : kFlags) {
        if (rc != kOk) {
            return rc;
        }
        rc = VntOption_SetBit(nullptr, d.id, static_cast<uint32_t>(d.value));
    }
    return rc;
}

// Each part is torn down only if present, so it can undo a start that stopped halfway; the global
// pointer is cleared before each destroy. Always returns kOk.
uint32_t ModuleOptions_Stop() {
    VntScope* global = VntScope_Global();
    if (global->store != nullptr) {
        (void)VntOption_Destroy(global->store);
        global->store = nullptr;
    }
    if (Ptd* ptd = VntScope_Ptd(); ptd != nullptr) {
        VntScope_SetPtd(nullptr);
        (void)Ptd_Destroy(ptd);
    }
    if (Mutex* m = VntScope_Mutex(); m != nullptr) {
        VntScope_SetMutex(nullptr);
        (void)Mutex_Destroy(m);
    }
    return kOk;
}

// A non-null per-thread data object marks a started module, so a second start fails with
// kErrAlreadyStarted. Any failure after the mutex exists calls ModuleOptions_Stop to undo what was
// built. The records argument is not used.
uint32_t ModuleOptions_Start(const STModuleFileList* files, STOptionRecord**) {
    if (files == nullptr) {
        Log_Warning(67, kWarnInvalidArg);
        return kErrInvalidArg;
    }
    if (VntScope_Ptd() != nullptr) {
        Log_Warning(72, kWarnAlreadyStarted);
        return kErrAlreadyStarted;
    }
    Mutex* m = nullptr;
    if (Mutex_Create(&m) != kOk) {
        return kErrNoMemory;
    }
    VntScope_SetMutex(m);
    Ptd* ptd = Ptd_Create(sizeof(VntScope*));
    if (ptd == nullptr) {
        Log_Warning(86, kWarnNoMemory);
        (void)ModuleOptions_Stop();
        return kErrNoMemory;
    }
    VntScope_SetPtd(ptd);
    VntScope* global = VntScope_Global();
    VntOption* store = nullptr;
    uint32_t rc = VntOption_Create(&store);
    if (rc != kOk) {
        (void)ModuleOptions_Stop();
        return rc;
    }
    global->store = store;
    std::memset(global->handlers, 0, sizeof global->handlers);
    std::memset(global->contexts, 0, sizeof global->contexts);
    (void)Options_SetDefaults();  // a failed default does not stop the start

    // Reset at every start, because an earlier start may have left it false.
    g_configTrusted = true;
    for (int i = 0; i < files->count; ++i) {
        const STModuleFileEntry& e = files->entries[i];
        // Ids of 0x10000 and above are not configuration files (the network module's entry is
        // one), so they are skipped here.
        if (e.id >= kModuleFileConfigLimit || e.path == nullptr) {
            continue;
        }
        Log_Print(kLogLevelError, "config file : %s\n", e.path);
        struct stat st {};
        // Trust is lost if stat fails, the owner is not root, or group or others may write. Once
        // false it stays false, so a later root-owned file does not restore it.
        if (::stat(e.path, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            g_configTrusted = false;
        }
        PropFile* pf = nullptr;
        // A file that cannot be opened aborts the whole start and tears it down.
        rc = Prop_Open(e.path, kPropScdFlags, &pf);
        if (rc != kOk) {
            Log_Print(kLogLevelInit, "Option Error(%u): %s\n", rc, e.path);
            (void)ModuleOptions_Stop();
            return rc;
        }
        // [unix] after [common]: a key in [unix] overrides the same key in [common].
        rc = Options_ReadSection(pf, "common");
        if (rc == kOk) {
            rc = Options_ReadSection(pf, "unix");
        }
        (void)Prop_Close(pf);
        if (rc != kOk) {
            (void)ModuleOptions_Stop();
            return rc;
        }
    }
    return kOk;
}

// Requires a module start; Ptd_Get gives this thread's slot, sized at start for one VntScope*,
// into which the global scope is written.
uint32_t ModuleOptions_ThreadStart() {
    Ptd* ptd = VntScope_Ptd();
    if (ptd == nullptr) {
        Log_Warning(212, kWarnNoThreadData);
        return kErrNoThreadData;
    }
    auto** slot = static_cast<VntScope**>(Ptd_Get(ptd));
    if (slot == nullptr) {
        Log_Warning(220, kWarnNoMemory);
        return kErrNoMemory;
    }
    *slot = VntScope_Global();
    return kOk;
}

uint32_t ModuleOptions_ThreadStop() {
    Ptd* ptd = VntScope_Ptd();
    if (ptd == nullptr) {
        Log_Warning(240, kWarnNoThreadData);
        return kErrNoThreadData;
    }
    return Ptd_Release(ptd);
}

// The first call, with no buffer, only asks for the length; a length of 0 means no stream. "&1"
// reuses other, "stdout" and "stderr" pick those streams, "null" gives none, and any other text is
// a file path. For example, LOG_NORMAL "stdout" and LOG_ERROR "&1" send both streams to stdout.
FILE* LogStream_Open(uint32_t textId, FILE* other) {
    uint32_t len = 0;
    if (VntScope_GetStringA(kChainGlobal, textId, nullptr, 0, &len) != kOk || len == 0) {
        return nullptr;
    }
    auto* value = static_cast<char*>(Mem_Alloc(static_cast<int>(len) + 1));
    if (value == nullptr) {
        return nullptr;
    }
    FILE* stream = nullptr;
    if (VntScope_GetStringA(kChainGlobal, textId, value, len + 1, &len) == kOk) {
        if (Str_Compare(value, "&1") == 0) {
            stream = other;
        } else if (Str_Compare(value, "stdout") == 0) {
            stream = stdout;
        } else if (Str_Compare(value, "stderr") == 0) {
            stream = stderr;
        } else if (Str_Compare(value, "null") != 0) {
            stream = OpenLogFile(value);
        }
    }
    Mem_Free(value);
    return stream;
}

uint32_t ModuleMain(void*, uint32_t reason, const STModuleFileList* files, STOptionRecord** records) {
    switch (reason) {
        case MODULE_MAIN_REASON_MODULE_START: {
            STOptionRecord* io = OptionRecord_Find(records, OXA_RECORD_FILE_IO);
            const STOptionRecord* mode = OptionRecord_Find(records, OXA_RECORD_INITLOG);
            const STOptionRecord* wide = OptionRecord_Find(records, OXA_RECORD_SIGTEMP_W);
            // Looked up only when no wide record exists, so the wide path wins when both are
            // given.
            const STOptionRecord* narrow = wide == nullptr ? OptionRecord_Find(records, OXA_RECORD_SIGTEMP) : nullptr;
            if (mode != nullptr) {
                // The mode travels in the sink argument as an integer, as the level-5 restore of
                // Log_SetSink expects.
                Log_SetSink(kLogRestoreDefault | kLogLevelInit,
                            reinterpret_cast<void*>(static_cast<intptr_t>(mode->value)));
            }
            uint32_t rc = kOk;
            if (io != nullptr) {
                // The record is the whole external table: its id is the table's kind word.
                rc = Fs_SetExternalIO(reinterpret_cast<const ExternalFileOps*>(io));
                if (rc != kOk) {
                    return rc;
                }
            }
            rc = ModuleOptions_Start(files, records);
            if (rc != kOk) {
                return rc;
            }
            // Opened after the options start because the paths are option values and OpenLogFile
            // needs the trust result; normal comes before error so "&1" can name it.
            g_normal = LogStream_Open(OPTION_STRING_LOG_NORMAL, nullptr);
            g_error = LogStream_Open(OPTION_STRING_LOG_ERROR, g_normal);
            // Levels 0 to 2 use the normal stream and 3 and 4 the error stream; level 5, the init
            // log, is left alone.
            for (uint32_t level = 0; level <= 2; ++level) {
                Log_SetSink(level, g_normal);
            }
            Log_SetSink(3, g_error);
            Log_SetSink(4, g_error);
            rc = NetMod_Prepare(files);
            if (rc != kOk) {
                return rc;
            }
            // The result of this set is what the start returns and logs.
            if (wide != nullptr) {
                rc = VntOption_SetStringW(nullptr, OPTION_STRING_SIGTEMP_PATH,
                                          reinterpret_cast<const STOptionWideTextRecord*>(wide)->text);
            } else if (narrow != nullptr) {
                rc = VntOption_SetStringA(nullptr, OPTION_STRING_SIGTEMP_PATH,
                                          reinterpret_cast<const STOptionTextRecord*>(narrow)->text);
            }
            Log_Print(1, "ModuleMain MODULE_MAIN_REASON_MODULE_START result[%d]\n", static_cast<int>(rc));
            return rc;
        }
        case MODULE_MAIN_REASON_MODULE_STOP: {
            // The network module is shut down first; its result is what the stop returns, and the
            // options stop result is ignored.
            const uint32_t rc = NetMod_Shutdown();
            (void)ModuleOptions_Stop();
            // Default sinks are restored before the streams close, so no level is left writing to
            // a closed FILE.
            for (uint32_t level = 0; level <= 4; ++level) {
                Log_SetSink(kLogRestoreDefault | level, nullptr);
            }
            // Skipped when the error stream is the normal one, so a stream shared through "&1" is
            // closed only once, below.
            if (g_error != nullptr && g_error != g_normal && !IsStd(g_error)) {
                (void)std::fclose(g_error);
            }
            if (g_normal != nullptr && !IsStd(g_normal)) {
                (void)std::fclose(g_normal);
            }
            g_error = g_normal = nullptr;
            return rc;
        }
        case MODULE_MAIN_REASON_THREAD_START:
            return ModuleOptions_ThreadStart();
        // A thread stop always reports kOk, whatever the release returned.
        case MODULE_MAIN_REASON_THREAD_STOP:
            (void)ModuleOptions_ThreadStop();
            return kOk;
        // Any other reason is accepted and does nothing.
        default:
            return kOk;
    }
}

}  // namespace oxa
