#pragma once
// Failure-aware wrappers over the POSIX file interface.
//
// CXelFile is built with an optional error record: with one, a failing operation fills
// it (code, errno as sub-code) and returns its failure result; without one, it throws.
// CXelFileFind and CXelFileMapping's helpers return errno values or throw as noted.

#include <sys/stat.h>

#include <cstdint>
#include <dirent.h>

#include "report/base/error.h"
#include "report/base/object.h"
#include "report/base/string8.h"

class CXelMemory;

// CXelFile::Open modes.
enum : unsigned { XEL_FILE_READ = 0, XEL_FILE_READWRITE = 1, XEL_FILE_CREATE = 2 };
// CXelFile::ReadAll flags.
enum : unsigned { XEL_READ_TEXT = 1, XEL_READ_UNKNOWN_LENGTH = 0x10 };

class CXelFile : public CXelObject {
public:
    // Largest file ReadAll takes into memory.
    static constexpr int64_t kReadAllLimit = 0xFFFFFBFF;

    explicit CXelFile(XelErrorInfo* error = nullptr) : m_pError(error) {}
    CXelFile(const CXelFile&) = delete;
    CXelFile& operator=(const CXelFile&) = delete;
    ~CXelFile() override;

    int GetDescriptor() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    bool Open(const char* path, unsigned mode);
    void Close();
    void Attach(int fd);
    int Detach();
    int64_t GetLength();
    int64_t Read(void* buffer, int64_t n);
    bool ReadExact(void* buffer, int64_t n);
    bool ReadAll(CXelMemory& memory, const char* path, unsigned flags);
    bool Write(const void* bytes, int64_t n);
    bool WriteText(const char* text, int64_t length = -1);
    bool WriteString(const CXelString8& s) { return WriteText(s.c_str(), s.GetLength()); }
    bool WriteUtf16Bom() { return Write("\xFF\xFE", 2); }
    bool WriteUtf8Bom() { return Write("\xEF\xBB\xBF", 3); }
    int64_t Seek(int64_t offset, int origin);
    bool Truncate();

private:
    // Records or throws the failure; always false.
    bool Fail(int32_t code, int sub);

    int m_fd = -1;
    XelErrorInfo* m_pError;
};

class CXelFileFind : public CXelObject {
public:
    CXelFileFind() = default;
    CXelFileFind(const CXelFileFind&) = delete;
    CXelFileFind& operator=(const CXelFileFind&) = delete;
    ~CXelFileFind() override;

    int FindFirst(const char* pattern);
    int FindNext();
    const char* GetName() const;
    uint32_t GetAttributes() const { return m_stat.st_mode; }
    int64_t GetSize() const { return m_stat.st_size; }
    int64_t GetModifyTime() const;
    bool IsDots() const;
    bool IsDirectory() const { return S_ISDIR(m_stat.st_mode); }
    // The folder joined with the current name.
    CXelString8 GetFilePath() const;
    void Close();

private:
    CXelString8 m_folder;
    CXelString8 m_wildcard;
    DIR* m_dir = nullptr;
    struct dirent* m_entry = nullptr;
    struct stat m_stat {};
};

class CXelFileMappingImpl;

class CXelFileMapping : public CXelObject {
public:
    explicit CXelFileMapping(bool allowEmpty = false);
    CXelFileMapping(const CXelFileMapping&) = delete;
    CXelFileMapping& operator=(const CXelFileMapping&) = delete;
    ~CXelFileMapping() override;

    // Maps the whole file (opened from the path, or the descriptor when it is >= 0,
    // which then stays the caller's). Null for an allowed empty file; throws otherwise.
    void* Map(const char* path, int fd, unsigned mode);
    void Unmap();
    void* GetData() const;
    int64_t GetSize() const;
    CXelFile& GetFile();

private:
    CXelFileMappingImpl* m_pImpl;
};
