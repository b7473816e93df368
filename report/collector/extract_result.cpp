#include "report/collector/extract_result.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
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

bool XelRecordTarget(int dirFd, const XelArchiveCheck& tree, const std::vector<bool>& existed, XelTargetBefore& before,
                     std::string& at, std::string& why) {
    before = XelTargetBefore();
    before.existed = existed;
    for (int32_t i = -1; i < static_cast<int32_t>(tree.nodes.size()); ++i) {
        if (i >= 0 && !existed[static_cast<size_t>(i)]) continue;
        const std::string rel = i < 0 ? std::string() : tree.PathOf(i);
        XelTargetBefore::Folder folder;
        folder.node = i;
        folder.rel = rel;
        q8::UniqueFd fd(OpenFolder(dirFd, rel, 0));
        struct stat st {};
        std::vector<std::pair<std::string, struct stat>> entries;
        if (!fd || fstat(fd.get(), &st) != 0 || !ReadFolder(fd.release(), entries)) {
            at = rel.empty() ? "." : rel;
            why = strerror(errno);
            return false;
        }
        folder.ino = st.st_ino;
        folder.atime = st.st_atim;
        folder.mtime = st.st_mtim;
        for (auto& [name, est] : entries) folder.entries.emplace(std::move(name), est.st_ino);
        before.folders.push_back(std::move(folder));
    }
    return true;
}

void XelWalkTarget(int dirFd, const XelArchiveCheck& tree, const XelTargetBefore& before, XelTargetFound& found) {
    found = XelTargetFound();
    const auto index = IndexOf(tree);
    std::unordered_map<int32_t, size_t> beforeOf;  // node -> its record in before.folders
    for (size_t k = 0; k < before.folders.size(); ++k) beforeOf.emplace(before.folders[k].node, k);
    const auto problem = [&](const std::string& at, const std::string& why) {
        if (!found.ok) return;
        found.ok = false;
        found.at = at;
        found.why = why;
    };

    // A folder still to read: where, which listed folder it is (kUnlisted for one the
    // listing does not hold), and its record when it was there before.
    constexpr int32_t kUnlisted = -2;
    struct Work {
        std::string rel;
        int32_t node;
        ino_t ino;
        const XelTargetBefore::Folder* was;
    };
    std::vector<Work> work;
    const auto wasOf = [&](int32_t node) -> const XelTargetBefore::Folder* {
        const auto it = beforeOf.find(node);
        return it == beforeOf.end() ? nullptr : &before.folders[it->second];
    };
    work.push_back({std::string(), -1, 0, wasOf(-1)});
    std::vector<ino_t> inoOf(tree.nodes.size(), 0);  // the inode found at each new file's name
    std::map<ino_t, uint64_t> names;                 // how many names found for each new file
    std::map<ino_t, nlink_t> links;                  // and how many it has
    while (!work.empty()) {
        const Work w = std::move(work.back());
        work.pop_back();
        std::vector<std::pair<std::string, struct stat>> entries;
        const int fd = OpenFolder(dirFd, w.rel, w.ino);
        if (fd < 0 || !ReadFolder(fd, entries)) {
            problem(w.rel.empty() ? "." : w.rel, std::string("cannot be read: ") + strerror(errno));
            continue;
        }
        for (const auto& [name, st] : entries) {
            const std::string rel = Join(w.rel, name);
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
                        work.push_back({rel, node, st.st_ino, wasOf(node)});
                    }
                    continue;
                }
            }
            found.made.push_back({rel, st.st_ino, S_ISDIR(st.st_mode)});
            const std::string why = Judge(tree, before.existed, node, st);
            if (!why.empty()) problem(rel, why);
            if (S_ISDIR(st.st_mode)) {
                const bool listed = why.empty() && node >= 0;
                work.push_back({rel, listed ? node : kUnlisted, st.st_ino, nullptr});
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
            problem(tree.PathOf(static_cast<int32_t>(i)),
                    "is not a second name of \"" + tree.PathOf(n.linkTo) + "\"");
        }
    }
    for (size_t i = 0; i < tree.nodes.size() && found.ok; ++i) {
        if (inoOf[i] == 0 || links[inoOf[i]] == names[inoOf[i]]) continue;
        problem(tree.PathOf(static_cast<int32_t>(i)), "has " + std::to_string(links[inoOf[i]]) + " names, " +
                                                          std::to_string(names[inoOf[i]]) + " of them in the archive");
    }
}

void XelUndoTarget(int dirFd, const XelTargetBefore& before, const XelTargetFound& found, std::vector<std::string>& left) {
    for (auto it = found.made.rbegin(); it != found.made.rend(); ++it) {
        const size_t slash = it->path.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : it->path.substr(0, slash);
        const std::string name = slash == std::string::npos ? it->path : it->path.substr(slash + 1);
        q8::UniqueFd parent(XelOpenBeneath(dirFd, folder, O_PATH | O_DIRECTORY));
        struct stat st {};
        if (parent && fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
        if (!parent || st.st_ino != it->ino) {
            left.push_back(it->path + ": " + (parent ? "no longer the entry found" : strerror(errno)));
            continue;
        }
        if (unlinkat(parent.get(), name.c_str(), it->folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            left.push_back(it->path + ": " + strerror(errno));
        }
    }
    // The folders that were there get back the times the entries made and removed in
    // them moved on.
    for (const XelTargetBefore::Folder& folder : before.folders) {
        const struct timespec times[2] = {folder.atime, folder.mtime};
        q8::UniqueFd fd(OpenFolder(dirFd, folder.rel, folder.ino));
        (void)(fd && futimens(fd.get(), times) == 0);  // only times: what was removed is removed
    }
}
