/*
 * Loads the inventory library after a trust check, resolves its two entry points and gets a helper
 * object; all later calls go through that object's function table. Init also opens a token with
 * the product code and name. Every public method except Init and GetProductName returns
 * PRODHELPER_ERR_NO_TOKEN (or an error text) until Init has got a token. List calls go through
 * FetchList's two-call size protocol. Their JSON is read by the free ProdJson functions, which
 * share ParseRoot and ReadJson. Release undoes Init; both the destructor and Init itself call it,
 * so Init may be run again.
 */
#include "daemon/core/prod_helper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "common/escape.h"
#include "common/trusted_file.h"
#include "common/unique_fd.h"

namespace {

struct ProductNameEntry {
    int nCode;
    const char* szName;
};

// Display names the inventory knows this suite's editions by.
constexpr std::array<ProductNameEntry, 2> PRODUCT_NAMES = {{
    {PRODUCT_CODE_Q8_MERIDEL, "Q8 Meridel"},
    {207, "Q8 Ondrel"},
}};

// Program files of the product, relative to its install folder, in the order
// they are handed to the library.
constexpr std::array<const char*, 6> PROGRAM_FILES = {
    "bin/q8fbmond", "bin/q8dbmond", "bin/q8prescan", "bin/q8netd", "tools/q8fbfel", "tools/q8dbfel",
};

using Json = nlohmann::json;

// Numbers are read as the inventory writes them and compared as int; anything
// missing, non-numeric or outside int counts as 0.
int JsonInt(const Json& obj, const char* szKey) {
    // Example: 3.7 becomes 3, and 1e10 or -1e10 becomes 0.
    auto it = obj.find(szKey);
    if (it == obj.end() || !it->is_number()) return 0;
    const double d = it->get<double>();
    if (!(d >= static_cast<double>(INT_MIN) && d <= static_cast<double>(INT_MAX))) return 0;
    return static_cast<int>(d);
}

// The text of a member, or nullptr when it is missing or not a text.
const std::string* JsonText(const Json& obj, const char* szKey) {
    auto it = obj.find(szKey);
    if (it == obj.end() || !it->is_string()) return nullptr;
    // Points into obj, so it is valid only while the parsed root lives.
    return it->get_ptr<const std::string*>();
}

// The array of a member, or nullptr.
const Json* JsonArray(const Json& obj, const char* szKey) {
    auto it = obj.find(szKey);
    if (it == obj.end() || !it->is_array()) return nullptr;
    return &*it;
}

// Parses up to the first zero byte; no exception leaves here.
int ParseRoot(std::string_view strJson, Json& root) {
    // Example: "{}\0junk" is parsed as "{}".
    const size_t nEnd = strJson.find('\0');
    if (nEnd != std::string_view::npos) strJson = strJson.substr(0, nEnd);
    // With exceptions off, a syntax error yields a discarded value instead of a throw.
    root = Json::parse(strJson.begin(), strJson.end(), nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) return PRODHELPER_ERR_JSON_PARSE;
    if (!root.is_object()) return PRODHELPER_ERR_JSON_NOT_OBJECT;
    return 0;
}

template <typename Collect>
int ReadJson(std::string_view strJson, std::vector<std::string>& vecOut, Collect collect) {
    Json root;
    const int nResult = ParseRoot(strJson, root);
    // Collected apart and moved in, so vecOut is replaced on success and left empty on a parse
    // error.
    std::vector<std::string> vecFound;
    if (nResult == 0) collect(root, vecFound);
    vecOut = std::move(vecFound);
    return nResult;
}

bool IsFullPath(const std::string& str) { return !str.empty() && str[0] == '/'; }

}  // namespace

