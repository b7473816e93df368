/*
 * Writes the program's diagnostic trace as one enciphered, size-limited log file and reads such
 * files back. WriteRecord is the single path for every text: it echoes to standard output when
 * console references are held, opens or rotates the file lazily under m_lock, and appends each
 * record as whole 64-byte cipher chunks with one write. OpenFile picks the first name this user
 * owns, reuses the key of a valid header or writes a fresh header with a new random key, and sets
 * m_nSize to -1 on failure, which switches tracing off. The header key is itself scrambled, so the
 * decode functions at the end rebuild it the same way to turn chunks back into lines.
 */
#include "report/base/trace.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "common/fixed_name.h"
#include "common/io.h"
#include "report/base/crypto.h"
#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/lock.h"
#include "report/base/memory.h"
#include "report/base/path.h"
#include "report/base/text.h"

const char kXelTraceDefaultFolder[] = "/tmp/xel";

namespace {

// Header bytes 0 to 9; CreateHeader writes it and HeaderValid compares it.
constexpr char kMagic[10] = {'Q', 'K', 'L', 'F', 'I', 'L', 'E', '1', '.', '0'};
// Header bytes 12 to 27, compared byte for byte by HeaderValid.
constexpr uint8_t kCheckValue[16] = {0x51, 0x38, 0x2d, 0x58, 0x45, 0x4c, 0x2d, 0x54,
                                     0x52, 0x41, 0x43, 0x45, 0x2d, 0x76, 0x30, 0x31};
constexpr uint8_t kFormatByte = 0x5A;
// Stored little-endian at header bytes 29 and 30.
constexpr uint16_t kFormatWord = 0x0107;
// The 32-byte record key sits scrambled at header bytes 35 to 66, inside the 128-byte header.
constexpr int kKeyOffset = 35;
constexpr int kRecordKeySize = 32;
// Room for the time, pid and thread-id prefix that Encipher formats first.
constexpr int kPrefixRoom = 64;
constexpr int64_t kMessageRoom = 2046;  // prefix and message; CR LF and NUL follow
constexpr size_t kPathRoom = 4096;

// Added to the round sum once per round, with unsigned wraparound.
constexpr uint32_t kRoundConstant = 0x9E3779B9;
// Descrambling starts its sum at kRoundConstant times this count, so both directions must use the
// same value.
constexpr int kRounds = 31;
// Used whenever XelScramble or XelDescramble gets a null key, including when HeaderKey rebuilds
// the header key.
constexpr uint32_t kDefaultKey[4] = {0x7b1d2c4e, 0x93a5f061, 0x2e8c47d3, 0xc4f0b8a7};
// Scrambled form of the header key; descrambled with the default key at run time.
constexpr uint8_t kHeaderKeyMaterial[16] = {0x3a, 0x91, 0x5c, 0x07, 0xe2, 0x48, 0xbf, 0x16,
                                            0x6d, 0xc3, 0x20, 0x9e, 0x54, 0xfa, 0x81, 0x2b};

// Round function shared by the scrambler and descrambler; the shifts lose bits, but each round
// only adds its result, so subtracting it undoes the round.
uint32_t Mix(uint32_t x) { return ((x << 4) ^ (x >> 5)) + x; }

// Little-endian: bytes 01 02 03 04 load as 0x04030201, so the scrambled bytes do not depend on the
// host's byte order.
uint32_t Load32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
void Store32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Rebuilds the header key on each call by descrambling a copy of the material with the default
// key; writer and readers must rebuild it alike or existing files become unreadable.
void HeaderKey(uint32_t key[4]) {
    uint8_t material[16];
    memcpy(material, kHeaderKeyMaterial, sizeof(material));
    XelDescramble(material, sizeof(material), nullptr);
    for (int i = 0; i < 4; ++i) key[i] = Load32(material + 4 * i);
}

// Checks bytes 0 to 30 only; byte 10, byte 31 and the key bytes are not checked, so a damaged key
// still passes and only shows up as bad pad bytes when decoding.
bool HeaderValid(const uint8_t* h) {
    uint16_t word = static_cast<uint16_t>(h[29] | (h[30] << 8));
    return memcmp(h, kMagic, sizeof(kMagic)) == 0 && memcmp(h + 12, kCheckValue, sizeof(kCheckValue)) == 0 &&
           h[28] == kFormatByte && word == kFormatWord;
}

// Kernel thread id via a raw syscall, so records from different threads of one process can be told
// apart.
long ThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

}  // namespace

