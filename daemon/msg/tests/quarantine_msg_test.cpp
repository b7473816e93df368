// Requests 150 (the real-time monitor's quarantine copy) and 81 (restore)
// against a quarantine on a database in a temporary folder: fixed fields read
// within the received size, refusals, result codes and what is left on disk.

#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "daemon/core/queue_pool.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/msg/msg_filemon_set_quarantine.h"
#include "daemon/msg/msg_quarantine_restore.h"
#include "daemon/scan/quarantine.h"

namespace {

namespace fs = std::filesystem;
using q8test::RawDb;
using q8test::ReadFile;

constexpr size_t NAME_OFFSET = 4;
constexpr size_t NAME_FIELD = 1024;
constexpr size_t PATH_OFFSET = 1028;
constexpr size_t PATH_FIELD = 4096;
constexpr size_t SET_BODY = PATH_OFFSET + PATH_FIELD;  // 5124

// A handler of type T on the test's database and quarantine.
template <typename T>
class CWired : public T {
public:
    CWired(CDBAccess* pDB, CQuarantine* pQuarantine) {
        this->m_pDBAccess = pDB;
        this->m_pQuarantine = pQuarantine;
    }
};

struct SReply {
    int32_t nType = 0;
    int32_t nSize = 0;
    int32_t nResult = 0;
    std::string strText;
};

class QuarantineMsgTest : public q8test::DbTest {
protected:
    void SetUp() override {
        PatchMeridel();
        m_quarDir = m_tmp / "quarantine";
        m_srcDir = m_tmp / "src";
        ASSERT_EQ(0, ::mkdir(m_srcDir.c_str(), 0755));
        ASSERT_EQ(0, Db().update_INFO_quarantine_path(m_quarDir.c_str()));
    }

    template <typename T>
    SReply Send(int nType, const std::string& strBody, int nSize = -1, const IMsg::SPeer& peer = {}) {
        auto req = std::make_unique<_packet>();
        auto rep = std::make_unique<_packet>();
        std::memset(req.get(), 0, sizeof(_packet));
        std::memset(rep.get(), 0, sizeof(_packet));
        req->start = '#';
        req->type = nType;
        std::memcpy(req->body, strBody.data(), std::min(strBody.size(), sizeof(req->body)));
        req->size = nSize >= 0 ? nSize : static_cast<int>(strBody.size());
        CWired<T> msg(&Db(), &m_quar);
        msg.SetPeer(peer);
        msg.Run(req.get(), rep.get());
        SReply r;
        r.nType = rep->type;
        r.nSize = rep->size;
        EXPECT_EQ('#', rep->start);
        EXPECT_EQ(nType + 1, r.nType);
        EXPECT_GE(r.nSize, 4);
        EXPECT_LE(r.nSize, PACKET_MAX_BODY);
        std::memcpy(&r.nResult, rep->body, sizeof(r.nResult));
        if (r.nSize > 4) r.strText.assign(rep->body + 4, static_cast<size_t>(r.nSize) - 4);
        return r;
    }

    // Body of request 150: status, name field, path field.
    static std::string SetBody(int32_t nStatus, const std::string& strName, const std::string& strPath) {
        std::string s(SET_BODY, '\0');
        std::memcpy(s.data(), &nStatus, 4);
        s.replace(NAME_OFFSET, std::min(strName.size(), NAME_FIELD), strName.substr(0, NAME_FIELD));
        s.replace(PATH_OFFSET, std::min(strPath.size(), PATH_FIELD), strPath.substr(0, PATH_FIELD));
        return s;
    }
    // Body of request 81: row, overwrite, other-folder flag, folder text.
    static std::string RestoreBody(int32_t nRow, int32_t nOverwrite, int32_t nOther = 0, const std::string& strDir = "") {
        std::string s(12, '\0');
        std::memcpy(s.data(), &nRow, 4);
        std::memcpy(s.data() + 4, &nOverwrite, 4);
        std::memcpy(s.data() + 8, &nOther, 4);
        return s + strDir;
    }

    // The rows, which each copy writes before it answers.
    std::vector<std::string> FlushRows() {
        RawDb raw(m_path);
        return raw.Rows("SELECT no, file_name, file_path, virus_name, status, target, backup_file FROM quarantine "
                        "ORDER BY no");
    }
    std::string Source(const std::string& strName, const std::string& strData, mode_t nMode = 0640) {
        const std::string path = m_srcDir + "/" + strName;
        q8test::WriteFile(path, strData);
        EXPECT_EQ(0, ::chmod(path.c_str(), nMode));
        return path;
    }
    // Quarantines a file through request 150 and returns its row number.
    int Quarantine(const std::string& strPath) {
        const SReply r = Send<CMsgFileMonSetQuarantine>(150, SetBody(1, "EICAR-Test-File", strPath));
        EXPECT_EQ(0, r.nResult);
        const auto rows = FlushRows();
        return rows.empty() ? -1 : std::stoi(rows.back());
    }
    size_t FilesIn(const std::string& dir) {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir)) (void)e, ++n;
        return n;
    }

    CQuarantine m_quar{Db()};
    std::string m_quarDir, m_srcDir;
};

