#include "daemon/scan/scan_count.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/safe_path_walk.h"
#include "common/unique_fd.h"
#include "daemon/core/log.h"

namespace {

constexpr size_t COUNT_PATH_BUFFER = 2048;  // joined path plus terminator
constexpr unsigned char ITEM_CODE_LIMIT = 16;

void SleepMs(unsigned nMs) {
    struct timespec ts {
        static_cast<time_t>(nMs / 1000), static_cast<long>(nMs % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The daemon's scan job seen through the counter's needs.
class CScanJobTarget final : public IScanCountTarget {
public:
    void SetDirCount(int nCount) override { CScan::GetInstance()->SetDirCount(nCount); }
    bool IsSameDMZDir(const char* szPath) override { return CScan::GetInstance()->IsSameDMZDir(szPath); }
};

// Owner of an open directory stream.
class CDirStream {
public:
    explicit CDirStream(DIR* p) : m_p(p) {}
    ~CDirStream() {
        if (m_p != nullptr) (void)closedir(m_p);
    }
    CDirStream(const CDirStream&) = delete;
    CDirStream& operator=(const CDirStream&) = delete;
    DIR* get() const { return m_p; }

private:
    DIR* m_p;
};

}  // namespace

CScanCount* CScanCount::GetInstance() {
    static CScanJobTarget s_target;
    static CScanCount s_instance(s_target);
    return &s_instance;
}

CScanCount::CScanCount(IScanCountTarget& target) : m_target(target) {}

void CScanCount::PushCommand(const SCAN_QUEUE_ITEM& item) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.push_back(item);
}

bool CScanCount::IsCommandEmpty() {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    return m_queue.empty();
}

bool CScanCount::PopCommand(SCAN_QUEUE_ITEM& item) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_queue.empty()) return false;
    item = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

int CScanCount::ScanCountStart() {
    int nExpected = SCAN_COUNT_IDLE;
    if (!m_nState.compare_exchange_strong(nExpected, SCAN_COUNT_START)) return -1;
    Q8_LOG_EVENT(LOGLV_DEBUG, "SCAN COUNT STATUS CHAGNE [SCAN_START]");
    return 0;
}

int CScanCount::ScanCountStop() {
    int nExpected = SCAN_COUNT_ING;
    if (!m_nState.compare_exchange_strong(nExpected, SCAN_COUNT_STOP)) return -1;
    Q8_LOG_EVENT(LOGLV_DEBUG, "SCAN COUNT CHAGNE [SCAN_STOP]");
    return 0;
}

void CScanCount::Run(unsigned nIdleSleepMs) {
    // The loop ends only at shutdown (StopRun), between items or idle waits.
    while (m_bRun.load()) {
        if (!RunOne()) SleepMs(nIdleSleepMs);
    }
}

bool CScanCount::RunOne() {
    SCAN_QUEUE_ITEM item;
    if (!PopCommand(item)) return false;
    if (item.empty()) return true;
    const unsigned char nCode = static_cast<unsigned char>(item[0]);
    if (nCode > ITEM_CODE_LIMIT) return true;
    switch (nCode) {
        case ITEM_SCAN_START:
        case ITEM_RESV_SCAN_START:
            m_nState.store(SCAN_COUNT_ING);
            m_target.SetDirCount(0);
            m_nCount = 0;
            Q8_LOG_EVENT(LOGLV_DEBUG,
                         "POP SCAN_COUNT START !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
            break;
        case ITEM_SCAN_PATH:
        case ITEM_RESV_SCAN_PATH: {
            if (m_nState.load() != SCAN_COUNT_ING) break;
            std::string strPath;
            if (!ScanItemText(item, strPath)) break;  // malformed: nothing to count
            GetDirCount(strPath.c_str());
            ++m_nCount;
            Q8_LOG_EVENT(LOGLV_DEBUG, "POP SCAN_COUNT Count [%d]", m_nCount);
            break;
        }
        case ITEM_SCAN_END:
        case ITEM_RESERVE_END:
            m_nState.store(SCAN_COUNT_IDLE);
            m_target.SetDirCount(m_nCount);
            m_nCount = 0;
            Q8_LOG_EVENT(LOGLV_DEBUG,
                         "POP SCAN_COUNT END !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
            break;
        default:
            break;
    }
    return true;
}

void CScanCount::GetDirCount(const char* szPath) {
    // The folder as the scan's walk reaches it (no link a user could have
    // planted followed), then each folder below the one before: a name
    // swapped for a link meanwhile leads the count nowhere else.
    q8::UniqueFd fd;
    if (q8::OpenFolderRefusingUserLinks(szPath, fd) != q8::EPathWalk::kOk) return;
    struct stat st {};
    if (lstat(szPath, &st) != 0 || !S_ISDIR(st.st_mode)) return;  // a link of root's: not counted, as before
    Q8_LOG_EVENT(LOGLV_DEBUG, "CountFilesDir call [%s]", szPath);
    CountFilesDir(std::move(fd), szPath);
}

void CScanCount::CountFilesDir(q8::UniqueFd fd, const char* szPath, int nDepth) {
    if (m_nState.load() == SCAN_COUNT_STOP) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "SCAN COUNT STOP!!!");
        return;
    }
    // Folders past the walk's depth are neither counted nor opened: each
    // level above holds its folder open while they are counted.
    if (nDepth >= SCAN_COUNT_DEPTH_MAX) return;
    CDirStream dir(fd ? fdopendir(fd.get()) : nullptr);
    if (dir.get() == nullptr) return;
    (void)fd.release();  // the stream owns it now
    char szChild[COUNT_PATH_BUFFER];
    while (struct dirent* pEntry = readdir(dir.get())) {
        if (std::strcmp(pEntry->d_name, ".") == 0 || std::strcmp(pEntry->d_name, "..") == 0) continue;
        if (pEntry->d_type != DT_DIR && pEntry->d_type != DT_UNKNOWN) continue;
        const int nLen = std::snprintf(szChild, sizeof(szChild), "%s/%s", szPath, pEntry->d_name);
        if (nLen < 0 || static_cast<size_t>(nLen) >= sizeof(szChild)) continue;
        // Only a folder itself, opened below this one: never a link.
        q8::UniqueFd child(openat(dirfd(dir.get()), pEntry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) continue;
        if (m_target.IsSameDMZDir(szChild)) {
            Q8_LOG_EVENT(LOGLV_NORMAL, "SKIP DIR COUNT!!!!!!!!!!!!!!!!! [%s]", szChild);
            continue;
        }
        CountFilesDir(std::move(child), szChild, nDepth + 1);
        ++m_nCount;
    }
}

void* thread_scan_count(void*) {
    CScanCount::GetInstance()->Run();
    return nullptr;
}
