#pragma once
// Start-up steps of q8mdd that record the machine and the product: the
// system-information rows and the one-time registration with the maker's
// product-inventory library.

#include <map>
#include <string>

class CDBAccess;
class CSystemInfo;

// Version codes (major × 65536 + minor × 256 + patch) from which the kernel
// and the C library support fanotify and inotify.
constexpr unsigned int FANOTIFY_MIN_KERNEL_CODE = 132645;  // 2.6.37
constexpr unsigned int FANOTIFY_MIN_GLIBC_CODE = 134400;   // 2.13.0
constexpr unsigned int INOTIFY_MIN_KERNEL_CODE = 132621;   // 2.6.13
constexpr unsigned int INOTIFY_MIN_GLIBC_CODE = 132096;    // 2.4.0

// Name of the info_ex row that says the product is registered.
constexpr const char* TVNPROD_REGISTERED_NAME = "tvnprod_register_product";
// The inventory library, relative to the install folder.
constexpr const char* TVNPROD_LIBRARY_RELATIVE_PATH = "/lib/libtvnprod.so";

// Probes the system and fills the thirteen system_info rows; 0, or -1 (logged)
// when the probe fails.
int BuildSystemInfoRows(const CSystemInfo& sysInfo, std::map<std::string, std::string>& mapRows);

// Probes the system and replaces the system_info rows; 0, or -1 on any failure
// (then no row is written).
int SetSystemInfo(CSystemInfo* pSysInfo, CDBAccess* pDBAccess);
// The same with the process-wide probe and database.
int SetSystemInfo();

// True when the configured product name starts with "Q8_MERIDEL": only that
// edition registers with the inventory.
bool IsMeridelProduct(const char* szProductName);

// Registers the product once: skipped when info_ex says it is registered;
// otherwise loads InstallPath/lib/libtvnprod.so, registers product 129 with
// "Version(Build N)" and the install path, and records the registration.
// 0, or the failing call's code (logged).
int RegisterQ8ProductToTvnprod(CDBAccess* pDBAccess, const std::string& strVersion, const std::string& strBuild,
                               const std::string& strInstallPath);
// The same with the process-wide database and configuration.
int RegisterQ8ProductToTvnprod();
