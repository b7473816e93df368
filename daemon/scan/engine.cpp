/*
 * Wraps the engine library's API table. Init loads the library from the install path, reads the
 * engine's date and version, sets up the thread, and creates the engine and option handles.
 * SetCallback connects the engine to the callback table. SetScanOption fills the option handle and
 * then assigns it to the engine. A traverse handle is created, given paths, and run by Run, which
 * brackets ScanA with the callback's BeginRun and EndRun. Final tears the handles down.
 * CDBEngineStatusStore writes the scan availability and engine version to the database, and
 * EngineStartForScanThread links Init to those two values.
 */
#include "daemon/scan/engine.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/scan/callback.h"
#include "daemon/scan/share/engine_folder_check.h"

namespace {

// Target name given to ScanA; it goes with the traverse kind that Run sets in the scan parameter.
constexpr const char* SCAN_TARGET_TRAVERSE = "Target_Traverse";
// Sent in place of an empty list, because SetStrOption drops empty text without calling the
// engine.
constexpr const char* NULL_LIST_TEXT = "__NULL__";  // clears a list an earlier job set
constexpr int OPTION_MESSAGE_LOCALE = 2;
constexpr int OPTION_MAX_RECURSIVE_ARCHIVE = 5;
constexpr int OPTION_MAX_RECURSIVE_TOTAL = 100;
// SetIntOption refuses this value without calling the engine.
constexpr int INT_OPTION_REFUSED = -999;
// Cure option value that turns on OPTION_BIT_FORCE_DELETE_TO_CLEAN.
constexpr int CURE_OPTION_DELETE = 3;

const char* Printable(const char* sz) { return sz != nullptr ? sz : "(null)"; }

}  // namespace

// A function-local static: it is built on the first call, and its initialization is thread-safe in
// C++11.
CEngine* CEngine::GetInstance() {
    static CEngine instance;
    return &instance;
}

// The install path is left empty, so InstallPath falls back to the configuration.
CEngine::CEngine() : m_api(OxaLibraryApi()), m_pConfig(CConfig::GetInstance()) {}

CEngine::CEngine(const SOxaApi& api, std::string strInstallPath)
    : m_api(api), m_strInstallPath(std::move(strInstallPath)) {}

std::string CEngine::InstallPath() const {
    // A path given to the constructor always wins; otherwise the configuration's path is used, or
    // an empty string if there is no configuration.
    if (!m_strInstallPath.empty()) return m_strInstallPath;
    // The configuration may be made after the wrapper; take it as late as possible.
    const CConfig* pConfig = m_pConfig != nullptr ? m_pConfig : CConfig::GetInstance();
    return pConfig != nullptr ? pConfig->GetInstallPath() : std::string();
}

