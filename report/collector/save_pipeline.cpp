#include "report/collector/save_pipeline.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#include "common/safe_path_walk.h"
#include "common/shared_take.h"
#include "common/unique_fd.h"
#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/path.h"
#include "report/base/tar.h"
#include "report/base/trace.h"
#include "report/collector/container.h"
#include "report/collector/context.h"
#include "report/collector/definition_file.h"
#include "report/collector/definition_target.h"
#include "report/collector/file_gather.h"
#include "report/collector/file_rules.h"
#include "report/collector/products.h"
#include "report/collector/report_json.h"
#include "report/collector/report_keys.h"
#include "report/collector/xel_class.h"

namespace {

constexpr char kTarName[] = "tvnrpt.tar";
constexpr char kTgzName[] = "tvnrpt.tgz";
constexpr char kLogFolder[] = "xel";
constexpr char kCollectLogName[] = "xelt.dat";
constexpr char kFailedLogName[] = "failed.log";
constexpr uint32_t kNoMinify = 0x1000;
constexpr uint32_t kNoNetwork = 0x200;
constexpr uint32_t kItemReport = 2;
constexpr int kWorkFolderTries = 100;

// Configuration masks of CreateSubclassForConfig: configurations 1 and 5; 1, 2 and 5.
constexpr uint32_t kMask15 = 0x22;
constexpr uint32_t kMask125 = 0x26;

struct TreeRow {
    uint32_t id;
    uint32_t mask;
    int parent;  // index of the parent row, -1 for Summary
};

// The default report tree, in creation order.
const TreeRow kReportTree[] = {
    {0x100, kMask15, -1},   // 0 Products
    {0x210, kMask15, -1},   // 1 Files (group)
    {0x400, kMask125, -1},  // 2 Tasks
    {0x410, kMask125, 2},   // 3 Tasks.Processes
    {0x500, kMask125, -1},  // 4 System
    {0x520, kMask125, 4},   // 5 System.Shares
    {0x600, kMask125, -1},  // 6 Network
    {0x620, kMask125, 6},   // 7 Network.IP_configuration
    {0x650, kMask125, 6},   // 8 Network.ARP_cache
    {0x700, kMask125, -1},  // 9 Hardware
    {0x720, kMask125, 9},   // 10 Hardware.Processors
    {0x730, kMask125, 9},   // 11 Hardware.Mainboard
    {0x790, kMask125, 9},   // 12 Hardware.File_systems
    {0x760, kMask15, 9},    // 13 Hardware.Display
    {0x770, kMask15, 9},    // 14 Hardware.Display_adapters
    {0x800, kMask125, -1},  // 15 Programs
};
constexpr uint32_t kFilesGroupId = 0x210;
constexpr uint32_t kFilesGroupFlags = 0x10;
constexpr uint32_t kNetworkId = 0x600;

void BuildConfiguredTree(CXelContext& context, uint32_t configuration) {
    context.DeleteClassTree();
    if (context.GetOption(5) == 0) {
        uint32_t items = 1;
        if (configuration == 2) {
            items = 2;
        } else if (configuration == 1 || configuration == 5) {
            items = 14;
        } else if (configuration == 63) {
            items = 0xFFFFFFFF;
        }
        context.SetOption(5, items);
    }
    CXelClass* summary = context.CreateSubclassById(nullptr, 1, XEL_CREATE_OPTIONAL);
    if (summary == nullptr || (context.GetOption(5) & kItemReport) == 0) return;
    const bool noNetwork = context.HasOptionBits(1, kNoNetwork);
    CXelClass* made[std::size(kReportTree)] = {};
    for (size_t i = 0; i < std::size(kReportTree); ++i) {
        const TreeRow& row = kReportTree[i];
        if (row.id == kNetworkId && noNetwork) continue;
        CXelClass* parent = row.parent < 0 ? summary : made[row.parent];
        if (parent == nullptr) continue;
        const uint32_t flags = row.id == kFilesGroupId ? kFilesGroupFlags : 0;
        made[i] = context.CreateSubclassForConfig(parent, row.id, row.mask, flags);
        if (made[i] != nullptr && row.id == kFilesGroupId) {
            XelErrorInfo error;
            made[i]->Validate(error);
            if (error.IsError()) XelTraceError("Files.Validate", &error);
        }
    }
}

enum class ESource {
    kOpen,
    kRefused,  // not taken from a shared folder: error says why
    kFailed,   // could not be opened as a regular file: error says why, as the archive would
};

// Opens a gathered file for the archive through its folder, reached without a
// link another user planted. From a folder that is not root's alone ("/tmp",
// "/tmp/xel", a user's folder, one a user could rename) only a regular file of this
// program's own user with no second name is taken: another user could have put a
// link, a file of theirs or a hard link to a file they cannot read there under a
// gathered name. What the archive reads is the file that was checked.
ESource OpenReportSource(const char* source, q8::UniqueFd& fd, XelErrorInfo& error) {
    // A real path: only '/' separates its folders ("xel\\x.log" is one name).
    CXelString8 folder, name;
    SplitRealPath(&folder, &name, source);
    q8::CSharedFolder dir;
    std::string why;
    if (const int err = dir.Open(folder.IsEmpty() ? "." : folder.c_str(), why); err != 0) {
        error.Set(XEL_E_FILE_OPEN, static_cast<uint32_t>(err), why.c_str());
        return ESource::kFailed;
    }
    struct stat st {};
    switch (dir.OpenEntry(name.c_str(), fd, st, why)) {
        case q8::ETakeEntry::kTaken:
            return ESource::kOpen;
        case q8::ETakeEntry::kMissing:
            error.Set(XEL_E_FILE_OPEN, ENOENT, "no such file");
            return ESource::kFailed;
        case q8::ETakeEntry::kRefused:
            if (!dir.IsRootsAlone()) {
                error.Set(XEL_E_FILE_OPEN, EPERM, ("not a file of this user in a shared folder: " + why).c_str());
                return ESource::kRefused;
            }
            error.Set(XEL_E_FILE_OPEN, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, why.c_str());
            return ESource::kFailed;
        case q8::ETakeEntry::kFailed:
            break;
    }
    error.Set(XEL_E_FILE_OPEN, EIO, why.c_str());
    return ESource::kFailed;
}

// Calls f for every class of the tree, depth first from cls.
template <typename F>
void ForEachClass(CXelClass* cls, F&& f) {
    for (; cls != nullptr; cls = cls->FindRelative(XEL_REL_NEXT)) {
        f(cls);
        ForEachClass(cls->FindRelative(XEL_REL_FIRST_CHILD), f);
    }
}

// The archive names of the files the pipeline writes itself, kept before anything is
// gathered: a gathered file of such a name (a planted "xelt.dat" in a shared folder)
// gets another one and can never stand where the report's own file belongs.
void ReserveReportNames(CXelFileToCompressArray& files) {
    CXelString8 name;
    files.ReserveArchiveName(kXelReportFileName);
    name.Format("%s/%s", kLogFolder, kCollectLogName);
    files.ReserveArchiveName(name.c_str());
    name.Format("%s/%s", kLogFolder, kFailedLogName);
    files.ReserveArchiveName(name.c_str());
}

// The work folder of one save: it goes, with everything in it, when the save ends,
// finished or failed, unless option 12 asks to keep it ("LeaveCollectionDir"). What
// the save writes there is readable by root alone (umask 077 while it runs), root's
// bytes whatever the folder's own mode.
class CXelSaveFolder {
public:
    CXelSaveFolder(const char* parent, bool keep) : m_mask(umask(077)), m_keep(keep) {
        try {
            m_folder = std::make_unique<CXelWorkFolder>(parent, "xel");
        } catch (...) {
            umask(m_mask);
            throw;
        }
    }
    ~CXelSaveFolder() {
        if (!m_keep) {
            const int rc = m_folder->Remove();
            if (rc != 0) XelTrace("rmdir=%s,%d", m_folder->Shown(), rc);
        }
        umask(m_mask);
    }
    CXelSaveFolder(const CXelSaveFolder&) = delete;
    CXelSaveFolder& operator=(const CXelSaveFolder&) = delete;
    const CXelWorkFolder& Folder() const { return *m_folder; }

private:
    mode_t m_mask;
    bool m_keep;
    std::unique_ptr<CXelWorkFolder> m_folder;
};

// The key text and key kind of the encryption mode (option 7); empty for none.
void ChooseKey(CXelContext& context, CXelString8& key, uint32_t& kind) {
    const uint32_t mode = static_cast<uint32_t>(context.GetOption(7));
    kind = XEL_KEY_PASSWORD;
    if ((mode & XEL_ENC_NONE) != 0) {
        key.Empty();
    } else {
        switch (mode & XEL_ENC_KEY_MASK) {
            case XEL_ENC_PASSWORD:
                key = context.GetOptionText(203);
                break;
            case XEL_ENC_RANDOM:
                MakeRandomKey(key);
                kind = XEL_KEY_RANDOM;
                break;
            default:
                MakeComputerId(key);
                kind = XEL_KEY_COMPUTER_ID;
                break;
        }
        if (key.IsEmpty()) XelThrow(XEL_E_CTX_EMPTY_PASSWORD, 1, nullptr);
    }
    XelTrace("enc=%x,usr=%u", mode, kind);
}

}  // namespace

