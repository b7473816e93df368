#pragma once
// The scanner's engine wrapper: starts the engine in this process, registers
// the callback table, sets the scan options by name, scans one path and ends
// the engine. Every failure is printed with its code.

#include <cstddef>
#include <string>

#include "daemon/scan/share/oxa_api.h"

namespace q8scan {

class CCallback;
class CConfig;

constexpr uint32_t SCAN_PARAM_KIND_PATH = 2;
constexpr size_t ENGINE_VERSION_TEXT_SIZE = 20;

class CEngine {
public:
    CEngine(const CConfig* pConfig, const SOxaApi& api = OxaLibraryApi());
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    // 0, or the code of the step that failed (printed).
    TResult Start();
    void Register(CCallback* pCallback);
    void SetScanOptions(bool bCloud);
    TResult Scan(const char* szPath);
    void End();

    TResult SetBitOption(const char* szName, int nValue);
    TResult SetIntOption(const char* szName, int nValue);
    TResult SetStrOption(const char* szName, const std::string& strValue);

    const char* GetEngineVersion() const { return m_szVersion; }

private:
    const CConfig* m_pConfig;
    const SOxaApi& m_api;
    STEngineVersion m_stVersion{};
    STEngineDate m_stDate{};
    TEngineHandle m_hEngine = nullptr;
    TOptionHandle m_hOption = nullptr;
    STScanParam m_stParam{};
    char m_szVersion[ENGINE_VERSION_TEXT_SIZE] = {};
    CCallback* m_pCallback = nullptr;
};

}  // namespace q8scan
