// Stand-in of the maker's product-inventory library "libtvnprod.so".
//
// It keeps the machine's product inventory as JSON in "/etc/tvnprod.conf"
// (the file the report collector reads; TVNPROD_CONF names another), answers
// the product and process lists from it, and appends one line per call to a
// call log ("tvnprod.calls" beside the library, or TVNPROD_CALL_LOG) so tests
// can see what a client asked. TVNPROD_FAIL="8:0x6100,16:7" makes the listed
// entries return the given codes; TVNPROD_FAIL="helper" makes tvnprod_helper
// hand out no interface; TVNPROD_LOG_LOAD logs the library's load.

#include "daemon/core/tvnprod_abi.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

// Gives each exported entry C linkage and default visibility, so a client can find it by name in
// the loaded library.
#define TVNPROD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Json = nlohmann::json;

// Error codes of this library.
constexpr int E_INVALID_ARG = 0x6001;
constexpr int E_BAD_OPTIONS = 0x6002;
constexpr int E_BAD_TOKEN = 0x6003;
constexpr int E_STORE = 0x6004;
constexpr int E_NOT_REGISTERED = 0x6005;
constexpr int E_BUFFER_SMALL = 0x6006;
constexpr int E_NO_FILE = 0x6007;
constexpr int E_UNKNOWN_OPTION = 0x6008;

constexpr const char* DEFAULT_STORE = "/etc/tvnprod.conf";
constexpr const char* CALL_LOG_NAME = "tvnprod.calls";
// LoadStore gives E_STORE once the inventory file would pass 4 MiB, rather than holding more.
constexpr size_t MAX_STORE_SIZE = 4u * 1024 * 1024;
// Caps every client string taken through Text; LogCall's line buffer is twice this size so one
// logged argument at full length still fits.
constexpr size_t MAX_TEXT = 4096;

// The settings a client builds through the set_option entries. OpenToken copies them into the
// token, so changing or releasing the options later does not touch a token already opened.
struct Options {
    int nCode = 0;
    std::string strName;
};

// One per tvnprod_helper call. The mutex guards the option handles, the tokens and the token
// counter, and holds each load, change and save of the store together within one helper.
// setOptions lets a handle passed back be checked before it is used; tokens start at 1, and no
// entry here removes one.
struct Helper {
    tvnprod_helper_t base;  // first: the client sees only the table pointer
    std::mutex mutex;
    std::set<Options*> setOptions;
    std::map<int, Options> mapTokens;
    int nNextToken = 1;
};

// Turns the pointer tvnprod_helper handed out back into its Helper; it relies on base being
// Helper's first member.
Helper* Self(tvnprod_helper_t* p) { return reinterpret_cast<Helper*>(p); }

// Reads at most MAX_TEXT bytes, so a longer or unterminated string is cut at 4096; a null pointer
// becomes "(null)", both in the log and in any stored value.
std::string Text(const char* sz) { return sz != nullptr ? std::string(sz, strnlen(sz, MAX_TEXT)) : "(null)"; }

// An empty TVNPROD_CONF counts as unset.
std::string StorePath() {
    const char* sz = std::getenv("TVNPROD_CONF");
    return sz != nullptr && *sz != '\0' ? sz : DEFAULT_STORE;
}

// TVNPROD_CALL_LOG wins. Otherwise dladdr on one of this library's own functions gives the file it
// was loaded from, and the log goes into that file's directory. An empty result makes LogCall
// write nothing; the path is worked out again on every call.
std::string CallLogPath() {
    const char* sz = std::getenv("TVNPROD_CALL_LOG");
    if (sz != nullptr && *sz != '\0') return sz;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&CallLogPath), &info) != 0 && info.dli_fname != nullptr) {
        // Loaded by a name such as "/proc/self/fd/N" (a client that loads the
        // file it checked), the library's own path is where that name leads.
        std::string strSelf = info.dli_fname;
        if (char* szReal = ::realpath(info.dli_fname, nullptr)) {
            strSelf = szReal;
            std::free(szReal);
        }
        const size_t nSlash = strSelf.rfind('/');
        // For "/a/b/libtvnprod.so" the log is "/a/b/tvnprod.calls".
        if (nSlash != std::string::npos) return strSelf.substr(0, nSlash + 1) + CALL_LOG_NAME;
    }
    return {};
}

