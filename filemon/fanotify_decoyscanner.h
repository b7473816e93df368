#pragma once
// The decoy scanner: decides whether a modified file is one of the current
// ransomware decoys and acts against the process that wrote it. Only a write
// through the decoy's own name in its own folder, while the decoy has that one
// link, is a hit: decoys are writable by everyone, so a decoy linked into a
// shared folder (or reached under any other name) could otherwise be handed
// to another user's program. Such a decoy has been tampered with: it is
// logged and replaced, and nobody is acted against. With decoy cleaning on,
// the writer of a hit is ended (through a pidfd taken when its event was
// read, so never another process that got its pid), its program is copied to
// quarantine by q8mdd and deleted, and a virus-log and a statistics row are
// sent; otherwise the hit is only reported. The process of a system program
// is ended as well, but its program file is kept; pid 1, the monitor itself
// and the suite's programs are never acted against. For an interpreter the
// script its command line names is recorded beside the program (and left
// alone). A writer that had ended before its event was read is still
// reported, as "unknown" with the decoy it wrote. No scan engine is involved;
// every row names "Malware/RKW.Ransom".
//
// Threads: DS_ScanFile, DS_CleanFile and the list setters run on the decoy
// thread; DS_SetCureOptions on the control thread (atomics). The decoy list is
// under the scanner's own lock, taken inside the decoy handler's lock.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"

namespace fbmon {

constexpr const char* DECOY_DETECTION_NAME = "Malware/RKW.Ransom";
constexpr int DECOY_QUARANTINE_TRIES = 3;
// The program of a writer that had ended before its event was read.
constexpr const char* DECOY_UNKNOWN_PROGRAM = "unknown";
// Longest path text a virus-log request carries.
constexpr size_t DECOY_REPORT_PATH_MAX = 4095;

// One decoy file by identity.
struct SDecoyFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const SDecoyFileId&) const = default;
};

// One decoy of the current generation: its identity and its own path, as the
// kernel names the file reached through its own name in its own folder (what
// an event's descriptor shows for a write through that name).
struct SDecoyEntry {
    std::string strPath;
    SDecoyFileId id;
};

// What a write to a decoy's file is.
enum class EDecoyWrite {
    kNone,      // not a decoy of the current generation
    kHit,       // through the decoy's own name in its own folder, one link
    kTampered,  // a current decoy reached another way, or with another link
};

// The write to the file strPath names (the path of the event's descriptor),
// of identity id with nLinks links: a current decoy of vecDecoys written
// through its own path while it has one link is a hit; any other write to a
// current decoy means it was tampered with. pDecoy (optional) gets the decoy.
EDecoyWrite DS_ClassifyWrite(std::string_view strPath, const SDecoyFileId& id, nlink_t nLinks,
                             const std::vector<SDecoyEntry>& vecDecoys, const SDecoyEntry** pDecoy = nullptr);

// The process that wrote a decoy, pinned when its event was read.
struct SDecoyWriter {
    pid_t nPid = 0;
    q8::UniqueFd pidfd;      // the process itself; invalid when it had ended
    std::string strProgram;  // its program file ("" when unknown)
    bool bProgramKnown = false;
    struct stat stProgram {};  // the file it runs, through /proc/<pid>/exe
    std::string strScript;     // the script an interpreter runs ("" for none)
    std::string strDecoyFile;  // the decoy it wrote, once it is a hit

    // The program as logged: its path, or "unknown".
    std::string ProgramText() const { return bProgramKnown ? strProgram : DECOY_UNKNOWN_PROGRAM; }
};

// A system program: a file owned by root that neither group nor others may
// write, in folders that are all root-only from "/" down
// (bFoldersRootOnly, as q8::OpenParentRefusingUserLinks tells): nobody but
// root could have put it there, so no user can make the monitor delete it.
// /tmp, /var/tmp and /dev/shm never qualify. Its process is ended like any
// other; the file is kept and reported.
bool DS_IsSystemProgram(const struct stat& stProgram, bool bFoldersRootOnly);

// The script an interpreter's command line names (the arguments as
// /proc/<pid>/cmdline holds them, each ended by NUL): for a program whose
// name is a shell, python, perl, ruby, node, php or lua, the first argument
// that is not an option and that isFile accepts, unless an option before it
// says the code comes from the command line (sh -c, python -c/-m, perl -e...).
// "" for other programs and when there is none.
std::string DS_ScriptArgument(std::string_view strProgram, std::string_view cmdline,
                              const std::function<bool(const std::string&)>& isFile);

// The path text of the writer's virus-log row: its program; with the script
// of an interpreter, "<program> (script: <script>)"; for a writer whose
// program is unknown, "unknown (decoy file: <decoy>)". Never longer than a
// request carries (the script or decoy is left out rather than cut).
std::string DS_ReportedPath(const SDecoyWriter& writer);

class CFanotifyDecoyScanner {
public:
    static CFanotifyDecoyScanner* GetInstance();

    // Sets up the decoy scan and virus loggers; also takes the install path
    // (programs below it are the suite's and never acted against).
    int DS_SetLog(const char* szLogDir, int nLevel, int nSizeMiB);
    void DS_SetCureOptions(int nCure, int nKill, int nQuarantine);
    // The decoy folders and marked files, logged: a write is told apart by
    // the decoys alone (DS_SetMonitorDecoys), so neither list is kept.
    int DS_SetMonitorDirectory(const std::vector<std::string>& vecDirs);
    int DS_SetMonitorLists(const std::vector<std::string>& vecFiles);
    // The decoys a write is told apart by (DS_ClassifyWrite).
    int DS_SetMonitorDecoys(const std::vector<SDecoyEntry>& vecDecoys);
    // The install folder of the suite ("" for none).
    void DS_SetInstallPath(const std::string& strPath);

    // What the write to szFile (the path of the event's descriptor; pSt its
    // fstat, nullptr when unknown) is, as DS_ClassifyWrite says. On a hit the
    // writer's process information goes to the decoy virus log; a tampered
    // decoy is logged with both of its paths. 0, or -1 for a path without '/'
    // or a writer's program that cannot be looked at.
    int DS_ScanFile(const char* szFile, const struct stat* pSt, const SDecoyWriter& writer, EDecoyWrite& eWrite);
    // Acts against the writer as the options say; the result is that of the
    // program's removal (0 when removed or nothing was to be removed).
    int DS_CleanFile(const SDecoyWriter& writer, bool& bDone);

    int GetCureOption() const { return m_nCure.load(); }

private:
    // Why the writer is never acted against, or nullptr.
    const char* ProtectedReason(const SDecoyWriter& writer) const;
    // Whether the writer's program file is a system program (kept).
    bool IsSystemProgram(const SDecoyWriter& writer) const;
    int EndWriter(const SDecoyWriter& writer);
    // Removes the program from its folder only while the entry is still the
    // file the writer runs; 0 or an errno.
    int RemoveProgram(const SDecoyWriter& writer);

    std::atomic<int> m_nCure{0};
    std::atomic<int> m_nKill{0};
    std::atomic<int> m_nQuarantine{0};

    mutable std::mutex m_lock;  // the decoys and the install path
    std::vector<SDecoyEntry> m_vecDecoys;
    std::string m_strInstallPath;
};

}  // namespace fbmon
