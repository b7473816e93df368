#include "report/collector/tvnrpt/save_command.h"

#include <strings.h>
#include <termios.h>
#include <unistd.h>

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
        if (unlink(m_path) != 0 && errno != ENOENT) XelTrace("rm=%s,%d", m_path, errno);
    }

private:
    const char* m_path;
};

// Refuses the whole archive when one of its entries could land outside the folder tar
// unpacks into, or when the check cannot follow the archive.
void RefuseUnsafeArchive(const char* archive) {
    CXelString8 entry, detail;
    const int32_t verdict = XelCheckArchiveEntries(archive, entry, detail);
    if (verdict == XEL_ARCHIVE_SAFE) return;
    const std::string name = q8::EscapeName(std::string_view(entry.c_str(), static_cast<size_t>(entry.GetLength())));
    if (verdict == XEL_ARCHIVE_UNSAFE_NAME) {
        printf("Refused: the entry \"%s\" would be written outside the target folder. Nothing was extracted.\n",
               name.c_str());
    } else if (verdict == XEL_ARCHIVE_UNSAFE_LINK) {
        printf("Refused: a link to \"%s\" would point outside the target folder. Nothing was extracted.\n",
               name.c_str());
    } else {
        printf("Refused: the archive cannot be checked (%s%s%s). Nothing was extracted.\n", detail.c_str(),
               name.empty() ? "" : ": ", name.c_str());
    }
    XelThrow(TVN_UNSAFE_ARCHIVE, static_cast<uint32_t>(verdict), name.c_str());
}

// Makes the folders that tar's -C options name when they are missing (tar itself only
// changes into them).
void MakeTarFolders(const CXelString8Array& tarOptions) {
    for (const std::string& folder : XelTarFolders(tarOptions)) {
        std::string at;
        const int rc = XelMakeTarFolder(folder, at);
        if (rc == 0) continue;
        const std::string name = q8::EscapeName(at);
        if (rc == kXelTarFolderRefused) {
            printf("Refused: \"%s\" in a folder anyone can write to is not a folder of this user. "
                   "Nothing was extracted.\n",
                   name.c_str());
            XelThrow(TVN_TAR_FOLDER, EPERM, name.c_str());
        }
        XelThrowFormat(TVN_TAR_FOLDER, static_cast<uint32_t>(rc), "%s", name.c_str());
    }
}

}  // namespace

void ExtractReport(const char* file, const CXelString8Array& tarOptions, const char* password,
                   const char* workFolder) {
    // tar's arguments: the fixed ones, the archive, then the caller's options, each an
    // argument of its own (no shell reads them).
    std::vector<std::string> argv = {"tar", "-xvzf", ""};
    for (int32_t i = 0; i < tarOptions.GetCount(); ++i) argv.emplace_back(tarOptions[i].c_str());

    // A name nobody can guess or take first (mkstemp: 0600, O_EXCL).
    CXelString8 temp;
    temp.AssignPath(workFolder != nullptr && *workFolder != '\0' ? workFolder : "/tmp", "arcXXXXXX");
    const int fd = mkstemp(const_cast<char*>(temp.c_str()));
    if (fd < 0) XelThrowFormat(TVN_NO_TEMP_NAME, static_cast<uint32_t>(errno), "%s", temp.c_str());
    (void)close(fd);  // empty: nothing to flush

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
        (void)unlink(temp.c_str());  // the reader removed it already; a failed open left it
        const int32_t cause = error.GetChainCode(XEL_E_RC_READ);
        if (cause == XEL_E_RC_NO_PASSWORD || cause == XEL_E_RC_MISMATCH) puts("Invalid password or password unspecified");
        error.Throw();
    }
    CTempFileRemover remover(temp.c_str());
    RefuseUnsafeArchive(temp.c_str());
    MakeTarFolders(tarOptions);

    argv[2] = temp.c_str();
    CXelString8 command;
    for (const std::string& a : argv) command.AppendFormatWithSeparator(" ", "%s", a.c_str());
    XelTrace("cmd=%s", command.c_str());
    (void)fflush(stdout);
    // tar's listing and messages go straight to the console; 127: it could not start.
    const int status = q8::RunProcess(argv, true);
    if (status != 0) XelThrow(TVN_TAR_FAILED, static_cast<uint32_t>(status), nullptr);
}
