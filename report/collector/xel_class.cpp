/*
 * Implements a node of the report class tree. Each CXelClass keeps its state in a CXelClassImpl,
 * links to its parent, first child and next sibling, and carries key and display names that
 * AddChild keeps unique among siblings. Column and property selections are block arrays of
 * XelSelection records, each a copy of a definition plus its definition index; the report reads
 * those records in place, so every change to a selection first detaches the report through
 * DetachReport. Collect resets the report, hands it the selections, maps each definition index to
 * its report position and passes both maps to OnCollect, which stores rows through StoreRowValues;
 * a thrown error becomes a report error.
 */
#include "report/collector/xel_class.h"

#include <strings.h>

#include <cstdarg>
#include <cstring>

#include "report/base/error.h"
#include "report/base/json.h"
#include "report/base/memory.h"
#include "report/base/map.h"
#include "report/base/time_value.h"
#include "report/base/trace.h"
#include "report/collector/context.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"

namespace {

// Longest name in a name list of SelectColumnsByName.
constexpr size_t kMaxListName = 128;

// Keyword table of the flags attribute, ended by a null name; SetAttributeText matches its names
// case-insensitively.
const XelNameValue kFlagKeywords[] = {{"no_sort", XEL_CLSF_NO_SORT}, {nullptr, 0}};

// Attributes every class accepts by name; the fourth field is the value type SetAttributeText
// switches on, here 8 for the flag word and 4 for text.
XelAttributeRow g_builtinAttributes[] = {
    {0, "flags", XEL_ATTR_FLAGS, 8, kFlagKeywords},
    {0, "name", XEL_ATTR_NAME, 4, nullptr},
};

const XelNameTable& BuiltinAttributes() {
    // The name table is built once, on first use, over the two rows above.
    static const XelNameTable table = [] {
        XelNameTable t;
        t.Init(g_builtinAttributes, 2, sizeof(XelAttributeRow));
        return t;
    }();
    return table;
}

const XelAttributeRow* FindBuiltinAttribute(const char* name) {
    return reinterpret_cast<const XelAttributeRow*>(BuiltinAttributes().Find(name, -1));
}

XelSelection* SelectionAt(const CXelBlockArray* array, int32_t i) { return static_cast<XelSelection*>(array->GetAt(i)); }

// A missing row or name reads as an empty name.
const char* RowName(const XelClassRow* row) { return row == nullptr || row->name == nullptr ? "" : row->name; }

// The part of the registry name after its last '.'.
const char* LastNamePart(const XelClassRow* row) {
    // For "a.b.Disk" this returns "Disk"; a name without a dot is returned whole.
    const char* name = RowName(row);
    const char* dot = strrchr(name, '.');
    return dot == nullptr ? name : dot + 1;
}

}  // namespace

// The impl owns the report and both selection arrays; the tree links are not deleted here,
// DeleteTree walks them.
CXelClassImpl::~CXelClassImpl() {
    delete m_pReport;
    delete m_pSelectedProperties;
    delete m_pSelectedColumns;
}

// A factory lets a caller supply its own impl object; without one, a plain CXelClassImpl is made.
// The serial comes from the context, or is 0 without one.
CXelClass::CXelClass(CXelContext* context, const XelClassRow* row, CXelClassImpl* (*factory)())
    : m_pImpl(factory != nullptr ? factory() : new CXelClassImpl()) {
    m_pImpl->m_pContext = context;
    m_pImpl->m_nSerial = context != nullptr ? context->NextClassSerial() : 0;
    m_pImpl->m_pRow = row;
}

CXelClass::~CXelClass() { delete m_pImpl; }

uint32_t CXelClass::GetId() const { return m_pImpl->m_pRow == nullptr ? 0 : m_pImpl->m_pRow->id; }

void CXelClass::SetAttribute(uint32_t id, uintptr_t value) {
    // value is a text pointer for the two name attributes and a plain number for the flags.
    const char* text = reinterpret_cast<const char*>(value);
    switch (id) {
        case XEL_ATTR_KEY_NAME:
            m_pImpl->m_keyName = text == nullptr ? "" : text;
            return;
        case XEL_ATTR_FLAGS:
            m_pImpl->m_nFlags = static_cast<uint32_t>(value);
            return;
        case XEL_ATTR_NAME:
            m_pImpl->m_displayName = text == nullptr ? "" : text;
            // Setting the name also derives the key name from it and, for a class already in a
            // tree, makes that key unique among its siblings, skipping the class itself.
            m_pImpl->m_keyName = MakeKeyName(text);
            if (m_pImpl->m_pParent != nullptr) MakeUniqueKeyName(m_pImpl->m_pParent, m_pImpl->m_keyName, this);
            return;
        default:
            XelThrow(XEL_E_CLS_ATTRIBUTE_ID, id, nullptr);
    }
}

