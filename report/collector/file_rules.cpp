// File rules and the gathering step.
//
// Command rules run fixed command texts of the tables below, split into an argument
// vector and started without a shell (RunTool, with its time limit); a text that would
// need a shell is refused. The two log-injection searches among them are shell
// pipelines by nature: they run in-process (log_injection.h) with the same result as
// their command texts, which stay in the table as the rule's description.
//
// Absolute rule folders and tools are taken through the collector sources
// (linux_collector.h), so tests point them at a fixture tree; the archive names stay
// those of the real paths.

#include "report/collector/file_rules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/path.h"
#include "report/base/run_command.h"
#include "report/base/run_tool.h"
#include "report/base/string_array.h"
#include "report/base/system.h"
#include "report/base/tar.h"
#include "report/base/text.h"
#include "report/base/time_value.h"
#include "report/base/trace.h"
#include "report/collector/file_gather.h"
#include "report/collector/linux_collector.h"
#include "report/collector/log_injection.h"
#include "report/collector/products.h"

namespace {

// RunLogSearch recognises this text by its address, not its contents. The rule tables must point
// at this array itself; an equal copy would reach SplitCommandWords and be refused for its pipes.
const char kLogSearchPlain[] =
    "find /var/log/ -type f -exec sh -c \"cat {} | sed -e 's/\\${lower://'g | tr -d '}' | egrep -I -i "
    "'jndi:(ldap[s]?|rmi|dns|nis|iiop|corba|nds|http):'\" \\;";
// This is the compressed-file twin of kLogSearchPlain. RunLogSearch passes !plain to the search
// for it, and it too is matched only by address.
const char kLogSearchGz[] =
    "find /var/log/ -name '*.gz' -type f -exec sh -c \"zcat {} | sed -e 's/\\${lower://'g | tr -d '}' | egrep -i -a "
    "'jndi:(ldap[s]?|rmi|dns|nis|iiop|corba|nds|http):'\" \\;";

// XelGetFileRules returns this system table for row 13, not through kRuleSets. A second field with
// '|' names several wildcards in one folder ("cron|kern.log" becomes "cron" and "kern.log"), and a
// null second field means "*". Command rules keep the command text first and the output file name
// second.
const XelFileRule kSystemRules[] = {
    {0x01000300, "/tmp/xel", "xel*.log"},
    {0x02000700, "/var/log", "cron|kern.log"},
    {0x02050700, "/var/log", "messages"},
    {0x00010700, "/var/log", "dmesg"},
    {0x08010700, "dmesg", "dmesg"},
    {0x02020700, "/var/log", "syslog"},
    {0x08000700, "journalctl -o export --since \"28 days ago\"", "journal"},
    {0x08000300, "ipcs", "ipcs.txt"},
    {0x08000300, "lsof -U", "lsof -U.txt"},
    {0x00040300, "/var/log", "warn"},
    {0x00000300, "/var/crash", nullptr},
    {0x00000300, "/etc", "tvnprod.conf|q8md.install.conf|q8ss.install.conf|q8net.install.conf"},
    {0x00000380, nullptr, ".zorlog"},
    {0x00000300, "/tmp", "q8net_install.log"},
    {0x08800600, kLogSearchPlain, "CVE-2021-44228.txt"},
    {0x08800600, kLogSearchGz, "CVE-2021-44228_2.txt"},
};

// Each product table is reached through kRuleSets by the product's row index. Relative first
// fields are resolved under a base chosen by the flag bits in ApplyFileRules, and absolute ones
// are read through XelSourcePath.
const XelFileRule kRules0[] = {
    {0x00000001, "conf", nullptr},          {0x00000001, "log", nullptr},
    {0x00100001, "db", "*.db|*.json"},      {0x00300001, "quarantine", nullptr},
    {0x10100001, "var/log", nullptr},       {0x00000001, "bin", "*.ini"},
    {0x00000000, "/etc", "tvnes*.conf"},    {0x00000000, "/tmp", "tvnes_install.log"},
    {0x10300000, "/var/log/tvnes", nullptr}, {0x00020000, "/var/log/apt", "history.log"},
    {0x08010000, "rpm -qa --changelog", "rpm -qa --changelog.txt"},
    {0x04000001, "var/cache", "*.json"},
};
const XelFileRule kRules1[] = {
    {0x00000001, "conf", nullptr}, {0x00000001, "log", nullptr}, {0x00100001, "db", "*.db"},
    {0x00000000, "/tmp", "tvnpm_install.log"}, {0x10300000, "/var/log/tvnpm", nullptr},
};
const XelFileRule kRules2[] = {
    {0x00000001, "conf", nullptr}, {0x00000001, "log", nullptr}, {0x00100001, "db", "*.db"},
    {0x00000000, "/tmp", "tvndg_install.log"},
};
const XelFileRule kRules3[] = {
    {0x00000001, "conf", nullptr},      {0x00000001, "log", nullptr},     {0x10300001, "logs", nullptr},
    {0x00100001, "data", "*.json"},     {0x00000000, "/tmp", "zor_install.log"},
    {0x10100000, "/usr/local/zor/log", nullptr},
};
// "*\0*.gz\0" holds two lists. ApplyFileRules splits wildcards only up to the first NUL ("*"), and
// under XEL_RULE_EXCLUDE it reads the exclusion list from just after it ("*.gz", ended by the NUL
// the literal adds).
const XelFileRule kRules4[] = {
    {0x00000001, "conf", nullptr}, {0x00000001, "log", nullptr}, {0x00100001, "db", "*.db"},
    {0x20300001, "var/log", "*\0*.gz\0"}, {0x00000000, "/tmp", "tss_install.log"},
};
const XelFileRule kRules5[] = {
    {0x00000001, "ConfigFile", nullptr}, {0x10300001, "Log", nullptr}, {0x00000000, "/tmp", "qlim_install.log"},
};
const XelFileRule kRules6[] = {
    {0x00000001, "conf", nullptr}, {0x00000001, "log", nullptr},      {0x00100001, "db", "*.db"},
    {0x10100001, "var", "*.json"}, {0x00000000, "/etc", "tvnea.conf"}, {0x00000000, "/tmp", "tvnea_install.log"},
    {0x10300000, "/var/log/tvnea", nullptr},
};
const XelFileRule kRules7[] = {
    {0x00000001, "conf", nullptr},     {0x00000001, "log", nullptr},         {0x00100001, "db", "*.db"},
    {0x00300001, "events", nullptr},   {0x10100001, "rules", "*.yml|*.yaml"}, {0x00000000, "/etc", "tvned.conf"},
    {0x00000000, "/tmp", "tvned_install.log"}, {0x10300000, "/var/log/tvned", nullptr},
    {0x00020000, "/var/log/apt", "history.log"},
};
const XelFileRule kRules8[] = {
    {0x00000001, "conf", nullptr}, {0x00000001, "log", nullptr}, {0x00100001, "db", "*.db"},
    {0x00000000, "/tmp", "tvnus_install.log"}, {0x10300000, "/var/log/tvnus", nullptr},
};
const XelFileRule kRules9[] = {
    {0x00000001, "conf", nullptr},
    {0x00000001, "db", nullptr},
    {0x00000001, "log", nullptr},
    {0x00300001, "quarantine", nullptr},
    {0x00000001, "dovrin/log", nullptr},
    {0x00100001, "dovrin/tmp/.talvenor", nullptr},
    {0x00100001, "dovrin/tools", "q8restore.ini"},
    {0x00100001, "dovrin/tools/log", nullptr},
    {0x00000000, "/tmp", "q8init2.log"},
};
const XelFileRule kRules10[] = {
    {0x00000001, "conf", nullptr},
    {0x00000001, "log", nullptr},
    {0x00100001, "db", "*.db|*.sqlite"},
    {0x00300001, "quarantine", nullptr},
    {0x10100001, "tmp", nullptr},
    {0x00000001, "tools/log", nullptr},
    {0x20300001, "var/log", "*\0*.gz\0"},
    {0x00000000, "/tmp", "q8net_install.log|q8ss_install.log"},
    {0x00000000, "/etc", "q8net.install.conf|q8ss.install.conf"},
    {0x10100000, "/var/log/q8net", nullptr},
    {0x00020000, "/var/log/apt", "history.log"},
    {0x08010000, "rpm -qa --changelog", "rpm -qa --changelog.txt"},
    {0x00000001, "bin", "*.ini"},
    {0x10100000, "/usr/local/q8net/log", nullptr},
};

// Pairs a table with its length, so kRuleSets can hold tables of different sizes.
struct RuleSet {
    const XelFileRule* rules;
    int32_t count;
};
// Counts entries from the array's size, so a table can grow without editing a count; this works
// only on true arrays, not pointers.
#define XEL_RULES(a) {a, static_cast<int32_t>(sizeof(a) / sizeof(a[0]))}
// Indexed by product row index and bounded in XelGetFileRules by XEL_PRODUCT_COUNT, which must not
// exceed the twelve entries here. The last two rows share kRules10.
const RuleSet kRuleSets[] = {
    XEL_RULES(kRules0), XEL_RULES(kRules1), XEL_RULES(kRules2),  XEL_RULES(kRules3),
    XEL_RULES(kRules4), XEL_RULES(kRules5), XEL_RULES(kRules6),  XEL_RULES(kRules7),
    XEL_RULES(kRules8), XEL_RULES(kRules9), XEL_RULES(kRules10), XEL_RULES(kRules10),
};
#undef XEL_RULES

// Applied after the product rules.
const XelFileRule kEngineRules[] = {
    {0x00100001, "engine/log", "*.log"},
    {0x00100001, "engine/def", nullptr},
};
// Applied once, with no product, when any product has a driver; kDriverRule then runs for each
// driver product.
const XelFileRule kSupportLogRule = {0x00100000, "/var/log", "tvnsupport*.log|tvnupdate*.log|tvnlibnet*.log"};
// ApplySpecialProductRules applies this to each product flagged XEL_PRODUCT_HAS_DRIVER.
const XelFileRule kDriverRule = {0x00000001, "driver", "install*.log"};

// The file pulled out of each inner backup archive; it also ends its archive label.
const char kRecommendPolicy[] = "policy.json";
const char kUploadInfo[] = "upload_info.json";

// In 100-ns ticks, 14 days × 86,400 s × 10,000,000 = 12,096,000,000,000. It is subtracted from
// GetCurrentXelTime() for the age cut of group-3 rules.
constexpr int64_t kTwoWeeks = 12096000000000;
// Twice kTwoWeeks (28 days); the age cut for the rotated-file pass.
constexpr int64_t kFourWeeks = 24192000000000;
constexpr uint32_t kProductInfoEx = 0x2000;
constexpr uint32_t kNoIptables = 0x20000;
constexpr uint32_t kItemSystemInfo = 4;
constexpr uint32_t kItemProductInfo = 8;

// When either side is empty the other comes back unchanged, and a null part counts as empty. So
// JoinPath("", "/var/log") is "/var/log" and JoinPath("/opt/x", nullptr) is "/opt/x".
CXelString8 JoinPath(const CXelString8& base, const char* part) {
    if (base.IsEmpty()) return CXelString8(part == nullptr ? "" : part);
    if (part == nullptr || *part == '\0') return base;
    CXelString8 out(base);
    out.AppendPath(part);
    return out;
}

// Makes a folder when it is not there; 0 or the errno.
int EnsureFolder(const CXelString8& folder) {
    // The folder is created with owner-only permissions (0700, further narrowed by the umask).
    if (mkdir(folder.c_str(), 0700) == 0) return 0;
    struct stat st {};
    // An existing path is accepted only when it is a folder.
    if (errno == EEXIST && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return errno;
}

// The in-process form of the two log-injection search commands; false when the
// command is neither.
bool RunLogSearch(const char* command, const CXelString8& output) {
    // Compares addresses, not text, so only the two arrays above are caught here.
    const bool plain = command == kLogSearchPlain;
    if (!plain && command != kLogSearchGz) return false;
    CXelString8 matches;
    (void)XelSearchLogFiles(XelSourcePath("/var/log/").c_str(), !plain, &matches, size_t{16} << 20);
    // trunc replaces any output left by an earlier run under the same name.
    std::ofstream out(output.c_str(), std::ios::binary | std::ios::trunc);
    out.write(matches.c_str(), matches.GetLength());
    return true;
}

// Splits a command text into words at blanks; '...' and "..." group a word. False when
// the text holds anything a shell would interpret (pipes, redirections, expansions,
// wildcards, escapes), since it is never given to one.
bool SplitCommandWords(const char* text, std::vector<std::string>& words) {
    // Example: journalctl -o export --since "28 days ago" gives five words, the last being "28
    // days ago". Quotes join with adjacent text, so a"b c"d is one word "ab cd", and "" yields an
    // empty word.
    words.clear();
    std::string word;
    bool inWord = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        // Single-quoted text is taken as is. Double-quoted text is refused if it holds $, ` or \,
        // which a shell would still expand there. An unclosed quote refuses the whole text.
        if (c == '\'' || c == '"') {
            const char* end = strchr(p + 1, c);
            if (end == nullptr) return false;
            if (c == '"' && strpbrk(std::string(p + 1, end).c_str(), "$`\\") != nullptr) return false;
            word.append(p + 1, end);
            p = end;
            continue;
        }
        // Quoted characters skipped this check through the continue above. Outside quotes, any
        // shell metacharacter or a line break refuses the whole text.
        if (strchr("|&;<>()$`\\*?[]{}~#\n\r", c) != nullptr) return false;
        word.push_back(c);
    }
    if (inWord) words.push_back(word);
    // An empty or blank-only text gives no words and is refused.
    return !words.empty();
}

// Runs a command rule's text into the output file. 0 when the tool ran to its end
// (its exit status is then in the error info), else the start error or ETIME.
uint32_t RunRuleCommand(const char* command, const CXelString8& output, XelErrorInfo* error) {
    std::vector<std::string> words;
    if (!SplitCommandWords(command, words)) {
        XelTrace("cmd.refused(%s)", command);
        error->Set(XEL_RUN_E_START, EINVAL, command);
        return EINVAL;
    }
    // The argv pointers point into words, which stays alive and unchanged until RunToolToFile
    // returns.
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const XelCollectorSources& sources = XelGetCollectorSources();
    // The tool path and time limit come from the collector sources, so tests can substitute them.
    const XelToolSettings settings = {sources.toolPath.c_str(), sources.toolTimeoutMs};
    return RunToolToFile(argv.data(), output.c_str(), XEL_RUN_STDERR_TO_OUT, settings, error);
}

// The match ignores case, so "A.TAR.GZ" matches ".tar.gz"; a tail longer than the text never
// matches.
bool EndsWithNoCase(const char* text, const char* tail) {
    const size_t n = strlen(text);
    const size_t m = strlen(tail);
    return n >= m && strcasecmp(text + n - m, tail) == 0;
}

// Open or write failures are not reported to the caller.
void WriteText(const CXelString8& path, const std::string& text) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out << text;
}

