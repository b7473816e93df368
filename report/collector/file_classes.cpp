// Files, the group form of Files, and Group.

#include "report/collector/file_classes.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/path.h"
#include "report/base/system.h"
#include "report/base/text.h"
#include "report/base/time_value.h"
#include "report/collector/context.h"
#include "report/collector/products.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"

namespace {

// Column order must match the enum below, since OnCollect reads each column's position as
// c[kColName] through c[kColPermissions].
const XelDefinition kFilesColumns[] = {
    {XelStringType(XEL_KIND_FILENAME), "Name", 0xBE0, 0, 0, 0},
    {XEL_VT_UINT64, "Size", 0xBF5, 0, XEL_DISP_RIGHT, 0},
    {XEL_VT_DATETIME, "Date_modified", 0xBC8, 0, 0, 0},
    {XEL_VT_STRING_ARRAY, "Permissions", 0xBE5, XEL_FMT_ARRAY_COMMA, 0, 0},
};
// These values index the column positions passed to OnCollect, where a negative position means the
// column was not asked for.
enum { kColName, kColSize, kColModified, kColPermissions };

// The only property: the permissions of the listed folder itself, which OnCollect writes at p[0].
const XelDefinition kFilesProperties[] = {
    {XEL_VT_STRING_ARRAY, "Permissions", 0xBE5, XEL_FMT_ARRAY_COMMA, 0, 0},
};

// The list ends at the entry with a null name, which is where ParseFlagKeyword stops.
const XelNameValue kFilesFlagWords[] = {{"include_subdirectory", XEL_FILES_INCLUDE_SUBDIRECTORY}, {nullptr, 0}};

// The only attribute FindAttribute knows: "path", matched without regard to case and mapped to
// XEL_ATTR_FILES_PATH.
const XelAttributeRow kPathAttribute = {0, "path", XEL_ATTR_FILES_PATH, 4, nullptr};

// Classes made for subfolders: the class's own flags plus these.
constexpr uint32_t kSubfolderFlags =
    static_cast<uint32_t>(XEL_FILES_NAME_LAST_PART) | XEL_FILES_FOR_SUBFOLDER | static_cast<uint32_t>(XEL_CLSF_CHILDREN_SORTED);
// Classes made for product folders.
constexpr uint32_t kProductFolderFlags =
    static_cast<uint32_t>(XEL_FILES_INCLUDE_SUBDIRECTORY) | static_cast<uint32_t>(XEL_CLSF_CHILDREN_SORTED);

// Starts listing a folder's entries: 0 with the first entry current, ENOENT for an
// empty listing, else the error that kept it from starting (never ENOENT: the file
// finder reports a missing folder as ENOENT too, so the folder itself is checked).
int StartListing(CXelFileFind& find, const CXelString8& folder, int& startError) {
    // The "*" pattern makes FindFirst list every entry of the folder, including subfolders and dot
    // entries.
    CXelString8 pattern;
    pattern.AssignPath(folder.c_str(), "*");
    const int rc = find.FindFirst(pattern.c_str());
    // ENOENT from FindFirst can mean an empty folder or a missing one, so it is cleared here and
    // stat decides: a missing "/opt/none" gives startError ENOENT, while an existing empty folder
    // gives 0 and a loop that runs zero times.
    startError = (rc == 0 || rc == ENOENT) ? 0 : rc;
    if (rc == ENOENT) {
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0) startError = errno;
        else if (!S_ISDIR(st.st_mode)) startError = ENOTDIR;
    }
    // rc is returned unchanged, so callers loop while it is 0 and take a final ENOENT as the
    // normal end of the listing.
    return rc;
}

// The factory handed to CXelClass, so each Files class gets the impl that holds m_path.
CXelClassImpl* NewFilesImpl() { return new CXelFilesClassImpl(); }

// Variables are expanded on a copy, so m_path keeps the text as it was given.
CXelString8 Expanded(const CXelString8& path) {
    CXelString8 out(path);
    ExpandVariables(out);
    return out;
}

