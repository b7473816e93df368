#pragma once
// Text, memory, character-set and mutex routines of the engine support code.
//
// Lengths, counts and sizes are 32-bit signed. Case folding is ASCII only.
// Blanks are space, tab, line feed and carriage return. Wide text is wchar_t
// (32-bit units on this platform).

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cwchar>

#include "engine-frontend/include/oxa.h"

namespace oxa {

// Memory comes from the C library's allocator through these two.
void* Mem_Alloc(int size);
void Mem_Free(void* p);

// Thin wrappers of the C library.
char* Str_Copy(char* dst, const char* src);
char* Str_CopyN(char* dst, const char* src, int n);
char* Str_Append(char* dst, const char* src);
char* Str_AppendN(char* dst, const char* src, int n);
int Str_Compare(const char* a, const char* b);
int Str_CompareN(const char* a, const char* b, int n);
char* Str_FindChar(const char* s, int ch);
char* Str_FindLastChar(const char* s, int ch);
int Str_Length(const char* s);
int Str_LengthN(const char* s, int n);
int Str_Span(const char* s, const char* accept);
int Str_SpanNot(const char* s, const char* reject);
char* Str_FindAny(const char* s, const char* set);
char* Str_Separate(char** cursor, const char* delimiters);
char* Str_Find(const char* haystack, const char* needle);
unsigned long Str_ToUnsigned(const char* s, char** end, int base);
void* Mem_Set(void* dst, int value, int size);
void* Mem_Copy(void* dst, const void* src, int size);
void* Mem_Move(void* dst, const void* src, int size);
int Mem_Compare(const void* a, const void* b, int size);
void* Mem_FindByte(const void* data, int value, int size);
wchar_t* WStr_Copy(wchar_t* dst, const wchar_t* src);
wchar_t* WStr_CopyN(wchar_t* dst, const wchar_t* src, int n);
wchar_t* WStr_Append(wchar_t* dst, const wchar_t* src);
wchar_t* WStr_AppendN(wchar_t* dst, const wchar_t* src, int n);
int WStr_Compare(const wchar_t* a, const wchar_t* b);
int WStr_CompareN(const wchar_t* a, const wchar_t* b, int n);
wchar_t* WStr_FindChar(const wchar_t* s, wchar_t ch);
wchar_t* WStr_FindLastChar(const wchar_t* s, wchar_t ch);
int WStr_Length(const wchar_t* s);
int WStr_LengthN(const wchar_t* s, int n);
int WStr_Span(const wchar_t* s, const wchar_t* accept);
wchar_t* WStr_FindAny(const wchar_t* s, const wchar_t* set);
wchar_t* WStr_Find(const wchar_t* haystack, const wchar_t* needle);
unsigned long WStr_ToUnsigned(const wchar_t* s, wchar_t** end, int base);
int Fmt_VPrint(char* buffer, int size, const char* format, va_list args);
int Fmt_Print(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int Mem_FreeIfSet(void* p);

// Routines with their own contracts.
int Str_CompareNoCase(const char* a, const char* b);
int Str_CompareNoCaseN(const char* a, const char* b, int n);
// Copies at most size-1 bytes and always terminates when size > 0; returns the
// length of src, so a result >= size means the copy was cut.
int Str_CopyBounded(char* dst, const char* src, int size);
char* Str_FindCharN(const char* text, int n, int ch);
char* Str_FindNoCase(const char* text, const char* needle);
const char* Str_FindInN(const char* data, int dataLen, const char* needle);
const char* Str_FindInNNoCase(const char* data, int dataLen, const char* needle);
const void* Mem_Find(const void* data, int dataLen, const void* needle, int needleLen);
// 0 when the whole pattern matched the bounded text, tolerant of blanks; else 1.
int Str_MatchLoose(const char* text, int textLen, const char* pattern);
const char* Str_FindLoose(const char* text, int textLen, const char* pattern);
int WStr_CompareNoCase(const wchar_t* a, const wchar_t* b);
int WStr_CompareNoCaseN(const wchar_t* a, const wchar_t* b, int n);
wchar_t* WStr_FindNoCase(const wchar_t* text, const wchar_t* needle);
int WStr_CopyBounded(wchar_t* dst, const wchar_t* src, int size);
wchar_t* WStr_FindCharN(const wchar_t* text, int n, wchar_t ch);
wchar_t* WStr_FromUnsigned(uint64_t value, wchar_t* buffer, int base);
int WStr_SpanNot(const wchar_t* text, const wchar_t* set);
wchar_t* WStr_Separate(wchar_t** cursor, const wchar_t* delimiters);

// Character-set conversions. The locale forms follow the process locale.
int Locale_ToWide(wchar_t* dst, const char* src, int max);
int Wide_ToLocale(char* dst, const wchar_t* src, int max);
// One UTF-8 sequence (up to six bytes): its length, -1 invalid, -10 when avail
// is shorter than the lead byte announces.
int Utf8_DecodeChar(uint32_t* out, const unsigned char* bytes, int avail);
// Length written, -2 when room is too small (nothing written), -3 for a value
// with the top bit set.
int Utf8_EncodeChar(unsigned char* out, uint32_t cp, int room);
int Utf8_ToWide(wchar_t* dst, const char* utf8, int capacity);
int Wide_ToUtf8(char* dst, const wchar_t* wide, int size);
// Allocating conversions: the caller frees *out with Mem_Free.
uint32_t Wide_ToLocaleAlloc(const wchar_t* src, char** out);
uint32_t Locale_ToWideAlloc(const char* src, wchar_t** out);
uint32_t Wide_ToUtf8Alloc(const wchar_t* src, char** out);
uint32_t Utf8_ToWideAlloc(const char* src, wchar_t** out);
uint32_t Locale_ToUtf8Alloc(const char* src, char** out);
uint32_t Utf8_ToLocaleAlloc(const char* src, char** out);
char* Str_Duplicate(const char* text);
wchar_t* Locale_ToWideDup(const char* text);
uint32_t WStr_DuplicateRoomy(const wchar_t* wide, wchar_t** out);

char* Str_SkipBlanks(const char* text);
int Str_TrimRight(char* text);
int Str_TrimRight(char* text, int length);
int Path_CutToDir(char* path);
int WPath_CutToDir(wchar_t* path);
uint32_t Path_Join(char* dst, int size, const char* dir, const char* name);
uint32_t WPath_Join(wchar_t* dst, int size, const wchar_t* dir, const wchar_t* name);

using Mutex = pthread_mutex_t;
uint32_t Mutex_Create(Mutex** out);
uint32_t Mutex_Destroy(Mutex* m);
uint32_t Mutex_Lock(Mutex* m);
uint32_t Mutex_Unlock(Mutex* m);

uint32_t Int32_Store(void* dst, uint32_t value);
uint32_t Int16_Store(void* dst, uint16_t value);
uint32_t Ptr_Store(void* value, void** out);
STOptionRecord* OptionRecord_Find(STOptionRecord* const* records, uint32_t id);
uint32_t Util_Zero();
uint32_t Util_NotSupported();
uint32_t Util_GetFixedValue(uint32_t* out);

inline bool Char_IsBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline int Char_Fold(int c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }

}  // namespace oxa