uint32_t CXelClass::GetAttribute(uint32_t id) {
    switch (id) {
        case XEL_ATTR_FLAGS: return m_pImpl->m_nFlags;
        case XEL_ATTR_ID: return GetId();
        case XEL_ATTR_SERIAL: return m_pImpl->m_nSerial;
        case XEL_ATTR_DISPLAY: return m_pImpl->m_nDisplayAttributes;
        default: XelThrow(XEL_E_CLS_ATTRIBUTE_ID, id, nullptr);
    }
}

void CXelClass::GetName(int kind, CXelString8& out) {
    // kind is a base name kind in the low byte, optionally with 0x100 to ask for the full path;
    // any other bit, or a base above XEL_NAME_LONG, throws.
    const int base = kind & 0xFF;
    if ((kind & ~0x1FF) != 0 || base > XEL_NAME_LONG || ((kind & 0x100) == 0 && kind != base)) {
        XelThrow(XEL_E_CLS_ATTRIBUTE_ID, static_cast<uint32_t>(kind), nullptr);
    }
    if ((kind & 0x100) == 0) {
        if (base == XEL_NAME_KEY) {
            // Without a name set, the key falls back to the last part of the registry name, and
            // the display name to MakeDisplayName of that part.
            out = m_pImpl->m_keyName.IsEmpty() ? CXelString8(LastNamePart(m_pImpl->m_pRow)) : m_pImpl->m_keyName;
        } else {
            out = m_pImpl->m_displayName.IsEmpty() ? MakeDisplayName(LastNamePart(m_pImpl->m_pRow))
                                                    : m_pImpl->m_displayName;
        }
        return;
    }
    // The full path starts from this class's own name and prefixes ancestors until a stop. With
    // top T, child A keyed "a" and its child B keyed "b", B's full key is "a.b"; display paths
    // join with "/" and stop at an ancestor flagged XEL_CLS_EXCLUDE_FULLNAME.
    GetName(base, out);
    for (CXelClass* up = m_pImpl->m_pParent; up != nullptr; up = up->m_pImpl->m_pParent) {
        const bool isTop = up->m_pImpl->m_pParent == nullptr;
        if (base == XEL_NAME_KEY) {
            if (isTop) break;  // the top class is never part of the key path
            out = up->GetNameText(XEL_NAME_KEY) + "." + out;
        } else {
            if (up->HasDisplayAttributes(XEL_CLS_EXCLUDE_FULLNAME)) break;
            if (isTop && up->GetId() == 1) break;  // the summary class
            out = up->GetNameText(base) + "/" + out;
        }
    }
}

// The base class adds no keywords beyond the table, so returning 0 makes an unknown word throw in
// SetAttributeText.
uint32_t CXelClass::ParseFlagKeyword(const char*) { return 0; }

// The base class has no attributes beyond the built-in ones.
const XelAttributeRow* CXelClass::FindAttribute(const char*) { return nullptr; }

void CXelClass::Validate(XelErrorInfo&) {}

// The base collector stores nothing and asks for no sort.
bool CXelClass::OnCollect(const int32_t*, const int32_t*) { return false; }

