#include "daemon/core/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/escape.h"
#include "daemon/core/config.h"
#include "daemon/core/string_util.h"

namespace {

std::mutex g_instanceMutex;
std::atomic<CLog*> g_pInstance{nullptr};

constexpr const char* CATEGORY_FILES[LOG_CATEGORY_COUNT] = {"db.log", "event.log", "network.log", "virus.log"};
// The order in which the files are made at start.
constexpr int OPEN_ORDER[LOG_CATEGORY_COUNT] = {LOGCAT_EVENT, LOGCAT_DB, LOGCAT_NETWORK, LOGCAT_VIRUS};

// Rows 0 and 1 carry the code of the edition; the others are the same for both.
constexpr stLogEvent EVENT_TABLE[LOG_EVENT_COUNT] = {
    {1, "", "1015"},      {1, "", "1016"},      {2, "", "2013"},      {2, "", "2014"},
    {2, "", "2026"},      {1, "10501", "3006"}, {1, "10502", "3007"}, {2, "", "3008"},
    {1, "10502", "3011"}, {1, "12901", "4001"}, {1, "12902", "4002"}, {2, "12903", "4003"},
    {1, "12901", "4008"}, {1, "12902", "4009"}, {2, "12903", "4010"}, {1, "12902", "4011"},
    {2, "", "4006"},      {2, "", "4007"},      {1, "10501", "2001"}, {1, "10502", "2011"},
    {1, "10502", "2033"}, {1, "10701", "2015"}, {1, "10702", "2016"}, {1, "", "2017"},
    {1, "", "2018"},      {2, "", "2019"},      {1, "10502", "2020"}, {1, "10502", "2412"},
    {2, "", "3012"},      {2, "", "3013"},      {2, "", "4016"},      {2, "", "4019"},
    {1, "10502", "2030"}, {1, "10502", "3015"}, {1, "10502", "2031"}, {1, "10502", "2032"},
    {1, "10502", "3016"}, {2, "10502", "2028"}, {2, "10502", "2029"}, {2, "12903", "4021"},
    {2, "12903", "4022"},
};
constexpr const char* ONDREL_START_CODE = "1021";
constexpr const char* ONDREL_STOP_CODE = "1022";

// CLog's own lines go to the object itself, which need not be the singleton.
#define Q8_SELF_LOG(lvl, fmt, ...)                                                                 \
    do {                                                                                           \
        if (Enabled(lvl))                                                                          \
            Write(LOGCAT_EVENT, (lvl), __FILE_NAME__, __LINE__, __PRETTY_FUNCTION__, fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

}  // namespace

CLog* CLog::GetInstance() {
    CLog* p = g_pInstance.load(std::memory_order_acquire);
    if (p != nullptr) {
        return p;
    }
    // Until the configuration exists there is nothing to log to: hand out a
    // silent logger instead of fixing the real one at level 0 for good.
    static CLog silent("", LOGLV_OFF, DEFAULT_LOG_SIZE_MIB, PRODUCT_TYPE_UNSET);
    if (CConfig::GetInstance() == nullptr) {
        return &silent;
    }
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    p = g_pInstance.load(std::memory_order_acquire);
    if (p == nullptr) {
        p = new CLog();
        g_pInstance.store(p, std::memory_order_release);
    }
    return p;
}

void CLog::DeleteInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_pInstance.exchange(nullptr);
}

CLog::CLog() {
    const CConfig* pConfig = CConfig::GetInstance();
    if (pConfig == nullptr) {
        return;
    }
    m_strLogDir = std::string(pConfig->GetInstallPath()) + "/log";
    m_nLogSize = pConfig->GetLogSize();
    m_nProductType = pConfig->GetProductType();
    m_nLevel.store(pConfig->GetLogLevel());
    OpenFiles();
}

CLog::CLog(std::string_view strInstallPath, int nLevel, int nLogSize, int nProductType)
    : m_nLevel(nLevel), m_nLogSize(nLogSize), m_nProductType(nProductType) {
    if (nLevel > LOGLV_OFF) {
        m_strLogDir = std::string(strInstallPath) + "/log";
        OpenFiles();
    }
}

CLog::~CLog() { CloseFiles(); }

void CLog::OpenFiles() {
    for (int cat : OPEN_ORDER) {
        stLogFile rec;
        rec.nSizeLimit = m_nLogSize;
        rec.strName = CATEGORY_FILES[cat - 1];
        (void)log_open_file(m_strLogDir.c_str(), &rec);  // a failure is retried at the first line
    }
}

void CLog::CloseFiles() {
    for (stLogFile& rec : m_files) {
        log_close_file(&rec);
    }
}

std::string CLog::MethodTag(std::string_view strRawSignature) {
    // clang spells an unnamed namespace "(anonymous namespace)" where g++ writes
    // "{anonymous}": take g++'s form, so its '(' is not read as the parameter
    // list and both builds log the same tag.
    std::string strSpelled(strRawSignature);
    constexpr std::string_view kClangAnon = "(anonymous namespace)";
    for (size_t at = strSpelled.find(kClangAnon); at != std::string::npos; at = strSpelled.find(kClangAnon, at)) {
        strSpelled.replace(at, kClangAnon.size(), "{anonymous}");
    }
    const std::string_view strSignature = strSpelled;
    const size_t paren = strSignature.find('(');
    if (paren == std::string_view::npos) {
        return {};
    }
    // The last blank before the name skips return types of several words and
    // the "virtual" or "static" in front of them.
    const size_t blank = strSignature.substr(0, paren).rfind(' ');
    if (blank == std::string_view::npos) {
        return {};
    }
    std::string_view name = strSignature.substr(blank + 1, paren - blank - 1);
    if (name.size() > LOG_TAG_SIZE - 3) {
        name = name.substr(0, LOG_TAG_SIZE - 3);
    }
    std::string tag;
    tag.reserve(name.size() + 2);
    tag += '[';
    tag += name;
    tag += ']';
    return tag;
}

void CLog::Write(int nCategory, int nLevel, const char* szFile, int nLine, const char* szSignature,
                 const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    VWrite(nCategory, nLevel, szFile, nLine, szSignature, szFormat, args);
    va_end(args);
}

void CLog::VWrite(int nCategory, int nLevel, const char* szFile, int nLine, const char* szSignature,
                  const char* szFormat, va_list args) {
    if (!Enabled(nLevel) || szFormat == nullptr) {
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        char szMessage[LOG_MESSAGE_SIZE];
        va_list copy;
        va_copy(copy, args);
        (void)std::vsnprintf(szMessage, sizeof(szMessage), szFormat, copy);  // longer text is cut
        va_end(copy);
        std::string text = MethodTag(szSignature != nullptr ? szSignature : "");
        text += szMessage;
        LogMaskUrlsInText(text);
        // One record is one line: file names and request texts in a message
        // may hold line breaks or terminal escapes, which are written escaped.
        // A line break that ends a message is the record's own.
        while (!text.empty() && text.back() == '\n') text.pop_back();
        q8::EscapeNameInPlace(text);
        text += '\n';
        WriteCategory(nCategory, nLevel, szFile, nLine, text.c_str(), false, nullptr, 0);
    } catch (...) {
        // A line that cannot be formatted is lost; logging never fails its caller.
    }
}

void CLog::Dump(int nCategory, int nLevel, const char* szFile, int nLine, const char* /*szSignature*/,
                const char* szTitle, const void* pData, int nLength) {
    if (!Enabled(nLevel)) {
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(m_mutex);
        WriteCategory(nCategory, nLevel, szFile, nLine, szTitle, true, pData, nLength);
    } catch (...) {
        // The dump is lost; logging never fails its caller.
    }
}

void CLog::WriteCategory(int nCategory, int nLevel, const char* szFile, int nLine, const char* szText, bool bDump,
                         const void* pData, int nLength) {
    if (nCategory < 1 || nCategory > LOG_CATEGORY_COUNT) {
        return;
    }
    stLogFile& rec = m_files[nCategory - 1];
    rec.nMode = LOG_MODE_ENCODED;
    rec.nSizeLimit = m_nLogSize;
    if (rec.strName.empty()) {
        rec.strName = CATEGORY_FILES[nCategory - 1];
    }
    const int nConfLevel = GetLevel();
    if (bDump) {
        log_write_dump(nConfLevel, nLevel, szFile, nLine, szText, static_cast<const unsigned char*>(pData), nLength,
                       m_strLogDir.c_str(), &rec);
    } else {
        log_write_line(nConfLevel, nLevel, szFile, nLine, szText, m_strLogDir.c_str(), &rec);
    }
}

void CLog::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int nLevel = m_nLevel.exchange(LOGLV_OFF);
    if (nLevel != LOGLV_OFF) m_nClosedLevel = nLevel;
    CloseFiles();
}

