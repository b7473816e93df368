/*
 * Writes and reads "XEL.MF" report containers. WriteContainer first writes a placeholder header.
 * Next come one or two RSA-sealed copies of the key text when a key is given, then the body (the
 * source either as is or AES-256-CBC encrypted in 4096-byte steps), then a SHA-256 digest of the
 * plain bytes; finally the header is rewritten with the sizes and offsets. ReadContainer checks
 * the header, gets the key from a key block with a private key or from the password, and streams
 * the body back out while checking the first bytes and the digest. Output goes through
 * CDestination and is committed only at the end. Guarded removes the destination on any failure
 * and wraps the error, and the public functions wrap that again.
 */
#include "report/collector/container.h"

#include <fcntl.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/safe_output.h"
#include "report/base/crypto.h"
#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/memory.h"
#include "report/base/path.h"
#include "report/base/text.h"
#include "report/base/trace.h"

const uint8_t kXelReportPublicKey1[kXelReportPublicKeyLength] = {
    0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xc8, 0xe1, 0x0b, 0x45, 0xeb, 0x5c, 0x6b,
    0xc3, 0xcf, 0xaa, 0x81, 0xdd, 0x44, 0x5a, 0x9e, 0x98, 0x99, 0x7c, 0xb6, 0x28, 0x46, 0x44, 0xc9,
    0x23, 0x0e, 0xe8, 0xb1, 0xb5, 0xa1, 0xda, 0xe2, 0xc4, 0xc5, 0x74, 0x4d, 0xdc, 0x02, 0x4a, 0x7b,
    0xb1, 0xb8, 0x40, 0xdd, 0xee, 0x6c, 0x76, 0xe9, 0x19, 0x0d, 0x9d, 0xeb, 0x41, 0xc9, 0xe1, 0x4b,
    0xe5, 0x4e, 0x1e, 0x7e, 0x0e, 0x37, 0x5c, 0xf3, 0xde, 0x86, 0x16, 0x86, 0x06, 0xbb, 0x92, 0x64,
    0x9c, 0x4b, 0x44, 0x1c, 0x82, 0x73, 0x0b, 0x6d, 0x75, 0x3d, 0x62, 0x36, 0xa0, 0xbe, 0x40, 0x54,
    0xd5, 0x6b, 0xd7, 0x76, 0x26, 0xbf, 0xb0, 0x29, 0xee, 0xad, 0x88, 0xa9, 0x19, 0xe8, 0x56, 0x14,
    0xc4, 0x80, 0x68, 0xb3, 0xd5, 0x6a, 0xf2, 0x13, 0x43, 0x83, 0x1b, 0xdb, 0xa9, 0x7a, 0x1b, 0x6a,
    0x24, 0x61, 0x82, 0x28, 0x63, 0xbe, 0x5c, 0x54, 0xdf, 0x48, 0xeb, 0xbf, 0x1f, 0xf8, 0x86, 0x5b,
    0x12, 0xec, 0x62, 0x6c, 0x27, 0xb2, 0x07, 0x78, 0x07, 0xb0, 0xaf, 0x28, 0xed, 0x47, 0xdb, 0xfe,
    0x0c, 0xc1, 0x8d, 0x6a, 0x0d, 0xc2, 0x7c, 0x73, 0x4f, 0x4f, 0x0d, 0x92, 0x7b, 0xaf, 0x23, 0xa6,
    0xcb, 0x5e, 0x97, 0xec, 0xfa, 0xc6, 0x2a, 0x55, 0xf4, 0xc1, 0xbb, 0x31, 0x4f, 0xbf, 0x2c, 0xdd,
    0x9d, 0xf9, 0xc1, 0x4e, 0xef, 0xdd, 0xc4, 0x96, 0x08, 0xfb, 0x4f, 0xd5, 0xaf, 0xb6, 0x63, 0x96,
    0xbb, 0x20, 0x5a, 0x76, 0xd9, 0xa3, 0x01, 0xc2, 0x92, 0xdb, 0xe2, 0x21, 0xc7, 0x60, 0xba, 0x86,
    0xf3, 0x99, 0xff, 0x39, 0xfa, 0x94, 0xc1, 0x59, 0x00, 0x95, 0x1a, 0x87, 0xb2, 0x22, 0x38, 0xd4,
    0x9e, 0x9a, 0xf6, 0xa3, 0x18, 0x21, 0x41, 0x5f, 0xf8, 0x98, 0x33, 0xc0, 0x97, 0x59, 0xf6, 0x21,
    0xdb, 0xdc, 0x52, 0xc6, 0x42, 0xac, 0x40, 0xdf, 0xc9, 0x02, 0x03, 0x01, 0x00, 0x01
};

