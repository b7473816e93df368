#pragma once
// CXelContext: the collection context of one run. This holds what the collector
// classes rely on: the numbered options, the serial counter of new classes, the
// progress callback with its cancel rule, the pending error and the class tree.

#include <cstdint>

#include "report/base/object.h"

class CXelClass;
class CXelContextImpl;
struct XelErrorInfo;

enum : int32_t {
    XEL_E_CANCELLED = 7,
    XEL_E_CTX_OPTION = 1282,
    XEL_E_CTX_PENDING = 1287,
    XEL_E_CTX_NO_CLASS = 1312,
    XEL_E_CTX_SECOND_TOP = 1318,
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

    // Options 1-12 (32-bit), 101 (size limit) and 301-304 (pointers); others throw 1282.
    void SetOption(uint32_t number, uint64_t value);
    uint64_t GetOption(uint32_t number) const;
    bool HasOptionBits(uint32_t number, uint32_t mask) const;
    bool TestOptionBits(uint32_t number, uint32_t mask, uint32_t value) const;
    void ChangeOptionBits(uint32_t number, uint32_t clear, uint32_t set);
    int32_t GetContextFlags() const;

    // Calls the progress callback; throws 1287 while an error is pending and 7 when
    // the callback answers 0. Without a callback the answer is 1.
    int Notify(uint32_t event, uintptr_t value);
    void SetPendingError(XelErrorInfo* error);
    XelErrorInfo* TakePendingError();

    uint32_t NextClassSerial();
    CXelClass* GetTopClass() const;
    // With a parent the child goes under it; without one it becomes the top class.
    void AddSubclass(CXelClass* parent, CXelClass* child);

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