void CLog::Reopen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each file is opened again (or made anew) before its next line is written.
    if (m_nLevel.load() == LOGLV_OFF) m_nLevel.store(m_nClosedLevel);
}

bool CLog::Sync(int nCategory) {
    if (nCategory < 1 || nCategory > LOG_CATEGORY_COUNT) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const int fd = m_files[nCategory - 1].fd;
    return fd >= 0 && ::fsync(fd) == 0;
}

bool CLog::GetEvent(int nIndex, int nProductType, stLogEvent& stEvent) {
    if (nIndex < 0 || nIndex >= LOG_EVENT_COUNT) {
        return false;
    }
    stEvent = EVENT_TABLE[nIndex];
    // Without an edition the start and stop rows keep the first edition's codes:
    // the code column cannot be empty.
    if (nProductType == PRODUCT_TYPE_ONDREL) {
        if (nIndex == 0) {
            stEvent.szCode = ONDREL_START_CODE;
        } else if (nIndex == 1) {
            stEvent.szCode = ONDREL_STOP_CODE;
        }
    }
    return true;
}

int CLog::Event(int nIndex, const std::vector<std::string>& vecArgs) { return Event(nIndex, nullptr, vecArgs); }

int CLog::Event(int nIndex, const char* szTime, const std::vector<std::string>& vecArgs) {
    stLogEvent ev{};
    if (!GetEvent(nIndex, m_nProductType, ev)) {
        Q8_SELF_LOG(LOGLV_ERROR, "event index out of range : %d (0~%d)", nIndex, LOG_EVENT_COUNT - 1);
        return -1;
    }
    try {
        std::string args;
        if (!vecArgs.empty()) {
            JoinString(args, vecArgs, "||");
        }
        return DB(ev.nLevel, ev.szType, ev.szCode, vecArgs.empty() ? nullptr : args.c_str(), szTime);
    } catch (...) {
        Q8_SELF_LOG(LOGLV_ERROR, "[CLog::Event] Unknown exception");
        return -1;
    }
}

