#include "platform/dovrin/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/unique_fd.h"
#include "platform/dovrin/tree_files.h"

namespace dovrin {

namespace {

// A file of the install folder or the backup, opened for a copy (never through a link).
q8::UniqueFd OpenRegular(const std::string& strPath, struct stat& st) {
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        fd.reset();
        errno = EINVAL;
    }
    return fd;
}

std::string ErrnoText(const std::string& strWhat) { return strWhat + ": " + std::strerror(errno); }

}  // namespace

CUpdateInstall::CUpdateInstall(std::string strStage, std::string strInstall, std::string strBackup)
    : m_strStage(std::move(strStage)), m_strInstall(std::move(strInstall)), m_strBackup(std::move(strBackup)) {}

bool CUpdateInstall::Apply(const std::vector<std::string>& files, std::string& strWhy) {
    std::error_code ec;
    std::filesystem::remove_all(m_strBackup, ec);
    if (::mkdir(m_strBackup.c_str(), 0700) != 0) {
        strWhy = ErrnoText(m_strBackup);
        return false;
    }
    q8::UniqueFd fdStage;
    STreeProblem problem;
    if (OpenTree(m_strStage, fdStage, problem) != ETreeOpen::kOk) {
        strWhy = m_strStage + ": " + problem.Text();
        return false;
    }
    for (const std::string& strRel : files) {
        struct stat stNew {};
        q8::UniqueFd fdNew = OpenInTree(fdStage.get(), strRel, stNew, problem);
        if (!fdNew) {
            strWhy = "staged " + problem.Text();
            return false;
        }
        const std::string strTarget = m_strInstall + "/" + strRel;
        struct stat stOld {};
        const bool bExisted = ::lstat(strTarget.c_str(), &stOld) == 0;
        if (!bExisted && errno != ENOENT) {
            strWhy = ErrnoText(strTarget);
            return false;
        }
        if (bExisted) {
            q8::UniqueFd fdOld = OpenRegular(strTarget, stOld);
            if (!fdOld) {
                strWhy = strTarget + " is not a regular file: not replaced";
                return false;
            }
            if (!CopyInto(fdOld.get(), stOld, m_strBackup + "/" + strRel, ECopyAs::kKept)) {
                strWhy = ErrnoText("cannot keep " + strTarget + " in " + m_strBackup);
                return false;
            }
        }
        // Recorded before it goes in: a copy that fails half-way is undone too.
        m_replaced.push_back({strRel, bExisted});
        if (!CopyInto(fdNew.get(), stNew, strTarget, ECopyAs::kInstalled)) {
            strWhy = ErrnoText("cannot install " + strTarget);
            return false;
        }
        m_installed.push_back(strRel);
    }
    return true;
}

bool CUpdateInstall::Restore(std::string& strWhy) {
    bool bOk = true;
    for (auto it = m_replaced.rbegin(); it != m_replaced.rend(); ++it) {
        const std::string strTarget = m_strInstall + "/" + it->strRel;
        if (!it->bExisted) {
            if (::unlink(strTarget.c_str()) != 0 && errno != ENOENT) {
                strWhy += (strWhy.empty() ? "" : "; ") + ErrnoText("cannot remove " + strTarget);
                bOk = false;
            }
            continue;
        }
        struct stat st {};
        q8::UniqueFd fd = OpenRegular(m_strBackup + "/" + it->strRel, st);
        if (!fd || !CopyInto(fd.get(), st, strTarget, ECopyAs::kKept)) {
            strWhy += (strWhy.empty() ? "" : "; ") + ErrnoText("cannot put back " + strTarget);
            bOk = false;
        }
    }
    m_replaced.clear();
    m_installed.clear();
    if (bOk) {
        std::error_code ec;
        std::filesystem::remove_all(m_strBackup, ec);
    }
    return bOk;
}

void CUpdateInstall::Commit() {
    m_replaced.clear();
    std::error_code ec;
    std::filesystem::remove_all(m_strBackup, ec);
}

}  // namespace dovrin
