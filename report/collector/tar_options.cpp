/*
 * Turns the text of the -tar option into arguments for tar and prepares the folder tar unpacks
 * into. XelSplitToolOptions splits the text at blanks, with quotes grouping, and XelSortTarOptions
 * takes the one folder option out and keeps only a fixed set of switches and the member names.
 * XelOpenTarFolder opens that folder through the q8 path walk, making the folders it lacks and
 * recording each in made, so that XelRemoveMadeFolders can take them away again, the last first.
 * XelCheckTargetNames then compares the checked archive's tree with what the opened folder already
 * holds, parents before children.
 */
#include "report/collector/tar_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "common/safe_path_walk.h"
#include "common/unique_fd.h"
#include "report/base/string8.h"
#include "report/base/string_array.h"
#include "report/collector/extract_result.h"

namespace {

// The six bytes isspace takes in the C locale, tested directly so the split does not depend on the
// current locale.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// tar's switches that only choose which members are unpacked or what is printed.
constexpr const char* kPassedSwitches[] = {
    "--verbose",  "--touch",         "--wildcards",  "--no-wildcards", "--anchored",
    "--no-anchored", "--ignore-case", "--no-ignore-case", "--wildcards-match-slash", "--no-wildcards-match-slash",
    "--recursion", "--no-recursion",
};
// Short options of that kind, alone or bundled ("-vm").
constexpr std::string_view kPassedShort = "vm";

// The folder holding node i, open (O_PATH).
int OpenParentOf(int dirFd, const XelArchiveCheck& tree, int32_t i) {
    // A node with a negative parent lies in the target folder itself, so an empty path is given
    // for its folder.
    const int32_t parent = tree.nodes[static_cast<size_t>(i)].parent;
    return XelOpenBeneath(dirFd, parent < 0 ? std::string() : tree.PathOf(parent), O_PATH | O_DIRECTORY);
}

// True only for a folder owned by the effective user with neither the group nor the others write
// bit: 0755 and 0700 pass, while 0775 and 0757 do not.
bool IsOwnPrivateFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string Describe(const struct stat& st) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISREG(st.st_mode)  ? "a file"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link"
                                              : "a special file";
    // Room enough: the longest text, "a symbolic link of uid 4294967295, mode 7777", is 44
    // characters.
    char text[96];
    (void)snprintf(text, sizeof(text), "%s of uid %u, mode %04o", kind, static_cast<unsigned>(st.st_uid),
                   static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

}  // namespace

// Example: -C "my dir" '' x"y z" gives four arguments, "-C", "my dir", "" and "xy z": a quote
// begins an argument even with nothing inside, and quoted and unquoted pieces with no blank
// between them join. A null text adds nothing and succeeds.
bool XelSplitToolOptions(const char* text, CXelString8Array& args, CXelString8* problem) {
    if (text == nullptr) return true;
    // Arguments gather here first, so args changes only once the whole text has split without an
    // open quote.
    CXelString8Array found;
    CXelString8 current;
    bool inArgument = false;  // an argument has begun (an empty "" pair is one)
    char quote = '\0';
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (quote != '\0') {
            if (c == quote) {
                quote = '\0';
            } else {
                current.AppendChar(c);
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
            inArgument = true;
        } else if (IsBlank(c)) {
            if (inArgument) {
                found.Add(current);
                current.Empty();
                inArgument = false;
            }
        } else {
            current.AppendChar(c);
            inArgument = true;
        }
    }
    // A text that ends inside quotes, such as a 'b c, is refused whole, with the "a" already split
    // dropped too.
    if (quote != '\0') {
        if (problem != nullptr) problem->Format("the %c quote is not closed", quote);
        return false;
    }
    if (inArgument) found.Add(current);
    args.Append(found);
    return true;
}

// out is reset first, so it never holds an earlier call's results; when an argument is refused, it
// keeps what was sorted before that argument.
bool XelSortTarOptions(const CXelString8Array& args, XelTarArguments& out, std::string& refused, std::string& why) {
    out = XelTarArguments();
    // Takes the folder once: a second folder option, or one whose value is empty (-C as the last
    // argument passes ""), is refused with refused set to the option.
    const auto folder = [&](const std::string& arg, const std::string& value) {
        if (out.hasFolder) {
            refused = arg;
            why = "a second folder (tar unpacks into one)";
            return false;
        }
        if (value.empty()) {
            refused = arg;
            why = "no folder given";
            return false;
        }
        out.hasFolder = true;
        out.folder = value;
        return true;
    };
    const int32_t count = args.GetCount();
    for (int32_t i = 0; i < count; ++i) {
        const std::string arg(args[i].c_str(), static_cast<size_t>(args[i].GetLength()));
        // The "--" itself and every argument after it are passed in order, even ones that look
        // like options, such as -C.
        if (arg == "--") {
            // Member names from here on.
            for (; i < count; ++i) out.pass.emplace_back(args[i].c_str(), static_cast<size_t>(args[i].GetLength()));
            break;
        }
        // An argument not starting with '-', an empty one, or "-" alone is passed as a member
        // name.
        if (arg.empty() || arg[0] != '-' || arg == "-") {
            out.pass.push_back(arg);  // a member name
            continue;
        }
        if (arg == "-C" || arg == "--directory") {
            if (!folder(arg, i + 1 < count ? args[i + 1].c_str() : "")) return false;
            // The value is consumed too; when -C is last, folder() has already refused its empty
            // value, so i does not run past count here.
            ++i;
            continue;
        }
        if (arg.rfind("--directory=", 0) == 0) {
            if (!folder(arg, arg.substr(strlen("--directory=")))) return false;
            continue;
        }
        // The value attached to the switch: "-Cout" gives the folder "out"; a bare "-C" was taken
        // above, hence the size test.
        if (arg.size() > 2 && arg.rfind("-C", 0) == 0) {
            if (!folder(arg, arg.substr(2))) return false;
            continue;
        }
        if (arg == "--exclude") {
            if (i + 1 >= count) {
                refused = arg;
                why = "no pattern given";
                return false;
            }
            out.pass.push_back(arg);
            // The word after --exclude is passed as its pattern whatever it looks like, so
            // "--exclude -C" gives tar the pattern "-C" and sets no folder.
            out.pass.emplace_back(args[++i].c_str());
            continue;
        }
        // Passed as they are: --exclude=PATTERN, the listed long switches, and short switches made
        // only of 'v' and 'm', alone or bundled ("-v", "-vm", "-mvv"); "-vx", "-x" or a long
        // switch not in the list reaches the refusal below.
        if (arg.rfind("--exclude=", 0) == 0 ||
            std::find(std::begin(kPassedSwitches), std::end(kPassedSwitches), arg) != std::end(kPassedSwitches) ||
            (arg[1] != '-' && arg.find_first_not_of(kPassedShort, 1) == std::string::npos)) {
            out.pass.push_back(arg);
            continue;
        }
        refused = arg;
        why = "not an option tvnrpt passes to tar";
        return false;
    }
    return true;
}

namespace {

// "a/b" gives "a", "/a" gives "/", and a name without a slash gives ".".
std::string ParentText(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a walk stopped, the owner of a link it would not follow named.
std::string StopText(const q8::SPathWalkStop& stop) {
    // The walk's own text; when it stopped at a user's link that lstat can still read, the link's
    // owner is added, as in " (uid 1000)".
    std::string text = stop.Text();
    struct stat st {};
    if (stop.eResult == q8::EPathWalk::kUserLink && !stop.strAt.empty() && lstat(stop.strAt.c_str(), &st) == 0) {
        text += " (uid " + std::to_string(st.st_uid) + ")";
    }
    return text;
}

// Maps a stop to an errno value, with why describing it: a missing folder gives ENOENT, a
// non-folder ENOTDIR, a failure its own errno or EIO when it has none, a bad path EINVAL, and
// every other stop, a user's link among them, EPERM.
int Refused(const q8::SPathWalkStop& stop, std::string& why) {
    why = StopText(stop);
    switch (stop.eResult) {
        case q8::EPathWalk::kMissing: return ENOENT;
        case q8::EPathWalk::kNotFolder: return ENOTDIR;
        case q8::EPathWalk::kFailed: return stop.nErrno != 0 ? stop.nErrno : EIO;
        case q8::EPathWalk::kBadPath: return EINVAL;
        default: return EPERM;
    }
}

// Opens path as a folder, making it and, through recursion, any missing parents, each with mode
// 0700. Folders are appended to made in the order they are made, outermost first, which lets
// XelRemoveMadeFolders remove them in reverse. Returns 0 or an errno value with why set.
int OpenOrMake(const std::string& path, q8::UniqueFd& fd, std::vector<XelMadeFolder>& made, std::string& why) {
    q8::SPathWalkStop stop;
    q8::EPathWalk r = q8::OpenFolderRefusingUserLinks(path, fd, &stop);
    if (r == q8::EPathWalk::kOk) return 0;
    // Only a missing folder is made; any other stop of the walk, such as a user's link on the
    // path, is returned as refused.
    if (r != q8::EPathWalk::kMissing) return Refused(stop, why);
    q8::UniqueFd parent;
    std::string name;
    r = q8::OpenParentRefusingUserLinks(path, parent, name, &stop);
    // The parent itself is missing: it is opened or made first, then the parent walk is repeated
    // and is now expected to find it.
    if (r == q8::EPathWalk::kMissing) {
        // Its parent first, the same way.
        q8::UniqueFd made_parent;
        if (const int err = OpenOrMake(ParentText(path), made_parent, made, why); err != 0) return err;
        r = q8::OpenParentRefusingUserLinks(path, parent, name, &stop);
    }
    if (r != q8::EPathWalk::kOk) return Refused(stop, why);
    // The umask can only clear bits of 0700, so a folder made here is writable by its owner alone,
    // as XelOpenTarFolder requires.
    if (mkdirat(parent.get(), name.c_str(), 0700) == 0) {
        XelMadeFolder folder;
        // A duplicate of the parent's descriptor is kept with the name, so the folder can still be
        // removed through it after parent is closed.
        folder.parent.reset(fcntl(parent.get(), F_DUPFD_CLOEXEC, 0));
        folder.name = name;
        made.push_back(std::move(folder));
        // Opened by name with O_NOFOLLOW, so a link put in its place is not followed; if this open
        // fails, the walk below opens it instead.
        fd.reset(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd) return 0;
    } else if (errno != EEXIST) {
        why = path + ": " + strerror(errno);
        return errno;
    }
    // Made by someone else meanwhile: taken only as the walk takes it.
    r = q8::OpenFolderRefusingUserLinks(path, fd, &stop);
    return r == q8::EPathWalk::kOk ? 0 : Refused(stop, why);
}

}  // namespace

// The path is first rebuilt without empty and "." parts: "/a//./b/" becomes "/a/b", "./x" becomes
// "x", and "" or "." becomes ".", so OpenOrMake and ParentText never see a trailing slash or an
// empty name.
int XelOpenTarFolder(const std::string& path, q8::UniqueFd& fd, std::vector<XelMadeFolder>& made, std::string& why) {
    // Empty parts and "." taken out, so every folder to make has a name of its own.
    std::string target = !path.empty() && path[0] == '/' ? "/" : "";
    size_t start = 0;
    // "<=" lets the loop also take the part after the last slash; for an empty path it runs once
    // with an empty part.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") target += (target.empty() || target == "/" ? "" : "/") + part;
        start = end + 1;
    }
    if (target.empty()) target = ".";
    if (const int err = OpenOrMake(target, fd, made, why); err != 0) return err;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        why = target + ": " + strerror(errno);
        return errno;
    }
    // The check applies to folders found and made alike; on refusal fd is closed, while the
    // folders made stay in made for the caller to remove.
    if (!IsOwnPrivateFolder(st)) {
        why = target + " is " + Describe(st) + ": not a folder of root's that only root can write to";
        fd.reset();
        return EPERM;
    }
    return 0;
}