// The cell gets a one-element string array, matching the XEL_VT_STRING_ARRAY type of the
// Permissions column.
void SetPermissionsCell(CXelReport* report, int32_t row, int32_t position, mode_t mode) {
    _CXelVariant list;
    (void)list.AddString(XelPermissionsText(mode));
    report->SetCell(row, position, list.m_data.p, list.m_nSize);
}

// Makes a Files class for a folder, adds it under parent and validates it.
void AddFolderChild(CXelClass* parent, const char* folder, uint32_t flags, XelErrorInfo& error) {
    // The path is set and OnAttributesApplied runs before the child is added, so its display name
    // already comes from the path. Validate runs last, so a child that lists subfolders adds its
    // own children in turn.
    CXelClassWrapPtr child(parent->GetContext()->CreateClassById(0x200, flags), true);
    child.Get()->SetAttribute(XEL_ATTR_FILES_PATH, reinterpret_cast<uintptr_t>(folder));
    child.Get()->OnAttributesApplied();
    CXelClass::AddChild(parent, child.Get());
    CXelClass* added = child.Release();
    added->Validate(error);
}

}  // namespace

// The first character comes from the file type bits; anything not listed shows as '?'.
CXelString8 XelPermissionsText(mode_t mode) {
    char text[11];
    switch (mode & S_IFMT) {
        case S_IFREG: text[0] = '-'; break;
        case S_IFDIR: text[0] = 'd'; break;
        case S_IFLNK: text[0] = 'l'; break;
        case S_IFBLK: text[0] = 'b'; break;
        case S_IFCHR: text[0] = 'c'; break;
        case S_IFIFO: text[0] = 'p'; break;
        case S_IFSOCK: text[0] = 's'; break;
        default: text[0] = '?'; break;
    }
    const char* letters = "rwxrwxrwx";
    // The mask 0400 >> i walks from owner read (i = 0) down to others execute (i = 8, mask 01).
    // For example, mode 0755 gives "rwxr-xr-x".
    for (int i = 0; i < 9; ++i) text[1 + i] = (mode & (0400u >> i)) != 0 ? letters[i] : '-';
    // A special bit replaces the execute letter at position 3, 6 or 9: lowercase when that execute
    // bit is set, uppercase when it is not. For example, 04755 gives "-rwsr-xr-x" and 04644 gives
    // "-rwSr--r--".
    const auto special = [&text](int at, bool set, char withExec, char without) {
        if (set) text[at] = text[at] == 'x' ? withExec : without;
    };
    special(3, (mode & S_ISUID) != 0, 's', 'S');
    special(6, (mode & S_ISGID) != 0, 's', 'S');
    special(9, (mode & S_ISVTX) != 0, 't', 'T');
    text[10] = '\0';
    return CXelString8(text);
}

// ---- Files ----

CXelFilesClass::CXelFilesClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row, &NewFilesImpl) {
    // The counts 4 and 1 are the element counts of kFilesColumns and kFilesProperties.
    SetColumnDefinitions(kFilesColumns, 4);
    SetPropertyDefinitions(kFilesProperties, 1);
}

CXelClass* CXelFilesClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelFilesClass(context, row);
}

const CXelString8& CXelFilesClass::GetPath() const { return static_cast<CXelFilesClassImpl*>(GetImpl())->m_path; }

