#include "report/collector/tvnrpt/save_command.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/escape.h"
#include "common/process.h"
#include "common/safe_path_walk.h"
#include "common/unique_fd.h"
#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/lock.h"
#include "report/base/memory.h"
#include "report/base/path.h"
#include "report/base/string8.h"
#include "report/base/string_array.h"
#include "report/base/system.h"
#include "report/base/trace.h"
#include "report/collector/archive_check.h"
#include "report/collector/container.h"
#include "report/collector/context.h"
#include "report/collector/extract_result.h"
#include "report/collector/report_keys.h"
#include "report/collector/save_pipeline.h"
#include "report/collector/tar_options.h"
#include "report/collector/tvnrpt/tvnrpt.h"
#include "report/collector/xel_class.h"

namespace {

CXelCriticalSection* g_lock = nullptr;

// One key from the terminal, without echo and line buffering when it is one; EOF as 0.
int ReadOneKey() {
    termios saved {};
    const bool terminal = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    (void)fflush(stdout);
    const int c = getchar();
    if (terminal) (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return c == EOF ? 0 : c;
}

// The policy text: next to the program, then in its parent folder.
CXelString8 PolicyPath(const char* name) {
    CXelString8 folder, path, parent, parentName;
    CXelSystem::GetInstance().GetProgramFolder(folder);
    path.AssignPath(folder.c_str(), name);
    if (FileExists(path.c_str())) return path;
    SplitPath(&parent, &parentName, folder.c_str(), false);
    path.AssignPath(parent.c_str(), name);
    return path;
}

}  // namespace

void SetConsoleLock(CXelCriticalSection* lock) { g_lock = lock; }

int ConsoleProgressCallback(uint32_t event, uintptr_t value, uintptr_t) {
    CXelCriticalSectionLock lock(g_lock);
    auto* cls = reinterpret_cast<CXelClass*>(value);
    switch (event) {
        case XEL_EVT_SAVE_BEGIN: puts("Start collecting report..."); break;
        case XEL_EVT_CLASS_BEGIN:
            if (cls != nullptr) printf("Collection started: %s...\n", cls->GetNameText(XEL_NAME_DISPLAY).c_str());
            break;
        case XEL_EVT_CLASS_DONE:
            if (cls != nullptr) printf("Collection completed: %s\n", cls->GetNameText(XEL_NAME_DISPLAY).c_str());
            break;
        case XEL_EVT_JSON_DONE: puts("Complete collecting report"); break;
        case XEL_EVT_COMPRESS_BEGIN: puts("Start compressing file..."); break;
        case XEL_EVT_COMPRESSED: puts("Complete compression"); break;
        case XEL_EVT_ENCRYPT_BEGIN: puts("Start encrypting file..."); break;
        case XEL_EVT_ENCRYPTED: puts("Complete encryption"); break;
        default: break;
    }
    (void)fflush(stdout);
    return 1;
}

int32_t AskPrivacyPolicyConsent() {
    puts("Please read the privacy policy carefully before proceeding.");
    puts("If you agree to the privacy policy, press [a]. If not, press any other key.");
    puts("To view the privacy policy, press [v].");
    puts("");
    int key = ReadOneKey();
    if (key == 'a' || key == 'A') return 0;
    if (key != 'v' && key != 'V') return TVN_NOT_AGREED;
    try {
        CXelString8 path;
        const char* messages = setlocale(LC_MESSAGES, nullptr);
        if (messages != nullptr && strcasecmp(messages, "ko_KR.UTF-8") == 0) {
            path = PolicyPath("privacypolicy-ko_KR");
            if (!FileExists(path.c_str())) path = PolicyPath("privacypolicy-en");
        } else {
            path = PolicyPath("privacypolicy-en");
        }
        CXelMemory text;
        try {
            CXelFile file;
            file.ReadAll(text, path.c_str(), XEL_READ_TEXT);
        } catch (CXelException& ex) {
            XelThrowWrapped(ex.m_pInfo, TVN_POLICY_LOAD, 0, path.c_str());  // the message names the file
        }
        const char* data = reinterpret_cast<const char*>(text.GetData());
        CXelString8 policy(data, static_cast<int64_t>(strnlen(data, text.GetSize())));
        policy.TrimRightChars("\r\n");  // the frame below ends the text's last line
        printf("----------------\n%s\n----------------\n\n", policy.c_str());
    } catch (CXelException& ex) {
        char error[kXelErrorTextSize];
        ex.m_pInfo->Format(error, sizeof(error));
        XelErrorInfo::Free(ex.m_pInfo);
        printf("Privacy policy: %s\n", error);
        return TVN_POLICY_LOAD;
    }
    puts("If you agree to the privacy policy, press [a]. If not, press any other key.");
    puts("");
    key = ReadOneKey();
    return key == 'a' || key == 'A' ? 0 : TVN_NOT_AGREED;
}

namespace {

// Removes the folders made for an extract that did not happen.
class CMadeFolders {
public:
    CMadeFolders() = default;
    CMadeFolders(const CMadeFolders&) = delete;
    CMadeFolders& operator=(const CMadeFolders&) = delete;
    ~CMadeFolders() { XelRemoveMadeFolders(m_made); }
    std::vector<XelMadeFolder>& List() { return m_made; }
    void Keep() { m_made.clear(); }

private:
    std::vector<XelMadeFolder> m_made;
};

std::string Esc(std::string_view text) { return q8::EscapeName(text); }

[[noreturn]] void Refuse(int32_t code, uint32_t sub, const std::string& name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Prints "Refused: <text>. Nothing was extracted." and throws code.
void Refuse(int32_t code, uint32_t sub, const std::string& name, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char text[4096];
    (void)vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    printf("Refused: %s. Nothing was extracted.\n", text);
    XelThrow(code, sub, name.c_str());
}

// The unpacked container: a file without a name, root's alone, in the work folder
// (reached without another user's link), so that no kill leaves the bytes behind and
// nothing else can reach them. The check reads it and tvnrpt writes tar's stream from
// it. A file system that cannot hold a file without a name is refused.
q8::UniqueFd MakeUnpackedContainer(const char* workFolder) {
    const char* folder = workFolder != nullptr && *workFolder != '\0' ? workFolder : "/tmp";
    q8::UniqueFd dir;
    q8::SPathWalkStop stop;
    if (q8::OpenFolderRefusingUserLinks(folder, dir, &stop) != q8::EPathWalk::kOk) {
        const std::string name = Esc(folder);
        std::string text = stop.Text();
        struct stat st {};
        if (stop.eResult == q8::EPathWalk::kUserLink && lstat(stop.strAt.c_str(), &st) == 0) {
            text += " (uid " + std::to_string(st.st_uid) + ")";
        }
        Refuse(TVN_NO_TEMP_NAME, static_cast<uint32_t>(stop.nErrno), name, "the work folder \"%s\": %s", name.c_str(),
               Esc(text).c_str());
    }
    // O_EXCL: it never gets a name either.
    q8::UniqueFd fd(openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        const std::string name = Esc(folder);
        Refuse(TVN_NO_TEMP_NAME, static_cast<uint32_t>(err), name,
               "the work folder \"%s\" cannot hold the unpacked container in a file without a name: %s", name.c_str(),
               strerror(err));
    }
    return fd;
}

// Reads the container into fd, from its start and nothing left of an earlier try.
bool ReadContainerInto(const char* file, int fd, const char* password, uint32_t* kind, XelErrorInfo* error,
                       bool* encrypted) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        XelThrow(TVN_NO_TEMP_NAME, static_cast<uint32_t>(errno), nullptr);
    }
    return ReadReportContainerToFd(file, fd, password, 0, nullptr, kind, error, encrypted);
}

// Refuses the whole archive when one of its members could land outside the folder,
// would be made as anything but a plain file or folder, or passes a limit, or when
// the check cannot follow the archive.
void RefuseUnsafeArchive(int fd, XelArchiveCheck& tree) {
    const int32_t verdict = XelCheckArchive(fd, tree);
    if (verdict == XEL_ARCHIVE_SAFE) return;
    const std::string name = Esc(tree.entry);
    const auto sub = static_cast<uint32_t>(verdict);
    switch (verdict) {
        case XEL_ARCHIVE_UNSAFE_NAME:
            Refuse(TVN_UNSAFE_ARCHIVE, sub, name, "the entry \"%s\" would be written outside the target folder",
                   name.c_str());
        case XEL_ARCHIVE_UNSAFE_LINK:
            Refuse(TVN_UNSAFE_ARCHIVE, sub, name, "a link to \"%s\" would point outside the target folder",
                   name.c_str());
        case XEL_ARCHIVE_UNSAFE_KIND:
            Refuse(TVN_UNSAFE_ARCHIVE, sub, name, "the entry \"%s\" is %s", name.c_str(), Esc(tree.detail).c_str());
        case XEL_ARCHIVE_TOO_LARGE:
            Refuse(TVN_UNSAFE_ARCHIVE, sub, name, "the archive is larger than an extract takes: %s (at \"%s\")",
                   tree.detail.c_str(), name.c_str());
        default:
            Refuse(TVN_UNSAFE_ARCHIVE, sub, name, "the archive cannot be checked (%s%s%s)", Esc(tree.detail).c_str(),
                   name.empty() ? "" : ": ", name.c_str());
    }
}

}  // namespace

