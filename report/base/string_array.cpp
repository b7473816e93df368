/*
 * Keeps a growable array of CXelString8 handles in one xrealloc'd block: a Storage header with
 * capacity and count, followed directly by the handles. SetSize is the only place that grows the
 * block and builds or releases the slots past the old count; SetAtGrow, Add, InsertAt and Append
 * all go through it. InsertAt and RemoveAt shift handles with memmove because a handle is one
 * pointer. Lookups compare case-insensitively with strcasecmp, so FindSorted and AddSorted rely on
 * ascending order from Sort or AddSorted, while Split fills the slots that already exist instead
 * of resizing.
 */
#include "report/base/string_array.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "report/base/block_array.h"
#include "report/base/error.h"
#include "report/base/memory.h"

// A zero or negative step falls back to kDefaultGrowStep, so XelGrowCapacity always gets a
// positive step.
CXelString8Array::CXelString8Array(int32_t growStep) : m_nGrowStep(growStep <= 0 ? kDefaultGrowStep : growStep) {}

CXelString8Array::~CXelString8Array() { RemoveAll(); }

// Valid indexes are 0 to count - 1; with no block the count is 0, so every index throws.
void CXelString8Array::CheckIndex(int32_t i) const {
    if (i < 0 || i >= GetCount()) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
}

void CXelString8Array::SetSize(int32_t n) {
    if (n < 0) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    int32_t old = GetCount();
    // Growing past capacity reallocates header and handles together; shrinking never returns
    // memory, so capacity only rises until RemoveAll.
    if (n > GetCapacity()) {
        int32_t capacity = XelGrowCapacity(n, m_nGrowStep);
        size_t bytes = sizeof(Storage) + static_cast<size_t>(capacity) * sizeof(CXelString8);
        // The handles are plain pointers to shared buffers, so moving their bytes with
        // the block keeps them valid.
        m_pStorage = static_cast<Storage*>(xrealloc(static_cast<void*>(m_pStorage), bytes));
        m_pStorage->capacity = capacity;
        // With no earlier block GetCount read 0 from the null pointer, but the new header's count
        // is unset; writing 0 keeps the header in step.
        if (old == 0) {
            m_pStorage->count = 0;
        }
    }
    // Reached only for n == 0 on an array that never allocated, since any n > 0 exceeds capacity
    // 0.
    if (m_pStorage == nullptr) {
        return;
    }
    // New slots old..n-1 start as empty texts; slots n..old-1 release their texts before the count
    // drops.
    if (n > old) {
        CXelString8::ConstructElements(Items() + old, n - old);
    } else if (n < old) {
        CXelString8::DestructElements(Items() + n, old - n);
    }
    m_pStorage->count = n;
}

// The reference points into the block and is invalid after any call that may reallocate it, such
// as SetSize, SetAtGrow, Add, InsertAt or Append.
CXelString8& CXelString8Array::GetAt(int32_t i) const {
    CheckIndex(i);
    return Items()[i];
}

void CXelString8Array::SetAt(int32_t i, const char* text, int64_t length) { GetAt(i).AssignBytes(text, length); }

void CXelString8Array::SetAt(int32_t i, const CXelString8& s) { GetAt(i) = s; }

void CXelString8Array::SetAtGrow(int32_t i, const char* text, int64_t length) {
    CXelString8 value(text, length);  // may be an item of this array
    SetAtGrow(i, value);
}

void CXelString8Array::SetAtGrow(int32_t i, const CXelString8& s) {
    if (i < 0) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    // The counted copy keeps s alive when it is an item of this array: SetSize may move the block
    // and the assignment releases slot i's old text.
    CXelString8 value(s);
    // Growing to i + 1 fills any gap with empty texts; count 2 and i 5 add empty slots 2, 3 and 4.
    if (i >= GetCount()) {
        SetSize(i + 1);
    }
    Items()[i] = value;
}

// The new item's index is the count before the call.
int32_t CXelString8Array::Add(const char* text, int64_t length) {
    int32_t i = GetCount();
    SetAtGrow(i, text, length);
    return i;
}

int32_t CXelString8Array::Add(const CXelString8& s) {
    int32_t i = GetCount();
    SetAtGrow(i, s);
    return i;
}

void CXelString8Array::InsertAt(int32_t i) { InsertAt(i, CXelString8()); }

void CXelString8Array::InsertAt(int32_t i, const char* text, int64_t length) { InsertAt(i, CXelString8(text, length)); }

