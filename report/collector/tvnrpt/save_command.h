#pragma once
// The pieces of `tvnrpt -save` and `-extract` beside main: the console progress
// output, the privacy-policy consent and the unpacking of a report container.

#include <cstdint>

class CXelCriticalSection;

// The progress callback of -save; prints under the console lock.
int ConsoleProgressCallback(uint32_t event, uintptr_t value, uintptr_t callbackValue);
void SetConsoleLock(CXelCriticalSection* lock);

// Shows the consent prompt (and the policy text on 'v'); 0 when agreed, else the
// code: 0x4006 not agreed, 0x4007 the text could not be loaded.
int32_t AskPrivacyPolicyConsent();
