// Product detection and debug-log switching.
//
// Configuration files are read in-process (a "name = value" line picks a key, as the
// command runner's key mode does) rather than through "cat" in a shell: an install
// path taken from one file then never becomes part of a command line. The only
// programs run here are run with argument vectors and a time limit.

#include "report/collector/products.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/escape.h"
#include "report/base/error.h"
#include "report/base/json.h"
#include "report/base/path.h"
#include "report/base/run_tool.h"
#include "report/base/text.h"
#include "report/base/trace.h"
#include "report/collector/linux_collector.h"
#include "report/collector/summary_classes.h"

// The presence of this file in an install folder sets XEL_PRODUCT_HAS_ENGINE for that product in
// DetectProducts, which also puts the bit into the aggregate flags.
const char kXelEngineCoreLibrary[] = "libkvncore.so";
// The debug file written into, or removed from, each install folder that has the engine library;
// IsDebugLogOn reports the engine as on only when every such folder has it.
const char kXelEngineDebugFile[] = "kvnedbg.cfg";
// DetectZor looks for this program under <candidate>/bin and, if the checks pass, runs it with
// --version.
const char kXelZorAgent[] = "zoragentd";

namespace {

// Error code traced for a "products" value that is not an array of objects.
constexpr int kNotAnArray = 334;

// Override for HomeFolder, set by XelSetProductHome; while it is empty, the password database is
// asked on each call.
std::string g_home;

// Fixed system paths go through the collectors' source prefix (tests set it).
std::string RootPath(const char* path) { return XelSourcePath(path); }

// Binary mode passes the bytes to the JSON parser unchanged. The result is false only when the
// file cannot be opened, so an empty file gives true with an empty out.
bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// The value of the first "name<blanks>=value" line (blanks and tabs trimmed); empty
// when the file or the key is missing (*found tells the two apart).
std::string ReadKey(const std::string& path, const char* name, char sep = '=', bool* found = nullptr) {
    // The stream is not checked: a file that cannot be opened makes the first getline fail, which
    // leads to the empty return below.
    std::ifstream in(path);
    std::string line;
    const size_t n = strlen(name);
    if (found != nullptr) *found = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The name must be a prefix of the line, followed only by blanks and then the separator.
        // "Version = 1" and "Version=1" match, but "VersionX = 1" stops at the separator check
        // below.
        if (line.compare(0, n, name) != 0) continue;
        size_t p = n;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        // A line that starts with the name but has no separator after it is skipped, and later
        // lines are still searched.
        if (p >= line.size() || line[p] != sep) continue;
        if (found != nullptr) *found = true;
        // Takes the text after the separator and trims blanks and tabs, so "InstallPath = /opt/q8
        // " gives "/opt/q8". A value of only blanks returns empty, with *found already set to
        // true.
        std::string value = line.substr(line.find(sep) + 1);
        const size_t b = value.find_first_not_of(" \t");
        const size_t e = value.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
    }
    return std::string();
}