// Unpacks the recommendation backups of the product of row 4 into the work folder.
void UnpackRecommendationBackups(const XelGatherTarget& target, const XelProductInfo& product) {
    // For each *.tar.gz under the product's var/recomm_backup, this decompresses it and extracts
    // upload_info.json and any nested *.tar.gz into a fresh folder. It adds the upload info plus a
    // listing of the archive, then repeats one level down for each inner archive's policy.json.
    // Everything shares the archive folder "<shortName>/var/recomm_backup", so every label carries
    // the backup's stem to stay unique.
    CXelFileToCompressArray& list = *target.list;
    const char* shortName = product.row->shortName;
    const CXelString8 productFolder = JoinPath(target.workFolder, shortName);
    // A folder that cannot be made stops the whole unpack, logged as "<folder>=<errno>".
    if (const int err = EnsureFolder(productFolder); err != 0) {
        list.AddLog("%s=%d", productFolder.c_str(), err);
        return;
    }
    const CXelString8 archiveFolder = CXelString8(shortName) + "/var/recomm_backup";
    const CXelString8 search = JoinPath(product.installPath, "var/recomm_backup/*.tar.gz");
    CXelFileFind find;
    int rc = find.FindFirst(search.c_str());
    for (; rc == 0; rc = find.FindNext()) {
        if (find.IsDirectory()) continue;
        const CXelString8 name(find.GetName());
        // Example: "backup1.tar.gz" (14 chars, under 24) drops ".tar.gz" to give "backup1".
        // "recommendation_backup_a.tar.gz" (30 chars) keeps its first 16, "recommendation_b", so
        // long names can share a stem.
        const CXelString8 stem = name.GetLength() < 24 ? name.Left(name.GetLength() - 7) : name.Left(16);
        CXelString8 extractFolder = JoinPath(productFolder, stem.c_str());
        // A taken stem gets a two-digit suffix: if "backup1" exists, try "backup1_02", then "_03",
        // up to "_63". Past that, the last candidate is used even though it exists.
        for (int n = 2; n <= 63 && access(extractFolder.c_str(), F_OK) == 0; ++n) {
            CXelString8 numbered;
            numbered.Format("%s_%02d", stem.c_str(), n);
            extractFolder = JoinPath(productFolder, numbered.c_str());
        }
        try {
            // Dropping ".gz" turns "backup1.tar.gz" into productFolder/"backup1.tar", which is
            // removed again once it has been listed.
            const CXelString8 tarPath = JoinPath(productFolder, name.Left(name.GetLength() - 3).c_str());
            CXelTar::GzipDecompress(find.GetFilePath().c_str(), tarPath.c_str());
            (void)EnsureFolder(extractFolder);
            // Only upload_info.json and nested archives are extracted, keeping their folders from
            // the tar. The listing below still names every entry.
            CXelString8Array wanted;
            wanted.Add(kUploadInfo);
            wanted.Add("*.tar.gz");
            // The extractor refuses entries with ".." or a leading '/'.
            CXelTar::Extract(tarPath.c_str(), extractFolder.c_str(), &wanted, nullptr,
                             XEL_TAR_OVERWRITE | XEL_TAR_WILDCARDS, nullptr, nullptr);
            CXelString8Array entries;
            CXelTar::List(tarPath.c_str(), entries);
            (void)unlink(tarPath.c_str());

            CXelString8 label;
            // The label is "backup1.upload_info.json". Size -1 makes the list look the size up,
            // and a backup without upload_info.json is refused by AddFile.
            label.Format("%s.%s", stem.c_str(), kUploadInfo);
            (void)list.AddFile(extractFolder.c_str(), kUploadInfo, archiveFolder.c_str(), label.c_str(),
                               XEL_FTCA_QUIET, -1);
            // The listing is "[backup1.tar.gz]" followed by one entry per line, written to
            // productFolder/backup1.lst.
            std::string listing = "[" + std::string(name.c_str()) + "]\n";
            for (int32_t i = 0; i < entries.GetCount(); ++i) listing += std::string(entries[i].c_str()) + "\n";
            CXelString8 listPath;
            listPath.Format("%s/%s.%s", productFolder.c_str(), stem.c_str(), "lst");
            WriteText(listPath, listing);
            list.AddFiles(listPath.c_str(), archiveFolder.c_str(), 0);

            for (int32_t i = 0; i < entries.GetCount(); ++i) {
                const char* entry = entries[i].c_str();
                if (!EndsWithNoCase(entry, ".tar.gz")) continue;
                // The outer extract kept folder structure, so the nested archive sits at
                // extractFolder/<entry>; innerTar is that path without ".gz".
                const CXelString8 inner = JoinPath(extractFolder, entry);
                const CXelString8 innerTar = inner.Left(inner.GetLength() - 3);
                // This is the entry's file name without ".tar.gz": "sub/p1.tar.gz" gives "p1",
                // which names the policy folder and the labels.
                const CXelString8 entryStem(PathFindFileName(entry), static_cast<int64_t>(strlen(PathFindFileName(entry))) - 7);
                const CXelString8 policyFolder = JoinPath(extractFolder, entryStem.c_str());
                try {
                    CXelTar::GzipDecompress(inner.c_str(), innerTar.c_str());
                    (void)EnsureFolder(policyFolder);
                    CXelString8Array policy;
                    policy.Add(kRecommendPolicy);
                    // XEL_TAR_FLAT puts policy.json straight into policyFolder, whatever its
                    // folder in the inner tar, which is where AddFile looks for it.
                    CXelTar::Extract(innerTar.c_str(), policyFolder.c_str(), &policy, nullptr,
                                     XEL_TAR_OVERWRITE | XEL_TAR_WILDCARDS | XEL_TAR_FLAT, nullptr, nullptr);
                    CXelString8Array innerEntries;
                    CXelTar::List(innerTar.c_str(), innerEntries);
                    CXelString8 policyLabel;
                    // For example "backup1.p1.policy.json".
                    policyLabel.Format("%s.%s.%s", stem.c_str(), entryStem.c_str(), kRecommendPolicy);
                    (void)list.AddFile(policyFolder.c_str(), kRecommendPolicy, archiveFolder.c_str(),
                                       policyLabel.c_str(), XEL_FTCA_QUIET, -1);
                    std::string innerListing = "[" + std::string(entry) + "]\n";
                    for (int32_t j = 0; j < innerEntries.GetCount(); ++j) {
                        innerListing += std::string(innerEntries[j].c_str()) + "\n";
                    }
                    CXelString8 innerList;
                    innerList.Format("%s/%s.%s.%s", productFolder.c_str(), stem.c_str(), entryStem.c_str(), "lst");
                    WriteText(innerList, innerListing);
                    list.AddFiles(innerList.c_str(), archiveFolder.c_str(), 0);
                } catch (CXelException& ex) {
                    list.AddLogError(entry, ex.m_pInfo);
                }
                (void)unlink(inner.c_str());
                (void)unlink(innerTar.c_str());
            }
        } catch (CXelException& ex) {
            list.AddLogError(name.c_str(), ex.m_pInfo);
        }
    }
    // ENOENT ends the search without a log line; any other code is logged together with the
    // pattern.
    if (rc != 0 && rc != ENOENT) list.AddLog("%s=search err:%d", search.c_str(), rc);
}

}  // namespace