int ProdJsonSelfProtectProcesses(std::string_view strJson, std::vector<std::string>& vecOut) {
    return ReadJson(strJson, vecOut, [](const Json& root, std::vector<std::string>& vecFound) {
        const Json* pSelfProtect = JsonArray(root, "selfprotect");
        // A missing or empty self-protect list gives an empty result and 0.
        if (pSelfProtect == nullptr || pSelfProtect->empty()) return;

        std::map<int, std::string> mapInstallPaths;
        if (const Json* pProducts = JsonArray(root, "products")) {
            for (const Json& product : *pProducts) {
                if (!product.is_object()) continue;
                const std::string* pPath = JsonText(product, "install_path");
                // Code to install path. emplace keeps the first product of a code, and a product
                // without a code is filed under 0.
                mapInstallPaths.emplace(JsonInt(product, "product_nid"), pPath ? *pPath : std::string());
            }
        }

        for (const Json& entry : *pSelfProtect) {
            if (!entry.is_object() || JsonInt(entry, "product_nid") != PRODUCT_CODE_Q8_MERIDEL) continue;
            const Json* pProducts = JsonArray(entry, "products");
            // An entry of this product without a products array ends the search; later entries are
            // not looked at.
            if (pProducts == nullptr) break;
            for (const Json& product : *pProducts) {
                if (!product.is_object()) continue;
                const Json* pProcesses = JsonArray(product, "processes");
                if (pProcesses == nullptr) continue;
                auto it = mapInstallPaths.find(JsonInt(product, "product_nid"));
                const std::string strBase = it != mapInstallPaths.end() ? it->second : std::string();
                for (const Json& process : *pProcesses) {
                    if (!process.is_string()) continue;
                    const auto& strName = process.get_ref<const std::string&>();
                    // Example: product 5 with install_path "/opt/x" turns process "bin/a" into
                    // "/opt/x/bin/a"; with no path known, "bin/a" stays as it is.
                    if (IsFullPath(strName) || strBase.empty()) {
                        vecFound.push_back(strName);
                    } else {
                        vecFound.push_back(strBase + "/" + strName);
                    }
                }
            }
            break;  // only the first entry of this product counts
        }
    });
}

int ProdJsonOtherProductProcesses(std::string_view strJson, std::vector<std::string>& vecOut) {
    return ReadJson(strJson, vecOut, [](const Json& root, std::vector<std::string>& vecFound) {
        const Json* pProducts = JsonArray(root, "products");
        if (pProducts == nullptr) return;
        for (const Json& product : *pProducts) {
            if (!product.is_object() || JsonInt(product, "product_nid") == PRODUCT_CODE_Q8_MERIDEL) continue;
            const Json* pProcesses = JsonArray(product, "processes");
            if (pProcesses == nullptr) continue;
            const std::string* pBase = JsonText(product, "install_path");
            for (const Json& process : *pProcesses) {
                if (!process.is_string()) continue;
                const auto& strName = process.get_ref<const std::string&>();
                // Unlike the self-protect reader, a relative name of a product without an install
                // path is dropped.
                if (IsFullPath(strName)) {
                    vecFound.push_back(strName);
                } else if (pBase != nullptr && !pBase->empty()) {
                    vecFound.push_back(*pBase + "/" + strName);
                }
            }
        }
    });
}

int ProdJsonOtherProductPaths(std::string_view strJson, std::vector<std::string>& vecOut) {
    return ReadJson(strJson, vecOut, [](const Json& root, std::vector<std::string>& vecFound) {
        const Json* pProducts = JsonArray(root, "products");
        if (pProducts == nullptr) return;
        for (const Json& product : *pProducts) {
            if (!product.is_object() || JsonInt(product, "product_nid") == PRODUCT_CODE_Q8_MERIDEL) continue;
            // Only entries of another product with a text install_path count, and an empty text is
            // kept as well.
            if (const std::string* pPath = JsonText(product, "install_path")) vecFound.push_back(*pPath);
        }
    });
}

CProdHelper::CProdHelper(std::string strLibraryPath) : m_strLibraryPath(std::move(strLibraryPath)) {}

CProdHelper::~CProdHelper() { Release(); }

// The helper is freed before dlclose, because the free entry point's code lives in the library.
void CProdHelper::Release() {
    // The token is not closed: the library keeps the registration beyond this process.
    if (m_pLibrary != nullptr && m_pHelper != nullptr && m_pfnFree != nullptr) {
        m_pfnFree(m_pHelper);
    }
    m_pHelper = nullptr;
    m_pfnHelper = nullptr;
    m_pfnFree = nullptr;
    m_nToken = -1;
    if (m_pLibrary != nullptr) {
        (void)::dlclose(m_pLibrary);  // nothing to do about a failed unload
        m_pLibrary = nullptr;
    }
    // The descriptor kept by Init is closed only after the library is unloaded.
    q8::CloseLibraryFd(m_nLibraryFd);
    m_nLibraryFd = -1;
}

