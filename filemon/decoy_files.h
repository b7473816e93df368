#pragma once
// The decoy files and their folders on disk: made under a random name,
// held open from creation to removal and removed through the held folder,
// and what a killed monitor left of them found again by name, owner and
// mode. Nothing here goes by a path once a folder is made: each is reached
// through descriptors, so a folder replaced by a link never leads anywhere
// else.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "filemon/fanotify_decoyscanner.h"

namespace fbmon {

constexpr off_t DECOY_FILE_SIZE = 10485760;
constexpr const char* DECOY_FILE_TEXT =
    "This is a normal decoy file which is created by Talvenor for detecting ransomware.\n";
constexpr const char* DECOY_FILE_SUFFIX = ".jpg";
constexpr int DECOY_FILES_PER_FOLDER = 2;
constexpr int DECOY_NAME_TRIES = 16;

// One decoy folder, held open from its creation to its removal.
struct SDecoyFolder {
    std::string strPath;    // parent + "/" + name, as created
    std::string strName;
    q8::UniqueFd parentFd;  // the parent it was made in
    q8::UniqueFd dirFd;     // the folder itself
    SDecoyFileId id;
    SDecoyOwner owner;      // whose writes of its decoys count
};

// A folder decoy folders are made in, and whom its decoys count against.
struct SDecoyParent {
    std::string strPath;
    SDecoyOwner owner;
};

// One decoy file: its path as created, its folder and its identity.
struct SDecoyFile {
    std::string strPath;
    std::string strNamed;  // its path as the kernel names it (a write through its own name shows this)
    std::string strName;
    size_t nFolder = 0;  // index into the folder list
    SDecoyFileId id;
    q8::UniqueFd fd;     // for reading (made through one for writing), open until it is marked
};

// Six characters of [A-Za-z0-9], then ".jpg".
bool IsDecoyFileName(std::string_view name);
// The monitor's pid, '_', a decimal number.
bool IsDecoyFolderName(std::string_view name, pid_t nPid);
// The same for any monitor's pid: a decimal pid, '_', a decimal number.
bool IsDecoyFolderName(std::string_view name);
// A folder as this process just made it: a directory owned by nUid, mode 0700,
// holding nothing (so nobody swapped another folder in under the name).
bool IsFreshDecoyFolder(const struct stat& st, uid_t nUid);

// Makes a decoy folder with a new random name under strParent: created 0700,
// opened without following links, checked, then mode 01777. 0 or an errno.
int MakeDecoyFolder(const std::string& strParent, pid_t nPid, SDecoyFolder& out);
// Makes one decoy file in the folder: a new random name, created exclusively
// through the folder's descriptor, sized, the text written, and named as the
// kernel names it. It stays mode 0600 (only root can write it) until it is
// marked and opened to everyone (OpenDecoyFile); the descriptor stays open in
// out.fd. 0 or an errno.
int MakeDecoyFile(const SDecoyFolder& folder, size_t nFolder, SDecoyFile& out);
// Gives a decoy made by MakeDecoyFile its final mode 0666 through its open
// descriptor. 0 or an errno.
int OpenDecoyFile(const SDecoyFile& file);
// Removes the folder's contents through its descriptor, then the folder from
// its parent only while that name still is this folder. 0 or an errno.
int RemoveDecoyFolder(SDecoyFolder& folder);

// Removes from strParent what an earlier monitor (one that was killed) left
// of its decoy folders: entries named as decoy folders of any pid that are
// folders owned by nOwner, of a mode a decoy folder has, lose every regular
// file of a decoy's name, owner and mode, whatever it holds by now, and the
// folder goes when nothing else is in it. Anything else in it (a user's own
// entries, a link) is left, and so is the folder then. Links are never
// followed; everything is reached through descriptors of the folders
// examined; folders in vecKeep (the current generation) are left. Returns
// how many folders were removed.
int RemoveLeftoverDecoyFolders(const std::string& strParent, uid_t nOwner, const std::vector<SDecoyFileId>& vecKeep);

}  // namespace fbmon