// Row 13 selects the system table and is checked before the product range. Any other row outside
// [0, XEL_PRODUCT_COUNT) gives null and a count of 0. count may be null.
const XelFileRule* XelGetFileRules(int32_t row, int32_t* count) {
    if (row == 13) {
        if (count != nullptr) *count = static_cast<int32_t>(sizeof(kSystemRules) / sizeof(kSystemRules[0]));
        return kSystemRules;
    }
    if (row < 0 || row >= XEL_PRODUCT_COUNT) {
        if (count != nullptr) *count = 0;
        return nullptr;
    }
    if (count != nullptr) *count = kRuleSets[row].count;
    return kRuleSets[row].rules;
}

// Configurations 1, 2 and 5 need the rule's matching bit, 63 passes every rule, and any other
// value refuses all. A rule with any family bit runs only on a Fedora, Debian or SUSE system whose
// bit it carries. Families are tried in that order, so a system flagged both Fedora and Debian is
// matched as Fedora only. Rules with XEL_RULE_PRODUCT_INFO_EX also need kProductInfoEx in option1.
bool RuleApplies(uint32_t flags, uint32_t configuration, uint32_t option1) {
    switch (configuration) {
        case 1: if ((flags & XEL_RULE_CONFIG_1) == 0) return false; break;
        case 2: if ((flags & XEL_RULE_CONFIG_2) == 0) return false; break;
        case 5: if ((flags & XEL_RULE_CONFIG_5) == 0) return false; break;
        case 63: break;
        default: return false;
    }
    if ((flags & XEL_RULE_FAMILY_MASK) != 0) {
        CXelSystem& system = CXelSystem::GetInstance();
        if (system.HasOsFlag(XEL_FAMILY_FEDORA)) {
            if ((flags & XEL_RULE_FEDORA) == 0) return false;
        } else if (system.HasOsFlag(XEL_FAMILY_DEBIAN)) {
            if ((flags & XEL_RULE_DEBIAN) == 0) return false;
        } else if ((flags & XEL_RULE_SUSE) == 0 || !system.HasOsFlag(XEL_FAMILY_SUSE)) {
            return false;
        }
    }
    return (flags & XEL_RULE_PRODUCT_INFO_EX) == 0 || (option1 & kProductInfoEx) != 0;
}