// stat follows symbolic links, so a link that points to a folder also counts as a folder.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when the path and every folder above it belong to root and are writable by
// nobody else, so no other user can put a program or library there.
bool IsRootOnlyTree(const std::string& path) {
    // realpath resolves links first, so each component checked below is the real one rather than a
    // link.
    char resolved[PATH_MAX];
    if (path.empty() || path[0] != '/' || realpath(path.c_str(), resolved) == nullptr) return false;
    std::string p(resolved);
    for (;;) {
        struct stat st {};
        // A component owned by anyone but uid 0, or writable by group or others (mode bits 022),
        // fails the whole check. For example, a folder with mode 0775 fails.
        if (stat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
        if (p == "/") return true;
        const size_t slash = p.rfind('/');
        // Walks upward one component at a time, e.g. /opt/zor/lib, then /opt/zor, then /opt, then
        // "/". When the only slash is the leading one, the parent is "/".
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
}

// ---- detectors ----

struct InventoryId {
    // Position of the row in kProductTable.
    int32_t index;
    // Value expected in an inventory entry's "product_id" member.
    int32_t productId;
};
// Indexes 3 and 5 have no entry here; their table rows use other detectors. An index with no entry
// leaves wanted at -1 in DetectInventory.
const InventoryId kInventoryIds[] = {{0, 100}, {1, 93}, {2, 148}, {4, 98}, {6, 101}, {7, 120}, {8, 117}};

// Returns the install_path and product_version of the first "products" entry whose integer
// product_id equals the id mapped from index. Both outputs are written only when it returns true.
bool DetectInventory(CXelString8& installPath, CXelString8& version, int32_t index) {
    int32_t wanted = -1;
    for (const InventoryId& id : kInventoryIds) {
        if (id.index == index) wanted = id.productId;
    }
    std::string text;
    // Every failure from here on is traced with the row index and returns false, so the product
    // counts as not installed.
    if (!ReadWholeFile(RootPath("/etc/tvnprod.conf"), text)) {
        XelTrace("inv(%d):read=%d", index, errno);
        return false;
    }
    CXelJson json;
    XelJsonError error{};
    const XelJsonNode* root = json.Parse(&error, text.c_str(), text.size());
    if (root == nullptr) {
        XelTrace("inv(%d):json=%d", index, static_cast<int>(error.code));
        return false;
    }
    const XelJsonNode* products = nullptr;
    if (json.FindMember(&products, "products", root) != 0 || products == nullptr) {
        XelTrace("inv(%d):products", index);
        return false;
    }
    if (products->type != XEL_JSON_ARRAY) {
        XelTrace("inv(%d):%d", index, kNotAnArray);
        return false;
    }
    // An item that is not an object ends the search with false, even if a later item would have
    // matched.
    for (const XelJsonNode* item = CXelJson::GetRelative(products, 2); item != nullptr;
         item = CXelJson::GetRelative(item, 1)) {
        if (item->type != XEL_JSON_OBJECT) {
            XelTrace("inv(%d):%d", index, kNotAnArray);
            return false;
        }
        const XelJsonNode* idNode = nullptr;
        // Entries with no product_id, a product_id that is not an integer, or a different id are
        // skipped. An id written as a JSON string therefore never matches.
        if (json.FindMember(&idNode, "product_id", item) != 0 || idNode == nullptr || idNode->type != XEL_JSON_INTEGER ||
            idNode->value.integer != wanted) {
            continue;
        }
        CXelString8 path;
        CXelString8 ver;
        const int32_t a = json.GetString(path, "install_path", item);
        const int32_t b = json.GetString(ver, "product_version", item);
        // A matching entry that lacks either string fails detection instead of moving on to later
        // entries. The trace shows a's result if it is non-zero, otherwise b's.
        if (a != 0 || b != 0) {
            XelTrace("inv(%d):%d", index, a != 0 ? a : b);
            return false;
        }
        installPath = path;
        version = ver;
        return true;
    }
    return false;
}

// Every index other than NET and SS maps to "q8md".
const char* InstallWord(int32_t index) {
    if (index == XEL_PRODUCT_NET) return "q8net";
    if (index == XEL_PRODUCT_SS) return "q8ss";
    return "q8md";
}

std::string InstallConfigPath(int32_t index) {
    // For example, XEL_PRODUCT_NET gives <prefix>/etc/q8net.install.conf.
    return RootPath("/etc/") + InstallWord(index) + ".install.conf";
}

// The product's own configuration: <install>/conf/<word>d.conf.
std::string ProductConfigPath(const CXelString8& installPath, int32_t index) {
    // For example, install folder /opt/q8 for the SS row gives /opt/q8/conf/q8ssd.conf.
    return std::string(installPath.c_str()) + "/conf/" + InstallWord(index) + "d.conf";
}

// Why the InstallPath value path of the install configuration conf names no
// folder, told as the daemons and q8scan tell it: empty when it names one.
std::string InstallPathProblem(const std::string& conf, const std::string& path) {
    // The checks run in order: empty, then relative, then not a folder. For example, "opt/q8"
    // produces "<conf>: InstallPath " followed by the escaped path and " is not an absolute path".
    std::string problem;
    if (path.empty()) {
        problem = "is empty";
    } else if (path[0] != '/') {
        problem = q8::EscapeName(path) + " is not an absolute path";
    } else if (!IsFolder(path)) {
        problem = q8::EscapeName(path) + " is not a directory";
    } else {
        return std::string();
    }
    return conf + ": InstallPath " + problem;
}

// A missing file, a missing key, or an empty value returns false without a trace. A value that is
// present but unusable is traced. Version falls back to "N/A" when the product configuration has
// no Version key.
bool DetectInstallConfig(CXelString8& installPath, CXelString8& version, int32_t index) {
    const std::string conf = InstallConfigPath(index);
    const std::string path = ReadKey(conf, "InstallPath");
    if (path.empty()) return false;
    if (const std::string problem = InstallPathProblem(conf, path); !problem.empty()) {
        XelTrace("inst(%d):%s", index, problem.c_str());
        return false;
    }
    installPath = path.c_str();
    const std::string v = ReadKey(ProductConfigPath(installPath, index), "Version");
    version = v.empty() ? "N/A" : v.c_str();
    return true;
}

// The INI value of key in [section].
std::string ReadIniKey(const std::string& path, const char* section, const char* key, bool& readable) {
    // readable only tells whether the file opened. Section and key names are compared without
    // regard to case, lines starting with ';' or '#' are skipped, and the first match wins.
    std::ifstream in(path);
    readable = static_cast<bool>(in);
    std::string line;
    bool inSection = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == ';' || line[b] == '#') continue;
        if (line[b] == '[') {
            const size_t e = line.find(']', b);
            // A '[' line with no ']' sets inSection to false, so the keys after it are ignored
            // until the next valid header.
            inSection = e != std::string::npos && strcasecmp(line.substr(b + 1, e - b - 1).c_str(), section) == 0;
            continue;
        }
        if (!inSection) continue;
        const size_t eq = line.find('=', b);
        if (eq == std::string::npos) continue;
        std::string name = line.substr(b, eq - b);
        // Trims blanks after the name; blanks before it were already skipped by starting at b.
        name.erase(name.find_last_not_of(" \t") + 1);
        if (strcasecmp(name.c_str(), key) != 0) continue;
        std::string value = line.substr(eq + 1);
        const size_t vb = value.find_first_not_of(" \t");
        const size_t ve = value.find_last_not_of(" \t");
        return vb == std::string::npos ? std::string() : value.substr(vb, ve - vb + 1);
    }
    return std::string();
}

