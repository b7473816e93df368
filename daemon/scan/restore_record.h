#pragma once
// The record of a quarantine restore in flight, so that the temporary file a
// killed restore leaves in a user's folder can be found and removed at the
// next start without searching the file system.
//
// A restore writes the file's bytes under a temporary name in the target
// folder and renames it to the file's name only when whole. Before that
// temporary file is made, a record file named after it (the temporary name
// and ".record") is written and synced in the folder of the quarantine copy
// (a folder only root writes): the target folder's path and identity
// (device, inode). Once the temporary file exists, its identity joins it:
// device, inode and birth time, and the owner it is to be given; once its
// bytes are all written, its size. The owner of the target folder may remove
// the temporary file after a kill and make files until one gets the same
// inode number; the birth time tells that file from the restore's, and the
// owner and size say where the restore had got to (root's until whole, then
// the file's owner at exactly that size). A restore that replaces a file
// exchanges the two names in one step and then looks at what it took the
// place of: before the exchange the record gets the file's name and says so,
// until what came out is known to be the file meant, so that the next start
// puts back at the name whatever a kill left at the temporary name. The
// record goes once the file has its name (or the temporary file was removed
// again).
//
// Layout, host byte order: "Q8RSTR03", u64 folder device, u64 folder inode,
// u64 temporary device, u64 temporary inode (both 0 until it exists), i64
// birth seconds, u32 birth nanoseconds, u32 flags (1: birth time known, 2:
// whole, 4: exchanged with the entry at the name, not yet settled), u32
// owner, u32 group, u64 size when whole, u32 length of the path, u32 length
// of the name (0 until an exchange), the path, the name. Records of the
// layout before ("Q8RSTR02": the same with 0 in place of the name's length,
// and no name) are read too, and those of the first ("Q8RSTR01": no birth
// time, owner or size, the path length after the temporary inode), whose
// temporary files are never taken for sure.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/unique_fd.h"

// Temporary files and their records: this prefix, then random letters and digits.
constexpr const char* RESTORE_TEMP_PREFIX = ".q8restore-";
constexpr size_t RESTORE_TEMP_RANDOM = 8;
constexpr const char* RESTORE_RECORD_SUFFIX = ".record";
// The longest folder path a record holds.
constexpr uint32_t RESTORE_RECORD_MAX_PATH = 4096;

// What a record says.
struct SRestoreRecord {
    uint64_t nDirDev = 0;
    uint64_t nDirIno = 0;
    uint64_t nTempDev = 0;  // 0 and 0: the temporary file was not made, or not yet recorded
    uint64_t nTempIno = 0;
    bool bBirth = false;    // the file system told its birth time
    int64_t nBirthSec = 0;
    uint32_t nBirthNsec = 0;
    uint32_t nUid = 0;      // the owner it is given once whole
    uint32_t nGid = 0;
    bool bWhole = false;    // all its bytes were written, nWholeSize of them
    uint64_t nWholeSize = 0;
    bool bExchanging = false;  // exchanged (or about to be) with the entry at strName, not yet settled
    std::string strDir;
    std::string strName;    // the file's name in the folder, once it is to replace an entry there
    bool HasTemp() const { return nTempDev != 0 || nTempIno != 0; }
};

// The birth time of the entry szName of nDirFd (AT_EMPTY_PATH with "": of
// nDirFd itself) into rec; false when the file system does not tell it.
bool ReadBirthTime(int nDirFd, const char* szName, int nFlags, SRestoreRecord& rec);

// Whether a name of the quarantine folder is a restore's record; strTemp
// gets the name of its temporary file.
bool IsRestoreRecordName(const std::string& strName, std::string& strTemp);

// One restore's record, owned by the restore.
class CRestoreRecord {
public:
    CRestoreRecord() = default;
    CRestoreRecord(const CRestoreRecord&) = delete;
    CRestoreRecord& operator=(const CRestoreRecord&) = delete;

    // Picks a temporary name free in the target folder nTargetDirFd
    // (stTarget: its fstat, strTargetDir: its absolute path) and writes the
    // record named after it into nRecordDirFd, synced with that folder, which
    // must stay open while the restore runs. 0, or -1 with errno set.
    int Write(int nRecordDirFd, int nTargetDirFd, const struct stat& stTarget, const std::string& strTargetDir);
    // The temporary file's name.
    const std::string& TempName() const { return m_strTemp; }
    // Whether the record says the temporary file is exchanged with the entry
    // at the file's name, not yet settled (SetExchanging).
    bool Exchanging() const { return m_rec.bExchanging; }
    // The temporary file exists (made: its identity and birth time, and the
    // owner it is to be given): they join the record, synced. 0, or -1 with
    // errno set.
    int SetTemp(const SRestoreRecord& made);
    // All its bytes are written (nSize of them), before it is given its owner:
    // the record says so, synced. 0, or -1 with errno set.
    int SetWhole(uint64_t nSize);
    // The temporary file is about to be exchanged with the entry at the
    // file's name strName (bOn), or what came out was found to be the entry
    // meant (!bOn, the name stays in the record): synced. 0, or -1 with errno set.
    int SetExchanging(const std::string& strName, bool bOn);
    // The record goes, synced: the temporary file has taken the file's name
    // or was removed. 0, or -1 with errno set.
    int Remove();

    // Reads the record strName of nRecordDirFd; -1 when it is not one whole
    // record (a restore killed while writing it, before it made anything).
    static int Read(int nRecordDirFd, const std::string& strName, SRestoreRecord& out);

private:
    // The record as written so far, written again whole with each step.
    int WriteHeader();

    int m_nDirFd = -1;  // the record folder, the caller's, open while the restore runs
    q8::UniqueFd m_fd;
    SRestoreRecord m_rec;
    std::string m_strTemp;
    std::string m_strName;  // the record's
};
