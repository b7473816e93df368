// External file table handed in through OxaGfsSetExternalIO: a 64-bit kind word
// (kExternalIoKind) and eighteen operations, each taking the caller's context
// first. With option bit OPTION_BIT_USE_EIO set, the engine reads the contents of
// top-level files through it (context: pointer option kPointerEioContext).
#pragma once

#include <cstdint>

#include "platform/oxa_mmgr/byte_source.h"

namespace oxa_mm {

inline constexpr uint64_t kExternalIoKind = 2000;

struct SExternalIo {
    uint64_t kind;
    uint32_t (*open)(void* ctx, const char* path, uint32_t flags, void** handle);
    uint32_t (*close)(void* ctx, void* handle);
    uint32_t (*read)(void* ctx, void* handle, void* buffer, uint32_t size, uint32_t* count);
    void* write;
    uint32_t (*seek)(void* ctx, void* handle, int64_t offset, uint32_t origin, uint64_t* position);
    void* tell;
    uint32_t (*size)(void* ctx, void* handle, uint64_t* size);
    void* rest[11];  // truncate .. set times: not used by the engine
};

// External results 0 and 5 mean success.
inline bool ExternalOk(uint32_t r) { return r == 0 || r == 5; }
inline constexpr uint32_t kExternalOpenRead = 0x1;

// Reads an open external handle; the caller closes it.
class CEioSource final : public CByteSource {
public:
    CEioSource(const SExternalIo& io, void* ctx, void* handle, uint64_t size) : m_io(io), m_ctx(ctx), m_handle(handle), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override;

private:
    const SExternalIo& m_io;
    void* m_ctx;
    void* m_handle;
    uint64_t m_size;
};

}  // namespace oxa_mm