TEST_F(QuarantineMsgTest, CopyRequestReadsItsFieldsWithinTheReceivedBody) {
    const std::string src = Source("bad.com", "infected bytes");
    struct Case {
        const char* szWhat;
        std::string strBody;
        int nSize;  // -1: the whole body
        int nResult;
    };
    const Case cases[] = {
        {"whole body", SetBody(3, "EICAR-Test-File", src), -1, 0},
        {"path cut at the received size", SetBody(3, "EICAR-Test-File", src), static_cast<int>(PATH_OFFSET + 4), -1},
        {"path beyond the received size", SetBody(3, "EICAR-Test-File", src), static_cast<int>(PATH_OFFSET), -1},
        {"empty name", SetBody(3, "", src), -1, -1},
        {"empty path", SetBody(3, "EICAR-Test-File", ""), -1, -1},
        {"no such file", SetBody(3, "EICAR-Test-File", m_srcDir + "/none"), -1, -1},
        {"a folder", SetBody(3, "EICAR-Test-File", m_srcDir), -1, -1},
        {"name filling its field", SetBody(3, std::string(NAME_FIELD, 'N'), src), -1, 0},
        {"path filling its field", SetBody(3, "X", std::string(PATH_FIELD, 'p')), -1, -1},
    };
    size_t nCopies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nResult, Send<CMsgFileMonSetQuarantine>(150, c.strBody, c.nSize).nResult);
        if (c.nResult == 0) ++nCopies;
        EXPECT_EQ(nCopies, FilesIn(m_quarDir));
    }
    const auto rows = FlushRows();
    ASSERT_EQ(2u, rows.size());
    EXPECT_NE(std::string::npos, rows[0].find("|bad.com|" + m_srcDir + "|EICAR-Test-File|3|1|ORG_")) << rows[0];
    // The detection name is kept to its column's width.
    EXPECT_NE(std::string::npos, rows[1].find("|" + std::string(100, 'N') + "|3|1|")) << rows[1];
    EXPECT_EQ("infected bytes", ReadFile(src)) << "the source stays";
}

// A request that names the file's identity (device and inode after the path
// field) has only that very file copied: a path that leads to another file
// (in q8mdd's view of the tree, or since the monitor looked) copies nothing.
// The older request without it is still served by its path.
TEST_F(QuarantineMsgTest, CopyRequestWithIdentityCopiesOnlyThatFile) {
    const std::string src = Source("bad.com", "infected bytes");
    const std::string other = Source("other.com", "somebody else's");
    struct stat stSrc {}, stOther {};
    ASSERT_EQ(0, ::stat(src.c_str(), &stSrc));
    ASSERT_EQ(0, ::stat(other.c_str(), &stOther));
    const auto WithIdentity = [](std::string body, const struct stat& st) {
        const uint64_t ids[2] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        body.append(reinterpret_cast<const char*>(ids), sizeof ids);
        return body;
    };
    struct Case {
        const char* szWhat;
        std::string strBody;
        int nSize;  // -1: the whole body
        int nResult;
    };
    const Case cases[] = {
        {"its own identity", WithIdentity(SetBody(1, "Malware/RKW.Ransom", src), stSrc), -1, 0},
        {"another file's identity", WithIdentity(SetBody(1, "Malware/RKW.Ransom", src), stOther), -1, -1},
        {"an identity of no file", WithIdentity(SetBody(1, "Malware/RKW.Ransom", src), {}), -1, -1},
        {"the identity cut short", WithIdentity(SetBody(1, "Malware/RKW.Ransom", src), stSrc),
         static_cast<int>(SET_BODY + 8), -1},
        {"the older request, by path", SetBody(1, "Malware/RKW.Ransom", src), -1, 0},
    };
    size_t nCopies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nResult, Send<CMsgFileMonSetQuarantine>(150, c.strBody, c.nSize).nResult);
        if (c.nResult == 0) ++nCopies;
        EXPECT_EQ(nCopies, FilesIn(m_quarDir));
        EXPECT_EQ(nCopies, FlushRows().size());
    }
    // The name given to another file since: nothing is copied.
    ASSERT_EQ(0, ::rename(other.c_str(), src.c_str()));
    EXPECT_EQ(-1, Send<CMsgFileMonSetQuarantine>(150, WithIdentity(SetBody(1, "Malware/RKW.Ransom", src), stSrc))
                      .nResult);
    EXPECT_EQ(nCopies, FilesIn(m_quarDir));
    EXPECT_EQ("somebody else's", ReadFile(src));
}