void CXelClass::SetAttributeText(const char* name, const char* value) {
    // Built-in attributes are looked up first, so a class-specific attribute with the same name is
    // never reached.
    const XelAttributeRow* row = FindBuiltinAttribute(name);
    if (row == nullptr) row = FindAttribute(name);
    if (row == nullptr) XelThrow(XEL_E_CLS_ATTRIBUTE_NAME, 0, name);
    if (value == nullptr) value = "";
    // The value type decides how the text is converted: 4 passes the text itself, 7 a 32-bit
    // number, 9 and 10 a 64-bit one, 11 and 12 a parsed date; 8 goes on to the keyword handling
    // below.
    switch (row->valueType) {
        case 4:
            SetAttribute(row->id, reinterpret_cast<uintptr_t>(value));
            return;
        case 7:
            SetAttribute(row->id, static_cast<uint32_t>(ParseNumber(value)));
            return;
        case 9:
        case 10:
            SetAttribute(row->id, static_cast<uintptr_t>(ParseNumber64(value)));
            return;
        case 11:
        case 12:
            SetAttribute(row->id, static_cast<uintptr_t>(ParseDateTime(value, nullptr, 0)));
            return;
        case 8:
            break;
        default:
            XelThrow(XEL_E_CLS_ATTRIBUTE_TYPE, row->id, nullptr);
    }
    // A uint32 attribute without keywords takes a plain number.
    if (row->keywords == nullptr) {
        SetAttribute(row->id, static_cast<uint32_t>(ParseNumber(value)));
        return;
    }
    CXelJson json;
    XelJsonError error{};
    // With keywords, the text must be a JSON array of words, such as ["no_sort"]; each word's
    // value is OR-ed into the result.
    const XelJsonNode* root = json.Parse(&error, value, strlen(value));
    if (root == nullptr) XelThrow(error.code, 0, value);
    if (root->type != XEL_JSON_ARRAY) XelThrow(XEL_E_CLS_NOT_ARRAY, static_cast<uint32_t>(root->type), nullptr);
    uint32_t bits = 0;
    for (const XelJsonNode* item = CXelJson::GetRelative(root, 2); item != nullptr; item = CXelJson::GetRelative(item, 1)) {
        CXelString8 word;
        (void)CXelJson::GetValueText(item, word);  // a node without text gives an unknown word below
        uint32_t value32 = 0;
        for (const XelNameValue* k = row->keywords; k->name != nullptr; ++k) {
            if (strcasecmp(k->name, word.c_str()) == 0) {
                value32 = static_cast<uint32_t>(k->value);
                break;
            }
        }
        // A value of 0 means the word was not found, so the flags attribute then asks
        // ParseFlagKeyword, and a word still unmatched throws with the word as text.
        if (value32 == 0 && row->id == XEL_ATTR_FLAGS) value32 = ParseFlagKeyword(word.c_str());
        if (value32 == 0) XelThrow(XEL_E_CLS_FLAG_KEYWORD, 0, word.c_str());
        bits |= value32;
    }
    // An empty array sets the attribute to 0.
    SetAttribute(row->id, bits);
}

void CXelClass::SetAttributeFlags(uint32_t set, uint32_t clear) {
    // Bits in clear are removed before set is added, so a bit in both ends up set: flags 0110 with
    // set 0001 and clear 0100 become 0011.
    m_pImpl->m_nFlags = set | (m_pImpl->m_nFlags & ~clear);
}

CXelClass* CXelClass::FindRelative(int relation) const {
    switch (relation) {
        case XEL_REL_PARENT:
            return m_pImpl->m_pParent;
        case XEL_REL_FIRST_CHILD:
            return m_pImpl->m_pFirstChild;
        case XEL_REL_LAST_CHILD: {
            CXelClass* c = m_pImpl->m_pFirstChild;
            while (c != nullptr && c->m_pImpl->m_pNextSibling != nullptr) c = c->m_pImpl->m_pNextSibling;
            return c;
        }
        case XEL_REL_NEXT:
            return m_pImpl->m_pNextSibling;
        case XEL_REL_PREVIOUS: {
            // The previous sibling is found by walking the parent's child list from its start; the
            // first child and a top class have none.
            if (m_pImpl->m_pParent == nullptr) return nullptr;
            CXelClass* c = m_pImpl->m_pParent->m_pImpl->m_pFirstChild;
            if (c == this) return nullptr;
            while (c != nullptr && c->m_pImpl->m_pNextSibling != this) c = c->m_pImpl->m_pNextSibling;
            return c;
        }
        case XEL_REL_DEPTH_NEXT: {
            // Pre-order step: the first child, else the next sibling of this class or of the
            // nearest ancestor that has one; null once the whole tree has been visited.
            if (m_pImpl->m_pFirstChild != nullptr) return m_pImpl->m_pFirstChild;
            for (const CXelClass* c = this; c != nullptr; c = c->m_pImpl->m_pParent) {
                if (c->m_pImpl->m_pNextSibling != nullptr) return c->m_pImpl->m_pNextSibling;
            }
            return nullptr;
        }
        default:
            return nullptr;
    }
}

bool CXelClass::MakeUniqueKeyName(CXelClass* parent, CXelString8& name, const CXelClass* except) {
    bool renamed = false;
    const CXelClassImpl* p = parent->m_pImpl;
    // A clash with one of the parent's property names, compared case-insensitively, appends "_0";
    // resetting i restarts the scan from the last property so the new name is checked again.
    for (int32_t i = p->m_nPropertyDefs - 1; i >= 0; --i) {
        const char* n = p->m_pPropertyDefs[i].name;
        if (n != nullptr && strcasecmp(n, name.c_str()) == 0) {
            name.Append("_0");
            renamed = true;
            i = p->m_nPropertyDefs;  // check every property again
        }
    }
    // Sibling key names are then compared the same way, with except skipped so a class being
    // renamed does not clash with itself; each rename restarts from the first child. With siblings
    // "disk" and "disk_0", "disk" becomes "disk_0_0".
    for (CXelClass* c = p->m_pFirstChild; c != nullptr;) {
        if (c != except && c->GetNameText(XEL_NAME_KEY).CompareNoCase(name.c_str()) == 0) {
            name.Append("_0");
            renamed = true;
            c = p->m_pFirstChild;
            continue;
        }
        c = c->m_pImpl->m_pNextSibling;
    }
    return renamed;
}

