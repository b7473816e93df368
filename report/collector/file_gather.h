#pragma once
// CXelFileToCompressArray: the files a saved report carries. Each row pairs a source
// path with a unique name inside the archive, under an overall size limit; every file
// that is refused leaves one line in the list's log (stored as "failed.log").

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "report/base/lock.h"
#include "report/base/string8.h"
#include "report/collector/data_array.h"

class CXelContext;
struct XelErrorInfo;

// Add flags (stored with each row). XEL_FTCA_REPORT marks the report's own files (its
// JSON, its collect log): they always go in and do not count against the size limit,
// which is for gathered files and command outputs.
enum : uint32_t { XEL_FTCA_QUIET = 0x1, XEL_FTCA_RECURSIVE = 0x2, XEL_FTCA_REPORT = 0x4 };

// A name inside the archive made safe to unpack: no leading '/', no empty, "." or ".."
// component, a ".." taking back the component before it. False when it would climb
// above the archive's root (out is then undefined); "" stands for the root itself.
bool XelNormalizeArchivePath(const char* path, CXelString8& out);

// Selection flags of CFTCA_NewestFilter.
enum : uint32_t { XEL_NEWEST_COUNT = 0x1, XEL_NEWEST_SIZE = 0x2, XEL_NEWEST_AGE = 0x4, XEL_NEWEST_EXCLUDE = 0x8 };

struct CFTCA_NewestFilter {
    uint32_t flags = 0;
    int32_t maxCount = 0;
    uint32_t sizeLimitKb = 0;
    int64_t oldestTime = 0;           // 100-ns ticks since 1601
    const char* excluded = nullptr;  // NUL-ended wildcards, the list ended by an empty one ("a\0b\0")
};

struct CFTCA_NewestItem {
    uint64_t size = 0;
    int64_t modified = 0;
    CXelString8 folder;
    CXelString8 archiveFolder;
    CXelString8 name;
};

class CXelFileToCompressArray : public CXelDataArray {
public:
    static constexpr uint64_t kNoLimit = 0x7FFFFFFF;

    CXelFileToCompressArray();
    ~CXelFileToCompressArray() override;

    // size -1: looked up. Returns the row, or -1 when the file was refused (logged).
    int32_t AddFile(const char* sourceFolder, const char* fileName, const char* archiveFolder, const char* archiveName,
                    uint32_t flags, int64_t size);
    // pattern: a path whose last part may hold wildcards and whose text may hold %NAME%.
    void AddFiles(const char* pattern, const char* archiveFolder, uint32_t flags, CXelContext* context = nullptr);
    int32_t AddNewestFiles(const CFTCA_NewestFilter& filter, const char* pattern, const char* archiveFolder,
                           uint32_t flags);

    void AddLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Logs "<label>:<error text>" and frees the error info.
    void AddLogError(const char* label, XelErrorInfo* error);
    void GetLog(CXelString8& out) const;

    // Empties the list, its log and its reserved names.
    void Reset();
    // Keeps an archive name for one of the report's own files (XEL_FTCA_REPORT): any
    // other file that asks for it gets another name, as on a clash, even when it is
    // listed first. Names the pipeline writes itself (failed.log) are reserved too.
    void ReserveArchiveName(const char* archivePath);
    void SetSizeLimit(uint64_t bytes) { m_nSizeLimit = bytes == 0 ? kNoLimit : bytes; }
    uint64_t GetSizeLimit() const { return m_nSizeLimit; }
    uint64_t GetTotalSize() const { return m_nTotal; }

    // The current row's source path and archive name (after MoveFirst / MoveNext).
    const char* GetCurrentSource() const;
    const char* GetCurrentArchiveName() const;
    const char* GetSource(int32_t row) const;
    const char* GetArchiveName(int32_t row) const;

private:
    void CollectNewest(const CFTCA_NewestFilter& filter, const CXelString8& folder, const CXelString8& wildcard,
                       const CXelString8& archiveFolder, bool recursive, std::vector<CFTCA_NewestItem>& items);

    mutable CXelCriticalSection m_lock;
    CXelString8 m_log;
    uint64_t m_nSizeLimit = kNoLimit;
    uint64_t m_nTotal = 0;
    // Lookups beside the table: source path → row, and the archive paths in use.
    std::unordered_map<std::string, int32_t> m_sources;
    std::unordered_set<std::string> m_archivePaths;
    std::unordered_set<std::string> m_reservedPaths;
};
