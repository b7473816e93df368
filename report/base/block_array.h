/*
 * Declares an untyped growable array whose elements follow a capacity and count header in a single
 * block, plus pointer and 32-bit wrappers that pass their values by address.
 */
#pragma once
// Growable arrays of fixed-size elements. Indices and counts are signed 32-bit;
// a bad index throws 194, a bad argument 193. Element addresses stay valid until the
// next resize.

#include <cstdint>

#include "report/base/object.h"

class CXelBlockArray : public CXelObject {
public:
    static constexpr int32_t kDefaultGrowStep = 16;

    explicit CXelBlockArray(int32_t elementSize, int32_t growStep = kDefaultGrowStep);
    CXelBlockArray(const CXelBlockArray&) = delete;
    CXelBlockArray& operator=(const CXelBlockArray&) = delete;
    ~CXelBlockArray() override;

    int32_t GetCount() const { return m_pStorage == nullptr ? 0 : m_pStorage->count; }
    int32_t GetCapacity() const { return m_pStorage == nullptr ? 0 : m_pStorage->capacity; }
    int32_t GetStride() const { return m_nStride; }
    int32_t GetElementSize() const { return m_nElementSize; }
    void* GetAt(int32_t i) const;
    void* GetData() const;
    void SetSize(int32_t n);
    void SetAt(int32_t i, const void* source);
    void* SetAtGrow(int32_t i, const void* source);
    // Appends by growing to count + 1 through SetAtGrow and returns the new slot's address.
    void* Add(const void* source) { return SetAtGrow(GetCount(), source); }
    void* InsertAt(int32_t i, const void* source);
    void RemoveAt(int32_t i, int32_t n = 1);
    void RemoveAll();
    int32_t FindBytes(const void* bytes, int32_t from, int32_t length, int32_t offset) const;

private:
    // Header at the front of the single allocation; elements start right after it.
    struct Storage {
        int32_t capacity;
        int32_t count;
    };
    // The 64-bit multiply keeps i times the stride from overflowing int32_t.
    uint8_t* Element(int32_t i) const {
        return reinterpret_cast<uint8_t*>(m_pStorage + 1) + static_cast<int64_t>(i) * m_nStride;
    }

    // Distance between elements, a multiple of 4; only m_nElementSize bytes are copied or
    // compared.
    int32_t m_nStride;
    int32_t m_nElementSize;
    int32_t m_nGrowStep;
    // Null until the first growth and again after RemoveAll, which makes count and capacity both
    // 0.
    Storage* m_pStorage = nullptr;
};

// Array of pointers.
class CXelPtrArray : public CXelBlockArray {
public:
    explicit CXelPtrArray(int32_t growStep = kDefaultGrowStep) : CXelBlockArray(sizeof(void*), growStep) {}
    void* GetAt(int32_t i) const;
    // Passes the address of the by-value parameter, so the pointer's own bytes are what gets
    // stored.
    void SetAt(int32_t i, void* p) { CXelBlockArray::SetAt(i, &p); }
    int32_t Add(void* p);
    void InsertAt(int32_t i, void* p) { CXelBlockArray::InsertAt(i, &p); }
};

// Array of 32-bit values.
class CXelDWordArray : public CXelBlockArray {
public:
    explicit CXelDWordArray(int32_t growStep = kDefaultGrowStep) : CXelBlockArray(4, growStep) {}
    uint32_t GetAt(int32_t i) const;
    void SetAt(int32_t i, uint32_t v) { CXelBlockArray::SetAt(i, &v); }
    int32_t Add(uint32_t v);
    void InsertAt(int32_t i, uint32_t v) { CXelBlockArray::InsertAt(i, &v); }
};

// Capacity for n items under the arrays' rounding rule.
int32_t XelGrowCapacity(int32_t n, int32_t step);
