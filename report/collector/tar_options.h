#pragma once
// The text of `tvnrpt -extract ... -tar "<options>"` turned into tar's own arguments,
// and the folder tar unpacks into.
//
// No shell ever sees the text: blanks separate arguments, single or double quotes
// group blanks into one argument (the quotes themselves are dropped), and every other
// byte, '$', '`', '*', '\\' and ';' included, is only a character of its argument.
//
// The folder is tvnrpt's own concern, not tar's: it is taken from the options once,
// opened without following a link another user controls anywhere on its path, and tar
// is started inside it. Of tar's other options only a few that choose and list members
// are passed on; any other, another spelling of the folder option among them, is
// refused rather than read the way tar might read it.

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "report/collector/archive_check.h"

class CXelString8;
class CXelString8Array;

// Appends the arguments of text to args. False (args left as they were) when a quote
// is not closed; problem then names it.
bool XelSplitToolOptions(const char* text, CXelString8Array& args, CXelString8* problem);

// The -tar arguments sorted.
struct XelTarArguments {
    bool hasFolder = false;
    std::string folder;             // from "-C DIR", "-CDIR", "--directory=DIR" or "--directory DIR"
    std::vector<std::string> pass;  // what tar is given, in order
};

// Sorts args: the one folder option taken out, the options that only choose or list
// members (-v, -m, --verbose, --touch, --exclude, the wildcard and recursion switches)
// and member names kept. False at the first argument that is anything else, or a
// second folder: refused names it, why says what is wrong.
bool XelSortTarOptions(const CXelString8Array& args, XelTarArguments& out, std::string& refused, std::string& why);

// A folder made for the extract, removed again when the extract is refused.
struct XelMadeFolder {
    q8::UniqueFd parent;
    std::string name;
};

// Opens the folder tar is to unpack into (path; the current folder when empty). It is
// reached from "/" (a relative path from the current folder) without following a link
// root does not vouch for in any folder on the way; a missing folder is made, mode
// 0700, with the parents it lacks (each recorded in made). The folder must be this
// user's own and writable by neither group nor others, so nobody else can put a link
// or anything else in it while tar works. Returns 0, or an errno value with why
// naming the path and the reason (EPERM: refused).
int XelOpenTarFolder(const std::string& path, q8::UniqueFd& fd, std::vector<XelMadeFolder>& made, std::string& why);

// Removes the folders made, the last first; one that is no longer empty stays.
void XelRemoveMadeFolders(std::vector<XelMadeFolder>& made);

// Which of the archive's nodes are already in the target folder. Only a folder of
// this user's that nobody else can write to may be there (tar unpacks into it); any
// other name already taken refuses the extract (false, at names it, why says what is
// there), so the extract never replaces, or writes through, anything of the folder.
bool XelCheckTargetNames(int dirFd, const XelArchiveCheck& tree, std::vector<bool>& existed, std::string& at,
                         std::string& why);