int CLog::DB(int nLevel, const char* szType, const char* szCode, const char* szArgs, const char* szTime) {
    ILogDatabase* pDB = m_pDB.load();
    if (pDB == nullptr) {
        Q8_SELF_LOG(LOGLV_ERROR, "pDBAccess is NULL");
        return -1;
    }
    return pDB->InsertEventLog(nLevel, szType != nullptr ? szType : "", szCode, szArgs, szTime);
}

int CLog::TrimDBLogs() {
    ILogDatabase* pDB = m_pDB.load();
    int64_t nEventLimit = 0, nVirusLimit = 0;
    if (pDB == nullptr || pDB->SelectLogSizes(nEventLimit, nVirusLimit) != 0) {
        return -1;
    }
    int64_t nRows = 0;
    if (pDB->CountEventLogRows(nRows) == 0 && nRows > nEventLimit) {
        (void)pDB->DeleteOldestEventLogRows(LOG_TRIM_ROWS);  // the accessor logs its own failure
    }
    if (pDB->CountVirusLogRows(nRows) != 0) {
        return 0;
    }
    if (nRows > nVirusLimit) {
        (void)pDB->DeleteOldestVirusLogRows(LOG_TRIM_ROWS);  // the accessor logs its own failure
    }
    return 0;
}

void CLog::UpdateKolUseTime() {
    ILogDatabase* pDB = m_pDB.load();
    if (pDB != nullptr) {
        (void)pDB->UpdateKolUse(1, log_time_text().c_str());  // the accessor logs its own failure
    }
}
