#pragma once
// Collector classes that describe the machine as a whole: Summary (operating system,
// machine, time zone, account, memory), the System group with its Samba shares, and
// Products (the products the context detected).

#include <cstdint>
#include <string>
#include <vector>

#include "report/base/string8.h"
#include "report/collector/xel_class.h"

enum : int32_t {
    XEL_E_SUM_ACCOUNT = 1,
    XEL_E_SUM_NOT_AVAILABLE = 12,
    XEL_E_SUM_COMMAND = 16,
    XEL_E_SUM_INSTALL_DATE_UNSUPPORTED = 19,
    XEL_E_SUM_INSTALL_DATE_TEXT = 2272,
};

// The tool version written into a saved report.
extern const char kXelToolVersion[];

// "(UTC)" or "(UTC+05:30)" for an offset east of UTC in seconds; the sign is kept for
// offsets under an hour west of UTC ("(UTC-00:30)").
CXelString8 FormatUtcOffsetText(int64_t offsetSeconds);

class CXelLinuxSummaryClass : public CXelClass {
public:
    CXelLinuxSummaryClass(CXelContext* context, const XelClassRow* row);
    void OnInitProperties() override;
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

// A group without data of its own.
class CXelLinuxSystemClass : public CXelClass {
public:
    CXelLinuxSystemClass(CXelContext* context, const XelClassRow* row);
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

// One share of the Samba configuration as the Shares class sees it.
struct XelSambaShare {
    std::string name;
    // Parameters of interest in the order met, first value per parameter name.
    std::vector<std::pair<std::string, std::string>> parameters;
};

// Reads the shares of a Samba configuration text: the section names in file order and,
// for each, the parameter names of its line range(s) with the value of each name's first
// "name = value" line (names matched without regard to case).
std::vector<XelSambaShare> ParseSambaShares(const std::string& text);

class CXelLinuxSharesClass : public CXelClass {
public:
    CXelLinuxSharesClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
    // The configuration read; "/etc/samba/smb.conf" unless a test points elsewhere.
    static void SetConfigPath(const char* path);
};

// A product found by the context's product detection.
struct XelDetectedProduct {
    CXelString8 displayName;
    CXelString8 version;
    CXelString8 installFolder;
};

// Fills the context's detected products in their order; installed by the product
// detection. Without one the Products class has no rows.
using XelProductSource = void (*)(CXelContext* context, std::vector<XelDetectedProduct>& out);
void XelSetProductSource(XelProductSource source);

class CXelProductsClass : public CXelClass {
public:
    CXelProductsClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};