// A file no name leads to any more is copied through the descriptor its
// sender (root's process) holds it by, when that is the file the identity
// names, and recorded under the name it had; from any other sender, through
// a descriptor of another file, or without the identity, nothing is copied,
// and nothing the descriptor holds is opened (an open of a device or FIFO
// acts on it). The descriptor is taken from the process that sent the
// request, never from whatever has its pid: one that has ended holds nothing.
TEST_F(QuarantineMsgTest, CopyRequestWithAHeldFileReadsItThroughItsHolder) {
    const std::string src = Source("gone.sh", "infected bytes");
    const std::string other = Source("other.com", "somebody else's");
    const std::string fifo = m_srcDir + "/pipe";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    const q8::UniqueFd held(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    const q8::UniqueFd otherFd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    const q8::UniqueFd fifoFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(held && otherFd && fifoFd);
    // Whatever opens the other file or the FIFO shows here.
    const q8::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), other.c_str(), IN_OPEN), 0);
    ASSERT_GE(::inotify_add_watch(watch.get(), fifo.c_str(), IN_OPEN), 0);
    ASSERT_EQ(0, ::unlink(src.c_str()));
    ASSERT_EQ(5, ::lseek(held.get(), 5, SEEK_SET));
    ASSERT_EQ(0, ::mkdir(m_quarDir.c_str(), 0700));
    struct stat st {};
    ASSERT_EQ(0, ::fstat(held.get(), &st));
    const auto Body = [&](int32_t nFd, bool bIdentity = true) {
        std::string body = SetBody(1, "EICAR-Test-File", src);
        if (bIdentity) {
            const uint64_t ids[2] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
            body.append(reinterpret_cast<const char*>(ids), sizeof ids);
        }
        body.append(reinterpret_cast<const char*>(&nFd), sizeof nFd);
        return body;
    };
    const q8::UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    ASSERT_TRUE(self) << std::strerror(errno);
    // A process that has ended (its pid may be anybody's by now: here, ours).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    const q8::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    int nStatus = 0;
    ASSERT_EQ(child, ::waitpid(child, &nStatus, 0));
    const IMsg::SPeer root{true, ::getpid(), 0, self.get()};
    const IMsg::SPeer user{true, ::getpid(), 1000, self.get()};
    const IMsg::SPeer rootEnded{true, ::getpid(), 0, ended ? ended.get() : -1};
    const IMsg::SPeer rootUnheld{true, ::getpid(), 0, -1};
    struct Case {
        const char* szWhat;
        std::string strBody;
        int nSize;  // -1: the whole body
        IMsg::SPeer peer;
        int nResult;
    };
    const Case cases[] = {
        {"a sender not root's", Body(held.get()), -1, user, -1},
        {"a sender not known", Body(held.get()), -1, IMsg::SPeer{}, -1},
        {"a sender whose process is not held", Body(held.get()), -1, rootUnheld, -1},
        {"a sender that has ended, its pid now another's", Body(held.get()), -1, rootEnded, -1},
        {"a descriptor of another file", Body(otherFd.get()), -1, root, -1},
        {"a descriptor of a FIFO", Body(fifoFd.get()), -1, root, -1},
        {"a descriptor not open", Body(1 << 20), -1, root, -1},
        {"no descriptor", Body(-1), -1, root, -1},
        {"no identity", Body(held.get(), false), -1, root, -1},
        {"the descriptor cut short", Body(held.get()), static_cast<int>(SET_BODY + 16 + 2), root, -1},
        {"the file held, from root's process", Body(held.get()), -1, root, 0},
    };
    size_t nCopies = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nResult, Send<CMsgFileMonSetQuarantine>(150, c.strBody, c.nSize, c.peer).nResult);
        if (c.nResult == 0) ++nCopies;
        EXPECT_EQ(nCopies, FilesIn(m_quarDir));
    }
    char events[4096];
    const ssize_t nEvents = ::read(watch.get(), events, sizeof events);
    EXPECT_EQ(-1, nEvents) << "what the sender's descriptor held was opened";
    // The copy was read through a description of q8mdd's own: the holder's
    // offset is where the holder left it.
    EXPECT_EQ(5, ::lseek(held.get(), 0, SEEK_CUR));
    const auto rows = FlushRows();
    ASSERT_EQ(1u, rows.size());
    EXPECT_NE(std::string::npos, rows[0].find("|gone.sh|" + m_srcDir + "|EICAR-Test-File|")) << rows[0];
    // Given back where it was, whole.
    const SReply r = Send<CMsgQuarantineRestore>(81, RestoreBody(std::stoi(rows[0]), 0));
    EXPECT_EQ(0, r.nResult);
    EXPECT_EQ("infected bytes", ReadFile(src));
}