// i may equal the count, which appends. Count 3, i 1: the array grows to 4, handles 1 and 2 move
// to 2 and 3, and slot 1 takes value.
void CXelString8Array::InsertAt(int32_t i, const CXelString8& s) {
    int32_t count = GetCount();
    if (i < 0 || i > count) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    CXelString8 value(s);
    SetSize(count + 1);
    CXelString8* items = Items();
    // Move the handles up by their bytes; the slot at i is then rebuilt empty.
    memmove(static_cast<void*>(items + i + 1), static_cast<void*>(items + i),
            static_cast<size_t>(count - i) * sizeof(CXelString8));
    // Slot i must be rebuilt without being destroyed: its old bytes now belong to slot i + 1, and
    // releasing them would drop a reference that slot still holds.
    CXelString8::ConstructElements(items + i, 1);
    items[i] = value;
}

void CXelString8Array::RemoveAt(int32_t i, int32_t n) {
    int32_t count = GetCount();
    // The sum is taken in 64 bits so a large n cannot wrap past the range check.
    if (i < 0 || n < 0 || static_cast<int64_t>(i) + n > count) {
        XelThrow(XEL_E_ARRAY_INDEX, 0, nullptr);
    }
    if (n == 0) {
        return;
    }
    CXelString8* items = Items();
    // Texts are released first, then the tail slides down over their slots; capacity is kept.
    CXelString8::DestructElements(items + i, n);
    memmove(static_cast<void*>(items + i), static_cast<void*>(items + i + n),
            static_cast<size_t>(count - i - n) * sizeof(CXelString8));
    m_pStorage->count = count - n;
}

void CXelString8Array::RemoveAll() {
    if (m_pStorage != nullptr) {
        CXelString8::DestructElements(Items(), GetCount());
        // The whole block goes, so the next growth starts again from a null block.
        xfree(m_pStorage);
        m_pStorage = nullptr;
    }
}

int32_t CXelString8Array::Append(const CXelString8Array& other) {
    int32_t first = GetCount();
    int32_t n = other.GetCount();
    // For a self-append n was read before SetSize, so only the original items are copied, and
    // Items() is read after the resize because the block may have moved.
    if (&other == this) {
        SetSize(first + n);
        CXelString8::CopyElements(Items() + first, Items(), n);
        return first;
    }
    SetSize(first + n);
    CXelString8::CopyElements(Items() + first, other.Items(), n);
    return first;
}

void CXelString8Array::Copy(const CXelString8Array& other) {
    if (&other == this) {
        return;
    }
    // SetSize matches the counts, adding or releasing slots, before the items are overwritten from
    // other.
    SetSize(other.GetCount());
    if (other.GetCount() > 0) {
        CXelString8::CopyElements(Items(), other.Items(), other.GetCount());
    }
}

int32_t CXelString8Array::Find(const char* text, int32_t from) const {
    if (text == nullptr) {
        return -1;
    }
    // A negative start is treated as 0; the first case-insensitive match wins and a null text
    // never matches.
    for (int32_t i = from < 0 ? 0 : from; i < GetCount(); ++i) {
        if (strcasecmp(Items()[i].c_str(), text) == 0) {
            return i;
        }
    }
    return -1;
}

