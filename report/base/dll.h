#pragma once
// A shared library loaded at run time, for optional libraries that may be missing.

#include "report/base/object.h"

class CXelString8;

class CXelDll : public CXelObject {
public:
    CXelDll() = default;
    CXelDll(const CXelDll&) = delete;
    CXelDll& operator=(const CXelDll&) = delete;
    ~CXelDll() override;

    // Unloads first; true when the loader returned a handle.
    bool Load(const char* path, int flags);
    void* GetProcAddress(const char* name) const;
    // The loader's last error text; read it right after a failure.
    static void GetErrorText(CXelString8& out);
    void Unload();
    bool IsLoaded() const { return m_hLib != nullptr; }

private:
    void* m_hLib = nullptr;
    bool m_bLoaded = false;
};
