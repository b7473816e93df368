#include "report/collector/extract_result.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "common/trusted_file.h"
#include "common/unique_fd.h"

namespace {

std::string Key(int32_t parent, std::string_view name) {
    std::string key(reinterpret_cast<const char*>(&parent), sizeof(parent));
    key.append(name.data(), name.size());
    return key;
}

// The listing's nodes by folder and name.
std::unordered_map<std::string, int32_t> IndexOf(const XelArchiveCheck& tree) {
    std::unordered_map<std::string, int32_t> index;
    index.reserve(tree.nodes.size());
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        index.emplace(Key(tree.nodes[i].parent, tree.nodes[i].name), static_cast<int32_t>(i));
    }
    return index;
}

std::string Join(const std::string& folder, const std::string& name) { return folder.empty() ? name : folder + "/" + name; }

// The folder rel below dirFd, open for reading its entries, when it is the folder of
// inode ino: reached without a link, as a path first (O_PATH opens nothing), and
// opened for reading only once it is known to be that folder.
int OpenFolder(int dirFd, const std::string& rel, ino_t ino) {
    q8::UniqueFd path(XelOpenBeneath(dirFd, rel, O_PATH | O_DIRECTORY));
    struct stat st {};
    if (!path || fstat(path.get(), &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) || (ino != 0 && st.st_ino != ino)) {
        errno = ESTALE;
        return -1;
    }
    return openat(path.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The entries of the open folder fd (taken by the call) as name and status, not
// following links; false with errno when it cannot be read whole.
bool ReadFolder(int fd, std::vector<std::pair<std::string, struct stat>>& out) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int err = errno;
        (void)close(fd);  // only read
        errno = err;
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(dir);
        if (e == nullptr) {
            ok = errno == 0;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            ok = false;
            break;
        }
        out.emplace_back(e->d_name, st);
    }
    const int err = errno;
    (void)closedir(dir);  // only read
    errno = err;
    return ok;
}

std::string Describe(const struct stat& st) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISREG(st.st_mode)  ? "a file"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                                              : "a special file";
    char text[160];
    (void)snprintf(text, sizeof(text), "%s of uid %u, mode %04o, %lld bytes", kind, static_cast<unsigned>(st.st_uid),
                   static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_size));
    return text;
}

// Why a new entry st at node is not what the listing says; empty when it is.
std::string Judge(const XelArchiveCheck& tree, const std::vector<bool>& existed, int32_t node, const struct stat& st) {
    if (node < 0) return "is not in the archive (" + Describe(st) + ")";
    const XelArchiveNode& n = tree.nodes[static_cast<size_t>(node)];
    if (existed[static_cast<size_t>(node)]) return "is not the folder that was there (" + Describe(st) + ")";
    const bool kindOk = n.folder ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == n.size);
    if (!kindOk || st.st_uid != geteuid() || (st.st_mode & 07777 & ~static_cast<mode_t>(n.mode)) != 0) {
        char listed[64];
        (void)snprintf(listed, sizeof(listed), "%s, mode %04o", n.folder ? "a folder" : "a file", n.mode);
        std::string text = "is " + Describe(st) + ", not " + listed;
        if (!n.folder) text += ", " + std::to_string(n.size) + " bytes";
        return text;
    }
    return std::string();
}

}  // namespace

int XelLockExtracts(const std::string& folder, int waitSeconds, q8::UniqueFd& lock, std::string& why) {
    lock.reset();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = folder + ": " + strerror(errno);
        return errno;
    }
    q8::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0) {
        const int err = errno;
        why = folder + ": " + strerror(err);
        return err == ELOOP || err == ENOTDIR ? EPERM : err;
    }
    if (std::string untrusted = q8::UntrustedReason(st); !untrusted.empty()) {
        why = folder + " is " + untrusted;
        return EPERM;
    }
    const std::string path = folder + "/" + XEL_EXTRACT_LOCK_NAME;
    q8::UniqueFd fd(openat(dir.get(), XEL_EXTRACT_LOCK_NAME, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0600));
    if (!fd || fstat(fd.get(), &st) != 0) {
        const int err = errno;
        why = path + ": " + strerror(err);
        return err == ELOOP || err == ENXIO ? EPERM : err;
    }
    std::string untrusted = q8::UntrustedReason(st);
    if (untrusted.empty() && !S_ISREG(st.st_mode)) untrusted = "not a regular file";
    // Whoever may open the file may lock it.
    if (untrusted.empty() && (st.st_mode & 077) != 0) untrusted = "open to group or others";
    if (!untrusted.empty()) {
        why = path + " is " + untrusted;
        return EPERM;
    }
    struct timespec deadline {};
    (void)clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += waitSeconds;
    while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            const int err = errno;
            why = path + ": " + strerror(err);
            return err;
        }
        struct timespec now {};
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            why = path + " is held by another extract";
            return EWOULDBLOCK;
        }
        const struct timespec pause = {0, 100 * 1000 * 1000};
        (void)nanosleep(&pause, nullptr);  // woken early, it only looks again
    }
    lock = std::move(fd);
    return 0;
}

