#pragma once
// Puts the staged files of an update in place as one whole: each file it
// replaces is kept in a backup folder until the update holds (the service is
// back on it with its engine loaded), so that the whole update can be taken
// back when it does not.

#include <string>
#include <vector>

namespace dovrin {

class CUpdateInstall {
public:
    // strStage: the staged files; strInstall: where they go; strBackup: a
    // folder of the work folder that Apply makes afresh.
    CUpdateInstall(std::string strStage, std::string strInstall, std::string strBackup);

    // Installs each staged file over its target, the target first copied into
    // the backup (its owner and mode kept). False at the first file that
    // cannot go in, with why; what went in before it stays until Restore. A
    // target that is there but no regular file is not replaced.
    bool Apply(const std::vector<std::string>& files, std::string& strWhy);
    // Puts back every file Apply replaced and removes every file it added,
    // last first. False with why when one of them could not go back (the
    // others still do; the backup is kept then).
    bool Restore(std::string& strWhy);
    // The update holds: the backup goes.
    void Commit();

    // Files Apply installed so far.
    const std::vector<std::string>& Installed() const { return m_installed; }

private:
    struct SReplaced {
        std::string strRel;
        bool bExisted = false;
    };

    std::string m_strStage;
    std::string m_strInstall;
    std::string m_strBackup;
    std::vector<SReplaced> m_replaced;  // in the order they went in
    std::vector<std::string> m_installed;
};

}  // namespace dovrin
