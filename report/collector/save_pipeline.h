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

// Makes "<folder>/<prefix><random>.tmp" with mode 0700; the name is drawn from the
// kernel's random source and taken only when it did not exist. Throws 1285.
void MakeWorkFolder(CXelString8& out, const char* folder, const char* prefix);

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
