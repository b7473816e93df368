// A decoy's writer in a mount namespace of its own: the names of its
// program and script, which the kernel gives as that namespace places its
// mounts, made the monitor's. What that takes is pinned on the event thread
// while the writer is held (its mountinfo goes with its namespace once it
// has ended); the names are found on the cure thread, before anything is
// logged, copied or removed by them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filemon/decoy_handler_internal.h"
#include "filemon/fanotify_decoyscanner.h"
#include "filemon/mount_paths.h"

namespace fbmon {
using namespace decoy_detail;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The monitor's own mount namespace, by identity; none when it cannot be
// told (then no writer's is taken for it).
std::optional<SDecoyFileId> OwnMountNamespace() {
    static const std::optional<SDecoyFileId> own = []() -> std::optional<SDecoyFileId> {
        struct stat st {};
        if (stat("/proc/self/ns/mnt", &st) != 0) return std::nullopt;
        return SDecoyFileId{st.st_dev, st.st_ino};
    }();
    return own;
}

// The mount the file strLink leads to was reached through, and the file,
// by one statx through the link; -1 when it cannot be told.
int MountOf(const std::string& strLink, SDecoyFileId& idOut) {
    struct statx stx {};
    if (statx(AT_FDCWD, strLink.c_str(), 0, STATX_INO | STATX_MNT_ID, &stx) != 0 ||
        (stx.stx_mask & (STATX_INO | STATX_MNT_ID)) != (STATX_INO | STATX_MNT_ID) || stx.stx_mnt_id > INT32_MAX)
        return -1;
    idOut = SDecoyFileId{makedev(stx.stx_dev_major, stx.stx_dev_minor), static_cast<ino_t>(stx.stx_ino)};
    return static_cast<int>(stx.stx_mnt_id);
}

// The folder a link of /proc names, as the kernel names it ("" when it
// cannot be read whole or is not absolute).
std::string LinkText(const std::string& strLink) {
    char sz[kPathBuffer];
    const ssize_t n = readlink(strLink.c_str(), sz, sizeof sz);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof sz || sz[0] != '/') return "";
    return std::string(sz, static_cast<size_t>(n));
}

// The monitor's name for the file id that its writer names strShown (its
// namespace's name, from the top of its mount tree) and reached through
// its mount nMount: strShown itself when it leads to the file here, else
// the first name its mount gives here that does; "" for none. A file
// removed since (" (deleted)") cannot be checked: the first name its mount
// gives is taken, and its mark kept.
class CNamer {
public:
    explicit CNamer(SDecoyMountView& view) : m_view(view) {}

    std::string Name(std::string_view strShown, const std::optional<SDecoyFileId>& id, int nMount) {
        bool bDeleted = false;
        if (strShown.size() > kDeletedSuffix.size() &&
            strShown.substr(strShown.size() - kDeletedSuffix.size()) == kDeletedSuffix) {
            strShown.remove_suffix(kDeletedSuffix.size());
            bDeleted = true;
        }
        if (strShown.empty() || strShown[0] != '/') return "";
        if (!bDeleted && id.has_value() && LeadsTo(std::string(strShown), *id)) return std::string(strShown);
        if (nMount < 0 || m_view.strRoot.empty() || !Read()) return "";
        for (std::string& strPath :
             MP_MonitorPaths(strShown, m_view.strRoot, nMount, m_theirs, m_ours, MOUNT_PATHS_MAX)) {
            if (bDeleted) return strPath + std::string(kDeletedSuffix);
            if (id.has_value() && LeadsTo(strPath, *id)) return std::move(strPath);
        }
        return "";
    }

private:
    // Both mountinfo texts, read and parsed once; false when either cannot
    // be read whole.
    bool Read() {
        if (!m_bRead) {
            m_bRead = true;
            bool bTheirs = false, bOurs = false;
            const std::string theirs = m_view.mountinfo.Read(bTheirs);
            q8::UniqueFd self(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
            const std::string ours = self ? MP_ReadText(self.get(), MOUNTINFO_TEXT_MAX, bOurs) : std::string();
            m_bOk = m_view.mountinfo && self && MP_ParseMountInfo(theirs, bTheirs, m_theirs) &&
                    MP_ParseMountInfo(ours, bOurs, m_ours);
        }
        return m_bOk;
    }

    SDecoyMountView& m_view;
    bool m_bRead = false;
    bool m_bOk = false;
    std::vector<SMountLine> m_theirs, m_ours;
};

}  // namespace

