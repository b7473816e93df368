#pragma once
// CReportLauncher: the start and stop commands of q8mdreport.
//
// start: stop the product service, save the daemon configuration, raise
// LogLevel to 8 and LogSize to 200 (MiB), start the service, leave a marker.
// stop: stop the service, copy logs, settings, resume files, downloader logs,
// the engine's init log and the release files into a new report folder, pack
// it into a tar archive, put the saved configuration back and start the
// service again.
//
// The service is started and stopped with systemctl where systemd runs, and
// with the install folder's q8md.sh (start, stop) where it does not; each
// command run is written to the tool log.
//
// A failure never leaves the service stopped or the raised settings behind
// without a marker: once the service was stopped, every way out of start puts
// the configuration back and starts the service, and stop always does. The
// marker is made only once the saved copy is whole and removed only once the
// configuration is back and the service asked to start, so a run killed at any
// step is finished by the next stop, and a start never saves raised settings
// as the ones to put back.

#include <sys/types.h>

#include <ctime>

#include <string>

#include "common/unique_fd.h"
#include "report/launcher/product.h"
#include "report/launcher/report_log.h"

namespace report {

struct LauncherPaths {
    std::string strInstallConf = "/etc/q8md.install.conf";
    std::string strWorkDir = "/tmp/q8mdreport";
};

// The archive of a report folder: work folder, "/q8mdreport-", folder name,
// "-", local time as "%Y%m%d%H%M" (empty when it cannot be had), ".tar".
std::string ArchivePath(const std::string& strWorkDir, const std::string& strFolderName, const std::string& strTime);

// The local time as "%Y%m%d%H%M"; false when it cannot be had.
bool ArchiveTime(time_t now, std::string& strTime);

class CReportLauncher {
public:
    explicit CReportLauncher(LauncherPaths paths = {});

    int StartReport();
    int StopReport();

private:
    // The work folder made or checked, and locked; prints why when it is unsafe.
    int PrepareWorkFolder();
    bool MarkerExists() const;
    // Removes the marker; false (said on the output) when it stays.
    bool RemoveMarker();
    // Copies logs and settings into a new report folder and packs it.
    int MakeReport();
    // The saved configuration written back over the daemon's (0 or 0x100D).
    int RestoreConfiguration();
    // Copies strFrom over strTo, whole or not at all (a new file gets
    // nNewMode): 0, or 0x100D after " Failed to <verb> ..." was printed and
    // logged (the configuration named first).
    int CopyConfiguration(const std::string& strFrom, const std::string& strTo, unsigned nNewMode, const char* szVerb,
                          const char* szPreposition);
    // The daemon configuration copied to the saved configuration (0 or 0x100D).
    int SaveConfiguration();
    // The last steps of every way out once the marker was made: the saved
    // configuration back (a missing copy is a failure), the service started,
    // and the marker removed when the configuration is back. 0 or 0x100D.
    int RestoreAndStartService();
    // Starts or stops the service (szVerb "start" or "stop"): 0, or the
    // command's code (0x1009, 0x100A) after its failure was printed and logged.
    int RunService(const char* szVerb);

    std::string WorkPath(const char* szName) const { return m_paths.strWorkDir + "/" + szName; }

    LauncherPaths m_paths;
    ProductInfo m_product;
    std::string m_strInstallDir;
    q8::UniqueFd m_fdWork;  // holds the work folder's lock
    CReportLog m_log;
    int m_nSystemd = -1;  // whether systemd runs, asked once: -1 not yet
};

}  // namespace report
