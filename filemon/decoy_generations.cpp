// The decoy handler's generations: planting and marking one, publishing it
// to the scanner, replacing it on the re-arm thread, and forgetting the old
// ones and their marks.
#include "filemon/fanotify_decoy_fileeventhandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "filemon/decoy_handler_internal.h"
#include "filemon/fanotify_common.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
using namespace decoy_detail;

namespace {

// A re-arm that failed (no folder could be made) is tried again after this.
constexpr std::chrono::seconds kRearmRetry{1};
// Re-arms follow one another no faster than this, however many writes ask
// for them: a generation is then watched for a while after it was replaced
// (the scanner keeps DECOY_GENERATIONS_KEPT), so that a writer that opened a
// decoy and writes it only later, a burst of writers each writing the
// newest decoys, or a slow machine, does not outlast its generation. The
// decoys written meanwhile stay watched.
constexpr std::chrono::milliseconds kRearmInterval{500};
// Replaced folders that may wait for removal while re-arms go first: each
// holds two descriptors.
constexpr size_t kRetiredFoldersMax = 8;

}  // namespace

int CFanDecoyFileEvtHandler::FanDecoy_DeleteLeftoverDirectory() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> vecParents;
    for (const SDecoyParent& parent : m_vecParents) vecParents.push_back(parent.strPath);
    if (m_bHomes) (void)CUtil::GetInstance()->GetUserHomeDirListsFromPasswordFile(vecParents);
    std::vector<SDecoyFileId> vecKeep;
    for (const SDecoyFolder& f : m_vecFolders) vecKeep.push_back(f.id);
    {
        // Replaced folders are the re-arm thread's to remove.
        std::lock_guard<std::mutex> retired(m_rearmLock);
        for (const SDecoyFolder& f : m_retiredFolders) vecKeep.push_back(f.id);
    }
    int nRemoved = 0;
    // Decoy folders are made by this process, so they are owned by its user.
    for (const std::string& strParent : vecParents) nRemoved += RemoveLeftoverDecoyFolders(strParent, geteuid(), vecKeep);
    return nRemoved;
}

int CFanDecoyFileEvtHandler::MarkCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_nFanFd < 0) return -1;
    const std::string text = ReadProcText("/proc/self/fdinfo/" + std::to_string(m_nFanFd), 1 << 22);
    int n = 0;
    for (size_t at = text.find("fanotify ino:"); at != std::string::npos; at = text.find("fanotify ino:", at + 1)) ++n;
    return n;
}

std::vector<std::string> CFanDecoyFileEvtHandler::DecoyFiles() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> v;
    for (const SDecoyFile& f : m_vecFiles) v.push_back(f.strPath);
    return v;
}

size_t CFanDecoyFileEvtHandler::RetiredFolderCount() {
    std::lock_guard<std::mutex> lock(m_rearmLock);
    return m_retiredFolders.size();
}

int CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart() {
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart] Called");
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bStartAllowed) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart] Condition for Start is not enough");
        return -1;
    }
    const int nResult = FanDecoy_CreateAllMonitoringFilePath();
    if (nResult != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart] FanDecoy_CreateAllMonitoringFilePath Fail");
        return nResult;
    }
    PublishGeneration();
    (void)FanDecoy_SetTargetsToMonitor();
    (void)FanDecoy_SetMonitoringDirectoryToScanner();
    m_bStartAllowed = false;
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStart] Executed");
    return nResult;
}

void CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop() {
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop] Called");
    std::lock_guard<std::mutex> lock(m_lock);
    m_bStartAllowed = false;
    if (FanDecoy_FlushAllFanotifyMark() != 0)
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop] FanDecoy_FlushAllFanotifyMark Fail");
    if (FanDecoy_DeleteAllMonitoringFilePath() != 0)
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop] FanDecoy_DeleteAllMonitoringFilePath Fail");
    // (Their marks were flushed; what they were linked to elsewhere is emptied.)
    ForgetAllMarked();
    m_bStartAllowed = true;
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanStop] Executed");
}

int CFanDecoyFileEvtHandler::FanDecoy_DecoyScanReplace() {
    SRetired old;
    if (PlantReplacement(old) != 0) return -1;
    RemoveRetiredFiles(old);
    for (SDecoyFolder& folder : old.vecFolders) (void)RemoveOneFolder(folder);
    return 0;
}

