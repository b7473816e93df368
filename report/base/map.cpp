/*
 * Two maps share one sorted array of (64-bit key, pointer) entries. CXelMapPtrToPtr finds keys by
 * binary search and shifts the tail on insert and remove, storing either the caller's pointers or
 * a zeroed block it owns for each entry. CXelMapString8ToDynamic files each text key under its
 * hash in that array and chains colliding keys in a singly linked list of heap nodes. Each node
 * carries its key, its sizes and a copy of the value right after its header. XelNameTable stands
 * apart: it stamps hashes into a caller's row array and scans that array linearly.
 */
#include "report/base/map.h"

#include <cstring>
#include <new>
#include <strings.h>

#include "report/base/block_array.h"
#include "report/base/error.h"
#include "report/base/memory.h"
#include "report/base/text.h"

// A growStep of zero or less falls back to 16.
CXelMapPtrToPtr::CXelMapPtrToPtr(uint64_t valueSize, int32_t growStep)
    : m_nValueSize(valueSize), m_nGrowStep(growStep <= 0 ? kDefaultGrowStep : growStep) {}

CXelMapPtrToPtr::~CXelMapPtrToPtr() { RemoveAll(); }

// Index order is ascending key order, because every insert goes in at Search's insertion point.
bool CXelMapPtrToPtr::GetEntryAt(int32_t index, uint64_t* key, void** value) const {
    if (index < 0 || index >= m_nCount) {
        return false;
    }
    if (key != nullptr) *key = m_pEntries[index].key;
    if (value != nullptr) *value = m_pEntries[index].value;
    return true;
}

// Example: for keys {3,7,9} and key 8, mid 1 holds 7, so lo becomes 2; mid 2 holds 9, so hi
// becomes 2. The result is 2 with found false, the slot that keeps the array sorted.
int32_t CXelMapPtrToPtr::Search(uint64_t key, bool& found) const {
    int32_t lo = 0;
    int32_t hi = m_nCount;
    found = false;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (m_pEntries[mid].key == key) {
            found = true;
            return mid;
        }
        if (m_pEntries[mid].key < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// A null result means either that the key is absent or, in pointer mode, that a null was stored.
void* CXelMapPtrToPtr::Lookup(uint64_t key) const {
    bool found = false;
    int32_t i = Search(key, found);
    return found ? m_pEntries[i].value : nullptr;
}

// The returned pointer, like every other entry pointer, goes stale on the next growth because
// xrealloc may move the array. A throw from the count check or from xrealloc leaves the map
// unchanged.
CXelMapPtrToPtr::Entry* CXelMapPtrToPtr::InsertEntry(int32_t at, uint64_t key) {
    if (m_nCount == INT32_MAX) {
        XelThrowOutOfMemory();
    }
    if (m_nCount + 1 > m_nCapacity) {
        int32_t capacity = XelGrowCapacity(m_nCount + 1, m_nGrowStep);
        m_pEntries = static_cast<Entry*>(xrealloc(m_pEntries, static_cast<size_t>(capacity) * sizeof(Entry)));
        m_nCapacity = capacity;
    }
    // Shifts the entries at and after `at` up one slot; when at equals the count nothing moves and
    // the entry is appended.
    memmove(m_pEntries + at + 1, m_pEntries + at, static_cast<size_t>(m_nCount - at) * sizeof(Entry));
    m_pEntries[at].key = key;
    m_pEntries[at].value = nullptr;
    ++m_nCount;
    return &m_pEntries[at];
}

// Only the count shrinks; the capacity stays until RemoveAll.
void CXelMapPtrToPtr::RemoveEntry(int32_t at) {
    memmove(m_pEntries + at, m_pEntries + at + 1, static_cast<size_t>(m_nCount - at - 1) * sizeof(Entry));
    --m_nCount;
}

void* CXelMapPtrToPtr::SetAt(uint64_t key, const void* value) {
    bool found = false;
    int32_t i = Search(key, found);
    // In pointer mode the value pointer itself is stored and returned, replacing any earlier one.
    if (m_nValueSize == 0) {
        Entry* e = found ? &m_pEntries[i] : InsertEntry(i, key);
        e->value = const_cast<void*>(value);
        return e->value;
    }
    if (!found) {
        // The block is taken first so that a failure leaves no entry without a value.
        void* block = xmalloc(m_nValueSize);
        memset(block, 0, m_nValueSize);
        try {
            InsertEntry(i, key)->value = block;
        } catch (...) {
            xfree(block);
            throw;
        }
    }
    // A null value leaves a new block zeroed and an existing block unchanged. Otherwise exactly
    // m_nValueSize bytes are copied. Index i still names the entry because InsertEntry put it
    // there.
    if (value != nullptr) {
        memcpy(m_pEntries[i].value, value, m_nValueSize);
    }
    return m_pEntries[i].value;
}

bool CXelMapPtrToPtr::RemoveKey(uint64_t key) {
    bool found = false;
    int32_t i = Search(key, found);
    if (!found) {
        return false;
    }
    if (m_nValueSize != 0) {
        xfree(m_pEntries[i].value);
    }
    RemoveEntry(i);
    return true;
}

// The entry array is freed too, so the next insert starts again from zero capacity.
void CXelMapPtrToPtr::RemoveAll() {
    if (m_nValueSize != 0) {
        for (int32_t i = 0; i < m_nCount; ++i) {
            xfree(m_pEntries[i].value);
        }
    }
    xfree(m_pEntries);
    m_pEntries = nullptr;
    m_nCapacity = 0;
    m_nCount = 0;
}

// ---- text map ----

struct CXelMapString8ToDynamic::Node {
    Node* next;
    CXelString8 key;
    uint64_t size;    // whole node in bytes
    uint64_t length;  // value bytes
    // The value bytes start right after the 32-byte header checked below.
    uint8_t* Value() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(void*) + sizeof(CXelString8) + 16 == 32, "node header is four words");

namespace {
int EqualCase(const char* a, const char* b) { return strcmp(a, b) == 0 ? 1 : 0; }
int EqualNoCase(const char* a, const char* b) { return strcasecmp(a, b) == 0 ? 1 : 0; }
}  // namespace

// The hash is h*33 plus each char, with bytes of 0x80 and above counted as negative. A null key
// and "" both hash to 0. Example: "ab" gives 97*33+98 = 3299.
uint64_t CXelMapString8ToDynamic::HashText(const char* text) {
    uint64_t h = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
    }
    return h;
}

// Only ASCII A-Z is folded, so "AB" and "ab" both give 3299, while all other bytes hash as they
// are.
uint64_t CXelMapString8ToDynamic::HashTextNoCase(const char* text) {
    uint64_t h = 0;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        char c = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p + 32) : *p;
        h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    }
    return h;
}

