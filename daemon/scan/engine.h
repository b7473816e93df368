#pragma once
// CEngine: the resident daemon's one engine instance, its option set and the
// traverse of the current job. The scan thread calls Init and Final around
// its life, the job set-up calls SetScanOption and CreateTraverse while the
// scan thread waits in standby, and the scan thread runs one path at a time.

#include <cstddef>
#include <string>

#include "daemon/scan/share/oxa_api.h"
#include "daemon/scan/share/option_table.h"

class CCallback;
class CConfig;

// Results of the traverse operations (plain ints, not engine codes).
constexpr int ENGINE_ERR_CREATE_TRAVERSE = 0x20101;
constexpr int ENGINE_ERR_DESTROY_TRAVERSE = 0x20102;
constexpr int ENGINE_ERR_TRAVERSE_STATE = 0x20001;

constexpr uint32_t SCAN_PARAM_KIND_TRAVERSE = 1100;
constexpr const char* ENGINE_SUBDIR = "/system/oxa";
constexpr size_t ENGINE_VERSION_TEXT_SIZE = 20;

class CEngine {
public:
    // The one wrapper, made on the first call; it reads InstallPath from the
    // configuration singleton when Init runs.
    static CEngine* GetInstance();

    // For tests: another engine call table and a fixed install folder.
    CEngine(const SOxaApi& api, std::string strInstallPath);
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    TResult Init();
    TResult Final();
    TResult SetCallback(CCallback* pCallback);

    // target 1 all files, 2 by extension; cure_option 3 deletes to clean.
    TResult SetScanOption(int nTarget, int nExtensionOn, int nCompressUse, int nCureOption,
                          std::string strIncludeExts, std::string strExcludeExts, bool bCloud);
    TResult SetBitOption(const char* szName, int nValue);
    TResult SetIntOption(const char* szName, int nValue);
    TResult SetStrOption(const char* szName, std::string strValue);

    int CreateTraverse(const void* pState, int nStateSize);
    int DestroyTraverse();
    int GetTraverseState(void** ppState, int& nSize);
    // Adds a path to the traverse without scanning it (a later Run covers it).
    TResult AddTraversePath(const char* szPath);

    // Scans szPath through the traverse, or continues the traverse as it is
    // when szPath is null.
    TResult Run(const char* szPath);

    // "%04d.%02d.%02d.%02d" of the engine date; empty until Init got that far.
    const char* GetEngineVersion() const { return m_szEngineVersion; }

    TEngineHandle GetEngineHandle() const { return m_hEngine; }
    TOptionHandle GetOptionHandle() const { return m_hOption; }
    TTraverseHandle GetTraverseHandle() const { return m_hTraverse; }

private:
    CEngine();
    std::string InstallPath() const;

    const SOxaApi& m_api;
    const CConfig* m_pConfig = nullptr;
    std::string m_strInstallPath;  // when set, used instead of the configuration
    STEngineVersion m_stVersion{};
    STEngineDate m_stDate{};
    TEngineHandle m_hEngine = nullptr;
    TTraverseHandle m_hTraverse = nullptr;
    TOptionHandle m_hOption = nullptr;
    STScanParam m_stScanParam{};
    char m_szEngineVersion[ENGINE_VERSION_TEXT_SIZE] = {};
    CCallback* m_pCallback = nullptr;
};

// Where the scan thread records whether scanning is possible.
class IEngineStatusStore {
public:
    virtual ~IEngineStatusStore() = default;
    virtual int SetScanAvailable(int nAvailable) = 0;        // info row 1, scan_vailable
    virtual int SetEngineVersion(const char* szVersion) = 0;  // server_info row 1, engine_version
};

class CDBAccess;

// The daemon's database (CDBAccess, on the calling thread's connection).
class CDBEngineStatusStore final : public IEngineStatusStore {
public:
    // Null: the process-wide database object.
    explicit CDBEngineStatusStore(CDBAccess* pDB = nullptr) : m_pDB(pDB) {}
    int SetScanAvailable(int nAvailable) override;
    int SetEngineVersion(const char* szVersion) override;

private:
    CDBAccess* DB() const;
    CDBAccess* m_pDB;
};

// Start of the scan thread: initialises the engine, registers the callback
// table and records the outcome: the engine version text and scan_vailable 1,
// or an empty version and 0 when the engine could not be initialised.
// True when the engine is ready for jobs.
bool EngineStartForScanThread(CEngine& engine, CCallback& callback, IEngineStatusStore& store);
