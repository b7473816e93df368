#pragma once
// CQuarantine: copies of infected files kept in the quarantine folder before
// they are cleaned or deleted, their restore, and the size trim.
//
// A quarantine file is the 12-byte header ("Q8BACKUP" and the int32 format
// version, host byte order) followed by the source file's bytes, each
// inverted. Version 1 holds every byte; a source with holes is stored as
// version 2, its data only, as extent records (common/file_extents.h) whose
// bytes are inverted, so that the holes stay holes in the copy and come back
// as holes. Files of the old style have no header and hold the bytes as they
// were. A copy takes no more than the source's allocated size plus a margin,
// nor the free space of the quarantine's file system less a margin: past that
// it is not made. Each copy gets one quarantine row, committed to the
// database before CopyFile returns, so a caller may remove the source once it
// returned 0.
//
// The size limit weighs each row by the bytes its copy takes on disk (a
// sparse file's copy by its data), never by the original's size, which a
// user sets at will. It holds at every copy: once a copy is written, the
// oldest rows and their copies make way until it fits, and a copy that alone
// is over the limit is not kept, as on a full disk. Whether a copy fits is
// read from the rows' running total (kept by the database), so the rows are
// read one by one only when some must go: a copy costs the same however full
// the quarantine. The periodic trim (SizeTheorem) sums the rows themselves,
// and then only finds a quarantine over a limit that was lowered.
//
// Threads: copies run on the scan thread (cure decisions) and on the receive
// thread (the real-time monitor's request); restores on the receive thread,
// their start-up clean-up before the daemon's threads start; the trim on the
// schedule thread. The folder text and the names of the
// copies in flight are the shared state and sit under m_mutex. m_limitMutex
// serialises what weighs the rows against the limit with what adds rows (the
// trim, each copy's room and row, the start-up weighing); it is taken before
// m_mutex, never inside it. Everything else is per call.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "common/unique_fd.h"
#include "daemon/core/db_records.h"
#include "daemon/scan/share/scanned_file.h"

class CDBAccess;

constexpr char QUARANTINE_MAGIC[8] = {'Q', '8', 'B', 'A', 'C', 'K', 'U', 'P'};
constexpr int32_t QUARANTINE_VERSION = 1;
constexpr int32_t QUARANTINE_VERSION_SPARSE = 2;
constexpr size_t QUARANTINE_HEADER_SIZE = 12;
constexpr const char* QUARANTINE_NAME_PREFIX = "ORG_";
constexpr size_t QUARANTINE_COPY_BLOCK = 8192;
// Entries the trim removes in one pass.
constexpr int QUARANTINE_TRIM_ROWS = 10;

// Test hooks: with one of these environment variables set to a stage when a
// CQuarantine is made, its restores kill their process there, as a SIGKILL
// from outside would, or stop it there (SIGSTOP) until a SIGCONT, so that a
// test can act on the files in between.
constexpr const char* QUARANTINE_RESTORE_KILL_ENV = "Q8_TEST_RESTORE_KILL_STAGE";
constexpr const char* QUARANTINE_RESTORE_STOP_ENV = "Q8_TEST_RESTORE_STOP_STAGE";
enum class ERestoreStage : int {
    kRecorded = 1,     // the record is synced, no temporary file yet
    kTempMade = 2,     // the temporary file exists and is recorded, empty
    kCopying = 3,      // part of the bytes are in the temporary file
    kWhole = 4,        // the temporary file is whole and synced, with its owner and mode
    kInPlace = 5,      // the file has its name; its record, the copy and the row are still there
    kCopyRemoved = 6,  // the copy is gone; its row is still there
    kBackupWritten = 7,  // (a quarantine copy, not a restore) its bytes are written, its file not looked at again
    kExchanged = 8,    // (a replace) the file and the entry at its name exchanged, what came out not looked at yet
};

// The stage the test hook's environment variable names, 0 without it.
int RestoreKillStageOfEnvironment(const char* szVariable = QUARANTINE_RESTORE_KILL_ENV);

// Where a row's file was, byte for byte as the file system takes the path: its
// folder (absolute) and its plain name. A row keeps the path's own bytes; one
// of an older version keeps only its text for people (converted to UTF-8,
// bounded), which is taken only where it was the path's own bytes (valid
// UTF-8 then, and not cut). false, with why, when the row cannot give them:
// the file is then given back under no other name.
bool QuarantineRowOrigin(const st_QUARANTINE& row, std::string& strDir, std::string& strName, std::string& strWhy);