TResult CEngine::Init() {
    // Cleared first, so any failed Init leaves the version text empty.
    m_szEngineVersion[0] = '\0';
    const std::string strEngineDir = InstallPath() + ENGINE_SUBDIR;

    TResult r = m_api.InitializeA(strEngineDir.c_str(), OXA_INIT_FLAGS, nullptr);
    if (r != 0) {
        if (r == ERR_OXA_INVALID_PARAM) {
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaInitializeA[ERR_OXA_INVALID_PARAM] failed. ErrCode=[%02X].", r);
        } else if (r == ERR_OXA_ALREADY_INITIALIZED) {
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaInitializeA[ERR_OXA_ALREADY_INITIALIZED] failed. ErrCode=[%02X].", r);
        } else {
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaInitializeA failed. ErrCode=[%02X].", r);
            // Reasons for refused engine files are listed only for the general failure, not for
            // the two known codes above.
            for (const std::string& strReason : RefusedEngineFiles(strEngineDir)) {
                Q8_LOG_EVENT(LOGLV_ERROR, "%s.", strReason.c_str());
            }
        }
        return r;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "OxaInitializeA Success.");

    // Failures of GetDate and GetVersion are only logged. Init goes on, and the fields keep
    // whatever they held.
    r = m_api.GetDate(nullptr, &m_stDate);
    if (r != 0) Q8_LOG_EVENT(LOGLV_ERROR, "OxaGetDate. ErrCode=[%02X].", r);
    r = m_api.GetVersion(nullptr, &m_stVersion);
    if (r == ERR_OXA_NOT_INITIALIZED) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaGetVersion. [ERR_OXA_NOT_INITIALIZED] ErrCode=[%02X].", r);
    } else if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaGetVersion. ErrCode=[%02X].", r);
    }

    r = m_api.InitThread();
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaInitThread failed. ErrCode=[%02X].", r);
        return r;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "OxaInitThread Success.");

    // An early return here or below leaves the handles already created in place for Final.
    r = m_api.CreateEngine(0, &m_hEngine);
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaCreateEngine failed. ErrCode=[%02X].", r);
        return r;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "OxaCreateEngine Success.");

    r = m_api.CreateOption(&m_hOption);
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaCreateOption failed. ErrCode=[%02X].", r);
        return r;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "OxaCreateOption Success.");

    Q8_LOG_EVENT(LOGLV_NORMAL, "Engine BuildNo : %d.%d.%d.%d(Build %d)", m_stVersion.w3, m_stVersion.w2,
                 m_stVersion.w1, m_stVersion.w0, static_cast<int>(m_stVersion.build));
    Q8_LOG_EVENT(LOGLV_NORMAL, "Engine Version : %04d.%02d.%02d.%02d", m_stDate.year, m_stDate.month, m_stDate.day,
                 m_stDate.number);
    // Out-of-range date numbers could not fill more than the text's room: cut.
    char szText[64];
    // The four fields fill at least 13 characters, and out-of-range values widen the text. The
    // second snprintf's precision then cuts the text to the room in m_szEngineVersion, less one
    // byte for the terminator.
    std::snprintf(szText, sizeof(szText), "%04d.%02d.%02d.%02d", m_stDate.year, m_stDate.month, m_stDate.day,
                  m_stDate.number);
    std::snprintf(m_szEngineVersion, sizeof(m_szEngineVersion), "%.*s",
                  static_cast<int>(sizeof(m_szEngineVersion) - 1), szText);
    return 0;
}

// Every teardown step is attempted even when an earlier one fails. Only Finalize's result is
// returned.
TResult CEngine::Final() {
    TResult r;
    if (m_hEngine != nullptr) {
        r = m_api.DestroyEngine(m_hEngine);
        if (r != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaDestroyEngine Failed. ErrCode=[%02X]", r);
        } else {
            Q8_LOG_EVENT(LOGLV_NORMAL, "OxaDestroyEngine Success.");
        }
    }
    if (m_hOption != nullptr) {
        r = m_api.DestroyOption(m_hOption);
        if (r != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaDestroyOption Failed. ErrCode=[%02X]", r);
        } else {
            Q8_LOG_EVENT(LOGLV_NORMAL, "OxaDestroyOption Success.");
        }
    }
    r = m_api.FiniThread();
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaFiniThread Failed. ErrCode=[%02X]", r);
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "OxaFiniThread Success.");
    }
    r = m_api.Finalize();
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaFinalize Failed. ErrCode=[%02X]", r);
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "OxaFinalize Success.");
    }
    return r;
}

TResult CEngine::SetCallback(CCallback* pCallback) {
    // Stored before registering, so Run uses the callback even if registration fails. Only the
    // user-data result is returned.
    m_pCallback = pCallback;
    TResult r = m_api.SetEngineCallback(m_hEngine, CALLBACK_USER_KEY, CCallbackTable::Dispatch);
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaSetEngineCallback ErrCode=[%02X]", r);
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "OxaSetEngineCallback Success.");
    }
    // The dispatcher gets the table back as its user data.
    CCallbackTable* pTable = pCallback;
    // The conversion to CCallbackTable* gives the base subobject's address, which can differ from
    // the CCallback address when there is multiple inheritance.
    r = m_api.SetEngineUserData(m_hEngine, CALLBACK_USER_KEY, pTable);
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaSetEngineUserData ErrCode=[%02X]", r);
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "OxaSetEngineUserData Success.");
    }
    return r;
}

