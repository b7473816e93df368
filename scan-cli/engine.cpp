/*
 * Wraps the engine's API for one run. Start loads the engine from the folder below InstallPath,
 * reads its date and version, sets up the thread, and creates the engine and option handles.
 * Register then hands the engine the callback table, SetScanOptions turns option names into ids
 * and assigns them to the engine, Scan runs one path, and End releases the handles and shuts the
 * engine down. Every later call works on the handles Start creates, so Start has to succeed first.
 * After a failed initialisation, PrintStartCause checks the configuration and the install tree to
 * say what is wrong.
 */
#include "scan-cli/engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/escape.h"
#include "daemon/scan/share/callback_table.h"
#include "daemon/scan/share/engine_folder_check.h"
#include "daemon/scan/share/option_table.h"
#include "scan-cli/callback.h"
#include "scan-cli/config.h"
#include "scan-cli/output.h"

namespace q8scan {

namespace {
// Appended to InstallPath, so InstallPath=/opt/q8md loads the engine from /opt/q8md/system/oxa.
constexpr const char* ENGINE_SUBDIR = "/system/oxa";
// The one integer value SetIntOption turns down before any lookup or engine call.
constexpr int INT_OPTION_REFUSED = -999;
// Only looked for after a failed start, to say whether the module file is missing.
constexpr const char* ENGINE_MODULE = "/oxa_mmgr.so";

// After a failed engine start: the cause in the configuration or the install
// tree, when there is one to name (the engine's code alone does not say it).
void PrintStartCause(const CConfig* pConfig, const std::string& strDir) {
    // With no configuration the file name prints empty; both names are escaped, so odd bytes
    // cannot break the line.
    const std::string strConf = q8::EscapeName(pConfig != nullptr ? pConfig->GetConfPath() : "");
    const std::string strShownDir = q8::EscapeName(strDir);
    struct stat st {};
    // stat follows links, so a link to a folder passes here, while a dangling link reports the
    // error of its target.
    if (::stat(strDir.c_str(), &st) != 0) {
        Print("Engine folder %s (from InstallPath in %s): %s.\n", strShownDir.c_str(), strConf.c_str(),
              std::strerror(errno));
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        Print("Engine folder %s (from InstallPath in %s) is not a folder.\n", strShownDir.c_str(), strConf.c_str());
        return;
    }
    // A missing module is printed, but the check goes on so that any refused engine files are also
    // listed.
    const std::string strModule = strDir + ENGINE_MODULE;
    if (::stat(strModule.c_str(), &st) != 0) {
        Print("Engine module %s: %s.\n", q8::EscapeName(strModule).c_str(), std::strerror(errno));
    }
    // Each reason from the folder check is printed on a line of its own; an empty list prints
    // nothing.
    for (const std::string& strReason : RefusedEngineFiles(strDir)) Print("%s.\n", strReason.c_str());
}
}  // namespace

CEngine::CEngine(const CConfig* pConfig, const SOxaApi& api) : m_pConfig(pConfig), m_api(api) {}

TResult CEngine::Start() {
    // Without a configuration the path is "/system/oxa" taken from the root.
    const std::string strDir = (m_pConfig != nullptr ? m_pConfig->GetInstallPath() : std::string()) + ENGINE_SUBDIR;
    TResult r = m_api.InitializeA(strDir.c_str(), OXA_INIT_FLAGS, nullptr);
    if (r != 0) {
        Print("OxaInitializeA failed. ErrCode=[%02X].\n", r);
        // The engine's code alone does not name the cause, so the folder and configuration are
        // checked and reported next.
        PrintStartCause(m_pConfig, strDir);
        return r;
    }
    // A failed date or version query is only printed; the run goes on, and the banner and version
    // text show whatever the structs then hold.
    r = m_api.GetDate(nullptr, &m_stDate);
    if (r != 0) Print("OxaGetDate. ErrCode=[%02X].\n", r);
    r = m_api.GetVersion(nullptr, &m_stVersion);
    if (r != 0) Print("OxaGetVersion. ErrCode=[%02X].\n", r);
    r = m_api.InitThread();
    if (r != 0) {
        Print("OxaInitThread failed. ErrCode=[%02X].\n", r);
        return r;
    }
    // From here on, each failure ends Start with that step's code, which is printed.
    r = m_api.CreateEngine(0, &m_hEngine);
    if (r != 0) {
        Print("OxaCreateEngine failed. ErrCode=[%02X].\n", r);
        return r;
    }
    r = m_api.CreateOption(&m_hOption);
    if (r != 0) {
        Print("OxaCreateOption failed. ErrCode=[%02X].\n", r);
        return r;
    }
    // The four version words are printed from the highest to the lowest.
    Print("\nEngine BuildNo : %d.%d.%d.%d(Build %d)\n", m_stVersion.w3, m_stVersion.w2, m_stVersion.w1,
          m_stVersion.w0, static_cast<int>(m_stVersion.build));
    Print("Engine Version : %04d.%02d.%02d.%02d\n", m_stDate.year, m_stDate.month, m_stDate.day, m_stDate.number);
    // Formatted into a roomy buffer first, then copied with a precision of sizeof(m_szVersion) -
    // 1, that is 19 characters. Values within their widths give 13 characters and fit; anything
    // longer is cut at 19 and stays terminated.
    char szText[64];
    std::snprintf(szText, sizeof(szText), "%04d.%02d.%02d.%02d", m_stDate.year, m_stDate.month, m_stDate.day,
                  m_stDate.number);
    std::snprintf(m_szVersion, sizeof(m_szVersion), "%.*s", static_cast<int>(sizeof(m_szVersion) - 1), szText);
    return 0;
}

void CEngine::Register(CCallback* pCallback) {
    m_pCallback = pCallback;
    // The engine calls the static Dispatch and hands it the user data stored under the same key.
    TResult r = m_api.SetEngineCallback(m_hEngine, CALLBACK_USER_KEY, CCallbackTable::Dispatch);
    if (r != 0) Print("OxaSetEngineCallback ErrCode=[%02X]\n", r);
    // The pointer is converted to the base type before it becomes untyped user data, so Dispatch
    // gets back exactly the CCallbackTable address it expects, whatever the layout of CCallback.
    CCallbackTable* pTable = pCallback;
    r = m_api.SetEngineUserData(m_hEngine, CALLBACK_USER_KEY, pTable);
    if (r != 0) Print("OxaSetEngineUserData ErrCode=[%02X]\n", r);
}

// Cloud scanning adds the two network query options. All the others are set on every run.
void CEngine::SetScanOptions(bool bCloud) {
    // Failures are printed by the setters and do not stop the run.
    (void)SetBitOption("OPTION_BIT_SCAN_EXTS_ALL", 1);
    if (bCloud) {
        (void)SetBitOption("OPTION_BIT_USE_NETWORK_QUERY", 1);
        (void)SetBitOption("OPTION_BIT_USE_NETWORK_QUERY_EXECUTABLE_BIN", 1);
    }
    (void)SetBitOption("OPTION_BIT_USE_NETWORK_QUERY_CACHE_FILE", 1);
    (void)SetBitOption("OPTION_BIT_SCAN_TYPE_SPYWARE", 1);
    (void)SetBitOption("OPTION_BIT_RECEIVE_ALL_RESULT", 1);
    (void)SetBitOption("OPTION_BIT_SYSTEM_PROTECTION", 0);
    (void)SetIntOption("OPTION_INT_MESSAGE_LOCALE", 2);
    (void)SetIntOption("OPTION_INT_MAX_RECURSIVE_ARCHIVE", 5);
    (void)SetIntOption("OPTION_INT_MAX_RECURSIVE_TOTAL", 100);
    // The exclusion list of the scanner is empty, and an empty text is never set.
    (void)SetStrOption("OPTION_STRING_EXTS_EXCLUDE", "");
    (void)m_api.AssignOption(m_hOption, m_hEngine);
}

TResult CEngine::SetBitOption(const char* szName, int nValue) {
    // Only 0 and 1 are accepted; 2, for example, returns ERR_OXA_INVALID_PARAM without a lookup or
    // an engine call.
    if (nValue != 0 && nValue != 1) return ERR_OXA_INVALID_PARAM;
    uint32_t nId = 0;
    // The name is looked up in the bit option table. An unknown name is printed with its code and
    // never reaches the engine.
    TResult r = GetOptionID(g_stBitOptionNames, szName, nId);
    if (r != 0) {
        Print("GetOptionID [%s] ErrCode=[%02X]\n", szName != nullptr ? szName : "(null)", r);
        return r;
    }
    r = m_api.SetOptionBit(m_hOption, nId, static_cast<uint32_t>(nValue));
    if (r != 0) Print("OxaSetOptionBit [%s] ErrCode=[%02X]\n", szName, r);
    return r;
}

TResult CEngine::SetIntOption(const char* szName, int nValue) {
    // Any other value is converted to uint32_t as it stands, so -1 reaches the engine as
    // 4294967295.
    if (nValue == INT_OPTION_REFUSED) return ERR_OXA_INVALID_PARAM;
    uint32_t nId = 0;
    TResult r = GetOptionID(g_stIntOptionNames, szName, nId);
    if (r != 0) {
        Print("GetOptionID [%s] ErrCode=[%02X]\n", szName != nullptr ? szName : "(null)", r);
        return r;
    }
    r = m_api.SetOptionInt(m_hOption, nId, static_cast<uint32_t>(nValue));
    if (r != 0) Print("OxaSetOptionInt [%s] ErrCode=[%02X]\n", szName, r);
    return r;
}

TResult CEngine::SetStrOption(const char* szName, const std::string& strValue) {
    // An empty value returns success before any lookup, which makes the exclusion list set in
    // SetScanOptions a no-op.
    if (strValue.empty()) return 0;
    uint32_t nId = 0;
    TResult r = GetOptionID(g_stStrOptionNames, szName, nId);
    if (r != 0) {
        Print("GetOptionID [%s] ErrCode=[%02X]\n", szName != nullptr ? szName : "(null)", r);
        return r;
    }
    r = m_api.SetOptionStringA(m_hOption, nId, strValue.c_str());
    if (r != 0) Print("OxaSetOptionString [%s] ErrCode=[%02X]\n", szName, r);
    return r;
}

TResult CEngine::Scan(const char* szPath) {
    // The callback forgets the previous path's state before the engine can report anything about
    // this one.
    if (m_pCallback != nullptr) m_pCallback->BeginScan(szPath);
    // The parameter block is cleared on each scan, so nothing from an earlier scan carries over,
    // and only the kind is set.
    m_stParam = STScanParam{};
    m_stParam.kind = SCAN_PARAM_KIND_PATH;
    const TResult r = m_api.ScanA(m_hEngine, szPath, &m_stParam);
    switch (r) {
        // The outcome is printed without a line end; RunScanner's next output starts with its own
        // line breaks.
        case 0: Print("OxaScan Success."); break;
        case ERR_OXA_OUT_OF_MEMORY: Print("OxaScan failed [ERR_OXA_OUT_OF_MEMORY] ErrCode=[%02X]", r); break;
        case ERR_OXA_TARGET_NOT_EXIST: Print("OxaScan failed [ERR_OXA_TARGET_NOT_EXIST] ErrCode=[%02X]", r); break;
        case ERR_OXA_CANNOT_READ_TARGET: Print("OxaScan failed [ERR_OXA_CANNOT_READ_TARGET] ErrCode=[%02X]", r); break;
        case ERR_OXA_USER_CANCELED: Print("OxaScan failed [ERR_OXA_USER_CANCELED] ErrCode=[%02X]", r); break;
        default: Print("OxaScan failed ErrCode=[%02X]", r); break;
    }
    return r;
}

void CEngine::End() {
    TResult r;
    // Each handle is destroyed only if it exists and is then cleared, so a second End destroys
    // nothing twice; thread and library shutdown always run.
    if (m_hEngine != nullptr) {
        r = m_api.DestroyEngine(m_hEngine);
        if (r != 0) Print("OxaDestroyEngine Failed. ErrCode=[%02X]\n", r);
        m_hEngine = nullptr;
    }
    if (m_hOption != nullptr) {
        r = m_api.DestroyOption(m_hOption);
        if (r != 0) Print("OxaDestroyOption Failed. ErrCode=[%02X]\n", r);
        m_hOption = nullptr;
    }
    r = m_api.FiniThread();
    if (r != 0) Print("OxaFiniThread Failed. ErrCode=[%02X]\n", r);
    r = m_api.Finalize();
    if (r != 0) Print("OxaFinalize Failed. ErrCode=[%02X]\n", r);
}

}  // namespace q8scan