void CXelClass::AddChild(CXelClass* parent, CXelClass* child) {
    CXelString8 key = child->GetNameText(XEL_NAME_KEY);
    // The child's key is made unique before it is linked in, so the child cannot clash with
    // itself.
    if (MakeUniqueKeyName(parent, key, nullptr)) child->SetAttribute(XEL_ATTR_KEY_NAME, reinterpret_cast<uintptr_t>(key.c_str()));
    child->m_pImpl->m_pParent = parent;
    // link points at the pointer to change, so inserting before the first child needs no special
    // case.
    CXelClass** link = &parent->m_pImpl->m_pFirstChild;
    if ((parent->m_pImpl->m_nFlags & XEL_CLSF_CHILDREN_SORTED) != 0) {
        const CXelString8 display = child->GetNameText(XEL_NAME_DISPLAY);
        // In a sorted parent the child goes after every sibling whose display name compares equal
        // or lower, ignoring case, so equal names keep the order they were added in.
        while (*link != nullptr && (*link)->GetNameText(XEL_NAME_DISPLAY).CompareNoCase(display.c_str()) <= 0) {
            link = &(*link)->m_pImpl->m_pNextSibling;
        }
    } else {
        while (*link != nullptr) link = &(*link)->m_pImpl->m_pNextSibling;
    }
    child->m_pImpl->m_pNextSibling = *link;
    *link = child;
}

void CXelClass::DeleteTree(CXelClass* cls) {
    if (cls == nullptr) return;
    // The next sibling is read before the child's subtree is deleted, since deletion frees the
    // link; the recursion goes as deep as the tree.
    CXelClass* child = cls->m_pImpl->m_pFirstChild;
    while (child != nullptr) {
        CXelClass* next = child->m_pImpl->m_pNextSibling;
        DeleteTree(child);
        child = next;
    }
    delete cls;
}

int32_t CXelClass::CountClasses() const {
    // Counts this class and all its descendants.
    int32_t n = 1;
    for (CXelClass* c = m_pImpl->m_pFirstChild; c != nullptr; c = c->m_pImpl->m_pNextSibling) n += c->CountClasses();
    return n;
}

int32_t CXelClass::GetDepth() const {
    // A top class has depth 0.
    int32_t depth = 0;
    for (CXelClass* c = m_pImpl->m_pParent; c != nullptr; c = c->m_pImpl->m_pParent) ++depth;
    return depth;
}

// ---- selection ----

void CXelClass::ClearSelection(bool properties) {
    CXelBlockArray*& selection = properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    // The array is created empty on first use. An empty array differs from a null one, which
    // ApplySelection and BuildPositions treat as every definition in order.
    if (selection == nullptr) selection = new CXelBlockArray(sizeof(XelSelection));
    // The report is detached before the records are removed, since it reads them in place.
    DetachReport(properties);
    selection->RemoveAll();
}

// The report reads its columns (properties) from the selection records: before the
// records change it drops them, which it refuses while it holds rows (values).
void CXelClass::DetachReport(bool properties) {
    CXelBlockArray* selection = properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    CXelReport* report = m_pImpl->m_pReport;
    if (report != nullptr && selection != nullptr && selection->GetCount() > 0) {
        const void* records = selection->GetData();
        // Only a report that was handed exactly these records is detached; a report built from
        // other data is left alone.
        if (!properties && report->GetColumnDefinitions() == records) {
            if (report->GetRowCount() > 0) XelThrow(XEL_E_CLS_COLUMNS_IN_USE, 0, nullptr);
            report->SetColumns(nullptr, 0, 0);
        } else if (properties && report->GetPropertyDefinitions() == records) {
            // A failure to drop the properties is replaced by XEL_E_CLS_PROPERTIES_IN_USE after
            // the first error's info is freed.
            try {
                report->SetProperties(nullptr, 0, 0);
            } catch (CXelException& ex) {
                XelErrorInfo::Free(ex.m_pInfo);
                XelThrow(XEL_E_CLS_PROPERTIES_IN_USE, 0, nullptr);
            }
        }
    }
}

