#pragma once
// CXelContext: the collection context of one run. This holds what the collector
// classes rely on: the numbered and text options, the serial counter of new classes,
// the progress callback with its cancel rule, the pending error and the class tree,
// and creates classes from the registry (class_registry.h).

#include <cstdint>

#include "report/base/object.h"
#include "report/base/string8.h"

class CXelClass;
class CXelContextImpl;
class CXelFileToCompressArray;
struct XelErrorInfo;

enum : int32_t {
    XEL_E_CANCELLED = 7,
    XEL_E_CTX_OPTION = 1282,
    XEL_E_CTX_EMPTY_PASSWORD = 1283,
    XEL_E_CTX_PENDING = 1287,
    XEL_E_CTX_OPTION_NAME = 1288,
    XEL_E_CTX_KEYWORD = 1289,
    XEL_E_CTX_NO_CLASS = 1312,
    XEL_E_CTX_BAD_CLASS_NAME = 1313,
    XEL_E_CTX_NO_CLASS_ID = 1314,
    XEL_E_CTX_UNAVAILABLE = 1316,
    XEL_E_CTX_SECOND_TOP = 1318,
    XEL_E_CTX_NO_CLASS_NAME = 1320,
};

// Class-creation flag: answer null instead of failing when the class is not available.
enum : uint32_t { XEL_CREATE_OPTIONAL = 8 };

// Encryption modes (option 7).
enum : uint32_t {
    XEL_ENC_NONE = 0x1,
    XEL_ENC_KEY_MASK = 0x1F0,
    XEL_ENC_COMPUTER_ID = 0,
    XEL_ENC_PASSWORD = 0x10,
    XEL_ENC_RANDOM = 0x20,
};

// Context flag values.
enum : int32_t { XEL_CTX_DEFAULT_DATETIME = 1, XEL_CTX_SAVING = 2 };

// Progress events passed to Notify.
enum : uint32_t {
    XEL_EVT_SAVE_BEGIN = 1,
    XEL_EVT_CLASS_BEGIN = 3,
    XEL_EVT_ROW = 4,
    XEL_EVT_SORT = 5,
    XEL_EVT_CLASS_DONE = 6,
    XEL_EVT_JSON_DONE = 7,
};

// event, value, callback value (option 301) → non-zero to go on.
using XelProgressCallback = int (*)(uint32_t event, uintptr_t value, uintptr_t callbackValue);

class CXelContext : public CXelObject {
public:
    explicit CXelContext(uint32_t flags);
    CXelContext(const CXelContext&) = delete;
    CXelContext& operator=(const CXelContext&) = delete;
    ~CXelContext() override;

    // Options 1-12 (32-bit), 101 (size limit), 201-204 (texts: the value is a text
    // pointer) and 301-304 (pointers); others throw 1282.
    void SetOption(uint32_t number, uint64_t value);
    void SetOptionText(uint32_t number, const char* text) { SetOption(number, reinterpret_cast<uintptr_t>(text)); }
    uint64_t GetOption(uint32_t number) const;
    // A copy of text option 201-204.
    CXelString8 GetOptionText(uint32_t number) const;
    // Sets an option through its name ("debug": a JSON array of keywords).
    void SetOptionByName(const char* name, const char* text);
    bool HasOptionBits(uint32_t number, uint32_t mask) const;
    bool TestOptionBits(uint32_t number, uint32_t mask, uint32_t value) const;
    void ChangeOptionBits(uint32_t number, uint32_t clear, uint32_t set);
    int32_t GetContextFlags() const;
    void SetContextFlag(int32_t flag, bool on);

    // Calls the progress callback; throws 1287 while an error is pending and 7 when
    // the callback answers 0. Without a callback the answer is 1.
    int Notify(uint32_t event, uintptr_t value);
    void SetPendingError(XelErrorInfo* error);
    XelErrorInfo* TakePendingError();

    uint32_t NextClassSerial();
    CXelClass* GetTopClass() const;
    // With a parent the child goes under it; without one it becomes the top class.
    void AddSubclass(CXelClass* parent, CXelClass* child);
    // Deletes the class tree; the next class added becomes the top class.
    void DeleteClassTree();

    // Class creation from the registry; with XEL_CREATE_OPTIONAL in flags a class that
    // is not available gives null. The Subclass forms add the class to the tree.
    CXelClass* CreateClassById(uint32_t id, uint32_t flags);
    CXelClass* CreateClassByName(const char* name, uint32_t flags);
    CXelClass* CreateSubclassById(CXelClass* parent, uint32_t id, uint32_t flags);
    CXelClass* CreateSubclassByName(CXelClass* parent, const char* name, uint32_t flags);
    // Only when the configuration is 63 or its bit is set in mask; always optional.
    CXelClass* CreateSubclassForConfig(CXelClass* parent, uint32_t id, uint32_t mask, uint32_t flags);

    // The files a save puts into the archive beside the report (file_gather.h); option
    // 101 is its size limit. A null path does nothing.
    CXelFileToCompressArray& GetFileList();
    void AddFileToGather(const char* path, const char* archiveFolder, uint32_t flags);

    // Collects the report and writes it as a report container (save_pipeline.cpp).
    void Save(const char* outputPath);

private:
    CXelContextImpl* m_pImpl;
};

// The context `main` holds for the run.
class CXelContextWrap : public CXelContext {
public:
    explicit CXelContextWrap(uint32_t flags) : CXelContext(flags) {}
};

// Sets a context option only when the value is not zero.
void SetContextOptionIfSet(CXelContext& context, uint32_t number, uint64_t value);
