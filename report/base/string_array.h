#pragma once
// Array of CXelString8 with case-insensitive sorting, binary search and splitting.

#include <cstdint>

#include "report/base/object.h"
#include "report/base/string8.h"

// Split flags.
enum : unsigned {
    XEL_SPLIT_SKIP_BLANKS = 1,  // skip blanks and tabs before each field
    XEL_SPLIT_TRIM = 2,         // trim white space at both ends of each field
    XEL_SPLIT_REST = 4,         // the last slot takes the whole rest of the text
    XEL_SPLIT_NO_EMPTY = 8,     // empty fields are dropped
};

class CXelString8Array : public CXelObject {
public:
    static constexpr int32_t kDefaultGrowStep = 16;

    explicit CXelString8Array(int32_t growStep = kDefaultGrowStep);
    CXelString8Array(const CXelString8Array&) = delete;
    CXelString8Array& operator=(const CXelString8Array&) = delete;
    ~CXelString8Array() override;

    int32_t GetCount() const { return m_pStorage == nullptr ? 0 : m_pStorage->count; }
    int32_t GetCapacity() const { return m_pStorage == nullptr ? 0 : m_pStorage->capacity; }
    CXelString8* GetData() const { return m_pStorage == nullptr ? nullptr : Items(); }
    void SetSize(int32_t n);
    CXelString8& GetAt(int32_t i) const;
    CXelString8& operator[](int32_t i) const { return GetAt(i); }
    CXelString8 GetAtCopy(int32_t i) const { return GetAt(i); }
    void SetAt(int32_t i, const char* text, int64_t length = -1);
    void SetAt(int32_t i, const CXelString8& s);
    void SetAtGrow(int32_t i, const char* text, int64_t length = -1);
    void SetAtGrow(int32_t i, const CXelString8& s);
    int32_t Add(const char* text, int64_t length = -1);
    int32_t Add(const CXelString8& s);
    void InsertAt(int32_t i);
    void InsertAt(int32_t i, const char* text, int64_t length = -1);
    void InsertAt(int32_t i, const CXelString8& s);
    void RemoveAt(int32_t i, int32_t n = 1);
    void RemoveAll();
    int32_t Append(const CXelString8Array& other);
    void Copy(const CXelString8Array& other);

    int32_t Find(const char* text, int32_t from = 0) const;
    int32_t FindSorted(const char* text, bool& found) const;
    int32_t FindSortedExact(const char* text) const;
    int32_t AddSorted(const char* text);
    int32_t AddSorted(const CXelString8& s);
    void Sort(bool ascending = true);

    // The array's count is the number of slots; it is not resized. Returns the number
    // of fields stored; slots left over are emptied.
    int32_t Split(const char* text, char separator, unsigned flags);
    int32_t SplitAny(const char* text, const char* separators, unsigned flags);

private:
    struct Storage {
        int32_t capacity;
        int32_t count;
    };
    // No storage yet: no items (and no pointer arithmetic on null).
    CXelString8* Items() const { return m_pStorage ? reinterpret_cast<CXelString8*>(m_pStorage + 1) : nullptr; }
    void CheckIndex(int32_t i) const;
    int32_t SplitImpl(const char* text, char separator, const char* set, unsigned flags);
    void SortRange(int32_t lo, int32_t hi, bool ascending);

    int32_t m_nGrowStep;
    Storage* m_pStorage = nullptr;
};

bool SplitAndMatch(const char* const* expected, int32_t n, const char* text, char separator, unsigned flags);
bool SplitAnyAndMatch(const char* const* expected, int32_t n, const char* text, const char* separators,
                      unsigned flags);
