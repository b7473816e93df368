#include "report/launcher/report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/escape.h"
#include "common/service_manager.h"
#include "daemon/core/conf_file.h"
#include "report/launcher/command_line.h"
#include "report/launcher/conf_lines.h"
#include "report/launcher/launcher_codes.h"
#include "report/launcher/work_folder.h"

namespace report {

namespace {

constexpr const char* MARKER = ".state";
// The marker's text once the configuration's copy is whole; empty before.
constexpr const char* MARKER_SAVED = "saved\n";
constexpr const char* SAVED_CONF = "q8mdd.conf.bak";
constexpr const char* TOOL_LOG = "q8mdreport.log";

// The raised settings, each with its line end as the configuration holds it.
constexpr const char* RAISED_LOG_LEVEL = "8\n";
constexpr const char* RAISED_LOG_SIZE = "200\n";

bool IsRoot() { return getuid() == 0 && geteuid() == 0; }

bool PathExists(const std::string& strPath) {
    struct stat st {};
    return lstat(strPath.c_str(), &st) == 0;
}

// The names in a folder that the shell's "*" would give, in byte order.
bool ListVisible(const std::string& strDir, std::vector<std::string>& vecNames) {
    DIR* pDir = opendir(strDir.c_str());
    if (pDir == nullptr) return false;
    while (const struct dirent* pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] != '.') vecNames.emplace_back(pEnt->d_name);
    }
    (void)closedir(pDir);
    std::sort(vecNames.begin(), vecNames.end());
    return true;
}

std::string Esc(const std::string& strText) { return q8::EscapeName(strText); }

}  // namespace

std::string ArchivePath(const std::string& strWorkDir, const std::string& strFolderName, const std::string& strTime) {
    return strWorkDir + "/q8mdreport-" + strFolderName + "-" + strTime + ".tar";
}

bool ArchiveTime(time_t now, std::string& strTime) {
    struct tm tmNow {};
    char szTime[32];
    if (localtime_r(&now, &tmNow) == nullptr || strftime(szTime, sizeof(szTime), "%Y%m%d%H%M", &tmNow) == 0) {
        return false;
    }
    strTime = szTime;
    return true;
}

CReportLauncher::CReportLauncher(LauncherPaths paths) : m_paths(std::move(paths)) {}

int CReportLauncher::PrepareWorkFolder() {
    std::string strWhy;
    std::vector<std::string> vecFreed;
    const int err = OpenWorkFolder(m_paths.strWorkDir, 0, m_fdWork, strWhy, vecFreed);
    // What was in the way is named where the admin looks: in the tool log once
    // the folder is there, else on the output.
    if (err == 0) m_log.SetPath(WorkPath(TOOL_LOG));
    for (const std::string& strLine : vecFreed) {
        if (err == 0) {
            m_log.Write("%s", strLine.c_str());
        } else {
            Print(" %s\n", Esc(strLine).c_str());
        }
    }
    if (err != 0) {
        Print(" Work folder '%s' %s: refused. (0x%08x)\n", Esc(m_paths.strWorkDir).c_str(), strWhy.c_str(),
              static_cast<unsigned>(RPT_ERR_FOLDER));
        return RPT_ERR_FOLDER;
    }
    return RPT_OK;
}

bool CReportLauncher::MarkerExists() const { return PathExists(WorkPath(MARKER)); }