// Each 8-byte block is enciphered in place as two 32-bit halves; a length of 0 does nothing and
// returns true.
bool XelScramble(void* data, int64_t length, const uint32_t* key) {
    if (data == nullptr || length < 0 || length % 8 != 0) return false;
    const uint32_t* k = key != nullptr ? key : kDefaultKey;
    auto* p = static_cast<uint8_t*>(data);
    // Blocks are independent, so equal 8-byte inputs give equal outputs.
    for (int64_t off = 0; off < length; off += 8) {
        uint32_t l = Load32(p + off);
        uint32_t r = Load32(p + off + 4);
        uint32_t s = 0;
        for (int i = 0; i < kRounds; ++i) {
            l += Mix(r) ^ (s + k[s & 3]);
            s += kRoundConstant;
            r += Mix(l) ^ (s + k[(s >> 13) & 3]);
        }
        Store32(p + off, l);
        Store32(p + off + 4, r);
    }
    return true;
}

// Exact inverse of XelScramble under the same key: it walks the rounds backward and subtracts what
// each one added.
bool XelDescramble(void* data, int64_t length, const uint32_t* key) {
    if (data == nullptr || length < 0 || length % 8 != 0) return false;
    const uint32_t* k = key != nullptr ? key : kDefaultKey;
    auto* p = static_cast<uint8_t*>(data);
    for (int64_t off = 0; off < length; off += 8) {
        uint32_t l = Load32(p + off);
        uint32_t r = Load32(p + off + 4);
        // The sum the scrambler holds after its last round (mod 2^32); each round then steps it
        // back before undoing the left half.
        uint32_t s = kRoundConstant * kRounds;
        for (int i = 0; i < kRounds; ++i) {
            r -= Mix(l) ^ (s + k[(s >> 13) & 3]);
            s -= kRoundConstant;
            l -= Mix(r) ^ (s + k[s & 3]);
        }
        Store32(p + off, l);
        Store32(p + off + 4, r);
    }
    return true;
}

// All file state below is guarded by m_lock; m_nSize is also read before the lock
// (tracing off), and the echo count and limit are changed without it.
class CXelTraceImpl : public CXelObject {
public:
    // Console echo reference count, raised and lowered by CXelTraceConsole; any value of 1 or more
    // echoes.
    std::atomic<int> m_nEcho{0};
    // 1 means the base name; OpenFile raises it past files it may not use, up to
    // kXelTraceMaxNameNumber, and Close resets it to 1.
    int m_nNameNumber = 1;
    int m_fd = -1;
    // Bytes in the open file including the header; -1 means tracing is off, and WriteRecord checks
    // that before taking the lock.
    std::atomic<int64_t> m_nSize{0};
    std::atomic<int64_t> m_nLimit{kXelTraceDefaultLimit};
    // Written once by PrepareDefaultFolder and traced, then emptied, by the next WriteRecord.
    std::string m_strFreed;  // what was moved out of the default folder's way, for the next record
    char m_szPath[kPathRoom] = {};
    mutable CXelCriticalSection m_lock;
    CXelString8Array m_stack;
    uint8_t m_key[kRecordKeySize] = {};
    CXelCipherCtx m_cipher;

    // An empty m_szPath stands for the default file in the default folder.
    CXelString8 BasePath() const {
        if (m_szPath[0] != '\0') return CXelString8(m_szPath);
        CXelString8 p(kXelTraceDefaultFolder);
        p.AppendPath("xel.log");
        return p;
    }