// Where a restore puts a file: a plain name in a folder its caller opened.
struct SRestoreTarget {
    int nDirFd = -1;
    std::string strDir;           // the folder's absolute path, for the start-up clean-up
    std::string strName;
    bool bReplace = false;        // a file at the name is replaced, else the restore fails
    bool bReplacedAttrs = true;   // a replaced regular file gives its mode and owner
    int nMode = -1;               // else this mode when 0 or more (the copy's otherwise), and the copy's owner
    int64_t nSize = -1;           // when 0 or more, the restore fails unless the file comes back this long
    // The name as the caller looked at it (bLooked), when it checked what may
    // be replaced there: the restore goes by that one reading, never a later
    // look. Only the entry it saw (bExisted, stSeen) is replaced; a name it
    // saw free is taken only while it still is. The caller holds that entry
    // open (nSeenFd, O_PATH) until the restore returns, so that no file made
    // meanwhile can have its inode number and pass for it.
    bool bLooked = false;
    bool bExisted = false;
    struct stat stSeen {};
    int nSeenFd = -1;
};

// Looks once at the entry strName of the folder nDirFd: holds it open in
// seenFd (O_PATH, not following a link, so no FIFO or device is opened) and
// its status in st. False when there is none.
bool LookAtRestoreName(int nDirFd, const std::string& strName, q8::UniqueFd& seenFd, struct stat& st);

// The nine-character permission text of a mode: rwx per class, 'T' in the
// last place when the sticky bit is set.
std::string QuarantinePermissionText(mode_t nMode);
// The mode a permission text stands for; -1 when the text is not nine
// characters of that alphabet.
int QuarantineModeFromText(const char* szText);
// Size limit in bytes of a size code; -1 for a code the system never stores.
int64_t QuarantineSizeLimit(int nCode);

class CQuarantine {
public:
    static CQuarantine* GetInstance();

    // For tests: another database.
    explicit CQuarantine(CDBAccess& db);
    CQuarantine(const CQuarantine&) = delete;
    CQuarantine& operator=(const CQuarantine&) = delete;

    // Reads the folder from info row 1, creates it and its missing parents
    // (0700) when missing, keeps it.
    int MakeQuarantineDir();
    std::string GetQuarantineDir();

