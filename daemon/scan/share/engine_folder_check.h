#pragma once
// Why the engine may have refused to start, found by looking at its folder:
// the engine says it only in its own init log (a scrambled file in /tmp), and
// to its caller only that it is not initialised.

#include <string>
#include <vector>

// What of the engine folder the engine refuses to use in this process (the
// rule of common/trusted_file.h): the folder itself, and the regular files in
// it, when they belong to another user or group or others may write them, and
// the symbolic links in it. Each as a sentence naming the folder or file, the
// reason and the remedy; empty when there is none or the folder cannot be read.
std::vector<std::string> RefusedEngineFiles(const std::string& strEngineDir);
