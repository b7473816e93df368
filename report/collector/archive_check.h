#pragma once
// The one reading of a gzip tar that tvnrpt -extract unpacks as root, from an archive
// anyone could have made. The check reads the archive once and lists what it holds;
// tar never reads the archive itself but a plain stream tvnrpt writes from that listing
// (XelWriteCheckedArchive), so what tar makes is what the check read whatever tar
// would have made of the archive's own headers.
//
// Every member must land inside the folder it is unpacked into: a name or link target
// that is absolute or holds a ".." component is refused. What the check does not
// understand refuses the archive with the member named, never is skipped: a damaged or
// truncated archive, a member type, an extended header record or keyword it does not
// know, a record written otherwise than exactly "<length> <keyword>=<value>\n", a
// name given twice to one member (several extended headers, long names or records),
// data after the end of the archive. What is made must be plain: only regular files
// and folders, hard links only to files of the archive itself; a device, a FIFO, a
// symbolic link, a member naming the target folder itself, a set-id or sticky mode, a
// name given to a file and a folder both, or twice to a file, is refused with the
// member named. What is made is bounded: the entries (members and the folders their
// names imply), the bytes read besides headers, how deep a name nests and the bytes
// of all names together are counted against fixed limits while the archive is read,
// so a refusal comes before tar writes anything.

#include <limits.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CXelString8;
struct statvfs;

// Outcome of XelCheckArchive.
enum : int32_t {
    XEL_ARCHIVE_SAFE = 0,
    XEL_ARCHIVE_UNSAFE_NAME = 1,  // a member name is absolute or holds ".."
    XEL_ARCHIVE_UNSAFE_LINK = 2,  // a link target is absolute or holds ".."
    XEL_ARCHIVE_UNREADABLE = 3,   // the archive cannot be followed (see the detail)
    XEL_ARCHIVE_UNSAFE_KIND = 4,  // a member would be made as something else than root's plain file or folder
    XEL_ARCHIVE_TOO_LARGE = 5,    // past a limit below (the detail says which)
};

// Entries one extract makes at most: members, and the folders their names imply. A
// report holds a few thousand; the bound keeps the listing kept in memory and the
// inodes used in proportion.
inline constexpr int32_t XEL_EXTRACT_MAX_ENTRIES = 100000;
// Bytes one extract reads besides headers at most: the members' data, header
// extensions and end blocks. A report's own files are at most 4 GiB each.
inline constexpr uint64_t XEL_EXTRACT_MAX_BYTES = 8ULL << 30;
// A member's name (as tar opens it) and each of its parts: longer ones no file system
// takes, so tar would fail part-way.
inline constexpr size_t XEL_EXTRACT_MAX_NAME = PATH_MAX - 1;
inline constexpr size_t XEL_EXTRACT_MAX_NAME_PART = NAME_MAX;
// The parts of a member's name (its folders and its own) at most. tar opens every
// member by its whole name, part by part, so the depth multiplies what each entry
// costs; a report nests a few folders deep.
inline constexpr size_t XEL_EXTRACT_MAX_DEPTH = 64;
// The bytes of every name the extract makes, together: each node's path below the
// target folder, and a hard link's target besides. tar prints each of them as it
// unpacks (-v), and the stream carries them; within the entry bound alone a small
// archive could make that hundreds of megabytes.
inline constexpr uint64_t XEL_EXTRACT_MAX_NAME_BYTES = 16ULL << 20;

// What an extract leaves free on the target's file system at least, so that unpacking
// a report never fills it for the system's own use.
inline constexpr uint64_t XEL_EXTRACT_SPACE_RESERVE = 16ULL << 20;
inline constexpr uint64_t XEL_EXTRACT_INODE_RESERVE = 1024;

// One thing the extract makes, below the target folder. Parents come before their
// children, so a node's index is above its parent's.
struct XelArchiveNode {
    int32_t parent = -1;   // -1: directly in the target folder
    std::string name;      // one name part, never empty, "." or ".."
    bool folder = false;
    bool hardLink = false;  // a second name of a file of the archive: no space of its own
    int32_t linkTo = -1;    // a hard link's file (a node of its own data, listed before it)
    uint64_t size = 0;      // a file's data bytes
    uint64_t dataAt = 0;    // where a file's data begins in the decompressed archive
    uint32_t mode = 0;      // what the extract gives it: the member's, within 0644 (file) or 0755 (folder)
    uint64_t mtime = 0;     // the member's modification time, in seconds
    bool named = false;     // a folder a member names, not only one that names below it imply
};

struct XelArchiveCheck {
    int32_t verdict = XEL_ARCHIVE_SAFE;
    std::string entry;   // the member (or name or link target) refused
    std::string detail;  // why
    std::vector<XelArchiveNode> nodes;
    uint64_t dataBytes = 0;  // every byte counted against XEL_EXTRACT_MAX_BYTES
    int32_t entries = 0;     // members and implied folders
    uint64_t nameBytes = 0;  // counted against XEL_EXTRACT_MAX_NAME_BYTES

    // The path of node i below the target folder, "a/b/c".
    std::string PathOf(int32_t i) const;
    // What the nodes take on a file system of the given block size: every file's data
    // in whole blocks and a block for every folder.
    uint64_t SpaceNeeded(uint64_t blockSize) const;
};

// Whether the nodes fit on the file system fs describes with its reserves kept: the
// space of SpaceNeeded and one inode for every node but a hard link (a file system
// that counts no inodes has none checked). False with why saying what is needed
// and what there is.
bool XelExtractFits(const XelArchiveCheck& tree, const struct statvfs& fs, std::string& why);

// A name relative to the destination that stays below it: it does not begin with '/'
// and no '/'-separated component is "..". An empty text holds nothing unsafe.
bool XelTarPathIsSafe(std::string_view name);

// Reads the whole gzip tar open at fd (concatenated gzip members too, up to where zlib
// ends) from its start; fd stays open, its offset moves. Returns the verdict, also kept in out.
int32_t XelCheckArchive(int fd, XelArchiveCheck& out);

// Writes to outFd the plain tar stream of a checked archive (tree, as XelCheckArchive
// gave it, for the archive open at fd): for each node, in the listing's order, a
// header made here (its path, folder or regular file or hard link to its listed file,
// size, mode, modification time; now for a folder no member names), and for a file
// its data bytes copied from the archive decompressed again from its start, exactly
// where the check counted them. Then the two end blocks. False with why when the
// archive no longer gives those bytes or a write fails.
bool XelWriteCheckedArchive(int fd, const XelArchiveCheck& tree, int outFd, uint64_t now, std::string& why);

// The same for the file at path (opened without following a link at its name). On a
// finding, entry receives the offending name or link target and detail a short reason.
int32_t XelCheckArchiveEntries(const char* path, CXelString8& entry, CXelString8& detail);
