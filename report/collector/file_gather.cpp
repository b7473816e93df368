// The file-gathering list of a saved report.

#include "report/collector/file_gather.h"

#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/path.h"
#include "report/base/system.h"
#include "report/base/text.h"
#include "report/base/trace.h"
#include "report/collector/variant.h"

namespace {

// Each row holds the source path, the archive path, and a binary Info cell laid out as RowInfo.
const XelDefinition kGatherColumns[] = {
    {XEL_VT_STRING, "Source", 0, 0, 0, 0},
    {XEL_VT_STRING, "Archive", 0, 0, 0, 0},
    {XEL_VT_BINARY, "Info", 0, 0, 0, 0},
};
enum { kColSource, kColArchive, kColInfo };

// Stored byte for byte as the Info cell: the flags AddFile got, a zero word, then the size.
struct RowInfo {
    uint32_t flags;
    uint32_t zero;
    uint64_t size;
};
// Keeps the cell at a fixed 16 bytes.
static_assert(sizeof(RowInfo) == 16);

// Files that are not the report's own are refused above this size, whatever room the total limit
// has left.
constexpr int64_t kMaxFileSize = 0x7FFFFFFE;

// folder/name, or name alone without a folder.
CXelString8 Join(const char* folder, const char* name) {
    // A slash is added only when the folder does not already end in one: Join("/var/log", "a.txt")
    // gives "/var/log/a.txt", Join("/", "a") gives "/a", and a null or empty folder gives the name
    // alone.
    if (folder == nullptr || *folder == '\0') return CXelString8(name == nullptr ? "" : name);
    CXelString8 out(folder);
    if (out[out.GetLength() - 1] != '/') out += "/";
    out += name == nullptr ? "" : name;
    return out;
}

// Splits a pattern at its last '/': the folder ("" when none) and the last part.
void SplitPattern(const CXelString8& pattern, CXelString8& folder, CXelString8& last) {
    const int64_t slash = pattern.ReverseFind('/');
    if (slash < 0) {
        folder.Empty();
        last = pattern;
    } else {
        folder = slash == 0 ? CXelString8("/") : pattern.Left(slash);
        last = pattern.Mid(slash + 1);
    }
}

// The archive folder of an add call without one: the source folder, leading '/' removed.
CXelString8 MirrorFolder(const CXelString8& folder) {
    // For example, "/var/log" becomes "var/log", so the archive copy mirrors the source tree
    // without an absolute path.
    CXelString8 out(folder);
    ExpandVariables(out);
    out.TrimLeftChar('/');
    return out;
}

// patterns is a run of NUL-terminated strings ending at an empty one. A null list excludes
// nothing.
bool IsExcluded(const char* name, const char* patterns) {
    for (const char* p = patterns; p != nullptr && *p != '\0'; p += strlen(p) + 1) {
        if (WildcardMatch(name, p)) return true;
    }
    return false;
}

}  // namespace

