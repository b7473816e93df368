#pragma once
// The report container ("XEL.MF"): an 80-byte header, up to two RSA key blocks that
// seal the key text for the report's recipient, the body (the plain data, or its
// AES-256-CBC encryption keyed by the key text) and the SHA-256 of the plain data.
// Header numbers are little-endian.

#include <cstdint>

struct XelErrorInfo;

enum : int32_t {
    XEL_E_RC_WRITE = 768,
    XEL_E_RC_READ = 769,
    XEL_E_RC_WRITE_OTHER = 770,
    XEL_E_RC_READ_OTHER = 771,
    XEL_E_RC_TOO_LARGE = 772,
    XEL_E_RC_RSA_ENCRYPT = 773,
    XEL_E_RC_MD_INIT = 774,
    XEL_E_RC_MD_UPDATE = 775,
    XEL_E_RC_MD_FINAL = 776,
    XEL_E_RC_CIPHER_INIT = 778,
    XEL_E_RC_CIPHER_UPDATE = 779,
    XEL_E_RC_CIPHER_FINAL = 780,
    XEL_E_RC_SHORT = 781,
    XEL_E_RC_MAGIC = 782,
    XEL_E_RC_DIGEST_KIND = 783,
    XEL_E_RC_CIPHER_KIND = 784,
    XEL_E_RC_KEY_BLOCK_OUTSIDE = 785,
    XEL_E_RC_RSA_DECRYPT = 786,
    XEL_E_RC_KEY_FORMAT = 787,
    XEL_E_RC_NO_PRIVATE_KEY = 788,
    XEL_E_RC_NO_PASSWORD = 789,
    XEL_E_RC_BODY_OUTSIDE = 791,
    XEL_E_RC_MISMATCH = 792,
    XEL_E_RC_DIGEST_OUTSIDE = 793,
    XEL_E_RC_PUBLIC_KEY = 794,
    XEL_E_RC_PKEY_CTX = 795,
    XEL_E_RC_RSA_ENCRYPT_INIT = 796,
    XEL_E_RC_PADDING = 797,
    XEL_E_RC_MD_CTX = 798,
    XEL_E_RC_CIPHER_CTX = 799,
    XEL_E_RC_PRIVATE_KEY = 2240,
    XEL_E_RC_RSA_DECRYPT_INIT = 2241,
};

// Key kinds stored in the header.
enum : uint32_t { XEL_KEY_PASSWORD = 0, XEL_KEY_RANDOM = 1, XEL_KEY_COMPUTER_ID = 3 };

// Progress events of the container callbacks.
enum : uint32_t {
    XEL_RC_EVT_WRITE_BEGIN = 42,
    XEL_RC_EVT_WRITE_STEP = 43,
    XEL_RC_EVT_READ_BEGIN = 52,
    XEL_RC_EVT_READ_STEP = 53,
    XEL_RC_EVT_READ_MISMATCH = 54,
};

// event, value, callback value → 0 cancels (error 7); for event 54, 0 accepts the file.
using XelContainerCallback = int (*)(uint32_t event, uint64_t value, uintptr_t callbackValue);

// A private key of the reader: DER PKCS#1 RSAPrivateKey; an entry with no bytes is absent.
struct XelContainerPrivateKey {
    uint32_t length;
    const uint8_t* der;
};

constexpr int kXelContainerHeaderSize = 80;
constexpr int kXelContainerOldHeaderSize = 56;

// Writes the container of the source file into the destination (mode 0600): a new file,
// or one replacing the caller's own single-link file there; anything else at the name
// (another user's file, a FIFO, a link, a folder) is refused with its owner named and
// never written into. The same holds for the reader's destination. A null or
// empty key text writes the plain container. The public keys are DER PKCS#1
// RSAPublicKey; key 2 is left out when it has no bytes. Throws 7 unchanged, 768 around
// the cause of any other failure; on failure no output is left at the destination (an
// earlier file of the caller's own there is removed).
void WriteReportContainer(const char* source, const char* destination, const char* keyText, uint32_t keyId1,
                          const void* publicKey1, uint32_t length1, uint32_t keyId2 = 0,
                          const void* publicKey2 = nullptr, uint32_t length2 = 0, uint32_t keyKind = 0,
                          XelContainerCallback callback = nullptr, uintptr_t callbackValue = 0);

// Writes the plain data of a container into the destination (mode 0600). The private
// keys are indexed by key id (keyCount bounds the ids); without them the password opens
// it. The key kind of the header is reported even when the read fails. Throws 7
// unchanged, 769 around the cause of any other failure; on failure no output is left at
// the destination.
void ReadReportContainer(const char* source, const char* destination, const char* password, uint32_t keyCount,
                         const XelContainerPrivateKey* keys, uint32_t* keyKind,
                         XelContainerCallback callback = nullptr, uintptr_t callbackValue = 0);

// The same, with the error copied into `error` (cleared first); false on failure.
bool ReadReportContainerInto(const char* source, const char* destination, const char* password, uint32_t keyCount,
                             const XelContainerPrivateKey* keys, uint32_t* keyKind, XelContainerCallback callback,
                             uintptr_t callbackValue, XelErrorInfo* error);

// The same, the plain data written through destinationFd from its offset rather than
// into a new file at a path: for a caller that keeps them in a file of its own
// without a name. What a failed read wrote stays for the caller to discard. encrypted
// (when given) says whether the body is ciphered, once the header was read. The
// reader holds a piece of the file at a time, and a sparse file (one whose apparent
// size passes what it stores by more than a little) is refused as too large.
bool ReadReportContainerToFd(const char* source, int destinationFd, const char* password, uint32_t keyCount,
                             const XelContainerPrivateKey* keys, uint32_t* keyKind, XelErrorInfo* error,
                             bool* encrypted = nullptr);

// 2 "XEL.MF", 3 "XEL.EF", 1 "MSCF", 0 anything else (also a file shorter than 8 bytes
// or an empty path). Returns 0, or the errno of a file that could not be read.
int ProbeReportFileKind(const char* path, int* kind);

// The two built-in RSA-2048 public keys (DER PKCS#1) of a saved report.
constexpr uint32_t kXelReportKeyId1 = 37;
constexpr uint32_t kXelReportKeyId2 = 35;
constexpr uint32_t kXelReportPublicKeyLength = 270;
extern const uint8_t kXelReportPublicKey1[kXelReportPublicKeyLength];
extern const uint8_t kXelReportPublicKey2[kXelReportPublicKeyLength];

// The fixed initialisation vector of the body cipher (writer and reader).
extern const uint8_t kXelContainerIv[16];