void CXelClass::SelectOne(bool properties, int32_t index) {
    const XelDefinition* defs = properties ? m_pImpl->m_pPropertyDefs : m_pImpl->m_pColumnDefs;
    CXelBlockArray* selection = properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    if (defs == nullptr || selection == nullptr) XelThrow(XEL_E_CLS_SELECTION, 0, nullptr);
    // The record is a copy of the definition plus its definition index, which BuildPositions and
    // Deselect match on.
    XelSelection record{defs[index], index};
    if ((record.def.type == XEL_VT_DATE || record.def.type == XEL_VT_DATETIME) && GetContext() != nullptr) {
        const auto format = static_cast<uint32_t>(GetContext()->GetOption(11));
        // For dates and date-times a nonzero context option replaces the format flags in the copy;
        // the definition itself is not changed.
        if (format != 0) record.def.formatFlags = format;
    }
    selection->Add(&record);
}

void CXelClass::SelectAllColumns() {
    ClearSelection(false);
    for (int32_t i = 0; i < m_pImpl->m_nColumnDefs; ++i) SelectOne(false, i);
}

void CXelClass::SelectAllProperties() {
    ClearSelection(true);
    for (int32_t i = 0; i < m_pImpl->m_nPropertyDefs; ++i) SelectOne(true, i);
}

void CXelClass::SelectColumns(const int32_t* indexes) {
    ClearSelection(false);
    const int32_t* next = indexes;
    // indexes is an ascending list ended by a negative value, matched during one pass over the
    // definitions; an index out of order or beyond the count ends the selection. With four
    // columns, {2, 0, -1} selects only column 2.
    for (int32_t i = 0; next != nullptr && *next >= 0 && i < m_pImpl->m_nColumnDefs; ++i) {
        if (i == *next) {
            SelectOne(false, i);
            ++next;
        }
    }
}

void CXelClass::SelectProperties(const int32_t* indexes) {
    ClearSelection(true);
    const int32_t* next = indexes;
    for (int32_t i = 0; next != nullptr && *next >= 0 && i < m_pImpl->m_nPropertyDefs; ++i) {
        if (i == *next) {
            SelectOne(true, i);
            ++next;
        }
    }
}

void CXelClass::Deselect(bool properties, const int32_t* indexes) {
    CXelBlockArray* selection = properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    // With no selection yet, every definition is selected first so the listed ones can be taken
    // away.
    if (selection == nullptr) {
        if (properties) {
            SelectAllProperties();
        } else {
            SelectAllColumns();
        }
        selection = properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    }
    DetachReport(properties);
    // The first record with each listed index is removed; indexes not selected are ignored, and
    // runtime records, whose index is -1, are never matched since the list ends at a negative
    // value.
    for (const int32_t* p = indexes; p != nullptr && *p >= 0; ++p) {
        for (int32_t i = 0; i < selection->GetCount(); ++i) {
            if (SelectionAt(selection, i)->index == *p) {
                selection->RemoveAt(i);
                break;
            }
        }
    }
}

void CXelClass::DeselectColumns(const int32_t* indexes) { Deselect(false, indexes); }
void CXelClass::DeselectProperties(const int32_t* indexes) { Deselect(true, indexes); }

void CXelClass::SelectByName(bool properties, const char* names) {
    const XelDefinition* defs = properties ? m_pImpl->m_pPropertyDefs : m_pImpl->m_pColumnDefs;
    const int32_t count = properties ? m_pImpl->m_nPropertyDefs : m_pImpl->m_nColumnDefs;
    if (defs == nullptr || count <= 0) XelThrow(properties ? XEL_E_CLS_NO_PROPERTIES : XEL_E_CLS_NO_COLUMNS, 0, nullptr);
    // names is a list of NUL-terminated names ended by an empty name, such as "a\0b\0\0"; each
    // name's definition is selected in list order.
    if (names == nullptr || *names == '\0') XelThrow(XEL_E_CLS_NAME_LIST, 0, nullptr);
    // The selection is cleared first, so a name that fails leaves the names before it selected.
    ClearSelection(properties);
    int32_t previous = -1;
    for (const char* name = names; *name != '\0'; name += strlen(name) + 1) {
        if (strlen(name) > kMaxListName) XelThrow(XEL_E_CLS_NAME_LIST, 0, nullptr);
        auto matches = [&](int32_t i) { return defs[i].name != nullptr && strcasecmp(defs[i].name, name) == 0; };
        int32_t found = -1;
        // Each search starts just after the previous match and wraps to the start, leaving out the
        // previous match itself. With definitions a, b, c and names "c\0a\0", c is found at 2 and
        // a by the wrapped search at 0; a name whose only match is the one just selected throws.
        for (int32_t i = previous + 1; i < count && found < 0; ++i) {
            if (matches(i)) found = i;
        }
        for (int32_t i = 0; i < previous && found < 0; ++i) {
            if (matches(i)) found = i;
        }
        if (found < 0) XelThrow(properties ? XEL_E_CLS_NO_PROPERTY : XEL_E_CLS_NO_COLUMN, 0, name);
        SelectOne(properties, found);
        previous = found;
    }
}