TResult CEngine::SetScanOption(int nTarget, int nExtensionOn, int nCompressUse, int nCureOption,
                               std::string strIncludeExts, std::string strExcludeExts, bool bCloud) {
    // Each setter logs its own failure; the sequence always runs to the end.
    if (nTarget == 1) {
        (void)SetBitOption("OPTION_BIT_SCAN_EXTS_ALL", 1);
    } else {
        (void)SetBitOption("OPTION_BIT_SCAN_EXTS_ALL", 0);
        (void)SetBitOption("OPTION_BIT_SCAN_EXTS_PROGRAM", 1);
        (void)SetBitOption("OPTION_BIT_SCAN_EXTS_MACRO", 1);
        (void)SetBitOption("OPTION_BIT_SCAN_EXTS_SCRIPT", 1);
        (void)SetBitOption("OPTION_BIT_SCAN_EXTS_MIME", 0);
        (void)SetBitOption("OPTION_BIT_SCAN_TYPE_MALICIOUS", 1);
        (void)SetBitOption("OPTION_BIT_SCAN_TYPE_HARMFUL", 0);
        // Any other archive value leaves the engine's archive bit as an earlier job set it.
        if (nCompressUse == 0 || nCompressUse == 1) (void)SetBitOption("OPTION_BIT_SCAN_EXTS_ARCHIVE", nCompressUse);
    }
    if (bCloud) {
        (void)SetBitOption("OPTION_BIT_USE_NETWORK_QUERY", 1);
        (void)SetBitOption("OPTION_BIT_USE_NETWORK_QUERY_EXECUTABLE_BIN", 1);
    } else {
        (void)SetBitOption("OPTION_BIT_USE_NETWORK_QUERY", 0);
    }
    (void)SetBitOption("OPTION_BIT_USE_NETWORK_QUERY_CACHE_FILE", 1);
    (void)SetBitOption("OPTION_BIT_SCAN_TYPE_SPYWARE", 1);
    (void)SetBitOption("OPTION_BIT_RECEIVE_ALL_RESULT", 1);
    (void)SetBitOption("OPTION_BIT_SYSTEM_PROTECTION", 1);
    (void)SetBitOption("OPTION_BIT_FORCE_DELETE_TO_CLEAN", nCureOption == CURE_OPTION_DELETE ? 1 : 0);
    (void)SetIntOption("OPTION_INT_MESSAGE_LOCALE", OPTION_MESSAGE_LOCALE);
    (void)SetIntOption("OPTION_INT_MAX_RECURSIVE_ARCHIVE", OPTION_MAX_RECURSIVE_ARCHIVE);
    (void)SetIntOption("OPTION_INT_MAX_RECURSIVE_TOTAL", OPTION_MAX_RECURSIVE_TOTAL);
    (void)SetStrOption("OPTION_STRING_EXTS_INCLUDE",
                       nTarget == 2 && nExtensionOn == 1 ? std::move(strIncludeExts) : std::string(NULL_LIST_TEXT));
    (void)SetStrOption("OPTION_STRING_EXTS_EXCLUDE",
                       strExcludeExts.empty() ? std::string(NULL_LIST_TEXT) : std::move(strExcludeExts));
    // The setters above only fill the option handle; this call applies it to the engine, and its
    // result is all the caller sees.
    return m_api.AssignOption(m_hOption, m_hEngine);
}

TResult CEngine::SetBitOption(const char* szName, int nValue) {
    // Only 0 and 1 are accepted. Any other value returns an error without a lookup or an engine
    // call.
    if (nValue != 0 && nValue != 1) return ERR_OXA_INVALID_PARAM;
    uint32_t nId = 0;
    // The option name is turned into its engine id through the bit-option name table; an unknown
    // name is logged and returned.
    TResult r = GetOptionID(g_stBitOptionNames, szName, nId);
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "GetOptionID [%s] ErrCode=[%02X]", Printable(szName), r);
        return r;
    }
    r = m_api.SetOptionBit(m_hOption, nId, static_cast<uint32_t>(nValue));
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaSetOptionBit [%s] ErrCode=[%02X]", szName, r);
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "OxaSetOptionBit %s=%s", szName, nValue == 1 ? "Yes" : "No");
    }
    return r;
}