    // Number 1 gives the base name, or the ".bk" suffix for a backup; number 3 gives suffix "3",
    // or "3.bk" for its backup.
    CXelString8 NameFor(int number, bool backup) const {
        CXelString8 base = BasePath();
        char suffix[16] = "";
        if (backup) {
            if (number <= 1) {
                StrCopy(suffix, sizeof(suffix), ".bk");
            } else {
                XelFormat(suffix, sizeof(suffix), "%d.bk", number);
            }
        } else if (number >= 2) {
            XelFormat(suffix, sizeof(suffix), "%d", number);
        }
        char out[kPathRoom + 16];
        MakeFileNameWithSuffix(out, sizeof(out), base.c_str(), suffix);
        return CXelString8(out);
    }

    // Also resets the name number and size, so callers that need the number again must read it
    // first, as Backup and OpenFile do.
    void Close() {
        if (m_fd >= 0) {
            (void)close(m_fd);  // every record was written with its own write call
            m_fd = -1;
        }
        m_nNameNumber = 1;
        m_nSize = 0;
    }

    // The default folder is shared by every user like /tmp, so one we create gets
    // the sticky bit; but it must be a real folder (never a link) of root's or of
    // this process's user: in another user's folder the trace could be renamed,
    // replaced or read by them. Root moves another user's entry at the name aside
    // (an empty folder is removed) and says so in the trace; any other process
    // writes no trace there.
    bool PrepareDefaultFolder() {
        // Accepts only a directory owned by root or the effective user; lstat is used, so a
        // symbolic link is never followed and never accepted.
        const auto usable = [](const struct stat& st) {
            return S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
        };
        struct stat st {};
        if (lstat(kXelTraceDefaultFolder, &st) == 0) {
            if (usable(st)) return true;
            if (geteuid() != 0) return false;
        } else if (errno != ENOENT) {
            return false;
        }
        // Only root clears the name; a non-root process gets here only when nothing exists at the
        // name.
        if (geteuid() == 0) {
            const q8::SFreedName freed = q8::FreeFixedName(kXelTraceDefaultFolder, {S_IFDIR, true});
            if (freed.eResult == q8::EFreeName::kFailed) return false;
            m_strFreed = q8::DescribeFreedName(kXelTraceDefaultFolder, freed);
        }
        // Created with mode 0700 first; chmod, which the umask does not affect, then sets the
        // shared mode with the sticky bit.
        if (mkdir(kXelTraceDefaultFolder, 0700) != 0) {
            // Made meanwhile: used only if it is one we may use.
            return errno == EEXIST && lstat(kXelTraceDefaultFolder, &st) == 0 && usable(st);
        }
        return chmod(kXelTraceDefaultFolder, 01777) == 0;
    }

    // Names are taken before Close, because Close resets the name number to 1; any older backup is
    // removed before the rename.
    bool Backup() {
        CXelString8 current = NameFor(m_nNameNumber, false);
        CXelString8 backup = NameFor(m_nNameNumber, true);
        Close();
        if (unlink(backup.c_str()) != 0 && errno != ENOENT) return false;
        return rename(current.c_str(), backup.c_str()) == 0;
    }

    // New random record key for each new file; the header keeps it scrambled so OpenFile can keep
    // appending under the same key later.
    bool CreateHeader() {
        if (RAND_bytes(m_key, sizeof(m_key)) != 1) return false;
        uint8_t h[kXelTraceHeaderSize] = {};
        memcpy(h, kMagic, sizeof(kMagic));
        h[10] = 1;
        memcpy(h + 12, kCheckValue, sizeof(kCheckValue));
        h[28] = kFormatByte;
        h[29] = static_cast<uint8_t>(kFormatWord & 0xFF);
        h[30] = static_cast<uint8_t>(kFormatWord >> 8);
        h[31] = 1;
        uint32_t headerKey[4];
        HeaderKey(headerKey);
        memcpy(h + kKeyOffset, m_key, sizeof(m_key));
        XelScramble(h + kKeyOffset, kRecordKeySize, headerKey);
        if (q8::WriteAll(m_fd, h, sizeof(h)) != 0) return false;
        m_nSize = kXelTraceHeaderSize;
        return true;
    }

