// The decoy handler's judging and holding of a decoy's writers: who it is
// and what it runs, pinned as its event is read, and held at once when it
// is to be acted against.
#include "filemon/fanotify_decoy_fileeventhandler.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/fanotify.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/process.h"
#include "common/safe_path_walk.h"
#include "filemon/decoy_handler_internal.h"
#include "filemon/decoy_open_watch.h"
#include "filemon/fanotify_common.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
using namespace decoy_detail;

namespace {

// Bytes of a process's command line looked at for an interpreter's script.
constexpr size_t kCmdlineMax = 16384;
// Bytes of a process's status looked at for its ids (the groups of one in
// very many are cut, and taken for none: DS_ParseIds).
constexpr size_t kStatusMax = 16384;
// Bytes of a process's stat looked at (its start time comes early).
constexpr size_t kStatMax = 4096;
// Threads of a process looked at for one that still shows its program.
constexpr size_t kTasksMax = 4096;

// A process's status text, whole lines only: a line cut at kStatusMax is
// left out, so that no number in it is taken for another.
std::string ReadProcStatus(const std::string& strProc) {
    std::string text = ReadProcText(strProc + "/status", kStatusMax);
    if (text.size() == kStatusMax) text.resize(text.rfind('\n') + 1);  // (npos + 1 is 0: nothing whole)
    return text;
}

// When a process started, from its stat text (the one reading of it the
// suite's programs share).
bool ProcStartTime(std::string_view stat, unsigned long long& nOut) { return q8::ParseProcStartTime(stat, nOut); }

// The script an interpreter process runs, as its command line (from the
// interpreter's own argument on) names it (strArg), made absolute with the
// process's working folder; "" for none. A name is taken for a script only
// when it is a regular file as the process sees it.
std::string ScriptOfProcess(pid_t nPid, const std::string& strProgram, std::string_view cmdline,
                            std::string& strArg) {
    const std::string strProc = "/proc/" + std::to_string(nPid);
    const auto IsFile = [&](const std::string& strArg) {
        const std::string strAt = strArg[0] == '/' ? strProc + "/root" + strArg : strProc + "/cwd/" + strArg;
        struct stat st {};
        return stat(strAt.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    std::string strScript = DS_ScriptArgument(strProgram, cmdline, IsFile);
    strArg = strScript;
    if (strScript.empty() || strScript[0] == '/') return strScript;
    char szCwd[kPathBuffer] = {};
    const ssize_t c = readlink((strProc + "/cwd").c_str(), szCwd, sizeof szCwd - 1);
    if (c <= 0 || szCwd[0] != '/') return strScript;  // as the command line names it
    while (strScript.rfind("./", 0) == 0) strScript.erase(0, 2);
    const std::string strCwd(szCwd, static_cast<size_t>(c));
    return (strCwd == "/" ? std::string() : strCwd) + "/" + strScript;
}

// The file of an interpreter's script as the process sees it (an absolute
// name through its root, another through its working folder), with when it
// last changed; none when it cannot be told.
std::optional<SDecoyScriptId> ScriptIdOf(const std::string& strProc, const std::string& strScript) {
    const std::string strAt = strScript[0] == '/' ? strProc + "/root" + strScript : strProc + "/cwd/" + strScript;
    struct stat st {};
    if (stat(strAt.c_str(), &st) != 0) return std::nullopt;
    return SDecoyScriptId{strScript, st.st_dev, st.st_ino, st.st_ctim};
}

// Whether the script a writer ran is still the same file, unwritten since.
bool SameScript(const std::string& strProc, const SDecoyScriptId& script) {
    const std::optional<SDecoyScriptId> now = ScriptIdOf(strProc, script.strPath);
    return now.has_value() && now->dev == script.dev && now->ino == script.ino &&
           now->ctime.tv_sec == script.ctime.tv_sec && now->ctime.tv_nsec == script.ctime.tv_nsec;
}

// Of the two readings of a mapping's path that a name with "\012" in it
// allows (strLiteral "" when there is one only), the one that leads to the
// very file of stProgram.
std::string PathLeadingTo(std::string strPath, std::string strLiteral, const struct stat& stProgram) {
    if (strLiteral.empty()) return strPath;
    for (std::string* pPath : {&strPath, &strLiteral})
        if (LeadsTo(*pPath, SDecoyFileId{stProgram.st_dev, stProgram.st_ino})) return std::move(*pPath);
    return strPath;  // a name all the same; nothing is removed by it
}

// The path of the program a process runs when its link cannot name it (a
// path longer than a page): as a mapping of the program shows it, which
// has no such limit. Of the two readings a name with "\012" in it allows, the
// one that leads to the very file; "" when no mapping shows it.
std::string ProgramPathFromMaps(const std::string& strVia, const struct stat& stProgram) {
    std::string strPath, strLiteral;
    if (!DW_ProgramPathOf(strVia, stProgram, strPath, strLiteral)) return "";
    return PathLeadingTo(std::move(strPath), std::move(strLiteral), stProgram);
}

// The path of the file process strVia runs, as its exe link names it; one
// longer than a page, as a mapping of it (pStExe: its identity; nullptr for
// none looked for) shows it. "" with nErr when neither names it.
std::string ExePath(const std::string& strVia, const struct stat* pStExe, int& nErr) {
    char szProgram[kPathBuffer];
    const ssize_t n = readlink((strVia + "/exe").c_str(), szProgram, sizeof szProgram - 1);
    nErr = n < 0 ? errno : ENAMETOOLONG;
    if (n > 0 && static_cast<size_t>(n) < sizeof szProgram - 1 && szProgram[0] == '/')
        return std::string(szProgram, static_cast<size_t>(n));
    if (n < 0 && nErr == ENAMETOOLONG && pStExe != nullptr) return ProgramPathFromMaps(strVia, *pStExe);
    return "";
}

// The dynamic loader programs here are started by, by identity (the file
// the monitor's own program names as its interpreter); none for a program
// without one.
std::optional<SDecoyFileId> DynamicLoader() {
    static const std::optional<SDecoyFileId> loader = []() -> std::optional<SDecoyFileId> {
        const auto* pPhdr = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
        const size_t nPhdrs = getauxval(AT_PHNUM);
        if (pPhdr == nullptr || nPhdrs == 0) return std::nullopt;
        uintptr_t nBias = 0;  // where the program was loaded (0 for one at a fixed place)
        for (size_t i = 0; i < nPhdrs; ++i)
            if (pPhdr[i].p_type == PT_PHDR) nBias = reinterpret_cast<uintptr_t>(pPhdr) - pPhdr[i].p_vaddr;
        for (size_t i = 0; i < nPhdrs; ++i) {
            if (pPhdr[i].p_type != PT_INTERP) continue;
            const char* szInterp = reinterpret_cast<const char*>(nBias + pPhdr[i].p_vaddr);
            struct stat st {};
            if (stat(szInterp, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
            return SDecoyFileId{st.st_dev, st.st_ino};
        }
        return std::nullopt;
    }();
    return loader;
}

// The loader's options before the program it runs: the ones that take the
// next argument, and the ones alone. Any other argument is the program.
constexpr std::string_view kLoaderOptionsWithArg[] = {"--library-path", "--inhibit-rpath", "--audit", "--preload",
                                                      "--argv0", "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
constexpr std::string_view kLoaderOptions[] = {"--list", "--verify", "--inhibit-cache", "--list-tunables",
                                               "--list-diagnostics", "--help", "--version"};

}  // namespace

size_t decoy_detail::LoaderProgramArgument(std::string_view cmdline) {
    size_t nAt = std::string_view::npos;
    bool bSkipNext = false;
    DS_ForEachArgument(cmdline, kLoaderArgsMax, [&](std::string_view arg, size_t start) {
        if (bSkipNext) {
            bSkipNext = false;
            return true;
        }
        const auto Is = [&](std::string_view option) { return arg == option; };
        if (std::any_of(std::begin(kLoaderOptionsWithArg), std::end(kLoaderOptionsWithArg), Is)) {
            bSkipNext = true;
            return true;
        }
        if (std::any_of(std::begin(kLoaderOptions), std::end(kLoaderOptions), Is)) return true;
        if (!arg.empty()) nAt = start;
        return false;
    });
    return nAt;
}

bool decoy_detail::ExecMappingsOf(std::string_view maps, bool bWhole, size_t nMax, std::vector<SExecMapping>& out) {
    out.clear();
    if (!bWhole) return false;
    for (size_t nAt = 0; nAt < maps.size();) {
        const size_t nl = std::min(maps.find('\n', nAt), maps.size());
        const std::string_view line = maps.substr(nAt, nl - nAt);
        const size_t nLineAt = nAt;
        nAt = nl + 1;
        SDecoyMapping map;
        // "start-end perms ...": a well-formed line has both before its first blanks.
        if (!DW_ParseMapsLine(line, map) || map.nInode == 0) continue;
        const size_t nRangeEnd = line.find(' ');
        if (line.size() < nRangeEnd + 5 || line[nRangeEnd + 3] != 'x') continue;
        const SDecoyFileId id{makedev(map.nMajor, map.nMinor), static_cast<ino_t>(map.nInode)};
        if (std::any_of(out.begin(), out.end(), [&](const SExecMapping& m) { return m.mapped == id; })) continue;
        if (out.size() == nMax) return false;
        // map_files names a range with its numbers unpadded ("%lx-%lx"),
        // where maps pads them to eight digits.
        const std::string_view range = line.substr(0, nRangeEnd);
        const size_t dash = range.find('-');
        unsigned long nStart = 0, nEnd = 0;
        const auto a = std::from_chars(range.data(), range.data() + dash, nStart, 16);
        const auto b = std::from_chars(range.data() + dash + 1, range.data() + range.size(), nEnd, 16);
        if (a.ec != std::errc() || b.ec != std::errc()) return false;
        char szRange[40];
        (void)snprintf(szRange, sizeof szRange, "%lx-%lx", nStart, nEnd);
        out.push_back(SExecMapping{id, szRange, nLineAt, line.size()});
    }
    return true;
}

EElfKind decoy_detail::ElfKindOf(int nFd) {
    // Program headers read at most: far more than any linker writes.
    constexpr size_t kPhdrsMax = 1024;
    const auto ReadAt = [nFd](void* p, size_t n, off_t at) {
        size_t nDone = 0;
        while (nDone < n) {
            const ssize_t r = pread(nFd, static_cast<char*>(p) + nDone, n - nDone, at + static_cast<off_t>(nDone));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            nDone += static_cast<size_t>(r);
        }
        return true;
    };
    ElfW(Ehdr) eh {};
    if (!ReadAt(&eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return EElfKind::kUnknown;
    if (eh.e_ident[EI_CLASS] != ELFCLASS64) return EElfKind::kOther;
    if (eh.e_type == ET_EXEC) return EElfKind::kProgram;
    if (eh.e_type != ET_DYN) return EElfKind::kOther;
    if (eh.e_phentsize != sizeof(ElfW(Phdr)) || eh.e_phnum == 0 || eh.e_phnum > kPhdrsMax ||
        eh.e_phoff > static_cast<ElfW(Off)>(std::numeric_limits<off_t>::max() - kPhdrsMax * sizeof(ElfW(Phdr))))
        return EElfKind::kUnknown;
    std::vector<ElfW(Phdr)> phdrs(eh.e_phnum);
    if (!ReadAt(phdrs.data(), phdrs.size() * sizeof(ElfW(Phdr)), static_cast<off_t>(eh.e_phoff)))
        return EElfKind::kUnknown;
    const bool bInterp =
        std::any_of(phdrs.begin(), phdrs.end(), [](const ElfW(Phdr) & ph) { return ph.p_type == PT_INTERP; });
    if (bInterp) return EElfKind::kProgram;
    // Naming no interpreter: a program that runs alone or a shared object,
    // told by its dynamic section (the first one, as the loader takes it).
    const auto dyn =
        std::find_if(phdrs.begin(), phdrs.end(), [](const ElfW(Phdr) & ph) { return ph.p_type == PT_DYNAMIC; });
    if (dyn == phdrs.end()) return EElfKind::kRunsAlone;
    // Entries read at most: far more than any linker writes.
    constexpr size_t kDynMax = 4096;
    const size_t nEntries = static_cast<size_t>(dyn->p_filesz / sizeof(ElfW(Dyn)));
    // One that cannot be read marks nothing: such a file is no program
    // taken on a guess, and still runs alone when it is what was started.
    const auto Shared = [&eh]() { return eh.e_entry != 0 ? EElfKind::kSharedRunnable : EElfKind::kSharedObject; };
    if (nEntries == 0 || nEntries > kDynMax ||
        dyn->p_offset > static_cast<ElfW(Off)>(std::numeric_limits<off_t>::max() - kDynMax * sizeof(ElfW(Dyn))))
        return Shared();
    std::vector<ElfW(Dyn)> entries(nEntries);
    if (!ReadAt(entries.data(), entries.size() * sizeof(ElfW(Dyn)), static_cast<off_t>(dyn->p_offset)))
        return Shared();
    for (const ElfW(Dyn) & d : entries) {
        if (d.d_tag == DT_NULL) break;
        if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE) != 0) return EElfKind::kRunsAlone;
    }
    return Shared();
}

ELoaded decoy_detail::LoadedProgramOf(const std::vector<SExecMapping>& mappings, const SLoaderLook& look,
                                      SLoadedFiles& out) {
    out = SLoadedFiles{};
    struct SFile {
        SMappedFile file;
        EElfKind eKind;
    };
    std::vector<SFile> hers, others;
    const auto Hers = [&](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == look.nUser; };
    for (const SExecMapping& m : mappings) {
        struct stat st {};
        // Every file is told, or none is taken: one not told may be hers.
        if (!look.identify(m, st)) return ELoaded::kUntold;
        if (SameId(st, look.exe)) continue;
        if (Hers(st))
            hers.push_back(SFile{SMappedFile{st, m}, look.kindOf(m)});
        else
            others.push_back(SFile{SMappedFile{st, m}, EElfKind::kUnknown});
    }
    const auto Told = [&](const SFile& f) { return look.told.has_value() && SameId(f.file.st, *look.told); };
    const auto Runs = [](const SFile& f) { return f.eKind == EElfKind::kProgram || f.eKind == EElfKind::kRunsAlone; };
    const SFile* pChosen = nullptr;
    if (!hers.empty()) {
        for (const SFile& f : hers)
            if (pChosen == nullptr && Told(f)) pChosen = &f;
        // A library of hers (preloaded, say) comes after the program she runs.
        for (const EElfKind eKind : {EElfKind::kProgram, EElfKind::kRunsAlone})
            for (const SFile& f : hers)
                if (pChosen == nullptr && f.eKind == eKind) pChosen = &f;
        if (pChosen == nullptr) pChosen = &hers.front();
    } else if (look.bToldAlone) {
        for (const SFile& f : others)
            if (pChosen == nullptr && Told(f)) pChosen = &f;
    }
    if (pChosen == nullptr) return ELoaded::kNone;
    out.program = pChosen->file;
    // Whichever of hers it names, every other that runs went with it: a
    // process of hers that maps two programs of hers chooses the one named.
    std::vector<SMappedFile> taken;
    if (look.takeExe.has_value() && Hers(*look.takeExe)) taken.push_back(SMappedFile{*look.takeExe, {}});
    for (const SFile& f : hers) {
        if (&f == pChosen) continue;
        if (Runs(f))
            taken.push_back(f.file);
        else if (f.eKind == EElfKind::kSharedRunnable)
            out.mayHaveRun.push_back(f.file);
    }
    for (SMappedFile& f : taken) (out.also.size() < DECOY_ALSO_TAKEN_MAX ? out.also : out.over).push_back(std::move(f));
    return ELoaded::kFound;
}

namespace {

// The file a dynamic loader's command line names as its program, as the
// process reaches it (through its own root and working folder); none when
// there is no such argument or it cannot be opened. O_PATH opens nothing of
// a device's: only its identity is taken.
std::optional<SDecoyFileId> ToldProgram(const std::string& strProc, std::string_view cmdline, size_t nArgAt) {
    if (nArgAt == std::string_view::npos) return std::nullopt;
    const size_t nEnd = std::min(cmdline.find('\0', nArgAt), cmdline.size());
    const std::string strArg(cmdline.substr(nArgAt, nEnd - nArgAt));
    const std::string strAt = strArg[0] == '/' ? strProc + "/root" + strArg : strProc + "/cwd/" + strArg;
    q8::UniqueFd file(open(strAt.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    if (!file || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SDecoyFileId{st.st_dev, st.st_ino};
}

// The program a dynamic loader (the file stExe, which process strProc runs;
// strVia: its folder or a live thread's, for its maps) runs for user nUser,
// told by what the process maps (LoadedProgramOf), and the other files of
// hers it runs (bTakeExe: the loader itself among them when hers, named as
// its exe link names it). The files are opened through map_files, by the
// mapping itself: the very file, whatever root, working folder or name it was
// reached by, even one removed since. Each with its stat and its path as its
// mapping shows it (those past the bound only named, as shown).
ELoaded LoadedProgram(const std::string& strProc, const std::string& strVia, std::string_view cmdline,
                      size_t nArgAt, const struct stat& stExe, uid_t nUser, bool bToldAlone, bool bTakeExe,
                      struct stat& stOut, std::string& strOut, std::string& strLinkOut,
                      std::vector<SDecoyWriter::SAlsoTaken>& vecAlso, SDecoyWriter::SAlsoKept& over,
                      SDecoyWriter::SAlsoKept& mayHaveRun) {
    const std::string maps = ReadProcText(strVia + "/maps", DECOY_OPENER_MAPS_MAX);
    std::vector<SExecMapping> mappings;
    if (!ExecMappingsOf(maps, maps.size() < DECOY_OPENER_MAPS_MAX, kLoaderFilesMax, mappings))
        return ELoaded::kUntold;
    const std::string strFiles = strVia + "/map_files/";
    SLoaderLook look;
    look.exe = SDecoyFileId{stExe.st_dev, stExe.st_ino};
    look.nUser = nUser;
    look.told = ToldProgram(strProc, cmdline, nArgAt);
    look.bToldAlone = bToldAlone;
    if (bTakeExe) look.takeExe = stExe;
    look.identify = [&](const SExecMapping& m, struct stat& st) {
        q8::UniqueFd file(open((strFiles + m.strRange).c_str(), O_PATH | O_CLOEXEC));
        return file && fstat(file.get(), &st) == 0;
    };
    look.kindOf = [&](const SExecMapping& m) {
        // Only a regular file of hers is asked: reading it opens nothing else.
        q8::UniqueFd file(open((strFiles + m.strRange).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        return file ? ElfKindOf(file.get()) : EElfKind::kUnknown;
    };
    SLoadedFiles loaded;
    const ELoaded eLoaded = LoadedProgramOf(mappings, look, loaded);
    if (eLoaded != ELoaded::kFound) return eLoaded;
    // Its path as its mapping shows it (by either identity: the mapping's
    // is the file beneath on a stacked file system).
    stOut = loaded.program.st;
    const SDecoyOpenTarget target{SDecoyFileId{stOut.st_dev, stOut.st_ino}, loaded.program.mapping.mapped};
    std::string strPath, strLiteral;
    if (!DW_MapsPathOf(maps, true, target, strPath, strLiteral)) return ELoaded::kUntold;
    strOut = PathLeadingTo(std::move(strPath), std::move(strLiteral), stOut);
    strLinkOut = strFiles + loaded.program.mapping.strRange;
    // The others' paths from the very line that told each (a whole maps
    // text of one line).
    const auto PathOf = [&](const SMappedFile& f, std::string& strLiteralOut) {
        const std::string_view line = std::string_view(maps).substr(f.mapping.nLineAt, f.mapping.nLineSize);
        std::string strShown;
        strLiteralOut.clear();
        if (!DW_MapsPathOf(line, true, SDecoyOpenTarget{SDecoyFileId{f.st.st_dev, f.st.st_ino}, f.mapping.mapped},
                           strShown, strLiteralOut))
            strShown.clear();
        return strShown;
    };
    vecAlso.clear();
    for (const SMappedFile& f : loaded.also) {
        // "" when no path shows it: taken all the same, and so not removed.
        std::string strShown;
        if (f.mapping.strRange.empty()) {
            int nErr = 0;
            strShown = ExePath(strVia, &f.st, nErr);
        } else {
            strShown = PathOf(f, strLiteral);
            if (!strShown.empty()) strShown = PathLeadingTo(std::move(strShown), std::move(strLiteral), f.st);
        }
        // The link it is reached by, for the mount it lies in.
        std::string strLink = f.mapping.strRange.empty() ? strVia + "/exe" : strFiles + f.mapping.strRange;
        vecAlso.push_back(SDecoyWriter::SAlsoTaken{std::move(strShown), f.st, std::move(strLink)});
    }
    const auto Kept = [&](const std::vector<SMappedFile>& files, SDecoyWriter::SAlsoKept& kept) {
        kept = SDecoyWriter::SAlsoKept{files.size(), {}};
        for (size_t i = 0; i < files.size() && i < DECOY_ALSO_TAKEN_MAX; ++i)
            kept.vecNamed.push_back(PathOf(files[i], strLiteral));
    };
    Kept(loaded.over, over);
    Kept(loaded.mayHaveRun, mayHaveRun);
    return ELoaded::kFound;
}

// Whether the file process strVia runs (stExe) runs alone and may so be a
// loader of another program: ET_DYN naming no interpreter, read through a
// descriptor of the very file.
bool RunsAlone(const std::string& strVia, const struct stat& stExe) {
    q8::UniqueFd exe(open((strVia + "/exe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    return exe && fstat(exe.get(), &st) == 0 && st.st_dev == stExe.st_dev && st.st_ino == stExe.st_ino &&
           S_ISREG(st.st_mode) && RunsAloneKind(ElfKindOf(exe.get()));
}

// The file process strProc runs, by identity: stat of its exe, else of a
// live thread's (its main thread gone); strVia is the folder that showed it.
bool RunningProgram(const std::string& strProc, std::string& strVia, struct stat& st) {
    if (stat((strProc + "/exe").c_str(), &st) == 0) {
        strVia = strProc;
        return true;
    }
    std::vector<std::string> vecTasks;
    q8::UniqueFd tasks(open((strProc + "/task").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tasks || !ListNames(tasks.get(), kTasksMax, vecTasks)) return false;
    for (const std::string& strTid : vecTasks) {
        const std::string strTask = strProc + "/task/" + strTid;
        if (stat((strTask + "/exe").c_str(), &st) == 0) {
            strVia = strTask;
            return true;
        }
    }
    return false;
}

}  // namespace

std::string decoy_detail::ReadProcText(const std::string& strPath, size_t nMax) {
    q8::UniqueFd fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    std::string text(nMax, '\0');
    size_t n = 0;
    while (n < text.size()) {
        const ssize_t r = read(fd.get(), &text[n], text.size() - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    text.resize(n);
    return text;
}

bool decoy_detail::LeadsTo(const std::string& strPath, const SDecoyFileId& id) {
    q8::UniqueFd dir;
    std::string strLeaf;
    struct stat st {};
    return q8::OpenParentRefusingUserLinks(strPath, dir, strLeaf, nullptr, nullptr, DECOY_PROGRAM_PATH_MAX) ==
               q8::EPathWalk::kOk &&
           fstatat(dir.get(), strLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameId(st, id);
}


void CFanDecoyFileEvtHandler::TakeWriter(pid_t nPid, int nPidfd, SDecoyWriter& writer) {
    TakeWriterUser(nPid, nPidfd, writer);
    PinProgram(writer, true);
}

void CFanDecoyFileEvtHandler::TakeWriterUser(pid_t nPid, int nPidfd, SDecoyWriter& writer) {
    writer.nPid = nPid;
    if (nPidfd >= 0)
        writer.pidfd.reset(nPidfd);
    else if (!m_bReportPidfd && nPid > 0)
        writer.pidfd.reset(PidfdOpen(nPid));
    if (!writer.pidfd) {
        // The writer has ended: its pid may name another process by now.
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) has ended",
               static_cast<int>(nPid));
        return;
    }
    const std::string strProc = "/proc/" + std::to_string(nPid);
    // When it started tells this process from a later one of the same pid
    // (a process that has ended but is not reaped still shows it).
    unsigned long long nStart = 0;
    const bool bStart = ProcStartTime(ReadProcText(strProc + "/stat", kStatMax), nStart);
    // The user a write counts against is the file-system uid (what the
    // kernel checked the write's access with); fanotify does not report it.
    // A writer whose user cannot be told is left unknown like an ended one:
    // nothing is done against it.
    SDecoyIds ids;
    const bool bIds = DS_ParseIds(ReadProcStatus(strProc), ids);
    if (!bIds)
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] user of pid %d unreadable (%d)",
               static_cast<int>(nPid), errno);
    // What /proc/<pid> showed belongs to the pinned process only while it
    // has not been reaped: a signal 0 through the pidfd tells.
    if (PidfdSendSignal(writer.pidfd.get(), 0) != 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] writer (pid:%d) has ended",
               static_cast<int>(nPid));
        writer.pidfd.reset();
        return;
    }
    writer.nStartTime = bStart ? nStart : 0;
    if (!bIds) return;
    writer.fsUid = ids.nFsUid;
    writer.ids = std::move(ids);
}

void CFanDecoyFileEvtHandler::PinProgram(SDecoyWriter& writer, bool bHit) {
    if (!writer.pidfd || !writer.ids.has_value()) return;
    const std::string strProc = "/proc/" + std::to_string(writer.nPid);
    // The main thread's view first; once it has gone (pthread_exit in main)
    // that shows nothing, and a live thread's does.
    // Its exec is read before its program: an exec between the two leaves
    // a mark that no later look matches, and it is judged again.
    std::string cmdline = ReadProcText(strProc + "/cmdline", kCmdlineMax);
    writer.strExecPrint = DS_ExecPrint(ReadProcText(strProc + "/stat", kStatMax), cmdline);
    std::string strVia;
    struct stat st {};
    const bool bRuns = RunningProgram(strProc, strVia, st);
    // Read while the pinned process had not been reaped, or nothing is its.
    if (!bRuns || PidfdSendSignal(writer.pidfd.get(), 0) != 0) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] program of pid %d unreadable",
               static_cast<int>(writer.nPid));
        return;
    }
    writer.runs = SDecoyFileId{st.st_dev, st.st_ino};
    std::string strProgram;
    // The link the program was reached through.
    std::string strProgramLink = strVia + "/exe";
    // Where the program's own command line begins in cmdline (npos: it
    // cannot be told, and no script is looked for).
    size_t nArgsAt = 0;
    // A program run through a dynamic loader is the file the loader maps,
    // never the loader (a system program, kept): that file is pinned, named
    // and taken like any other. The system's loader is known by identity;
    // any other is a file that runs alone and maps a program of the
    // writer's user (a static-pie program of hers maps none: it is her
    // program itself). Her user's files are told by owner, so what her
    // command line says chooses only among what is hers; with none of hers
    // mapped, the system's loader's program is the one it was asked to run,
    // when a file it maps is that one. As two or more files of hers may be
    // mapped to run (her static-pie program and a copy of another program of
    // hers, say), whichever is named, every other one of hers that runs is
    // taken with it: the file that runs alone she started (never the
    // system's loader), and any program of hers it maps (never a library).
    const std::optional<SDecoyFileId> loader = DynamicLoader();
    const bool bSystemLoader = loader.has_value() && SameId(st, *loader);
    std::vector<SDecoyWriter::SAlsoTaken> vecAlso;
    SDecoyWriter::SAlsoKept over, mayHaveRun;
    bool bUntold = false;
    if (bHit && (bSystemLoader || RunsAlone(strVia, st))) {
        // Hers as the removal of her program counts it: her real and
        // file-system uid own it (with the two apart, no file is hers).
        const SDecoyIds& ids = *writer.ids;
        const uid_t nUser = ids.nRealUid == ids.nFsUid ? ids.nFsUid : static_cast<uid_t>(-1);
        const size_t nArgAt = LoaderProgramArgument(cmdline);
        struct stat stMain {};
        std::string strMain;
        std::string strLink;
        const ELoaded eLoaded = LoadedProgram(strProc, strVia, cmdline, nArgAt, st, nUser, bSystemLoader,
                                              !bSystemLoader, stMain, strMain, strLink, vecAlso, over, mayHaveRun);
        if (eLoaded == ELoaded::kFound) {
            st = stMain;
            strProgram = std::move(strMain);
            strProgramLink = std::move(strLink);
            nArgsAt = nArgAt;
        } else if (eLoaded == ELoaded::kUntold) {
            bUntold = true;
            FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_FileEventsHandler] program loaded by pid %d not told",
                   static_cast<int>(writer.nPid));
        }
    }
    writer.stProgram = st;
    writer.bIdentityKnown = true;
    int nErr = 0;
    // Its name only names it: the identity above decides.
    if (strProgram.empty()) strProgram = ExePath(strVia, bHit ? &st : nullptr, nErr);
    if (strProgram.empty()) {
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_GetProcessPathFromPID] readlink for '%d' pid failed (%d)",
               static_cast<int>(writer.nPid), nErr);
        return;
    }
    std::string strScript, strScriptArg;
    std::optional<SDecoyScriptId> script;
    std::optional<SDecoyMountView> mountView;
    if (bHit) {
        if (nArgsAt != std::string_view::npos)
            strScript =
                ScriptOfProcess(writer.nPid, strProgram, std::string_view(cmdline).substr(nArgsAt), strScriptArg);
        if (!strScript.empty()) script = ScriptIdOf(strProc, strScript);
        // Its names are its mount namespace's: what makes them the
        // monitor's is pinned now, while it is held.
        mountView = MountViewOf(strVia, strProgramLink, st, strScriptArg, strScript, vecAlso);
    }
    if (PidfdSendSignal(writer.pidfd.get(), 0) != 0) return;
    writer.mountView = std::move(mountView);
    writer.script = std::move(script);
    writer.strProgram = std::move(strProgram);
    writer.bProgramKnown = true;
    writer.strScript = std::move(strScript);
    writer.vecAlso = std::move(vecAlso);
    writer.alsoOver = std::move(over);
    writer.alsoMayHaveRun = std::move(mayHaveRun);
    writer.bLoadedUntold = bUntold;
}

void CFanDecoyFileEvtHandler::HoldWriter(SDecoyWriter& writer) {
    writer.eEnd = EDecoyEnd::kLeft;
    // Ended, or its user unknown: nothing to hold.
    if (!writer.pidfd || !writer.ids.has_value()) return;
    CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    // Held before anything else is read: from now on it writes nothing more
    // and runs no other program, whatever it does with signals of its own.
    // Pid 1 is never stopped; one of the suite's own is let go on below.
    if (pScanner->GetCureOption() == 1 && writer.nPid > 1)
        writer.bStopped = PidfdSendSignal(writer.pidfd.get(), SIGSTOP) == 0;
    PinProgram(writer, true);
    // (Told once: for a root writer it reads the suite's identities.)
    writer.bSpared = pScanner->DS_Spared(writer);
    if (!writer.bSpared && WouldEnd()) {
        writer.eEnd = EDecoyEnd::kNotYet;  // the hit queue ends it
        return;
    }
    // Not to be ended: it goes on once its program was looked at.
    if (writer.bStopped) (void)PidfdSendSignal(writer.pidfd.get(), SIGCONT);
    writer.bStopped = false;
}

bool CFanDecoyFileEvtHandler::WouldEnd() {
    const CFanotifyDecoyScanner* pScanner = CFanotifyDecoyScanner::GetInstance();
    return pScanner->GetCureOption() == 1 && pScanner->GetKillOption() == 1;
}

bool CFanDecoyFileEvtHandler::RunsAsSeen(pid_t nPid, unsigned long long nStartTime, int nPidfd) const {
    const auto it = m_seenWriters.find(nPid);
    if (it == m_seenWriters.end() || std::chrono::steady_clock::now() - it->second.tFirst >= kSeenWriterWindow)
        return false;
    // One let go because the settings said so is nobody dealt with once they
    // would end it: its next write is judged as they stand now.
    if (it->second.bLetGo && WouldEnd()) return false;
    // The same process (by when it started) that still runs the same file:
    // an exec shows in its exe as it begins. Only while the pidfd shows that
    // what /proc told was its.
    const std::string strProc = "/proc/" + std::to_string(nPid);
    unsigned long long nStart = 0;
    if (nStartTime == 0 || nStartTime != it->second.nStartTime ||
        !ProcStartTime(ReadProcText(strProc + "/stat", kStatMax), nStart) || nStart != nStartTime)
        return false;
    // A process whose program no thread shows any more is ending (its
    // memory is gone; an exec shows the new program at once): its last
    // events, and its decoy closed as it ends, are the writer judged.
    // What it runs is known from an exec that was marked (the stat fields
    // read with root's access); any exec since, a script written since, and
    // it is another writer.
    std::string strVia;
    struct stat st {};
    const bool bRuns = RunningProgram(strProc, strVia, st);
    if (bRuns) {
        if (!SameId(st, it->second.runs)) return false;
        const std::string strPrint =
            DS_ExecPrint(ReadProcText(strProc + "/stat", kStatMax), ReadProcText(strProc + "/cmdline", kCmdlineMax));
        if (strPrint.empty() || strPrint != it->second.strExecPrint) return false;
        if (it->second.script.has_value() && !SameScript(strProc, *it->second.script)) return false;
    }
    return PidfdSendSignal(nPidfd, 0) == 0;
}

bool CFanDecoyFileEvtHandler::HeldAlready(pid_t nPid, int nPidfd) {
    if (nPidfd >= 0 && SeenOtherHolding(nPid, nPidfd)) return true;
    const auto it = m_seenWriters.find(nPid);
    if (nPidfd < 0 || it == m_seenWriters.end()) return false;
    if (!RunsAsSeen(nPid, it->second.nStartTime, nPidfd)) return false;
    // A spared holder is remembered for as long as its hold is seen: it is
    // recorded once for it, and its decoy closed as it ends is its own.
    if (it->second.bSpared) {
        it->second.tFirst = std::chrono::steady_clock::now();
        it->second.pidMark = m_pids.Mark();
    }
    return true;
}

bool CFanDecoyFileEvtHandler::SeenOtherHolding(pid_t nPid, int nPidfd) {
    const auto it = m_seenOthers.find(nPid);
    if (it == m_seenOthers.end() || it->second.nStartTime == 0) return false;
    // Ended since a look found it holding its decoy: the process whose hold
    // was logged, as long as no other can have had its pid since it was
    // seen running (what the look found is its hold, logged already; its
    // close as it ended is read on its own).
    if (PidfdSendSignal(nPidfd, 0) != 0) return !m_pids.MayBeReused(nPid, it->second.pidMark);
    // The same process (by when it started), still of the user its write
    // was logged for (one that took another's by an exec is judged anew),
    // while the pidfd shows that what /proc told was its.
    unsigned long long nStart = 0;
    uid_t nFsUid = 0;
    if (!ProcStartTime(ReadProcText("/proc/" + std::to_string(nPid) + "/stat", kStatMax), nStart) ||
        nStart != it->second.nStartTime || !DW_FsUidOf(nPid, nFsUid) || nFsUid != it->second.nFsUid ||
        PidfdSendSignal(nPidfd, 0) != 0)
        return false;
    // Remembered for as long as its hold is seen: logged once for it.
    it->second.tLast = std::chrono::steady_clock::now();
    it->second.pidMark = m_pids.Mark();
    return true;
}

void CFanDecoyFileEvtHandler::RememberOther(pid_t nPid, const SSeenOther& seen) {
    const auto it = m_seenOthers.find(nPid);
    if (it != m_seenOthers.end() && it->second.nFsUid == seen.nFsUid) {
        const uid_t nCountedAs = it->second.nCountedAs;
        it->second = seen;
        it->second.nCountedAs = nCountedAs;
        return;
    }
    // (A pid taken by another user's process: the old entry is not hers.)
    if (it != m_seenOthers.end()) (void)ForgetOther(it);
    // Counted against the user who made its user namespace, if one did:
    // the ids it maps are all hers.
    SSeenOther counted = seen;
    uid_t nMaker = 0;
    if (UserNamespaceMaker(nPid, nMaker) && nMaker != 0) counted.nCountedAs = nMaker;
    else counted.nCountedAs = seen.nFsUid;
    size_t& nOf = m_seenOthersOf[counted.nCountedAs];
    if (nOf >= kSeenOthersPerUserMax) return;
    ++nOf;
    m_seenOthers.emplace(nPid, counted);
}

std::unordered_map<pid_t, CFanDecoyFileEvtHandler::SSeenOther>::iterator CFanDecoyFileEvtHandler::ForgetOther(
    std::unordered_map<pid_t, SSeenOther>::iterator it) {
    const auto of = m_seenOthersOf.find(it->second.nCountedAs);
    if (of != m_seenOthersOf.end() && --of->second == 0) m_seenOthersOf.erase(of);
    return m_seenOthers.erase(it);
}

bool CFanDecoyFileEvtHandler::OtherStillRuns(pid_t nPid, SSeenOther& seen) {
    if (seen.nStartTime == 0) return false;
    unsigned long long nStart = 0;
    uid_t nFsUid = 0;
    // Its pid is its own while it runs: the start time read, then its user,
    // then the start time again (a pid taken meanwhile shows another).
    if (!ProcStartTime(ReadProcText("/proc/" + std::to_string(nPid) + "/stat", kStatMax), nStart) ||
        nStart != seen.nStartTime || !DW_FsUidOf(nPid, nFsUid) || nFsUid != seen.nFsUid ||
        !ProcStartTime(ReadProcText("/proc/" + std::to_string(nPid) + "/stat", kStatMax), nStart) ||
        nStart != seen.nStartTime)
        return false;
    seen.tLast = std::chrono::steady_clock::now();
    seen.pidMark = m_pids.Mark();
    return true;
}

void CFanDecoyFileEvtHandler::SamplePids() {
    if (KeepsPids()) m_pids.Sample();
}

bool CFanDecoyFileEvtHandler::SeenWriter(const SDecoyWriter& writer, bool bWrite) {
    const auto it = m_seenWriters.find(writer.nPid);
    if (it == m_seenWriters.end() || std::chrono::steady_clock::now() - it->second.tFirst >= kSeenWriterWindow)
        return false;
    // One that has ended since (its start no longer readable): its writes
    // before its stop, or its decoy closed as it ended; unless its pid may
    // have been another process's since it was seen running (that one's
    // events, unknown: a hit of its own).
    if (writer.nStartTime == 0) return !m_pids.MayBeReused(writer.nPid, it->second.pidMark);
    if (!writer.pidfd || writer.nStartTime != it->second.nStartTime) return false;
    if (RunsAsSeen(writer.nPid, writer.nStartTime, writer.pidfd.get())) {
        if (!it->second.bSpared) return true;
        // Spared: each write of its own is judged (and recorded); its hold
        // alone is not again.
        if (bWrite) return false;
        it->second.tFirst = std::chrono::steady_clock::now();
        it->second.pidMark = m_pids.Mark();
        return true;
    }
    // The pinned process started when the one judged did, so it is that
    // process: ending or ended while it was looked at (its memory, and with
    // it its program and command line, gone between the reads; its /proc
    // gone after its start was read), these are its last events, the close
    // of its decoy as it dies among them. Nothing is left to act against.
    // One that runs a program still has made an exec since: another writer.
    std::string strVia;
    struct stat st {};
    return PidfdSendSignal(writer.pidfd.get(), 0) != 0 ||
           !RunningProgram("/proc/" + std::to_string(writer.nPid), strVia, st);
}

void CFanDecoyFileEvtHandler::RememberWriter(const SDecoyWriter& writer) {
    // (One spared is judged again at its next write: SeenWriter.)
    m_seenWriters[writer.nPid] = SSeenWriter{writer.nStartTime,
                                             writer.runs,
                                             writer.strExecPrint,
                                             writer.script,
                                             std::chrono::steady_clock::now(),
                                             writer.pidfd && writer.eEnd == EDecoyEnd::kLeft && !writer.bSpared,
                                             writer.bSpared,
                                             m_pids.Mark()};
}


}  // namespace fbmon
