// Cleaning a tar member in place so that a kill at any moment leaves the
// archive either as it was or as cleaned, never a mix of the two, and so that
// nothing another writer puts into the archive meanwhile is lost.
//
// Taking a member out moves everything behind it towards the start and cuts
// the file shorter; the bytes before the member never change. Holes stay
// holes: only data is moved, and where a hole lands whole blocks are punched
// out. Before the first byte moves, the data from the member's first header
// to the end of the archive (not its holes), with the archive's identity
// (device, inode, size, time), a digest of its bytes before the member (a
// fast one, prefix_digest.h) and its path, are written to a journal file in
// the engine directory's folder "clean_journal" and synced; the journal takes
// its final name only then. It goes once the rewritten archive is synced.
//
// The rewrite runs under a write lease (write_lease.h): only once no other
// process has the archive open, and with every open() of it elsewhere waiting
// until the archive is rewritten and synced. The archive must still be the
// file that was scanned (size, times) once the lease is held; otherwise, or
// when the lease cannot be had (a writer that keeps it open, a file system
// without leases), the member is not taken out and the clean fails, the
// archive as it was. Should the kernel end the lease before the rewrite is
// done (an opener waited lease-break-time), nothing more is written: the
// journal stays and the next start puts the original back, or leaves the
// file as its owner made it.
//
// Neither the journal nor the rewrite may write more than the archive's
// allocated size plus a margin, nor more than the free space of its file
// system less a margin (common/file_extents.h), the rewrite's measured with
// the journal written; past that the member is not taken out, as in an
// archive the engine does not clean in place.
//
// Every engine initialisation (q8mdd, q8fbmond and q8scan each load the
// engine at their start) looks for journals left by a process that died in
// between: when the archive already is what the clean makes of it, the clean
// had finished and only the journal goes; otherwise the saved bytes are put
// back, the archive gets its size and time again, and the journal goes. The
// init log says which. A journal is only ever applied to the very file it
// was made of (same device and inode), and only journals the engine's own
// user wrote in that folder are read. The archive is reached without
// following a link a user could have made on its path (nor one at its name),
// and checked before anything opens it: a folder swapped for a link to /dev
// gets no device opened. A journal is applied only to the file as the
// interrupted clean could have left it, possibly days before: at the size
// before or after the clean, the bytes before the member as the digest says,
// and every byte from the member on either the original's at that place or
// the one the rewrite moves there. A file its owner changed since (a member
// appended, a new archive written into the same file) is left as it is. A
// journal whose archive cannot be found, is reached only through such a link,
// or has changed, or one of an older format (without the digest, so never
// applied), stays, and is named in the log, at every start. The check and
// the restore run under a write lease as the rewrite does; an archive another
// process has open stays as it is until a later start.
//
// A process holds an exclusive lock on its journal while it rewrites, so that
// another process starting meanwhile leaves a live journal alone.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "platform/oxa_mmgr/write_lease.h"

namespace oxa_mm {

inline constexpr const char* kCleanJournalFolder = "clean_journal";

// Test hooks (engine configuration test_clean_kill_stage and
// test_clean_stop_stage): at this point of a clean in place the process kills
// itself, as a SIGKILL from outside would, or stops itself (SIGSTOP) until it
// is sent SIGCONT.
enum class ECleanStage : uint32_t {
    kNone = 0,
    kJournalWritten = 1,   // the journal is synced under its temporary name
    kJournalInPlace = 2,   // the journal has its final name, nothing is rewritten
    kFirstBlockMoved = 3,  // the rewrite has moved its first block
    kRewritten = 4,        // the rewritten archive is synced, the journal still there
    kStarting = 5,         // the archive is read and its member found; the clean has not opened it
    kHeld = 6,             // the lease is held and the archive checked, nothing is rewritten
    kMoved = 7,            // every block is moved, the archive is not cut yet
};
inline constexpr uint32_t kMaxCleanStage = 7;

struct SCleanHooks {
    uint32_t killStage = 0;
    uint32_t stopStage = 0;
};

// Kills or stops this process when a configured stage is reached.
void CleanTestPoint(const SCleanHooks& hooks, ECleanStage stage);

class CCleanJournal {
public:
    CCleanJournal() = default;
    ~CCleanJournal();
    CCleanJournal(const CCleanJournal&) = delete;
    CCleanJournal& operator=(const CCleanJournal&) = delete;

    // Saves the data of [from, st.st_size) of the archive open on fd (st:
    // its fstat) before bytes [from, to) are taken out. True once the journal
    // is on disk under its final name; the rewrite may begin only then. False
    // (nothing kept) also when the journal would not fit its room.
    bool Begin(const std::string& engineDir, int fd, const struct stat& st, uint64_t from, uint64_t to,
               const SCleanHooks& hooks = {});
    // The rewritten archive is synced: the journal goes.
    void Commit();
    // The rewrite failed half way: the saved bytes go back into fd now, while
    // lease (held on fd) keeps everyone else out. False when they could not,
    // or the lease no longer does; the journal then stays for the next start.
    bool Rollback(int fd, CWriteLease& lease);

private:
    q8::UniqueFd m_dirFd;
    q8::UniqueFd m_fd;  // the journal, locked while the rewrite runs
    std::string m_name;
};

// How long a clean waits for others to let an archive go (its write lease).
inline constexpr uint32_t kCleanLeaseWaitMs = 1000;

// Takes bytes [from, to) out of the archive open on fd (st: its fstat, which
// the caller found to be the file as it was read; fd no other descriptor of
// this process's), journalled and under a write lease as above, waited for
// up to leaseWaitMs. False when it was not done: the archive is then as it
// was (or is put back at the next start), with whatever others wrote after
// it; *pHeld is set when others kept it open past that wait.
bool RemoveRangeInPlace(const std::string& engineDir, int fd, const struct stat& st, uint64_t from, uint64_t to,
                        const SCleanHooks& hooks = {}, uint32_t leaseWaitMs = kCleanLeaseWaitMs,
                        bool* pHeld = nullptr);

// What the start-up found of one journal.
enum class ERecovery {
    kRestored,   // the original archive is back
    kFinished,   // the clean had completed; the cleaned archive stays
    kNotFound,   // the archive is gone or is another file now: the journal stays
    kChanged,    // the archive is not as the clean could have left it: both stay
    kOldFormat,  // a journal of an older format, which cannot be checked: both stay
    kDamaged,    // an incomplete or unreadable journal, removed (the archive was never touched)
    kFailed,     // the bytes could not be put back: the journal stays
    kBusy,       // another process has the archive open: both stay, for a later start
    kUnsafePath, // the path leads through a link a user could have made, or names a
                 // link: nothing is opened, both stay
};

// Looks through the journal folder of engineDir; report gets each journal's
// archive path (empty when unknown) and outcome. The number of journals dealt
// with.
int RecoverCleanJournals(const std::string& engineDir,
                         const std::function<void(const std::string& path, ERecovery what)>& report);

}  // namespace oxa_mm