// No name leads to a held file to vouch for the name it is recorded (and
// given back) under: what its holder was told, which a process of its owner's
// in a mount namespace of hers may make any folder. Its copy is made only
// where she could have made that name, by her account's own rights (never
// the file's group, which a set-group-id folder hands out), else nothing is
// copied.
TEST_F(QuarantineMsgTest, CopyRequestWithAHeldFileOfAUserTakesOnlyAFolderSheCouldNameItIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    // An account of the machine's own, so that her groups are known.
    const struct passwd* pw = ::getpwnam("daemon");
    if (pw == nullptr || pw->pw_uid == 0) GTEST_SKIP() << "no account 'daemon'";
    const uid_t kHer = pw->pw_uid;
    const gid_t kHerGroup = pw->pw_gid;
    constexpr gid_t kNotHers = 4302;  // no account's group
    ASSERT_EQ(0, ::mkdir(m_quarDir.c_str(), 0700));
    const q8::UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
    ASSERT_TRUE(self) << std::strerror(errno);
    const IMsg::SPeer root{true, ::getpid(), 0, self.get()};
    struct Case {
        const char* szWhat;
        uid_t nDirUid;
        gid_t nDirGid;
        mode_t nDirMode;
        gid_t nFileGid;
        bool bGone;  // the folder removed before the request
        int nResult;
    };
    const Case cases[] = {
        {"a folder only root may write", 0, 0, 0755, kHerGroup, false, -1},
        {"a folder of root's her group may write", 0, kHerGroup, 0775, kHerGroup, false, 0},
        {"a folder of root's another group may write", 0, kNotHers, 0775, kHerGroup, false, -1},
        {"a folder of root's only the file's group may write", 0, kNotHers, 0775, kNotHers, false, -1},
        {"a folder of hers", kHer, kHerGroup, 0755, kHerGroup, false, 0},
        {"a folder of hers she may not write", kHer, kHerGroup, 0555, kHerGroup, false, -1},
        {"a folder anybody may add a name in", 0, 0, 01777, kHerGroup, false, 0},
        {"a folder gone", kHer, kHerGroup, 0755, kHerGroup, true, -1},
    };
    size_t nCopies = 0, nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const std::string dir = m_tmp / ("in" + std::to_string(nCase++));
        const std::string path = dir + "/gone.sh";
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        q8::UniqueFd held(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(held);
        ASSERT_EQ(14, ::write(held.get(), "infected bytes", 14));
        ASSERT_EQ(0, ::fchown(held.get(), kHer, c.nFileGid));
        // Held for reading only: a file anyone holds writable is not copied.
        held.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held);
        ASSERT_EQ(0, ::unlink(path.c_str()));
        ASSERT_EQ(0, c.bGone ? ::rmdir(dir.c_str()) : ::chown(dir.c_str(), c.nDirUid, c.nDirGid));
        if (!c.bGone) {
            ASSERT_EQ(0, ::chmod(dir.c_str(), c.nDirMode));
        }
        struct stat st {};
        ASSERT_EQ(0, ::fstat(held.get(), &st));
        std::string body = SetBody(1, "EICAR-Test-File", path);
        const uint64_t ids[2] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        body.append(reinterpret_cast<const char*>(ids), sizeof ids);
        const int32_t nFd = held.get();
        body.append(reinterpret_cast<const char*>(&nFd), sizeof nFd);
        EXPECT_EQ(c.nResult, Send<CMsgFileMonSetQuarantine>(150, body, -1, root).nResult);
        if (c.nResult == 0) ++nCopies;
        EXPECT_EQ(nCopies, FilesIn(m_quarDir));
    }
}

TEST_F(QuarantineMsgTest, CopyRequestWithoutAQuarantineFolderFails) {
    // A missing folder and its parents are made; a file in the folder's place
    // cannot be, and the copy is refused, so the monitor keeps its file.
    ASSERT_EQ(0, Db().update_INFO_quarantine_path((m_tmp / "missing/parent").c_str()));
    const std::string src = Source("bad.com", "x");
    EXPECT_EQ(0, Send<CMsgFileMonSetQuarantine>(150, SetBody(1, "EICAR-Test-File", src)).nResult);
    EXPECT_EQ(1u, FilesIn(m_tmp / "missing/parent"));
    ASSERT_EQ(1u, FlushRows().size());

    q8test::WriteFile(m_tmp / "plainfile", "not a folder");
    ASSERT_EQ(0, Db().update_INFO_quarantine_path((m_tmp / "plainfile").c_str()));
    EXPECT_EQ(-1, Send<CMsgFileMonSetQuarantine>(150, SetBody(1, "EICAR-Test-File", src)).nResult);
    EXPECT_EQ(1u, FlushRows().size());
    EXPECT_EQ("x", ReadFile(src));
}