int CFanDecoyFileEvtHandler::PlantReplacement(SRetired& old) {
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanReplace] Called");
    std::lock_guard<std::mutex> lock(m_lock);
    // Switched off meanwhile: nothing is planted, and nothing is to be.
    if (m_bStartAllowed) return 0;
    std::vector<SDecoyFolder> vecOldFolders = std::exchange(m_vecFolders, {});
    std::vector<SDecoyFile> vecOldFiles = std::exchange(m_vecFiles, {});
    std::vector<std::string> vecOldMarked = std::exchange(m_vecMarked, {});
    if (FanDecoy_CreateAllMonitoringFilePath() != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanReplace] FanDecoy_CreateAllMonitoringFilePath Fail");
        // What was made of the new generation is unmarked and goes; the old
        // one stays planted and watched.
        (void)FanDecoy_DeleteAllMonitoringFilePath();
        m_vecFolders = std::move(vecOldFolders);
        m_vecFiles = std::move(vecOldFiles);
        m_vecMarked = std::move(vecOldMarked);
        return -1;
    }
    PublishGeneration();
    (void)FanDecoy_SetTargetsToMonitor();
    (void)FanDecoy_SetMonitoringDirectoryToScanner();
    // Only now may the old decoys go, with their marks left in place: a
    // process that holds one open still raises an event when it writes, and
    // the scanner still knows the generation.
    old.vecFolders = std::move(vecOldFolders);
    old.vecFiles = std::move(vecOldFiles);
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DecoyScanReplace] Executed");
    return 0;
}

void CFanDecoyFileEvtHandler::RemoveRetiredFiles(SRetired& old) {
    (void)FanDecoy_DeleteDecoyFile(old.vecFiles, old.vecFolders);
}

int CFanDecoyFileEvtHandler::RemoveOneFolder(SDecoyFolder& folder) {
    const int nErr = RemoveDecoyFolder(folder);
    if (nErr == 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteMonitoringDirectory] Deleted Monitoring Directory : %s",
               folder.strPath.c_str());
    } else {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteMonitoringDirectory] Deleting Directory fail : %s (%d)",
               folder.strPath.c_str(), nErr);
    }
    return nErr;
}

void CFanDecoyFileEvtHandler::RequestRearm(uint64_t nGeneration) {
    {
        std::lock_guard<std::mutex> lock(m_rearmLock);
        // A generation a re-arm has begun to replace needs no other (its
        // writer's later writes, its decoy closed as it ends).
        if (nGeneration <= m_nRearmFrom) return;
        m_bRearmWanted = true;
    }
    m_rearmCv.notify_one();
}

void CFanDecoyFileEvtHandler::RearmLoop() {
    std::unique_lock<std::mutex> lock(m_rearmLock);
    // The next re-arm is not before then: a failed plant is tried again a
    // while later, and re-arms follow one another no faster than
    // kRearmInterval; the replaced folders are removed meanwhile.
    auto retryAt = std::chrono::steady_clock::time_point::min();
    for (;;) {
        if (m_bRearmStop) break;
        const bool bRearmDue = m_bRearmWanted && std::chrono::steady_clock::now() >= retryAt;
        if (!bRearmDue && m_retiredFolders.empty()) {
            if (m_bRearmWanted) {
                (void)m_rearmCv.wait_until(lock, retryAt);
            } else {
                m_rearmCv.wait(lock);
            }
            continue;
        }
        // Re-arms come first while few replaced folders wait; past that, one
        // folder is removed between two re-arms, so that a user who keeps
        // writing the newest decoys cannot make them (and the descriptors each
        // holds) pile up.
        if (bRearmDue && m_retiredFolders.size() < kRetiredFoldersMax) {
            // Every request made until now is served by this one re-arm, and
            // every one for the generation it replaces.
            m_bRearmWanted = false;
            m_nRearmFrom = m_nGeneration.load();
            lock.unlock();
            SRetired old;
            const int nResult = PlantReplacement(old);
            RemoveRetiredFiles(old);
            lock.lock();
            for (SDecoyFolder& folder : old.vecFolders) m_retiredFolders.push_back(std::move(folder));
            if (nResult != 0) {
                // The old decoys stay planted and watched; tried again later.
                FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] re-arming the decoys failed");
                m_bRearmWanted = true;
                retryAt = std::chrono::steady_clock::now() + kRearmRetry;
            } else {
                retryAt = std::chrono::steady_clock::now() + kRearmInterval;
            }
            if (m_retiredFolders.empty()) continue;
        }
        // The folder stays in the list while it is removed, so that a stop's
        // leftover removal, which spares the listed ones, leaves it to this
        // thread. Only this thread takes folders off the list, and adding to
        // a deque moves none of its elements.
        SDecoyFolder& folder = m_retiredFolders.front();
        lock.unlock();
        (void)RemoveOneFolder(folder);  // logged there
        lock.lock();
        m_retiredFolders.pop_front();
    }
    // The loop has ended: whatever was replaced goes now.
    std::deque<SDecoyFolder> left = std::exchange(m_retiredFolders, {});
    lock.unlock();
    for (SDecoyFolder& folder : left) (void)RemoveOneFolder(folder);
}