// The path is kept in the impl, with null stored as empty, and is not passed to the base class.
void CXelFilesClass::SetAttribute(uint32_t id, uintptr_t value) {
    if (id == XEL_ATTR_FILES_PATH) {
        const char* text = reinterpret_cast<const char*>(value);
        static_cast<CXelFilesClassImpl*>(GetImpl())->m_path = text == nullptr ? "" : text;
        return;
    }
    // A top-level class that lists subfolders gets the subclass style, and a class made for a
    // subfolder gets no style. The flags still go on to CXelClass.
    if (id == XEL_ATTR_FLAGS) {
        const auto flags = static_cast<uint32_t>(value);
        if ((flags & XEL_FILES_INCLUDE_SUBDIRECTORY) != 0 && (flags & XEL_FILES_FOR_SUBFOLDER) == 0) {
            AddDisplayAttributes(XEL_CLS_SUBCLASS_STYLE);
        }
        if ((flags & XEL_FILES_FOR_SUBFOLDER) != 0) AddDisplayAttributes(XEL_CLS_NO_STYLE);
    }
    CXelClass::SetAttribute(id, value);
}

// For the path kind, the unexpanded path is returned.
void CXelFilesClass::GetName(int kind, CXelString8& out) {
    if (kind == static_cast<int>(XEL_ATTR_FILES_PATH)) {
        out = GetPath();
        return;
    }
    CXelClass::GetName(kind, out);
}

// Keywords match without regard to case. An unknown keyword yields 0, which adds no flag.
uint32_t CXelFilesClass::ParseFlagKeyword(const char* text) {
    for (const XelNameValue* k = kFilesFlagWords; k->name != nullptr; ++k) {
        if (strcasecmp(k->name, text) == 0) return static_cast<uint32_t>(k->value);
    }
    return 0;
}

const XelAttributeRow* CXelFilesClass::FindAttribute(const char* name) {
    return strcasecmp(name, kPathAttribute.name) == 0 ? &kPathAttribute : nullptr;
}

// A name is derived only when none was given and a path is set.
void CXelFilesClass::OnAttributesApplied() {
    if (!GetImpl()->m_displayName.IsEmpty() || GetPath().IsEmpty()) return;
    CXelString8 name;
    // Trailing slashes are dropped while more than one character is left, so "/opt/app/logs//"
    // names the class "logs" and "/" stays "/". This branch uses the unexpanded path.
    if ((GetFlags() & XEL_FILES_NAME_LAST_PART) != 0) {
        CXelString8 path(GetPath());
        while (path.GetLength() > 1 && path[path.GetLength() - 1] == '/') path = path.Left(path.GetLength() - 1);
        // The folder's own name: a backslash in it is one of its characters.
        SplitRealPath(nullptr, &name, path.c_str());
    } else {
        // Otherwise the whole expanded path is the name.
        name = Expanded(GetPath());
    }
    CXelClass::SetAttribute(XEL_ATTR_NAME, reinterpret_cast<uintptr_t>(name.c_str()));
}

// Only a class with XEL_FILES_INCLUDE_SUBDIRECTORY builds children: one Files child per subfolder,
// skipping "." and "..". The first error stops the building.
void CXelFilesClass::Validate(XelErrorInfo& error) {
    if ((GetFlags() & XEL_FILES_INCLUDE_SUBDIRECTORY) == 0) return;
    const CXelString8 folder = Expanded(GetPath());
    if (folder.IsEmpty()) {
        error.Set(XEL_E_FILES_NO_PATH, 0, nullptr);
        return;
    }
    CXelFileFind find;
    int startError = 0;
    int rc = StartListing(find, folder, startError);
    if (startError != 0) {
        error.Set(XEL_E_FILES_START, static_cast<uint32_t>(startError), folder.c_str());
        return;
    }
    // A FindNext result other than 0 ends the loop. Only ENOENT counts as a clean end.
    for (; rc == 0; rc = find.FindNext()) {
        if (!find.IsDirectory() || find.IsDots()) continue;
        const CXelString8 sub = find.GetFilePath();
        // The child keeps this class's flags except XEL_CREATE_OPTIONAL. Because
        // XEL_FILES_INCLUDE_SUBDIRECTORY carries over, each child's Validate lists its own
        // subfolders, so the whole tree below is added depth first.
        AddFolderChild(this, sub.c_str(), (GetFlags() & ~XEL_CREATE_OPTIONAL) | kSubfolderFlags, error);
        if (error.IsError()) return;
    }
    if (rc != ENOENT) error.Set(XEL_E_FILES_BROKEN, static_cast<uint32_t>(rc), folder.c_str());
}