void CXelClass::SelectColumnsByName(const char* names) { SelectByName(false, names); }
void CXelClass::SelectPropertiesByName(const char* names) { SelectByName(true, names); }

void CXelClass::SetFormat(bool properties, const char* name, uint32_t formatFlags) {
    CXelBlockArray* selection = properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    // Formats live in the selection records, so without a selection every definition is selected
    // first.
    if (selection == nullptr) {
        if (properties) {
            SelectAllProperties();
        } else {
            SelectAllColumns();
        }
        selection = properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    }
    // Only the first record whose name matches, ignoring case, gets the flags; an unknown or null
    // name changes nothing.
    for (int32_t i = 0; name != nullptr && i < selection->GetCount(); ++i) {
        XelSelection* record = SelectionAt(selection, i);
        if (record->def.name != nullptr && strcasecmp(record->def.name, name) == 0) {
            record->def.formatFlags = formatFlags;
            return;
        }
    }
}

void CXelClass::SetColumnFormat(const char* name, uint32_t formatFlags) { SetFormat(false, name, formatFlags); }
void CXelClass::SetPropertyFormat(const char* name, uint32_t formatFlags) { SetFormat(true, name, formatFlags); }

int32_t CXelClass::GetSelectedDefinitionIndex(int32_t position, bool properties) const {
    const CXelBlockArray* selection = GetSelection(properties);
    // Without a selection, positions and definition indexes are the same; a runtime record yields
    // -1.
    return selection == nullptr ? position : SelectionAt(selection, position)->index;
}

int32_t CXelClass::FindSelected(const char* name, bool properties) const {
    const CXelBlockArray* selection = GetSelection(properties);
    for (int32_t i = 0; selection != nullptr && name != nullptr && i < selection->GetCount(); ++i) {
        const char* n = SelectionAt(selection, i)->def.name;
        // Names are compared case-sensitively here, unlike SelectByName and SetFormat.
        if (n != nullptr && strcmp(n, name) == 0) return i;
    }
    return -1;
}

void CXelClass::AddRuntimeDefinition(uint32_t type, const char* name, uint32_t formatFlags, uint32_t displayFlags,
                                     bool properties, bool sorted) {
    CXelBlockArray* selection = properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    if (selection == nullptr) XelThrow(XEL_E_CLS_SELECTION, 0, nullptr);
    DetachReport(properties);
    // Runtime definitions carry index -1, so no definition index maps to them in BuildPositions.
    XelSelection record{{type, name, 0, formatFlags, displayFlags, 0}, -1};
    int32_t at = selection->GetCount();
    // In sorted mode the record goes before the first record whose name compares greater,
    // case-sensitively; otherwise, or when none does, it is appended.
    if (sorted) {
        for (int32_t i = 0; i < selection->GetCount(); ++i) {
            const char* n = SelectionAt(selection, i)->def.name;
            if (n != nullptr && name != nullptr && strcmp(n, name) > 0) {
                at = i;
                break;
            }
        }
    }
    selection->InsertAt(at, &record);
}

// ---- result table ----

void CXelClass::ResetReport() {
    // A report is kept across runs and only cleared.
    if (m_pImpl->m_pReport == nullptr) {
        m_pImpl->m_pReport = new CXelReport();
    } else {
        m_pImpl->m_pReport->Clear();
    }
}

CXelReport* CXelClass::GetReport() const {
    if (m_pImpl->m_pReport != nullptr) return m_pImpl->m_pReport;
    // Created on the first call and never freed.
    static CXelReport* const empty = new CXelReport();  // shared by every class without a report
    return empty;
}

