// Lifecycle of liboxa_main in a process: reading the front-end option file,
// finding, loading and binding the engine's module manager, and undoing it.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine-frontend/frontend.h"
#include "engine-frontend/module_loader.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/file_ops.h"
#include "engine-frontend/support/log.h"
#include "engine-frontend/support/prop.h"
#include "engine-frontend/support/text.h"

using namespace oxa;

// Warning numbers of this file are its source lines plus 10000, so that they
// never coincide with those of the forwarders and each check stays identifiable.
#define OXA_HERE_ (10000 + __LINE__)

namespace oxa {

namespace {

// Process-wide state. OxaInitializeA and OxaFinalize run while no other
// thread uses the library; the loader mutex serialises loads themselves.
Mutex* g_loaderMutex = nullptr;
// Handle of the loaded module manager. It is non-null from a successful Dl_OpenTrusted until
// OxaFinalize, UndoLoadedModule or UnloadAfterFailure closes it.
void* g_module = nullptr;
// The binding loop in ModuleManager_Load fills these entry points. Every unload path calls
// ClearEntryPoints, so they are null whenever no module is bound.
MMInitialize_Fn g_mmInitialize = nullptr;
MMFinalize_Fn g_mmFinalize = nullptr;
MMGetVersion_Fn g_mmGetVersion = nullptr;
MMGetDate_Fn g_mmGetDate = nullptr;
MMInitThread_Fn g_mmInitThread = nullptr;
MMFiniThread_Fn g_mmFiniThread = nullptr;
MMUpdateModules_Fn g_mmUpdateModules = nullptr;
MMApplyUpdate_Fn g_mmApplyUpdate = nullptr;

// Path of the property file chosen by ModuleProperty_Read. It stays set after the load for
// ModuleState_PropertyPath.
char g_propertyPath[kPathBufferSize] = "";
char g_managerPath[kPathBufferSize] = "";
// Holds "update" until an updatepath key replaces it. Only ModuleState_Reset restores the default,
// so a value read in one load carries into the next.
char g_updateDir[kPathBufferSize] = "update";

// The entry points in binding order; the first failing lookup ends the load.
struct Binding {
    const char* name;
    // Address of the global pointer that receives the symbol, seen as void** so that one loop can
    // fill pointers of different function types.
    void** target;
};
const Binding kBindings[] = {
    {"MMInitialize", reinterpret_cast<void**>(&g_mmInitialize)},
    {"MMFinalize", reinterpret_cast<void**>(&g_mmFinalize)},
    {"MMGetVersion", reinterpret_cast<void**>(&g_mmGetVersion)},
    {"MMGetDate", reinterpret_cast<void**>(&g_mmGetDate)},
    {"MMInitThread", reinterpret_cast<void**>(&g_mmInitThread)},
    {"MMFiniThread", reinterpret_cast<void**>(&g_mmFiniThread)},
    {"MMUpdateModules", reinterpret_cast<void**>(&g_mmUpdateModules)},
    {"MMApplyUpdate", reinterpret_cast<void**>(&g_mmApplyUpdate)},
};

// Nulls every pointer named in kBindings, so no address into a closed module is kept.
void ClearEntryPoints() {
    for (const Binding& b : kBindings) {
        *b.target = nullptr;
    }
}

// The kept values are bounded by their buffers; a longer value is refused
// rather than cut, since a cut path would name a different file.
bool CopyKept(char* dst, const char* value) {
    // A value exactly kPathBufferSize long is refused as well: 2048 characters plus the terminator
    // would need 2049 bytes.
    if (Str_Length(value) >= kPathBufferSize) {
        return false;
    }
    (void)Str_CopyBounded(dst, value, kPathBufferSize);
    return true;
}

// Common exit of each failed load after the loader mutex was locked. fileName is still null when
// the failure came before the name was built. The mutex is unlocked and destroyed, so the next
// load creates a new one.
void UnloadAfterFailure(char* fileName) {
    Log_Warning(OXA_HERE_, kWarnNotInit);
    g_initialised.store(0, std::memory_order_release);
    ClearEntryPoints();
    Mem_FreeIfSet(fileName);
    if (g_module != nullptr) {
        (void)Dl_Close(g_module);
        g_module = nullptr;
    }
    (void)Mutex_Unlock(g_loaderMutex);
    (void)Mutex_Destroy(g_loaderMutex);
    g_loaderMutex = nullptr;
}

// Returns null when allocation fails; OptionFile_Read's add lambda turns that null into noMemory.
STOptionRecord* NewRecord(uint32_t id, uint32_t value) {
    auto* r = static_cast<STOptionRecord*>(Mem_Alloc(sizeof(STOptionRecord)));
    if (r != nullptr) {
        r->id = id;
        r->value = value;
    }
    return r;
}

// A text record with its text stored right behind it.
STOptionRecord* NewTextRecord(uint32_t id, const char* text) {
    const int len = Str_Length(text);
    // One allocation holds the struct and the text with its terminator, so a single Mem_Free
    // releases both. For example, "abc" needs sizeof(STOptionTextRecord) + 4 bytes.
    auto* r = static_cast<STOptionTextRecord*>(Mem_Alloc(static_cast<int>(sizeof(STOptionTextRecord)) + len + 1));
    if (r == nullptr) {
        return nullptr;
    }
    // r + 1 points just past the struct, where the text is stored.
    char* copy = reinterpret_cast<char*>(r + 1);
    Mem_Copy(copy, text, len + 1);
    r->id = id;
    r->text = copy;
    // Handed out as STOptionRecord* like the numeric records, so both kinds go into one array.
    return reinterpret_cast<STOptionRecord*>(r);
}

// A root key's value; NULL when the key is absent or has no value ("key"
// alone or "key =" count alike).
const char* ValueOf(const PropFile* pf, const char* key) {
    char* value = nullptr;
    if (Prop_GetValue(pf, nullptr, key, &value) != kOk || value == nullptr || value[0] == '\0') {
        return nullptr;
    }
    return value;
}

// A root key's value as an unsigned number with automatic base.
bool NumberOf(const PropFile* pf, const char* key, uint32_t* out) {
    const char* value = ValueOf(pf, key);
    if (value == nullptr) {
        return false;
    }
    *out = static_cast<uint32_t>(Str_ToUnsigned(value, nullptr, 0));
    return true;
}

}  // namespace

// These return the kept buffers themselves, so their contents change on the next
// ModuleProperty_Read or UpdatePath_Set.
const char* ModuleState_PropertyPath() { return g_propertyPath; }
const char* ModuleState_UpdateDir() { return g_updateDir; }

void ModuleState_Reset() {
    g_managerPath[0] = '\0';
    (void)Str_CopyBounded(g_updateDir, "update", kPathBufferSize);
    g_propertyPath[0] = '\0';
}

// A null or too-long text leaves the previous update directory in place, because CopyKept refuses
// before it writes anything.
uint32_t UpdatePath_Set(const char* text) {
    if (text == nullptr || !CopyKept(g_updateDir, text)) {
        Log_Warning(OXA_HERE_, kWarnInvalidArg);
        return kErrInvalidArg;
    }
    return kOk;
}

// Builds the array handed to the module manager: records made from keys of optionx.scd in the
// engine directory, then the caller's records, then NULL. *out stays null when there is no
// directory, no readable option file, or no key that made a record; Initialize then keeps the
// caller's array.
uint32_t OptionFile_Read(const char* engineDir, STOptionRecord** callerRecords, STOptionRecord*** out) {
    *out = nullptr;
    if (engineDir == nullptr) {
        return kOk;
    }
    // Room for the directory, the file name with its terminator (sizeof counts it), and two spare
    // bytes, such as a joining slash.
    const int size = Str_Length(engineDir) + static_cast<int>(sizeof kOptionFileName) + 2;
    auto* path = static_cast<char*>(Mem_Alloc(size));
    if (path == nullptr) {
        Log_Warning(OXA_HERE_, kWarnNoMemory);
        return kErrNoMemory;
    }
    (void)Path_Join(path, size, engineDir, kOptionFileName);
    PropFile* pf = nullptr;
    TrustedFile file;
    // Both the file check and the parse must succeed; a failure of either counts as no option
    // file.
    const bool opened = file.Open(path, "option file") == kOk && Prop_Open(file.Path(), kPropScdFlags, &pf) == kOk;
    Mem_Free(path);
    if (!opened) {
        return kOk;  // no option file: no records from it
    }

    // At most five records can be made, because reducehdd and memusage share one, so made cannot
    // overflow.
    constexpr int kMaxFileRecords = 5;
    STOptionRecord* made[kMaxFileRecords] = {};
    int count = 0;
    bool noMemory = false;
    // A null record sets noMemory, but later keys are still tried; everything made is freed
    // together below.
    auto add = [&](STOptionRecord* r) {
        if (r == nullptr) {
            noMemory = true;
        } else {
            made[count++] = r;
        }
    };
    uint32_t n = 0;
    // A non-zero reducehdd wins: reducehdd=1 gives a DISK_USE record of 2 whatever memusage says.
    // A reducehdd of 0, or none, falls back to memusage.
    const bool reduce = NumberOf(pf, "reducehdd", &n) && n != 0;
    if (reduce) {
        add(NewRecord(OXA_RECORD_DISK_USE, 2));
    } else if (NumberOf(pf, "memusage", &n)) {
        add(NewRecord(OXA_RECORD_DISK_USE, n));
    }
    if (NumberOf(pf, "initlog", &n)) {
        add(NewRecord(OXA_RECORD_INITLOG, n));
    }
    if (NumberOf(pf, "mustck", &n)) {
        // mustck acts as a switch: any non-zero value becomes 0x7FFFFFFF, and zero stays 0.
        add(NewRecord(OXA_RECORD_MUSTCK, n != 0 ? 0x7FFFFFFFu : 0u));
    }
    if (NumberOf(pf, "rollback", &n)) {
        add(NewRecord(OXA_RECORD_ROLLBACK, n));
    }
    // NewTextRecord copies the value, so the record does not depend on pf, which is closed next.
    if (const char* sigtemp = ValueOf(pf, "sigtemp"); sigtemp != nullptr) {
        add(NewTextRecord(OXA_RECORD_SIGTEMP, sigtemp));
    }
    (void)Prop_Close(pf);

    // A null caller array counts as empty.
    int callerCount = 0;
    while (callerRecords != nullptr && callerRecords[callerCount] != nullptr) {
        ++callerCount;
    }
    uint64_t* block = nullptr;
    // With two file records, three caller records and 8-byte pointers, the block is 8 + 6 × 8 = 56
    // bytes.
    if (!noMemory && count > 0) {
        // One header word, the file's records, the caller's records, NULL.
        block = static_cast<uint64_t*>(
            Mem_Alloc(static_cast<int>(sizeof(uint64_t) + sizeof(STOptionRecord*) * (count + callerCount + 1))));
    }
    // On any allocation failure every record made is freed and no array is returned. The caller's
    // records are left as they are.
    if (noMemory || (count > 0 && block == nullptr)) {
        Log_Warning(OXA_HERE_, kWarnNoMemory);
        for (int i = 0; i < count; ++i) {
            Mem_Free(made[i]);
        }
        return kErrNoMemory;
    }
    // When the file made no record there is no block, so OptionRecords_Free later receives null.
    if (count == 0) {
        return kOk;
    }
    *block = static_cast<uint64_t>(count) | static_cast<uint64_t>(kMergedTag) << 16;
    // The header word holds the count in its low 16 bits and kMergedTag in bits 16–31, so three
    // records give 0x3EAB0003. The caller gets the address after the header, and
    // OptionRecords_Free steps back one word to find it.
    auto** array = reinterpret_cast<STOptionRecord**>(block + 1);
    for (int i = 0; i < count; ++i) {
        array[i] = made[i];
    }
    for (int i = 0; i < callerCount; ++i) {
        array[count + i] = callerRecords[i];
    }
    array[count + callerCount] = nullptr;
    *out = array;
    return kOk;
}

// Accepts only arrays made by OptionFile_Read. It checks the tag in the word before the array,
// then frees the first count records (the file's) and the block. A null array returns kOk.
uint32_t OptionRecords_Free(STOptionRecord** merged) {
    if (merged == nullptr) {
        return kOk;
    }
    uint64_t* block = reinterpret_cast<uint64_t*>(merged) - 1;
    if (((*block >> 16) & 0xFFFF) != kMergedTag) {
        Log_Warning(OXA_HERE_, kWarnInvalidArg);
        Log_Print(kLogLevelError, "goto _EXIT\n");
        return kErrInvalidArg;
    }
    const int count = static_cast<int>(*block & 0xFFFF);
    for (int i = 0; i < count; ++i) {
        Mem_Free(merged[i]);  // the caller's records behind them are not ours
    }
    Mem_Free(block);
    return kOk;
}

// Picks the property file: modulesb.scd when the manager property name is modulerb.scd (compared
// without case), otherwise modules.scd. Any failure of Fs_GetType falls back to the given name.
// Then updatepath replaces the update directory, and oxa_mmgr's path goes into g_managerPath;
// without that key, g_managerPath keeps its earlier contents.
uint32_t ModuleProperty_Read(const char* engineDir, const char* managerPropertyName, const char** managerPath) {
    const char* preferred = Str_CompareNoCase(managerPropertyName, "modulerb.scd") == 0 ? "modulesb.scd" : "modules.scd";
    (void)Path_Join(g_propertyPath, kPathBufferSize, engineDir, preferred);
    uint64_t type = 0;
    if (Fs_GetType(g_propertyPath, &type) != kOk) {
        (void)Path_Join(g_propertyPath, kPathBufferSize, engineDir, managerPropertyName);
    }
    PropFile* pf = nullptr;
    TrustedFile file;
    uint32_t rc = file.Open(g_propertyPath, "property file");
    if (rc == kOk) {
        rc = Prop_Open(file.Path(), kPropScdFlags, &pf);
    }
    if (rc != kOk) {
        Log_Print(kLogLevelInit, "Can not open property %s\n", g_propertyPath);
        return rc;
    }
    char* value = nullptr;
    if (Prop_GetValue(pf, nullptr, "updatepath", &value) == kOk) {
        rc = UpdatePath_Set(value);
        if (rc != kOk) {
            Log_Print(kLogLevelInit, "Cannot SetUpdatePath to %s\n", value != nullptr ? value : "(null)");
            (void)Prop_Close(pf);
            return kErrInvalidArg;
        }
    }
    // A present but null value is kept as an empty manager path.
    if (Prop_GetValue(pf, "oxa_mmgr", "path", &value) == kOk && !CopyKept(g_managerPath, value != nullptr ? value : "")) {
        Log_Print(kLogLevelInit, "Module path too long in %s\n", g_propertyPath);
        (void)Prop_Close(pf);
        return kErrInvalidArg;
    }
    *managerPath = g_managerPath;
    (void)Prop_Close(pf);
    return kOk;
}

// Joins the pieces with single slashes and optionally appends ".so". An absolute manager path is
// used alone. A non-empty relative one is put under the update directory, and that under engineDir
// unless the update directory is absolute. Example: /opt/e, "update" and "mm" give
// /opt/e/update/mm/oxa_mmgr.so. An empty manager path gives engineDir/oxa_mmgr.so, or a bare
// oxa_mmgr.so when the update directory is absolute.
uint32_t ModulePath_Build(const char* engineDir, const char* baseName, const char* managerPath, bool addSuffix,
                          char** out) {
    const char* managerPart = managerPath != nullptr ? managerPath : "";
    const bool managerEmpty = managerPart[0] == '\0';
    const bool managerAbsolute = managerPart[0] == '/';
    const bool updateAbsolute = g_updateDir[0] == '/';
    const char* pieces[4] = {};
    int n = 0;
    if (managerAbsolute) {
        pieces[n++] = managerPart;
    } else if (updateAbsolute) {
        if (!managerEmpty) {
            pieces[n++] = g_updateDir;
            pieces[n++] = managerPart;
        }
    } else {
        pieces[n++] = engineDir;
        if (!managerEmpty) {
            pieces[n++] = g_updateDir;
            pieces[n++] = managerPart;
        }
    }
    pieces[n++] = baseName;
    const char* suffix = addSuffix ? ".so" : "";
    // Each piece is counted with one byte for a possible slash, plus the suffix and terminator, so
    // the buffer is never short.
    int size = Str_Length(suffix) + 1;
    for (int i = 0; i < n; ++i) {
        size += Str_Length(pieces[i]) + 1;
    }
    auto* name = static_cast<char*>(Mem_Alloc(size));
    if (name == nullptr) {
        Log_Warning(OXA_HERE_, kWarnNoMemory);
        return kErrNoMemory;
    }
    name[0] = '\0';
    int len = 0;
    for (int i = 0; i < n; ++i) {
        // A slash goes only between pieces, and only when the text so far does not already end in
        // one: "/opt/e/" and "update" give "/opt/e/update".
        if (len > 0 && name[len - 1] != '/') {
            name[len++] = '/';
        }
        const int pl = Str_Length(pieces[i]);
        Mem_Copy(name + len, pieces[i], pl);
        len += pl;
    }
    Mem_Copy(name + len, suffix, Str_Length(suffix) + 1);
    *out = name;
    return kOk;
}

// Steps run in order: property file, file name, absolute-path check, open, symbol binding,
// MMInitialize. Each failure after the lock leaves through UnloadAfterFailure, which also destroys
// the mutex. On success the mutex is unlocked but kept for OxaFinalize.
uint32_t ModuleManager_Load(const char* engineDir, uint32_t flags, STOptionRecord** records) {
    if (IsInitialised()) {
        Log_Warning(OXA_HERE_, kWarnAlreadyInit);
        return ERR_OXA_ALREADY_INITIALIZED;
    }
    Log_Print(kLogLevelInit, " init path  = %s\n", engineDir);
    Log_Print(kLogLevelInit, " process id = %d\n", static_cast<int>(::getpid()));
    Log_Print(kLogLevelInit, " thread id  = 0x%08x\n", static_cast<unsigned>(::gettid()));
    Log_Print(kLogLevelInit, "\n");
    // The mutex is created only when none exists. A creation failure returns before any state
    // changes.
    if (g_loaderMutex == nullptr && Mutex_Create(&g_loaderMutex) != kOk) {
        return ERR_OXA_NOT_INITIALIZED;
    }
    (void)Mutex_Lock(g_loaderMutex);

    const char* managerPath = nullptr;
    char* fileName = nullptr;
    if (ModuleProperty_Read(engineDir, OXA_MM_PROPERTY_NAME, &managerPath) != kOk ||
        ModulePath_Build(engineDir, kManagerBaseName, managerPath, true, &fileName) != kOk) {
        UnloadAfterFailure(fileName);
        return ERR_OXA_NOT_INITIALIZED;
    }
    // A relative name would be searched for along the loader's library path.
    if (fileName[0] != '/') {
        Log_Print(kLogLevelInit, "Refusing module %s: not an absolute path\n", fileName);
        Log_Print(kLogLevelInit, "Can not load module %s\n", fileName);
        UnloadAfterFailure(fileName);
        return ERR_OXA_NOT_INITIALIZED;
    }
    if (Dl_OpenTrusted(fileName, "module", &g_module) != kOk) {
        Log_Print(kLogLevelInit, "Can not load module %s\n", fileName);
        UnloadAfterFailure(fileName);
        return ERR_OXA_NOT_INITIALIZED;
    }
    for (const Binding& b : kBindings) {
        if (Dl_Symbol(g_module, b.name, b.target) != kOk) {
            // Only a missing MMFinalize gets its own message; every missing symbol ends the load
            // the same way.
            if (b.target == reinterpret_cast<void**>(&g_mmFinalize)) {
                Log_Print(kLogLevelInit, "cannot load symbol from a module\n");
            }
            Log_Warning(OXA_HERE_, kWarnNotInit);
            UnloadAfterFailure(fileName);
            return ERR_OXA_NOT_INITIALIZED;
        }
    }
    // MMInitialize receives the records (merged or the caller's) and the import table. Any
    // non-zero answer unloads the module again.
    if (g_mmInitialize(engineDir, OXA_MM_PROPERTY_NAME, flags, records, g_importTable) != 0) {
        UnloadAfterFailure(fileName);
        return ERR_OXA_NOT_INITIALIZED;
    }
    (void)Mutex_Unlock(g_loaderMutex);
    g_initialised.store(1, std::memory_order_release);
    Mem_Free(fileName);
    return 0;
}

// Writes a blank line, a timestamped heading, or a ##### heading when local time fails. While a
// module is loaded, it adds the engine date and version from the public forwarders. struct tm
// counts years from 1900 and months from 0, hence the corrections.
void Log_SessionHeader(const char* text) {
    Log_Print(kLogLevelInit, "\n");
    const time_t now = time(nullptr);
    struct tm tmv {};
    if (localtime_r(&now, &tmv) != nullptr) {
        Log_Print(kLogLevelInit, "[%04d/%02d/%02d %02d:%02d:%02d] %s\n", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, text);
    } else {
        Log_Print(kLogLevelInit, "#####  %s\n", text);
    }
    if (IsInitialised()) {
        STEngineDate date{};
        if (OxaGetDate(nullptr, &date) == 0) {
            Log_Print(kLogLevelInit, "Engine Date   : %04d.%02d.%02d.%02d\n", date.year, date.month, date.day,
                      date.number);
        }
        STEngineVersion version{};
        if (OxaGetVersion(nullptr, &version) == 0) {
            Log_Print(kLogLevelInit, "Engine Version: %d.%d.%d.%d (build %d)\n", version.w3, version.w2, version.w1,
                      version.w0, static_cast<int>(version.build));
        }
    }
    Log_Print(kLogLevelInit, "\n");
    Log_Print(kLogLevelInit, "\n");
}

namespace {

// Finalises and unloads a module manager whose initialisation went through
// but whose first option call failed, so that the next OxaInitializeA
// starts from an unloaded library.
void UndoLoadedModule() {
    // Unlike UnloadAfterFailure, this calls MMFinalize, since MMInitialize succeeded. It does not
    // unlock the mutex, which ModuleManager_Load has already unlocked.
    if (g_mmFinalize != nullptr) {
        (void)g_mmFinalize(g_importTable);
    }
    if (g_module != nullptr) {
        (void)Dl_Close(g_module);
        g_module = nullptr;
    }
    ClearEntryPoints();
    (void)Mutex_Destroy(g_loaderMutex);
    g_loaderMutex = nullptr;
}

// The option file is read and its log mode applied before the Start banner, so the banner goes to
// the chosen sink. The init log is opened only for that banner. A null engineDir is refused after
// the banner; merged is null then, because OptionFile_Read returns early for it.
TResult Initialize(const char* engineDir, uint32_t flags, STOptionRecord** records, const char* name,
                   uint32_t unicodeCallbacks) {
    STOptionRecord** merged = nullptr;
    (void)OptionFile_Read(engineDir, records, &merged);
    // Merged records replace the caller's only when the file produced some.
    if (merged != nullptr) {
        records = merged;
    }
    if (const STOptionRecord* mode = OptionRecord_Find(records, OXA_RECORD_INITLOG); mode != nullptr) {
        // The INITLOG record's number is passed as the sink argument, cast to a pointer.
        Log_SetSink(kLogRestoreDefault | kLogLevelInit, reinterpret_cast<void*>(static_cast<intptr_t>(mode->value)));
    }
    char banner[64];
    (void)Log_OpenInitLog();  // a log that cannot be opened only loses lines
    (void)Fmt_Print(banner, sizeof banner, "----- %s Start -----", name);
    Log_SessionHeader(banner);
    Log_CloseInitLog(0);
    if (engineDir == nullptr) {
        Log_Warning(OXA_HERE_, kWarnInvalidParam);
        return ERR_OXA_INVALID_PARAM;
    }
    if (IsInitialised()) {
        Log_Warning(OXA_HERE_, kWarnAlreadyInit);
        (void)OptionRecords_Free(merged);
        return ERR_OXA_ALREADY_INITIALIZED;
    }
    TResult rc = ModuleManager_Load(engineDir, flags, records);
    // The Unicode choice is set only when the module exposes the option-bit slot. OxaInitializeA
    // passes 0 and OxaInitializeW passes 1.
    if (rc == 0 && g_slots[OXA_SLOT_SetOptionBit] != nullptr) {
        // Callbacks of the process-wide option set carry narrow (A) or wide (W) texts.
        const TResult bit = reinterpret_cast<Oxa_SetOptionBit_Fn>(g_slots[OXA_SLOT_SetOptionBit])(
            nullptr, OPTION_BIT_CALLBACK_UNICODE, unicodeCallbacks);
        if (bit != 0) {
            rc = bit;
            g_initialised.store(0, std::memory_order_release);
            // A failed option bit undoes the whole load, so the call reports failure with nothing
            // left loaded.
            UndoLoadedModule();
        }
    }
    if (rc == 0) {
        g_initialised.store(1, std::memory_order_release);
        Log_Print(kLogLevelInit, "%s() success...\n", name);
    } else {
        g_initialised.store(0, std::memory_order_release);
        Log_Print(kLogLevelInit, "%s() failure...(%d)\n", name, static_cast<int>(rc));
    }
    (void)OptionRecords_Free(merged);
    (void)Fmt_Print(banner, sizeof banner, "----- %s End -----", name);
    Log_SessionHeader(banner);
    return rc;
}

}  // namespace

}  // namespace oxa