TEST_F(QuarantineMsgTest, RestoreBringsTheFileBackAndDropsRowAndCopy) {
    const std::string src = Source("bad.com", "infected bytes", 0640);
    const int nRow = Quarantine(src);
    ASSERT_GT(nRow, 0);
    ASSERT_EQ(0, ::unlink(src.c_str()));

    const SReply r = Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0));
    EXPECT_EQ(0, r.nResult);
    EXPECT_EQ(m_srcDir + "|bad.com", r.strText);
    EXPECT_EQ(static_cast<int>(4 + r.strText.size()), r.nSize);
    EXPECT_EQ("infected bytes", ReadFile(src));
    struct stat st {};
    ASSERT_EQ(0, ::stat(src.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(0u, FilesIn(m_quarDir));
    EXPECT_TRUE(FlushRows().empty());
    // The row is gone: a second restore cannot read it.
    EXPECT_EQ(1, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0)).nResult);
}

TEST_F(QuarantineMsgTest, RestoreOntoAnExistingFileNeedsOverwrite) {
    const std::string src = Source("bad.com", "infected bytes");
    const int nRow = Quarantine(src);
    q8test::WriteFile(src, "newer file");

    EXPECT_EQ(4, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0)).nResult);
    EXPECT_EQ("newer file", ReadFile(src));
    EXPECT_EQ(1u, FlushRows().size());
    EXPECT_EQ(1u, FilesIn(m_quarDir));

    EXPECT_EQ(0, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 1)).nResult);
    EXPECT_EQ("infected bytes", ReadFile(src));
    EXPECT_TRUE(FlushRows().empty());
}

TEST_F(QuarantineMsgTest, RestoreIntoAnotherFolder) {
    const std::string src = Source("bad.com", "infected bytes");
    const std::string other = m_tmp / "other";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
    struct Case {
        const char* szWhat;
        std::string strBody;
        int nSize;  // -1: the whole body
        int nResult;
        std::string strText;
    };
    const int nRow = Quarantine(src);
    const Case cases[] = {
        {"no folder text", RestoreBody(nRow, 0, 1), -1, 3, ""},
        {"missing folder", RestoreBody(nRow, 0, 1, other + "/none"), -1, 3, ""},
        // The text ends at the received size, not at a NUL the client never sent.
        {"folder text up to the received size", RestoreBody(nRow, 0, 1, other + "/none"),
         static_cast<int>(12 + other.size()), 0, other + "|bad.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const SReply r = Send<CMsgQuarantineRestore>(81, c.strBody, c.nSize);
        EXPECT_EQ(c.nResult, r.nResult);
        EXPECT_EQ(c.strText, r.strText);
    }
    EXPECT_EQ("infected bytes", ReadFile(other + "/bad.com"));
    EXPECT_EQ(0u, FilesIn(m_quarDir));
}

// A name that is not UTF-8 comes back byte for byte, into the folder its own
// bytes name: never into the folder its converted name would reach (which
// another user may have made).
TEST_F(QuarantineMsgTest, ANameComesBackWithItsOwnBytes) {
    const std::string folder = m_srcDir + "/r\xe9";
    const std::string twin = m_srcDir + "/r\xc3\xa9";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(twin.c_str(), 0777));
    const std::string name = "m\xff\xfe\x80.com";
    q8test::WriteFile(folder + "/" + name, "infected bytes");
    const int nRow = Quarantine(folder + "/" + name);
    ASSERT_EQ(0, ::unlink((folder + "/" + name).c_str()));
    const SReply r = Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0));
    EXPECT_EQ(0, r.nResult);
    EXPECT_EQ("infected bytes", ReadFile(folder + "/" + name));
    EXPECT_EQ(1u, FilesIn(folder));
    EXPECT_EQ(0u, FilesIn(twin));
    // The reply names it as people read it.
    const auto rows = RawDb(m_path).Rows("SELECT COUNT(*) FROM quarantine");
    EXPECT_EQ((std::vector<std::string>{"0"}), rows);
    EXPECT_NE(std::string::npos, r.strText.find('|'));

    // Into another folder: under its own bytes too.
    const std::string other = m_tmp / "other";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0755));
    const int nRow2 = Quarantine(folder + "/" + name);
    EXPECT_EQ(0, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow2, 0, 1, other)).nResult);
    EXPECT_EQ("infected bytes", ReadFile(other + "/" + name));
}