// Takes one argument group per column definition from first to first + count, in order: a const
// char* for type 4, an int for 6, 7 and 8, an int64_t for 9 to 12, and a pointer followed by an
// int64_t length for every other accepted type. A row below 0 appends a new row; the row used is
// returned.
int32_t CXelClass::StoreRowValues(const int32_t* positions, int32_t row, int32_t first, int32_t count, ...) {
    const XelDefinition* defs = m_pImpl->m_pColumnDefs;
    if (positions == nullptr || defs == nullptr || first < 0 || count <= 0 || count > m_pImpl->m_nColumnDefs - first) {
        XelThrow(XEL_E_CLS_SELECTION, 0, nullptr);
    }
    CXelReport* report = m_pImpl->m_pReport;
    if (report == nullptr) XelThrow(XEL_E_CLS_NO_REPORT, 0, nullptr);
    for (int32_t i = first; i < first + count; ++i) {
        const uint32_t t = defs[i].type & 0xFF;
        // Types are all checked before any argument is read or any row added, so an unsupported
        // type throws without touching the report.
        if (!((t >= 4 && t <= 12) || (t >= 132 && t <= 140))) XelThrow(XEL_E_TABLE_TYPE, t, nullptr);
    }
    if (row < 0) row = report->AddRow(nullptr, 0);
    va_list args;
    va_start(args, count);
    try {
        for (int32_t i = first; i < first + count; ++i) {
            const uint32_t t = defs[i].type & 0xFF;
            const void* data = nullptr;
            uint64_t length = 0;
            uint8_t b = 0;
            int32_t v32 = 0;
            int64_t v64 = 0;
            if (t == 4) {
                const char* text = va_arg(args, const char*);
                data = text;
                // The stored string includes its NUL; a null text stores length 0.
                length = text == nullptr ? 0 : strlen(text) + 1;
            } else if (t == 6) {
                b = va_arg(args, int) != 0 ? 1 : 0;
                data = &b;
                length = 1;
            } else if (t == 7 || t == 8) {
                v32 = va_arg(args, int);
                data = &v32;
                length = 4;
            } else if (t >= 9 && t <= 12) {
                v64 = va_arg(args, int64_t);
                data = &v64;
                length = 8;
            } else {
                // Binary and array values take a pointer and an int64_t length; a null pointer or
                // a negative length stores 0 bytes.
                data = va_arg(args, const void*);
                const int64_t n = va_arg(args, int64_t);
                length = data == nullptr || n < 0 ? 0 : static_cast<uint64_t>(n);
            }
            // An unselected column still consumes its arguments, so the later ones stay aligned.
            if (positions[i] >= 0) report->SetCell(row, positions[i], data, length);
        }
    } catch (...) {
        // va_end runs on both the error path and the normal path.
        va_end(args);
        throw;
    }
    va_end(args);
    return row;
}

void CXelClass::SetCellsError(int32_t row, const int32_t* positions, int32_t first, int32_t count, int32_t code,
                              uint32_t sub, const char* text) {
    if (positions == nullptr || first < 0 || count <= 0 || count > m_pImpl->m_nColumnDefs - first) {
        XelThrow(XEL_E_CLS_SELECTION, 0, nullptr);
    }
    for (int32_t i = first; i < first + count; ++i) {
        // Columns without a position are skipped, as in StoreRowValues.
        if (positions[i] >= 0) GetReport()->SetCellError(row, positions[i], code, sub, text);
    }
}

void CXelClass::SetCellsError(int32_t row, const int32_t* positions, int32_t first, int32_t count,
                              const XelErrorInfo& error) {
    SetCellsError(row, positions, first, count, error.m_nCode, error.m_nSubCode, error.m_szText);
}

int64_t CXelClass::GetAgeLimit(uint32_t defaultDays, uint32_t days) const {
    // The day count comes from the argument, then a context option, then defaultDays, then 28. For
    // 28 days the result is the tick count of 28 days before now.
    if (days == 0 && GetContext() != nullptr) days = static_cast<uint32_t>(GetContext()->GetOption(6));
    if (days == 0) days = defaultDays;
    if (days == 0) days = 28;
    const int64_t now = GetCurrentXelTime();
    if (static_cast<int64_t>(days) >= now / kXelTicksPerDay) return 1;  // before the start of the tick scale
    return now - static_cast<int64_t>(days) * kXelTicksPerDay;
}

// ---- collect ----

void CXelClass::Initialize() {
    // Definitions are set up, properties before columns, before any selection is made from them.
    OnInitProperties();
    OnInitColumns();
    if (GetContext() != nullptr && (GetContext()->GetContextFlags() & XEL_CTX_DEFAULT_DATETIME) != 0) {
        // The default date-time format is copied into the selection records now.
        if (m_pImpl->m_pSelectedProperties == nullptr && m_pImpl->m_pPropertyDefs != nullptr && m_pImpl->m_nPropertyDefs > 0) {
            // Only classes that have definitions and no selection yet are selected in full here.
            SelectAllProperties();
        }
        if (m_pImpl->m_pSelectedColumns == nullptr && m_pImpl->m_pColumnDefs != nullptr && m_pImpl->m_nColumnDefs > 0) {
            SelectAllColumns();
        }
    }
}

