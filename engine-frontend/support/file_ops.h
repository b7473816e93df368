#pragma once
// The file access layer: every file the support code touches goes through the
// current table of eighteen operations. At load it is the built-in table (the
// operating system); the module start may switch it, once, to an adapter that
// forwards to caller-supplied file functions.

#include <cstdint>

namespace oxa {

inline constexpr uint64_t kFileOpsBuiltin = 1;
inline constexpr uint64_t kFileOpsAdapter = 3;
inline constexpr uint64_t kFileOpsExternal = 2000;

inline constexpr uint32_t kFileTag = 143;

// Open flags.
inline constexpr uint32_t kOpenRead = 0x1;
inline constexpr uint32_t kOpenWrite = 0x2;
inline constexpr uint32_t kOpenReadWrite = 0x4;
inline constexpr uint32_t kOpenAppend = 0x8;
inline constexpr uint32_t kOpenCreate = 0x100;
inline constexpr uint32_t kOpenExclusive = 0x400;
inline constexpr uint32_t kOpenReadLock = 0x40000;

// Seek origins; any other value means the current position.
inline constexpr uint32_t kSeekStart = 0;
inline constexpr uint32_t kSeekEnd = 2;

// Path types.
inline constexpr uint64_t kPathOther = 0;
inline constexpr uint64_t kPathDirectory = 1;
inline constexpr uint64_t kPathRegular = 2;

// Attribute bits; they only ever add permissions.
inline constexpr uint32_t kAttrOwnerWrite = 0x1;
inline constexpr uint32_t kAttrOwnerRead = 0x2;
inline constexpr uint32_t kAttrOwnerReadWrite = 0x4;

struct FileTimes {
    int64_t changeTime;
    int64_t accessTime;
    int64_t modifyTime;
};

using FileHandle = void*;

struct FileOps {
    uint64_t kind;
    uint32_t (*open)(const char* path, uint32_t flags, FileHandle* out);
    uint32_t (*close)(FileHandle h);
    uint32_t (*read)(FileHandle h, void* buffer, uint32_t size, uint32_t* count);
    uint32_t (*write)(FileHandle h, const void* data, int length, uint32_t* count);
    uint32_t (*seek)(FileHandle h, int64_t offset, uint32_t origin, uint64_t* newPosition);
    uint32_t (*tell)(FileHandle h, uint64_t* position);
    uint32_t (*size)(FileHandle h, uint64_t* size);
    uint32_t (*truncate)(FileHandle h, int64_t length);
    uint32_t (*remove)(const char* path);
    uint32_t (*rename)(const char* from, const char* to);
    uint32_t (*setAttributes)(const char* path, uint32_t bits);
    uint32_t (*newStatus)(void** out);
    uint32_t (*status)(const char* path, void* buffer);
    uint32_t (*freeStatus)(void* buffer);
    uint32_t (*setModeFromStatus)(const char* path, void* buffer);
    uint32_t (*getType)(const char* path, uint64_t* type);
    uint32_t (*getTimes)(const char* path, FileTimes* out);
    uint32_t (*setTimes)(const char* path, const FileTimes* times);
};

// A caller-supplied table: the same operations, each given the caller's
// context first. Results are small numbers that the adapter maps.
struct ExternalFileOps {
    uint64_t kind;
    uint32_t (*open)(void* ctx, const char* path, uint32_t flags, FileHandle* out);
    uint32_t (*close)(void* ctx, FileHandle h);
    uint32_t (*read)(void* ctx, FileHandle h, void* buffer, uint32_t size, uint32_t* count);
    uint32_t (*write)(void* ctx, FileHandle h, const void* data, int length, uint32_t* count);
    uint32_t (*seek)(void* ctx, FileHandle h, int64_t offset, uint32_t origin, uint64_t* newPosition);
    uint32_t (*tell)(void* ctx, FileHandle h, uint64_t* position);
    uint32_t (*size)(void* ctx, FileHandle h, uint64_t* size);
    uint32_t (*truncate)(void* ctx, FileHandle h, int64_t length);
    uint32_t (*remove)(void* ctx, const char* path);
    uint32_t (*rename)(void* ctx, const char* from, const char* to);
    uint32_t (*setAttributes)(void* ctx, const char* path, uint32_t bits);
    uint32_t (*newStatus)(void* ctx, void** out);
    uint32_t (*status)(void* ctx, const char* path, void* buffer);
    uint32_t (*freeStatus)(void* ctx, void* buffer);
    uint32_t (*setModeFromStatus)(void* ctx, const char* path, void* buffer);
    uint32_t (*getType)(void* ctx, const char* path, uint64_t* type);
    uint32_t (*getTimes)(void* ctx, const char* path, FileTimes* out);
    uint32_t (*setTimes)(void* ctx, const char* path, const FileTimes* times);
};

uint32_t Fs_Open(const char* path, uint32_t flags, FileHandle* out);
uint32_t Fs_Close(FileHandle h);
uint32_t Fs_Read(FileHandle h, void* buffer, uint32_t size, uint32_t* count);
uint32_t Fs_Write(FileHandle h, const void* data, int length, uint32_t* count);
uint32_t Fs_Seek(FileHandle h, int64_t offset, uint32_t origin, uint64_t* newPosition);
uint32_t Fs_Tell(FileHandle h, uint64_t* position);
uint32_t Fs_Size(FileHandle h, uint64_t* size);
uint32_t Fs_Truncate(FileHandle h, int64_t length);
uint32_t Fs_Remove(const char* path);
uint32_t Fs_Rename(const char* from, const char* to);
uint32_t Fs_SetAttributes(const char* path, uint32_t bits);
uint32_t Fs_NewStatus(void** out);
uint32_t Fs_Status(const char* path, void* buffer);
uint32_t Fs_FreeStatus(void* buffer);
uint32_t Fs_SetModeFromStatus(const char* path, void* buffer);
uint32_t Fs_GetType(const char* path, uint64_t* type);
uint32_t Fs_GetTimes(const char* path, FileTimes* out);
uint32_t Fs_SetTimes(const char* path, const FileTimes* times);

// Installs the adapter for an external table of kind 2000; there is no way back.
uint32_t Fs_SetExternalIO(const ExternalFileOps* external);
// The adapter's translation of an external result.
uint32_t Fs_MapExternalResult(uint32_t external);
const FileOps* Fs_CurrentTable();

uint32_t Fs_GetCurrentDir(char* buffer, uint32_t size, uint32_t* needed);
uint32_t Fs_ChangeDir(const char* path);

}  // namespace oxa
