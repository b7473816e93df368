// The class registry and the context's class-creation functions.
//
// A row without a factory answers as a class that is not available on this system
// (1316, or no class for optional creation), so that a report never holds made-up rows.

#include "report/collector/class_registry.h"

#include <cstring>

#include "report/base/error.h"
#include "report/base/map.h"
#include "report/base/system.h"
#include "report/base/trace.h"
#include "report/collector/context.h"
#include "report/collector/definition.h"
#include "report/collector/file_classes.h"
#include "report/collector/hardware_classes.h"
#include "report/collector/network_classes.h"
#include "report/collector/process_classes.h"
#include "report/collector/summary_classes.h"

namespace {

// The name hash of the group form of "Files": no exact lookup returns that row; it is
// reached by its id or by the tolerant match.
constexpr uint32_t kUnmatchableHash = 0xFFFFFFFF;

// Each row's hash is filled in on first use by Registry, so the table stays writable. Two rows are
// named "Files". The group form (0x210) gets an unmatchable hash, so an exact lookup of "Files"
// reaches the 0x200 row, while a tolerant spelling such as "file" matches the group row first in
// the second pass, through the pair ("", "s").
XelClassRow g_registry[] = {
    {0, "Products", 0x100, 0x409, 0, 0, &CXelProductsClass::Create},
    {0, "Files", 0x210, 0x402, 0, 0, &CXelFilesGroupClass::Create},
    {0, "Files", 0x200, 0x402, 0, 0, &CXelFilesClass::Create},
    {0, "Summary", 0x1, 0, 0, 0, &CXelLinuxSummaryClass::Create},
    {0, "Programs", 0x800, 0x3F7, 0, 0, &CXelLinuxProgramsClass::Create},
    {0, "Tasks", 0x400, 0x3E8, 0, 0, &CXelLinuxTasksClass::Create},
    {0, "Tasks.Processes", 0x410, 0x3E9, 0, 0, &CXelLinuxProcessesClass::Create},
    {0, "System", 0x500, 0x3EE, 0, 0, &CXelLinuxSystemClass::Create},
    {0, "System.Shares", 0x520, 0x3EF, 0, 0, &CXelLinuxSharesClass::Create},
    {0, "Network", 0x600, 0x3F0, 0, 0, &CXelLinuxNetworkClass::Create},
    {0, "Network.IP_configuration", 0x620, 0, 0, 0, &CXelLinuxIPConfigurationClass::Create},
    {0, "Network.ARP_cache", 0x650, 0, 0, 0, &CXelLinuxARPCacheClass::Create},
    {0, "Hardware", 0x700, 0x3F1, 0, 0, &CXelLinuxHardwareClass::Create},
    {0, "Hardware.Processors", 0x720, 0x3F2, 0, 0, &CXelLinuxProcessorsClass::Create},
    {0, "Hardware.Mainboard", 0x730, 0x3F3, 0, 0, &CXelLinuxMainboardClass::Create},
    {0, "Hardware.Display", 0x760, 0x3F5, 0, 0, &CXelLinuxDisplayClass::Create},
    {0, "Hardware.Display_adapters", 0x770, 0x3F6, 0, 0, &CXelLinuxDisplayAdaptersClass::Create},
    {0, "Hardware.File_systems", 0x790, 0x40A, 0, 0, &CXelLinuxFileSystemsClass::Create},
    {0, "Group", 0x3, 0, 0, 0, &CXelGroupClass::Create},
    {0, "Test", 0xFF, 0, 0, 0, &CXelTestClass::Create},
};
constexpr int32_t kRegistryCount = static_cast<int32_t>(sizeof(g_registry) / sizeof(g_registry[0]));
// Index of the group "Files" row; if that row moves without this changing, another row loses its
// exact lookup.
constexpr int32_t kFilesGroupRow = 1;

// Every lookup goes through here, so the static's initializer writes the hashes once, before any
// row is read, and then overwrites the group row's hash.
const XelClassRow* Registry() {
    static const bool hashed = [] {
        for (XelClassRow& row : g_registry) row.hash = XelNameTable::HashName(row.name, -1);
        g_registry[kFilesGroupRow].hash = kUnmatchableHash;
        return true;
    }();
    (void)hashed;
    return g_registry;
}

// Plural pairs of the tolerant match, in the order they are tried.
const char* const kPluralPairs[][2] = {{"", "s"}, {"", "es"}, {"y", "ies"}, {"f", "ves"}, {"fe", "ves"}};

bool IsSkipped(char c) { return c == ' ' || c == '_'; }

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Equal only when both texts end at the same point, so "File" against "Files" is false.
bool EqualNoCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (Fold(*a) != Fold(*b)) return false;
    }
    return *a == *b;
}

}  // namespace

const XelClassRow* XelGetClassRegistry(int32_t* count) {
    if (count != nullptr) *count = kRegistryCount;
    return Registry();
}

const XelClassRow* FindClassRowById(uint32_t id) {
    const XelClassRow* rows = Registry();
    for (int32_t i = 0; i < kRegistryCount; ++i) {
        if (rows[i].id == id) return &rows[i];
    }
    return nullptr;
}

// Blanks and underscores are skipped, so "display adapter" against "Display_adapters" walks to
// tails "" and "s", which the pair ("", "s") matches. "battery" against "Batteries" stops after
// "batter" with tails "y" and "ies". A null on either side is false.
bool ClassNamesMatch(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    for (;;) {
        while (IsSkipped(*a)) ++a;
        while (IsSkipped(*b)) ++b;
        if (*a == '\0' && *b == '\0') return true;
        if (*a == '\0' || *b == '\0' || Fold(*a) != Fold(*b)) break;
        ++a;
        ++b;
    }
    // The tails are compared as they stand (blanks and underscores count from here on);
    // only the case of letters is ignored, as in the walk above.
    for (const auto& pair : kPluralPairs) {
        if ((EqualNoCase(a, pair[0]) && EqualNoCase(b, pair[1])) || (EqualNoCase(a, pair[1]) && EqualNoCase(b, pair[0]))) {
            return true;
        }
    }
    return false;
}

