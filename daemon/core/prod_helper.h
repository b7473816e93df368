#pragma once
// Client of the maker's product-inventory library "libtvnprod.so": loads it
// at run time, opens a registration token for one product and registers it,
// and reads the library's product and process lists.

#include "daemon/core/tvnprod_abi.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Result codes of CProdHelper; any other non-zero value is the library's own.
constexpr int PRODHELPER_ERR_LOAD = 0x4000;          // library not loaded (loader text given)
constexpr int PRODHELPER_ERR_NO_TOKEN = 0x4500;      // no registration token
constexpr int PRODHELPER_ERR_NO_ENTRY = 0x4501;      // an entry point is missing
constexpr int PRODHELPER_ERR_NO_OPTIONS = 0x4502;    // no options handle
constexpr int PRODHELPER_ERR_SET_CODE = 0x4503;      // setting the product code failed
constexpr int PRODHELPER_ERR_SET_NAME = 0x4504;      // setting the product name failed
constexpr int PRODHELPER_ERR_OPEN_TOKEN = 0x4505;    // opening the token failed
constexpr int PRODHELPER_ERR_NO_NAME = 0x4506;       // the product code has no name
constexpr int PRODHELPER_ERR_TOO_LARGE = 0x4507;     // the library announced an answer beyond the bound
constexpr int PRODHELPER_ERR_JSON_PARSE = 0x3001;    // the library's JSON text does not parse
constexpr int PRODHELPER_ERR_JSON_NOT_OBJECT = 0x3002;

// Product code of this product in the inventory.
constexpr int PRODUCT_CODE_Q8_MERIDEL = 129;

// Largest list answer the client accepts from the library.
constexpr uint64_t PRODHELPER_MAX_ANSWER = 16u * 1024 * 1024;

class CProdHelper {
public:
    // strLibraryPath names the library file; it is loaded only when absolute,
    // so a process running as root never picks a library up from the search
    // path, and only when the process may trust it (common/trusted_file.h:
    // the rule of the engine's files), loaded through the descriptor it was
    // checked by.
    explicit CProdHelper(std::string strLibraryPath);
    ~CProdHelper();
    CProdHelper(const CProdHelper&) = delete;
    CProdHelper& operator=(const CProdHelper&) = delete;

    // Loads the library and opens a registration token for nProductCode.
    // 0 also when the library hands out no interface (no token then). A
    // library that is missing, refused ("Refusing <path>: <reason>" in
    // strError) or that the loader fails on: PRODHELPER_ERR_LOAD.
    int Init(int nProductCode, std::string& strError);
    int RegisterProduct(const std::string& strVersion, const std::string& strInstallPath);
    static std::string GetProductName(int nProductCode);
    int SubmitProgramFiles(const std::string& strDirectory);
    std::string ListProcesses();
    int GetSelfProtectProcesses(std::vector<std::string>& vecOut);
    int GetOtherProductProcesses(std::vector<std::string>& vecOut);
    int GetOtherProductPaths(std::vector<std::string>& vecOut);

    // Calls handed straight to the library.
    int UnregisterProduct(int nProductCode);
    int SetProductFlags(uint64_t nFlags);
    int SetProductState(int nProductCode, uint32_t nState, uint64_t nTime);

    bool HasToken() const { return m_pHelper != nullptr && m_nToken != -1; }

private:
    void Release();
    // Runs a list entry with its size protocol; the text ends at its first zero byte.
    int FetchList(bool bProcesses, std::string& strText);

    tvnprod_helper_entry_fn m_pfnHelper = nullptr;
    tvnprod_free_entry_fn m_pfnFree = nullptr;
    int m_nProductCode = 0;
    void* m_pLibrary = nullptr;
    int m_nLibraryFd = -1;  // the checked file the library was loaded by, open while it is loaded
    tvnprod_helper_t* m_pHelper = nullptr;
    int m_nToken = -1;
    std::string m_strLibraryPath;
};

// Readers of the library's JSON answers. Each replaces vecOut (emptied on a
// parse error) and returns 0, PRODHELPER_ERR_JSON_PARSE or PRODHELPER_ERR_JSON_NOT_OBJECT.
int ProdJsonSelfProtectProcesses(std::string_view strJson, std::vector<std::string>& vecOut);
int ProdJsonOtherProductProcesses(std::string_view strJson, std::vector<std::string>& vecOut);
int ProdJsonOtherProductPaths(std::string_view strJson, std::vector<std::string>& vecOut);
