#pragma once
// The collector class framework: CXelClass (a handle onto CXelClassImpl) with its
// overridable operations, attributes set from texts, the subclass tree and its names,
// column and property selection, and Collect, which fills the class's CXelReport and
// keeps whatever a failing collector produced.

#include <cstdint>

#include "report/base/block_array.h"
#include "report/base/object.h"
#include "report/base/string8.h"
#include "report/base/text.h"
#include "report/collector/definition.h"

class CXelClass;
class CXelContext;
class CXelReport;
struct XelErrorInfo;

enum : int32_t {
    XEL_E_CLS_NO_COLUMNS = 224,
    XEL_E_CLS_NO_PROPERTIES = 225,
    XEL_E_CLS_NAME_LIST = 226,
    XEL_E_CLS_NO_COLUMN = 233,
    XEL_E_CLS_NO_PROPERTY = 234,
    XEL_E_CLS_NOT_ARRAY = 334,
    XEL_E_CLS_NO_REPORT = 1315,
    XEL_E_CLS_SELECTION = 1317,
    XEL_E_CLS_ATTRIBUTE_ID = 1321,
    XEL_E_CLS_ATTRIBUTE_NAME = 1322,
    XEL_E_CLS_ATTRIBUTE_TYPE = 1323,
    XEL_E_CLS_FLAG_KEYWORD = 1324,
    XEL_E_CLS_COLUMNS_IN_USE = 1325,
    XEL_E_CLS_PROPERTIES_IN_USE = 1326,
};

// Attribute ids of the base class.
enum : uint32_t {
    XEL_ATTR_KEY_NAME = 0,
    XEL_ATTR_FLAGS = 512,
    XEL_ATTR_ID = 513,
    XEL_ATTR_SERIAL = 514,
    XEL_ATTR_DISPLAY = 515,
    XEL_ATTR_NAME = 516,
};

// Display attributes.
enum : uint32_t {
    XEL_CLS_NO_SORT_STYLE = 0x1,
    XEL_CLS_EXCLUDE_FULLNAME = 0x2,
    XEL_CLS_TABLE_LIKE_PROPS = 0x4,
    XEL_CLS_PROPS_LIKE_TABLE = 0x8,
    XEL_CLS_HIDE_SAME_FIRST = 0x10,
    XEL_CLS_SUBCLASS_STYLE = 0x4000000,
    XEL_CLS_NO_STYLE = 0x8000000,
};

// Class flags (attribute 512).
enum : uint32_t {
    XEL_CLSF_NO_SORT = 0x1,
    XEL_CLSF_TEST_NO_PROPS = 0x2,
    XEL_CLSF_TEST_NO_ROW = 0x4,
    XEL_CLSF_CHILDREN_SORTED = 0x10,
    XEL_CLSF_DESCENDING = 0x20,
};

// Name kinds of GetName; the 0x100 forms give the full path.
enum : int { XEL_NAME_KEY = 0, XEL_NAME_DISPLAY = 1, XEL_NAME_LONG = 2, XEL_NAME_PATH = 0x100 };

// Tree relations of FindRelative.
enum : int { XEL_REL_PARENT = 0, XEL_REL_FIRST_CHILD, XEL_REL_LAST_CHILD, XEL_REL_NEXT, XEL_REL_PREVIOUS, XEL_REL_DEPTH_NEXT };

// A row of the class registry: the class's name and id and its factory.
struct XelClassRow {
    uint32_t hash;
    const char* name;
    uint32_t id;
    uint32_t secondId;
    uint32_t availability;
    uint32_t reserved;
    CXelClass* (*factory)(CXelContext* context, const XelClassRow* row);
};

// An attribute a class understands: looked up by name without regard to case.
struct XelAttributeRow {
    uint32_t hash;
    const char* name;
    uint32_t id;
    uint32_t valueType;            // 4 text, 7 number, 8 number or keyword list, 9/10 64-bit, 11/12 time
    const XelNameValue* keywords;  // ends with a null name
};

class CXelClassImpl : public CXelObject {
public:
    CXelClassImpl() = default;
    ~CXelClassImpl() override;

    CXelContext* m_pContext = nullptr;
    uint32_t m_nSerial = 0;
    uint32_t m_nDisplayAttributes = 0;
    uint32_t m_nFlags = 0;
    CXelString8 m_displayName;
    CXelString8 m_keyName;
    const XelDefinition* m_pPropertyDefs = nullptr;
    int32_t m_nPropertyDefs = 0;
    CXelBlockArray* m_pSelectedProperties = nullptr;
    const XelDefinition* m_pColumnDefs = nullptr;
    int32_t m_nColumnDefs = 0;
    CXelBlockArray* m_pSelectedColumns = nullptr;
    CXelClass* m_pParent = nullptr;
    CXelClass* m_pFirstChild = nullptr;
    CXelClass* m_pNextSibling = nullptr;
    CXelReport* m_pReport = nullptr;
    const XelClassRow* m_pRow = nullptr;
};

class CXelClass : public CXelObject {
public:
    // factory null: a plain CXelClassImpl.
    CXelClass(CXelContext* context, const XelClassRow* row, CXelClassImpl* (*factory)() = nullptr);
    CXelClass(const CXelClass&) = delete;
    CXelClass& operator=(const CXelClass&) = delete;
    ~CXelClass() override;