bool CReportLauncher::RemoveMarker() {
    const std::string strMarker = WorkPath(MARKER);
    if (unlink(strMarker.c_str()) != 0 && errno != ENOENT) {
        Print(" Failed to remove '%s': %s.\n", Esc(strMarker).c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int CReportLauncher::CopyConfiguration(const std::string& strFrom, const std::string& strTo, unsigned nNewMode,
                                       const char* szVerb, const char* szPreposition) {
    std::string data;
    int err = ConfReadFile(strFrom.c_str(), data);
    // A temporary file renamed over the target: whole or not at all, never a
    // copy cut short in its place; an existing target keeps its mode and owner.
    if (err == 0) err = ConfWriteFileAtomic(strTo.c_str(), data, nNewMode);
    if (err != 0) {
        const bool bRestore = std::strcmp(szVerb, "restore") == 0;
        const std::string& strFirst = bRestore ? strTo : strFrom;
        const std::string& strSecond = bRestore ? strFrom : strTo;
        Print(" Failed to %s '%s' %s '%s': %s. (0x%08x)\n", szVerb, Esc(strFirst).c_str(), szPreposition,
              Esc(strSecond).c_str(), std::strerror(err), static_cast<unsigned>(RPT_ERR_START_SERVICE));
        m_log.Write("Failed to %s '%s' %s '%s': %s.", szVerb, strFirst.c_str(), szPreposition, strSecond.c_str(),
                    std::strerror(err));
        return RPT_ERR_START_SERVICE;
    }
    return RPT_OK;
}

int CReportLauncher::RestoreConfiguration() {
    return CopyConfiguration(WorkPath(SAVED_CONF), DaemonConfPath(m_strInstallDir), 0640, "restore", "from");
}

int CReportLauncher::RunService(const char* szVerb) {
    if (m_nSystemd < 0) m_nSystemd = q8::SystemdRuns() ? 1 : 0;
    if (m_nSystemd == 1) {
        // The edition's fixed command text, as the shell runs it.
        const std::string& strLine =
            std::strcmp(szVerb, "start") == 0 ? m_product.strStartCommand : m_product.strStopCommand;
        m_log.Write("Service %s: %s", szVerb, strLine.c_str());
        return RunCommandLine(strLine.c_str(), &m_log);
    }
    const std::vector<std::string> argv = q8::ServiceCommand(szVerb, "", m_strInstallDir, false);
    m_log.Write("Service %s: %s (systemd is not running)", szVerb, q8::CommandText(argv).c_str());
    return RunProgram(argv, &m_log);
}

int CReportLauncher::SaveConfiguration() {
    return CopyConfiguration(DaemonConfPath(m_strInstallDir), WorkPath(SAVED_CONF), 0600, "save", "to");
}

int CReportLauncher::RestoreAndStartService() {
    // A start removes any older copy before its marker and raises the settings
    // only once its own copy is whole and the marker says so: no copy under a
    // marker that says nothing means a start cut short before anything was
    // changed, and there is nothing to put back. A started report always saved the
    // configuration; without that copy the raised settings cannot be undone, which
    // is a failure, not a skip.
    int rc = RPT_OK;
    struct stat stMarker {};
    const bool bCopyTaken = lstat(WorkPath(MARKER).c_str(), &stMarker) != 0 || stMarker.st_size != 0;
    if (bCopyTaken || PathExists(WorkPath(SAVED_CONF))) {
        rc = RestoreConfiguration();
    } else {
        m_log.Write("No saved configuration: the start ended before changing it.");
    }
    const bool bRestored = rc == RPT_OK;
    if (RunService("start") != RPT_OK && rc == RPT_OK) {
        rc = RPT_ERR_START_SERVICE;
    }
    // Only now is the report over: until the configuration is back and the
    // service asked to start, the marker stays, so that a run cut short at any
    // step before is finished by the next stop, and no start takes the raised
    // configuration for the one to keep. One that could not be put back keeps
    // its marker too.
    if (bRestored) (void)RemoveMarker();
    return rc;
}

int CReportLauncher::StartReport() {
    if (CheckProduct(m_paths.strInstallConf.c_str(), m_product, m_strInstallDir) != RPT_OK) {
        return RPT_ERR_NOT_INSTALLED;
    }
    if (!IsRoot()) {
        Print(" Q8MDReport is only for root\n");
        return RPT_ERR_NOT_ROOT;
    }
    if (const int rc = CheckInstalled(m_paths.strInstallConf.c_str(), m_product, m_strInstallDir); rc != RPT_OK) {
        return rc;
    }
    if (const int rc = PrepareWorkFolder(); rc != RPT_OK) return rc;
    if (MarkerExists()) {
        Print(" Already started.\n");
        return RPT_ERR_ALREADY_STARTED;
    }

    // The marker comes before anything changes, so that a start cut short at any
    // step is finished by the next stop. A copy left by an earlier report goes
    // first (without a marker its configuration was put back): under the marker a
    // copy is then always this start's own, whole, and taken before the settings
    // were raised, so no raised configuration is ever restored or kept as the
    // original.
    const std::string strSaved = WorkPath(SAVED_CONF);
    const std::string strMarker = WorkPath(MARKER);
    if (unlink(strSaved.c_str()) != 0 && errno != ENOENT) {
        Print(" Failed to remove '%s': %s. (0x%08x)\n", Esc(strSaved).c_str(), std::strerror(errno),
              static_cast<unsigned>(RPT_ERR_FOLDER));
        return RPT_ERR_FOLDER;
    }
    q8::UniqueFd fdMarker(open(strMarker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fdMarker) {
        Print(" Failed to create '%s': %s. (0x%08x)\n", Esc(strMarker).c_str(), std::strerror(errno),
              static_cast<unsigned>(RPT_ERR_FOLDER));
        return RPT_ERR_FOLDER;
    }
    fdMarker.reset();
    // The removal and the marker reach the disk before the service stops.
    if (fsync(m_fdWork.get()) != 0) {
        Print(" Failed to write '%s': %s. (0x%08x)\n", Esc(m_paths.strWorkDir).c_str(), std::strerror(errno),
              static_cast<unsigned>(RPT_ERR_FOLDER));
        (void)RemoveMarker();
        return RPT_ERR_FOLDER;
    }

    if (RunService("stop") != RPT_OK) {
        // Nothing was changed; a service that stopped part-way runs again.
        (void)RunService("start");
        (void)RemoveMarker();
        return RPT_ERR_STOP_SERVICE;
    }
    if (SaveConfiguration() != RPT_OK) {
        // Without a copy of this configuration nothing may be changed.
        (void)RunService("start");
        (void)RemoveMarker();
        return RPT_ERR_START_SERVICE;
    }
    // The marker says the copy is whole, on disk before any setting changes.
    fdMarker.reset(open(strMarker.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fdMarker || write(fdMarker.get(), MARKER_SAVED, std::strlen(MARKER_SAVED)) !=
                         static_cast<ssize_t>(std::strlen(MARKER_SAVED)) ||
        fsync(fdMarker.get()) != 0) {
        Print(" Failed to write '%s': %s. (0x%08x)\n", Esc(strMarker).c_str(), std::strerror(errno),
              static_cast<unsigned>(RPT_ERR_FOLDER));
        (void)RunService("start");
        (void)RemoveMarker();
        return RPT_ERR_FOLDER;
    }
    fdMarker.reset();

    // A setting that cannot be changed is reported and the report goes on
    // with the other.
    for (const auto& [szKey, szValue] : {std::pair{"LogLevel", RAISED_LOG_LEVEL}, std::pair{"LogSize", RAISED_LOG_SIZE}}) {
        if (const int rc = SetDaemonConfValue(m_strInstallDir, szKey, szValue); rc != RPT_OK) {
            const std::string strValue(szValue, std::strlen(szValue) - 1);
            Print("  Failed to change '%s' to '%s' (0x%08x)\n", szKey, strValue.c_str(), static_cast<unsigned>(rc));
        }
    }

    if (RunService("start") != RPT_OK) {
        // The service is started again with the settings it had; the marker
        // goes only once they are back.
        (void)RestoreAndStartService();
        return RPT_ERR_START_SERVICE;
    }
    Print(" %s Report is started.\n", m_product.strText.c_str());
    m_log.Write("%s Report is started.", m_product.strText.c_str());
    return RPT_OK;
}

int CReportLauncher::StopReport() {
    if (CheckProduct(m_paths.strInstallConf.c_str(), m_product, m_strInstallDir) != RPT_OK) {
        return RPT_ERR_NOT_INSTALLED;
    }
    if (!IsRoot()) {
        Print(" %s Report is only for root\n", m_product.strText.c_str());
        return RPT_ERR_NOT_ROOT;
    }
    if (const int rc = CheckInstalled(m_paths.strInstallConf.c_str(), m_product, m_strInstallDir); rc != RPT_OK) {
        return rc;
    }
    if (const int rc = PrepareWorkFolder(); rc != RPT_OK) return rc;
    if (!MarkerExists()) {
        Print(" Q8 Report is not started.\n");
        return RPT_ERR_NOT_STARTED;
    }

    if (RunService("stop") != RPT_OK) {
        // The marker stays, so the report can be stopped again; a service that
        // stopped part-way runs again.
        (void)RunService("start");
        return RPT_ERR_STOP_SERVICE;
    }
    int nCode = MakeReport();
    // Whatever became of the report, the configuration goes back, the service
    // runs again, and then the marker goes.
    const int rc = RestoreAndStartService();
    if (nCode == RPT_OK) nCode = rc;
    if (nCode == RPT_OK) {
        Print(" %sReport is stopped.\n", m_product.strText.c_str());
        m_log.Write("%sReport is stopped.", m_product.strText.c_str());
    }
    return nCode;
}

int CReportLauncher::MakeReport() {
    std::string strReport = WorkPath("XXXXXX");
    if (mkdtemp(strReport.data()) == nullptr) {
        Print(" Failed to generate temp directory name. (0x%08x)\n", static_cast<unsigned>(RPT_ERR_FOLDER));
        m_log.Write("Failed to generate temp directory name: %s", std::strerror(errno));
        return RPT_ERR_FOLDER;
    }
    const std::string strName = strReport.substr(strReport.rfind('/') + 1);

    struct SubFolder {
        const char* szName;
        bool bRequired;
    };
    for (const SubFolder& sub : {SubFolder{"log", true}, SubFolder{"conf", true}, SubFolder{"resume", false},
                                 SubFolder{"dovrin", true}, SubFolder{"dovrin/log", true}, SubFolder{"tmp", true},
                                 SubFolder{"os-info", true}}) {
        const std::string strPath = strReport + "/" + sub.szName;
        if (mkdir(strPath.c_str(), 0755) != 0 && errno != EEXIST) {
            const int err = errno;
            Print(" Failed to make folder '%s': %s. (0x%08x)\n", Esc(strPath).c_str(), std::strerror(err),
                  static_cast<unsigned>(RPT_ERR_FOLDER));
            m_log.Write("Failed to make folder '%s': %s.", strPath.c_str(), std::strerror(err));
            if (sub.bRequired) return RPT_ERR_FOLDER;
        }
    }

    // A source that is missing or fails to copy is reported; the rest goes on.
    struct Copy {
        const std::string& strBase;  // taken literally
        const char* szPattern;
        const char* szInto;
        bool bFollowLinks;  // /etc/os-release is usually a link into /usr/lib
    };
    const std::string strRoot;
    for (const Copy& c : {Copy{m_strInstallDir, "/log/*", "/log", false}, Copy{m_strInstallDir, "/conf/*", "/conf", false},
                          Copy{m_strInstallDir, "/resume/*", "/resume", false},
                          Copy{m_strInstallDir, "/dovrin/log/*", "/dovrin/log", false},
                          Copy{strRoot, "/etc/*release", "/os-info", true}}) {
        (void)CopyMatching(c.strBase, c.szPattern, strReport + c.szInto, &m_log, c.bFollowLinks);
    }
    // Anyone can put entries of these names in /tmp: only what root wrote is taken.
    (void)CopyFromSharedFolder("/tmp", "q8init2.log", strReport, &m_log);
    (void)CopyFromSharedFolder("/tmp", "q8md*.log", strReport + "/tmp", &m_log);

    std::string strTime;
    if (!ArchiveTime(time(nullptr), strTime)) {
        Print(" Can't get current time\n");
        m_log.Write("Can't get current time");
    }
    const std::string strArchive = ArchivePath(m_paths.strWorkDir, strName, strTime);

    // Member names relative to the report folder, as "cd folder; tar cf archive *" gives them.
    // --sparse: a file's holes stay holes in the archive, which so never grows
    // past the data the copies hold.
    std::vector<std::string> argv = {"/bin/tar", "-C", strReport, "-cf", strArchive, "--sparse", "--"};
    std::vector<std::string> vecNames;
    bool bPacked = ListVisible(strReport, vecNames);
    if (bPacked) {
        argv.insert(argv.end(), vecNames.begin(), vecNames.end());
        bPacked = RunProgram(argv, &m_log) == RPT_OK;
    }
    if (!bPacked) {
        // A partial archive must not pass for a report.
        (void)unlink(strArchive.c_str());
        Print(" Failed to create '%s'. (0x%08x)\n", Esc(strArchive).c_str(), static_cast<unsigned>(RPT_ERR_ARCHIVE));
        m_log.Write("Failed to create '%s'. (0x%08x)", strArchive.c_str(), static_cast<unsigned>(RPT_ERR_ARCHIVE));
        return RPT_ERR_ARCHIVE;
    }
    Print(" '%s' created\n", Esc(strArchive).c_str());
    return RPT_OK;
}

}  // namespace report