// Each line is formatted first and then written with a single write on an append-mode descriptor;
// O_NOFOLLOW refuses a symlink as the log's last component.
void LogCall(const char* szFormat, ...) {
    const std::string strPath = CallLogPath();
    if (strPath.empty()) return;
    char szLine[MAX_TEXT * 2];
    va_list ap;
    va_start(ap, szFormat);
    // Passing one byte less than the buffer leaves room for the newline: with 8192 bytes, at most
    // 8190 characters are written. n is the untruncated length, so it is clamped below; a
    // 9000-character line gives nLen 8190, then the newline is added, making 8191.
    int n = std::vsnprintf(szLine, sizeof(szLine) - 1, szFormat, ap);
    va_end(ap);
    if (n < 0) return;
    size_t nLen = std::min(static_cast<size_t>(n), sizeof(szLine) - 2);
    szLine[nLen++] = '\n';
    // Creates the log with mode 0644 if missing; if it cannot be opened, the line is dropped.
    int fd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    (void)!::write(fd, szLine, nLen);  // a lost call-log line must not change the answer
    (void)::close(fd);
}

// The code TVNPROD_FAIL asks entry nEntry to return, or 0.
int InjectedFailure(int nEntry) {
    const char* sz = std::getenv("TVNPROD_FAIL");
    if (sz == nullptr) return 0;
    // Splits "entry:code" items at commas; an item with no colon, such as "helper", is skipped,
    // and the first item whose entry matches wins. For "8:0x6100,16:7", entry 16 skips the first
    // item and gets 7.
    std::string_view str(sz);
    while (!str.empty()) {
        const size_t nComma = str.find(',');
        std::string item(str.substr(0, nComma));
        str = nComma == std::string_view::npos ? std::string_view() : str.substr(nComma + 1);
        const size_t nColon = item.find(':');
        if (nColon == std::string::npos) continue;
        // atoi reads an entry part that is not a number as 0, which matches entry 0
        // (create_options).
        if (std::atoi(item.substr(0, nColon).c_str()) == nEntry) {
            // strtol with base 0 takes hex ("0x6100") as well as decimal; a code of 0 means no
            // failure.
            return static_cast<int>(std::strtol(item.c_str() + nColon + 1, nullptr, 0));
        }
    }
    return 0;
}

bool HelperRefused() {
    const char* sz = std::getenv("TVNPROD_FAIL");
    // A plain substring test, so "helper" anywhere in TVNPROD_FAIL refuses, even inside another
    // item.
    return sz != nullptr && std::strstr(sz, "helper") != nullptr;
}

int LoadStore(Json& store) {
    // The store starts as an empty inventory, so a missing file (ENOENT) or an empty file reads as
    // no products and returns 0; any other open error gives E_STORE.
    store = Json{{"products", Json::array()}};
    int fd = ::open(StorePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? 0 : E_STORE;
    std::string strData;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // The size is checked before appending, so never more than MAX_STORE_SIZE is held.
        if (n < 0 || strData.size() + static_cast<size_t>(n) > MAX_STORE_SIZE) {
            (void)::close(fd);
            return E_STORE;
        }
        if (n == 0) break;
        strData.append(buf, static_cast<size_t>(n));
    }
    (void)::close(fd);
    if (strData.empty()) return 0;
    // Parses without exceptions; bad JSON comes back discarded rather than throwing.
    Json parsed = Json::parse(strData, nullptr, false);
    // A damaged inventory is reported, never overwritten.
    if (parsed.is_discarded() || !parsed.is_object()) return E_STORE;
    // A missing "products" key is supplied, but one that is not an array fails the load.
    if (!parsed.contains("products")) parsed["products"] = Json::array();
    if (!parsed["products"].is_array()) return E_STORE;
    // Every other top-level key is kept, so SaveStore writes it back unchanged.
    store = std::move(parsed);
    return 0;
}

// Writes the whole store to a pid-named temp file beside it, then renames that file over the
// store, so a reader sees either the old file or the new one complete. Any failure removes the
// temp file and leaves the store as it was.
int SaveStore(const Json& store) {
    const std::string strPath = StorePath();
    const std::string strTemp = strPath + ".tmp." + std::to_string(::getpid());
    const std::string strData = store.dump(1, '\t') + "\n";
    (void)::unlink(strTemp.c_str());
    int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return E_STORE;
    size_t nDone = 0;
    while (nDone < strData.size()) {
        ssize_t n = ::write(fd, strData.data() + nDone, strData.size() - nDone);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes ends the loop; the short count is caught by the check below.
        if (n <= 0) break;
        nDone += static_cast<size_t>(n);
    }
    // fsync runs before the rename, so the new name points at data already on disk; close runs and
    // is checked even when writing failed.
    const bool bOk = nDone == strData.size() && ::fsync(fd) == 0;
    if (::close(fd) != 0 || !bOk || ::rename(strTemp.c_str(), strPath.c_str()) != 0) {
        (void)::unlink(strTemp.c_str());
        return E_STORE;
    }
    return 0;
}