namespace {
const CXelMapString8ToDynamic::KeyPolicy kCaseSensitive = {CXelMapString8ToDynamic::HashText, EqualCase},
  kCaseInsensitive = {CXelMapString8ToDynamic::HashTextNoCase, EqualNoCase};
}  // namespace

// The base is built with value size 0, so its entries hold chain heads keyed by hash and this
// class owns the nodes.
CXelMapString8ToDynamic::CXelMapString8ToDynamic(bool caseSensitive, int32_t growStep)
    : CXelMapPtrToPtr(0, growStep), m_pPolicy(nullptr) {
    SetCaseSensitive(caseSensitive);
}

CXelMapString8ToDynamic::~CXelMapString8ToDynamic() { RemoveAll(); }

// Every later hash and key comparison, all made in FindNode, uses the chosen policy.
void CXelMapString8ToDynamic::SetCaseSensitive(bool caseSensitive) {
    m_pPolicy = caseSensitive ? &kCaseSensitive : &kCaseInsensitive;
}

// This is a hook for derived classes; FreeNode calls it while the node is still intact.
void CXelMapString8ToDynamic::ReleaseValue(void* /*value*/, uint64_t /*length*/) {}

// A null key is looked up as "". On return *before is the node ahead of the match. With no match
// it is the chain's last node. It is null when the match heads its chain or the hash has no chain.
// SetAt and RemoveKey relink through it.
CXelMapString8ToDynamic::Node* CXelMapString8ToDynamic::FindNode(const char* key, Node** before,
                                                                 uint64_t* hash) const {
    const char* k = key == nullptr ? "" : key;
    uint64_t h = m_pPolicy->hash(k);
    if (hash != nullptr) *hash = h;
    if (before != nullptr) *before = nullptr;
    Node* prev = nullptr;
    for (Node* n = static_cast<Node*>(CXelMapPtrToPtr::Lookup(h)); n != nullptr; n = n->next) {
        if (m_pPolicy->equal(n->key.c_str(), k) != 0) {
            if (before != nullptr) *before = prev;
            return n;
        }
        prev = n;
    }
    if (before != nullptr) *before = prev;
    return nullptr;
}

