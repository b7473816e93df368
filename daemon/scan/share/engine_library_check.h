#pragma once
// The engine library (liboxa_main) is linked at load time and found along the
// program's library path, so its initialisers have run before main. The
// programs that load the engine check, first thing in main, the file the
// dynamic loader took it from and that file's folder by the rule for the
// engine's files (common/trusted_file.h). That cannot undo what a planted
// library did before main; it keeps the product from running on one and tells
// the administrator why.

#include <string>

// Empty when the loaded engine library may be trusted; otherwise a sentence
// naming the file and why it is refused.
std::string UntrustedEngineLibrary();

// For the top of main: true when the engine library may be trusted; otherwise
// writes "<program>: <sentence>" to standard error and returns false.
bool EngineLibraryTrusted(const char* szProgram);
