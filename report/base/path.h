#pragma once
// Path helpers of the report tool. Paths are 8-bit texts given to the C library as they
// are; both '/' and backslash count as separators where names are split.

#include <cstdint>

class CXelString8;

// File kinds of GetFileKind.
enum : int { XEL_KIND_OTHER = 0, XEL_KIND_CAB = 1, XEL_KIND_XEL_MF = 2, XEL_KIND_XEL_EF = 3 };

bool FileExists(const char* path);
// 0 and the size, the errno of stat, or EINVAL without an output.
int GetFileSize(const char* path, int64_t* size);
bool IsAbsolutePath(const char* path);
const char* PathFindFileName(const char* path);
const char* PathFindExtension(const char* path);
void GetFileTitle(CXelString8& out, const char* path);
void SplitPath(CXelString8* folder, CXelString8* name, const char* path, bool keepSeparator);
// The same for a path the system is asked about: only '/' separates (a backslash is a
// character of a Linux file name), and the folder of "/x" is "/".
void SplitRealPath(CXelString8* folder, CXelString8* name, const char* path);
int64_t PathCombine(char* buffer, int64_t size, const char* folder, const char* name);
int64_t MakeFileNameWithSuffix(char* buffer, int64_t size, const char* path, const char* suffix);
void GetFullPathName(CXelString8& out, const char* path, const char* baseFolder);
// The program word of a command line (".exe" added to a word without '.'); returns the
// position after it and the blanks behind, or null when the word reached the end.
const char* ParseCommandPath(CXelString8& out, const char* commandLine);
bool MakeDirectories(const char* path);
// Removes a folder and everything below it; 0 or the first errno met.
int DeleteFolderTree(const char* path);
// Removes everything below the open folder dirFd (which stays open and in
// place); 0 or the first errno met. shownPath names the folder in traces.
int DeleteFolderContents(int dirFd, const char* shownPath);
// 0 equal; -1 a is a parent of b, 1 a lies inside b; -2 / 2 a sorts before / after b.
int ComparePaths(const char* a, const char* b);
int GetFileKind(const char* path, int* kind);
// Reserves a fresh name in the folder (default "/tmp"): the file is created empty with
// mode 0600 (a folder with mode 0700 when asked), so no other process can take it.
bool MakeTempFileName(CXelString8& out, const char* prefix, const char* folder, bool directory = false);
// The folder of the running program.
bool GetProgramFolder(CXelString8& out);