// On a hit, found is set and that index returned; otherwise the result is the insertion point.
// Items A, C, E and text d: mid 1 (C < d) sets lo 2, mid 2 (E > d) sets hi 2, giving 2. A null
// text gives the count.
int32_t CXelString8Array::FindSorted(const char* text, bool& found) const {
    found = false;
    if (text == nullptr) {
        return GetCount();
    }
    int32_t lo = 0;
    int32_t hi = GetCount();
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        int c = strcasecmp(Items()[mid].c_str(), text);
        if (c == 0) {
            found = true;
            return mid;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

int32_t CXelString8Array::FindSortedExact(const char* text) const {
    bool found = false;
    int32_t i = FindSorted(text, found);
    return found ? i : -1;
}

int32_t CXelString8Array::AddSorted(const char* text) { return AddSorted(CXelString8(text)); }

// An equal text, ignoring case, leaves the array unchanged and its index is returned, so the array
// keeps no duplicates.
int32_t CXelString8Array::AddSorted(const CXelString8& s) {
    bool found = false;
    int32_t i = FindSorted(s.c_str(), found);
    if (!found) {
        InsertAt(i, s);
    }
    return i;
}

void CXelString8Array::Sort(bool ascending) {
    if (GetCount() > 1) {
        SortRange(0, GetCount() - 1, ascending);
    }
}

// Quicksort with the left item as pivot. The smaller side is sorted recursively and the
// larger one in the loop, so the depth stays logarithmic even on sorted input.
void CXelString8Array::SortRange(int32_t lo, int32_t hi, bool ascending) {
    // The pointer is read once; sorting only swaps handles and never resizes the block.
    CXelString8* items = Items();
    auto before = [&](const CXelString8& a, const CXelString8& b) {
        int c = strcasecmp(a.c_str(), b.c_str());
        return ascending ? c < 0 : c > 0;
    };
    while (lo < hi) {
        // last marks the end of the items that sort before the pivot at lo; swapping the pivot to
        // last puts it in its final slot.
        int32_t last = lo;
        for (int32_t i = lo + 1; i <= hi; ++i) {
            if (before(items[i], items[lo])) {
                items[++last].Swap(items[i]);
            }
        }
        items[lo].Swap(items[last]);
        if (last - lo < hi - last) {
            SortRange(lo, last - 1, ascending);
            lo = last + 1;
        } else {
            SortRange(last + 1, hi, ascending);
            hi = last - 1;
        }
    }
}

// Fields end at any character of set when set is given, otherwise at separator. The loop stops
// when every slot is filled, so further text is dropped unless XEL_SPLIT_REST is set.
int32_t CXelString8Array::SplitImpl(const char* text, char separator, const char* set, unsigned flags) {
    int32_t slots = GetCount();
    int32_t stored = 0;
    const char* rest = text;
    CXelString8 field;
    while (stored < slots && rest != nullptr && *rest != '\0') {
        if ((flags & XEL_SPLIT_SKIP_BLANKS) != 0) {
            while (*rest == ' ' || *rest == '\t') ++rest;
        }
        // Everything left, separators included, goes into the final slot: 'a,b,c' split on ','
        // into two slots gives 'a' and 'b,c'.
        if ((flags & XEL_SPLIT_REST) != 0 && stored == slots - 1) {
            field.Assign(rest);
            rest = nullptr;
        } else {
            rest = set != nullptr ? field.TakeUntilAny(rest, set) : field.TakeUntil(rest, separator);
        }
        if ((flags & XEL_SPLIT_TRIM) != 0) {
            field.TrimLeft();
            field.TrimRight();
        }
        // A dropped field uses no slot: 'a,,b' with XEL_SPLIT_NO_EMPTY fills 'a' and 'b'.
        if ((flags & XEL_SPLIT_NO_EMPTY) != 0 && field.IsEmpty()) {
            continue;
        }
        Items()[stored++] = field;
    }
    // Emptying the leftover slots leaves no stale values from an earlier split.
    for (int32_t i = stored; i < slots; ++i) {
        Items()[i].Empty();
    }
    return stored;
}

int32_t CXelString8Array::Split(const char* text, char separator, unsigned flags) {
    return SplitImpl(text, separator, nullptr, flags);
}

int32_t CXelString8Array::SplitAny(const char* text, const char* separators, unsigned flags) {
    // A null set becomes an empty one so SplitImpl still takes the set path instead of the
    // separator path.
    return SplitImpl(text, '\0', separators == nullptr ? "" : separators, flags);
}

namespace {
// True only when exactly n fields were stored and each equals its expected text ignoring case; a
// null expected entry never matches.
bool MatchAll(const CXelString8Array& fields, int32_t stored, const char* const* expected, int32_t n) {
    if (stored != n || expected == nullptr) {
        return false;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (expected[i] == nullptr || strcasecmp(fields[i].c_str(), expected[i]) != 0) {
            return false;
        }
    }
    return true;
}
}  // namespace

// The temporary array gets n slots so at most n fields are stored before matching.
bool SplitAndMatch(const char* const* expected, int32_t n, const char* text, char separator, unsigned flags) {
    CXelString8Array fields;
    fields.SetSize(n);
    return MatchAll(fields, fields.Split(text, separator, flags), expected, n);
}

bool SplitAnyAndMatch(const char* const* expected, int32_t n, const char* text, const char* separators,
                      unsigned flags) {
    CXelString8Array fields;
    fields.SetSize(n);
    return MatchAll(fields, fields.SplitAny(text, separators, flags), expected, n);
}
