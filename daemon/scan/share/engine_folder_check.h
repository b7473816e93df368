#pragma once
// Why the engine may have refused to start, found by looking at its folder:
// the engine says it only in its own init log (a scrambled file in /tmp), and
// to its caller only that it is not initialised.

#include <string>
#include <vector>

// The files of the engine folder that the engine refuses to load: regular
// files (links followed) that group or others may write. Each as a sentence
// naming the file, its mode and the remedy; empty when there is none or the
// folder cannot be read.
std::vector<std::string> RefusedEngineFiles(const std::string& strEngineDir);