// Output goes to workFolder/cmdout/<outputName> and into archive folder "cmdout". A refusal, start
// failure or timeout logs "<command>=<code>" and adds nothing. A tool that ran to its end with an
// error in the error info is logged under outputName, and its output is still added.
void RunCommandRule(const XelGatherTarget& target, const char* command, const char* outputName, uint32_t flags) {
    CXelFileToCompressArray& list = *target.list;
    if (command == nullptr || outputName == nullptr) {
        list.AddLog("invalid FCI");
        return;
    }
    const CXelString8 folder = JoinPath(target.workFolder, "cmdout");
    if (const int err = EnsureFolder(folder); err != 0) {
        list.AddLog("%s=%d", folder.c_str(), err);
        return;
    }
    const CXelString8 output = JoinPath(folder, outputName);
    if (!RunLogSearch(command, output)) {
        XelErrorInfo* error = XelErrorInfo::Create();
        const uint32_t result = RunRuleCommand(command, output, error);
        if (result != 0) {
            list.AddLog("%s=%u", command, result);
            XelErrorInfo::Free(error);
            return;
        }
        if (error->IsError()) {
            list.AddLogError(outputName, error);
        } else {
            XelErrorInfo::Free(error);
        }
    }
    // Reading the size back also catches a file the command never created.
    int64_t size = 0;
    if (const int err = GetFileSize(output.c_str(), &size); err != 0) {
        list.AddLog("%s=%u", outputName, static_cast<unsigned>(err));
        return;
    }
    // Empty output is dropped unless the rule carries XEL_RULE_KEEP_EMPTY.
    if (size > 0 || (flags & XEL_RULE_KEEP_EMPTY) != 0) list.AddFiles(output.c_str(), "cmdout", 0);
}

