#pragma once
// The maker's products that may be installed beside this system: detection (install
// folder, version, display name), the lookup by word, and the switching of their
// debug logs (-debuglog, -debuglog!).

#include <cstdint>
#include <string>

#include "report/base/object.h"
#include "report/base/string8.h"

enum : int32_t {
    XEL_E_PRODUCT_WORD = 1290,
    XEL_E_PRODUCT_NO_BASE = 1291,
    XEL_E_INSTALL_PATH = 1292,
    XEL_E_DEBUGLOG_PATH = 2560,
    XEL_E_DEBUGLOG_INDEX = 2561,
    XEL_E_DEBUGLOG_NO_ENGINE = 2562,
    XEL_E_DEBUGLOG_VALUE = 2563,
    XEL_E_DEBUGLOG_DELETE = 2564,
    XEL_E_DEBUGLOG_ENABLE = 2565,
    XEL_E_DEBUGLOG_DISABLE = 2566,
};

enum : int32_t {
    XEL_PRODUCT_COUNT = 12,
    XEL_PRODUCT_ZOR = 3,
    XEL_PRODUCT_RECOMM = 4,
    XEL_PRODUCT_QLIM = 5,
    XEL_PRODUCT_SELF = 9,
    XEL_PRODUCT_NET = 10,
    XEL_PRODUCT_SS = 11,
    XEL_PRODUCT_ENGINE = 14,
};

// Record flags.
enum : uint32_t { XEL_PRODUCT_HAS_ENGINE = 1, XEL_PRODUCT_HAS_DRIVER = 2 };

// Engine files of an install folder.
extern const char kXelEngineCoreLibrary[];
extern const char kXelEngineDebugFile[];
// The Zor client's agent program under its "bin" folder.
extern const char kXelZorAgent[];

struct XelProductRow {
    int32_t index;
    const char* displayName;  // null: chosen at detection
    const char* shortName;
    bool (*detect)(CXelString8& installPath, CXelString8& version, int32_t index);
};

struct XelProductInfo {
    uint32_t flags = 0;
    CXelString8 displayName;
    CXelString8 installPath;
    CXelString8 version;
    const XelProductRow* row = nullptr;
};

const XelProductRow* XelGetProductTable();

// The fixed system paths the detection reads (/etc/..., /opt/...) take the collector
// sources' root prefix (linux_collector.h), which tests point at a fixture tree.
// The home folder the Zor client detection looks in; empty: the effective user's
// folder from the password database.
void XelSetProductHome(const char* home);

class CXelProductsImpl;

class CXelProducts : public CXelObject {
public:
    CXelProducts();
    CXelProducts(const CXelProducts&) = delete;
    CXelProducts& operator=(const CXelProducts&) = delete;
    ~CXelProducts() override;

    // Forgets every record and detects again.
    void DetectProducts();
    const XelProductInfo* GetProduct(int32_t index) const;
    // The next record at or after the cursor, which moves past it; null at the end.
    const XelProductInfo* NextProduct(int32_t& cursor) const;
    bool GetInstallPath(int32_t index, CXelString8& out) const;
    bool HasAggregateFlag(uint32_t bits) const;
    // Row index of a display or short name, 14 for the engine, -1 for none.
    int32_t FindProductIndex(const char* word) const;
    bool IsDebugLogOn(int32_t index) const;
    void SetDebugLog(int32_t index, uint32_t disable) const;
    // With a word: that product; without: every product and then the engine, skipping
    // those that have no switchable debug log.
    void SwitchDebugLog(const char* word, bool enable) const;

private:
    CXelProductsImpl* m_pImpl;
};

// The home folder of the effective user from the password database (or the folder a
// test set with XelSetProductHome); empty when there is none.
CXelString8 XelUserHomeFolder();
// The value of the first "name = value" line of a file; empty when missing.
CXelString8 XelReadConfigKey(const char* path, const char* name);

// Why the install configuration of row index (9, 10 or 11) names no folder
// the product can be found in: empty when it names one, and when it names
// none (the product is not installed); otherwise the configuration's path,
// "InstallPath" and what is wrong with the value (empty, relative, not a
// folder). Every file of a product is read, written or run below that
// folder: a relative one would be taken from the working folder. Such a
// product is not detected.
std::string XelInstallPathProblem(int32_t index);

// The process-wide products, detected on first use.
CXelProducts& XelProducts();
// Feeds the Products class from XelProducts().
void XelInstallProductSource();