    // On success m_fd is open for appending and m_nSize is the file's length; on failure m_nSize
    // stays -1, so later records return at once.
    bool OpenFile() {
        // Marks tracing off until one of the success paths below sets the real size.
        m_nSize = -1;
        if (m_szPath[0] == '\0' && !PrepareDefaultFolder()) return false;
        for (;;) {
            CXelString8 name = NameFor(m_nNameNumber, false);
            int fd = open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            bool foreign = false;
            if (fd < 0) {
                // Someone else's file, or a link planted in its place: take the next name.
                if (errno != EACCES && errno != ELOOP && errno != EPERM) return false;
                foreign = true;
            } else {
                struct stat st {};
                if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
                    (void)close(fd);  // never used
                    foreign = true;
                }
            }
            // Another owner's file or a non-regular file is never written; the search gives up
            // after kXelTraceMaxNameNumber.
            if (foreign) {
                if (m_nNameNumber >= kXelTraceMaxNameNumber) return false;
                ++m_nNameNumber;
                continue;
            }
            m_fd = fd;
            break;
        }
        uint8_t h[kXelTraceHeaderSize];
        // Reads from offset 0; O_APPEND still makes every later write land at the end.
        ssize_t got = q8::ReadAll(m_fd, h, sizeof(h));
        if (got < 0) {
            Close();
            m_nSize = -1;
            return false;
        }
        // A valid header means an existing trace: its key is recovered and records are appended
        // after its current end.
        if (got == static_cast<ssize_t>(sizeof(h)) && HeaderValid(h)) {
            off_t end = lseek(m_fd, 0, SEEK_END);
            if (end < 0) {
                Close();
                m_nSize = -1;
                return false;
            }
            uint32_t headerKey[4];
            HeaderKey(headerKey);
            memcpy(m_key, h + kKeyOffset, sizeof(m_key));
            XelDescramble(m_key, sizeof(m_key), headerKey);
            m_nSize = end;
            return true;
        }
        // A short or unrecognized file is moved to its backup name and a new file is created; an
        // empty file (got of 0) just gets a header.
        if (got != 0) {
            // Saved because Backup calls Close, which resets the name number to 1.
            int number = m_nNameNumber;
            if (!Backup()) {
                m_nSize = -1;
                return false;
            }
            m_nNameNumber = number;
            CXelString8 name = NameFor(m_nNameNumber, false);
            // O_EXCL fails rather than reuse anything that appeared at the name after the rename.
            m_fd = open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (m_fd < 0) {
                m_nSize = -1;
                return false;
            }
        }
        if (!CreateHeader()) {
            Close();
            m_nSize = -1;
            return false;
        }
        return true;
    }

    // Fills `out` with the enciphered chunks of one record; returns its byte count.
    int64_t Encipher(const char* text, uint8_t* out) {
        // Zeroed, so the bytes after CR LF are NUL and fill the last chunk; 2048 + 63 covers the
        // whole last chunk read by the memcpy below.
        char record[kXelTraceRecordMax + kXelTracePayload] = {};
        time_t now = time(nullptr);
        struct tm tm {};
        (void)localtime_r(&now, &tm);  // a zeroed time is still a usable prefix
        // The month is one hex digit (1 to c); the pid and thread id are hex too.
        int64_t n = XelFormat(record, kPrefixRoom, "%d%x%02d%02d%02d%02d %x %lx ", (tm.tm_year + 1900) % 100,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<unsigned>(getpid()), ThreadId());
        n += StrNCopy(record + n, kMessageRoom - n + 1, text, kMessageRoom - n);
        record[n++] = '\r';
        record[n++] = '\n';
        // Rounded up to whole 63-byte pieces: a full 2048-byte record gives 33 chunks, 2112 bytes
        // on disk.
        int64_t chunks = (n + kXelTracePayload - 1) / kXelTracePayload;
        // Set up again for each record with the file's key; padding is off because every chunk is
        // exactly 64 bytes, four AES blocks.
        if (m_cipher.EncryptInit(XEL_CIPHER_AES256_ECB, m_key, nullptr) != 1 || m_cipher.SetPadding(false) != 1) {
            return -1;
        }
        for (int64_t i = 0; i < chunks; ++i) {
            uint8_t block[kXelTraceChunk];
            memcpy(block, record + i * kXelTracePayload, kXelTracePayload);
            // The pad byte that XelTraceDecodeFile checks to tell a correctly deciphered chunk.
            block[kXelTracePayload] = 1;
            int len = 0;
            if (m_cipher.EncryptUpdate(out + i * kXelTraceChunk, &len, block, kXelTraceChunk) != 1 ||
                len != kXelTraceChunk) {
                return -1;
            }
        }
        return chunks * kXelTraceChunk;
    }
};