// Detection rests on the folder alone. When the build info is unreadable or has no BuildNumber,
// the version stays "N/A" and the result is still true.
bool DetectQlim(CXelString8& installPath, CXelString8& version, int32_t) {
    const std::string folder = RootPath("/opt/Talvenor/Qlim");
    if (!IsFolder(folder)) return false;
    installPath = folder.c_str();
    version = "N/A";
    const std::string ini = folder + "/ConfigFile/bldinfo.ini";
    bool readable = false;
    std::string build = ReadIniKey(ini, "Build", "BuildNumber", readable);
    if (!readable) {
        XelTrace("pds:bldinfo:%d", errno);
        return true;
    }
    if (build.empty()) {
        XelTrace("pds:bldinfo:Err=%d.%d,pds", 18, 330);
        return true;
    }
    const std::string state = ReadIniKey(ini, "Build", "State", readable);
    if (!state.empty()) {
        // After the third character that is neither a digit nor a blank.
        size_t at = build.size();
        int seen = 0;
        for (size_t i = 0; i < build.size(); ++i) {
            if ((build[i] < '0' || build[i] > '9') && build[i] != ' ' && ++seen == 3) {
                at = i + 1;
                break;
            }
        }
        build.insert(at, " (Build ");
        build.insert(at, state);
        build += ")";
    }
    version = build.c_str();
    return true;
}

// If getpwuid_r fails, finds no entry, or the 16 KiB buffer is too small, the result is an empty
// string, and DetectZor then skips the home candidates.
std::string HomeFolder() {
    if (!g_home.empty()) return g_home;
    // The password database, not $HOME: the folder belongs to the account that runs.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::string();
    return found->pw_dir != nullptr ? found->pw_dir : std::string();
}

// Third comma-separated field of the last non-empty line.
std::string ZorLogFolder(const std::string& file) {
    // For example, a last line "a,b,/home/u/zor,c" gives "/home/u/zor". A line with fewer than two
    // commas gives empty. With exactly two commas, the rest of the line is returned.
    std::ifstream in(file);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) last = line;
    }
    size_t start = 0;
    for (int field = 0; field < 2; ++field) {
        start = last.find(',', start);
        if (start == std::string::npos) return std::string();
        ++start;
    }
    return last.substr(start, last.find(',', start) - start);
}