// Gives 0 when product_nid is missing or not an integer; registration accepts only codes above 0.
int ProductCode(const Json& product) {
    auto it = product.find("product_nid");
    return it != product.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Returns the first product with that code, so with duplicates only the first is ever changed.
// LoadStore guarantees "products" is an array.
Json* FindProduct(Json& store, int nCode) {
    for (Json& product : store["products"]) {
        if (product.is_object() && ProductCode(product) == nCode) return &product;
    }
    return nullptr;
}

bool TokenKnown(Helper* pSelf, int nToken) { return pSelf->mapTokens.count(nToken) != 0; }

// Runs a list entry's size protocol over the answer text.
int Answer(const std::string& strText, char* pBuffer, uint64_t* pSize) {
    // Counts the terminating NUL. For "{}": a null buffer gets size 3 and 0; a buffer whose *pSize
    // is 2 gets E_BUFFER_SMALL and *pSize 3; with 3 or more the text is copied.
    const uint64_t nNeeded = strText.size() + 1;
    if (pBuffer == nullptr) {
        *pSize = nNeeded;
        return 0;
    }
    if (*pSize < nNeeded) {
        *pSize = nNeeded;
        return E_BUFFER_SMALL;
    }
    std::memcpy(pBuffer, strText.c_str(), nNeeded);
    *pSize = nNeeded;
    return 0;
}

// Returns a copy; a missing or non-array "processes" list yields an empty array.
Json ProcessesOf(const Json& product) {
    auto it = product.find("processes");
    return it != product.end() && it->is_array() ? *it : Json::array();
}

// The handle given out is the Options pointer itself, recorded in setOptions. An injected failure
// creates nothing but is still logged.
int CreateOptions(tvnprod_helper_t* self, tvnprod_options_t* pOptions) {
    Helper* pSelf = Self(self);
    if (pOptions == nullptr) return E_INVALID_ARG;
    int nResult = InjectedFailure(0);
    if (nResult == 0) {
        std::lock_guard lock(pSelf->mutex);
        auto* pOpt = new Options;
        pSelf->setOptions.insert(pOpt);
        *pOptions = pOpt;
    }
    LogCall("create_options\t=%d", nResult);
    return nResult;
}

// Checks the handle, then the value, then the id; only the product-name option is accepted.
int SetOptionText(tvnprod_helper_t* self, tvnprod_options_t hOptions, int nId, const char* szValue) {
    Helper* pSelf = Self(self);
    int nResult = InjectedFailure(1);
    if (nResult == 0) {
        std::lock_guard lock(pSelf->mutex);
        auto* pOpt = static_cast<Options*>(hOptions);
        if (pSelf->setOptions.count(pOpt) == 0) {
            nResult = E_BAD_OPTIONS;
        } else if (szValue == nullptr) {
            nResult = E_INVALID_ARG;
        } else if (nId != TVNPROD_OPTION_PRODUCT_NAME) {
            nResult = E_UNKNOWN_OPTION;
        } else {
            pOpt->strName = Text(szValue);
        }
    }
    LogCall("set_option_text\t%d\t%s\t=%d", nId, Text(szValue).c_str(), nResult);
    return nResult;
}

// Unlike the text entry, this one checks the id before the value; the code must be positive.
int SetOptionInt(tvnprod_helper_t* self, tvnprod_options_t hOptions, int nId, int nValue) {
    Helper* pSelf = Self(self);
    int nResult = InjectedFailure(2);
    if (nResult == 0) {
        std::lock_guard lock(pSelf->mutex);
        auto* pOpt = static_cast<Options*>(hOptions);
        if (pSelf->setOptions.count(pOpt) == 0) {
            nResult = E_BAD_OPTIONS;
        } else if (nId != TVNPROD_OPTION_PRODUCT_CODE) {
            nResult = E_UNKNOWN_OPTION;
        } else if (nValue <= 0) {
            nResult = E_INVALID_ARG;
        } else {
            pOpt->nCode = nValue;
        }
    }
    LogCall("set_option_int\t%d\t%d\t=%d", nId, nValue, nResult);
    return nResult;
}

// Needs a code set on the options, but a name is optional. The token gets its own copy of the
// options, and -1 is logged when none was given.
int OpenToken(tvnprod_helper_t* self, tvnprod_options_t hOptions, int* pToken) {
    Helper* pSelf = Self(self);
    int nResult = InjectedFailure(3);
    int nToken = -1;
    if (nResult == 0) {
        std::lock_guard lock(pSelf->mutex);
        auto* pOpt = static_cast<Options*>(hOptions);
        if (pToken == nullptr) {
            nResult = E_INVALID_ARG;
        } else if (pSelf->setOptions.count(pOpt) == 0) {
            nResult = E_BAD_OPTIONS;
        } else if (pOpt->nCode <= 0) {
            nResult = E_INVALID_ARG;
        } else {
            nToken = pSelf->nNextToken++;
            pSelf->mapTokens[nToken] = *pOpt;
            *pToken = nToken;
        }
    }
    LogCall("open_token\t%d\t=%d", nToken, nResult);
    return nResult;
}

// The only one of the table's entries here that does not consult TVNPROD_FAIL. Erasing from the
// set before deleting makes a second release of the same handle return E_BAD_OPTIONS.
int ReleaseOptions(tvnprod_helper_t* self, tvnprod_options_t hOptions) {
    Helper* pSelf = Self(self);
    std::lock_guard lock(pSelf->mutex);
    auto* pOpt = static_cast<Options*>(hOptions);
    int nResult = E_BAD_OPTIONS;
    if (pSelf->setOptions.erase(pOpt) != 0) {
        delete pOpt;
        nResult = 0;
    }
    LogCall("release_options\t=%d", nResult);
    return nResult;
}

// The store is read again and the answer rebuilt on every call, so if the store changes between
// the size query and the buffer call, Answer can report E_BUFFER_SMALL with the new size.
int ListProducts(tvnprod_helper_t* self, int nToken, int nFilter, char* pBuffer, uint64_t* pSize) {
    Helper* pSelf = Self(self);
    std::lock_guard lock(pSelf->mutex);
    int nResult = InjectedFailure(7);
    Json store;
    if (nResult == 0 && (pSize == nullptr)) nResult = E_INVALID_ARG;
    if (nResult == 0 && !TokenKnown(pSelf, nToken)) nResult = E_BAD_TOKEN;
    if (nResult == 0) nResult = LoadStore(store);
    if (nResult == 0) {
        Json answer{{"products", Json::array()}};
        for (const Json& product : store["products"]) {
            if (!product.is_object()) continue;
            if (nFilter != TVNPROD_ALL_PRODUCTS && ProductCode(product) != nFilter) continue;
            Json entry{{"product_nid", ProductCode(product)}};
            // Copies only the keys a product has; flags, state and processes never appear in this
            // answer.
            for (const char* szKey : {"product_name", "product_version", "install_path"}) {
                if (product.contains(szKey)) entry[szKey] = product[szKey];
            }
            answer["products"].push_back(std::move(entry));
        }
        nResult = Answer(answer.dump(), pBuffer, pSize);
    }
    // "size" or "buffer" records which half of the size protocol the call was.
    LogCall("list_products\t%d\t%s\t=%d", nFilter, pBuffer != nullptr ? "buffer" : "size", nResult);
    return nResult;
}

// The filter limits only "products". Each product in "selfprotect" carries the process lists of
// every product: with products 5 and 9 and filter 5, "products" holds 5, and "selfprotect" holds
// two entries, each listing 5 and 9.
int ListProcesses(tvnprod_helper_t* self, int nToken, int nFilter, char* pBuffer, uint64_t* pSize) {
    Helper* pSelf = Self(self);
    std::lock_guard lock(pSelf->mutex);
    int nResult = InjectedFailure(19);
    Json store;
    if (nResult == 0 && (pSize == nullptr)) nResult = E_INVALID_ARG;
    if (nResult == 0 && !TokenKnown(pSelf, nToken)) nResult = E_BAD_TOKEN;
    if (nResult == 0) nResult = LoadStore(store);
    if (nResult == 0) {
        Json answer{{"products", Json::array()}, {"selfprotect", Json::array()}};
        Json protectedProducts = Json::array();
        for (const Json& product : store["products"]) {
            if (!product.is_object()) continue;
            protectedProducts.push_back({{"product_nid", ProductCode(product)}, {"processes", ProcessesOf(product)}});
            if (nFilter != TVNPROD_ALL_PRODUCTS && ProductCode(product) != nFilter) continue;
            answer["products"].push_back({{"product_nid", ProductCode(product)},
                                          {"install_path", product.value("install_path", std::string())},
                                          {"processes", ProcessesOf(product)}});
        }
        // Every registered product guards the processes of all the maker's products.
        for (const Json& product : store["products"]) {
            if (!product.is_object()) continue;
            answer["selfprotect"].push_back({{"product_nid", ProductCode(product)}, {"products", protectedProducts}});
        }
        nResult = Answer(answer.dump(), pBuffer, pSize);
    }
    LogCall("list_processes\t%d\t%s\t=%d", nFilter, pBuffer != nullptr ? "buffer" : "size", nResult);
    return nResult;
}

// Creates the product or updates it in place. Processes, flags and state set earlier are kept.
// product_id is set to the same code, and the three extras and nFlags are only logged. The install
// path must be absolute.
int RegisterProduct(tvnprod_helper_t* self, int nToken, int nCode, const char* szName, const char* szVersion,
                    const char* szInstallPath, const char* szExtra1, const char* szExtra2, const char* szExtra3,
                    int nFlags) {
    Helper* pSelf = Self(self);
    std::lock_guard lock(pSelf->mutex);
    int nResult = InjectedFailure(8);
    if (nResult == 0 && !TokenKnown(pSelf, nToken)) nResult = E_BAD_TOKEN;
    if (nResult == 0 && (nCode <= 0 || szName == nullptr || *szName == '\0' || szVersion == nullptr ||
                         szInstallPath == nullptr || szInstallPath[0] != '/')) {
        nResult = E_INVALID_ARG;
    }
    Json store;
    if (nResult == 0) nResult = LoadStore(store);
    if (nResult == 0) {
        Json* pProduct = FindProduct(store, nCode);
        if (pProduct == nullptr) {
            // A new product starts with an empty processes list.
            store["products"].push_back({{"product_nid", nCode}, {"processes", Json::array()}});
            pProduct = &store["products"].back();
        }
        (*pProduct)["product_id"] = nCode;
        (*pProduct)["product_name"] = Text(szName);
        (*pProduct)["product_version"] = Text(szVersion);
        (*pProduct)["install_path"] = Text(szInstallPath);
        nResult = SaveStore(store);
    }
    LogCall("register_product\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%d\t=%d", nCode, Text(szName).c_str(),
            Text(szVersion).c_str(), Text(szInstallPath).c_str(), Text(szExtra1).c_str(), Text(szExtra2).c_str(),
            Text(szExtra3).c_str(), nFlags, nResult);
    return nResult;
}

// Removes the first product with that code only; when none matches, the answer is E_NOT_REGISTERED
// and the store is not rewritten.
int UnregisterProduct(tvnprod_helper_t* self, int nToken, int nCode) {
    Helper* pSelf = Self(self);
    std::lock_guard lock(pSelf->mutex);
    int nResult = InjectedFailure(9);
    if (nResult == 0 && !TokenKnown(pSelf, nToken)) nResult = E_BAD_TOKEN;
    Json store;
    if (nResult == 0) nResult = LoadStore(store);
    if (nResult == 0) {
        Json& products = store["products"];
        nResult = E_NOT_REGISTERED;
        for (size_t i = 0; i < products.size(); ++i) {
            if (products[i].is_object() && ProductCode(products[i]) == nCode) {
                products.erase(i);
                nResult = SaveStore(store);
                // Stops right after the erase, since erasing shifts the later indices.
                break;
            }
        }
    }
    LogCall("unregister_product\t%d\t=%d", nCode, nResult);
    return nResult;
}

// Entries 11, 16 and 20 change one member of a registered product.
template <typename Change>
int ChangeProduct(Helper* pSelf, int nEntry, int nToken, int nCode, Change change) {
    // Holds the lock across load, change and save, so two changes through one helper cannot
    // interleave. A nonzero result from change skips the save, and nEntry also picks the injected
    // failure.
    std::lock_guard lock(pSelf->mutex);
    int nResult = InjectedFailure(nEntry);
    if (nResult == 0 && !TokenKnown(pSelf, nToken)) nResult = E_BAD_TOKEN;
    Json store;
    if (nResult == 0) nResult = LoadStore(store);
    if (nResult == 0) {
        Json* pProduct = FindProduct(store, nCode);
        if (pProduct == nullptr) {
            nResult = E_NOT_REGISTERED;
        } else {
            nResult = change(*pProduct);
            if (nResult == 0) nResult = SaveStore(store);
        }
    }
    return nResult;
}

int SetProductFlags(tvnprod_helper_t* self, int nToken, int nCode, uint64_t nFlags) {
    const int nResult = ChangeProduct(Self(self), 11, nToken, nCode, [&](Json& product) {
        // Stored as the full 64-bit value.
        product["flags"] = nFlags;
        return 0;
    });
    LogCall("set_product_flags\t%d\t%" PRIu64 "\t=%d", nCode, nFlags, nResult);
    return nResult;
}

int AddProgramFile(tvnprod_helper_t* self, int nToken, int nCode, const char* szPath) {
    const std::string strPath = Text(szPath);
    // The file is checked only after the product is found, so an unknown code gives
    // E_NOT_REGISTERED whatever the path.
    const int nResult = ChangeProduct(Self(self), 16, nToken, nCode, [&](Json& product) {
        struct stat st {};
        // szPath is tested itself because Text turns null into "(null)". stat follows symlinks,
        // and the path must be absolute and lead to an existing regular file.
        if (szPath == nullptr || strPath[0] != '/' || ::stat(strPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return E_NO_FILE;
        }
        if (!product.contains("processes") || !product["processes"].is_array()) {
            product["processes"] = Json::array();
        }
        for (const Json& process : product["processes"]) {
            // A path already listed is not added twice, but the store is still saved.
            if (process == strPath) return 0;
        }
        product["processes"].push_back(strPath);
        return 0;
    });
    LogCall("add_program_file\t%d\t%s\t=%d", nCode, strPath.c_str(), nResult);
    return nResult;
}

int SetProductState(tvnprod_helper_t* self, int nToken, int nCode, uint32_t nState, uint64_t nTime) {
    const int nResult = ChangeProduct(Self(self), 20, nToken, nCode, [&](Json& product) {
        // Both values overwrite those set before.
        product["state"] = nState;
        product["state_time"] = nTime;
        return 0;
    });
    LogCall("set_product_state\t%d\t%u\t%" PRIu64 "\t=%d", nCode, nState, nTime, nResult);
    return nResult;
}

// Fills the table slots this library does not serve; each returns E_INVALID_ARG.
int Unused(tvnprod_helper_t*) { return E_INVALID_ARG; }

// A slot's position is the entry number TVNPROD_FAIL uses: 0 to 4 the option and token entries, 7
// list_products, 8 register, 9 unregister, 11 flags, 16 program file, 19 list_processes and 20
// state.
const tvnprod_helper_vtbl VTABLE = {
    CreateOptions,   SetOptionText,   SetOptionInt, OpenToken,         ReleaseOptions, Unused, Unused,
    ListProducts,    RegisterProduct, UnregisterProduct, Unused,       SetProductFlags, Unused, Unused,
    Unused,          Unused,          AddProgramFile, Unused,          Unused,          ListProcesses,
    SetProductState,
};

// With TVNPROD_LOG_LOAD set, the load itself is logged ("load" and the
// effective uid): whether the library ran at all, before any entry was called.
__attribute__((constructor)) void LogLoad() {
    // Runs when the library is loaded, before tvnprod_helper can be called.
    if (std::getenv("TVNPROD_LOG_LOAD") != nullptr) LogCall("load\t%u", static_cast<unsigned>(::geteuid()));
}

}  // namespace

// Each call makes a fresh Helper with its own options and tokens; nothrow new gives null instead
// of throwing when allocation fails.
TVNPROD_EXPORT tvnprod_helper_t* tvnprod_helper(void) {
    if (HelperRefused()) {
        LogCall("helper\trefused");
        return nullptr;
    }
    auto* pSelf = new (std::nothrow) Helper;
    if (pSelf == nullptr) return nullptr;
    pSelf->base.vtbl = &VTABLE;
    LogCall("helper");
    return &pSelf->base;
}

#ifndef TVNPROD_WITHOUT_FREE
// Null is ignored. It deletes any options still unreleased, then the helper with its tokens;
// building with TVNPROD_WITHOUT_FREE leaves this entry out.
TVNPROD_EXPORT void tvnprod_free(tvnprod_helper_t* pHelper) {
    if (pHelper == nullptr) return;
    Helper* pSelf = Self(pHelper);
    for (Options* pOpt : pSelf->setOptions) delete pOpt;
    delete pSelf;
    LogCall("free");
}
#endif