// The constructor is private, so GetInstance is the only way to get an instance.
CXelTrace::CXelTrace() : m_pImpl(new CXelTraceImpl()) {
    if (!m_pImpl->m_cipher.Create()) {
        m_pImpl->m_nSize = -1;  // no cipher: no trace
    }
}

CXelTrace& CXelTrace::GetInstance() {
    // Never destroyed: destructors of other static objects may still trace at exit.
    static CXelTrace* trace = new CXelTrace();
    return *trace;
}

// Records go first to the console echo, then to the file; a null text is traced as an empty
// record.
void CXelTrace::WriteRecord(const char* text) {
    CXelTraceImpl& m = *m_pImpl;
    // Checked without the lock, so once tracing is off no caller waits on m_lock.
    if (m.m_nSize.load() == -1) return;
    CXelCriticalSectionLock lock(&m.m_lock);
    if (text == nullptr) text = "";
    if (m.m_nEcho.load() >= 1) {
        fputs(text, stdout);
        fputc('\n', stdout);
        (void)fflush(stdout);  // the console echo is best effort
    }
    if (m.m_fd < 0 && !m.OpenFile()) return;
    // Rotation: Backup renames the current file to its backup name and OpenFile starts again from
    // name number 1 with a new header.
    if (m.m_nSize.load() >= m.m_nLimit.load()) {
        if (!m.Backup() || !m.OpenFile()) return;
    }
    const auto append = [&m](const char* record) {
        // 34 chunks of room; the longest record needs 33.
        uint8_t out[(kXelTraceRecordMax / kXelTracePayload + 2) * kXelTraceChunk];
        int64_t n = m.Encipher(record, out);
        if (n <= 0) return;
        // One write per record: with O_APPEND, records of several processes never mix.
        if (q8::WriteAll(m.m_fd, out, static_cast<size_t>(n)) == 0) {
            m.m_nSize += n;
        }
    };
    // A note about a moved-aside folder goes out once, as its own record, before the caller's
    // text.
    if (!m.m_strFreed.empty()) {
        const std::string freed = std::exchange(m.m_strFreed, std::string());
        append(freed.c_str());
    }
    append(text);
}

// Texts longer than kXelTraceRecordMax are cut by the formatter, and Encipher's limit shortens
// them further.
void CXelTrace::PrintV(const char* format, va_list args) {
    char text[kXelTraceRecordMax];
    XelVFormat(text, sizeof(text), format, args);
    WriteRecord(text);
}

void CXelTrace::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PrintV(format, args);
    va_end(args);
}

// Not under m_lock; the atomic counter keeps concurrent changes from being lost.
void CXelTrace::AddConsoleRef(bool on) { m_pImpl->m_nEcho += on ? 1 : -1; }

void CXelTrace::SetSizeLimit(int64_t bytes) { m_pImpl->m_nLimit = bytes; }

// Closes the current file so the next record opens the new path; an empty path selects the default
// folder again.
void CXelTrace::SetPath(const char* path) {
    CXelCriticalSectionLock lock(&m_pImpl->m_lock);
    m_pImpl->Close();
    StrCopy(m_pImpl->m_szPath, sizeof(m_pImpl->m_szPath), path);
}