    // Quarantine file of szPath, written and synced, and its row, committed;
    // the source stays in place. -1 leaves neither file nor row. The source is
    // read as the file the engine scanned (see scanned_file.h): reached without
    // a link a user controls and, when file is known, that very file. The row
    // keeps the path's own bytes (a path too long to keep is not copied).
    // nLogPending, when not 0, is the scan type of the virus-log row the
    // detection still waits for (the row says so until that row is written,
    // and a start writes it for a copy a kill left without); pNo gets the
    // row's number.
    // With pHeld, the bytes are read from the file its holder has open (the
    // way to a file no name leads to any more), szPath only recorded.
    // The copy is made only while nobody holds the file writable (a writable
    // shared mapping included), from before its first byte is read until
    // after its last (common/write_fence.h); -1 (logged) otherwise, or where
    // that cannot be known. pFence, when given, is that fence, left held for
    // the caller to remove the file under (taken here unless it is held on
    // the file already); without it the fence is given up at return.
    int CopyFile(const char* szPath, const char* szName, int nStatus, int nTarget, const SScannedFile& file = {},
                 int nLogPending = 0, int64_t* pNo = nullptr, const SHeldFile* pHeld = nullptr,
                 q8::CWriteFence* pFence = nullptr);
    // Writes the virus-log rows that cures' copies a kill left waiting for
    // (see CopyFile), each counted in the event log. Run once at start-up,
    // before the queue pool runs. The number written, or -1.
    int WritePendingVirusLogs();
    // Restores the bytes of a quarantine file to szTo and removes the
    // quarantine file: MoveFileAt into szTo's folder. nMode, when 0 or more,
    // is the mode the restored file gets when szTo did not exist
    // (quarantine files themselves are 0600).
    int MoveFile(const char* szFrom, const char* szTo, bool bOverwrite, int nMode = -1);
    // Restores the bytes of the quarantine file szFrom to target, whole or
    // not at all: they are written to a temporary file in the target folder,
    // recorded first beside the quarantine file (restore_record.h), synced
    // and given their owner and mode, and only then renamed to the file's
    // name: over a file there only when bReplace, and then only over the
    // entry that was there when the name was looked at (exchanged with it in
    // one step, and exchanged back when it proves to be another), never over
    // a file that appeared meanwhile otherwise, and only the file it wrote (a
    // temporary name swapped for another file fails the restore). A file
    // system that cannot exchange two names gets no replace. The quarantine file
    // is removed after that, never before; a failure removes the temporary
    // file and changes nothing else. 0 or -1.
    int MoveFileAt(const char* szFrom, const SRestoreTarget& target);
    // Removes the temporary files that restores cut short by a kill left in
    // their target folders, found through their records in the quarantine
    // folder, each named in the event log; a file at such a name that is not
    // surely the one the restore made (restore_record.h) is left. Run once at
    // start-up, after MakeQuarantineDir and before any restore. The number
    // removed, or -1 when the folder cannot be read.
    int RemoveUnfinishedRestores();
    // Deletes the rows of restores a kill cut short between the removal of
    // the copy and that of its row: rows whose copy is gone from the
    // quarantine folder while a regular file is back at the file's name, each
    // named in the event log. Run once at start-up, after MakeQuarantineDir
    // and before any restore. The number deleted, or -1 when the folder or
    // the rows cannot be read.
    int DeleteRowsOfRestoredFiles();
    // Trims the quarantine when it is over its configured size: the oldest
    // entries, ten at a time, until the rest is within the limit.
    int SizeTheorem();
    // Gives every row without a weight (rows of an older installation) the
    // bytes its copy takes, and counts the rows' total weight afresh; run
    // once at start-up, after MakeQuarantineDir. The number weighed, or -1
    // when the rows could not be updated.
    int WeighUnweighedRows();
    // Logs (event log) every regular file of the folder that no quarantine
    // row names, as a daemon killed between a copy and its row leaves it;
    // such files are kept. The number found, or -1 when the folder or the
    // rows cannot be read. Run once at start-up, after MakeQuarantineDir.
    int ReportUnrecordedFiles();

    // Copies at most nMax bytes (all there are by default).
    int BackupWithEncode(int& nSrcFd, int& nDstFd, uint64_t nMax = UINT64_MAX);
    int RestoreBackupFileWithDecode(int& nSrcFd, int& nDstFd);
    int RestoreBackupFileWithoutDecode(int& nSrcFd, int& nDstFd);

private:
    // fnAfterBlock, when given, runs after each block written.
    int CopyBlocks(int nSrcFd, int nDstFd, bool bInvert, const char* szPrefix, uint64_t nMax = UINT64_MAX,
                   const std::function<void()>& fnAfterBlock = {});
    // The rest of a version-2 file: its extents written at their offsets into
    // the new destination, the rest left a hole, then its size set.
    int RestoreSparse(int nSrcFd, uint64_t nSrcSize, int nDstFd);
    // Kills or stops this process when a test hook names stage.
    void RestoreKillPoint(ERestoreStage stage) const;
    static int MakeFolderWithParents(const std::string& strDir);
    static void RemoveFailedBackup(int nDirFd, const std::string& strName, const std::string& strPath);
    void SetInFlight(const std::string& strName, bool bOn);
    // The limit of the configured size code in lLimit, -1 for no limit (a code
    // the system never stores); -1 (logged for the copy of szSource) when the
    // code cannot be read.
    int ReadSizeLimit(const char* szSource, int64_t& lLimit);
    // Makes room for a copy of lWeight bytes on disk within the limit by
    // removing the oldest entries; -1 (logged) when the copy must not be kept.
    // Called with m_limitMutex held.
    int MakeRoomFor(const char* szSource, int64_t lWeight);

    CDBAccess& m_db;
    const int m_nRestoreKillStage;  // the test hooks' stages, 0 without them
    const int m_nRestoreStopStage;
    std::mutex m_limitMutex;
    std::mutex m_mutex;  // guards m_strDir and m_setInFlight
    std::string m_strDir;
    // Names of the copies being made: their files may exist without a row yet.
    std::set<std::string> m_setInFlight;
};