// ---- the pipeline ----

CXelWorkFolder::CXelWorkFolder(const char* folder, const char* prefix) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const char* base = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    q8::UniqueFd parent;
    q8::SPathWalkStop stop;
    if (q8::OpenFolderRefusingUserLinks(base, parent, &stop) != q8::EPathWalk::kOk) {
        const uint32_t err = stop.eResult == q8::EPathWalk::kUserLink ? EPERM
                             : stop.eResult == q8::EPathWalk::kMissing ? ENOENT
                             : stop.nErrno != 0                         ? static_cast<uint32_t>(stop.nErrno)
                                                                        : ENOTDIR;
        XelThrowFormat(XEL_E_SAVE_WORK_FOLDER, err, "%s: %s", base, stop.Text().c_str());
    }
    int err = 0;
    for (int attempt = 0; attempt < kWorkFolderTries; ++attempt) {
        uint8_t random[10];
        if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
            XelThrowFormat(XEL_E_SAVE_WORK_FOLDER, static_cast<uint32_t>(errno), "getrandom");
        }
        CXelString8 name(prefix != nullptr ? prefix : "");
        for (uint8_t b : random) {
            const char c[2] = {kLetters[b % (sizeof(kLetters) - 1)], '\0'};
            name.Append(c);
        }
        name.Append(".tmp");
        if (mkdirat(parent.get(), name.c_str(), 0700) != 0) {
            err = errno;
            if (err == EEXIST) continue;
            break;
        }
        // Opened by the name just made; in a folder of a user's she could have put a
        // link or a folder of hers there meanwhile, which is not taken.
        q8::UniqueFd made(openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!made || fstat(made.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 0777) != 0700) {
            err = made ? EPERM : errno;
            break;
        }
        m_parent = parent.release();
        m_fd = made.release();
        m_name = name;
        m_shown.AssignPath(base, name.c_str());
        m_path.Format("/proc/self/fd/%d", m_fd);
        return;
    }
    XelThrowFormat(XEL_E_SAVE_WORK_FOLDER, static_cast<uint32_t>(err), "%s", base);
}