// Candidates are tried in order: the .zorlog folder, then <home>/zor, then the parent of the
// program folder. The first candidate that has bin/zoragentd wins, even if later checks keep its
// version at "N/A".
bool DetectZor(CXelString8& installPath, CXelString8& version, int32_t) {
    std::vector<std::string> candidates;
    const std::string home = HomeFolder();
    if (!home.empty()) {
        const std::string log = home + "/.zorlog";
        XelTrace(".zorlog=%s", log.c_str());
        const std::string folder = ZorLogFolder(log);
        if (!folder.empty()) candidates.push_back(folder);
        candidates.push_back(home + "/zor");
    }
    CXelString8 program;
    if (GetProgramFolder(program)) {
        std::string parent(program.c_str());
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        const size_t slash = parent.rfind('/');
        if (slash != std::string::npos) candidates.push_back(slash == 0 ? "/" : parent.substr(0, slash));
    }
    for (const std::string& candidate : candidates) {
        XelTrace("zor=%s", candidate.c_str());
        const std::string agent = candidate + "/bin/" + kXelZorAgent;
        // Checks only that the agent exists, not that it can be executed; a failed run below still
        // reports the product.
        if (access(agent.c_str(), F_OK) != 0) continue;
        installPath = candidate.c_str();
        version = "N/A";
        // The agent is asked for its version only when nobody but root could have put
        // it or its libraries there: root never runs a program from a user's folder.
        if (!IsRootOnlyTree(agent) || !IsRootOnlyTree(candidate + "/lib")) {
            XelTrace("zor:untrusted=%s", candidate.c_str());
            return true;
        }
        // Running through env sets LD_LIBRARY_PATH only for the agent's process. No shell is
        // involved, so the paths are never parsed as a command line.
        const std::string env = "LD_LIBRARY_PATH=" + candidate + "/lib";
        const char* argv[] = {"env", env.c_str(), agent.c_str(), "--version", nullptr};
        CXelString8 out;
        XelErrorInfo error;
        // When the run fails or its output has no "Version:", the version stays "N/A" and the
        // product is still detected.
        if (RunTool(argv, &out, 0, XelDefaultToolSettings(), &error) == 0) {
            const char* at = strstr(out.c_str(), "Version:");
            if (at != nullptr) {
                // 8 is the length of "Version:". The rest of that line is trimmed, so "Version:
                // 2.1\r\n" gives "2.1".
                std::string v(at + 8);
                v = v.substr(0, v.find('\n'));
                const size_t b = v.find_first_not_of(" \t\r");
                const size_t e = v.find_last_not_of(" \t\r");
                if (b != std::string::npos) version = v.substr(b, e - b + 1).c_str();
            }
        }
        return true;
    }
    return false;
}

// In every row shown, index equals its position. DetectProducts stores each record at
// records[row.index], and the lookups depend on that. Rows with a null display name get one from
// ChooseDisplayName.
const XelProductRow kProductTable[XEL_PRODUCT_COUNT] = {
    {0, "Talvenor Endpoint Security", "tes", &DetectInventory},
    {1, "Talvenor Patch Manager", "tpm", &DetectInventory},
    {2, "Talvenor Data Guard", "tdg", &DetectInventory},
    {3, "Talvenor Zor Client", "zor", &DetectZor},
    {4, "Talvenor Server Security", "tss", &DetectInventory},
    {5, "Talvenor Qlim", "qlim", &DetectQlim},
    {6, "Talvenor Endpoint Agent", "tea", &DetectInventory},
    {7, "Talvenor Endpoint Detection", "ted", &DetectInventory},
    {8, "Talvenor Update Server", "tus", &DetectInventory},
    {9, nullptr, "q8md", &DetectInstallConfig},
    {10, "Talvenor Q8 Net Server", "q8net", &DetectInstallConfig},
    {11, nullptr, "q8ss", &DetectInstallConfig},
};

// A fixed display name wins. Otherwise the name is read from the product's own configuration, and
// any unrecognised value gives "N/A". For the SELF row, a missing ProductName counts as the first
// name.
CXelString8 ChooseDisplayName(const XelProductRow& row, const CXelString8& installPath) {
    if (row.displayName != nullptr) return row.displayName;
    if (row.index == XEL_PRODUCT_SELF) {
        const std::string name = ReadKey(std::string(installPath.c_str()) + "/conf/q8mdd.conf", "ProductName");
        if (name.empty() || name == "Q8_MERIDEL") return "Talvenor Q8 Meridel";
        if (name == "Q8ONDREL") return "Talvenor Q8 Ondrel";
        return "N/A";
    }
    if (row.index == XEL_PRODUCT_SS) {
        const std::string nation = ReadKey(ProductConfigPath(installPath, row.index), "UpdateNation");
        if (nation == "82") return "Talvenor Q8 Storage Server";
        if (nation == "320") return "Talvenor Q8 Storage Server (International)";
    }
    return "N/A";
}

