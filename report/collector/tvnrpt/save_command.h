#pragma once
// The pieces of `tvnrpt -save` and `-extract` beside main: the console progress
// output, the privacy-policy consent and the unpacking of a report container.

#include <cstdint>

class CXelCriticalSection;
class CXelString8Array;

// The progress callback of -save; prints under the console lock.
int ConsoleProgressCallback(uint32_t event, uintptr_t value, uintptr_t callbackValue);
void SetConsoleLock(CXelCriticalSection* lock);

// Shows the consent prompt (and the policy text on 'v'); 0 when agreed, else the
// code: 0x4006 not agreed, 0x4007 the text could not be loaded.
int32_t AskPrivacyPolicyConsent();

// Unpacks a report container with tar into the folder the tar options' -C names (the
// current folder without one): the container is opened with the password, or on the
// machine that wrote it with its computer id, into a file without a name in the work
// folder. The tar options are tar's own arguments, already split; only the folder
// option and those that choose or list members are taken. The folder is reached
// without following another user's link and must be root's alone; the archive is
// refused whole when the check does not understand it, a member could land outside
// the folder, is not a plain file or folder, a name is already taken there, or the
// archive passes the bounds or does not fit. tar is fed only the stream written from
// the check's listing, and what it made is walked on disk and kept only when it is
// that listing; otherwise, and when tar fails, every entry that was not there before
// is removed. Throws on failure (0x4002-0x4004, 0x400A-0x400C, or the reader's error).
void ExtractReport(const char* file, const CXelString8Array& tarOptions, const char* password,
                   const char* workFolder);
