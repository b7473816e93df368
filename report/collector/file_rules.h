#pragma once
// File rules: which folders, files and command outputs of the installed products and
// of the operating system go into a saved report, and the gathering step that turns
// them into entries of the file-gathering list.

#include <cstdint>

#include "report/base/string8.h"

class CXelContext;
class CXelFileToCompressArray;
class CXelProducts;
struct XelProductInfo;

enum : int32_t { XEL_E_RULE_NO_PRODUCT = 1291 };

struct XelFileRule {
    uint32_t flags;
    const char* first;   // folder (or command)
    const char* second;  // '|'-separated wildcards (or output name)
};

// Rule flag bits.
enum : uint32_t {
    XEL_RULE_BASE_MASK = 0x000000FF,
    XEL_RULE_BASE_INSTALL = 0x01,
    XEL_RULE_BASE_HOME = 0x80,
    XEL_RULE_CONFIG_1 = 0x00000100,
    XEL_RULE_CONFIG_5 = 0x00000200,
    XEL_RULE_CONFIG_2 = 0x00000400,
    XEL_RULE_FEDORA = 0x00010000,
    XEL_RULE_DEBIAN = 0x00020000,
    XEL_RULE_SUSE = 0x00040000,
    XEL_RULE_FAMILY_MASK = 0x000F0000,
    XEL_RULE_GROUP_MASK = 0x00700000,
    XEL_RULE_KEEP_EMPTY = 0x00800000,
    XEL_RULE_LAST_PART = 0x01000000,
    XEL_RULE_ROTATED = 0x02000000,
    XEL_RULE_PRODUCT_INFO_EX = 0x04000000,
    XEL_RULE_COMMAND = 0x08000000,
    XEL_RULE_SUBFOLDERS = 0x10000000,
    XEL_RULE_EXCLUDE = 0x20000000,
};

// The rules of a product row (0-11), or of the system (13); count out.
const XelFileRule* XelGetFileRules(int32_t row, int32_t* count);

// Everything a gathering step needs: the list, the work folder that command outputs
// and unpacked files go to, options 1 and 5 of the context, and the products.
struct XelGatherTarget {
    CXelFileToCompressArray* list;
    CXelString8 workFolder;
    uint32_t option1;
    uint32_t items;
    const CXelProducts* products;
};

bool RuleApplies(uint32_t flags, uint32_t configuration, uint32_t option1);
// Without rules the product's row rules are used.
void ApplyFileRules(const XelGatherTarget& target, uint32_t configuration, const XelProductInfo* product,
                    const XelFileRule* rules, int32_t count);
void RunCommandRule(const XelGatherTarget& target, const char* command, const char* outputName, uint32_t flags);
void RunIptablesRule(const XelGatherTarget& target, uint32_t configuration);
void ApplySpecialProductRules(const XelGatherTarget& target);
// The gathering step of a save: system rules with the systemInfo item, product rules
// with the productInfo item in configurations 1 and 5.
void GatherFiles(const XelGatherTarget& target);