// Existence check only; the path may name a file or a folder.
bool PathHas(const CXelString8& folder, const char* name) {
    return access((std::string(folder.c_str()) + "/" + name).c_str(), F_OK) == 0;
}

// For example, install /opt/q8 gives /opt/q8/kvnedbg.cfg.
std::string EngineDebugFile(const XelProductInfo& product) {
    return std::string(product.installPath.c_str()) + "/" + kXelEngineDebugFile;
}

}  // namespace

const XelProductRow* XelGetProductTable() { return kProductTable; }

CXelString8 XelUserHomeFolder() { return HomeFolder().c_str(); }

CXelString8 XelReadConfigKey(const char* path, const char* name) { return ReadKey(path, name).c_str(); }

// Empty both when the key is absent and when the path names a folder. Unlike DetectInstallConfig,
// a key that is present but empty is reported as "is empty", because found is true.
std::string XelInstallPathProblem(int32_t index) {
    const std::string conf = InstallConfigPath(index);
    bool found = false;
    const std::string path = ReadKey(conf, "InstallPath", '=', &found);
    return found ? InstallPathProblem(conf, path) : std::string();
}

// A null argument clears the override, so HomeFolder asks the password database again.
void XelSetProductHome(const char* home) { g_home = home == nullptr ? "" : home; }

// Owns one heap record per detected table row, indexed by row index. flags is the union of every
// record's flags.
class CXelProductsImpl : public CXelObject {
public:
    ~CXelProductsImpl() override { Clear(); }
    // Deletes and nulls every record, so calling it twice, or destroying after a clear, never
    // deletes a record twice.
    void Clear() {
        for (XelProductInfo*& p : records) {
            delete p;
            p = nullptr;
        }
        flags = 0;
    }
    uint32_t flags = 0;
    XelProductInfo* records[XEL_PRODUCT_COUNT] = {};
};

CXelProducts::CXelProducts() : m_pImpl(new CXelProductsImpl()) {}

CXelProducts::~CXelProducts() { delete m_pImpl; }

// Clearing first lets a repeat call start fresh. A row whose detector returns false leaves its
// slot null.
void CXelProducts::DetectProducts() {
    m_pImpl->Clear();
    for (const XelProductRow& row : kProductTable) {
        CXelString8 path;
        CXelString8 version;
        if (!row.detect(path, version, row.index)) continue;
        auto* info = new XelProductInfo();
        info->displayName = ChooseDisplayName(row, path);
        info->installPath = path;
        info->version = version;
        info->row = &row;
        if (PathHas(path, kXelEngineCoreLibrary)) info->flags |= XEL_PRODUCT_HAS_ENGINE;
        if (PathHas(path, "driver/drvinfo")) info->flags |= XEL_PRODUCT_HAS_DRIVER;
        // The aggregate flag lets the debug-log code ask whether any product has the engine
        // without walking the records.
        m_pImpl->flags |= info->flags;
        m_pImpl->records[row.index] = info;
        XelTrace("prod(%d)=%s,%s,%s", row.index, info->displayName.c_str(), version.c_str(), path.c_str());
    }
}

const XelProductInfo* CXelProducts::GetProduct(int32_t index) const {
    // An out-of-range index gives null instead of reading past the array.
    return index >= 0 && index < XEL_PRODUCT_COUNT ? m_pImpl->records[index] : nullptr;
}

// The cursor is left one past the record it returns. For example, with records at 0 and 5,
// starting from 0 gives 0, then 5, then null, with the cursor ending at XEL_PRODUCT_COUNT. A
// negative cursor gives null at once.
const XelProductInfo* CXelProducts::NextProduct(int32_t& cursor) const {
    for (; cursor >= 0 && cursor < XEL_PRODUCT_COUNT; ++cursor) {
        if (m_pImpl->records[cursor] != nullptr) return m_pImpl->records[cursor++];
    }
    return nullptr;
}

bool CXelProducts::GetInstallPath(int32_t index, CXelString8& out) const {
    const XelProductInfo* p = GetProduct(index);
    if (p == nullptr) return false;
    out = p->installPath;
    return true;
}