int XelOpenBeneath(int dirFd, const std::string& rel, uint64_t flags) {
    if (rel.empty()) return fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    open_how how {};
    how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof(how)));
}

namespace {

// Descriptors of the folders on the way to the last one asked for, each opened from
// its parent's (O_PATH: nothing is opened for reading on the way, no link is
// followed) and kept while later folders lie below it, so a walk in depth-first order
// opens each folder about once.
class CFolderChain {
public:
    CFolderChain(int rootFd, const std::vector<XelTargetFolder>& folders) : m_root(rootFd), m_folders(folders) {}

    // An O_PATH descriptor of folder id (-1: the target folder), or -1 with errno
    // (ESTALE: not the folder recorded).
    int Reach(int32_t id) {
        if (id < 0) return m_root;
        m_way.clear();
        for (int32_t k = id; k >= 0; k = m_folders[static_cast<size_t>(k)].parent) m_way.push_back(k);
        size_t same = 0;  // how many of the open ones lie on the way
        while (same < m_ids.size() && same < m_way.size() && m_ids[same] == m_way[m_way.size() - 1 - same]) ++same;
        m_ids.resize(same);
        m_fds.resize(same);
        for (size_t k = same; k < m_way.size(); ++k) {
            const XelTargetFolder& f = m_folders[static_cast<size_t>(m_way[m_way.size() - 1 - k])];
            q8::UniqueFd fd(openat(m_fds.empty() ? m_root : m_fds.back().get(), f.name.c_str(),
                                   O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (!fd || fstat(fd.get(), &st) != 0) return -1;
            if (!S_ISDIR(st.st_mode) || (f.ino != 0 && st.st_ino != f.ino)) {
                errno = ESTALE;
                return -1;
            }
            m_ids.push_back(m_way[m_way.size() - 1 - k]);
            m_fds.push_back(std::move(fd));
        }
        return m_fds.back().get();
    }

    // The folder open for reading its entries or setting its times.
    int Open(int32_t id) {
        const int path = Reach(id);
        return path < 0 ? -1 : openat(path, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }

private:
    const int m_root;
    const std::vector<XelTargetFolder>& m_folders;
    std::vector<int32_t> m_ids;  // the open ones, from the top
    std::vector<q8::UniqueFd> m_fds;
    std::vector<int32_t> m_way;
};

// Below the deepest name a listing holds nothing can be listed: the walk reads no
// folder there (what it holds stays, and keeps the folder from being undone).
constexpr size_t kWalkDepth = XEL_EXTRACT_MAX_DEPTH;

}  // namespace

std::string XelCaseFoldingOf(unsigned long fsType, unsigned flags, int flagsErrno) {
    struct Kind {
        unsigned long magic;
        const char* name;
    };
    static constexpr Kind kFolding[] = {
        {MSDOS_SUPER_MAGIC, "vfat"}, {0x2011BAB0UL, "exfat"}, {0x5346544EUL, "NTFS"},    {0x482BUL, "HFS+"},
        {0x4244UL, "HFS"},           {0xFF534D42UL, "CIFS"},  {0xFE534D42UL, "SMB2"},    {SMB_SUPER_MAGIC, "SMB"},
        {0x9660UL, "ISO 9660"},      {0x15013346UL, "UDF"},   {0x65735546UL, "FUSE"},
    };
    for (const Kind& k : kFolding) {
        if (fsType == k.magic) return std::string("is on a file system that may ignore case in names (") + k.name + ")";
    }
    if (flagsErrno == 0) return (flags & FS_CASEFOLD_FL) != 0 ? "ignores case in names (its casefold flag)" : "";
    // A file system without these flags has no casefold flag either.
    if (flagsErrno == ENOTTY || flagsErrno == EINVAL || flagsErrno == EOPNOTSUPP) return std::string();
    return std::string("has flags that cannot be told: ") + strerror(flagsErrno);
}

std::string XelCaseInsensitiveFolder(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return std::string("is on a file system that cannot be told: ") + strerror(errno);
    int flags = 0;
    const int err = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 ? 0 : errno;
    return XelCaseFoldingOf(static_cast<unsigned long>(fs.f_type), static_cast<unsigned>(flags), err);
}

bool XelRecordTarget(int dirFd, const XelArchiveCheck& tree, const std::vector<bool>& existed, XelTargetBefore& before,
                     std::string& at, std::string& why) {
    before = XelTargetBefore();
    before.existed = existed;
    // The listed folders already there, each below its parent, in depth-first order.
    std::unordered_map<int32_t, std::vector<int32_t>> below;
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        if (existed[i]) below[tree.nodes[i].parent].push_back(static_cast<int32_t>(i));
    }
    CFolderChain chain(dirFd, before.way);
    std::vector<std::pair<int32_t, int32_t>> work = {{-1, -1}};  // a node, its folder's index in before.way
    while (!work.empty()) {
        const auto [node, parent] = work.back();
        work.pop_back();
        XelTargetBefore::Folder folder;
        folder.node = node;
        folder.rel = node < 0 ? std::string() : tree.PathOf(node);
        int32_t id = -1;
        if (node >= 0) {
            id = static_cast<int32_t>(before.way.size());
            before.way.push_back({parent, tree.nodes[static_cast<size_t>(node)].name, 0});
        }
        q8::UniqueFd fd(chain.Open(id));
        struct stat st {};
        std::vector<std::pair<std::string, struct stat>> entries;
        if (!fd || fstat(fd.get(), &st) != 0) {
            at = folder.rel.empty() ? "." : folder.rel;
            why = std::string("cannot be read: ") + strerror(errno);
            return false;
        }
        if (const std::string folds = XelCaseInsensitiveFolder(fd.get()); !folds.empty()) {
            at = folder.rel.empty() ? "." : folder.rel;
            why = folds;
            return false;
        }
        if (!ReadFolder(fd.release(), entries)) {
            at = folder.rel.empty() ? "." : folder.rel;
            why = std::string("cannot be read: ") + strerror(errno);
            return false;
        }
        if (id >= 0) before.way[static_cast<size_t>(id)].ino = st.st_ino;
        folder.ino = st.st_ino;
        folder.atime = st.st_atim;
        folder.mtime = st.st_mtim;
        before.present.insert({st.st_dev, st.st_ino});
        for (auto& [name, est] : entries) {
            before.present.insert({est.st_dev, est.st_ino});
            folder.entries.emplace(std::move(name), est.st_ino);
        }
        before.folders.push_back(std::move(folder));
        const auto it = below.find(node);
        if (it != below.end()) {
            for (const int32_t child : it->second) work.emplace_back(child, id);
        }
    }
    return true;
}

std::string XelTargetFound::PathOf(int32_t folder, const std::string& name) const {
    std::vector<const std::string*> parts = {&name};
    for (int32_t k = folder; k >= 0; k = folders[static_cast<size_t>(k)].parent) {
        parts.push_back(&folders[static_cast<size_t>(k)].name);
    }
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += (path.empty() ? "" : "/") + **it;
    return path;
}

void XelWalkTarget(int dirFd, const XelArchiveCheck& tree, const XelTargetBefore& before, XelTargetFound& found) {
    found = XelTargetFound();
    const auto index = IndexOf(tree);
    std::unordered_map<int32_t, size_t> beforeOf;  // node -> its record in before.folders
    for (size_t k = 0; k < before.folders.size(); ++k) beforeOf.emplace(before.folders[k].node, k);
    const auto problem = [&](int32_t folder, const std::string& name, const std::string& why) {
        if (!found.ok) return;
        found.ok = false;
        found.at = name.empty() && folder < 0 ? "." : found.PathOf(folder, name);
        found.why = why;
    };

    // A folder still to read: which it is in found.folders (-1: the target), which
    // listed folder it is (kUnlisted for one the listing does not hold), its record
    // when it was there before, and how deep it lies.
    constexpr int32_t kUnlisted = -2;
    struct Work {
        int32_t id;
        int32_t node;
        const XelTargetBefore::Folder* was;
        size_t depth;
    };
    std::vector<Work> work;
    const auto wasOf = [&](int32_t node) -> const XelTargetBefore::Folder* {
        const auto it = beforeOf.find(node);
        return it == beforeOf.end() ? nullptr : &before.folders[it->second];
    };
    work.push_back({-1, -1, wasOf(-1), 0});
    CFolderChain chain(dirFd, found.folders);
    std::vector<ino_t> inoOf(tree.nodes.size(), 0);  // the inode found at each new file's name
    std::map<ino_t, uint64_t> names;                 // how many names found for each new file
    std::map<ino_t, nlink_t> links;                  // and how many it has
    while (!work.empty()) {
        const Work w = work.back();
        work.pop_back();
        std::vector<std::pair<std::string, struct stat>> entries;
        const int fd = chain.Open(w.id);
        if (fd < 0 || !ReadFolder(fd, entries)) {
            problem(w.id < 0 ? -1 : found.folders[static_cast<size_t>(w.id)].parent,
                    w.id < 0 ? std::string() : found.folders[static_cast<size_t>(w.id)].name,
                    std::string("cannot be read: ") + strerror(errno));
            continue;
        }
        const auto descend = [&](const std::string& name, const struct stat& st, int32_t node,
                                 const XelTargetBefore::Folder* was) {
            if (w.depth + 1 > kWalkDepth) {
                problem(w.id, name, "lies deeper than any name of the archive");
                return;
            }
            const auto id = static_cast<int32_t>(found.folders.size());
            found.folders.push_back({w.id, name, st.st_ino});
            work.push_back({id, node, was, w.depth + 1});
        };
        for (const auto& [name, st] : entries) {
            int32_t node = -1;
            if (w.node != kUnlisted) {
                const auto it = index.find(Key(w.node, name));
                if (it != index.end()) node = it->second;
            }
            if (w.was != nullptr) {
                const auto it = w.was->entries.find(name);
                if (it != w.was->entries.end() && it->second == st.st_ino) {
                    // There before: a listed folder is read in turn, anything else is
                    // not the extract's and left alone.
                    if (node >= 0 && before.existed[static_cast<size_t>(node)] && S_ISDIR(st.st_mode)) {
                        descend(name, st, node, wasOf(node));
                    }
                    continue;
                }
            }
            if (before.present.count({st.st_dev, st.st_ino}) != 0) {
                // There before under another name (renamed meanwhile, by whoever may
                // write the folder): never the extract's, never removed. At a name the
                // archive lists, what tar wrote there is not known.
                if (node >= 0) problem(w.id, name, "was in the target folder before, under another name");
                continue;
            }
            found.made.push_back({w.id, name, st.st_ino, S_ISDIR(st.st_mode)});
            const std::string why = Judge(tree, before.existed, node, st);
            if (!why.empty()) problem(w.id, name, why);
            if (S_ISDIR(st.st_mode)) {
                const bool listed = why.empty() && node >= 0;
                descend(name, st, listed ? node : kUnlisted, nullptr);
            } else if (why.empty() && S_ISREG(st.st_mode)) {
                inoOf[static_cast<size_t>(node)] = st.st_ino;
                ++names[st.st_ino];
                links[st.st_ino] = st.st_nlink;
            }
        }
    }
    // A hard link is the very file it names, and a file has no name but those found.
    for (size_t i = 0; i < tree.nodes.size() && found.ok; ++i) {
        const XelArchiveNode& n = tree.nodes[i];
        if (!n.hardLink || inoOf[i] == 0) continue;
        if (inoOf[static_cast<size_t>(n.linkTo)] != inoOf[i]) {
            found.ok = false;
            found.at = tree.PathOf(static_cast<int32_t>(i));
            found.why = "is not a second name of \"" + tree.PathOf(n.linkTo) + "\"";
        }
    }
    for (size_t i = 0; i < tree.nodes.size() && found.ok; ++i) {
        if (inoOf[i] == 0 || links[inoOf[i]] == names[inoOf[i]]) continue;
        found.ok = false;
        found.at = tree.PathOf(static_cast<int32_t>(i));
        found.why = "has " + std::to_string(links[inoOf[i]]) + " names, " + std::to_string(names[inoOf[i]]) +
                    " of them in the archive";
    }
}

void XelUndoTarget(int dirFd, const XelTargetBefore& before, const XelTargetFound& found, std::vector<std::string>& left) {
    CFolderChain chain(dirFd, found.folders);
    for (auto it = found.made.rbegin(); it != found.made.rend(); ++it) {
        const int parent = chain.Reach(it->folder);
        struct stat st {};
        if (parent >= 0 && fstatat(parent, it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
        if (parent < 0 || st.st_ino != it->ino) {
            left.push_back(found.PathOf(it->folder, it->name) + ": " +
                           (parent >= 0 ? "no longer the entry found" : strerror(errno)));
            continue;
        }
        if (unlinkat(parent, it->name.c_str(), it->isFolder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            left.push_back(found.PathOf(it->folder, it->name) + ": " + strerror(errno));
        }
    }
    // The folders that were there get back the times the entries made and removed in
    // them moved on.
    CFolderChain was(dirFd, before.way);
    for (size_t k = 0; k < before.folders.size(); ++k) {
        const XelTargetBefore::Folder& folder = before.folders[k];
        const struct timespec times[2] = {folder.atime, folder.mtime};
        q8::UniqueFd fd(was.Open(k == 0 ? -1 : static_cast<int32_t>(k - 1)));
        (void)(fd && futimens(fd.get(), times) == 0);  // only times: what was removed is removed
    }
}