const uint8_t kXelReportPublicKey2[kXelReportPublicKeyLength] = {
    0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xc3, 0x42, 0x06, 0x88, 0x24, 0x21, 0x9b,
    0xd0, 0x2f, 0xf6, 0x2c, 0xed, 0xd6, 0xeb, 0x8a, 0xec, 0x85, 0xb0, 0x2b, 0xfb, 0x0e, 0xde, 0x4f,
    0x75, 0x6c, 0x5c, 0x19, 0x86, 0x10, 0xce, 0x20, 0x0e, 0x1b, 0xc3, 0x77, 0x96, 0x56, 0x83, 0x3a,
    0xf6, 0x65, 0x12, 0xa0, 0x2e, 0xda, 0xdd, 0x37, 0x96, 0x5b, 0x9e, 0x86, 0xb3, 0x6e, 0x32, 0x59,
    0x9e, 0x11, 0x2b, 0x2d, 0x8f, 0xe9, 0x4c, 0x79, 0x5b, 0x49, 0xde, 0x22, 0xd3, 0x19, 0x8b, 0xfb,
    0x2f, 0x04, 0x6c, 0x02, 0xc6, 0x4c, 0x9c, 0xc0, 0xf9, 0xa3, 0x75, 0xfe, 0x20, 0x5d, 0xc2, 0xf8,
    0xad, 0xdf, 0x77, 0xa1, 0x4e, 0xed, 0x33, 0xc2, 0xcc, 0xb5, 0x85, 0x9f, 0xfd, 0x34, 0x93, 0x5b,
    0x24, 0x70, 0x3f, 0xa4, 0x04, 0xea, 0xfb, 0x75, 0x9a, 0x05, 0x21, 0xda, 0x8b, 0xe4, 0x77, 0xdb,
    0x82, 0x60, 0x31, 0x6d, 0xec, 0xb2, 0xed, 0xa0, 0x73, 0xe4, 0xc6, 0x90, 0x84, 0x57, 0x60, 0xb5,
    0xbf, 0x3d, 0xa8, 0xe7, 0x31, 0x13, 0x9a, 0x4a, 0xa1, 0x1a, 0x9a, 0x29, 0x89, 0x99, 0x2f, 0xce,
    0x93, 0x6b, 0x4e, 0x9f, 0xe9, 0x22, 0x84, 0xba, 0x88, 0xb6, 0xd8, 0x83, 0xa9, 0x80, 0x70, 0xfc,
    0xaf, 0x03, 0x6c, 0x30, 0x4b, 0xb0, 0xfd, 0x6b, 0xf4, 0x82, 0x80, 0x9b, 0xe6, 0xca, 0x85, 0xf8,
    0x56, 0x6a, 0x84, 0x30, 0x35, 0x97, 0x94, 0xbc, 0x6a, 0xa4, 0x0e, 0xc9, 0xf5, 0x95, 0x6d, 0x9a,
    0xd3, 0x86, 0x17, 0xd4, 0xc5, 0x6e, 0xd0, 0x5a, 0x1c, 0x8f, 0xf1, 0xf2, 0x14, 0x99, 0x41, 0x3b,
    0x25, 0xac, 0x32, 0xe8, 0x9d, 0xc7, 0x65, 0xcf, 0xa7, 0x15, 0x5b, 0xe7, 0x2d, 0x80, 0x90, 0xe3,
    0xa5, 0x1e, 0xdc, 0xe9, 0x92, 0xc4, 0xeb, 0x41, 0x82, 0x8c, 0xb2, 0x45, 0x7b, 0x91, 0xfe, 0x44,
    0x9d, 0xac, 0xb8, 0x32, 0x0b, 0xb1, 0x4c, 0x81, 0x35, 0x02, 0x03, 0x01, 0x00, 0x01
};

// The same fixed IV is given to EncryptInit in the writer and to DecryptInit in the reader, so the
// two must stay identical.
const uint8_t kXelContainerIv[16] = {0x5a, 0x1c, 0xe3, 0x47, 0x90, 0x2b, 0xd6, 0x0f,
                                     0x73, 0xa8, 0x31, 0xcc, 0x4e, 0x95, 0x6d, 0x12};

