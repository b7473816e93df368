#pragma once
// Helpers of the engine-wrapper and callback tests: an engine played through
// the call table, a scan job, cure decisions and a throttle that record what
// they are asked, and the daemon logger writing into a temporary install
// folder so tests can read the lines back.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/log_file.h"
#include "daemon/scan/scan_services.h"
#include "daemon/scan/share/callback_table.h"
#include "daemon/scan/share/oxa_api.h"

namespace scan_test {

namespace fs = std::filesystem;

// The daemon logger of one test: the configuration singleton on a temporary
// install folder with every level on; both singletons and the folder go away
// with the object, so other tests of the program start from nothing.
class CLogCapture {
public:
    CLogCapture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "q8dscan_test.XXXXXX").string();
        const char* p = mkdtemp(tmpl.data());
        m_dir = p != nullptr ? p : "";
        const std::string conf = m_dir + "/q8mdd.conf";
        std::ofstream(conf) << "InstallPath=" << m_dir << "\nLogLevel=8\nLogSize=5\nProductName=Q8ONDREL\nEULA=Yes\n";
        std::ofstream(m_dir + "/install.conf") << "InstallPath=" << m_dir << "\n";
        CLog::DeleteInstance();
        CConfig::DeleteInstance();
        (void)CConfig::GetInstance(conf.c_str(), (m_dir + "/install.conf").c_str());
        (void)CLog::GetInstance();
    }
    ~CLogCapture() {
        CLog::DeleteInstance();
        CConfig::DeleteInstance();
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;
    // Number of lines of a category file so far ("event.log", "virus.log").
    size_t Mark(const std::string& strFile) { return Lines(strFile).size(); }
    std::vector<std::string> Lines(const std::string& strFile) {
        std::ifstream in(m_dir + "/log/" + strFile, std::ios::binary);
        std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::string> lines;
        std::string err;
        if (!data.empty()) (void)log_decode_records(data, [&](std::string_view s) { lines.emplace_back(s); }, err);
        return lines;
    }
    std::vector<std::string> Since(const std::string& strFile, size_t nMark) {
        std::vector<std::string> all = Lines(strFile);
        if (nMark >= all.size()) return {};
        return {all.begin() + static_cast<long>(nMark), all.end()};
    }
    // True when one of the lines ends with the text (the prefix carries time,
    // level, source and method).
    static bool Has(const std::vector<std::string>& lines, const std::string& strText) {
        for (const std::string& l : lines) {
            std::string s = l;
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            if (s.size() >= strText.size() && s.compare(s.size() - strText.size(), strText.size(), strText) == 0)
                return true;
        }
        return false;
    }
    static bool HasPart(const std::vector<std::string>& lines, const std::string& strText) {
        for (const std::string& l : lines) {
            if (l.find(strText) != std::string::npos) return true;
        }
        return false;
    }
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
};

// ---- the engine, played through the call table ----

struct SFakeEvent {
    bool bHasResult = false;
    bool bHasPath = false;
    bool bHasClean = false;
    bool bHasTopFile = false;
    bool bHasObject = false;
    STCbResult stResult{VTCBDATA_RESULT, 0};
    STCbPathInfoA stPath{VTCBDATA_PATH_INFO_A, 0, nullptr, nullptr, nullptr};
    STCbCleanInfo stClean{VTCBDATA_CLEAN_INFO, 0};
    STCbTopFileId stTopFile{VTCBDATA_TOP_FILE_ID, 0, 0, 0};
    STCbObjectStat stObject{VTCBDATA_OBJECT_STAT, 0, 0, 0, 0, 0, 0, 0, 0};
    std::string strObject, strTop;

    static SFakeEvent Path(const std::string& strObject, const std::string& strTop) {
        SFakeEvent e;
        e.strObject = strObject;
        e.strTop = strTop;
        e.bHasPath = true;
        return e;
    }
    // The top-level file as the engine read it: device and inode.
    void TopFile(uint64_t nDev, uint64_t nIno) {
        bHasTopFile = true;
        stTopFile.nDev = nDev;
        stTopFile.nIno = nIno;
    }
    // What the engine's walk opened for the event: mode and length.
    void Opened(uint32_t nMode, uint64_t nSize, uint64_t nFsType = 0) {
        bHasObject = true;
        stObject.nMode = nMode;
        stObject.nSize = nSize;
        stObject.nFsType = nFsType;
    }
    // The record pointers follow the strings wherever the event was copied.
    void* Data() {
        stPath.szObjectPath = strObject.c_str();
        stPath.szTopPath = strTop.c_str();
        stPath.szName = strObject.c_str();
        return this;
    }
};

struct SFakeDetection {
    std::string strName = "EICAR-Test-File";
    uint32_t nCode = 0x22000001;
    uint32_t nType = 0x22000000;
    uint32_t nAttrs = 0x200;
    uint32_t nMethod = 1;
    std::string strFail;  // "code", "name", "type", "attrs", "method": that read fails
};