// True when any of the given bits is set, not all of them.
bool CXelProducts::HasAggregateFlag(uint32_t bits) const { return (m_pImpl->flags & bits) != 0; }

// Only detected products are searched, by display name or short name, without regard to case. The
// engine names match even when no product has the engine; the debug-log calls then throw
// XEL_E_DEBUGLOG_NO_ENGINE.
int32_t CXelProducts::FindProductIndex(const char* word) const {
    if (word == nullptr || *word == '\0') return -1;
    for (const XelProductInfo* p : m_pImpl->records) {
        if (p == nullptr) continue;
        if (strcasecmp(p->displayName.c_str(), word) == 0 || strcasecmp(p->row->shortName, word) == 0) {
            return p->row->index;
        }
    }
    if (strcasecmp(word, "Talvenor KVN Engine") == 0 || strcasecmp(word, "KVN") == 0) return XEL_PRODUCT_ENGINE;
    return -1;
}

// For NET, debug logging is on when LogLevel is exactly "8". For the engine, it is on only when
// every engine-carrying product has the debug file. Any other index throws XEL_E_DEBUGLOG_INDEX.
bool CXelProducts::IsDebugLogOn(int32_t index) const {
    bool on = false;
    if (index == XEL_PRODUCT_NET) {
        const XelProductInfo* p = GetProduct(index);
        if (p == nullptr || p->installPath.IsEmpty()) XelThrow(XEL_E_DEBUGLOG_PATH, static_cast<uint32_t>(index), nullptr);
        on = ReadKey(ProductConfigPath(p->installPath, index), "LogLevel") == "8";
    } else if (index == XEL_PRODUCT_ENGINE) {
        if (!HasAggregateFlag(XEL_PRODUCT_HAS_ENGINE)) XelThrow(XEL_E_DEBUGLOG_NO_ENGINE, 14, nullptr);
        on = true;
        for (const XelProductInfo* p : m_pImpl->records) {
            if (p == nullptr || (p->flags & XEL_PRODUCT_HAS_ENGINE) == 0) continue;
            if (access(EngineDebugFile(*p).c_str(), F_OK) != 0) {
                on = false;
                break;
            }
        }
    } else {
        XelThrowFormat(XEL_E_DEBUGLOG_INDEX, 0, "%d", index);
    }
    XelTrace("PdC.IsTE(%d)=%d", index, on ? 1 : 0);
    return on;
}

void CXelProducts::SetDebugLog(int32_t index, uint32_t disable) const {
    XelTrace("PdC.Do(%d,%u)", index, disable);
    char indexText[16];
    (void)snprintf(indexText, sizeof(indexText), "%d", index);
    // A disable value of zero enables logging and any non-zero value disables it. NET runs the
    // product's own tool with level "8" or "5", matching the level IsDebugLogOn checks.
    if (index == XEL_PRODUCT_NET) {
        const XelProductInfo* p = GetProduct(index);
        if (p == nullptr || p->installPath.IsEmpty()) XelThrow(XEL_E_DEBUGLOG_PATH, 0, indexText);
        const std::string tool = std::string(p->installPath.c_str()) + "/tools/q8netreport";
        const char* level = disable != 0 ? "5" : "8";
        const char* argv[] = {tool.c_str(), "set", "loglevel", level, nullptr};
        XelErrorInfo error;
        uint32_t result = RunTool(argv, nullptr, 0, XelDefaultToolSettings(), &error);
        // A zero result with an error code set still counts as a failure. It uses the sub-code, or
        // 1 when the sub-code is zero.
        if (result == 0 && error.m_nCode != 0) result = error.m_nSubCode != 0 ? error.m_nSubCode : 1;
        if (result != 0) XelThrow(disable != 0 ? XEL_E_DEBUGLOG_DISABLE : XEL_E_DEBUGLOG_ENABLE, result, indexText);
        return;
    }
    // Any index other than NET and ENGINE throws here with XEL_E_DEBUGLOG_PATH, which is a
    // different code from the one IsDebugLogOn uses.
    if (index != XEL_PRODUCT_ENGINE) XelThrow(XEL_E_DEBUGLOG_PATH, 0, indexText);
    if (!HasAggregateFlag(XEL_PRODUCT_HAS_ENGINE)) XelThrow(XEL_E_DEBUGLOG_NO_ENGINE, 14, nullptr);
    // Unlike NET, the engine accepts only 0 (enable) or 1 (disable).
    if (disable > 1) XelThrow(XEL_E_DEBUGLOG_VALUE, disable, nullptr);
    for (const XelProductInfo* p : m_pImpl->records) {
        if (p == nullptr || (p->flags & XEL_PRODUCT_HAS_ENGINE) == 0) continue;
        const std::string file = EngineDebugFile(*p);
        XelTrace("PdC.Do=%s", file.c_str());
        if (disable != 0) {
            // A file that is already missing counts as disabled. Any other unlink error stops the
            // loop, leaving earlier folders already changed.
            if (unlink(file.c_str()) != 0 && errno != ENOENT) {
                XelThrow(XEL_E_DEBUGLOG_DELETE, static_cast<uint32_t>(errno), file.c_str());
            }
            continue;
        }
        // The log folder written into the file is the install path followed by '/'.
        char content[PATH_MAX + 128];
        (void)snprintf(content, sizeof(content),
                       "{\n\t\"LogFile\": \"%s%c\",\n\t\"LogFlag\": 8448,\n\t\"LogLevel\": 15,\n\t\"LogWork\": 1\n}",
                       p->installPath.c_str(), '/');
        // O_NOFOLLOW: a link planted in the install folder is not followed.
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) XelThrow(XEL_E_DEBUGLOG_ENABLE, static_cast<uint32_t>(errno), file.c_str());
        const size_t n = strlen(content);
        // errno is saved before close, so a failing close cannot change the reported error. A
        // partial write counts as a failure.
        const bool ok = write(fd, content, n) == static_cast<ssize_t>(n);
        const int err = errno;
        (void)close(fd);
        if (!ok) XelThrow(XEL_E_DEBUGLOG_ENABLE, static_cast<uint32_t>(err), file.c_str());
    }
}