namespace {

constexpr char kMagic[] = "XEL.MF";
// Guarded passes this code through unwrapped, so callers see a cancel as itself and not as a read
// or write failure.
constexpr int32_t kCancelled = 7;  // the callback said stop
// 4096 is a multiple of the AES block size, so each encrypt step gives back whole blocks.
constexpr size_t kStep = 4096;  // the cipher's block size times 256
constexpr size_t kDigestSize = 32;
// Sizes and offsets are stored in 32-bit header fields, so a source must stay below 2^32 bytes.
constexpr uint64_t kSourceLimit = 0x100000000ULL;

// Header field offsets.
enum : size_t {
    // Each field after the version and revision bytes is a 32-bit little-endian value written by
    // Put32 and read by Get32.
    kVersion = 6,
    kRevision = 7,
    kBlock1Length = 8,
    kBlock1Offset = 12,
    kBlockFormat = 16,
    kBlock1KeyId = 20,
    kPlainSize = 24,
    kBodySize = 28,
    kBodyOffset = 32,
    kCipher = 36,
    kFirstBytes = 40,
    kDigestLength = 44,
    kDigestOffset = 48,
    kDigestKind = 52,
    kKeyKind = 56,
    kBlock2Length = 60,
    kBlock2Offset = 64,
    kBlock2KeyId = 68,
};

// The writer sets only kCipherNone or kCipherBytes. The reader also accepts kCipherUtf16, whose
// password is turned into UTF-16 units before it is used as the key.
enum : uint32_t { kCipherNone = 0, kCipherUtf16 = 2, kCipherBytes = 3, kDigestSha256 = 3 };

// Little-endian: Put32(h, 8, 0x01020304) stores 04 03 02 01 at bytes 8 to 11.
void Put32(uint8_t* h, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* h, size_t at) {
    return uint32_t{h[at]} | uint32_t{h[at + 1]} << 8 | uint32_t{h[at + 2]} << 16 | uint32_t{h[at + 3]} << 24;
}

// The first 32 bytes of the key text, zero-filled.
void AesKeyOf(const std::string& keyText, uint8_t key[32]) {
    // A 40-byte key text uses its first 32 bytes; a 3-byte one gives those 3 bytes followed by 29
    // zeros. Writer and reader both derive the AES key this way.
    memset(key, 0, 32);
    memcpy(key, keyText.data(), std::min<size_t>(32, keyText.size()));
}

// The destination: a new file of the caller's own beside the name, put at the
// name by Finish. Whatever a user put at the name first (her file, a FIFO, a
// link, a folder) is refused with its owner named and never written into. The
// new file goes with the object when the write fails. Or the caller's own
// descriptor (callerFd >= 0), written from its offset and left to the caller.
class CDestination {
public:
    CDestination(CXelFile& file, const char* path, int callerFd = -1) {
        if (callerFd >= 0) {
            // The caller's descriptor is duplicated, so Finish closes only the copy and the
            // caller's descriptor stays open at whatever offset the writes leave.
            const int own = fcntl(callerFd, F_DUPFD_CLOEXEC, 0);
            if (own < 0) XelThrow(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno), nullptr);
            file.Attach(own);
            m_direct = true;
            return;
        }
        if (path == nullptr || *path == '\0') XelThrow(XEL_E_FILE_OPEN, EINVAL, nullptr);
        // The safe output creates the new file with mode 0600 and refuses what it finds at the
        // name. Its error text names the cause.
        if (m_safe.Open(path, 0600) != 0) {
            XelThrowFormat(XEL_E_FILE_OPEN, static_cast<uint32_t>(m_safe.Errno()), "%s", m_safe.Error().c_str());
        }
        // The writer gets a descriptor of its own: the safe output keeps its
        // own to put the file in place or remove it.
        const int fd = fcntl(m_safe.Fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) XelThrowFormat(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno), "%s", path);
        file.Attach(fd);
    }
    CDestination(const CDestination&) = delete;
    CDestination& operator=(const CDestination&) = delete;
    ~CDestination() = default;

    void Finish(CXelFile& file) {
        // The writer's descriptor is closed before Commit, so every write is finished before the
        // file is put at the name.
        file.Close();
        // Output written to a caller's descriptor has nothing to commit.
        if (m_direct) return;
        if (m_safe.Commit() != 0) {
            XelThrowFormat(XEL_E_FILE_WRITE, static_cast<uint32_t>(m_safe.Errno()), "%s", m_safe.Error().c_str());
        }
    }

private:
    q8::CSafeOutput m_safe;
    bool m_direct = false;
};

// A failed write or read leaves no output at the destination: an earlier file
// of the caller's own there goes too (a script that finds a file there takes
// it for this run's), never anything of another user's.
void RemoveDestination(const char* path) {
    // Nothing happens without a path, which is how the descriptor variant avoids any removal.
    if (path == nullptr || *path == '\0') return;
    std::string why;
    // A failed removal is only traced, so the original error stays the one reported.
    if (q8::RemoveOwnFile(path, why) != 0) XelTrace("rm=%s", why.c_str());
}

// Opens a file to read, a source or a container: only a regular file, never
// through a link at its name (a FIFO would keep the reader waiting, a device
// stream without end), and one below the size limit; gives its status.
q8::UniqueFd OpenInput(const char* path, struct stat& st) {
    q8::UniqueFd fd;
    std::string why;
    // Falls back to EINVAL when the open failed without setting errno.
    if (q8::OpenRegularInput(path != nullptr ? path : "", fd, why) != 0) {
        XelThrowFormat(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno != 0 ? errno : EINVAL), "%s", why.c_str());
    }
    if (fstat(fd.get(), &st) != 0) XelThrowFormat(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno), "%s", path);
    // Anything at or above kSourceLimit is refused before any reading starts.
    if (static_cast<uint64_t>(st.st_size) >= kSourceLimit) XelThrow(XEL_E_RC_TOO_LARGE, 0, path);
    return fd;
}

void ReadSource(CXelMemory& data, const char* path) {
    struct stat st {};
    const q8::UniqueFd fd = OpenInput(path, st);
    // Read through the descriptor checked, whatever the name holds by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    CXelFile in;
    // Reads by the /proc path, so the bytes come from the file that was opened and checked.
    in.ReadAll(data, self.c_str(), 0);
    // Checked again after reading, because the file can grow between fstat and the read.
    if (data.GetSize() >= kSourceLimit) XelThrow(XEL_E_RC_TOO_LARGE, 0, path);
}

// Reads n bytes at offset of the open container; a file that ends before throws.
void ReadAt(int fd, uint64_t offset, void* to, size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    while (n > 0) {
        // pread may return fewer bytes than asked; the loop moves on and retries, also after
        // EINTR.
        const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) XelThrow(XEL_E_FILE_READ, static_cast<uint32_t>(errno), nullptr);
        // End of file before n bytes means the container is cut short, reported as XEL_E_RC_SHORT.
        if (got == 0) XelThrow(XEL_E_RC_SHORT, 0, nullptr);
        p += got;
        offset += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
}

