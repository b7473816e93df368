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
#include "common/safe_output.h"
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

// Removes the unpacked container when the extract ends, whatever the outcome.
class CTempFileRemover {
public:
    explicit CTempFileRemover(const char* path) : m_path(path) {}
    CTempFileRemover(const CTempFileRemover&) = delete;
    CTempFileRemover& operator=(const CTempFileRemover&) = delete;
    ~CTempFileRemover() {
        std::string why;
        if (q8::RemoveOwnFile(m_path, why) != 0) XelTrace("rm=%s", why.c_str());
    }

private:
    const char* m_path;
};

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

// The unpacked container, opened once: the check reads it and tar gets the same
// descriptor, so what was checked is what is unpacked. Only this user's own regular
// file with one name is taken (the work folder may be another user's).
q8::UniqueFd OpenUnpackedContainer(const char* path) {
    q8::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) XelThrowFormat(TVN_NO_TEMP_NAME, static_cast<uint32_t>(errno), "%s", path);
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        XelThrowFormat(TVN_NO_TEMP_NAME, EPERM, "%s", path);
    }
    return fd;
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

    // A name nobody can guess or take first (mkstemp: 0600, O_EXCL), made in the
    // folder as reached without another user's link on the way, and through the
    // descriptor of what was reached.
    const char* tempFolder = workFolder != nullptr && *workFolder != '\0' ? workFolder : "/tmp";
    q8::UniqueFd tempDir;
    q8::SPathWalkStop stop;
    if (q8::OpenFolderRefusingUserLinks(tempFolder, tempDir, &stop) != q8::EPathWalk::kOk) {
        const std::string name = Esc(tempFolder);
        std::string text = stop.Text();
        struct stat st {};
        if (stop.eResult == q8::EPathWalk::kUserLink && lstat(stop.strAt.c_str(), &st) == 0) {
            text += " (uid " + std::to_string(st.st_uid) + ")";
        }
        Refuse(TVN_NO_TEMP_NAME, static_cast<uint32_t>(stop.nErrno), name, "the work folder \"%s\": %s", name.c_str(),
               Esc(text).c_str());
    }
    std::string tempName = "/proc/self/fd/" + std::to_string(tempDir.get()) + "/arcXXXXXX";
    const int fd = mkstemp(tempName.data());
    if (fd < 0) XelThrowFormat(TVN_NO_TEMP_NAME, static_cast<uint32_t>(errno), "%s/arcXXXXXX", tempFolder);
    (void)close(fd);  // empty: nothing to flush
    CXelString8 temp;
    temp.AssignPath(tempFolder, tempName.substr(tempName.rfind('/') + 1).c_str());

    XelErrorInfo error;
    uint32_t kind = 0;
    (void)ReadReportContainerInto(file, temp.c_str(), password, 0, nullptr, &kind, nullptr, 0, &error);
    if (error.IsError() && error.GetChainCode(XEL_E_RC_READ) == XEL_E_RC_NO_PASSWORD && (kind & 2) != 0) {
        CXelString8 computerId;
        MakeComputerId(computerId);
        (void)ReadReportContainerInto(file, temp.c_str(), computerId.c_str(), 0, nullptr, &kind, nullptr, 0, &error);
        if (error.IsError() && error.GetChainCode(XEL_E_RC_READ) == XEL_E_RC_MISMATCH) {
            puts("Cannot open the file. You can open the file on the computer only where it was created.");
            XelThrow(TVN_OTHER_COMPUTER, 0, nullptr);
        }
    }
    if (error.IsError()) {
        std::string ignored;
        (void)q8::RemoveOwnFile(temp.c_str(), ignored);  // the reader removed it already; a failed open left it
        const int32_t cause = error.GetChainCode(XEL_E_RC_READ);
        if (cause == XEL_E_RC_NO_PASSWORD || cause == XEL_E_RC_MISMATCH) puts("Invalid password or password unspecified");
        error.Throw();
    }
    // The name goes as soon as the descriptor is open: the unpacked bytes are then
    // this process's alone, and a kill from here on leaves no copy of them behind.
    q8::UniqueFd archive;
    {
        CTempFileRemover remover(temp.c_str());
        archive = OpenUnpackedContainer(temp.c_str());
    }
    XelArchiveCheck tree;
    RefuseUnsafeArchive(archive.get(), tree);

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

    // tar reads the checked archive, decompressed here, from a pipe on its standard
    // input: exactly the bytes the check read, nothing after them, and no
    // decompression of its own. It unpacks into the folder opened above; the members
    // become this user's files with modes no wider than the umask lets through, and
    // folders already there keep owner and mode.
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
    const bool fed = pid >= 0 && XelFeedArchive(archive.get(), feedOut.get(), tree.streamBytes, why);
    feedOut.reset();  // tar sees the end
    (void)sigaction(SIGPIPE, &pipeBefore, nullptr);
    // tar's listing and messages go straight to the console; 127: it could not start.
    int status = pid < 0 ? 127 : q8::WaitProcess(pid);
    if (pid >= 0 && !fed) {
        // What tar got is not the whole checked archive: it must not stand.
        printf("Cannot feed the archive to tar: %s.\n", Esc(why).c_str());
        if (status == 0) status = 1;
    }
    int err = 0;
    if (status == 0 && !XelNarrowModes(target.get(), tree, existed, at, err)) {
        printf("Cannot narrow the mode of \"%s\": %s.\n", Esc(at).c_str(), strerror(err));
        status = 1;
    }
    if (status != 0) {
        // Nothing partial is left: what tar made goes, the folder is as it was.
        std::vector<std::string> left;
        XelUndoExtract(target.get(), tree, existed, left);
        for (const std::string& line : left) printf("Not removed: %s\n", Esc(line).c_str());
        XelThrow(TVN_TAR_FAILED, static_cast<uint32_t>(status), nullptr);
    }
    made.Keep();
}