// Rows of an older version keep only the text of the path: one that was the
// path's own bytes (UTF-8) still restores; one converted is refused, its copy
// and row kept.
TEST_F(QuarantineMsgTest, OlderRowsRestoreOnlyByTheirOwnBytes) {
    const std::string src = Source("bad.com", "infected bytes");
    const int nRow = Quarantine(src);
    ASSERT_EQ(0, ::unlink(src.c_str()));
    RawDb raw(m_path);
    raw.Exec("UPDATE quarantine SET source_path = NULL, encode = 'euc-kr' WHERE no = " + std::to_string(nRow));
    EXPECT_EQ(5, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0)).nResult);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(1u, FilesIn(m_quarDir));
    EXPECT_EQ("1", raw.One("SELECT COUNT(*) FROM quarantine"));
    raw.Exec("UPDATE quarantine SET encode = 'utf-8' WHERE no = " + std::to_string(nRow));
    EXPECT_EQ(0, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0)).nResult);
    EXPECT_EQ("infected bytes", ReadFile(src));
}

// A copy cut short is not restored, and reported as a failed restore.
TEST_F(QuarantineMsgTest, ACutCopyIsNotRestored) {
    const std::string src = Source("bad.com", std::string(68, 'x'));
    const int nRow = Quarantine(src);
    ASSERT_EQ(0, ::unlink(src.c_str()));
    std::string copy;
    for (const auto& e : fs::directory_iterator(m_quarDir)) copy = e.path();
    ASSERT_EQ(0, ::truncate(copy.c_str(), 12 + 8));
    EXPECT_EQ(5, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0)).nResult);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(0u, FilesIn(m_srcDir));
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(1u, FlushRows().size());
}

TEST_F(QuarantineMsgTest, RestoreRefusals) {
    const std::string src = Source("bad.com", "infected bytes");
    const int nRow = Quarantine(src);
    RawDb raw(m_path);
    // Rows whose names would leave their folders (rows of an older version,
    // whose texts are the path's bytes).
    raw.Exec("INSERT INTO quarantine (no, file_name, file_path, backup_file, permission, encode) VALUES "
             "(100, 'x', '" + m_srcDir + "', '../q8md.db', 'rw-------', 'utf-8'), "
             "(101, '../escape', '" + m_srcDir + "', (SELECT backup_file FROM quarantine WHERE no = " +
             std::to_string(nRow) + "), 'rw-------', 'utf-8'), "
             "(102, 'x', '" + m_srcDir + "', 'ORG_missing', 'rw-------', 'utf-8'), "
             "(103, 'x', '" + (m_tmp / "gone") + "', (SELECT backup_file FROM quarantine WHERE no = " +
             std::to_string(nRow) + "), 'rw-------', 'utf-8')");
    struct Case {
        int nRow;
        int nResult;
    };
    const Case cases[] = {{999, 1}, {100, 2}, {101, 5}, {102, 2}, {103, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nRow);
        const SReply r = Send<CMsgQuarantineRestore>(81, RestoreBody(c.nRow, 1));
        EXPECT_EQ(c.nResult, r.nResult);
        EXPECT_EQ(4, r.nSize);
    }
    EXPECT_FALSE(fs::exists(m_tmp / "escape"));
    EXPECT_TRUE(fs::exists(m_path));
    EXPECT_EQ(1u, FilesIn(m_quarDir)) << "the copy stays after refusals";
    // A short body reads as row 0, which does not exist.
    EXPECT_EQ(1, Send<CMsgQuarantineRestore>(81, "", 0).nResult);
}

TEST_F(QuarantineMsgTest, RestoreNeverFollowsALinkAndKeepsOwnerAndMode) {
    const std::string outside = m_tmp / "outside.txt";
    q8test::WriteFile(outside, "outside file");
    const std::string src = Source("bad.com", "infected bytes", 0751);
    const bool bRoot = ::geteuid() == 0;
    if (bRoot) {
        ASSERT_EQ(0, ::chown(src.c_str(), 1234, 2345));
    }
    const int nRow = Quarantine(src);
    ASSERT_EQ(0, ::unlink(src.c_str()));
    ASSERT_EQ(0, ::symlink(outside.c_str(), src.c_str()));

    // Without overwrite the link counts as an existing file.
    EXPECT_EQ(4, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0)).nResult);
    // With overwrite the link itself is replaced; its target is never written.
    EXPECT_EQ(0, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 1)).nResult);
    EXPECT_EQ("outside file", ReadFile(outside));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(src.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0751u, st.st_mode & 07777);
    if (bRoot) {
        EXPECT_EQ(1234u, st.st_uid);
        EXPECT_EQ(2345u, st.st_gid);
    }
    EXPECT_EQ("infected bytes", ReadFile(src));
    EXPECT_EQ(1u, FilesIn(m_srcDir)) << "no temporary file is left";
}