    // Overridable operations.
    virtual void OnInitColumns() {}
    virtual void OnInitProperties() {}
    virtual void SetAttribute(uint32_t id, uintptr_t value);
    virtual void OnAttributesApplied() {}
    virtual uint32_t GetAttribute(uint32_t id);
    virtual void GetName(int kind, CXelString8& out);
    virtual uint32_t ParseFlagKeyword(const char* text);
    virtual const XelAttributeRow* FindAttribute(const char* name);
    virtual void Validate(XelErrorInfo& error);
    virtual bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions);

    CXelClassImpl* GetImpl() const { return m_pImpl; }
    CXelContext* GetContext() const { return m_pImpl->m_pContext; }
    CXelString8 GetNameText(int kind) {
        CXelString8 s;
        GetName(kind, s);
        return s;
    }

    void SetAttributeText(const char* name, const char* value);
    void SetAttributeFlags(uint32_t set, uint32_t clear);
    uint32_t GetId() const;
    uint32_t GetSerial() const { return m_pImpl->m_nSerial; }
    uint32_t GetFlags() const { return m_pImpl->m_nFlags; }
    uint32_t GetDisplayAttributes() const { return m_pImpl->m_nDisplayAttributes; }
    bool HasDisplayAttributes(uint32_t mask) const { return (m_pImpl->m_nDisplayAttributes & mask) == mask; }

    CXelClass* FindRelative(int relation) const;
    static void AddChild(CXelClass* parent, CXelClass* child);
    static void DeleteTree(CXelClass* cls);
    int32_t CountClasses() const;
    int32_t GetDepth() const;
    static bool MakeUniqueKeyName(CXelClass* parent, CXelString8& name, const CXelClass* except);

    void SelectAllColumns();
    void SelectAllProperties();
    void SelectColumns(const int32_t* indexes);     // ends with -1
    void SelectProperties(const int32_t* indexes);  // ends with -1
    void DeselectColumns(const int32_t* indexes);   // ends with a negative value
    void DeselectProperties(const int32_t* indexes);
    void SelectColumnsByName(const char* names);  // NUL-ended names, the list ended by an empty one
    void SelectPropertiesByName(const char* names);
    void SetColumnFormat(const char* name, uint32_t formatFlags);
    void SetPropertyFormat(const char* name, uint32_t formatFlags);
    int32_t GetSelectedDefinitionIndex(int32_t position, bool properties = false) const;
    int32_t FindSelected(const char* name, bool properties = false) const;
    void AddRuntimeDefinition(uint32_t type, const char* name, uint32_t formatFlags, uint32_t displayFlags,
                              bool properties, bool sorted);
    const CXelBlockArray* GetSelection(bool properties) const {
        return properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    }

    void ResetReport();
    CXelReport* GetReport() const;
    bool HasReport() const { return m_pImpl->m_pReport != nullptr; }
    // Values as for CXelDataArray::SetRowValues, one per column definition from the first.
    int32_t StoreRowValues(const int32_t* positions, int32_t row, int32_t first, int32_t count, ...);
    void SetCellsError(int32_t row, const int32_t* positions, int32_t first, int32_t count, int32_t code, uint32_t sub,
                       const char* text);
    void SetCellsError(int32_t row, const int32_t* positions, int32_t first, int32_t count, const XelErrorInfo& error);
    int64_t GetAgeLimit(uint32_t defaultDays, uint32_t days) const;

    void Initialize();
    void Collect();
    void SortRows(bool ascending);

protected:
    void SetColumnDefinitions(const XelDefinition* defs, int32_t count) {
        m_pImpl->m_pColumnDefs = defs;
        m_pImpl->m_nColumnDefs = count;
    }
    void SetPropertyDefinitions(const XelDefinition* defs, int32_t count) {
        m_pImpl->m_pPropertyDefs = defs;
        m_pImpl->m_nPropertyDefs = count;
    }
    void AddDisplayAttributes(uint32_t bits) { m_pImpl->m_nDisplayAttributes |= bits; }

private:
    void ClearSelection(bool properties);
    void DetachReport(bool properties);
    void SelectOne(bool properties, int32_t index);
    void SelectByName(bool properties, const char* names);
    void SetFormat(bool properties, const char* name, uint32_t formatFlags);
    void Deselect(bool properties, const int32_t* indexes);
    void ApplySelection(bool properties);
    void BuildPositions(bool properties, int32_t* positions) const;

    CXelClassImpl* m_pImpl;
};

// Holds a class and, when it owns it, deletes the class and its subtree.
class CXelClassWrapPtr {
public:
    CXelClassWrapPtr(CXelClass* cls, bool owned) : m_pClass(cls), m_bOwned(owned ? 1 : 0) {}
    CXelClassWrapPtr(const CXelClassWrapPtr&) = delete;
    CXelClassWrapPtr& operator=(const CXelClassWrapPtr&) = delete;
    virtual ~CXelClassWrapPtr() {
        if (m_bOwned != 0) CXelClass::DeleteTree(m_pClass);
    }
    CXelClass* Get() const { return m_pClass; }
    CXelClass* Release() {
        m_bOwned = 0;
        return m_pClass;
    }

private:
    CXelClass* m_pClass;
    uint8_t m_bOwned;
};

// The built-in self-test class: one property and one column of every value type.
class CXelTestClass : public CXelClass {
public:
    CXelTestClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};
