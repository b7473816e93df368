#pragma once
// The usage pages and the version banner of tvnrpt.

#include <cstdint>

#include "report/base/string8.h"

// "8.1.18.1 (Build 298.2.x64.YY?DD-hhmm)": the stamp is the compile time of this
// program (year, month as one hex digit, day, hour, minute).
CXelString8 GetVersionText();
void PrintVersionBanner();
void PrintUsage();
// The page of one command, by its switch id; false for an id that has none.
bool PrintCommandUsage(uint32_t commandId);