std::optional<SDecoyMountView> decoy_detail::MountViewOf(const std::string& strVia, const std::string& strProgramLink,
                                                         const struct stat& stProgram, const std::string& strScriptArg,
                                                         const std::string& strScript,
                                                         std::vector<SDecoyWriter::SAlsoTaken>& vecAlso) {
    // The one look a writer of the monitor's own namespace costs.
    const std::optional<SDecoyFileId> own = OwnMountNamespace();
    struct stat st {};
    const bool bTold = own.has_value() && stat((strVia + "/ns/mnt").c_str(), &st) == 0;
    if (bTold && SameId(st, *own)) return std::nullopt;
    SDecoyMountView view;
    // A namespace that cannot be told is taken for another: its names are
    // then only used where they lead to the very file.
    if (!bTold) return view;
    view.mountinfo = CMountInfoPin::Open(strVia + "/mountinfo");
    view.strRoot = LinkText(strVia + "/root");
    SDecoyFileId program;
    view.nProgramMount = MountOf(strProgramLink, program);
    if (view.nProgramMount >= 0 && !SameId(stProgram, program)) view.nProgramMount = -1;  // it ran another since
    for (SDecoyWriter::SAlsoTaken& also : vecAlso) {
        SDecoyFileId id;
        also.nMount = MountOf(also.strLink, id);
        if (also.nMount >= 0 && !SameId(also.st, id)) also.nMount = -1;
    }
    if (!strScriptArg.empty()) {
        // Its script as the process reaches it, and as its namespace names
        // it: a name it gave whole is relative to its root.
        const bool bWhole = strScriptArg[0] == '/';
        SDecoyFileId script;
        view.nScriptMount = MountOf(bWhole ? strVia + "/root" + strScriptArg : strVia + "/cwd/" + strScriptArg, script);
        if (view.nScriptMount >= 0) view.scriptId = script;
        if (!bWhole)
            view.strScript = strScript[0] == '/' ? strScript : "";
        else if (!view.strRoot.empty())
            view.strScript = view.strRoot == "/" ? strScriptArg : view.strRoot + strScriptArg;
    }
    return view;
}

void DS_NameInMonitorsMounts(SDecoyWriter& writer) {
    if (!writer.mountView.has_value()) return;
    SDecoyMountView view = std::move(*writer.mountView);
    writer.mountView.reset();
    CNamer namer(view);
    const std::string strMark(DECOY_OTHER_MOUNTS_MARK);
    if (writer.bProgramKnown) {
        const std::optional<SDecoyFileId> id =
            writer.bIdentityKnown ? std::optional<SDecoyFileId>(SDecoyFileId{writer.stProgram.st_dev,
                                                                              writer.stProgram.st_ino})
                                  : std::nullopt;
        std::string strName = namer.Name(writer.strProgram, id, view.nProgramMount);
        writer.strProgram = strName.empty() ? strMark + writer.strProgram : std::move(strName);
    }
    // The other files taken with it: a name that leads to none here is kept
    // marked, and so removes nothing.
    for (SDecoyWriter::SAlsoTaken& also : writer.vecAlso) {
        if (also.strPath.empty()) continue;
        std::string strName =
            namer.Name(also.strPath, SDecoyFileId{also.st.st_dev, also.st.st_ino}, also.nMount);
        also.strPath = strName.empty() ? strMark + also.strPath : std::move(strName);
    }
    if (!writer.strScript.empty()) {
        const std::string& strShown = view.strScript.empty() ? writer.strScript : view.strScript;
        std::string strName =
            view.strScript.empty() ? std::string() : namer.Name(view.strScript, view.scriptId, view.nScriptMount);
        writer.strScript = strName.empty() ? strMark + strShown : std::move(strName);
    }
}

}  // namespace fbmon