int CFanDecoyFileEvtHandler::FanDecoy_CreateAllMonitoringFilePath() {
    if (FanDecoy_CreateMonitoringDirectory() != 0) {
        FB_LOG(3,
               "[CFanDecoyFileEvtHandler::FanDecoy_CreateAllMonitoringFilePath] FanDecoy_CreateMonitoringDirectory "
               "Fail");
        return -1;
    }
    if (FanDecoy_CreateDecoyFile() != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateAllMonitoringFilePath] FanDecoy_CreateDecoyFile Fail");
        return -1;
    }
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory() {
    std::vector<SDecoyParent> vecParents;
    for (const SDecoyParent& parent : m_vecParents) {
        struct stat st {};
        if (stat(parent.strPath.c_str(), &st) == 0) {
            FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Directory Found: %s (%d)",
                   parent.strPath.c_str(), 0);
            vecParents.push_back(parent);
        } else {
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Stat for Directory Fail : %s (%d)",
                   parent.strPath.c_str(), errno);
        }
    }
    if (vecParents.empty()) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Found Directory is not enough : %d",
               0);
        return -1;
    }
    if (m_bHomes) {
        std::vector<SLoginUser> vecUsers;
        (void)CUtil::GetInstance()->GetLoginUsersFromPasswordFile(vecUsers);
        for (const SLoginUser& user : vecUsers) {
            FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Directory Found: %s ",
                   user.strHome.c_str());
            // A home's decoys count against its own user (and root) only.
            vecParents.push_back(SDecoyParent{user.strHome, SDecoyOwner{false, user.nUid}});
        }
    }
    for (const SDecoyParent& parent : vecParents) {
        SDecoyFolder folder;
        const int nErr = MakeDecoyFolder(parent.strPath, m_nOwnPid, folder);
        if (nErr != 0) {
            // A missing home folder only loses its own decoys.
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Creating Directory fail : %s (%d)",
                   folder.strPath.empty() ? parent.strPath.c_str() : folder.strPath.c_str(), nErr);
            continue;
        }
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Created Monitoring Directory : %s",
               folder.strPath.c_str());
        folder.owner = parent.owner;
        m_vecFolders.push_back(std::move(folder));
    }
    if (m_vecFolders.empty()) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_CreateMonitoringDirectory] Created Directory is not enough : %d",
               0);
        return -1;
    }
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile() {
    for (size_t i = 0; i < m_vecFolders.size(); ++i) {
        for (int n = 0; n < DECOY_FILES_PER_FOLDER; ++n) {
            SDecoyFile file;
            if (MakeDecoyFile(m_vecFolders[i], i, file) != 0) continue;  // logged; left out
            FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_CreateDecoyFile] Created Decoy File : %s",
                   file.strPath.c_str());
            m_vecFiles.push_back(std::move(file));
        }
    }
    return m_vecFiles.empty() ? -1 : 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_SetTargetsToMonitor() {
    if (m_markedGenerations.empty()) m_markedGenerations.emplace_front();
    for (SDecoyFile& file : m_vecFiles) {
        if (FanDecoy_AddFanotifyMark(file.fd.get(), file.strPath.c_str()) == 0) {
            FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_SetTargetsToMonitor] AddMarkFanotify success : %s (%d)",
                   file.strPath.c_str(), 0);
            const SDecoyOwner owner =
                file.nFolder < m_vecFolders.size() ? m_vecFolders[file.nFolder].owner : SDecoyOwner{false, 0};
            // Truncations and opens for writing are seen by the file-id group.
            (void)m_fidWatch.Mark(file.fd.get(), file.strPath,  // logged; writes are still seen
                                  owner.bShared ? std::nullopt : std::optional<uid_t>(owner.nUid));
            // Writable by others only now that a write to it is seen; one
            // left unmarked stays root's alone.
            (void)OpenDecoyFile(file);  // logged; the decoy stays watched
            m_markedGenerations.front().push_back(SMarkedDecoy{std::move(file.fd), file.strPath, owner});
        } else {
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_SetTargetsToMonitor] AddMarkFanotify fail : %s (%d)",
                   file.strPath.c_str(), -1);
            break;
        }
    }
    for (SDecoyFile& file : m_vecFiles) file.fd.reset();
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_AddFanotifyMark(int nFd, const char* szPath) {
    // The inode of the open decoy is marked, never whatever its path names now.
    if (m_nFanFd < 0 || nFd < 0 || fanotify_mark(m_nFanFd, FAN_MARK_ADD, kEventMask, nFd, nullptr) != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_AddFanotifyMark] Couldn't add monitor : '%s' (%d)", szPath,
               errno);
        return -1;
    }
    m_vecMarked.emplace_back(szPath);
    FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_AddFanotifyMark] Added Target : %s", szPath);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_RemoveFanotifyMark(const char* szPath) {
    // A link planted at the path gets the removal, never what it points at.
    if (m_nFanFd < 0 ||
        fanotify_mark(m_nFanFd, FAN_MARK_REMOVE | FAN_MARK_DONT_FOLLOW, kEventMask, AT_FDCWD, szPath) != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_RemoveFanotifyMark] Couldn't remove monitor : '%s' (%d)", szPath,
               errno);
        return -1;
    }
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_RemoveFanotifyMark] Removed : '%s'", szPath);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_RemoveAllFanotifyMark() {
    for (const std::string& strPath : m_vecMarked)
        if (FanDecoy_RemoveFanotifyMark(strPath.c_str()) != 0) return -1;
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_FlushFanotifyMark(const char* szPath) {
    // A flush drops every inode mark of the group; the path is not looked up.
    if (m_nFanFd < 0 || fanotify_mark(m_nFanFd, FAN_MARK_FLUSH, 0, AT_FDCWD, szPath) != 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FlushFanotifyMark] Couldn't flush monitor : '%s' (%d)", szPath,
               errno);
        return -1;
    }
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FlushFanotifyMark] Flushed : '%s'", szPath);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_FlushAllFanotifyMark() {
    int nResult = 0;
    for (const std::string& strPath : m_vecMarked) {
        nResult = FanDecoy_FlushFanotifyMark(strPath.c_str());
        if (nResult != 0)
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FlushAllFanotifyMark] FanDecoy_FlushFanotifyMark fail : %s",
                   strPath.c_str());
    }
    m_vecMarked.clear();
    m_fidWatch.UnmarkAll();
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FlushAllFanotifyMark] All Flushed ");
    return nResult;
}