// Pushes the current path, possibly empty for the default, so Restore can return to it; SetPath
// takes m_lock again while it is held here.
void CXelTrace::Redirect(const char* path) {
    CXelCriticalSectionLock lock(&m_pImpl->m_lock);
    m_pImpl->m_stack.Add(m_pImpl->m_szPath);
    SetPath(path);
}

// Does nothing when no Redirect is outstanding; otherwise pops one level, so redirections nest.
void CXelTrace::Restore() {
    CXelCriticalSectionLock lock(&m_pImpl->m_lock);
    int32_t n = m_pImpl->m_stack.GetCount();
    if (n == 0) return;
    CXelString8 previous = m_pImpl->m_stack[n - 1];
    m_pImpl->m_stack.RemoveAt(n - 1);
    SetPath(previous.c_str());
}

bool CXelTrace::IsOn() const { return m_pImpl->m_nSize.load() != -1; }

// Empty while no file is open, for example after SetPath or before the first record.
CXelString8 CXelTrace::GetCurrentFile() const {
    CXelCriticalSectionLock lock(&m_pImpl->m_lock);
    if (m_pImpl->m_fd < 0) return CXelString8();
    return m_pImpl->NameFor(m_pImpl->m_nNameNumber, false);
}

void XelTrace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    CXelTrace::GetInstance().PrintV(format, args);
    va_end(args);
}

void XelTraceText(const char* text) { CXelTrace::GetInstance().WriteRecord(text); }

// Writes the text followed directly by the formatted error, with no separator.
void XelTraceError(const char* text, const XelErrorInfo* error) {
    char err[kXelErrorTextSize] = "";
    if (error != nullptr) error->Format(err, sizeof(err));
    XelTrace("%s%s", text == nullptr ? "" : text, err);
}

// ---- scoped helpers ----

CXelTraceObject::CXelTraceObject(const char* name) { StrCopy(m_szName, sizeof(m_szName), name); }

// Records read "name.text"; the name is cut to fit kNameRoom.
void CXelTraceObject::Trace(const char* text) const { XelTrace("%s.%s", m_szName, text == nullptr ? "" : text); }

void CXelTraceObject::TraceFormat(const char* format, ...) const {
    char text[kXelErrorTextSize];
    va_list args;
    va_start(args, format);
    XelVFormat(text, sizeof(text), format, args);
    va_end(args);
    Trace(text);
}

void CXelTraceObject::TraceValue(const char* key, const char* text) const {
    XelTrace("%s.%s=%s", m_szName, key == nullptr ? "" : key, text == nullptr ? "" : text);
}

// %#x prints 0 without the 0x prefix.
void CXelTraceObject::TraceHex(const char* key, uint32_t value) const {
    XelTrace("%s.%s=%#x", m_szName, key == nullptr ? "" : key, value);
}

void CXelTraceObject::TraceHex64(const char* key, uint64_t value) const {
    XelTrace("%s.%s=%#lx", m_szName, key == nullptr ? "" : key, static_cast<unsigned long>(value));
}

void CXelTraceObject::TraceError(const XelErrorInfo* error) const {
    char err[kXelErrorTextSize] = "";
    if (error != nullptr) error->Format(err, sizeof(err));
    XelTrace("%s.ex=%s", m_szName, err);
}

// Pairs with the destructor's "end" record, so one object brackets a scope in the trace.
CXelTraceFunc::CXelTraceFunc(const char* name) : CXelTraceObject(name) { Trace("begin"); }

// Logs "name(arguments)" instead of "begin"; the destructor still logs "end".
CXelTraceFunc::CXelTraceFunc(const char* name, const char* format, ...) : CXelTraceObject(name) {
    char text[kXelErrorTextSize];
    va_list args;
    va_start(args, format);
    XelVFormat(text, sizeof(text), format, args);
    va_end(args);
    XelTrace("%s(%s)", GetTraceName(), text);
}

CXelTraceFunc::~CXelTraceFunc() { Trace("end"); }

CXelTraceRedirection::CXelTraceRedirection(const char* path) : m_bActive(true) {
    CXelTrace::GetInstance().Redirect(path);
}