TEST_F(QuarantineMsgTest, RestoreFolderMustBeAnAbsoluteFolderReachedWithoutUserLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another owner need root";
    const std::string src = Source("bad.com", "infected bytes");
    const int nRow = Quarantine(src);
    const std::string real = m_tmp / "real";
    ASSERT_EQ(0, ::mkdir(real.c_str(), 0755));
    // A link a user made, and one root made in a folder others may write.
    const std::string userLink = m_tmp / "userlink";
    ASSERT_EQ(0, ::symlink(real.c_str(), userLink.c_str()));
    ASSERT_EQ(0, ::lchown(userLink.c_str(), 65534, 65534));
    const std::string pub = m_tmp / "pub";
    ASSERT_EQ(0, ::mkdir(pub.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(pub.c_str(), 01777));
    ASSERT_EQ(0, ::symlink(real.c_str(), (pub + "/link").c_str()));
    const std::string file = m_tmp / "plain";
    q8test::WriteFile(file, "x");
    struct Case {
        const char* szWhat;
        std::string strDir;
    };
    const Case cases[] = {
        {"relative", "src"},
        {"a link a user owns", userLink},
        {"a link in a world-writable folder", pub + "/link"},
        {"a folder below a user's link", userLink + "/."},
        {"a file", file},
        {"missing", m_tmp / "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(3, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 1, 1, c.strDir)).nResult);
    }
    EXPECT_EQ(0u, FilesIn(real));
    EXPECT_EQ(1u, FilesIn(m_quarDir));
    // A link root made in a folder only root may write is followed.
    const std::string rootLink = m_tmp / "rootlink";
    ASSERT_EQ(0, ::symlink("real", rootLink.c_str()));
    const SReply r = Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0, 1, rootLink));
    EXPECT_EQ(0, r.nResult);
    EXPECT_EQ(rootLink + "|bad.com", r.strText);
    EXPECT_EQ("infected bytes", ReadFile(real + "/bad.com"));
}

// The recorded folder as a user can change it after the copy: a folder above
// it swapped for a link to another folder makes the restore fail with nothing
// written there; a folder reached through root's link (as /home ->
// /data/home) takes the file back.
TEST_F(QuarantineMsgTest, RestoreToTheRecordedFolderThroughLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another owner need root";
    const std::string victim = m_tmp / "victim";
    ASSERT_EQ(0, ::mkdir(victim.c_str(), 0755));
    const std::string home = m_tmp / "home";
    ASSERT_EQ(0, ::mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, ::chown(home.c_str(), 65534, 65534));
    fs::create_directories(home + "/x");
    ASSERT_EQ(0, ::chown((home + "/x").c_str(), 65534, 65534));
    q8test::WriteFile(home + "/x/profile", "infected bytes");
    const int nRow = Quarantine(home + "/x/profile");
    ASSERT_GT(nRow, 0);
    // The user replaces the folder x by a link of their own to another folder.
    fs::rename(home + "/x", home + "/old");
    ASSERT_EQ(0, ::symlink(victim.c_str(), (home + "/x").c_str()));
    ASSERT_EQ(0, ::lchown((home + "/x").c_str(), 65534, 65534));
    for (int nOverwrite : {0, 1}) {
        SCOPED_TRACE(nOverwrite);
        EXPECT_EQ(3, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, nOverwrite)).nResult);
    }
    EXPECT_EQ(0u, FilesIn(victim));
    EXPECT_EQ(1u, FilesIn(m_quarDir)) << "the copy stays";

    // The administrator's link in place of a folder: the file comes back
    // where the recorded path leads.
    const std::string data = m_tmp / "data";
    fs::create_directories(data + "/x");
    ASSERT_EQ(0, ::unlink((home + "/x").c_str()));
    ASSERT_EQ(0, ::symlink((data + "/x").c_str(), (home + "/x").c_str()));
    ASSERT_EQ(0, ::chown(home.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(home.c_str(), 0755));
    EXPECT_EQ(0, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0)).nResult);
    EXPECT_EQ("infected bytes", ReadFile(data + "/x/profile"));
    EXPECT_EQ(0u, FilesIn(victim));
}