TResult CEngine::SetIntOption(const char* szName, int nValue) {
    // Any int except the refused value is passed on, including negative ones, which the cast turns
    // into large unsigned numbers.
    if (nValue == INT_OPTION_REFUSED) return ERR_OXA_INVALID_PARAM;
    uint32_t nId = 0;
    TResult r = GetOptionID(g_stIntOptionNames, szName, nId);
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "GetOptionID [%s] ErrCode=[%02X]", Printable(szName), r);
        return r;
    }
    r = m_api.SetOptionInt(m_hOption, nId, static_cast<uint32_t>(nValue));
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaSetOptionInt [%s] ErrCode=[%02X]", szName, r);
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "OxaSetOptionInt %s=%d nOptionId=%d", szName, nValue, static_cast<int>(nId));
    }
    return r;
}

TResult CEngine::SetStrOption(const char* szName, std::string strValue) {
    // Returns success without sending anything, which is why callers pass NULL_LIST_TEXT to clear
    // a list.
    if (strValue.empty()) return 0;  // an empty text is never sent
    uint32_t nId = 0;
    TResult r = GetOptionID(g_stStrOptionNames, szName, nId);
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "GetOptionID [%s] ErrCode=[%02X]", Printable(szName), r);
        return r;
    }
    r = m_api.SetOptionStringA(m_hOption, nId, strValue.c_str());
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaSetOptionString [%s] ErrCode=[%02X]", szName, r);
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "OxaSetOptionString %s=%s", szName, strValue.c_str());
    }
    return r;
}

int CEngine::CreateTraverse(const void* pState, int nStateSize) {
    // An existing traverse is destroyed first. If that fails, nothing new is created and the old
    // handle stays.
    if (m_hTraverse != nullptr) {
        TResult r = m_api.DestroyTraverse(m_hTraverse);
        if (r != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaDestroyTraverse Failed. ErrCode=[%02X]", r);
            return ENGINE_ERR_DESTROY_TRAVERSE;
        }
        m_hTraverse = nullptr;
    }
    if (pState == nullptr) Q8_LOG_EVENT(LOGLV_NORMAL, "Not Resume Scan");
    // A null state starts a fresh scan, otherwise the scan resumes from it; a negative size
    // becomes 0.
    const uint32_t nSize = nStateSize > 0 ? static_cast<uint32_t>(nStateSize) : 0;
    TResult r = m_api.CreateTraverse(pState, nSize, &m_hTraverse);
    if (r != 0) {
        // Reset so later calls never use a handle from a failed create.
        m_hTraverse = nullptr;
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaCreateTraverse failed. ErrCode=[%02X].", r);
        return ENGINE_ERR_CREATE_TRAVERSE;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "OxaCreateTraverse Success.");
    return 0;
}

int CEngine::DestroyTraverse() {
    // Nothing to do when no traverse exists, so repeated calls return 0.
    if (m_hTraverse == nullptr) return 0;
    TResult r = m_api.DestroyTraverse(m_hTraverse);
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "OxaDestroyTraverse Failed. ErrCode=[%02X]", r);
        return ENGINE_ERR_DESTROY_TRAVERSE;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "OxaDestroyTraverse Success");
    m_hTraverse = nullptr;
    return 0;
}

int CEngine::GetTraverseState(void** ppState, int& nSize) {
    // Any engine error is mapped to ENGINE_ERR_TRAVERSE_STATE, and the engine's own code appears
    // only in the log.
    TResult r = m_api.GetTraverseState(m_hTraverse, ppState, &nSize);
    if (r != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to OxaGetTraverseState : ErrCode[%02X]", r);
        return ENGINE_ERR_TRAVERSE_STATE;
    }
    return 0;
}

TResult CEngine::AddTraversePath(const char* szPath) {
    if (szPath == nullptr) return ERR_OXA_INVALID_PARAM;
    const TResult r = m_api.AddTraversePathA(m_hTraverse, szPath);
    if (r != 0) Q8_LOG_EVENT(LOGLV_ERROR, "OxaAddTraversePathA [%s] failed. ErrCode=[%02X].", szPath, r);
    return r;
}

