#pragma once
// MD5, byte-order access, width-specific arithmetic, byte patterns, version
// texts, size alignment and the path hash and name tag of the prefix index.

#include <cstdint>

#include "engine-frontend/include/oxa.h"

namespace oxa {

inline constexpr uint32_t kErrVersionText = 0x22100046;

struct STMd5Context {
    uint32_t countLow;  // bytes hashed, with carry into countHigh
    uint32_t countHigh;
    uint32_t state[4];
    uint8_t block[64];
};

void Md5_Init(STMd5Context* ctx);
void Md5_Update(STMd5Context* ctx, const void* data, uint32_t length);
void Md5_Final(STMd5Context* ctx, uint8_t digest[16]);
void Md5_ProcessBlock(uint32_t state[4], const uint8_t block[64]);

uint16_t Mem_ReadU16(const void* p);
uint32_t Mem_ReadU32(const void* p);
uint16_t Mem_ReadU16BE(const void* p);
uint32_t Mem_ReadU32BE(const void* p);
uint32_t Mem_WriteU16BE(void* buffer, uint16_t value);
uint32_t Mem_WriteU32BE(void* buffer, uint32_t value);

uint32_t Alu_Op8(int operation, uint32_t a, uint32_t b);
uint32_t Alu_Op16(int operation, uint32_t a, uint32_t b);
uint32_t Alu_Op32(int operation, uint32_t a, uint32_t b);

// pattern: a count byte n, then n (offset, value) pairs.
int Bytes_MatchAt(const uint8_t* data, int length, const uint8_t* pattern);

struct STDottedVersion {
    int32_t a, b, c, d;
};

uint32_t Version_ParseEngine(const char* text, STEngineVersion* out);
uint32_t Version_ParseDotted(const char* text, STDottedVersion* out);

uint64_t Size_AlignUp(uint64_t value, uint64_t unit);
uint64_t Size_AlignDown(uint64_t value, uint64_t unit);

uint32_t Path_Hash(const char* text, int length);
uint32_t Path_Tag4(const char* text);
uint32_t Path_LastComponentTag(const char* text, int length);

}  // namespace oxa