int CProdHelper::Init(int nProductCode, std::string& strError) {
    // Release first, so a repeated Init does not keep the previous library or token.
    Release();
    m_nProductCode = nProductCode;

    if (m_strLibraryPath.empty() || m_strLibraryPath[0] != '/') {
        strError = "library path is not absolute: " + m_strLibraryPath;
        return PRODHELPER_ERR_LOAD;
    }
    // Whoever may change the file or its folder would run code as root in
    // this process: it is checked as the engine's files are, and the loader
    // is given the checked file itself.
    q8::UniqueFd fd;
    struct stat st {};
    std::string strWhy;
    // A refusal of the trust rule and any other open failure give different texts, both with
    // escaped names.
    switch (q8::OpenTrustedFile(m_strLibraryPath, O_RDONLY, fd, st, strWhy)) {
        case q8::ETrustedOpen::kOk: break;
        case q8::ETrustedOpen::kRefused:
            strError = "Refusing " + q8::EscapeName(m_strLibraryPath) + ": " + q8::EscapeName(strWhy);
            return PRODHELPER_ERR_LOAD;
        default:
            strError = q8::EscapeName(m_strLibraryPath) + ": " + q8::EscapeName(strWhy);
            return PRODHELPER_ERR_LOAD;
    }
    // The loader is pointed at the checked descriptor, so a file put at m_strLibraryPath after the
    // check is not the one loaded.
    m_pLibrary = ::dlopen(q8::FdPath(fd.get()).c_str(), RTLD_LAZY);
    if (m_pLibrary == nullptr) {
        // The loader names the descriptor: the path goes first.
        const char* szError = ::dlerror();
        strError = q8::EscapeName(m_strLibraryPath) + ": " + (szError != nullptr ? szError : "not loaded");
        return PRODHELPER_ERR_LOAD;
    }
    // Kept open for as long as the library stays loaded.
    m_nLibraryFd = fd.release();

    auto lookup = [&](const char* szSymbol, void*& pOut) -> bool {
        (void)::dlerror();  // clear a stale error so only this lookup's counts
        pOut = ::dlsym(m_pLibrary, szSymbol);
        const char* szError = ::dlerror();
        if (szError != nullptr || pOut == nullptr) {
            strError = szError != nullptr ? szError : std::string(szSymbol) + ": null entry point";
            return false;
        }
        return true;
    };
    void* pHelperSym = nullptr;
    void* pFreeSym = nullptr;
    // The free entry point is looked up only when the helper entry was found; strError names
    // whichever one failed.
    if (!lookup(TVNPROD_HELPER_SYMBOL, pHelperSym) || !lookup(TVNPROD_FREE_SYMBOL, pFreeSym)) {
        return PRODHELPER_ERR_NO_ENTRY;
    }
    m_pfnHelper = reinterpret_cast<tvnprod_helper_entry_fn>(pHelperSym);
    m_pfnFree = reinterpret_cast<tvnprod_free_entry_fn>(pFreeSym);

    // A null helper or table leaves HasToken false; Init still returns 0.
    m_pHelper = m_pfnHelper();
    if (m_pHelper == nullptr || m_pHelper->vtbl == nullptr) {
        m_pHelper = nullptr;  // nothing usable to drive or to free
        return 0;
    }
    const tvnprod_helper_vtbl& vt = *m_pHelper->vtbl;

    tvnprod_options_t hOptions = nullptr;
    (void)vt.create_options(m_pHelper, &hOptions);  // a handle left at null is the failure
    if (hOptions == nullptr) return PRODHELPER_ERR_NO_OPTIONS;

    int nResult = 0;
    // Code, then name, then token, each only if the step before succeeded; the first failure picks
    // nResult.
    if (vt.set_option_int(m_pHelper, hOptions, TVNPROD_OPTION_PRODUCT_CODE, nProductCode) != 0) {
        nResult = PRODHELPER_ERR_SET_CODE;
    } else if (vt.set_option_text(m_pHelper, hOptions, TVNPROD_OPTION_PRODUCT_NAME,
                                  GetProductName(nProductCode).c_str()) != 0) {
        nResult = PRODHELPER_ERR_SET_NAME;
    } else if (vt.open_token(m_pHelper, hOptions, &m_nToken) != 0) {
        m_nToken = -1;
        nResult = PRODHELPER_ERR_OPEN_TOKEN;
    }
    (void)vt.release_options(m_pHelper, hOptions);  // the library reports nothing useful here
    return nResult;
}

std::string CProdHelper::GetProductName(int nProductCode) {
    for (const auto& entry : PRODUCT_NAMES) {
        if (entry.nCode == nProductCode) return entry.szName;
    }
    return {};
}