// Empty parts and "." parts are dropped, and ".." removes the part before it. A leading slash is
// lost, so "/etc/x" becomes "etc/x" and "a/./b/../c" becomes "a/c". False when ".." would climb
// above the start, as in "../x". "a/.." gives an empty path, which AddFile refuses.
bool XelNormalizeArchivePath(const char* path, CXelString8& out) {
    std::vector<std::string> parts;
    const char* p = path == nullptr ? "" : path;
    while (*p != '\0') {
        const char* end = strchr(p, '/');
        if (end == nullptr) end = p + strlen(p);
        const std::string part(p, static_cast<size_t>(end - p));
        p = *end == '/' ? end + 1 : end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    out.Empty();
    for (const std::string& part : parts) {
        if (!out.IsEmpty()) out.AppendChar('/');
        out.Append(part.c_str());
    }
    return true;
}

CXelFileToCompressArray::CXelFileToCompressArray() { SetColumns(kGatherColumns, 3, sizeof(XelDefinition)); }

CXelFileToCompressArray::~CXelFileToCompressArray() = default;

// vsnprintf cuts a line to the 8192-byte buffer. Only the log is guarded by m_lock, and lines are
// joined with CRLF.
void CXelFileToCompressArray::AddLog(const char* format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    (void)vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    CXelCriticalSectionLock lock(&m_lock);
    if (!m_log.IsEmpty()) m_log += "\r\n";
    m_log += line;
}

// The error is freed after it is logged, so the caller must not use it afterwards.
void CXelFileToCompressArray::AddLogError(const char* label, XelErrorInfo* error) {
    if (error == nullptr) return;
    char text[kXelErrorTextSize];
    error->Format(text, sizeof(text));
    AddLog("%s:%s", label == nullptr ? "" : label, text);
    XelErrorInfo::Free(error);
}

void CXelFileToCompressArray::GetLog(CXelString8& out) const {
    CXelCriticalSectionLock lock(&m_lock);
    // A log with nothing in it reads as "<<Empty>>" followed by CRLF.
    out = m_log.IsEmpty() ? CXelString8("<<Empty>>\r\n") : m_log;
}

// Reserved names are cleared too, so they must be reserved again after a reset.
void CXelFileToCompressArray::Reset() {
    RemoveAllRows();
    m_sources.clear();
    m_archivePaths.clear();
    m_reservedPaths.clear();
    m_nTotal = 0;
    CXelCriticalSectionLock lock(&m_lock);
    m_log.Empty();
}

// A reserved name blocks only gathered files; files flagged XEL_FTCA_REPORT may still take it.
void CXelFileToCompressArray::ReserveArchiveName(const char* archivePath) {
    if (archivePath != nullptr && *archivePath != '\0') m_reservedPaths.emplace(archivePath);
}

const char* CXelFileToCompressArray::GetSource(int32_t row) const {
    uint32_t length = 0;
    return static_cast<const char*>(GetCellData(row, kColSource, &length));
}

const char* CXelFileToCompressArray::GetArchiveName(int32_t row) const {
    uint32_t length = 0;
    return static_cast<const char*>(GetCellData(row, kColArchive, &length));
}

const char* CXelFileToCompressArray::GetCurrentSource() const { return GetSource(-1); }

const char* CXelFileToCompressArray::GetCurrentArchiveName() const { return GetArchiveName(-1); }

// A size of -1 means the file is looked up on disk for its size. A missing file is logged unless
// XEL_FTCA_QUIET is set and the error is ENOENT, and a folder is refused.
int32_t CXelFileToCompressArray::AddFile(const char* sourceFolder, const char* fileName, const char* archiveFolder,
                                         const char* archiveName, uint32_t flags, int64_t size) {
    CXelString8 name(fileName == nullptr ? "" : fileName);
    CXelString8 nameInArchive(archiveName == nullptr ? "" : archiveName);
    CXelString8 source = Join(sourceFolder, name);
    if (size == -1) {
        CXelFileFind find;
        const int rc = find.FindFirst(source.c_str());
        if (rc != 0) {
            if ((flags & XEL_FTCA_QUIET) == 0 || rc != ENOENT) AddLog("%s=search err:%d", source.c_str(), rc);
            return -1;
        }
        if (find.IsDirectory()) {
            AddLog("%s=folder", source.c_str());
            return -1;
        }
        size = find.GetSize();
        // The names take the spelling found on disk.
        if (strcasecmp(name.c_str(), find.GetName()) == 0) name = find.GetName();
        // As with the source name, a given archive name that matches the disk name without regard
        // to case takes the disk spelling.
        if (strcasecmp(nameInArchive.c_str(), find.GetName()) == 0) nameInArchive = find.GetName();
        source = Join(sourceFolder, name);
    }
    // Every name goes into the archive in a form that unpacks below its folder.
    CXelString8 archivePath;
    // For example, archive folder "logs" with name "../../x" fails to normalize and is refused, as
    // is any path that normalizes to empty.
    if (const CXelString8 given = Join(archiveFolder, nameInArchive);
        !XelNormalizeArchivePath(given.c_str(), archivePath) || archivePath.IsEmpty()) {
        AddLog("%s=outside the archive:%s", source.c_str(), given.c_str());
        return -1;
    }
    // Sources match exactly, archive paths without regard to case. The same source asked for under
    // the same archive path returns its existing row, and under another path is refused.
    const auto known = m_sources.find(source.c_str());
    if (known != m_sources.end()) {
        if (strcasecmp(GetArchiveName(known->second), archivePath.c_str()) == 0) return known->second;
        AddLog("%s=already collected", source.c_str());
        return -1;
    }
    // The report's own files skip the per-file and total size limits and add nothing to m_nTotal.
    // A negative size is refused for every file.
    const bool own = (flags & XEL_FTCA_REPORT) != 0;
    if (size < 0 || (!own && (size > kMaxFileSize || m_nTotal + static_cast<uint64_t>(size) > m_nSizeLimit))) {
        AddLog("%s=size limits:%u", source.c_str(), static_cast<unsigned>(size));
        return -1;
    }
    // A gathered file never takes a reserved name: the report's own file stands there
    // whatever was gathered first, and whether or not the gathered one is packed.
    const auto inUse = [&](const CXelString8& path) {
        return m_archivePaths.count(path.c_str()) != 0 || (!own && m_reservedPaths.count(path.c_str()) != 0);
    };
    // A taken name gets a number before its extension: "logs/app.log" becomes "logs/app_2.log",
    // then "logs/app_3.log", and so on. A dot right after the slash, as in ".bashrc", is no
    // extension, so that name becomes ".bashrc_2".
    if (inUse(archivePath)) {
        const int64_t slash = archivePath.ReverseFind('/');
        int64_t dot = archivePath.ReverseFind('.');
        if (dot <= slash + 1) dot = archivePath.GetLength();  // no extension (or a dot file)
        const CXelString8 stem = archivePath.Left(dot);
        const CXelString8 extension = archivePath.Mid(dot);
        for (int n = 2;; ++n) {
            CXelString8 candidate;
            candidate.Format("%s_%d%s", stem.c_str(), n, extension.c_str());
            if (!inUse(candidate)) {
                archivePath = candidate;
                break;
            }
        }
    }
    const RowInfo info{flags, 0, static_cast<uint64_t>(size)};
    const int32_t row = SetRowValues(-1, 0, 3, source.c_str(), archivePath.c_str(), &info,
                                     static_cast<int64_t>(sizeof(info)));
    // Both lookups are updated with the final archive path, so later calls see this row and its
    // name as taken.
    m_sources.emplace(source.c_str(), row);
    m_archivePaths.emplace(archivePath.c_str());
    if (!own) m_nTotal += static_cast<uint64_t>(size);
    return row;
}

void CXelFileToCompressArray::AddFiles(const char* pattern, const char* archiveFolder, uint32_t flags, CXelContext*) {
    XelTrace("FTCA:A(%s,%s,%u)", pattern == nullptr ? "" : pattern, archiveFolder == nullptr ? "" : archiveFolder,
             flags);
    if (pattern == nullptr) return;
    CXelString8 expanded(pattern);
    ExpandVariables(expanded);
    // Sets bit 0 whenever bit 1 is set, before the flags reach AddFile and the recursion.
    flags |= (flags >> 1) & 1;
    CXelString8 folder;
    CXelString8 wildcard;
    SplitPattern(expanded, folder, wildcard);
    const CXelString8 archive = archiveFolder != nullptr ? CXelString8(archiveFolder) : MirrorFolder(folder);

    CXelFileFind find;
    // A failed first search is logged, but ENOENT is logged only without XEL_FTCA_QUIET.
    int rc = find.FindFirst(expanded.c_str());
    if (rc != 0 && rc != ENOENT) {
        AddLog("%s=search err:%d", expanded.c_str(), rc);
    } else if (rc == ENOENT && (flags & XEL_FTCA_QUIET) == 0) {
        AddLog("%s=search err:%d", expanded.c_str(), rc);
    }
    for (; rc == 0; rc = find.FindNext()) {
        if (find.IsDirectory()) continue;
        (void)AddFile(folder.c_str(), find.GetName(), archive.c_str(), find.GetName(), flags, find.GetSize());
    }
    if (rc != 0 && rc != ENOENT) AddLog("%s=search err:%d", expanded.c_str(), rc);
    if ((flags & XEL_FTCA_RECURSIVE) == 0) return;

    // Every subfolder is searched again with the same wildcard, its name appended to both the
    // source and the archive folder. The wildcard does not filter folders.
    const CXelString8 all = Join(folder.c_str(), "*");
    rc = find.FindFirst(all.c_str());
    for (; rc == 0; rc = find.FindNext()) {
        if (!find.IsDirectory() || find.IsDots()) continue;
        const CXelString8 sub = Join(Join(folder.c_str(), find.GetName()).c_str(), wildcard.c_str());
        const CXelString8 subArchive = Join(archive.c_str(), find.GetName());
        AddFiles(sub.c_str(), subArchive.c_str(), flags);
    }
    if (rc != 0 && rc != ENOENT) AddLog("%s=search err:%d", all.c_str(), rc);
}

// Files must be newer than oldest. Without XEL_NEWEST_AGE, oldest is 0. Excluded names are skipped
// without a log line, and too-old files are logged.
void CXelFileToCompressArray::CollectNewest(const CFTCA_NewestFilter& filter, const CXelString8& folder,
                                            const CXelString8& wildcard, const CXelString8& archiveFolder,
                                            bool recursive, std::vector<CFTCA_NewestItem>& items) {
    const int64_t oldest = (filter.flags & XEL_NEWEST_AGE) != 0 ? filter.oldestTime : 0;
    const CXelString8 pattern = Join(folder.c_str(), wildcard.c_str());
    CXelFileFind find;
    int rc = find.FindFirst(pattern.c_str());
    for (; rc == 0; rc = find.FindNext()) {
        if (find.IsDirectory()) continue;
        if ((filter.flags & XEL_NEWEST_EXCLUDE) != 0 && IsExcluded(find.GetName(), filter.excluded)) continue;
        if (find.GetModifyTime() <= oldest) {
            // Left out by a limit like the others, so named like them.
            AddLog("%s/%s=age limits:%lu", folder.c_str(), find.GetName(), static_cast<unsigned long>(find.GetSize()));
            continue;
        }
        CFTCA_NewestItem item;
        item.size = static_cast<uint64_t>(find.GetSize());
        item.modified = find.GetModifyTime();
        item.folder = folder;
        item.archiveFolder = archiveFolder;
        item.name = find.GetName();
        // Newest first; equal times keep the order found.
        auto at = items.begin();
        while (at != items.end() && at->modified >= item.modified) ++at;
        items.insert(at, std::move(item));
    }
    if (rc != 0 && rc != ENOENT) AddLog("%s=search err:%d", pattern.c_str(), rc);
    if (!recursive) return;
    // Subfolders are searched the same way as in AddFiles, extending both the source and the
    // archive folder.
    const CXelString8 all = Join(folder.c_str(), "*");
    rc = find.FindFirst(all.c_str());
    for (; rc == 0; rc = find.FindNext()) {
        if (!find.IsDirectory() || find.IsDots()) continue;
        CollectNewest(filter, Join(folder.c_str(), find.GetName()), wildcard,
                      Join(archiveFolder.c_str(), find.GetName()), recursive, items);
    }
    if (rc != 0 && rc != ENOENT) AddLog("%s=search err:%d", all.c_str(), rc);
}

// Returns 0 in every case. Candidates from the whole search are sorted first, and only then are
// the count and size limits applied.
int32_t CXelFileToCompressArray::AddNewestFiles(const CFTCA_NewestFilter& filter, const char* pattern,
                                                const char* archiveFolder, uint32_t flags) {
    XelTrace("FTCA:AN(%s,%s,%u)", pattern == nullptr ? "" : pattern, archiveFolder == nullptr ? "" : archiveFolder,
             flags);
    if (pattern == nullptr) return 0;
    CXelString8 expanded(pattern);
    ExpandVariables(expanded);
    flags |= (flags >> 1) & 1;
    CXelString8 folder;
    CXelString8 wildcard;
    SplitPattern(expanded, folder, wildcard);
    const CXelString8 archive = archiveFolder != nullptr ? CXelString8(archiveFolder) : MirrorFolder(folder);
    std::vector<CFTCA_NewestItem> items;
    CollectNewest(filter, folder, wildcard, archive, (flags & XEL_FTCA_RECURSIVE) != 0, items);
    if (items.empty()) {
        if ((flags & XEL_FTCA_QUIET) == 0) AddLog("%s=2", expanded.c_str());
        return 0;
    }
    // The first countLimit candidates are within the count limit, and of
    // them the first count within the size limit too.
    size_t countLimit = items.size();
    // A negative maxCount leaves the count unlimited.
    if ((filter.flags & XEL_NEWEST_COUNT) != 0 && filter.maxCount >= 0) {
        countLimit = std::min(countLimit, static_cast<size_t>(filter.maxCount));
    }
    size_t count = countLimit;
    if ((filter.flags & XEL_NEWEST_SIZE) != 0 && filter.sizeLimitKb != 0) {
        // "At most" the limit: a candidate that brings the sum to exactly the
        // limit is in.
        const uint64_t limit = uint64_t{filter.sizeLimitKb} * 1024;
        uint64_t sum = 0;
        for (size_t j = 0; j < count; ++j) {
            sum += items[j].size;
            if (sum > limit) {
                // At least one file is always kept. With a 100 KB limit (102400 bytes) and sizes
                // 60000, 42400 and 10, the sums are 60000, then 102400 (in), then 102410 (over) at
                // j = 2, so count is 2. A first file of 200000 gives count 1.
                count = std::max<size_t>(j, 1);
                break;
            }
        }
    }
    for (size_t i = 0; i < items.size(); ++i) {
        const CFTCA_NewestItem& item = items[i];
        // AddFile can still refuse a file kept here, for example under its own size or total
        // limits.
        if (i < count) {
            (void)AddFile(item.folder.c_str(), item.name.c_str(), item.archiveFolder.c_str(), item.name.c_str(), flags,
                          static_cast<int64_t>(item.size));
        } else {
            // A dropped item is logged as over the "size" limit when it was within the count
            // limit, and as over the "count" limit otherwise.
            AddLog("%s/%s=%s limits:%lu", item.folder.c_str(), item.name.c_str(), i < countLimit ? "size" : "count",
                   static_cast<unsigned long>(item.size));
        }
    }
    return 0;
}
