#pragma once
// librpm found through the loader cache and bound at run time, so the report tool runs
// on machines without it. Every failure throws.

#include <cstddef>
#include <cstdint>

#include "report/base/dll.h"
#include "report/base/object.h"

enum : int32_t {
    XEL_E_RPM_NOT_FOUND = 2624,
    XEL_E_RPM_LOAD = 2625,
    XEL_E_RPM_SYMBOL = 2626,
    XEL_E_RPM_CONFIG = 2627,
    XEL_E_RPM_TS_EXISTS = 2628,
    XEL_E_RPM_NO_TS = 2629,
    XEL_E_RPM_TS_CREATE = 2630,
    XEL_E_RPM_ITER_STARTED = 2631,
    XEL_E_RPM_ITER_NOT_STARTED = 2632,
    XEL_E_RPM_ITER_INIT = 2633,
    XEL_E_RPM_NO_HEADER = 2634,
};

class CXelRpm : public CXelDll {
public:
    using ReadConfigFiles = int (*)(const char*, const char*);
    using TsCreate = void* (*)();
    using TsFree = void* (*)(void*);
    using TsInitIterator = void* (*)(void*, int, const void*, size_t);
    using NextIterator = void* (*)(void*);
    using FreeIterator = void* (*)(void*);
    using HeaderGetEntry = int (*)(void*, int32_t, int32_t*, void*, int32_t*);
    using HeaderGetString = const char* (*)(void*, int32_t);

    // Finds librpm with "ldconfig -p" and loads it from the absolute path the loader
    // cache names, when that file and its folder are root-owned and writable by root
    // alone; nothing when already loaded.
    void Load();
    // Loads the library at the given path (also how tests plug in a stand-in).
    void LoadFrom(const char* path, bool oldName = false);
    bool IsReady() const { return m_bReady; }

    ReadConfigFiles m_pReadConfigFiles = nullptr;
    TsCreate m_pTsCreate = nullptr;
    TsFree m_pTsFree = nullptr;
    TsInitIterator m_pTsInitIterator = nullptr;
    NextIterator m_pNextIterator = nullptr;
    FreeIterator m_pFreeIterator = nullptr;
    HeaderGetEntry m_pHeaderGetEntry = nullptr;
    HeaderGetString m_pHeaderGetString = nullptr;

private:
    bool m_bReady = false;
};

// True for an absolute path whose file (links resolved) and folder belong to root and
// are not group- or world-writable.
bool IsRootOnlyFile(const char* path);

class CXelRpmts : public CXelObject {
public:
    // The loader defaults to the system object's.
    explicit CXelRpmts(CXelRpm* rpm = nullptr) : m_pRpm(rpm) {}
    CXelRpmts(const CXelRpmts&) = delete;
    CXelRpmts& operator=(const CXelRpmts&) = delete;
    ~CXelRpmts() override;
    void Create();
    void* Get() const { return m_hTs; }
    CXelRpm& Rpm() const;

private:
    CXelRpm* m_pRpm;
    void* m_hTs = nullptr;
};

class CXelRpmdbIterator : public CXelObject {
public:
    CXelRpmdbIterator() = default;
    CXelRpmdbIterator(const CXelRpmdbIterator&) = delete;
    CXelRpmdbIterator& operator=(const CXelRpmdbIterator&) = delete;
    ~CXelRpmdbIterator() override;
    void Init(CXelRpmts& ts, int tag);
    bool Next();
    int GetString(int32_t tag, const char** text);

private:
    CXelRpm* m_pRpm = nullptr;
    void* m_hIter = nullptr;
    void* m_hHeader = nullptr;
};
