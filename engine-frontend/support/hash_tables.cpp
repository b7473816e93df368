/*
 * Implements two chained hash tables. The text table keys nodes by string, and a second mode of it
 * keys nodes by a 64-bit number with a null key; the number table keys by a 32-bit value. Both are
 * built by CreateTable: a calloc'd bucket array plus a block pool for nodes. Text keys are copied
 * into an arena made on first insert and released only by Destroy. Every call checks the table's
 * tag first, then picks a chain by key modulo bucket count, and appends new nodes at that chain's
 * end.
 */
#include <cstdlib>
#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/containers.h"
#include "engine-frontend/support/text.h"

namespace oxa {

struct StrNode {
    StrNode* next;
    // Compared before any strcmp so most chain mismatches skip the string compare; in the
    // number-keyed use it holds the number itself.
    uint64_t hash;
    const char* key;  // NULL in the number-keyed use
    void* value;
};
static_assert(sizeof(StrNode) == 32);

struct NumNode {
    NumNode* next;
    uint32_t key;
    void* value;
};
static_assert(sizeof(NumNode) == 24);

namespace {

constexpr int kNodeAlign = 8;
constexpr int kKeyChunk = 1024;
constexpr int kNodesPerBucket = 4;
constexpr int kMaxPerChunk = 65535;

bool Valid(const StrTable* t) { return t != nullptr && t->tag == kStrTableTag; }
bool Valid(const NumTable* t) { return t != nullptr && t->tag == kNumTableTag; }

// Four nodes per bucket, capped: 100 buckets gives chunks of 400 nodes, 20000 buckets gives 80000,
// which is cut to 65535.
int NodesPerChunk(uint32_t buckets) {
    const uint64_t n = static_cast<uint64_t>(buckets) * kNodesPerBucket;
    return n > kMaxPerChunk ? kMaxPerChunk : static_cast<int>(n);
}

template <typename Table>
uint32_t CreateTable(uint32_t tag, uint32_t buckets, int nodeSize, Table** out) {
    // Zero buckets is refused because every lookup divides by the bucket count.
    if (out == nullptr || buckets == 0 || buckets > 0x0FFFFFFF) {
        return kErrInvalidArg;
    }
    auto* t = static_cast<Table*>(Mem_Alloc(sizeof(Table)));
    if (t == nullptr) {
        return kErrNoMemory;
    }
    // Zeroing leaves keys null, which is how FindStr knows to create the arena lazily.
    std::memset(t, 0, sizeof(Table));
    t->array = static_cast<decltype(t->array)>(std::calloc(buckets, sizeof(*t->array)));
    if (t->array == nullptr || BlockPool_Create(nodeSize, NodesPerChunk(buckets), kNodeAlign, &t->nodes) != kOk) {
        std::free(t->array);
        Mem_Free(t);
        return kErrNoMemory;
    }
    // The tag is written only after both the bucket array and the node pool exist.
    t->tag = tag;
    t->buckets = buckets;
    *out = t;
    return kOk;
}

// Finds the node of a key (text or number); with create, appends a new node
// at the end of the chain when there is none. NULL when absent or no memory.
StrNode* FindStr(StrTable* t, uint64_t hash, const char* key, bool create) {
    // Keeping a pointer to the link rather than the node lets the new node be stored directly into
    // the null that ends the chain.
    StrNode** link = &t->array[hash % t->buckets];
    for (; *link != nullptr; link = &(*link)->next) {
        StrNode* n = *link;
        // A null key matches only null-keyed nodes, so a number entry never matches a text entry
        // even when the number equals the text's hash.
        if (n->hash == hash && (key == nullptr ? n->key == nullptr : (n->key != nullptr && std::strcmp(n->key, key) == 0))) {
            return n;
        }
    }
    if (!create) {
        return nullptr;
    }
    const char* stored = nullptr;
    if (key != nullptr) {
        if (t->keys == nullptr && Arena_Create(kKeyChunk, 0, &t->keys) != kOk) {
            return nullptr;
        }
        if (Arena_AppendTextZ(t->keys, key) == nullptr) {
            return nullptr;
        }
        // The node keeps the arena's copy, so the caller's string need not outlive the call.
        stored = static_cast<const char*>(Arena_Finish(t->keys));
    }
    auto* n = static_cast<StrNode*>(BlockPool_Alloc(t->nodes));
    if (n == nullptr) {
        return nullptr;
    }
    n->next = nullptr;
    n->hash = hash;
    n->key = stored;
    n->value = nullptr;
    *link = n;
    return n;
}

}  // namespace

// Each byte adds its value minus 113 in wrapping unsigned arithmetic, then the length is added:
// "a" gives 97-113 = -16, wrapped to 2^64-16, plus 1 gives 2^64-15; the empty string hashes to 0.
uint64_t Str_Hash(const char* key) {
    uint64_t h = 0;
    uint64_t len = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p, ++len) {
        h = h * 67 + static_cast<uint64_t>(static_cast<int64_t>(*p) - 113);
    }
    return h + len;
}

