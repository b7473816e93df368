/*
 * Binds librpm at run time and reads its package database. Load finds the library's absolute path
 * in the loader cache and checks that root alone can change it. LoadFrom then opens it, binds the
 * needed functions and reads the rpm configuration, and only then marks the loader ready.
 * CXelRpmts creates a transaction set through its loader, which is the system object's unless one
 * is given. CXelRpmdbIterator is started on a created set and steps through headers, so the call
 * order is Create, Init, Next, then GetString; each destructor frees its handle through the same
 * loader.
 */
#include "report/base/rpm.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "report/base/error.h"
#include "report/base/run_command.h"
#include "report/base/string8.h"
#include "report/base/system.h"

namespace {
constexpr int kLoadFlags = RTLD_LAZY | RTLD_NODELETE;  // librpm is never unloaded while we run
}

void CXelRpm::Load() {
    if (m_bReady) return;
    CXelString8 line;
    bool oldName = false;
    // The current library name is looked up first; the older "librpm-" naming is tried only when
    // that finds nothing, and oldName records which one matched.
    uint32_t rc = XelSystemRun("ldconfig -p | grep librpm.so", &line, 0xC0020000, nullptr, nullptr);
    if (rc != 0 || line.IsEmpty()) {
        rc = XelSystemRun("ldconfig -p | grep librpm-", &line, 0xC0020000, nullptr, nullptr);
        if (rc != 0 || line.IsEmpty()) XelThrow(XEL_E_RPM_NOT_FOUND, rc, nullptr);
        oldName = true;
    }
    // The cache line is "\tlibrpm.so.N (libc6,x86-64) => /path/librpm.so.N": the library is
    // loaded by the absolute path the cache names, never by bare name through the search
    // path, and only when root alone can change it.
    line.TrimRightChar('\n');
    int64_t arrow = line.Find('>');
    // The path is taken only after a "=>" pair: for the cache line in the comment above, the trims
    // leave "/path/librpm.so.N". A line without "=>" leaves the path empty, which throws below.
    CXelString8 path = arrow > 0 && line[arrow - 1] == '=' ? line.Mid(arrow + 1) : CXelString8();
    path.TrimLeftChars(" \t");
    path.TrimRightChars(" \t");
    if (path.IsEmpty() || path[0] != '/') XelThrow(XEL_E_RPM_NOT_FOUND, 0, line.c_str());
    if (!IsRootOnlyFile(path.c_str())) XelThrow(XEL_E_RPM_LOAD, EPERM, path.c_str());
    LoadFrom(path.c_str(), oldName);
}