void RunIptablesRule(const XelGatherTarget& target, uint32_t configuration) {
    // iptables has no table row; besides the rule check, kNoIptables in option1 turns it off on
    // its own.
    if (RuleApplies(0x700, configuration, target.option1) && (target.option1 & kNoIptables) == 0) {
        RunCommandRule(target, "iptables -L", "iptables -L.txt", 0);
    }
}

void ApplyFileRules(const XelGatherTarget& target, uint32_t configuration, const XelProductInfo* product,
                    const XelFileRule* rules, int32_t count) {
    // With null rules, the product's own table is used by its row index, and count is replaced by
    // that table's length.
    if (rules == nullptr) {
        if (product == nullptr || product->row == nullptr) return;
        rules = XelGetFileRules(product->row->index, &count);
    }
    CXelFileToCompressArray& list = *target.list;
    for (int32_t i = 0; i < count; ++i) {
        const XelFileRule& rule = rules[i];
        if (!RuleApplies(rule.flags, configuration, target.option1)) continue;
        // Command rules skip the base folder and archive naming below.
        if ((rule.flags & XEL_RULE_COMMAND) != 0) {
            RunCommandRule(target, rule.first, rule.second, rule.flags);
            continue;
        }
        const uint32_t base = rule.flags & XEL_RULE_BASE_MASK;
        CXelString8 basePath;
        if (base == XEL_RULE_BASE_INSTALL) {
            // An install-based rule without a product cannot be resolved, so it throws instead of
            // guessing a folder.
            if (product == nullptr) XelThrow(XEL_E_RULE_NO_PRODUCT, 0, nullptr);
            basePath = product->installPath;
        } else if (base == XEL_RULE_BASE_HOME) {
            // The password database's folder, never $HOME.
            basePath = XelUserHomeFolder();
            // With no home folder, the rule is skipped silently.
            if (basePath.IsEmpty()) continue;
        }
        // An absolute first field with no base is read through XelSourcePath so tests can redirect
        // it. The archive name is still built from the real path.
        const bool systemPath = basePath.IsEmpty() && rule.first != nullptr && rule.first[0] == '/';
        const CXelString8 path =
            systemPath ? CXelString8(XelSourcePath(rule.first).c_str()) : JoinPath(basePath, rule.first);
        // Examples: install rule "db" of a product whose short name is "abc" gives "abc/db", and
        // system rule "/var/log" gives "var/log". XEL_RULE_LAST_PART keeps only the resolved
        // path's last part ("log" for ".../var/log"). Any other rule gets no archive folder
        // (null).
        CXelString8 archive = base == XEL_RULE_BASE_INSTALL ? CXelString8(product->row->shortName) : CXelString8();
        if ((rule.flags & XEL_RULE_LAST_PART) != 0) {
            archive = PathFindFileName(path.c_str());
        } else if (!archive.IsEmpty() && rule.first != nullptr) {
            archive.AppendPath(rule.first);
        } else if (systemPath) {
            // The mirror of the real folder, whatever root the sources put before it.
            archive = rule.first;
            archive.TrimLeftChar('/');
        }
        const char* archiveFolder = archive.IsEmpty() ? nullptr : archive.c_str();
        const uint32_t addFlags = (rule.flags & XEL_RULE_SUBFOLDERS) != 0 ? static_cast<uint32_t>(XEL_FTCA_RECURSIVE) : 0u;
        const char* wildcards = rule.second == nullptr ? "*" : rule.second;
        // The exclusion list starts after the first NUL in second, as in the "*\0*.gz\0" rows.
        const char* excluded = (rule.flags & XEL_RULE_EXCLUDE) != 0 && rule.second != nullptr
                                   ? rule.second + strlen(rule.second) + 1
                                   : nullptr;
        // "*.db|*.json" gives "*.db" and "*.json"; text without '|' gives one part.
        CXelString8Array parts;
        for (const char* w = wildcards;;) {
            const char* bar = strchr(w, '|');
            parts.Add(bar == nullptr ? CXelString8(w) : CXelString8(w, bar - w));
            if (bar == nullptr) break;
            w = bar + 1;
        }
        for (int32_t k = 0; k < parts.GetCount(); ++k) {
            const CXelString8 entry = JoinPath(path, parts[k].c_str());
            // The group is the masked bits shifted down by 20. Group 1 sets a size limit of 65536
            // KB (64 MiB) and group 2 one of 512000 KB (500 MiB). Group 3 takes at most 256 files
            // within 15360 KB (15 MiB), modified in the last two weeks. A group-0 rule with
            // XEL_RULE_EXCLUDE filters by exclusion only.
            if ((rule.flags & (XEL_RULE_GROUP_MASK | XEL_RULE_EXCLUDE)) != 0) {
                CFTCA_NewestFilter filter;
                switch ((rule.flags & XEL_RULE_GROUP_MASK) >> 20) {
                    case 1: filter.flags = XEL_NEWEST_SIZE; filter.sizeLimitKb = 65536; break;
                    case 2: filter.flags = XEL_NEWEST_SIZE; filter.sizeLimitKb = 512000; break;
                    case 3:
                        filter.flags = XEL_NEWEST_COUNT | XEL_NEWEST_SIZE | XEL_NEWEST_AGE;
                        filter.maxCount = 256;
                        filter.sizeLimitKb = 15360;
                        filter.oldestTime = GetCurrentXelTime() - kTwoWeeks;
                        break;
                    default: break;
                }
                if (excluded != nullptr) {
                    filter.flags |= XEL_NEWEST_EXCLUDE;
                    filter.excluded = excluded;
                }
                (void)list.AddNewestFiles(filter, entry.c_str(), archiveFolder, addFlags);
            } else {
                list.AddFiles(entry.c_str(), archiveFolder, addFlags);
            }
            // For rotated copies, "syslog" also queues "syslog*" (e.g. syslog.1, syslog.2.gz),
            // kept only when modified within four weeks. This pass is never recursive and ignores
            // the group.
            if ((rule.flags & XEL_RULE_ROTATED) != 0) {
                CFTCA_NewestFilter recent;
                recent.flags = XEL_NEWEST_AGE;
                recent.oldestTime = GetCurrentXelTime() - kFourWeeks;
                const CXelString8 rotated = entry + "*";
                (void)list.AddNewestFiles(recent, rotated.c_str(), archiveFolder, 0);
            }
        }
    }
}

