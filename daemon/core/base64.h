#pragma once
// Base64 (standard alphabet, '=' padding, no line breaks) for event-log
// arguments handed to the endpoint platform.

#include <cstddef>
#include <cstdint>

// Result of Base64Encode when the output cannot hold the whole text.
constexpr uint32_t BASE64_ENCODE_NO_ROOM = 0xFFFFFFFFu;

// Result codes of Base64Decode.
constexpr int BASE64_DECODE_BAD_LENGTH = -1;
constexpr int BASE64_DECODE_NO_ROOM = -2;

// Writes the Base64 text of nSourceLen bytes of pSource into szOutput and
// returns its length, or BASE64_ENCODE_NO_ROOM (writing nothing) when
// nOutputSize is below the needed length. No terminator is written.
uint32_t Base64Encode(const char* pSource, size_t nSourceLen, char* szOutput, size_t nOutputSize);

// Decodes nSourceLen characters of szSource into pOutput. nOutputSize holds
// the room of pOutput on entry and the bytes written on success. Characters
// outside the alphabet count as 0.
int Base64Decode(const char* szSource, size_t nSourceLen, unsigned char* pOutput, size_t& nOutputSize);
