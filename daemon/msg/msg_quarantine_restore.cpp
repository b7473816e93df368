#include "daemon/msg/msg_quarantine_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/safe_path_walk.h"
#include "common/unique_fd.h"

#include "daemon/core/db_access.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"
#include "daemon/scan/quarantine.h"

namespace {

constexpr size_t ROW_OFFSET = 0;
constexpr size_t OVERWRITE_OFFSET = 4;
constexpr size_t OTHER_DIR_OFFSET = 8;
constexpr size_t DIR_OFFSET = 12;
constexpr int QUARANTINE_PATH_BUFFER = 4096;
constexpr size_t RESTORE_TEXT_LIMIT = 20475;

enum : int {
    RESTORE_OK = 0,
    RESTORE_DB_FAILED = 1,
    RESTORE_NO_COPY = 2,
    RESTORE_NO_TARGET_DIR = 3,
    RESTORE_EXISTS = 4,
    RESTORE_FAILED = 5,
};

// A name from the database is used only as one plain name inside a folder.
bool IsPlainName(const char* sz) {
    return sz[0] != '\0' && std::strchr(sz, '/') == nullptr && std::strcmp(sz, ".") != 0 &&
           std::strcmp(sz, "..") != 0;
}

}  // namespace

// Request 81: puts a quarantined file back where it was or into another folder.
int CMsgQuarantineRestore::Run(_packet* pReq, _packet* pRep) {
    const int32_t nRow = PacketGetInt(pReq, ROW_OFFSET);
    const bool bOverwrite = PacketGetInt(pReq, OVERWRITE_OFFSET) == 1;
    const bool bOtherDir = PacketGetInt(pReq, OTHER_DIR_OFFSET) == 1;
    const auto reply = [&](int nResult, const std::string& strText) {
        MsgReplyList(pReq, pRep, {nResult}, strText);
        return 0;
    };

    char szQuarDir[QUARANTINE_PATH_BUFFER] = {};
    if (DBAccess()->select_INFO_quarantine_path(1, szQuarDir, sizeof(szQuarDir)) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Failed to get quarantine path");
        return reply(RESTORE_DB_FAILED, {});
    }
    QUARANTINE stRow{};
    if (DBAccess()->select_QUARANTINE(nRow, &stRow) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Failed to get quarantine");
        return reply(RESTORE_DB_FAILED, {});
    }
    stRow.backup_file[sizeof(stRow.backup_file) - 1] = '\0';
    stRow.file_name[sizeof(stRow.file_name) - 1] = '\0';
    stRow.file_path[sizeof(stRow.file_path) - 1] = '\0';
    stRow.permission[sizeof(stRow.permission) - 1] = '\0';

    // A copy name that would leave the quarantine folder names no copy.
    if (!IsPlainName(stRow.backup_file)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Refused backup file name [%s]", stRow.backup_file);
        return reply(RESTORE_NO_COPY, {});
    }
    const std::string strCopy = std::string(szQuarDir) + "/" + stRow.backup_file;
    // The copy keeps its file's owner: whom root restores the file for.
    struct stat stCopy {};
    if (::lstat(strCopy.c_str(), &stCopy) != 0) return reply(RESTORE_NO_COPY, {});
    // The file goes back under the bytes its name had, into the folder its
    // path's own bytes name (or the one the request names): never under a
    // name converted for people, which may be another file's, or lead into
    // another user's folder.
    std::string strOrigin, strName, strWhy;
    if (!QuarantineRowOrigin(stRow, strOrigin, strName, strWhy)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Not restored : %s/%s : %s", stRow.file_path,
                     stRow.file_name, strWhy.c_str());
        return reply(RESTORE_FAILED, {});
    }
    const std::string strDir = bOtherDir ? MsgBodyText(pReq, DIR_OFFSET) : strOrigin;
    // The folder is opened once, walked from "/" without following a link a
    // user could have planted (a link of root's, such as /home to
    // /data/home, is followed), and everything below happens inside the
    // opened folder, so a folder swapped for a link cannot redirect the
    // restore. A folder reached only through a user's link counts as missing.
    if (strDir.empty() || strDir[0] != '/') {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Refused folder that is not absolute [%s]",
                     strDir.c_str());
        return reply(RESTORE_NO_TARGET_DIR, {});
    }
    q8::UniqueFd dirFd;
    q8::SPathWalkStop stop, notKept;
    bool bKept = false;
    if (q8::OpenFolderNotingKeeper(stCopy.st_uid, strDir, dirFd, bKept, &stop, &notKept) != q8::EPathWalk::kOk) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Failed to open folder [%s] (%s)",
                     strDir.c_str(), stop.Text().c_str());
        return reply(RESTORE_NO_TARGET_DIR, {});
    }
    // Root acts for the file's owner only on what root or she owns: a folder
    // on the way that another user owns, or may change, would let that user
    // move, swap or keep what root puts there (a folder of the file's name
    // made anew by someone else, say). The copy and the row stay.
    if (!bKept) {
        Q8_LOG_EVENT(LOGLV_ERROR,
                     "[CMsgQuarantineRestore::Run] Not restored into [%s] : the folder %s is user %u's with mode "
                     "%04o, the file user %u's",
                     strDir.c_str(), notKept.strAt.c_str(), static_cast<unsigned>(notKept.stEntry.st_uid),
                     static_cast<unsigned>(notKept.stEntry.st_mode & 07777), static_cast<unsigned>(stCopy.st_uid));
        return reply(RESTORE_FAILED, {});
    }
    // The restored name must stay inside the target folder.
    if (!IsPlainName(strName.c_str())) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Refused file name [%s]", stRow.file_name);
        return reply(RESTORE_FAILED, {});
    }
    // One look at the name, held open until the restore is done: the owner
    // checked here is that of the only entry the restore may replace.
    struct stat stOld {};
    q8::UniqueFd seenFd;
    const bool bExists = LookAtRestoreName(dirFd.get(), strName, seenFd, stOld);
    if (bExists && !bOverwrite) return reply(RESTORE_EXISTS, {});
    if (bExists && S_ISDIR(stOld.st_mode)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] A folder has the file's name");
        return reply(RESTORE_FAILED, {});
    }
    // Nor is another user's entry replaced (in a sticky folder she may have one).
    if (bExists && stOld.st_uid != 0 && stOld.st_uid != stCopy.st_uid) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Not replaced : user %u's entry has the name of user %u's file",
                     static_cast<unsigned>(stOld.st_uid), static_cast<unsigned>(stCopy.st_uid));
        return reply(RESTORE_FAILED, {});
    }

    CQuarantine* pQuarantine = m_pQuarantine != nullptr ? m_pQuarantine : CQuarantine::GetInstance();
    // Quarantine files are kept 0600: the mode comes back from the row; the
    // owner is the copy's, which is the original file's.
    const int nMode = QuarantineModeFromText(stRow.permission);
    // Everything happens below the opened folder. The file goes in whole or
    // not at all: written under a temporary name there, and renamed to its
    // name when whole, over an existing file only when the request says so
    // (a link there is replaced, never followed). The copy and the row stay
    // until the file has its name.
    SRestoreTarget target;
    target.nDirFd = dirFd.get();
    target.strDir = strDir;
    target.strName = strName;
    target.bReplace = bOverwrite;
    target.bReplacedAttrs = false;
    // The entry whose owner was checked above is the only one replaced: the
    // restore goes by this look at the name, not one of its own.
    target.bLooked = true;
    target.bExisted = bExists;
    target.stSeen = stOld;
    target.nSeenFd = seenFd.get();
    target.nMode = nMode;
    // A copy that does not give back the file's length is not restored.
    target.nSize = stRow.file_size;
    if (pQuarantine->MoveFileAt(strCopy.c_str(), target) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Failed to MoveFile");
        return reply(RESTORE_FAILED, {});
    }
    if (DBAccess()->delete_QUARANTINE_no(nRow) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Failed to delete quarantine");
    }
    // The folder and name as people read them (the row's texts; the request's
    // folder as it came).
    const std::string strText = (bOtherDir ? strDir : std::string(stRow.file_path)) + "|" + stRow.file_name;
    if (strText.size() + sizeof(int32_t) > RESTORE_TEXT_LIMIT) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgQuarantineRestore::Run] Restore information string is big");
        return reply(RESTORE_FAILED, {});
    }
    return reply(RESTORE_OK, strText);
}