int CProdHelper::RegisterProduct(const std::string& strVersion, const std::string& strInstallPath) {
    if (!HasToken()) return PRODHELPER_ERR_NO_TOKEN;
    const std::string strName = GetProductName(m_nProductCode);
    // Only codes listed in PRODUCT_NAMES can be registered.
    if (strName.empty()) return PRODHELPER_ERR_NO_NAME;
    return m_pHelper->vtbl->register_product(m_pHelper, m_nToken, m_nProductCode, strName.c_str(),
                                             strVersion.c_str(), strInstallPath.c_str(), "", "", "", 0);
}

int CProdHelper::SubmitProgramFiles(const std::string& strDirectory) {
    if (!HasToken()) return PRODHELPER_ERR_NO_TOKEN;
    // Stops at the first file the library rejects; files added before it stay added.
    for (const char* szFile : PROGRAM_FILES) {
        const std::string strPath = strDirectory + "/" + szFile;
        const int nResult =
            m_pHelper->vtbl->add_program_file(m_pHelper, m_nToken, PRODUCT_CODE_Q8_MERIDEL, strPath.c_str());
        if (nResult != 0) return nResult;
    }
    return 0;
}

int CProdHelper::FetchList(bool bProcesses, std::string& strText) {
    // No token check here, so each caller checks HasToken first.
    auto entry = bProcesses ? m_pHelper->vtbl->list_processes : m_pHelper->vtbl->list_products;
    uint64_t nSize = 0;
    // The first call, with a null buffer, only asks for the size.
    int nResult = entry(m_pHelper, m_nToken, TVNPROD_ALL_PRODUCTS, nullptr, &nSize);
    (void)nResult;  // only the call with the buffer decides
    if (nSize > PRODHELPER_MAX_ANSWER) return PRODHELPER_ERR_TOO_LARGE;
    // One spare zero byte keeps the text terminated whatever the library writes.
    std::string strBuffer(static_cast<size_t>(nSize) + 1, '\0');
    nResult = entry(m_pHelper, m_nToken, TVNPROD_ALL_PRODUCTS, strBuffer.data(), &nSize);
    if (nResult != 0) return nResult;
    // Example: nSize 10, but the library writes 6 characters and a zero, so the text keeps 6.
    strBuffer.resize(std::strlen(strBuffer.c_str()));
    strText = std::move(strBuffer);
    return 0;
}

std::string CProdHelper::ListProcesses() {
    if (!HasToken()) return "invalid token";
    std::string strText;
    const int nResult = FetchList(true, strText);
    // Failures come back as text, such as "Failed to list_processes : 12", not as a code.
    if (nResult != 0) return "Failed to list_processes : " + std::to_string(nResult);
    return strText;
}

int CProdHelper::GetSelfProtectProcesses(std::vector<std::string>& vecOut) {
    if (!HasToken()) return PRODHELPER_ERR_NO_TOKEN;
    std::string strText;
    const int nResult = FetchList(true, strText);
    if (nResult != 0) return nResult;
    return ProdJsonSelfProtectProcesses(strText, vecOut);
}

int CProdHelper::GetOtherProductProcesses(std::vector<std::string>& vecOut) {
    if (!HasToken()) return PRODHELPER_ERR_NO_TOKEN;
    std::string strText;
    const int nResult = FetchList(true, strText);
    if (nResult != 0) return nResult;
    return ProdJsonOtherProductProcesses(strText, vecOut);
}

int CProdHelper::GetOtherProductPaths(std::vector<std::string>& vecOut) {
    if (!HasToken()) return PRODHELPER_ERR_NO_TOKEN;
    std::string strText;
    // false selects list_products; the paths come from the product list, not the process list.
    const int nResult = FetchList(false, strText);
    if (nResult != 0) return nResult;
    return ProdJsonOtherProductPaths(strText, vecOut);
}

int CProdHelper::UnregisterProduct(int nProductCode) {
    if (!HasToken()) return PRODHELPER_ERR_NO_TOKEN;
    return m_pHelper->vtbl->unregister_product(m_pHelper, m_nToken, nProductCode);
}

int CProdHelper::SetProductFlags(uint64_t nFlags) {
    if (!HasToken()) return PRODHELPER_ERR_NO_TOKEN;
    return m_pHelper->vtbl->set_product_flags(m_pHelper, m_nToken, PRODUCT_CODE_Q8_MERIDEL, nFlags);
}

int CProdHelper::SetProductState(int nProductCode, uint32_t nState, uint64_t nTime) {
    if (!HasToken()) return PRODHELPER_ERR_NO_TOKEN;
    return m_pHelper->vtbl->set_product_state(m_pHelper, m_nToken, nProductCode, nState, nTime);
}