// Each forwarder starts with this guard, so the bound pointers are called only while the flag says
// a load succeeded.
#define OXA_FRAME_()                          \
    if (!IsInitialised()) {                   \
        Log_Warning(OXA_HERE_, kWarnNotInit); \
        return ERR_OXA_NOT_INITIALIZED;       \
    }

extern "C" {

TResult OxaInitializeA(const char* engineDir, uint32_t flags, STOptionRecord** records) {
    return Initialize(engineDir, flags, records, "OxaInitializeA", 0);
}

TResult OxaInitializeW(const wchar_t* engineDir, uint32_t flags, STOptionRecord** records) {
    char* narrow = nullptr;
    if (engineDir != nullptr) {
        // wcstombs with a null destination returns the converted length without the terminator, or
        // -1 when a character has no multibyte form in the current locale.
        const size_t need = std::wcstombs(nullptr, engineDir, 0);
        if (need != static_cast<size_t>(-1)) {
            // The extra byte is for the terminator, which the second call writes because its limit
            // counts it.
            narrow = static_cast<char*>(std::malloc(need + 1));
            if (narrow != nullptr && std::wcstombs(narrow, engineDir, need + 1) == static_cast<size_t>(-1)) {
                std::free(narrow);
                narrow = nullptr;
            }
        }
        if (narrow == nullptr) {
            // An unconvertible directory is no directory at all.
            Log_Warning(OXA_HERE_, kWarnInvalidParam);
            return ERR_OXA_INVALID_PARAM;
        }
    }
    // A null wide directory passes through as a null narrow one, so Initialize reports it the
    // usual way.
    const TResult rc = Initialize(narrow, flags, records, "OxaInitializeW", 1);
    std::free(narrow);
    return rc;
}

// Returns MMFinalize's answer, but the module is closed and all state cleared regardless, so a
// later initialise starts from nothing loaded.
TResult OxaFinalize(void) {
    OXA_FRAME_()
    Log_SessionHeader("----- OxaFinalize Start -----");
    const TResult rc = g_mmFinalize != nullptr ? g_mmFinalize(g_importTable) : 0;
    if (g_module != nullptr) {
        (void)Dl_Close(g_module);  // unloaded whatever MMFinalize answered
    }
    g_initialised.store(0, std::memory_order_release);
    g_module = nullptr;
    ClearEntryPoints();
    if (g_loaderMutex != nullptr) {
        (void)Mutex_Destroy(g_loaderMutex);
        g_loaderMutex = nullptr;
    }
    Log_SessionHeader("----- OxaFinalize End -----");
    return rc;
}

TResult OxaGetVersion(void* reserved, STEngineVersion* out) {
    OXA_FRAME_()
    return g_mmGetVersion(reserved, out);
}

TResult OxaGetDate(void* reserved, STEngineDate* out) {
    OXA_FRAME_()
    return g_mmGetDate(reserved, out);
}

TResult OxaInitThread(void) {
    OXA_FRAME_()
    return g_mmInitThread(g_importTable);
}

TResult OxaFiniThread(void) {
    OXA_FRAME_()
    return g_mmFiniThread(g_importTable);
}

// A null middle argument goes to MMUpdateModules. A non-zero result is logged between the two
// banners and returned.
TResult OxaUpdate(uint32_t a, void* b) {
    OXA_FRAME_()
    Log_SessionHeader("----- OxaUpdate Start -----");
    const TResult rc = g_mmUpdateModules(a, nullptr, b);
    if (rc != 0) {
        Log_Print(kLogLevelInit, "OxaUpdate() Fail (%d)\n", static_cast<int>(rc));
    }
    Log_SessionHeader("----- OxaUpdate End -----");
    return rc;
}

}  // extern "C"