// The returned pointer lies inside the node and goes away with it on RemoveKey, on RemoveAll, or
// on a SetAt that needs a larger node.
void* CXelMapString8ToDynamic::Lookup(const char* key, uint64_t* length) const {
    Node* n = FindNode(key, nullptr, nullptr);
    if (n == nullptr) {
        return nullptr;
    }
    if (length != nullptr) *length = n->length;
    return n->Value();
}

uint64_t CXelMapString8ToDynamic::GetNodeSize(const char* key) const {
    Node* n = FindNode(key, nullptr, nullptr);
    return n == nullptr ? 0 : n->size;
}

void* CXelMapString8ToDynamic::SetAt(const char* key, const void* bytes, uint64_t length) {
    // This limit keeps length + 103 in NodeSizeFor from wrapping.
    if (length > UINT64_MAX - 128) {
        XelThrowOutOfMemory();
    }
    Node* before = nullptr;
    uint64_t hash = 0;
    Node* node = FindNode(key, &before, &hash);
    // A node is reused in place while its size is at least length + 40. Example: a 64-byte node
    // takes lengths up to 24; length 30 needs 70, so it is replaced by a node of (30+103)&~63 =
    // 128 bytes.
    if (node == nullptr || node->size < length + 40) {
        uint64_t size = NodeSizeFor(length);
        auto* fresh = static_cast<Node*>(xmalloc(size));
        if (node == nullptr) {
            fresh->next = nullptr;
            new (&fresh->key) CXelString8(key);
            try {
                // A non-null predecessor means the chain already exists, so the new node is
                // appended at its tail and the array is untouched. Otherwise the hash gets a new
                // array entry, the only step here that can throw.
                if (before != nullptr) {
                    before->next = fresh;
                } else {
                    CXelMapPtrToPtr::SetAt(hash, fresh);
                }
            } catch (...) {
                fresh->key.~CXelString8();
                xfree(fresh);
                throw;
            }
        } else {
            // The replacement takes the old node's place in the chain and takes its key by Swap.
            // The old value bytes are not carried over; only the bytes passed in are copied.
            fresh->next = node->next;
            new (&fresh->key) CXelString8();
            fresh->key.Swap(node->key);
            if (before != nullptr) {
                before->next = fresh;
            } else {
                CXelMapPtrToPtr::SetAt(hash, fresh);  // replaces an existing entry: no growth
            }
            node->key.~CXelString8();
            xfree(node);
        }
        fresh->size = size;
        node = fresh;
    }
    // memmove allows bytes that overlap the reused node's own value. With null bytes or a length
    // of 0 the value area is left untouched.
    if (bytes != nullptr && length != 0) {
        memmove(node->Value(), bytes, length);
    }
    node->length = length;
    return node->Value();
}

void* CXelMapString8ToDynamic::SetAt(const char* key, const char* text) {
    // The stored length counts the terminating NUL; a null text stores "" with length 1.
    const char* t = text == nullptr ? "" : text;
    return SetAt(key, t, strlen(t) + 1);
}

void* CXelMapString8ToDynamic::SetAt(const char* key, const CXelString8& text) {
    return SetAt(key, text.c_str(), static_cast<uint64_t>(text.GetLength()) + 1);
}

void CXelMapString8ToDynamic::FreeNode(Node* node) {
    ReleaseValue(node->Value(), node->length);
    node->key.~CXelString8();
    xfree(node);
}

bool CXelMapString8ToDynamic::RemoveKey(const char* key) {
    Node* before = nullptr;
    uint64_t hash = 0;
    Node* node = FindNode(key, &before, &hash);
    if (node == nullptr) {
        return false;
    }
    // Unlinking has three cases. A predecessor skips over the node. A head with a successor hands
    // its array entry to that successor. A lone node removes the array entry, so this path leaves
    // no entry with an empty chain.
    if (before != nullptr) {
        before->next = node->next;
    } else if (node->next != nullptr) {
        CXelMapPtrToPtr::SetAt(hash, node->next);
    } else {
        CXelMapPtrToPtr::RemoveKey(hash);
    }
    FreeNode(node);
    return true;
}