namespace {

// Calls SetDebugLog only when the current state differs from the one wanted, so a repeat switch
// does nothing.
void SwitchOne(const CXelProducts& products, int32_t index, bool enable) {
    if (products.IsDebugLogOn(index) == enable) return;
    products.SetDebugLog(index, enable ? 0 : 1);
}

// These codes mean the index does not support debug-log switching, or there is no engine. The
// switch-all loop treats them as skips rather than failures.
bool IsSkippable(const CXelException& ex) {
    return ex.m_pInfo->m_nCode == XEL_E_DEBUGLOG_INDEX || ex.m_pInfo->m_nCode == XEL_E_DEBUGLOG_NO_ENGINE;
}

}  // namespace

// With a word, only that product is switched, and an unknown word throws. Without one, every
// detected product and then the engine is tried. Products without switching and a missing engine
// are skipped, while any other error ends the loop.
void CXelProducts::SwitchDebugLog(const char* word, bool enable) const {
    if (word != nullptr) {
        const int32_t index = FindProductIndex(word);
        if (index < 0) XelThrow(XEL_E_PRODUCT_WORD, 0, word);
        SwitchOne(*this, index, enable);
        return;
    }
    std::vector<int32_t> indexes;
    for (const XelProductInfo* p : m_pImpl->records) {
        if (p != nullptr) indexes.push_back(p->row->index);
    }
    indexes.push_back(XEL_PRODUCT_ENGINE);
    for (const int32_t index : indexes) {
        try {
            SwitchOne(*this, index, enable);
        } catch (CXelException& ex) {
            if (!IsSkippable(ex)) throw;
            // The swallowed exception's error info is freed here, because nothing else will
            // release it.
            XelErrorInfo::Free(ex.m_pInfo);
        }
    }
}

// Detection runs once, on the first call, and later calls reuse the same results. The language
// runs the initializer once even when first calls happen at the same time.
CXelProducts& XelProducts() {
    static CXelProducts* products = [] {
        auto* p = new CXelProducts();
        p->DetectProducts();
        return p;
    }();
    return *products;
}

// The registered source lists the detected products in table order, using the shared XelProducts
// instance.
void XelInstallProductSource() {
    XelSetProductSource([](CXelContext*, std::vector<XelDetectedProduct>& out) {
        int32_t cursor = 0;
        const CXelProducts& products = XelProducts();
        for (const XelProductInfo* p = products.NextProduct(cursor); p != nullptr; p = products.NextProduct(cursor)) {
            out.push_back({p->displayName, p->version, p->installPath});
        }
    });
}