// A negative position in p or c means that property or column is not wanted. A failed stat of the
// folder is recorded as a property error instead of being thrown.
bool CXelFilesClass::OnCollect(const int32_t* p, const int32_t* c) {
    const CXelString8 folder = Expanded(GetPath());
    if (folder.IsEmpty()) XelThrow(XEL_E_FILES_NO_PATH, 0, nullptr);
    CXelReport* report = GetReport();
    if ((GetFlags() & XEL_CLSF_TEST_NO_PROPS) == 0 && p[0] >= 0) {
        struct stat st {};
        if (stat(folder.c_str(), &st) != 0) {
            report->SetPropertyError(p[0], XEL_E_FILES_STAT, static_cast<uint32_t>(errno), folder.c_str());
        } else {
            _CXelVariant list;
            (void)list.AddString(XelPermissionsText(st.st_mode));
            report->SetProperty(p[0], list.m_data.p, list.m_nSize);
        }
    }
    // Under XEL_CLSF_TEST_NO_ROW, only the property is collected and false is returned.
    if ((GetFlags() & XEL_CLSF_TEST_NO_ROW) != 0) return false;
    CXelFileFind find;
    int startError = 0;
    int rc = StartListing(find, folder, startError);
    if (startError != 0) XelThrow(XEL_E_FILES_START, static_cast<uint32_t>(startError), folder.c_str());
    int32_t taken = 0;
    for (; rc == 0; rc = find.FindNext()) {
        // Folders, including the dot entries, make no rows and do not count toward the limit.
        if (find.IsDirectory()) continue;
        // The limit is checked before the row is added, so with a limit of 5000 the 5001st file
        // throws.
        if (++taken > kXelFilesMaxEntries) XelThrow(XEL_E_FILES_TOO_MANY, 0, "Too many files");
        const int32_t row = report->AddRow(nullptr, 0);
        if (c[kColName] >= 0) report->SetCellText(row, c[kColName], find.GetName());
        if (c[kColSize] >= 0) {
            const auto size = static_cast<uint64_t>(find.GetSize());
            report->SetCell(row, c[kColSize], &size, sizeof(size));
        }
        if (c[kColModified] >= 0) {
            const int64_t ticks = find.GetModifyTime();
            report->SetCell(row, c[kColModified], &ticks, sizeof(ticks));
        }
        if (c[kColPermissions] >= 0) SetPermissionsCell(report, row, c[kColPermissions], find.GetAttributes());
        // The notification carries the running count of rows.
        if (GetContext() != nullptr) GetContext()->Notify(XEL_EVT_ROW, static_cast<uintptr_t>(taken));
    }
    // A listing that breaks off throws even after rows were added.
    if (rc != ENOENT) XelThrow(XEL_E_FILES_BROKEN, static_cast<uint32_t>(rc), folder.c_str());
    return true;
}

// ---- the group form of Files ----

CXelFilesGroupClass::CXelFilesGroupClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {}

CXelClass* CXelFilesGroupClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelFilesGroupClass(context, row);
}

// Adds one Files child per product that XelProducts lists, by its install path. Each child lists
// subfolders with sorted children, and its name is the expanded install path. The first error
// stops the loop.
void CXelFilesGroupClass::Validate(XelErrorInfo& error) {
    const CXelProducts& products = XelProducts();
    int32_t cursor = 0;
    for (const XelProductInfo* p = products.NextProduct(cursor); p != nullptr; p = products.NextProduct(cursor)) {
        AddFolderChild(this, p->installPath.c_str(), kProductFolderFlags, error);
        if (error.IsError()) return;
    }
}

// ---- Group ----

CXelGroupClass::CXelGroupClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {}

CXelClass* CXelGroupClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelGroupClass(context, row);
}