void CXelMapString8ToDynamic::RemoveAll() {
    // Each slot is nulled before the base RemoveAll, which with value size 0 frees only the array.
    for (int32_t i = 0; i < GetCount(); ++i) {
        Node* n = static_cast<Node*>(Entries()[i].value);
        while (n != nullptr) {
            Node* next = n->next;
            FreeNode(n);
            n = next;
        }
        Entries()[i].value = nullptr;
    }
    CXelMapPtrToPtr::RemoveAll();
}

// The loop moves to later array entries until it finds a non-null node. Iteration runs in
// ascending hash order, then in chain order. pos keeps a raw node pointer, so removing that key,
// or growing its value, before GetNext leaves pos pointing at freed memory.
bool CXelMapString8ToDynamic::FillPosition(XelMapPosition& pos, int32_t index, Node* node) const {
    while (node == nullptr) {
        ++index;
        if (index >= GetCount()) {
            return false;
        }
        node = static_cast<Node*>(Entries()[index].value);
    }
    pos.entryIndex = index;
    pos.node = node;
    pos.key = node->key.c_str();
    pos.value = node->Value();
    pos.length = node->length;
    return true;
}

bool CXelMapString8ToDynamic::GetFirst(XelMapPosition& pos) const {
    if (GetCount() == 0) {
        return false;
    }
    return FillPosition(pos, 0, static_cast<Node*>(Entries()[0].value));
}

bool CXelMapString8ToDynamic::GetNext(XelMapPosition& pos) const {
    if (pos.node == nullptr) {
        return false;
    }
    return FillPosition(pos, pos.entryIndex, static_cast<Node*>(pos.node)->next);
}

// This counts keys, while GetCount counts distinct hashes: two keys sharing one hash give 2 here
// and 1 there.
int32_t CXelMapString8ToDynamic::GetNodeCount() const {
    int32_t n = 0;
    for (int32_t i = 0; i < GetCount(); ++i) {
        for (Node* node = static_cast<Node*>(Entries()[i].value); node != nullptr; node = node->next) {
            ++n;
        }
    }
    return n;
}

// ---- name tables ----

uint32_t XelNameTable::HashName(const char* name, int64_t n) {
    // Uses the same fold and multiplier as HashTextNoCase, in 32 bits. A negative n reads up to
    // the NUL; otherwise at most n characters are read.
    uint32_t h = 0;
    for (int64_t i = 0; name != nullptr && (n < 0 || i < n) && name[i] != '\0'; ++i) {
        char c = (name[i] >= 'A' && name[i] <= 'Z') ? static_cast<char>(name[i] + 32) : name[i];
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    }
    return h;
}

void XelNameTable::Init(void* rowBase, int32_t rowCount, int32_t size) {
    rows = rowBase;
    // A null base, or a row size below sizeof(XelNameRow), makes the table empty. The rows must be
    // writable, since each row's hash is overwritten. rowSize is the stride, so a row may carry
    // more fields after the name.
    count = rowBase == nullptr || size < static_cast<int32_t>(sizeof(XelNameRow)) ? 0 : rowCount;
    rowSize = size;
    for (int32_t i = 0; i < count; ++i) {
        auto* row = reinterpret_cast<XelNameRow*>(static_cast<char*>(rows) + static_cast<int64_t>(i) * rowSize);
        row->hash = HashName(row->name, -1);
    }
}

const XelNameRow* XelNameTable::Find(const char* name, int64_t n) const {
    if (name == nullptr) {
        return nullptr;
    }
    // Only the first len characters are hashed, the same len that StrEqualNoCaseN is given.
    int64_t len = n < 0 ? static_cast<int64_t>(strlen(name)) : StrNLen(name, n);
    uint32_t h = HashName(name, len);
    for (int32_t i = 0; i < count; ++i) {
        auto* row = reinterpret_cast<const XelNameRow*>(static_cast<const char*>(rows) + static_cast<int64_t>(i) * rowSize);
        if (row->hash == h && StrEqualNoCaseN(name, len, row->name)) {
            return row;
        }
    }
    return nullptr;
}