CXelTraceRedirection::~CXelTraceRedirection() { End(); }

// Restores only once, so calling End early and then destroying the object pops a single level.
void CXelTraceRedirection::End() {
    if (m_bActive) {
        m_bActive = false;
        CXelTrace::GetInstance().Restore();
    }
}

// ---- reading a trace file back ----

namespace {
constexpr uint32_t kSubNotTrace = 1;
constexpr uint32_t kSubCipher = 2;
constexpr uint32_t kSubPad = 3;
}  // namespace

// Returns the deciphered chunks with the header stripped; a bad header or a cipher failure is
// reported through SetOrThrow with its own sub-code.
bool XelTraceDecodeChunks(const char* path, CXelMemory& chunks, XelErrorInfo* error) {
    chunks.RemoveAll();
    CXelMemory data;
    CXelFile file(error);
    if (!file.ReadAll(data, path, 0)) return false;
    const uint8_t* p = data.GetData();
    uint64_t size = data.GetSize();
    if (size < static_cast<uint64_t>(kXelTraceHeaderSize) || !HeaderValid(p)) {
        return SetOrThrow(error, XEL_E_PARSE, kSubNotTrace);
    }
    uint32_t headerKey[4];
    HeaderKey(headerKey);
    uint8_t key[kRecordKeySize];
    memcpy(key, p + kKeyOffset, sizeof(key));
    XelDescramble(key, sizeof(key), headerKey);
    CXelCipherCtx cipher;
    if (!cipher.Create() || cipher.DecryptInit(XEL_CIPHER_AES256_ECB, key, nullptr) != 1 ||
        cipher.SetPadding(false) != 1) {
        return SetOrThrow(error, XEL_E_PARSE, kSubCipher);
    }
    // For example, 128 + 3 * 64 + 10 bytes gives 3 chunks, and the last 10 bytes are ignored.
    uint64_t count = (size - kXelTraceHeaderSize) / kXelTraceChunk;  // a torn last chunk is left out
    uint8_t* out = chunks.SetSize(count * kXelTraceChunk);
    for (uint64_t i = 0; i < count; ++i) {
        int len = 0;
        if (cipher.DecryptUpdate(out + i * kXelTraceChunk, &len, p + kXelTraceHeaderSize + i * kXelTraceChunk,
                                 kXelTraceChunk) != 1 ||
            len != kXelTraceChunk) {
            return SetOrThrow(error, XEL_E_PARSE, kSubCipher);
        }
    }
    return true;
}

// Joins each chunk's text up to its first NUL, then splits the result at CR LF, so a record whose
// text itself held CR LF comes back as several lines.
bool XelTraceDecodeFile(const char* path, CXelString8Array& lines, XelErrorInfo* error) {
    lines.RemoveAll();
    CXelMemory chunks;
    if (!XelTraceDecodeChunks(path, chunks, error)) return false;
    CXelString8 text;
    for (uint64_t off = 0; off < chunks.GetSize(); off += kXelTraceChunk) {
        const uint8_t* plain = chunks.GetData() + off;
        // Any chunk with a pad byte other than 1 fails the whole file.
        if (plain[kXelTracePayload] != 1) {
            return SetOrThrow(error, XEL_E_PARSE, kSubPad);
        }
        // The NUL ends a record's last chunk; what follows it is fill.
        const void* nul = memchr(plain, 0, kXelTracePayload);
        int64_t take = nul == nullptr ? kXelTracePayload : static_cast<const uint8_t*>(nul) - plain;
        text.AppendBytes(reinterpret_cast<const char*>(plain), take);
    }
    // Trailing text with no CR LF, such as from a torn record, is still returned as a last line.
    const char* rest = text.c_str();
    const char* end = rest + text.GetLength();
    while (rest < end) {
        const char* crlf = strstr(rest, "\r\n");
        if (crlf == nullptr) {
            lines.Add(rest, end - rest);
            break;
        }
        lines.Add(rest, crlf - rest);
        rest = crlf + 2;
    }
    return true;
}