uint32_t StrTable_Create(uint32_t buckets, StrTable** out) {
    return CreateTable(kStrTableTag, buckets, sizeof(StrNode), out);
}

// Stored values are not freed; they belong to the caller.
uint32_t StrTable_Destroy(StrTable* t) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    (void)BlockPool_Destroy(t->nodes);
    if (t->keys != nullptr) {
        (void)Arena_Destroy(t->keys);
    }
    std::free(t->array);
    t->tag = 0;
    Mem_Free(t);
    return kOk;
}

// An existing key has its value overwritten; otherwise a node is appended.
uint32_t StrTable_Set(StrTable* t, const char* key, void* value) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    if (key == nullptr) {
        return kErrInvalidArg;
    }
    StrNode* n = FindStr(t, Str_Hash(key), key, true);
    if (n == nullptr) {
        return kErrNoMemory;
    }
    n->value = value;
    return kOk;
}

// On a miss *out is set to null and kErrKeyNotFound is returned.
uint32_t StrTable_Get(const StrTable* t, const char* key, void** out) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    if (key == nullptr || out == nullptr) {
        return kErrInvalidArg;
    }
    StrNode* n = FindStr(const_cast<StrTable*>(t), Str_Hash(key), key, false);
    *out = n != nullptr ? n->value : nullptr;
    return n != nullptr ? kOk : kErrKeyNotFound;
}

// Returns kOk whether or not the key was present; only text-keyed nodes can match, and at most one
// is removed.
uint32_t StrTable_Remove(StrTable* t, const char* key, void** outValue) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    if (key == nullptr) {
        return kErrInvalidArg;
    }
    const uint64_t h = Str_Hash(key);
    if (outValue != nullptr) {
        *outValue = nullptr;
    }
    for (StrNode** link = &t->array[h % t->buckets]; *link != nullptr; link = &(*link)->next) {
        StrNode* n = *link;
        if (n->hash == h && n->key != nullptr && std::strcmp(n->key, key) == 0) {
            *link = n->next;
            if (outValue != nullptr) {
                *outValue = n->value;
            }
            (void)BlockPool_Free(t->nodes, n);  // the key text stays in the arena until the table dies
            break;
        }
    }
    return kOk;
}

// Visits bucket by bucket, chain order within; the first nonzero visitor result stops the walk and
// is returned. Number entries reach the visitor with a null key.
uint32_t StrTable_ForEach(const StrTable* t, StrTableVisit fn, void* user) {
    if (!Valid(t) || fn == nullptr) {
        return kErrInvalidArg;
    }
    for (uint32_t b = 0; b < t->buckets; ++b) {
        for (const StrNode* n = t->array[b]; n != nullptr; n = n->next) {
            const uint32_t rc = fn(n->hash, n->key, n->value, user);
            if (rc != 0) {
                return rc;
            }
        }
    }
    return kOk;
}