TResult CEngine::Run(const char* szPath) {
    // The scan parameter points at the current traverse, so CreateTraverse must come before Run.
    m_stScanParam.kind = SCAN_PARAM_KIND_TRAVERSE;
    m_stScanParam.traverse = m_hTraverse;
    const time_t tStart = ::time(nullptr);
    if (m_pCallback != nullptr) (void)m_pCallback->BeginRun();

    if (szPath != nullptr) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "Scan Run [%s]", szPath);
        // A path given here is added to those already on the traverse.
        TResult r = m_api.AddTraversePathA(m_hTraverse, szPath);
        if (r != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaAddTraversePathA [%s] failed. ErrCode=[%02X].", szPath, r);
            return r;
        }
    }

    const TResult rScan = m_api.ScanA(m_hEngine, SCAN_TARGET_TRAVERSE, &m_stScanParam);
    // EndRun follows ScanA whatever it returned, before the result is logged.
    if (m_pCallback != nullptr) m_pCallback->EndRun();
    switch (rScan) {
        case 0: Q8_LOG_EVENT(LOGLV_NORMAL, "OxaScan Success."); break;
        case ERR_OXA_OUT_OF_MEMORY:
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaScan failed [ERR_OXA_OUT_OF_MEMORY] ErrCode=[%02X]", rScan);
            break;
        case ERR_OXA_TARGET_NOT_EXIST:
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaScan failed [ERR_OXA_TARGET_NOT_EXIST] ErrCode=[%02X]", rScan);
            break;
        case ERR_OXA_CANNOT_READ_TARGET:
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaScan failed [ERR_OXA_CANNOT_READ_TARGET] ErrCode=[%02X]", rScan);
            break;
        case ERR_OXA_USER_CANCELED:
            Q8_LOG_EVENT(LOGLV_ERROR, "OxaScan failed [ERR_OXA_USER_CANCELED] ErrCode=[%02X]", rScan);
            break;
        default: Q8_LOG_EVENT(LOGLV_ERROR, "OxaScan failed ErrCode=[%02X]", rScan); break;
    }

    const time_t tEnd = ::time(nullptr);
    // The elapsed time is skipped when either time() call failed. The format joins minutes and
    // seconds with a dot and no padding, so 125 seconds prints as 2.5.
    if (tStart != static_cast<time_t>(-1) && tEnd != static_cast<time_t>(-1)) {
        const long nElapsed = static_cast<long>(tEnd - tStart);
        if (szPath != nullptr) {
            Q8_LOG_EVENT(LOGLV_NORMAL, "Scan Run [%s] Elapsed [ %ld.%ld ] ", szPath, nElapsed / 60, nElapsed % 60);
        } else {
            Q8_LOG_EVENT(LOGLV_NORMAL, "Scan Run Elapsed [ %ld.%ld ] ", nElapsed / 60, nElapsed % 60);
        }
    }
    return rScan;
}

// An injected database takes precedence over the singleton.
CDBAccess* CDBEngineStatusStore::DB() const { return m_pDB != nullptr ? m_pDB : CDBAccess::GetInstance(); }

int CDBEngineStatusStore::SetScanAvailable(int nAvailable) {
    CDBAccess* pDB = DB();
    // Returns -1 when there is no database at all.
    return pDB != nullptr ? pDB->update_INFO_scan_vailable(nAvailable) : -1;
}

int CDBEngineStatusStore::SetEngineVersion(const char* szVersion) {
    CDBAccess* pDB = DB();
    return pDB != nullptr ? pDB->update_SERVER_INFO_engine_version(szVersion) : -1;
}

// On failure, the scan is marked unavailable and the version is set to empty text. On success, the
// version is written before the scan is marked available.
bool EngineStartForScanThread(CEngine& engine, CCallback& callback, IEngineStatusStore& store) {
    const TResult r = engine.Init();
    (void)engine.SetCallback(&callback);  // logged inside; refused NULL handles when Init failed
    if (r != 0) {
        (void)store.SetScanAvailable(0);  // the accessors log their own failures
        (void)store.SetEngineVersion("");
        return false;
    }
    (void)store.SetEngineVersion(engine.GetEngineVersion());
    (void)store.SetScanAvailable(1);
    return true;
}