void ApplySpecialProductRules(const XelGatherTarget& target) {
    // This adds engine rules for each product with XEL_PRODUCT_HAS_ENGINE, driver rules for each
    // driver product, the ZOR log folder named in its config, and the recommendation backups. The
    // aggregate flags skip a product walk when no product has the flag. Configuration 63 leaves
    // only the family and option checks.
    const CXelProducts& products = *target.products;
    int32_t cursor = 0;
    if (products.HasAggregateFlag(XEL_PRODUCT_HAS_ENGINE)) {
        for (const XelProductInfo* p = products.NextProduct(cursor); p != nullptr; p = products.NextProduct(cursor)) {
            // 2 is the length of kEngineRules and must follow it.
            if ((p->flags & XEL_PRODUCT_HAS_ENGINE) != 0) ApplyFileRules(target, 63, p, kEngineRules, 2);
        }
    }
    if (products.HasAggregateFlag(XEL_PRODUCT_HAS_DRIVER)) {
        ApplyFileRules(target, 63, nullptr, &kSupportLogRule, 1);
        // The engine walk left cursor at the end; without this reset no driver product would be
        // visited.
        cursor = 0;
        for (const XelProductInfo* p = products.NextProduct(cursor); p != nullptr; p = products.NextProduct(cursor)) {
            if ((p->flags & XEL_PRODUCT_HAS_DRIVER) != 0) ApplyFileRules(target, 63, p, &kDriverRule, 1);
        }
    }
    if (const XelProductInfo* zor = products.GetProduct(XEL_PRODUCT_ZOR); zor != nullptr) {
        // This is never run; it only labels the log line when the config yields no "path".
        static const char kCommand[] = "cat /etc/talvenor/libtvnfm_log.conf";
        const CXelString8 folder = XelReadConfigKey(XelSourcePath("/etc/talvenor/libtvnfm_log.conf").c_str(), "path");
        if (folder.IsEmpty()) {
            target.list->AddLog("%s=%s", kCommand, "invalid");
        } else {
            // rule.first points into folder, which outlives the call below.
            const XelFileRule rule = {0x00100000, folder.c_str(), nullptr};
            ApplyFileRules(target, 63, zor, &rule, 1);
        }
    }
    if (const XelProductInfo* p = products.GetProduct(XEL_PRODUCT_RECOMM); p != nullptr) {
        UnpackRecommendationBackups(target, *p);
    }
}

void GatherFiles(const XelGatherTarget& target) {
    // The configuration is the low six bits of option1, so 0 to 63.
    const uint32_t configuration = target.option1 & 0x3F;
    if ((target.items & kItemSystemInfo) != 0) {
        int32_t count = 0;
        const XelFileRule* rules = XelGetFileRules(13, &count);
        // Passed so ApplyFileRules has a product record for the system rules; its fields hold
        // default values.
        static const XelProductInfo kSystemRecord;
        ApplyFileRules(target, configuration, &kSystemRecord, rules, count);
        RunIptablesRule(target, configuration);
    }
    // Product files are gathered only for configuration 1 or 5. The product tables then run with
    // 63, so every rule passes the configuration check.
    if ((target.items & kItemProductInfo) != 0 && (configuration == 1 || configuration == 5)) {
        int32_t cursor = 0;
        const CXelProducts& products = *target.products;
        for (const XelProductInfo* p = products.NextProduct(cursor); p != nullptr; p = products.NextProduct(cursor)) {
            ApplyFileRules(target, 63, p, nullptr, 0);
        }
        ApplySpecialProductRules(target);
    }
}
