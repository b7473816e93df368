#pragma once
// The text of `tvnrpt -extract ... -tar "<options>"` turned into tar's own arguments.
// No shell ever sees it: blanks separate arguments, single or double quotes group
// blanks into one argument (the quotes themselves are dropped), and every other byte,
// '$', '`', '*', '\\' and ';' included, is only a character of its argument.

#include <cstdint>
#include <string>
#include <vector>

class CXelString8;
class CXelString8Array;

// Appends the arguments of text to args. False (args left as they were) when a quote
// is not closed; problem then names it.
bool XelSplitToolOptions(const char* text, CXelString8Array& args, CXelString8* problem);

// The folders that tar's -C options among args name ("-C DIR", "-CDIR",
// "--directory=DIR", "--directory DIR"; none after "--"), in order, each as tar reaches
// it: a relative one from the folder of the option before it.
std::vector<std::string> XelTarFolders(const CXelString8Array& args);

// XelMakeTarFolder's answer for a name it will not pass through.
inline constexpr int kXelTarFolderRefused = -1;

// Makes the folder tar is to unpack into when it is missing: mode 0700, with the
// parents it lacks. A folder anyone may write to ("/tmp") may hold a link or a folder
// that another user put under the name: inside such a folder only a real folder of
// this user is passed through (or made). Returns 0; kXelTarFolderRefused with the
// refused path in at; or an errno with the path it concerns in at.
int XelMakeTarFolder(const std::string& path, std::string& at);