struct SFakeEngine {
    std::vector<std::string> calls;
    std::map<std::string, TResult> fail;  // call name -> result it gives
    STEngineDate stDate{2024, 3, 7, 12};
    STEngineVersion stVersion{1, 2, 3, 4, 9};
    int nEngine = 0, nOption = 0, nTraverse = 0;
    TEngineCallback pfnCallback = nullptr;
    void* pUserData = nullptr;
    std::string strTraverseState = "STATE";

    TResult Result(const std::string& strName) {
        auto it = fail.find(strName);
        return it == fail.end() ? 0 : it->second;
    }
    // The calls whose names begin with the prefix.
    std::vector<std::string> Calls(const std::string& strPrefix) const {
        std::vector<std::string> out;
        for (const std::string& c : calls) {
            if (c.rfind(strPrefix, 0) == 0) out.push_back(c);
        }
        return out;
    }
};

SFakeEngine& Fake();
SOxaApi FakeApi();

// ---- the scan code around the callbacks ----

class CFakeJob : public IScanJob {
public:
    std::vector<int> states{SCAN_STATE_ING};  // served in turn; the last one repeats
    size_t nStateReads = 0;
    int nScanCount = 0, nNotScanned = 0, nDirCount = 0, nCureSuccess = 0, nCureFail = 0;
    std::vector<std::string> pushed;
    int nDirBusy = 0;
    std::vector<std::string> dmzFiles, dmzDirs, allowed;
    int nCompressUse = 0, nFileSizeUse = 0;
    unsigned nFileSize = 0;

    int GetStatus() override {
        size_t i = nStateReads < states.size() ? nStateReads : states.size() - 1;
        ++nStateReads;
        return states[i];
    }
    void IncScanCount() override { ++nScanCount; }
    void IncNotScannedCount() override { ++nNotScanned; }
    void IncScanDirCount() override { ++nDirCount; }
    void PushScanDir(const std::string& s) override { pushed.push_back(s); }
    int GetScanDirBusy() override { return nDirBusy; }
    bool IsSameDMZFile(const char* sz) override { return Contains(dmzFiles, sz); }
    bool IsSameDMZDir(const char* sz) override { return Contains(dmzDirs, sz); }
    bool IsAllowedMalware(const char* sz) override {
        for (const std::string& a : allowed) {
            if (strcasecmp(a.c_str(), sz) == 0) return true;
        }
        return false;
    }
    int GetCompressUse() override { return nCompressUse; }
    int GetFileSizeUse() override { return nFileSizeUse; }
    unsigned GetFileSize() override { return nFileSize; }
    void SetCureSuccess() override { ++nCureSuccess; }
    void SetCureFail() override { ++nCureFail; }

private:
    static bool Contains(const std::vector<std::string>& v, const char* sz) {
        for (const std::string& s : v) {
            if (s == sz) return true;
        }
        return false;
    }
};

class CFakeCure : public ICureHelper {
public:
    std::vector<std::string> calls;
    std::string strArchive;
    TResult nAnswer = ERR_OXA_CB_CLEAN;

    // A known identity shows as " ino=N" after the call.
    static std::string Id(const SScannedFile& file) {
        return file.bKnown ? " ino=" + std::to_string(static_cast<unsigned long long>(file.nIno)) : "";
    }
    TResult CureFileNomal(const char* szPath, char* szName, unsigned nAttrs, const SScannedFile& file) override {
        calls.push_back("Nomal " + std::string(szPath) + " " + szName + " " + std::to_string(nAttrs) + Id(file));
        return nAnswer;
    }
    TResult CureFileArichive(const char* szArchive, const char* szMember, char* szName,
                             const SScannedFile& file) override {
        calls.push_back("Arichive " + std::string(szArchive) + " " + szMember + " " + szName + Id(file));
        return nAnswer;
    }
    TResult CureFileMacro(const char* szContainer, const char* szMember, char* szName,
                          const SScannedFile& file) override {
        calls.push_back("Macro " + std::string(szContainer) + " " + szMember + " " + szName + Id(file));
        return nAnswer;
    }
    int IsArchiveName(const char* szPath) override { return strArchive == szPath ? 0 : -1; }
    void SetArchiveName(const char* szPath) override {
        strArchive = szPath;
        calls.push_back("SetArchiveName " + strArchive);
    }
    void Reset() override {
        strArchive.clear();
        calls.push_back("Reset");
    }
    q8::CWriteFence* CopyFence(const SScannedFile&) override { return nullptr; }
    void ReleaseCopyFence() override {}
};

class CFakeThrottle : public ICpuThrottle {
public:
    int nWaits = 0;
    int Wait() override {
        ++nWaits;
        return 0;
    }
};

class CTempTree {
public:
    CTempTree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "q8dscan_tree.XXXXXX").string();
        const char* p = mkdtemp(tmpl.data());
        m_path = p != nullptr ? p : "";
    }
    ~CTempTree() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    std::string File(const std::string& rel, const std::string& content) const {
        const std::string path = m_path + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // A sparse file of exactly nSize bytes.
    std::string Sized(const std::string& rel, off_t nSize) const {
        const std::string path = File(rel, "");
        if (truncate(path.c_str(), nSize) != 0) return "";
        return path;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace scan_test