// The passes run in order, so a closer match on any row beats a looser one on an earlier row. For
// "processes", no exact or whole-name match exists, and the third pass finds "Tasks.Processes" by
// its part after the dot.
const XelClassRow* FindClassRowByName(const char* name) {
    if (name == nullptr) return nullptr;
    const XelClassRow* rows = Registry();
    const uint32_t hash = XelNameTable::HashName(name, -1);
    for (int32_t i = 0; i < kRegistryCount; ++i) {
        if (rows[i].hash == hash && EqualNoCase(rows[i].name, name)) return &rows[i];
    }
    for (int32_t i = 0; i < kRegistryCount; ++i) {
        if (ClassNamesMatch(name, rows[i].name)) return &rows[i];
    }
    for (int32_t i = 0; i < kRegistryCount; ++i) {
        // Each '.' in turn, so a name "a.b.c" is tried as "b.c", then "c".
        for (const char* dot = strchr(rows[i].name, '.'); dot != nullptr; dot = strchr(dot + 1, '.')) {
            if (ClassNamesMatch(name, dot + 1)) return &rows[i];
        }
    }
    return nullptr;
}

// A row with no factory is never available. Flag 0x10 requires the low bit of osType and 0x10000
// excludes it, so with availability 0x10 and osType 2 the row is refused.
bool IsClassRowAvailable(const XelClassRow* row, uint32_t osType) {
    if (row == nullptr || row->factory == nullptr) return false;
    if ((row->availability & 0x10) != 0 && (osType & 1) == 0) return false;
    if ((row->availability & 0x10000) != 0 && (osType & 1) != 0) return false;
    return true;
}

// ---- the context's class creation ----

namespace {

// The last part of the dotted name must be a valid class name, else the row's id is thrown. An
// unavailable row gives null only under XEL_CREATE_OPTIONAL and throws otherwise. Release hands
// the class to the caller only after its flags are set and Initialize has returned.
CXelClass* CreateClassFromRow(CXelContext* context, const XelClassRow* row, uint32_t flags) {
    const char* dot = strrchr(row->name, '.');
    if (!IsClassNameValid(dot == nullptr ? row->name : dot + 1)) XelThrow(XEL_E_CTX_BAD_CLASS_NAME, row->id, nullptr);
    if (!IsClassRowAvailable(row, CXelSystem::GetInstance().GetOsType())) {
        if ((flags & XEL_CREATE_OPTIONAL) != 0) return nullptr;
        XelThrow(XEL_E_CTX_UNAVAILABLE, 0, row->name);
    }
    CXelClassWrapPtr created(row->factory(context, row), true);
    created.Get()->SetAttribute(XEL_ATTR_FLAGS, flags);
    created.Get()->Initialize();
    return created.Release();
}

}  // namespace

// Unknown ids throw; null comes back only from an optional creation of an unavailable row.
CXelClass* CXelContext::CreateClassById(uint32_t id, uint32_t flags) {
    const XelClassRow* row = FindClassRowById(id);
    if (row == nullptr) XelThrow(XEL_E_CTX_NO_CLASS_ID, id, nullptr);
    return CreateClassFromRow(this, row, flags);
}

CXelClass* CXelContext::CreateClassByName(const char* name, uint32_t flags) {
    // No name selects id 1, the "Summary" row.
    if (name == nullptr) return CreateClassById(1, flags);
    const XelClassRow* row = FindClassRowByName(name);
    if (row == nullptr) XelThrow(XEL_E_CTX_NO_CLASS_NAME, 0, name);
    return CreateClassFromRow(this, row, flags);
}

CXelClass* CXelContext::CreateSubclassById(CXelClass* parent, uint32_t id, uint32_t flags) {
    // A null parent makes the new class the top class, and only one may exist, so this is checked
    // before anything is created.
    if (parent == nullptr && GetTopClass() != nullptr) XelThrow(XEL_E_CTX_SECOND_TOP, 0, nullptr);
    CXelClass* created = CreateClassById(id, flags);
    // An optional class that is not available is not added.
    if (created == nullptr) return nullptr;
    CXelClassWrapPtr held(created, true);
    AddSubclass(parent, created);
    return held.Release();
}

CXelClass* CXelContext::CreateSubclassByName(CXelClass* parent, const char* name, uint32_t flags) {
    if (parent == nullptr && GetTopClass() != nullptr) XelThrow(XEL_E_CTX_SECOND_TOP, 0, nullptr);
    CXelClass* created = CreateClassByName(name, flags);
    if (created == nullptr) return nullptr;
    CXelClassWrapPtr held(created, true);
    AddSubclass(parent, created);
    return held.Release();
}

CXelClass* CXelContext::CreateSubclassForConfig(CXelClass* parent, uint32_t id, uint32_t mask, uint32_t flags) {
    // The configuration is the low six bits of option 1, 0 to 63. A value of 63 takes every class,
    // and 32 to 62 take none, since the mask has 32 bits. With configuration 3 and mask 0x8, bit 3
    // is set and the class is created; with mask 0x4 the result is null.
    const uint32_t configuration = static_cast<uint32_t>(GetOption(1)) & 0x3F;
    if (configuration != 63 && (configuration >= 32 || (mask & (1u << configuration)) == 0)) return nullptr;
    // Always optional, so an unavailable class yields null instead of throwing.
    return CreateSubclassById(parent, id, flags | XEL_CREATE_OPTIONAL);
}