// A container's bytes are stored, not made up of holes: what the reader writes out
// is bounded by what the file takes on its disk, not only by its apparent size (a
// file of a few blocks may claim gigabytes of zeros). Some slack for file systems
// that keep a file's tail or its last blocks otherwise.
constexpr uint64_t kSparseSlack = 1ULL << 20;

// Opens the container to read and gives its size.
q8::UniqueFd OpenContainer(const char* path, uint64_t& size) {
    struct stat st {};
    q8::UniqueFd fd = OpenInput(path, st);
    size = static_cast<uint64_t>(st.st_size);
    const uint64_t stored = static_cast<uint64_t>(st.st_blocks) * 512;
    // For example, a file claiming 100 MiB with 8 blocks stores 4096 bytes. Since 100 MiB is more
    // than 4096 plus 1 MiB, the file is refused.
    if (size > stored + kSparseSlack) {
        XelThrowFormat(XEL_E_RC_TOO_LARGE, 0, "%s is a sparse file: %llu bytes, %llu of them stored", path,
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(stored));
    }
    return fd;
}

void Notify(XelContainerCallback callback, uintptr_t value, uint32_t event, uint64_t n) {
    // A callback that returns 0 cancels the whole operation.
    if (callback != nullptr && callback(event, n, value) == 0) XelThrow(kCancelled, 0, nullptr);
}

// Seals the key text under a DER public key into a block padded to 16 bytes.
void SealKey(CXelFile& out, const std::string& keyText, const void* der, uint32_t length, uint32_t* written) {
    CXelPKey key;
    // Each failing step throws its own code, so the error names the stage that failed.
    if (!key.SetRsaPublicKeyDer(der, length)) XelThrow(XEL_E_RC_PUBLIC_KEY, 0, nullptr);
    CXelPKeyCtx ctx;
    if (!ctx.Create(key)) XelThrow(XEL_E_RC_PKEY_CTX, 0, nullptr);
    int rc = ctx.EncryptInit();
    if (rc <= 0) XelThrow(XEL_E_RC_RSA_ENCRYPT_INIT, static_cast<uint32_t>(rc), nullptr);
    if (ctx.SetRsaPadding(RSA_PKCS1_PADDING) <= 0) XelThrow(XEL_E_RC_PADDING, 0, nullptr);
    CXelMemory block;
    if (ctx.Encrypt(block, keyText.data(), static_cast<int64_t>(keyText.size())) <= 0) {
        XelThrow(XEL_E_RC_RSA_ENCRYPT, 0, nullptr);
    }
    // The block written is padded with zeros to a multiple of 16, and `written` reports the padded
    // length for the header.
    block.PadTo(16, 0);
    out.Write(block.GetData(), static_cast<int64_t>(block.GetSize()));
    *written = static_cast<uint32_t>(block.GetSize());
}

// Opens a key block of the container open at fd with a DER private key; the key
// text, or throws. Only the bytes the key's size takes are read.
std::string OpenKeyBlock(int fd, uint64_t fileSize, uint32_t length, uint32_t offset,
                         const XelContainerPrivateKey& entry) {
    // The sum is computed in 64 bits, so two large 32-bit fields cannot wrap past the check.
    if (uint64_t{offset} + length > fileSize) XelThrow(XEL_E_RC_KEY_BLOCK_OUTSIDE, 0, nullptr);
    CXelPKey key;
    if (!key.SetRsaPrivateKeyDer(entry.der, entry.length)) XelThrow(XEL_E_RC_PRIVATE_KEY, 0, nullptr);
    CXelPKeyCtx ctx;
    if (!ctx.Create(key)) XelThrow(XEL_E_RC_PKEY_CTX, 0, nullptr);
    if (ctx.DecryptInit() <= 0) XelThrow(XEL_E_RC_RSA_DECRYPT_INIT, 0, nullptr);
    if (ctx.SetRsaPadding(RSA_PKCS1_PADDING) <= 0) XelThrow(XEL_E_RC_PADDING, 0, nullptr);
    // A written block is padded to 16 bytes; the RSA output is the key's size.
    const int bits = EVP_PKEY_get_bits(key.Get());
    // The bit bound keeps the read buffer small, whatever the key claims.
    if (bits <= 0 || bits > 16384) XelThrow(XEL_E_RC_PRIVATE_KEY, 0, nullptr);
    const uint32_t rsaSize = static_cast<uint32_t>((bits + 7) / 8);
    // A 2048-bit key gives rsaSize 256. A block stored with padding as 272 bytes is read as its
    // first 256 bytes, the RSA output; the zeros are skipped.
    std::vector<uint8_t> block(std::min(length, rsaSize));
    ReadAt(fd, offset, block.data(), block.size());
    CXelMemory text;
    int rc = ctx.Decrypt(text, block.data(), block.size());
    if (rc < 1) XelThrow(XEL_E_RC_RSA_DECRYPT, static_cast<uint32_t>(rc), nullptr);
    return std::string(reinterpret_cast<const char*>(text.GetData()), text.GetSize());
}