int CFanDecoyFileEvtHandler::FanDecoy_DeleteAllMonitoringFilePath() {
    return FanDecoy_DeleteAllMonitoringFilePath(m_vecFolders, m_vecFiles);
}

int CFanDecoyFileEvtHandler::FanDecoy_DeleteAllMonitoringFilePath(std::vector<SDecoyFolder>& vecFolders,
                                                                 std::vector<SDecoyFile>& vecFiles) {
    (void)FanDecoy_DeleteDecoyFile(vecFiles, vecFolders);
    return FanDecoy_DeleteMonitoringDirectory(vecFolders);
}

int CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile(std::vector<SDecoyFile>& vecFiles,
                                                      const std::vector<SDecoyFolder>& vecFolders) {
    for (SDecoyFile& file : vecFiles) {
        int nErr = EBADF;
        if (file.nFolder < vecFolders.size() && vecFolders[file.nFolder].dirFd) {
            const int nDir = vecFolders[file.nFolder].dirFd.get();
            struct stat st {};
            // Only the decoy itself: the sticky folder keeps others from
            // renaming it, and nothing else under its name is taken.
            if (fstatat(nDir, file.strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                nErr = errno;
            else if (!S_ISREG(st.st_mode) || !SameId(st, file.id))
                nErr = ESTALE;
            else
                nErr = unlinkat(nDir, file.strName.c_str(), 0) == 0 ? 0 : errno;
        }
        if (nErr == 0)
            FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile] Deleted Decoy File : %s ",
                   file.strPath.c_str());
        else
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile] Deleting File  fail : %s (%d)",
                   file.strPath.c_str(), nErr);
    }
    vecFiles.clear();
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_DeleteMonitoringDirectory(std::vector<SDecoyFolder>& vecFolders) {
    int nResult = 0;
    for (SDecoyFolder& folder : vecFolders) {
        if (RemoveOneFolder(folder) != 0) nResult = -1;
    }
    vecFolders.clear();
    return nResult;
}