void CXelClass::ApplySelection(bool properties) {
    CXelReport* report = m_pImpl->m_pReport;
    if (report == nullptr) XelThrow(XEL_E_CLS_NO_REPORT, 0, nullptr);
    CXelBlockArray* selection = properties ? m_pImpl->m_pSelectedProperties : m_pImpl->m_pSelectedColumns;
    const XelDefinition* defs = properties ? m_pImpl->m_pPropertyDefs : m_pImpl->m_pColumnDefs;
    const int32_t count = properties ? m_pImpl->m_nPropertyDefs : m_pImpl->m_nColumnDefs;
    // Without a selection, the report reads the definitions themselves; the last argument gives
    // the report the stride between records.
    if (selection == nullptr) {
        const bool none = defs == nullptr || count <= 0;
        if (properties) {
            report->SetProperties(none ? nullptr : defs, none ? 0 : count, sizeof(XelDefinition));
        } else {
            report->SetColumns(none ? nullptr : defs, none ? 0 : count, sizeof(XelDefinition));
        }
        return;
    }
    if (properties) {
        report->SetProperties(selection->GetData(), selection->GetCount(), sizeof(XelSelection));
        return;
    }
    // Columns flagged as always collected are filled but not shown. They are appended
    // once, marked in their reserved word, and never count as displayed.
    int32_t shown = 0;
    while (shown < selection->GetCount() && SelectionAt(selection, shown)->def.reserved == 0) ++shown;
    // Each definition flagged XEL_DISP_ALWAYS_COLLECT and not yet selected is selected after the
    // shown ones. On a later run it is already selected, so it is not added twice.
    for (int32_t d = 0; d < count; ++d) {
        if ((defs[d].displayFlags & XEL_DISP_ALWAYS_COLLECT) == 0) continue;
        bool selected = false;
        for (int32_t i = 0; i < selection->GetCount() && !selected; ++i) selected = SelectionAt(selection, i)->index == d;
        if (selected) continue;
        SelectOne(false, d);
        SelectionAt(selection, selection->GetCount() - 1)->def.reserved = 1;
    }
    report->SetColumns(selection->GetData(), selection->GetCount(), sizeof(XelSelection));
    report->SetDisplayColumnCount(shown);
}

// positions[d] is the report position of definition d, or -1 when it is not selected; without a
// selection each definition keeps its own index. With records for definitions 2 and 0 out of
// three, positions become {1, -1, 0}.
void CXelClass::BuildPositions(bool properties, int32_t* positions) const {
    const CXelBlockArray* selection = GetSelection(properties);
    const int32_t count = properties ? m_pImpl->m_nPropertyDefs : m_pImpl->m_nColumnDefs;
    for (int32_t d = 0; d < count; ++d) {
        if (selection == nullptr) {
            positions[d] = d;
            continue;
        }
        positions[d] = -1;
        for (int32_t i = 0; i < selection->GetCount(); ++i) {
            if (SelectionAt(selection, i)->index == d) {
                positions[d] = i;
                break;
            }
        }
    }
}

void CXelClass::Collect() {
    CXelTraceFunc scope("C.Collect", "Id=%u", GetId());
    // The report must exist before ApplySelection hands it the selections.
    ResetReport();
    ApplySelection(false);
    ApplySelection(true);
    const int32_t nProperties = m_pImpl->m_nPropertyDefs > 0 ? m_pImpl->m_nPropertyDefs : 0;
    const int32_t nColumns = m_pImpl->m_nColumnDefs > 0 ? m_pImpl->m_nColumnDefs : 0;
    CXelMemory positions;
    // One block holds the property positions followed by the column positions; the extra 4 bytes
    // make the request nonzero even when both counts are 0.
    auto* all = reinterpret_cast<int32_t*>(positions.SetSize(4 * (static_cast<uint64_t>(nProperties) + nColumns) + 4));
    int32_t* propertyPositions = all;
    int32_t* columnPositions = all + nProperties;
    BuildPositions(true, propertyPositions);
    BuildPositions(false, columnPositions);
    CXelReport* report = m_pImpl->m_pReport;
    try {
        // OnCollect fills rows through the position maps. A true result asks for a sort, which
        // XEL_CLSF_NO_SORT suppresses and XEL_CLSF_DESCENDING reverses.
        const bool sort = OnCollect(propertyPositions, columnPositions);
        if (sort && (m_pImpl->m_nFlags & XEL_CLSF_NO_SORT) == 0) {
            if (GetContext() != nullptr) GetContext()->Notify(XEL_EVT_SORT, 0);
            SortRows((m_pImpl->m_nFlags & XEL_CLSF_DESCENDING) == 0);
        }
    } catch (CXelException& ex) {
        // What the collector stored so far stays; its failure becomes a report error.
        report->AddErrorAndFree(ex.m_pInfo);
    } catch (...) {
        // Any other exception is recorded with a fixed code and no text.
        report->AddError(4, 0, nullptr);
    }
}

void CXelClass::SortRows(bool ascending) { GetReport()->Sort(ascending, 0); }
