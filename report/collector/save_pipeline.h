#pragma once
// The save pipeline behind `tvnrpt -save`: the class tree, one JSON file per collected
// class in a private work folder, the report JSON, the archive of the report and the
// gathered files (with "xel/failed.log" listing what could not be added), gzip, and
// the report container.

#include <cstdint>

#include "report/base/string8.h"

class CXelClass;
class CXelContext;
class CXelFileToCompressArray;
class CXelJsonEx;
struct XelErrorInfo;

enum : int32_t {
    XEL_E_SAVE_NO_CLASS = 448,    // collecting without a class or a work folder
    XEL_E_SAVE_NO_TREE = 1284,    // saving with no class tree
    XEL_E_SAVE_WORK_FOLDER = 1285,
};

// Progress events of the pipeline beyond the collection ones of the context.
enum : uint32_t {
    XEL_EVT_GATHER_BEGIN = 31,
    XEL_EVT_COMPRESS_BEGIN = 32,
    XEL_EVT_COMPRESSED = 35,
    XEL_EVT_ENCRYPT_BEGIN = 41,
    XEL_EVT_ENCRYPTED = 44,
};

// Option 12 bit: keep the work folder after the save.
constexpr uint32_t kXelLeaveCollectionDir = 8;

// The work folder of one save: "<folder>/<prefix><random>.tmp" (folder "/tmp" when
// none is given), made with mode 0700 through the descriptor of <folder>, which is
// reached from "/" without a link a user controls (q8::OpenFolderRefusingUserLinks).
// The name is drawn from the kernel's random source and taken only when it did not
// exist. Path() names the folder through its own descriptor, so every later step
// works in the folder made whatever anyone renames or links meanwhile in <folder>;
// Shown() is its path for messages. Throws 1285.
class CXelWorkFolder {
public:
    CXelWorkFolder(const char* folder, const char* prefix);
    ~CXelWorkFolder();
    CXelWorkFolder(const CXelWorkFolder&) = delete;
    CXelWorkFolder& operator=(const CXelWorkFolder&) = delete;

    const char* Path() const { return m_path.c_str(); }
    const char* Shown() const { return m_shown.c_str(); }
    int Fd() const { return m_fd; }
    // Removes everything in the folder, then the folder itself while its name still
    // holds it (what stands there otherwise stays); 0 or the first errno met.
    int Remove();

private:
    int m_parent = -1;
    int m_fd = -1;
    CXelString8 m_name;
    CXelString8 m_path;
    CXelString8 m_shown;
};

// The save: products detected again, the context's file list emptied with the names of
// the report's own files reserved in it, the class tree (from the definition file, the
// configuration, or as the caller built it), the pipeline, then a pending error is
// thrown. The work folder is removed when the save ends, finished or failed, unless
// option 12 has kXelLeaveCollectionDir.
void SaveReport(CXelContext& context, const char* outputPath);

// The steps of one save into `outputPath` with the tree already built: the classes,
// the report JSON, the gathering of system and product files into the context's file
// list (file_rules.h), the archive and the container. The work folder is the caller's
// to remove.
void RunSavePipeline(CXelContext& context, const char* workFolder, const char* outputPath);

// Collects one class into its file "cls<serial>" in the work folder.
void CollectClass(CXelContext& context, CXelClass* cls, const char* workFolder);

// Writes the archive of the listed files (a file that cannot be added becomes a line of
// the log instead) with "failed.log" in `logFolder`, then gzip -9 into tgzPath.
void PackWorkFolder(CXelFileToCompressArray& files, const char* tarPath, const char* tgzPath, const char* logFolder);
