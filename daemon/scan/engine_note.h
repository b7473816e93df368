#pragma once
// What q8mdd notes of the engine its scan thread loads, so that the service
// script can tell whether it runs the set installed (whoever started it, and
// whatever changed the files since): the install's engine files as they were
// when it loaded them, each by device, inode, size and modification and change
// time (a file rewritten in place keeps none of its change time, which only
// root can set back, by the clock), beside its start-up lock, where no other
// user can write. The note is taken before the engine reads the files: a file
// changed while it loads then differs from the note, never the other way.
//
// The note's text: "<pid> <start time> loaded\n" and the files;
// "<pid> <start time> held\n" when the daemon holds its engine back (an
// update's copy step was not taken back when it started: a start after
// that is settled loads it), or "<pid> <start time> none\n" when its engine
// did not load. The start time is q8::ProcessStartTime's, so a
// note of an earlier daemon whose pid came back is none of this one's.

#include <sys/types.h>

#include <string>

constexpr const char* ENGINE_NOTE_NAME = "q8mdd.engine";
// The install's engine files: the folder the engine reads and its library.
constexpr const char* ENGINE_NOTE_FOLDER = "system/oxa";
constexpr const char* ENGINE_NOTE_LIBRARY = "lib/liboxa_main.so";
// Bounds of the walk of the engine folder.
constexpr size_t ENGINE_NOTE_DEPTH_MAX = 32;
constexpr size_t ENGINE_NOTE_FILES_MAX = 65536;

// The engine files of the install folder strInstall: every regular file below
// ENGINE_NOTE_FOLDER and ENGINE_NOTE_LIBRARY, but the compiled forms the
// engine writes itself ("*.cache") and the update's own temporary files
// (".dovrin-*"), none reached through a link, each as the record
// "DEV:INO:SIZE:MTIME:CTIME:PATH" (times in seconds with ten decimals, PATH
// relative to strInstall) ended by a NUL, the records sorted bytewise: what
// find's "-type f ! -name '*.cache' ! -name '.dovrin-*' -printf
// '%D:%i:%s:%T@:%C@:%p\0'" of system/oxa and lib/liboxa_main.so in
// strInstall prints, sorted by "LC_ALL=C sort -z". strMaps: the process's
// memory map (/proc/self/maps): a liboxa_main.so it maps by another path than
// the installed file's, or as deleted (replaced since the process started),
// adds a record no file has, so that the note never matches the install.
std::string EngineFilesText(const std::string& strInstall, const std::string& strMaps);

enum class EEngineNote { kLoaded, kHeld, kNone };

// The note of process pid (started at nStart): the engine it loaded from the
// files strFiles, or none, held back or not loaded.
std::string EngineNoteText(pid_t pid, unsigned long long nStart, EEngineNote eNote, const std::string& strFiles = "");

// The memory map of this process (/proc/self/maps), up to a bound; "" when
// it cannot be read.
std::string OwnMapsText();

// Writes strText as ENGINE_NOTE_NAME in strFolder (the daemon's lock folder):
// whole, in a fresh file renamed over the note of before. False with errno.
bool WriteEngineNote(const std::string& strFolder, const std::string& strText);
