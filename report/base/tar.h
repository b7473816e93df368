#pragma once
// ustar archives: written entry by entry, read back whole for extract and list; gzip
// compression runs the system's gzip on descriptors we opened (no shell).

#include <sys/stat.h>

#include <cstdint>

#include "report/base/file.h"
#include "report/base/object.h"
#include "report/base/string8.h"
#include "report/base/string_array.h"

enum : int32_t {
    XEL_E_TAR_ARG = 1184,
    XEL_E_TAR_COMPRESS = 1186,
    XEL_E_TAR_BAD = 1187,
    XEL_E_TAR_NAME = 1188,
    XEL_E_TAR_ADD_FILE = 1189,
    XEL_E_TAR_ADD_BUFFER = 1190,
    XEL_E_TAR_CLOSE = 1191,
    XEL_E_TAR_DECOMPRESS = 1192,
    XEL_E_TAR_REFUSED = 1193,
    XEL_E_TAR_FOLDER = 1194,
    XEL_E_TAR_EXISTS = 1195,
    XEL_E_TAR_TOO_LARGE = 1197,
};

// Extract modes: the low four bits say what to do with an existing destination.
enum : unsigned {
    XEL_TAR_ASK = 0,
    XEL_TAR_OVERWRITE = 1,
    XEL_TAR_SKIP = 2,
    XEL_TAR_FAIL = 3,
    XEL_TAR_WILDCARDS = 0x10,  // names are wildcards
    XEL_TAR_FLAT = 0x20,       // drop the entry's folder part
    XEL_TAR_DIRECT = 0x40,     // only entries directly inside a named folder
};

struct XelTarEntryInfo {
    const char* entryName;
    const char* fileName;
    const char* folder;
    const char* destination;
    void* value;
};

// Event 0: an entry is about to be written; negative refuses (1193), 0 skips.
// Asked about an existing destination: 1 overwrite, 2 overwrite all, 3 skip all.
using XelTarCallback = int (*)(int event, const XelTarEntryInfo* info, bool exists);

class CXelTar : public CXelObject {
public:
    static constexpr size_t kNameLimit = 100;

    CXelTar() = default;
    CXelTar(const CXelTar&) = delete;
    CXelTar& operator=(const CXelTar&) = delete;
    ~CXelTar() override = default;

    void SetOutputPath(const char* path) { m_path.Assign(path); }
    void AddFile(const char* source, const char* entryName = nullptr);
    // Adds the regular file open at fd, read from its start (fd stays open;
    // its offset moves): for a file checked on the descriptor it was opened by.
    void AddOpenFile(int fd, const char* entryName);
    void AddBuffer(const void* data, uint64_t length, const char* entryName);
    void AddText(const char* entryName, const char* text);
    void Close();
    void Compress(const char* target);
    static void GzipDecompress(const char* source, const char* target);
    static void Extract(const char* archive, const char* destination, const CXelString8Array* names,
                        const char* prefix, unsigned mode, XelTarCallback callback, void* value);
    static void List(const char* archive, CXelString8Array& names);

private:
    void EnsureOpen();
    void WriteHeader(const char* name, uint64_t size, int64_t mtime);
    void Pad(uint64_t size);
    void DropPartialEntry(int64_t entryStart);
    void AddFrom(CXelFile& in, const struct stat& st, const char* name, int64_t& entryStart);

    CXelString8 m_path;
    CXelFile m_file;
};