CXelWorkFolder::~CXelWorkFolder() {
    if (m_fd >= 0) (void)close(m_fd);
    if (m_parent >= 0) (void)close(m_parent);
}

int CXelWorkFolder::Remove() {
    int first = DeleteFolderContents(m_fd, m_shown.c_str());
    struct stat mine {}, named {};
    if (fstat(m_fd, &mine) == 0 && fstatat(m_parent, m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
        if (unlinkat(m_parent, m_name.c_str(), AT_REMOVEDIR) != 0 && first == 0) first = errno;
    } else if (first == 0) {
        first = ENOENT;  // renamed away meanwhile: it stays, empty, wherever it went
    }
    return first;
}

void CollectClass(CXelContext& context, CXelClass* cls, const char* workFolder) {
    if (cls == nullptr || workFolder == nullptr || *workFolder == '\0') XelThrow(XEL_E_SAVE_NO_CLASS, 0, nullptr);
    XelTrace("OnCollectC(%x)", cls->GetId());
    context.Notify(XEL_EVT_CLASS_BEGIN, reinterpret_cast<uintptr_t>(cls));
    cls->Collect();
    WriteClassFile(cls, workFolder, context.HasOptionBits(1, kNoMinify));
    cls->ResetReport();
    XelTrace("CollectedC");
    context.Notify(XEL_EVT_CLASS_DONE, reinterpret_cast<uintptr_t>(cls));
}

void PackWorkFolder(CXelFileToCompressArray& files, const char* tarPath, const char* tgzPath, const char* logFolder) {
    CXelTar tar;
    tar.SetOutputPath(tarPath);
    const int32_t rows = files.GetRowCount();
    for (int32_t row = 0; row < rows; ++row) {
        const char* archiveName = files.GetArchiveName(row);
        q8::UniqueFd source;
        XelErrorInfo why;
        const ESource opened = OpenReportSource(files.GetSource(row), source, why);
        if (opened == ESource::kRefused) {
            XelErrorInfo* copy = XelErrorInfo::Create();
            copy->CopyFrom(&why);
            files.AddLogError(archiveName, copy);
            continue;
        }
        try {
            if (opened == ESource::kFailed) {
                // Logged as the archive logs a file it cannot add.
                XelErrorInfo* inner = XelErrorInfo::Create();
                inner->CopyFrom(&why);
                XelThrowWrapped(inner, XEL_E_TAR_ADD_FILE, 0, nullptr);
            }
            tar.AddOpenFile(source.get(), archiveName);
        } catch (CXelException& ex) {
            // One file that cannot be added (gone, unreadable, shrunk, a name too long
            // for the header) is reported in failed.log; the save goes on.
            files.AddLogError(archiveName, ex.m_pInfo);
        }
    }
    CXelString8 failedName;
    if (logFolder == nullptr || *logFolder == '\0') {
        failedName.Assign(kFailedLogName);
    } else {
        failedName.Format("%s/%s", logFolder, kFailedLogName);
    }
    CXelString8 log;
    files.GetLog(log);
    tar.AddText(failedName.c_str(), log.c_str());
    tar.Close();
    tar.Compress(tgzPath);
}

void RunSavePipeline(CXelContext& context, const char* workFolder, const char* outputPath) {
    CXelFileToCompressArray& files = context.GetFileList();
    XelErrorInfo::Free(context.TakePendingError());
    context.SetContextFlag(XEL_CTX_SAVING, true);
    CXelClass* top = context.GetTopClass();
    if (top == nullptr) XelThrow(XEL_E_SAVE_NO_TREE, 0, nullptr);
    const bool noMinify = context.HasOptionBits(1, kNoMinify);

    CXelString8 logFolder, collectLog;
    logFolder.AssignPath(workFolder, kLogFolder);
    if (mkdir(logFolder.c_str(), 0700) != 0 && errno != EEXIST) {
        XelThrowFormat(XEL_E_SAVE_WORK_FOLDER, static_cast<uint32_t>(errno), "%s", logFolder.c_str());
    }
    collectLog.AssignPath(logFolder.c_str(), kCollectLogName);
    {
        CXelTraceRedirection redirection(collectLog.c_str());
        XelTrace("CollectLog.begin");
        XelTrace("BeginReportCollection");
        context.Notify(XEL_EVT_SAVE_BEGIN, 0);
        ForEachClass(top, [&](CXelClass* cls) {
            XelTrace("Post.CollectC(%s,id=%x)", cls->GetNameText(XEL_NAME_KEY).c_str(), cls->GetId());
            CollectClass(context, cls, workFolder);
        });
        if (XelErrorInfo* pending = context.TakePendingError(); pending != nullptr) {
            if (pending->m_nCode == XEL_E_CANCELLED) throw CXelException(pending);
            files.AddLogError("Collect:Classes", pending);
        }
        WriteReportDocument(top, workFolder, noMinify);
        CXelString8 report;
        report.AssignPath(workFolder, kXelReportFileName);
        files.AddFiles(report.c_str(), "", XEL_FTCA_REPORT, &context);
        XelTrace("CollectedReport");
        context.Notify(XEL_EVT_JSON_DONE, 0);

        XelTrace("BeginFileInfoToCompressGathering");
        context.Notify(XEL_EVT_GATHER_BEGIN, 0);
        const XelGatherTarget target{&files, CXelString8(workFolder), static_cast<uint32_t>(context.GetOption(1)),
                                     static_cast<uint32_t>(context.GetOption(5)), &XelProducts()};
        GatherFiles(target);
        XelTrace("CollectLog.end");
        redirection.End();
    }
    files.AddFiles(collectLog.c_str(), kLogFolder, XEL_FTCA_REPORT, &context);

    CXelString8 tarPath, tgzPath;
    tarPath.AssignPath(workFolder, kTarName);
    tgzPath.AssignPath(workFolder, kTgzName);
    XelTrace("BeginCompression");
    context.Notify(XEL_EVT_COMPRESS_BEGIN, 0);
    PackWorkFolder(files, tarPath.c_str(), tgzPath.c_str(), kLogFolder);
    XelTrace("Compressed");
    context.Notify(XEL_EVT_COMPRESSED, 0);

    XelTrace("BeginEncryption");
    context.Notify(XEL_EVT_ENCRYPT_BEGIN, 0);
    CXelString8 key;
    uint32_t kind = XEL_KEY_PASSWORD;
    ChooseKey(context, key, kind);
    WriteReportContainer(tgzPath.c_str(), outputPath, key.IsEmpty() ? nullptr : key.c_str(), kXelReportKeyId1,
                         kXelReportPublicKey1, kXelReportPublicKeyLength, kXelReportKeyId2, kXelReportPublicKey2,
                         kXelReportPublicKeyLength, kind);
    OPENSSL_cleanse(const_cast<char*>(key.c_str()), static_cast<size_t>(key.GetLength()));
    key.Empty();
    XelTrace("Encrypted");
    context.Notify(XEL_EVT_ENCRYPTED, 0);
    context.SetContextFlag(XEL_CTX_SAVING, false);
}

void SaveReport(CXelContext& context, const char* outputPath) {
    XelProducts().DetectProducts();
    CXelFileToCompressArray& files = context.GetFileList();
    files.Reset();
    ReserveReportNames(files);
    files.SetSizeLimit(context.GetOption(101));
    const CXelSaveFolder saveFolder(context.GetOptionText(202).c_str(),
                                    context.HasOptionBits(12, kXelLeaveCollectionDir));
    const CXelWorkFolder& workFolder = saveFolder.Folder();
    XelTrace("work=%s", workFolder.Shown());
    const CXelString8 definition = context.GetOptionText(204);
    if (!definition.IsEmpty()) {
        context.DeleteClassTree();
        CXelContextDefinitionTarget target(context, files);
        LoadDefinitionFile(definition.c_str(), target);
    } else if (const uint32_t configuration = static_cast<uint32_t>(context.GetOption(1)) & 0x3F; configuration != 0) {
        BuildConfiguredTree(context, configuration);
    }
    RunSavePipeline(context, workFolder.Path(), outputPath);
    if (XelErrorInfo* pending = context.TakePendingError(); pending != nullptr) throw CXelException(pending);
}

void CXelContext::Save(const char* outputPath) { SaveReport(*this, outputPath); }