// Reverse order, so each folder is removed before the parent it was made in; an unlinkat that
// fails, on a folder no longer empty or for any other reason, is ignored.
void XelRemoveMadeFolders(std::vector<XelMadeFolder>& made) {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        (void)unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);  // not empty: left as it is
    }
    made.clear();
}

// Relies on each node's parent coming before it in tree.nodes, so that existed[parent] is known
// when the child is reached. existed[i] ends true only for a folder node already present as this
// user's private folder.
bool XelCheckTargetNames(int dirFd, const XelArchiveCheck& tree, std::vector<bool>& existed, std::string& at,
                         std::string& why) {
    existed.assign(tree.nodes.size(), false);
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const XelArchiveNode& node = tree.nodes[i];
        // Below a folder that is not there yet nothing is there either.
        if (node.parent >= 0 && !existed[static_cast<size_t>(node.parent)]) continue;
        q8::UniqueFd parent(OpenParentOf(dirFd, tree, static_cast<int32_t>(i)));
        struct stat st {};
        // Names are looked at without following a link; a name that is not there (ENOENT) leaves
        // existed[i] false, while a parent that cannot be opened or any other error refuses the
        // extract.
        if (!parent || fstatat(parent.get(), node.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (parent && errno == ENOENT) continue;
            at = tree.PathOf(static_cast<int32_t>(i));
            why = std::string("cannot be examined: ") + strerror(errno);
            return false;
        }
        // Anything found under a file or hard link node's name, or a folder node's name taken by
        // something other than an own private folder, refuses; Describe tells what is there.
        if (!node.folder || !IsOwnPrivateFolder(st)) {
            at = tree.PathOf(static_cast<int32_t>(i));
            why = "is already there (" + Describe(st) + ")";
            return false;
        }
        existed[i] = true;
    }
    return true;
}