void CFanDecoyFileEvtHandler::PublishGeneration() {
    SDecoyGeneration generation;
    for (const SDecoyFile& f : m_vecFiles) {
        if (f.nFolder >= m_vecFolders.size()) continue;
        const SDecoyOwner& owner = m_vecFolders[f.nFolder].owner;
        generation.vecDecoys.push_back(SDecoyEntry{f.strNamed, f.id, owner});
        if (!owner.bShared) generation.vecOwners.push_back(owner.nUid);
    }
    (void)CFanotifyDecoyScanner::GetInstance()->DS_SetMonitorDecoys(std::move(generation));
    m_nGeneration.fetch_add(1);
    // The generation the scanner just forgot (if any) raises nothing more.
    m_markedGenerations.emplace_front();
    while (m_markedGenerations.size() > DECOY_GENERATIONS_KEPT) {
        ForgetMarked(m_markedGenerations.back());
        m_markedGenerations.pop_back();
    }
}

void CFanDecoyFileEvtHandler::ForgetMarked(std::vector<SMarkedDecoy>& vecMarked) {
    for (SMarkedDecoy& decoy : vecMarked) {
        m_fidWatch.Unmark(decoy.fd.get());
        if (m_nFanFd >= 0 && fanotify_mark(m_nFanFd, FAN_MARK_REMOVE, kEventMask, decoy.fd.get(), nullptr) != 0 &&
            errno != ENOENT)
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_RemoveFanotifyMark] Couldn't remove monitor : '%s' (%d)",
                   decoy.strPath.c_str(), errno);
        // Its name was removed when it was replaced: a link left means that
        // somebody kept one. It is no decoy any more; it holds nothing, and a
        // home's goes to the user of the home (whose decoy it was), so that
        // keeping links never piles up root's files, nor their data.
        struct stat st {};
        if (fstat(decoy.fd.get(), &st) == 0 && st.st_nlink > 0) {
            const bool bUsers = !decoy.owner.bShared && decoy.owner.nUid != 0;
            // Emptied through a descriptor for writing made now, through the
            // one held (for reading alone), which names the file itself.
            const std::string strSelf = "/proc/self/fd/" + std::to_string(decoy.fd.get());
            q8::UniqueFd writeFd(open(strSelf.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            if (!writeFd || ftruncate(writeFd.get(), 0) != 0 || fchmod(decoy.fd.get(), 0600) != 0 ||
                (bUsers && fchown(decoy.fd.get(), decoy.owner.nUid, static_cast<gid_t>(-1)) != 0))
                FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile] Emptying kept decoy fail : %s (%d)",
                       decoy.strPath.c_str(), errno);
            else
                FB_LOG(4, "[CFanDecoyFileEvtHandler::FanDecoy_DeleteDecoyFile] Replaced decoy kept by a link, "
                          "emptied : %s",
                       decoy.strPath.c_str());
        }
        decoy.fd.reset();
    }
    vecMarked.clear();
}

void CFanDecoyFileEvtHandler::ForgetAllMarked() {
    for (std::vector<SMarkedDecoy>& vecMarked : m_markedGenerations) ForgetMarked(vecMarked);
    m_markedGenerations.clear();
}

int CFanDecoyFileEvtHandler::FanDecoy_SetMonitoringDirectoryToScanner() {
    std::vector<std::string> vecDirs, vecMarked = m_vecMarked;
    for (const SDecoyFolder& f : m_vecFolders) vecDirs.push_back(f.strPath);
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    (void)pScanner->DS_SetMonitorDirectory(vecDirs);
    (void)pScanner->DS_SetMonitorLists(vecMarked);
    return 0;
}


}  // namespace fbmon