void WriteContainer(const char* source, const char* destination, const char* keyText, uint32_t keyId1,
                    const void* publicKey1, uint32_t length1, uint32_t keyId2, const void* publicKey2,
                    uint32_t length2, uint32_t keyKind, XelContainerCallback callback, uintptr_t callbackValue) {
    XelTrace("EF:Src=%s", source != nullptr ? source : "");
    XelTrace("EF:Dest=%s", destination != nullptr ? destination : "");
    // A null or empty key text writes a plain container with no key blocks.
    const bool encrypt = keyText != nullptr && *keyText != '\0';
    const std::string key = encrypt ? std::string(keyText) : std::string();
    CXelMemory data;
    ReadSource(data, source);
    const uint64_t plainSize = data.GetSize();
    const uint8_t* plain = data.GetData();
    CXelFile out;
    CDestination target(out, destination);

    uint8_t h[kXelContainerHeaderSize] = {};
    memcpy(h, kMagic, 6);
    h[kVersion] = 1;
    h[kRevision] = 5;
    // The cast is exact because ReadSource refuses sources of 2^32 bytes or more.
    Put32(h, kPlainSize, static_cast<uint32_t>(plainSize));
    // Up to four leading plain bytes are kept in the header. The reader compares them with its
    // first output, which catches a wrong key early.
    if (plainSize > 0) memcpy(h + kFirstBytes, plain, std::min<uint64_t>(4, plainSize));
    Put32(h, kKeyKind, keyKind);
    // This first header is a placeholder; it reserves the space, and the final one is written over
    // it at offset 0.
    out.Write(h, sizeof(h));
    Notify(callback, callbackValue, XEL_RC_EVT_WRITE_BEGIN, plainSize);

    uint32_t bodyOffset = kXelContainerHeaderSize;
    if (encrypt) {
        uint32_t n1 = 0;
        SealKey(out, key, publicKey1, length1, &n1);
        Put32(h, kBlock1Length, n1);
        // Block 1 starts right after the header, and block 2 follows block 1, so bodyOffset grows
        // by each padded block length.
        Put32(h, kBlock1Offset, kXelContainerHeaderSize);
        // The block format is set only when a key block exists, and the reader demands 1 before it
        // uses one.
        Put32(h, kBlockFormat, 1);
        Put32(h, kBlock1KeyId, keyId1);
        bodyOffset += n1;
        if (publicKey2 != nullptr && length2 != 0) {
            uint32_t n2 = 0;
            SealKey(out, key, publicKey2, length2, &n2);
            Put32(h, kBlock2Length, n2);
            Put32(h, kBlock2Offset, bodyOffset);
            Put32(h, kBlock2KeyId, keyId2);
            bodyOffset += n2;
        }
    }

    CXelMDCtx md;
    if (!md.Create()) XelThrow(XEL_E_RC_MD_CTX, 0, nullptr);
    if (md.Init(XEL_MD_SHA256) <= 0) XelThrow(XEL_E_RC_MD_INIT, 0, nullptr);
    CXelCipherCtx cipher;
    if (encrypt) {
        uint8_t aesKey[32];
        AesKeyOf(key, aesKey);
        if (!cipher.Create()) XelThrow(XEL_E_RC_CIPHER_CTX, 0, nullptr);
        int rc = cipher.EncryptInit(XEL_CIPHER_AES256_CBC, aesKey, kXelContainerIv);
        // The derived key is wiped right after init, whether init succeeded or not.
        OPENSSL_cleanse(aesKey, sizeof(aesKey));
        if (rc <= 0) XelThrow(XEL_E_RC_CIPHER_INIT, static_cast<uint32_t>(rc), nullptr);
    }
    // EncryptUpdate can give out more than its input; the extra 32 bytes cover more than one block
    // of that.
    std::vector<uint8_t> buf(kStep + 32);
    uint64_t bodySize = 0;
    for (uint64_t done = 0; done < plainSize;) {
        // n is at most 4096, so it fits an int.
        const int n = static_cast<int>(std::min<uint64_t>(kStep, plainSize - done));
        // The digest covers the plain bytes, never the encrypted ones.
        if (md.Update(plain + done, n) <= 0) XelThrow(XEL_E_RC_MD_UPDATE, 0, nullptr);
        if (encrypt) {
            int outLength = 0;
            if (cipher.EncryptUpdate(buf.data(), &outLength, plain + done, n) <= 0) {
                XelThrow(XEL_E_RC_CIPHER_UPDATE, 0, nullptr);
            }
            out.Write(buf.data(), outLength);
            bodySize += static_cast<uint64_t>(outLength);
        } else {
            out.Write(plain + done, n);
            bodySize += static_cast<uint64_t>(n);
        }
        done += static_cast<uint64_t>(n);
        Notify(callback, callbackValue, XEL_RC_EVT_WRITE_STEP, done);
    }
    // With padding, EncryptFinal adds one to 16 bytes. A 10000-byte source gives steps of 4096,
    // 4096 and 1808 bytes, then a full padding block of 16, so the body is 10016 bytes.
    if (encrypt) {
        int outLength = 0;
        if (cipher.EncryptFinal(buf.data(), &outLength) <= 0) XelThrow(XEL_E_RC_CIPHER_FINAL, 0, nullptr);
        out.Write(buf.data(), outLength);
        bodySize += static_cast<uint64_t>(outLength);
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digestLength = 0;
    if (md.Final(digest, &digestLength) <= 0 || digestLength != kDigestSize) {
        XelThrow(XEL_E_RC_MD_FINAL, 0, nullptr);
    }
    out.Write(digest, kDigestSize);
    out.Truncate();

    Put32(h, kBodySize, static_cast<uint32_t>(bodySize));
    Put32(h, kBodyOffset, bodyOffset);
    Put32(h, kCipher, encrypt ? kCipherBytes : kCipherNone);
    Put32(h, kDigestLength, kDigestSize);
    // The digest sits right after the body.
    Put32(h, kDigestOffset, static_cast<uint32_t>(bodyOffset + bodySize));
    Put32(h, kDigestKind, kDigestSha256);
    out.Seek(0, SEEK_SET);
    // The completed header goes over the placeholder; only after that does Finish commit the file.
    out.Write(h, sizeof(h));
    target.Finish(out);
}

void ReadContainer(const char* source, const char* destination, int destinationFd, const char* password,
                   uint32_t keyCount, const XelContainerPrivateKey* keys, uint32_t* keyKind,
                   XelContainerCallback callback, uintptr_t callbackValue, bool* encryptedOut = nullptr) {
    XelTrace("DF:Src=%s", source != nullptr ? source : "");
    XelTrace("DF:Dest=%s", destination != nullptr ? destination : "");
    // The outputs are reset first, so they hold defined values even when an early step throws.
    if (keyKind != nullptr) *keyKind = 0;
    if (encryptedOut != nullptr) *encryptedOut = false;
    // Read a piece at a time through the descriptor checked, whatever the name holds
    // by now: memory does not follow the file's size.
    uint64_t fileSize = 0;
    const q8::UniqueFd file = OpenContainer(source, fileSize);
    Notify(callback, callbackValue, XEL_RC_EVT_READ_BEGIN, fileSize);
    if (fileSize < kXelContainerOldHeaderSize) XelThrow(XEL_E_RC_SHORT, 0, nullptr);
    uint8_t h[kXelContainerHeaderSize] = {};
    // Only as many bytes as the file holds are read, so a file shorter than the current header
    // leaves the rest of `h` zero.
    ReadAt(file.get(), 0, h, static_cast<size_t>(std::min<uint64_t>(fileSize, sizeof(h))));
    // Revision 0 files have the shorter header, and their bytes after it belong to the body.
    // Zeroing those fields keeps them from being read as header values.
    if (h[kVersion] == 1 && h[kRevision] == 0) memset(h + kXelContainerOldHeaderSize, 0, sizeof(h) - kXelContainerOldHeaderSize);
    if (memcmp(h, kMagic, 6) != 0 || h[kVersion] != 1) XelThrow(XEL_E_RC_MAGIC, 0, nullptr);
    if (keyKind != nullptr) *keyKind = Get32(h, kKeyKind);
    if (Get32(h, kDigestKind) != kDigestSha256) XelThrow(XEL_E_RC_DIGEST_KIND, 0, nullptr);
    const uint32_t cipherKind = Get32(h, kCipher);
    if (cipherKind != kCipherNone && cipherKind != kCipherUtf16 && cipherKind != kCipherBytes) {
        XelThrow(XEL_E_RC_CIPHER_KIND, cipherKind, nullptr);
    }

    std::string key;
    const bool encrypted = cipherKind != kCipherNone;
    if (encryptedOut != nullptr) *encryptedOut = encrypted;
    if (encrypted) {
        // Checks that the id is within `keys` and that the entry really holds a key.
        auto present = [&](uint32_t id) { return id < keyCount && keys[id].length != 0 && keys[id].der != nullptr; };
        bool keyed = false;
        if (keys != nullptr && keyCount != 0) {
            const uint32_t id2 = Get32(h, kBlock2KeyId), id1 = Get32(h, kBlock1KeyId);
            // Block 2 is tried first, but only when it is complete and its private key is at hand.
            // Otherwise block 1 is used and must then be readable, or the read throws.
            if (Get32(h, kBlock2Length) != 0 && Get32(h, kBlockFormat) == 1 && present(id2)) {
                key = OpenKeyBlock(file.get(), fileSize, Get32(h, kBlock2Length), Get32(h, kBlock2Offset), keys[id2]);
                XelTrace("DF:PKID2=%u", id2);
                keyed = true;
            } else if (Get32(h, kBlock1Length) != 0) {
                if (Get32(h, kBlockFormat) != 1) XelThrow(XEL_E_RC_KEY_FORMAT, 0, nullptr);
                if (!present(id1)) XelThrow(XEL_E_RC_NO_PRIVATE_KEY, id1, nullptr);
                key = OpenKeyBlock(file.get(), fileSize, Get32(h, kBlock1Length), Get32(h, kBlock1Offset), keys[id1]);
                XelTrace("DF:PKID=%u", id1);
                keyed = true;
            }
        }
        // Without key blocks or private keys, a password is the only way to get the key.
        if (!keyed) {
            if (password == nullptr || *password == '\0') XelThrow(XEL_E_RC_NO_PASSWORD, 0, nullptr);
            if (cipherKind == kCipherUtf16) {
                // UTF-16 never needs more units than the UTF-8 text has bytes, so strlen plus one
                // leaves room.
                std::vector<char16_t> units(strlen(password) + 1);
                int64_t n = Utf8ToUtf16(units.data(), static_cast<int64_t>(units.size()), password, -1);
                if (n < 0) XelThrow(XEL_E_RC_NO_PASSWORD, 0, nullptr);
                key.assign(reinterpret_cast<const char*>(units.data()), static_cast<size_t>(n) * 2);
            } else {
                key = password;
            }
        }
    }

    CXelFile out;
    CDestination target(out, destination, destinationFd);
    CXelMDCtx md;
    if (!md.Create()) XelThrow(XEL_E_RC_MD_CTX, 0, nullptr);
    if (md.Init(XEL_MD_SHA256) <= 0) XelThrow(XEL_E_RC_MD_INIT, 0, nullptr);
    CXelCipherCtx cipher;
    if (encrypted) {
        uint8_t aesKey[32];
        AesKeyOf(key, aesKey);
        if (!cipher.Create()) XelThrow(XEL_E_RC_CIPHER_CTX, 0, nullptr);
        int rc = cipher.DecryptInit(XEL_CIPHER_AES256_CBC, aesKey, kXelContainerIv);
        OPENSSL_cleanse(aesKey, sizeof(aesKey));
        if (rc < 1) XelThrow(XEL_E_RC_CIPHER_INIT, static_cast<uint32_t>(rc), nullptr);
    }
    // The key text is wiped as soon as the cipher holds its key.
    OPENSSL_cleanse(key.data(), key.size());

    const uint64_t bodyOffset = Get32(h, kBodyOffset), bodySize = Get32(h, kBodySize);
    // Both values come from 32-bit fields, so the 64-bit sum cannot wrap.
    if (bodyOffset + bodySize > fileSize) XelThrow(XEL_E_RC_BODY_OUTSIDE, 0, nullptr);
    const uint32_t plainSize = Get32(h, kPlainSize);
    uint64_t written = 0;
    bool checked = false;
    std::vector<uint8_t> buf(kStep + 32), piece(kStep);
    // Keeps what the plain size still allows, checks the first bytes, hashes and writes.
    auto take = [&](const uint8_t* p, uint64_t n) {
        // Output beyond the plain size from the header is dropped, and `written` never goes above
        // plainSize, so the subtraction cannot wrap.
        n = std::min<uint64_t>(n, plainSize - written);
        if (n == 0) return;
        if (md.Update(p, static_cast<int64_t>(n)) <= 0) XelThrow(XEL_E_RC_MD_UPDATE, 0, nullptr);
        if (!checked) {
            // The check runs on the first non-empty output. If that output is shorter than four
            // bytes, only its bytes are compared.
            const size_t k = static_cast<size_t>(std::min<uint64_t>(4, n));
            if (memcmp(p, h + kFirstBytes, k) != 0) XelThrow(XEL_E_RC_MISMATCH, 0, nullptr);
            checked = true;
        }
        out.Write(p, static_cast<int64_t>(n));
        written += n;
        Notify(callback, callbackValue, XEL_RC_EVT_READ_STEP, written);
    };
    for (uint64_t done = 0; done < bodySize;) {
        const int n = static_cast<int>(std::min<uint64_t>(kStep, bodySize - done));
        ReadAt(file.get(), bodyOffset + done, piece.data(), static_cast<size_t>(n));
        if (encrypted) {
            int outLength = 0;
            if (cipher.DecryptUpdate(buf.data(), &outLength, piece.data(), n) <= 0) {
                XelThrow(XEL_E_RC_CIPHER_UPDATE, 0, nullptr);
            }
            // DecryptUpdate holds back the last block it has seen. A first 4096-byte piece
            // therefore gives 4080 bytes, and the held block comes out with the next piece or from
            // DecryptFinal.
            take(buf.data(), static_cast<uint64_t>(outLength));
        } else {
            take(piece.data(), static_cast<uint64_t>(n));
        }
        done += static_cast<uint64_t>(n);
    }
    if (encrypted) {
        int outLength = 0;
        if (cipher.DecryptFinal(buf.data(), &outLength) <= 0) {
            // A callback that returns 0 for the mismatch event lets reading go on without the
            // final block's bytes. The digest check then decides.
            if (callback == nullptr || callback(XEL_RC_EVT_READ_MISMATCH, 0, callbackValue) != 0) {
                // A body of one block gives no bytes to check before its final block: a
                // bad final block with nothing checked yet is the wrong key, as 792 says.
                XelThrow(!checked && plainSize > 0 ? XEL_E_RC_MISMATCH : XEL_E_RC_CIPHER_FINAL, 0, nullptr);
            }
        } else {
            take(buf.data(), static_cast<uint64_t>(outLength));
        }
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned digestLength = 0;
    if (md.Final(digest, &digestLength) <= 0) XelThrow(XEL_E_RC_MD_FINAL, 0, nullptr);
    const uint64_t storedOffset = Get32(h, kDigestOffset), storedLength = Get32(h, kDigestLength);
    if (storedOffset + storedLength > fileSize) XelThrow(XEL_E_RC_DIGEST_OUTSIDE, 0, nullptr);
    uint8_t stored[kDigestSize] = {};
    // A stored length other than 32 is never read and always counts as a mismatch.
    if (storedLength == kDigestSize) ReadAt(file.get(), storedOffset, stored, kDigestSize);
    const bool match = storedLength == kDigestSize && digestLength == kDigestSize &&
                       memcmp(stored, digest, kDigestSize) == 0;
    // Even with a wrong digest, a callback that returns 0 lets the output be committed.
    if (!match && (callback == nullptr || callback(XEL_RC_EVT_READ_MISMATCH, 0, callbackValue) != 0)) {
        XelThrow(XEL_E_RC_MISMATCH, 0, nullptr);
    }
    target.Finish(out);
}

// The common error handling of writer and reader.
template <typename Body>
void Guarded(const char* destination, int32_t wrapCode, int32_t otherCode, Body body) {
    try {
        body();
    } catch (CXelException& ex) {
        // Removal runs on every failure, also a cancel, so no output of a failed run stays at the
        // name.
        RemoveDestination(destination);
        if (ex.m_pInfo->m_nCode == kCancelled) throw;
        // Every other exception of this library is chained under wrapCode. Any foreign exception
        // is replaced by otherCode and keeps no cause.
        XelThrowWrapped(ex.m_pInfo, wrapCode, 0, nullptr);
    } catch (...) {
        RemoveDestination(destination);
        XelThrow(otherCode, 0, nullptr);
    }
}

}  // namespace

void WriteReportContainer(const char* source, const char* destination, const char* keyText, uint32_t keyId1,
                          const void* publicKey1, uint32_t length1, uint32_t keyId2, const void* publicKey2,
                          uint32_t length2, uint32_t keyKind, XelContainerCallback callback,
                          uintptr_t callbackValue) {
    Guarded(destination, XEL_E_RC_WRITE, XEL_E_RC_WRITE_OTHER, [&] {
        WriteContainer(source, destination, keyText, keyId1, publicKey1, length1, keyId2, publicKey2, length2,
                       keyKind, callback, callbackValue);
    });
}

void ReadReportContainer(const char* source, const char* destination, const char* password, uint32_t keyCount,
                         const XelContainerPrivateKey* keys, uint32_t* keyKind, XelContainerCallback callback,
                         uintptr_t callbackValue) {
    Guarded(destination, XEL_E_RC_READ, XEL_E_RC_READ_OTHER, [&] {
        ReadContainer(source, destination, -1, password, keyCount, keys, keyKind, callback, callbackValue);
    });
}

bool ReadReportContainerInto(const char* source, const char* destination, const char* password, uint32_t keyCount,
                             const XelContainerPrivateKey* keys, uint32_t* keyKind, XelContainerCallback callback,
                             uintptr_t callbackValue, XelErrorInfo* error) {
    // The error is cleared first, so it always reflects only this call.
    if (error != nullptr) error->Clear();
    try {
        ReadReportContainer(source, destination, password, keyCount, keys, keyKind, callback, callbackValue);
        return true;
    } catch (CXelException& ex) {
        if (error == nullptr) {
            // The caught info is freed on both paths, so nothing stays owned after a failure.
            XelErrorInfo::Free(ex.m_pInfo);
            return false;
        }
        error->CopyFrom(ex.m_pInfo);
        XelErrorInfo::Free(ex.m_pInfo);
        return false;
    }
}

bool ReadReportContainerToFd(const char* source, int destinationFd, const char* password, uint32_t keyCount,
                             const XelContainerPrivateKey* keys, uint32_t* keyKind, XelErrorInfo* error,
                             bool* encrypted) {
    if (error != nullptr) error->Clear();
    try {
        // No path is given, so a failure removes nothing: the caller's descriptor is never touched
        // by removal.
        Guarded(nullptr, XEL_E_RC_READ, XEL_E_RC_READ_OTHER, [&] {
            // Thrown inside Guarded, so a bad descriptor also comes back wrapped in XEL_E_RC_READ.
            if (destinationFd < 0) XelThrow(XEL_E_FILE_OPEN, EBADF, nullptr);
            ReadContainer(source, nullptr, destinationFd, password, keyCount, keys, keyKind, nullptr, 0, encrypted);
        });
        return true;
    } catch (CXelException& ex) {
        if (error != nullptr) error->CopyFrom(ex.m_pInfo);
        XelErrorInfo::Free(ex.m_pInfo);
        return false;
    }
}

int ProbeReportFileKind(const char* path, int* kind) {
    // Returns an errno-style code and sets *kind to 0 for unknown, 1 for "MSCF", 2 for "XEL.MF"
    // and 3 for "XEL.EF".
    if (kind == nullptr) return EINVAL;
    *kind = 0;
    if (path == nullptr || *path == '\0') return 0;
    q8::UniqueFd fd;
    std::string why;
    // Opens with the same regular-file rule as the reader, so FIFOs and links are refused here as
    // well.
    if (q8::OpenRegularInput(path, fd, why) != 0) return errno != 0 ? errno : EINVAL;
    uint8_t head[8] = {};
    ssize_t n = read(fd.get(), head, sizeof(head));
    const int err = n < 0 ? errno : 0;
    fd.reset();
    // A file of fewer than eight bytes keeps kind 0 and returns 0, or the read's errno when read
    // failed.
    if (n < static_cast<ssize_t>(sizeof(head))) return err;
    if (memcmp(head, "XEL.MF", 6) == 0) {
        *kind = 2;
    } else if (memcmp(head, "XEL.EF", 6) == 0) {
        *kind = 3;
    } else if (memcmp(head, "MSCF", 4) == 0) {
        *kind = 1;
    }
    return 0;
}
