#pragma once
// Collector classes over folders: Files (one folder's entries, optionally with one
// child class per subfolder), the group form of Files (one listing per installed
// product's folder) and the plain Group class.

#include <sys/types.h>

#include <cstdint>

#include "report/base/string8.h"
#include "report/collector/xel_class.h"

enum : int32_t {
    XEL_E_FILES_START = 103,
    XEL_E_FILES_BROKEN = 104,
    XEL_E_FILES_STAT = 105,
    XEL_E_FILES_NO_PATH = 2080,
    XEL_E_FILES_TOO_MANY = 2086,
};

// Attribute id of "path" and the Files flag bits.
enum : uint32_t {
    XEL_ATTR_FILES_PATH = 0x8001,
    XEL_FILES_INCLUDE_SUBDIRECTORY = 0x80000000,
    XEL_FILES_NAME_LAST_PART = 0x40000000,
    XEL_FILES_FOR_SUBFOLDER = 0x20000000,
};

// Folders holding more entries than this are refused by the Files listing.
constexpr int32_t kXelFilesMaxEntries = 5000;

// The ten-character permissions text of a long directory listing ("drwxr-xr-x").
CXelString8 XelPermissionsText(mode_t mode);

class CXelFilesClassImpl : public CXelClassImpl {
public:
    CXelString8 m_path;
};

class CXelFilesClass : public CXelClass {
public:
    CXelFilesClass(CXelContext* context, const XelClassRow* row);
    void SetAttribute(uint32_t id, uintptr_t value) override;
    void OnAttributesApplied() override;
    void GetName(int kind, CXelString8& out) override;
    uint32_t ParseFlagKeyword(const char* text) override;
    const XelAttributeRow* FindAttribute(const char* name) override;
    void Validate(XelErrorInfo& error) override;
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);

    const CXelString8& GetPath() const;
};

class CXelFilesGroupClass : public CXelClass {
public:
    CXelFilesGroupClass(CXelContext* context, const XelClassRow* row);
    void Validate(XelErrorInfo& error) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

class CXelGroupClass : public CXelClass {
public:
    CXelGroupClass(CXelContext* context, const XelClassRow* row);
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};