void ExtractReport(const char* file, const CXelString8Array& tarOptions, const char* password,
                   const char* workFolder) {
    // The folder and the options tar gets, before anything is read.
    XelTarArguments tarArgs;
    std::string refused, why;
    if (!XelSortTarOptions(tarOptions, tarArgs, refused, why)) {
        const std::string name = Esc(refused);
        Refuse(TVN_TAR_OPTION, 0, name, "the tar option \"%s\": %s", name.c_str(), why.c_str());
    }

    q8::UniqueFd archive = MakeUnpackedContainer(workFolder);
    XelErrorInfo error;
    uint32_t kind = 0;
    bool encrypted = false;
    (void)ReadContainerInto(file, archive.get(), password, &kind, &error, &encrypted);
    if (error.IsError() && error.GetChainCode(XEL_E_RC_READ) == XEL_E_RC_NO_PASSWORD && (kind & 2) != 0) {
        CXelString8 computerId;
        MakeComputerId(computerId);
        (void)ReadContainerInto(file, archive.get(), computerId.c_str(), &kind, &error, &encrypted);
        if (error.IsError() && error.GetChainCode(XEL_E_RC_READ) == XEL_E_RC_MISMATCH) {
            puts("Cannot open the file. You can open the file on the computer only where it was created.");
            XelThrow(TVN_OTHER_COMPUTER, 0, nullptr);
        }
    }
    if (error.IsError()) {
        const int32_t cause = error.GetChainCode(XEL_E_RC_READ);
        if (cause == XEL_E_RC_MISMATCH && !encrypted) {
            // No password takes part: the bytes are not the ones the container was made of.
            puts("The file is damaged: its content does not match its digest.");
        } else if (cause == XEL_E_RC_NO_PASSWORD || cause == XEL_E_RC_MISMATCH) {
            puts("Invalid password or password unspecified");
        }
        error.Throw();
    }
    XelArchiveCheck tree;
    RefuseUnsafeArchive(archive.get(), tree);

    // Extracts wait for each other, whatever their folders: the walk after tar takes
    // what it finds that the archive does not list for this extract's, and removes it,
    // and one target may lie inside another. The lock is root's alone, so no user can
    // hold it, and the wait is bounded.
    q8::UniqueFd extractLock;
    int lockRc = XelLockExtracts(XEL_EXTRACT_LOCK_FOLDER, 0, extractLock, why);
    if (lockRc == EWOULDBLOCK) {
        printf("Waiting for another extract to end (at most %d seconds)...\n", XEL_EXTRACT_LOCK_WAIT);
        (void)fflush(stdout);
        lockRc = XelLockExtracts(XEL_EXTRACT_LOCK_FOLDER, XEL_EXTRACT_LOCK_WAIT, extractLock, why);
    }
    if (lockRc == EWOULDBLOCK) {
        Refuse(TVN_TAR_FOLDER, static_cast<uint32_t>(lockRc), Esc(why), "another extract still runs after %d seconds (%s)",
               XEL_EXTRACT_LOCK_WAIT, Esc(why).c_str());
    }
    if (lockRc != 0) {
        Refuse(TVN_TAR_FOLDER, static_cast<uint32_t>(lockRc), Esc(why), "the extract lock: %s", Esc(why).c_str());
    }
    q8::UniqueFd target;
    CMadeFolders made;
    const std::string folder = tarArgs.hasFolder ? tarArgs.folder : ".";
    if (const int rc = XelOpenTarFolder(folder, target, made.List(), why); rc != 0) {
        Refuse(TVN_TAR_FOLDER, static_cast<uint32_t>(rc), Esc(folder), "the target folder: %s", Esc(why).c_str());
    }
    struct statvfs fs {};
    if (fstatvfs(target.get(), &fs) != 0) XelThrowFormat(TVN_TAR_FOLDER, static_cast<uint32_t>(errno), "%s", folder.c_str());
    if (!XelExtractFits(tree, fs, why)) {
        Refuse(TVN_UNSAFE_ARCHIVE, XEL_ARCHIVE_TOO_LARGE, Esc(folder), "the archive does not fit into \"%s\": %s",
               Esc(folder).c_str(), why.c_str());
    }
    std::vector<bool> existed;
    std::string at;
    if (!XelCheckTargetNames(target.get(), tree, existed, at, why)) {
        Refuse(TVN_TAR_FOLDER, EEXIST, Esc(at), "\"%s\" in the target folder %s", Esc(at).c_str(), why.c_str());
    }
    XelTargetBefore before;
    if (!XelRecordTarget(target.get(), tree, existed, before, at, why)) {
        Refuse(TVN_TAR_FOLDER, EIO, Esc(at), "\"%s\" in the target folder %s", Esc(at).c_str(), Esc(why).c_str());
    }

    // tar reads, from a pipe on its standard input, only the stream tvnrpt writes from
    // the checked listing: headers made here, the members' data copied from where the
    // check counted it. It never reads a header of the archive. It unpacks into the
    // folder opened above; the members become this user's files with the listed modes,
    // and folders already there keep owner and mode.
    std::vector<std::string> argv = {"tar", "-xvf", "-", "--no-same-owner", "--no-same-permissions",
                                     "--no-overwrite-dir"};
    argv.insert(argv.end(), tarArgs.pass.begin(), tarArgs.pass.end());
    CXelString8 command;
    for (const std::string& a : argv) command.AppendFormatWithSeparator(" ", "%s", a.c_str());
    XelTrace("cmd=%s", command.c_str());
    (void)fflush(stdout);
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) XelThrow(TVN_TAR_FAILED, 127, nullptr);
    q8::UniqueFd feedIn(ends[0]), feedOut(ends[1]);
    // Options from the environment would be read before the ones above.
    (void)unsetenv("TAR_OPTIONS");
    (void)unsetenv("POSIXLY_CORRECT");
    const mode_t umaskBefore = umask(022);
    (void)umask(umaskBefore | 022);
    const pid_t pid = q8::SpawnProcessIn(argv, true, feedIn.get(), target.get());
    (void)umask(umaskBefore);
    feedIn.reset();
    // A tar that stopped reading early ends the feed with EPIPE, not this process.
    struct sigaction ignorePipe {}, pipeBefore {};
    ignorePipe.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignorePipe, &pipeBefore);
    const bool fed = pid >= 0 && XelWriteCheckedArchive(archive.get(), tree, feedOut.get(),
                                                        static_cast<uint64_t>(time(nullptr)), why);
    feedOut.reset();  // tar sees the end
    (void)sigaction(SIGPIPE, &pipeBefore, nullptr);
    // tar's listing and messages go straight to the console; 127: it could not start.
    int status = pid < 0 ? 127 : q8::WaitProcess(pid);
    if (pid >= 0 && !fed) {
        // What tar got is not the whole listing: it must not stand.
        printf("Cannot feed the archive to tar: %s.\n", Esc(why).c_str());
        if (status == 0) status = 1;
    }
    // What tar made is judged on disk, whatever it was told, before it is kept.
    XelTargetFound found;
    XelWalkTarget(target.get(), tree, before, found);
    if (status == 0 && !found.ok) {
        printf("Not kept: \"%s\" in the target folder %s.\n", Esc(found.at).c_str(), Esc(found.why).c_str());
        status = 1;
    }
    if (status != 0) {
        // Nothing partial is left: every entry that was not there before goes.
        std::vector<std::string> left;
        XelUndoTarget(target.get(), before, found, left);
        for (const std::string& line : left) printf("Not removed: %s\n", Esc(line).c_str());
        XelThrow(TVN_TAR_FAILED, static_cast<uint32_t>(status), nullptr);
    }
    made.Keep();
}
