/*
 * Stores fixed-size elements back to back in one heap block that begins with a capacity and count
 * header. Every resize goes through SetSize, which rounds capacity up with XelGrowCapacity and
 * zero-fills newly exposed slots. Index and argument errors throw instead of returning codes.
 * Shrinking only lowers the count, so memory is released only by RemoveAll or the destructor.
 * CXelPtrArray and CXelDWordArray store a pointer or 32-bit value by copying its bytes through the
 * untyped calls.
 */
#include "report/base/block_array.h"

#include <cstring>

#include "report/base/error.h"
#include "report/base/memory.h"

// With the default step 16, n=17 gives (17+15) & -16 = 32 and n=32 stays 32; the 64-bit sum keeps
// n near INT32_MAX from wrapping before the limit check.
int32_t XelGrowCapacity(int32_t n, int32_t step) {
    if (step <= 1) {
        return n;
    }
    int64_t rounded = (static_cast<int64_t>(n) + step - 1) & -static_cast<int64_t>(step);
    if (rounded > INT32_MAX) {
        XelThrowOutOfMemory();
    }
    return static_cast<int32_t>(rounded);
}

// Stride is the element size rounded up to a multiple of 4, e.g. 6 becomes 8; a nonpositive size
// gives stride 4 with nothing copied, and a nonpositive step falls back to kDefaultGrowStep.
CXelBlockArray::CXelBlockArray(int32_t elementSize, int32_t growStep)
    : m_nStride(elementSize <= 0 ? 4 : (elementSize + 3) & ~3),
      m_nElementSize(elementSize <= 0 ? 0 : elementSize),
      m_nGrowStep(growStep <= 0 ? kDefaultGrowStep : growStep) {}

CXelBlockArray::~CXelBlockArray() { RemoveAll(); }

void* CXelBlockArray::GetAt(int32_t i) const {
    if (i < 0 || i >= GetCount()) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    return Element(i);
}

void* CXelBlockArray::GetData() const { return m_pStorage == nullptr ? nullptr : Element(0); }

void CXelBlockArray::SetSize(int32_t n) {
    if (n < 0) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    int32_t old = GetCount();
    // Growth only: a smaller n keeps the block and its capacity. A freshly allocated block has an
    // unset header, so its count is set to 0 before use below.
    if (n > GetCapacity()) {
        int32_t capacity = XelGrowCapacity(n, m_nGrowStep);
        size_t bytes = sizeof(Storage) + static_cast<size_t>(capacity) * static_cast<size_t>(m_nStride);
        m_pStorage = static_cast<Storage*>(xrealloc(m_pStorage, bytes));  // keeps the old block on failure
        m_pStorage->capacity = capacity;
        if (old == 0) {
            m_pStorage->count = 0;
        }
    }
    if (m_pStorage == nullptr) {
        return;  // SetSize(0) on an array that was never sized
    }
    // New slots are cleared across the full stride, padding included; e.g. stride 8, old count 2,
    // n 5 clears 24 bytes from slot 2.
    if (n > old) {
        memset(Element(old), 0, static_cast<size_t>(n - old) * static_cast<size_t>(m_nStride));
    }
    m_pStorage->count = n;
}

void CXelBlockArray::SetAt(int32_t i, const void* source) {
    void* element = GetAt(i);
    if (source != nullptr) {
        memcpy(element, source, static_cast<size_t>(m_nElementSize));
    }
}

void* CXelBlockArray::SetAtGrow(int32_t i, const void* source) {
    if (i < 0) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    if (i >= GetCount()) {
        // Guards i + 1 against overflow; any slots between the old count and i are zero-filled by
        // SetSize.
        if (i == INT32_MAX) {
            XelThrowOutOfMemory();
        }
        SetSize(i + 1);
    }
    uint8_t* element = Element(i);
    if (source != nullptr) {
        memcpy(element, source, static_cast<size_t>(m_nElementSize));
    }
    return element;
}

void* CXelBlockArray::InsertAt(int32_t i, const void* source) {
    int32_t count = GetCount();
    if (i < 0 || i > count) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    if (count == INT32_MAX) {
        XelThrowOutOfMemory();
    }
    // The source may be an element of this array, which the resize can move.
    uint8_t copy[256];
    uint8_t* heapCopy = nullptr;
    const void* src = source;
    if (source != nullptr) {
        uint8_t* buf = copy;
        if (m_nElementSize > static_cast<int32_t>(sizeof(copy))) {
            heapCopy = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(m_nElementSize)));
            buf = heapCopy;
        }
        memcpy(buf, source, static_cast<size_t>(m_nElementSize));
        src = buf;
    }
    // A failed resize leaves the array as it was, so only the heap copy needs freeing before
    // rethrowing.
    try {
        SetSize(count + 1);
    } catch (...) {
        xfree(heapCopy);
        throw;
    }
    // Shift the tail up one slot, e.g. count 3, i 1 moves slots 1 and 2 to 2 and 3, then clear
    // slot i so a null source leaves zeros.
    memmove(Element(i + 1), Element(i), static_cast<size_t>(count - i) * static_cast<size_t>(m_nStride));
    memset(Element(i), 0, static_cast<size_t>(m_nStride));
    if (src != nullptr) {
        memcpy(Element(i), src, static_cast<size_t>(m_nElementSize));
    }
    xfree(heapCopy);
    return Element(i);
}

void CXelBlockArray::RemoveAt(int32_t i, int32_t n) {
    int32_t count = GetCount();
    // The 64-bit sum keeps i + n from overflowing; the removed range must lie wholly inside the
    // count, and capacity is not reduced.
    if (n <= 0 || i < 0 || static_cast<int64_t>(i) + n > count) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    memmove(Element(i), Element(i + n), static_cast<size_t>(count - i - n) * static_cast<size_t>(m_nStride));
    m_pStorage->count = count - n;
}

void CXelBlockArray::RemoveAll() {
    xfree(m_pStorage);
    m_pStorage = nullptr;
}

int32_t CXelBlockArray::FindBytes(const void* bytes, int32_t from, int32_t length, int32_t offset) const {
    if (from < 0 || from >= GetCount()) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    // A length of 0 means the rest of each element from offset, e.g. element size 8 and offset 4
    // compare 4 bytes.
    if (length == 0) {
        length = m_nElementSize - offset;
    }
    if (bytes == nullptr || length <= 0 || offset < 0 || static_cast<int64_t>(offset) + length > m_nElementSize) {
        XelThrow(XEL_E_ARRAY_ARG, 0, nullptr);
    }
    for (int32_t i = from; i < GetCount(); ++i) {
        if (memcmp(Element(i) + offset, bytes, static_cast<size_t>(length)) == 0) {
            return i;
        }
    }
    return -1;
}

void* CXelPtrArray::GetAt(int32_t i) const {
    void* p;
    memcpy(&p, CXelBlockArray::GetAt(i), sizeof(p));
    return p;
}

int32_t CXelPtrArray::Add(void* p) {
    // The base Add returns the slot address; this reports the new last index instead.
    CXelBlockArray::Add(&p);
    return GetCount() - 1;
}

uint32_t CXelDWordArray::GetAt(int32_t i) const {
    uint32_t v;
    memcpy(&v, CXelBlockArray::GetAt(i), sizeof(v));
    return v;
}

int32_t CXelDWordArray::Add(uint32_t v) {
    CXelBlockArray::Add(&v);
    return GetCount() - 1;
}
