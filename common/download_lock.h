#pragma once
// One download at a time: the downloader's download mode holds a lock on a
// file of its work folder from before it writes its pid and progress files in
// /tmp until it has ended (its files staged or not), and only the holder writes
// those files. A second download, whoever starts it, is told at once that one
// runs and changes nothing. The agent takes the lock when the resident daemon
// asks for a download and hands it to the downloader it starts (the
// descriptor named in kDownloadLockFdEnv), so a download run by hand in
// between cannot take the daemon's run for its own; the resident daemon takes
// it for a moment while it clears what an earlier run left in /tmp, so it
// never removes a running download's files.
//
// The lock is a flock on the regular file kDownloadLockName of the work
// folder (root's, mode 0600): the kernel lets it go with its last holder,
// however that ends.
//
// The resident daemon reads a download's end from its progress file after
// the download has ended and let the lock go: from its preparation until it
// has that end it holds a second lock, on kDownloadFollowName, and a download
// run by hand meanwhile is told that one runs, as while the lock is held, so
// that it never rewrites the files of the run the daemon follows.

#include <chrono>
#include <string>

#include "common/unique_fd.h"

namespace q8 {

inline constexpr const char* kDownloadLockName = "download.lock";
inline constexpr const char* kDownloadFollowName = "download.follow";
// The descriptor of the download lock a downloader is handed by its starter.
inline constexpr const char* kDownloadLockFdEnv = "DOVRIN_DOWNLOAD_LOCK_FD";
// The descriptor number the agent hands it as.
inline constexpr int kDownloadLockHandedFd = 3;
// The agent's reply to the resident daemon's download request while another
// download holds the lock: no downloader was started.
inline constexpr int kDownloadRunsReply = -2;

enum class EDownloadLock {
    kTaken,   // held through fdOut
    kBusy,    // another holds it (a download runs)
    kFailed,  // the lock file cannot be opened or is none of this user's regular files (errno)
};

// Opens the lock file of the work folder strWork (made, mode 0600, when it is
// missing; never through a link, and only a regular file of this process's
// user) and takes the lock, trying again every 50 ms for up to within while
// another holds it.
EDownloadLock TakeDownloadLock(const std::string& strWork, std::chrono::milliseconds within, UniqueFd& fdOut);

// Takes the follow lock of the work folder strWork (its file made as the
// download lock's is), without waiting: kBusy while another holds it.
EDownloadLock TakeFollowLock(const std::string& strWork, UniqueFd& fdOut);

// Whether another holds the follow lock of the work folder strWork (the
// resident daemon has not yet read the end of the download it asked for).
// Asked under the download lock, as the daemon takes the follow lock only
// under it; a follow lock file that cannot be opened (none yet) is no
// daemon's.
bool DownloadFollowed(const std::string& strWork);

// Takes over the lock handed in kDownloadLockFdEnv (removed from the
// environment: nothing this process starts may take it for its own): kTaken
// when the descriptor is the work folder's lock file and holds its lock,
// kBusy (nothing adopted) otherwise.
EDownloadLock AdoptDownloadLock(const std::string& strWork, UniqueFd& fdOut);

}  // namespace q8