// The number is its own hash, so with 10 buckets the number 1234 lands in bucket 4.
uint32_t StrTable_SetNum(StrTable* t, uint64_t number, void* value) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    StrNode* n = FindStr(t, number, nullptr, true);
    if (n == nullptr) {
        return kErrNoMemory;
    }
    n->value = value;
    return kOk;
}

uint32_t StrTable_GetNum(const StrTable* t, uint64_t number, void** out) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    StrNode* n = FindStr(const_cast<StrTable*>(t), number, nullptr, false);
    *out = n != nullptr ? n->value : nullptr;
    return n != nullptr ? kOk : kErrKeyNotFound;
}

// Unlike the other removals this unlinks every matching number node in the chain; only the first
// one's value is reported.
uint32_t StrTable_RemoveNum(StrTable* t, uint64_t number, void** outValue) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    bool first = true;
    if (outValue != nullptr) {
        *outValue = nullptr;
    }
    StrNode** link = &t->array[number % t->buckets];
    while (*link != nullptr) {
        StrNode* n = *link;
        if (n->hash == number && n->key == nullptr) {
            *link = n->next;
            if (first && outValue != nullptr) {
                *outValue = n->value;
            }
            first = false;
            (void)BlockPool_Free(t->nodes, n);
        } else {
            // The link advances only past a kept node, because an unlink already moved the next
            // node into *link.
            link = &n->next;
        }
    }
    return kOk;
}

uint32_t NumTable_Create(uint32_t buckets, NumTable** out) {
    return CreateTable(kNumTableTag, buckets, sizeof(NumNode), out);
}

// Number tables have no key arena, so only the pool and bucket array are released.
uint32_t NumTable_Destroy(NumTable* t) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    (void)BlockPool_Destroy(t->nodes);
    std::free(t->array);
    t->tag = 0;
    Mem_Free(t);
    return kOk;
}

// Keys are compared directly with no stored hash; a present key is updated in place.
uint32_t NumTable_Set(NumTable* t, uint32_t key, void* value) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    NumNode** link = &t->array[key % t->buckets];
    for (; *link != nullptr; link = &(*link)->next) {
        if ((*link)->key == key) {
            (*link)->value = value;
            return kOk;
        }
    }
    auto* n = static_cast<NumNode*>(BlockPool_Alloc(t->nodes));
    if (n == nullptr) {
        return kErrNoMemory;
    }
    n->next = nullptr;
    n->key = key;
    n->value = value;
    *link = n;
    return kOk;
}

uint32_t NumTable_Get(const NumTable* t, uint32_t key, void** out) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    for (const NumNode* n = t->array[key % t->buckets]; n != nullptr; n = n->next) {
        if (n->key == key) {
            *out = n->value;
            return kOk;
        }
    }
    *out = nullptr;
    return kErrKeyNotFound;
}

// A missing key still returns kOk with *outValue null.
uint32_t NumTable_Remove(NumTable* t, uint32_t key, void** outValue) {
    if (!Valid(t)) {
        return kErrBadObject;
    }
    if (outValue != nullptr) {
        *outValue = nullptr;
    }
    for (NumNode** link = &t->array[key % t->buckets]; *link != nullptr; link = &(*link)->next) {
        NumNode* n = *link;
        if (n->key == key) {
            *link = n->next;
            if (outValue != nullptr) {
                *outValue = n->value;
            }
            (void)BlockPool_Free(t->nodes, n);
            break;
        }
    }
    return kOk;
}

// The walk order and the stop on the first nonzero visitor result match StrTable_ForEach.
uint32_t NumTable_ForEach(const NumTable* t, NumTableVisit fn, void* user) {
    if (!Valid(t) || fn == nullptr) {
        return kErrInvalidArg;
    }
    for (uint32_t b = 0; b < t->buckets; ++b) {
        for (const NumNode* n = t->array[b]; n != nullptr; n = n->next) {
            const uint32_t rc = fn(n->key, n->value, user);
            if (rc != 0) {
                return rc;
            }
        }
    }
    return kOk;
}

}  // namespace oxa