// Root puts a file back for its owner only where nothing on the way is
// another user's to change: a folder made anew at the file's folder's name
// by someone else, a folder below another user's, one others may write
// without the sticky bit. Such a restore fails with copy and row kept;
// folders of root's or of the file's owner (sticky ones too) take it.
TEST_F(QuarantineMsgTest, RestoreOnlyWhereNobodyButRootAndTheOwnerCanMoveIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    constexpr uid_t kOwner = 1234, kOther = 65534;
    struct Case {
        const char* szWhat;
        uid_t nFileUid;
        uid_t nParentUid;  // of the folder above the file's folder
        uid_t nDirUid;     // of the file's folder, made anew after the copy
        mode_t nDirMode;
        int nResult;
    } cases[] = {
        {"the owner's own folder", kOwner, 0, kOwner, 0755, 0},
        {"root's folder", kOwner, 0, 0, 0755, 0},
        {"root's sticky folder open to all", kOwner, 0, 0, 01777, 0},
        {"root's file into root's folder", 0, 0, 0, 0755, 0},
        {"another user's folder at the name", kOwner, 0, kOther, 0755, 5},
        {"root's file into a user's folder", 0, 0, kOwner, 0755, 5},
        {"root's folder open to all, not sticky", kOwner, 0, 0, 0777, 5},
        {"root's folder open to its group", kOwner, 0, 0, 0775, 5},
        {"below another user's folder", kOwner, kOther, 0, 0755, 5},
        {"the owner's folder, sticky, open to all", kOwner, 0, kOwner, 01777, 0},
    };
    int nCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const std::string parent = m_tmp / ("p" + std::to_string(nCase++));
        const std::string dir = parent + "/d";
        fs::create_directories(dir);
        q8test::WriteFile(dir + "/f.com", "infected bytes");
        ASSERT_EQ(0, ::chown((dir + "/f.com").c_str(), c.nFileUid, c.nFileUid));
        const int nRow = Quarantine(dir + "/f.com");
        ASSERT_GT(nRow, 0);
        fs::remove_all(dir);
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        ASSERT_EQ(0, ::chown(dir.c_str(), c.nDirUid, c.nDirUid));
        ASSERT_EQ(0, ::chmod(dir.c_str(), c.nDirMode));
        ASSERT_EQ(0, ::chown(parent.c_str(), c.nParentUid, c.nParentUid));
        const size_t nCopies = FilesIn(m_quarDir);
        EXPECT_EQ(c.nResult, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 0)).nResult);
        if (c.nResult == 0) {
            EXPECT_EQ("infected bytes", ReadFile(dir + "/f.com"));
            EXPECT_EQ(nCopies - 1, FilesIn(m_quarDir));
        } else {
            EXPECT_EQ(0u, FilesIn(dir));
            EXPECT_EQ(nCopies, FilesIn(m_quarDir));
            EXPECT_EQ(1u, RawDb(m_path).Rows("SELECT no FROM quarantine WHERE no = " + std::to_string(nRow)).size());
        }
    }
    // With overwrite, another user's entry at the name (in a sticky folder,
    // where she may have one) stays; the owner's is replaced.
    const std::string pub = m_tmp / "pub";
    ASSERT_EQ(0, ::mkdir(pub.c_str(), 01777));
    ASSERT_EQ(0, ::chmod(pub.c_str(), 01777));
    q8test::WriteFile(pub + "/f.com", "infected bytes");
    ASSERT_EQ(0, ::chown((pub + "/f.com").c_str(), kOwner, kOwner));
    const int nRow = Quarantine(pub + "/f.com");
    q8test::WriteFile(pub + "/f.com", "hers");
    ASSERT_EQ(0, ::chown((pub + "/f.com").c_str(), kOther, kOther));
    EXPECT_EQ(5, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 1)).nResult);
    EXPECT_EQ("hers", ReadFile(pub + "/f.com"));
    ASSERT_EQ(0, ::chown((pub + "/f.com").c_str(), kOwner, kOwner));
    EXPECT_EQ(0, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 1)).nResult);
    EXPECT_EQ("infected bytes", ReadFile(pub + "/f.com"));
}

TEST_F(QuarantineMsgTest, FailedOverwriteKeepsTheExistingFile) {
    const std::string src = Source("bad.com", "infected bytes");
    const int nRow = Quarantine(src);
    q8test::WriteFile(src, "newer file");
    // A damaged copy: too short for its header, so restoring it fails.
    std::string copy;
    for (const auto& e : fs::directory_iterator(m_quarDir)) copy = e.path();
    q8test::WriteFile(copy, "Q8B");
    EXPECT_EQ(5, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow, 1)).nResult);
    EXPECT_EQ("newer file", ReadFile(src));
    EXPECT_EQ(1u, FilesIn(m_srcDir)) << "no temporary file is left";
    EXPECT_EQ(1u, FlushRows().size()) << "the row stays";

    // A folder in the file's place is never replaced.
    ASSERT_EQ(0, ::unlink(src.c_str()));
    ASSERT_EQ(0, ::mkdir(src.c_str(), 0755));
    const int nRow2 = Quarantine(Source("other.com", "x"));
    RawDb(m_path).Exec("UPDATE quarantine SET file_name = 'bad.com', source_path = CAST('" + src +
                       "' AS BLOB) WHERE no = " + std::to_string(nRow2));
    EXPECT_EQ(5, Send<CMsgQuarantineRestore>(81, RestoreBody(nRow2, 1)).nResult);
    EXPECT_TRUE(fs::is_directory(src));
}

}  // namespace
