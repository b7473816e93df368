#pragma once
// Maps of the report tool: 64-bit keys kept as a sorted array, text keys hashed onto it
// with chained nodes holding copied values, and a lookup over static named rows.

#include <cstdint>

#include "report/base/object.h"
#include "report/base/string8.h"

class CXelMapPtrToPtr : public CXelObject {
public:
    static constexpr int32_t kDefaultGrowStep = 16;

    // valueSize 0 stores the caller's pointers; otherwise each entry owns a block of
    // that many bytes.
    explicit CXelMapPtrToPtr(uint64_t valueSize = 0, int32_t growStep = kDefaultGrowStep);
    CXelMapPtrToPtr(const CXelMapPtrToPtr&) = delete;
    CXelMapPtrToPtr& operator=(const CXelMapPtrToPtr&) = delete;
    ~CXelMapPtrToPtr() override;

    int32_t GetCount() const { return m_nCount; }
    bool GetEntryAt(int32_t index, uint64_t* key, void** value) const;
    void* Lookup(uint64_t key) const;
    void* SetAt(uint64_t key, const void* value);
    bool RemoveKey(uint64_t key);
    void RemoveAll();

protected:
    struct Entry {
        uint64_t key;
        void* value;
    };
    // Index of the key, or of where it would go (found tells which).
    int32_t Search(uint64_t key, bool& found) const;
    Entry* InsertEntry(int32_t at, uint64_t key);
    void RemoveEntry(int32_t at);
    Entry* Entries() const { return m_pEntries; }

private:
    Entry* m_pEntries = nullptr;
    uint64_t m_nValueSize;
    int32_t m_nGrowStep;
    int32_t m_nCapacity = 0;
    int32_t m_nCount = 0;
};

// Iteration position of CXelMapString8ToDynamic.
struct XelMapPosition {
    int32_t entryIndex = 0;
    void* node = nullptr;
    const char* key = nullptr;
    void* value = nullptr;
    uint64_t length = 0;
};

class CXelMapString8ToDynamic : public CXelMapPtrToPtr {
public:
    explicit CXelMapString8ToDynamic(bool caseSensitive = true, int32_t growStep = kDefaultGrowStep);
    ~CXelMapString8ToDynamic() override;

    void* Lookup(const char* key, uint64_t* length = nullptr) const;
    void* SetAt(const char* key, const void* bytes, uint64_t length);
    void* SetAt(const char* key, const char* text);
    void* SetAt(const char* key, const CXelString8& text);
    void SetCaseSensitive(bool caseSensitive);
    bool RemoveKey(const char* key);
    void RemoveAll();
    bool GetFirst(XelMapPosition& pos) const;
    bool GetNext(XelMapPosition& pos) const;
    int32_t GetNodeCount() const;

    // Node size for a value of the given length: length + 40 rounded up to 64.
    static uint64_t NodeSizeFor(uint64_t length) { return (length + 103) & ~uint64_t{63}; }
    // Size of the node that holds the key, or 0.
    uint64_t GetNodeSize(const char* key) const;

    static uint64_t HashText(const char* text);
    static uint64_t HashTextNoCase(const char* text);

protected:
    // Called for every value that leaves the map.
    virtual void ReleaseValue(void* value, uint64_t length);

public:
    struct KeyPolicy {
        uint64_t (*hash)(const char*);
        int (*equal)(const char*, const char*);
    };

private:
    struct Node;
    Node* FindNode(const char* key, Node** before, uint64_t* hash) const;
    void FreeNode(Node* node);
    bool FillPosition(XelMapPosition& pos, int32_t index, Node* node) const;

    const KeyPolicy* m_pPolicy;
};

// A view of a static table whose rows begin with a 32-bit name hash followed by a
// pointer to the name.
struct XelNameRow {
    uint32_t hash;
    const char* name;
};

struct XelNameTable {
    void* rows = nullptr;
    int32_t count = 0;
    int32_t rowSize = 0;

    // Fills the hash of every row.
    void Init(void* rowBase, int32_t rowCount, int32_t size);
    // First row whose name equals at most n characters of the name (folded); or null.
    const XelNameRow* Find(const char* name, int64_t n) const;

    static uint32_t HashName(const char* name, int64_t n);
};
