#pragma once
// Output files a root tool writes at a path an admin names (a report, a packed
// engine file), and input files it packs. The path often lies in a folder
// every user may write (/tmp), where anyone can put something at the name
// first: her own file (which root would then fill with what she may not
// read), a FIFO (which would stream it to her), a link (which would lead the
// write into any file of root's) or a folder. So the output is only ever
// written into a file this process has just created, exclusively, beside the
// target in the same folder, and put in place by one rename; and the name is
// taken only when nothing stands there or what stands there is a regular file
// of the process's own effective user with one link. Anything else is
// refused, with its type and owner named, and never opened for writing.
//
// What stands at the name is judged on a descriptor of the entry itself
// (O_PATH|O_NOFOLLOW: a FIFO or a device is never opened), and the rename
// checks again: into a free name it refuses to replace, and over the
// caller's own file it exchanges the two entries and puts them back when what
// it took out is not the file that was judged. A swap between the judgement
// and the rename therefore never writes into anyone's inode and never takes
// away another user's entry. In a sticky folder (/tmp) the temporary is the
// caller's own, so no other user can rename or remove it meanwhile.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

namespace q8 {

// How often a rename is tried again when the name comes and goes under it.
inline constexpr int kSafeOutputAttempts = 8;

// "a FIFO of alice (uid 1001)": the type and owner of an entry with status st.
std::string DescribeEntry(const struct stat& st);

// Why an entry with status st may not be replaced by a process whose
// effective user is nEuid ("a link of alice (uid 1001)", "a file of root
// (uid 0) with 2 links"); empty when it may: a regular file of nEuid with one
// link.
std::string NotOwnFileReason(const struct stat& st, uid_t nEuid);

class CSafeOutput {
public:
    CSafeOutput() = default;
    ~CSafeOutput();
    CSafeOutput(const CSafeOutput&) = delete;
    CSafeOutput& operator=(const CSafeOutput&) = delete;

    // Walks to the folder of strPath from "/" (OpenOutputParent: no link a
    // user controls on the way, a folder nobody else can change entries of),
    // judges what stands at the name and creates the temporary beside it,
    // readable and writable by the caller alone until Commit gives it nMode
    // (the umask applies); bKeepMode gives it the mode of the caller's own
    // file it is to replace instead. A refused folder is named with its owner. 0, or -1 with Error() and Errno() set; Refused() then
    // says whether the entry at the name was refused (rather than a call
    // failing).
    int Open(const std::string& strPath, mode_t nMode, bool bKeepMode = false);
    // The temporary, open for reading and writing.
    int Fd() const { return m_fdTemp.get(); }
    // Flushes the temporary to disk and puts it at the name, judging the name
    // again as Open did. 0, or -1 with Error() set; the temporary is removed
    // either way.
    int Commit();
    // Removes the temporary; the name is left as it was.
    void Discard();

    const std::string& Error() const { return m_strError; }
    int Errno() const { return m_nErrno; }
    bool Refused() const { return m_bRefused; }
    // The temporary's path while it exists (for messages and tests).
    const std::string& TempPath() const { return m_strTempPath; }

private:
    enum class EJudged { kAbsent, kOwn, kRefused, kFailed };
    EJudged Judge(struct stat& st);
    int Fail(int nErrno, const std::string& strWhat);
    int Refuse(const struct stat& st);
    int PutInPlace();

    std::string m_strPath;  // as given
    std::string m_strName;  // its last component
    std::string m_strTemp;  // the temporary's name in the folder
    std::string m_strTempPath;
    UniqueFd m_fdDir;
    UniqueFd m_fdTemp;
    std::string m_strError;
    mode_t m_nFinalMode = 0;  // the mode the file gets once complete
    int m_nErrno = 0;
    bool m_bRefused = false;
};

// Opens strPath for reading only when it is a regular file of the process's
// effective user with one link, reached without following a link at its last
// name (a FIFO or a device there is never opened). 0 with fd set, or -1 with
// strWhy saying why (the entry's type and owner when it was refused).
int OpenOwnInput(const std::string& strPath, UniqueFd& fd, std::string& strWhy);

// Opens strPath for reading when a regular file stands at its name (no link
// at the name is followed, a FIFO or a device is never opened, so nothing
// waits or streams endlessly). 0 with fd set (blocking reads), or -1 with
// strWhy saying why (the entry's type and owner when it was refused).
int OpenRegularInput(const std::string& strPath, UniqueFd& fd, std::string& strWhy);

// Removes strPath when it is a regular file of the process's effective user
// with one link (for a caller whose failure must leave no earlier output at
// the name), its folder reached as CSafeOutput::Open reaches it; anything
// else there stays, and nothing is removed through a folder Open refuses. 0 when the name is free afterwards,
// or -1 with strWhy saying why not.
int RemoveOwnFile(const std::string& strPath, std::string& strWhy);

}  // namespace q8
