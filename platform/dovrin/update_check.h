#pragma once
// What a staged update must pass before it may replace anything: no file
// older than the one it replaces, engine files the engine reads whole and
// without a line it passes over, and an engine that loads and scans.

#include <functional>
#include <string>
#include <vector>

namespace dovrin {

// The engine folder below an install tree, where its module and files are.
inline constexpr const char* kEngineFolder = "system/oxa";
// How long the scanner may take to load an engine and scan one small file:
// the signature data is compiled first, and it may hold millions of lines.
inline constexpr unsigned kScanTimeoutSec = 600;

struct SCheckProblem {
    std::string strFile;  // relative to the trees
    std::string strWhy;
};

// Staged files that would replace a newer one: a file the install folder
// holds with a version and date is replaced only by one that carries them too,
// each no lower than its own. A packed file (scdtool) carries them in its
// header, anywhere; plain signature data of the engine folder in its
// "version" and "date" lines. They compare as the engine reports them,
// whichever form either file has.
std::vector<SCheckProblem> OlderThanInstalled(const std::string& strStage, const std::string& strInstall,
                                              const std::vector<std::string>& files);

// Staged files read as the engine reads them: every packed file whole, the
// engine configuration without a line it passes over, the signature data it
// names (the staged configuration's, else the installed one's) with a
// signature line and without a line it skips, and the front-end's property
// files (.scd) readable.
std::vector<SCheckProblem> EngineFileProblems(const std::string& strStage, const std::string& strInstall,
                                              const std::vector<std::string>& files);

// Lays out in strTree (made afresh) what the scanner of the staged update
// needs: bin/q8scan, lib/ and the engine folder of the install tree, the
// staged files over them. False with why.
bool BuildCheckTree(const std::string& strStage, const std::string& strInstall, const std::string& strTree,
                    std::string& strWhy);

// What of the install a download compares its set with and checks its
// staged files against, read with lstat and never through a link: each file
// of the set (files, relative to strInstall) and the scanner, by kind,
// device, inode, size, modification and change time, the kind of each folder
// on their way, and the same of every file the check tree takes from lib/
// and the engine folder (their compiled forms passed over). Two readings are
// equal only when nothing of it was replaced, linked, moved or written in
// between: a copy step, its way back or a reinstall that ran meanwhile
// changes it, even one that put back every file it had replaced.
std::string InstallState(const std::string& strInstall, const std::vector<std::string>& files);

struct SScannerRun {
    std::string strScanner;      // the q8scan program
    std::string strInstallPath;  // the tree whose engine it loads
    std::string strWork;         // a folder of root's for its configuration, sample and output
    unsigned nTimeoutSec = kScanTimeoutSec;
    std::function<bool()> fnCancelled;  // polled while it runs; true ends it
};

enum class EScanCheck { kScans, kFailed, kCancelled };

// Runs the scanner on two small files: kScans when the engine loads, finds
// the one marked with the first byte pattern of the signature data it loads
// (the built-in test file when that data holds none) and counts the other,
// clean one normal. Otherwise why, with the scanner's last lines. The
// scanner runs where the real-time monitor does not see it (a mount
// namespace of its own), so the marked sample is neither reported as a
// detection on the machine nor taken away while it is tried.
EScanCheck EngineScans(const SScannerRun& run, std::string& strWhy);

}  // namespace dovrin