bool IsRootOnlyFile(const char* path) {
    char resolved[PATH_MAX];
    // Links are resolved first, so the checks below apply to the file that is actually loaded
    // rather than to a link naming it.
    if (path == nullptr || path[0] != '/' || realpath(path, resolved) == nullptr) return false;
    struct stat st {};
    if (stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
    // Cutting at the last slash gives the folder; for "/x" the slash is the first byte, so the
    // folder is kept as "/" instead of becoming empty.
    char* slash = strrchr(resolved, '/');
    if (slash == resolved) slash[1] = '\0';
    else *slash = '\0';
    return stat(resolved, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

void CXelRpm::LoadFrom(const char* path, bool oldName) {
    if (m_bReady) return;
    if (!CXelDll::Load(path, kLoadFlags)) {
        CXelString8 why;
        GetErrorText(why);
        XelThrow(XEL_E_RPM_LOAD, 0, why.c_str());
    }
    m_pReadConfigFiles = reinterpret_cast<ReadConfigFiles>(GetProcAddress("rpmReadConfigFiles"));
    m_pTsCreate = reinterpret_cast<TsCreate>(GetProcAddress("rpmtsCreate"));
    m_pTsFree = reinterpret_cast<TsFree>(GetProcAddress("rpmtsFree"));
    m_pTsInitIterator = reinterpret_cast<TsInitIterator>(GetProcAddress("rpmtsInitIterator"));
    m_pNextIterator = reinterpret_cast<NextIterator>(GetProcAddress("rpmdbNextIterator"));
    m_pFreeIterator = reinterpret_cast<FreeIterator>(GetProcAddress("rpmdbFreeIterator"));
    m_pHeaderGetEntry = reinterpret_cast<HeaderGetEntry>(GetProcAddress("headerGetEntry"));
    m_pHeaderGetString = reinterpret_cast<HeaderGetString>(GetProcAddress("headerGetString"));
    (void)oldName;
    // Headers are only read through an exported function: the old in-header function
    // table is never called, whatever the library's name.
    if (m_pReadConfigFiles == nullptr || m_pTsCreate == nullptr || m_pTsFree == nullptr ||
        m_pTsInitIterator == nullptr || m_pNextIterator == nullptr || m_pFreeIterator == nullptr ||
        (m_pHeaderGetString == nullptr && m_pHeaderGetEntry == nullptr)) {
        // m_bReady is still false after a failure, so a later LoadFrom is not skipped and starts
        // from an unloaded library.
        Unload();
        XelThrow(XEL_E_RPM_SYMBOL, 0, nullptr);
    }
    // Null arguments let librpm read its default configuration files.
    int rc = m_pReadConfigFiles(nullptr, nullptr);
    if (rc != 0) {
        Unload();
        XelThrow(XEL_E_RPM_CONFIG, static_cast<uint32_t>(rc), nullptr);
    }
    m_bReady = true;
}

// Every call on a transaction set, including the free in the destructor, goes through this one
// loader, so the handle is always released by the library that made it.
CXelRpm& CXelRpmts::Rpm() const { return m_pRpm != nullptr ? *m_pRpm : CXelSystem::GetInstance().GetRpm(); }

CXelRpmts::~CXelRpmts() {
    if (m_hTs != nullptr) Rpm().m_pTsFree(m_hTs);
}

void CXelRpmts::Create() {
    if (m_hTs != nullptr) XelThrow(XEL_E_RPM_TS_EXISTS, 0, nullptr);
    CXelRpm& rpm = Rpm();
    // Load comes before the call so that m_pTsCreate is bound; on a loaded library it returns at
    // once.
    rpm.Load();
    m_hTs = rpm.m_pTsCreate();
    if (m_hTs == nullptr) XelThrow(XEL_E_RPM_TS_CREATE, 0, nullptr);
}

CXelRpmdbIterator::~CXelRpmdbIterator() {
    if (m_hIter != nullptr) m_pRpm->m_pFreeIterator(m_hIter);
}

void CXelRpmdbIterator::Init(CXelRpmts& ts, int tag) {
    if (m_hIter != nullptr) XelThrow(XEL_E_RPM_ITER_STARTED, 0, nullptr);
    if (ts.Get() == nullptr) XelThrow(XEL_E_RPM_NO_TS, 0, nullptr);
    // The loader is kept from the transaction set so that Next, GetString and the destructor call
    // the library that made the iterator.
    m_pRpm = &ts.Rpm();
    m_hIter = m_pRpm->m_pTsInitIterator(ts.Get(), tag, nullptr, 0);
    if (m_hIter == nullptr) XelThrow(XEL_E_RPM_ITER_INIT, 0, nullptr);
}

bool CXelRpmdbIterator::Next() {
    if (m_hIter == nullptr) XelThrow(XEL_E_RPM_ITER_NOT_STARTED, 0, nullptr);
    // Each call replaces the current header; after the last record it is null, so a later
    // GetString throws.
    m_hHeader = m_pRpm->m_pNextIterator(m_hIter);
    return m_hHeader != nullptr;
}

int CXelRpmdbIterator::GetString(int32_t tag, const char** text) {
    if (m_hHeader == nullptr) XelThrow(XEL_E_RPM_NO_HEADER, 0, nullptr);
    // headerGetString is preferred when exported and is always reported as found (1); otherwise
    // headerGetEntry fills text, its type and count outputs are not asked for, and its result is
    // returned.
    if (m_pRpm->m_pHeaderGetString != nullptr) {
        *text = m_pRpm->m_pHeaderGetString(m_hHeader, tag);
        return 1;
    }
    return m_pRpm->m_pHeaderGetEntry(m_hHeader, tag, nullptr, text, nullptr);
}
