/*
 * Enciphers and deciphers whole small files with a 12-round, 128-bit Feistel block cipher in CBC
 * mode, with S-boxes and round constants built at compile time. Key material comes from
 * SecCurrentKey: the built-in default when no key file path is set, otherwise the key file,
 * re-read and checked on every call. The file-level calls (save_sec_file, read_sec_file,
 * load_sec_file) read a regular file of bounded size into memory and pad or unpad it. They then
 * run sec_crypt, which expands the key into round keys and chains the blocks. Buffers holding
 * plain text or key bytes are wiped before they are freed.
 */
#include "daemon/scan/sec_file.h"

#include "common/io.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace q8 {
namespace {

// ---- Block cipher -------------------------------------------------------
//
// SEED's G function (two 8-bit S-boxes, four byte masks) and its round
// constants, with 12 rounds, little-endian key words and a reordered round
// function. The S-boxes are computed at compile time from their algebraic
// form: S(x) = A * x^e + c over GF(2^8) mod x^8+x^6+x^5+x+1, where A is an
// 8x8 bit matrix (row i gives output bit i as the parity of row & x^e).

constexpr int kRounds = 12;
// The field polynomial x^8+x^6+x^5+x+1 as a 9-bit number; GfMul XORs it in whenever a shift
// carries into bit 8.
constexpr unsigned kGfPoly = 0x163;

// Shift-and-add multiplication in GF(2^8): each set bit of b adds the current x, and x doubles
// each step. For example, GfMul(0x80, 2) shifts 0x80 to 0x100, reduces it to 0x63, and returns
// 0x63.
constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
    unsigned x = a, r = 0;
    while (b != 0) {
        if (b & 1u) {
            r ^= x;
        }
        x <<= 1;
        if (x & 0x100u) {
            x ^= kGfPoly;
        }
        b >>= 1;
    }
    return static_cast<uint8_t>(r);
}

// Square-and-multiply: for e = 5 (binary 101), r picks up x and then x^4, giving x^5 after three
// steps.
constexpr uint8_t GfPow(uint8_t x, unsigned e) {
    uint8_t r = 1;
    while (e != 0) {
        if (e & 1u) {
            r = GfMul(r, x);
        }
        x = GfMul(x, x);
        e >>= 1;
    }
    return r;
}

// Each output bit is the parity of rows[i] & v, found by folding the byte onto itself. For
// example, 0x0b folds to 0x0d, whose low bit 1 means three set bits, an odd count.
constexpr uint8_t Affine(const std::array<uint8_t, 8>& rows, uint8_t v, uint8_t c) {
    unsigned out = 0;
    for (unsigned i = 0; i < 8; ++i) {
        unsigned p = rows[i] & v;
        p ^= p >> 4;
        p ^= p >> 2;
        p ^= p >> 1;
        out |= (p & 1u) << i;
    }
    return static_cast<uint8_t>(out ^ c);
}

constexpr std::array<uint8_t, 8> kA1 = {0x14, 0x88, 0x21, 0x45, 0x42, 0x85, 0xfe, 0x8a};
constexpr std::array<uint8_t, 8> kA2 = {0x14, 0x42, 0x88, 0x8a, 0x21, 0xfe, 0x85, 0x45};

// Fills all 256 entries at compile time, so the tables cost no start-up work and cannot be changed
// at run time.
constexpr std::array<uint8_t, 256> MakeSbox(const std::array<uint8_t, 8>& rows, unsigned e,
                                            uint8_t c) {
    std::array<uint8_t, 256> s{};
    for (unsigned x = 0; x < 256; ++x) {
        s[x] = Affine(rows, GfPow(static_cast<uint8_t>(x), e), c);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kS1 = MakeSbox(kA1, 247, 169);
constexpr std::array<uint8_t, 256> kS2 = MakeSbox(kA2, 251, 56);

// Byte masks of G; table t takes its output bytes 0..3 through masks
// kMask[(t + 0..3) % 4] and uses S1 for even t, S2 for odd t.
constexpr std::array<uint8_t, 4> kMask = {0xfc, 0xf3, 0xcf, 0x3f};

// Merges each S-box with the four byte masks into 32-bit words, so G needs only four table lookups
// and three XORs. For example, table 1 uses S2 and puts kMask[1] on its byte 0 and kMask[0] on its
// byte 3.
constexpr std::array<std::array<uint32_t, 256>, 4> MakeSS() {
    std::array<std::array<uint32_t, 256>, 4> ss{};
    for (unsigned t = 0; t < 4; ++t) {
        const auto& s = (t % 2 == 0) ? kS1 : kS2;
        for (unsigned x = 0; x < 256; ++x) {
            uint32_t w = 0;
            for (unsigned b = 0; b < 4; ++b) {
                w |= static_cast<uint32_t>(s[x] & kMask[(t + b) % 4]) << (8 * b);
            }
            ss[t][x] = w;
        }
    }
    return ss;
}

constexpr auto kSS = MakeSS();
// Catches a change to the S-box generation at compile time by checking one known entry of each
// box.
static_assert(kS1[0] == 0xa9 && kS2[0] == 0x38, "S-box constants");

constexpr uint32_t G(uint32_t x) {
    return kSS[0][x & 0xff] ^ kSS[1][(x >> 8) & 0xff] ^ kSS[2][(x >> 16) & 0xff] ^
           kSS[3][x >> 24];
}

// Each round constant is the previous one rotated left by one bit, starting from the fixed seed.
constexpr std::array<uint32_t, kRounds> MakeKC() {
    std::array<uint32_t, kRounds> kc{};
    uint32_t k = 0x9e3779b9u;
    for (int i = 0; i < kRounds; ++i) {
        kc[i] = k;
        k = (k << 1) | (k >> 31);
    }
    return kc;
}

constexpr auto kKC = MakeKC();

// Key words are read little-endian.
uint32_t LoadLE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Block words are read and stored big-endian, unlike the key words.
uint32_t LoadBE(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void StoreBE(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w >> 24);
    p[1] = static_cast<uint8_t>(w >> 16);
    p[2] = static_cast<uint8_t>(w >> 8);
    p[3] = static_cast<uint8_t>(w);
}

// Round keys are wiped by the destructor on every return path of sec_crypt.
struct RoundKeys {
    uint32_t k[kRounds][2];
    ~RoundKeys() { explicit_bzero(k, sizeof k); }
};

// Each round derives two subkeys through G from sums and differences of the four key words and the
// round constant. The key halves then rotate by a byte: after round 0, b's low byte becomes a's
// top byte and a's low byte becomes b's top byte.
void ExpandKey(const uint8_t key[16], RoundKeys* rk) {
    uint32_t a = LoadLE(key), b = LoadLE(key + 4), c = LoadLE(key + 8), d = LoadLE(key + 12);
    for (int i = 0; i < kRounds; ++i) {
        rk->k[i][0] = G(a + c - kKC[i]);
        rk->k[i][1] = G(b - d + kKC[i]);
        if (i % 2 == 0) {  // round i + 1 is odd: A||B rotated right by 8
            const uint32_t t = a;
            a = (a >> 8) | (b << 24);
            b = (b >> 8) | (t << 24);
        } else {  // even round: C||D rotated left by 8
            const uint32_t t = c;
            c = (c << 8) | (d >> 24);
            d = (d << 8) | (t >> 24);
        }
    }
    explicit_bzero(&a, sizeof a);
    explicit_bzero(&b, sizeof b);
    explicit_bzero(&c, sizeof c);
    explicit_bzero(&d, sizeof d);
}

// Each round changes only one half, using G of the other half, so it can be undone. Storing the
// halves swapped (w2, w3, w0, w1) lets deciphering run the same loop with the keys in reverse.
// Because kRounds is even, decipher round 0 then sees the half that encipher round 11 read.
void CryptBlock(const RoundKeys& rk, bool encipher, const uint8_t in[16], uint8_t out[16]) {
    uint32_t w[4] = {LoadBE(in), LoadBE(in + 4), LoadBE(in + 8), LoadBE(in + 12)};
    for (int r = 0; r < kRounds; ++r) {
        const uint32_t* k = rk.k[encipher ? r : kRounds - 1 - r];
        // Odd rounds (r even here) read W0,W1 and change W2,W3; even rounds the reverse.
        uint32_t* x = (r % 2 == 0) ? &w[0] : &w[2];
        uint32_t* y = (r % 2 == 0) ? &w[2] : &w[0];
        uint32_t t0 = x[0] ^ k[0];
        uint32_t t1 = x[1] ^ k[1];
        t0 = G(t0 ^ t1);
        t1 = G(t1 + t0);
        t0 = G(t0 + t1);
        t1 = t1 + t0;
        y[0] ^= t0;
        y[1] ^= t1;
    }
    StoreBE(out, w[2]);
    StoreBE(out + 4, w[3]);
    StoreBE(out + 8, w[0]);
    StoreBE(out + 12, w[1]);
}

// ---- Key material --------------------------------------------------------

// The default key and IV are stored masked and rebuilt on the stack per call.
constexpr uint8_t kKeyMask = 0x77;
constexpr uint8_t kMaskedKey[16] = {0x52, 0x29, 0xd1, 0xf5, 0x64, 0xc3, 0x93, 0x17,
                                    0xcf, 0x06, 0x4b, 0xda, 0x24, 0x33, 0x01, 0xc7};
constexpr uint8_t kMaskedIv[16] = {0x1f, 0x28, 0x1c, 0xe2, 0x40, 0x88, 0x9b, 0x11,
                                   0x22, 0xaa, 0x73, 0x42, 0xef, 0x66, 0xb4, 0x08};

std::mutex g_keyFileMutex;  // guards g_keyFile
std::string g_keyFile;

// Newline is not treated as space here because SecReadKeyFile splits lines on it first; '\r' is
// stripped so files with CRLF line endings still parse.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepts exactly 32 hex digits of either case, so "0A" and "0a" both give byte 0x0a. On failure,
// *out may already be partly overwritten.
bool ParseHex16(std::string_view hex, std::array<uint8_t, 16>* out) {
    if (hex.size() != 32) {
        return false;
    }
    for (size_t i = 0; i < 16; ++i) {
        const int hi = HexDigit(hex[2 * i]);
        const int lo = HexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

void SetError(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::string ErrnoText(const char* what, const char* path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Reads a whole regular file of at most kSecMaxFileSize bytes.
int ReadWholeFile(const char* path, std::vector<uint8_t>* data) {
    // O_NONBLOCK keeps the open from hanging on a FIFO; the S_ISREG check then rejects it.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kSecMaxFileSize) {
        return -1;
    }
    data->resize(static_cast<size_t>(st.st_size));
    const ssize_t got = ReadAll(fd.get(), data->data(), data->size());
    // A file that changed size under us is not the file we measured.
    uint8_t extra = 0;
    // The one-byte read must hit end of file; a file that grew after fstat fails here instead of
    // being cut short.
    if (got != static_cast<ssize_t>(data->size()) || ::read(fd.get(), &extra, 1) != 0) {
        return -1;
    }
    return 0;
}

// Creates or truncates path with mode 0600 and writes data whole.
int WriteWholeFile(const char* path, const void* data, size_t len) {
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) {
        return -1;
    }
    // An existing file keeps its mode on truncation; the text may hold credentials.
    if (::fchmod(fd.get(), 0600) != 0 || WriteAll(fd.get(), data, len) != 0) {
        return -1;
    }
    // The descriptor is released first so UniqueFd does not close it a second time; a late write
    // error reported by close becomes the result.
    return ::close(fd.release());
}

}  // namespace

SecKey::~SecKey() {
    explicit_bzero(key.data(), key.size());
    explicit_bzero(iv.data(), iv.size());
}

SecKey SecDefaultKey() {
    SecKey k;
    for (size_t i = 0; i < 16; ++i) {
        k.key[i] = kMaskedKey[i] ^ kKeyMask;
        k.iv[i] = kMaskedIv[i] ^ kKeyMask;
    }
    return k;
}

int SecReadKeyFile(const char* path, SecKey* out, std::string* error) {
    if (path == nullptr || *path == '\0' || out == nullptr) {
        SetError(error, "no key file given");
        return -1;
    }
    // O_NOFOLLOW refuses a symbolic link, and all later checks use fstat on this descriptor, so
    // they apply to the very file that is read.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        SetError(error, ErrnoText("cannot open key file", path));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        SetError(error, ErrnoText("cannot stat key file", path));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(error, std::string("key file is not a regular file: ") + path);
        return -1;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        SetError(error, std::string("key file has a foreign owner: ") + path);
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        SetError(error, std::string("key file is accessible by group or others: ") + path);
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) > kSecMaxKeyFileSize) {
        SetError(error, std::string("key file is too large: ") + path);
        return -1;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (ReadAll(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        SetError(error, ErrnoText("cannot read key file", path));
        explicit_bzero(text.data(), text.size());
        return -1;
    }
    SecKey k;
    bool haveKey = false, haveIv = false, bad = false;
    std::string_view rest(text);
    // A line without '=', an unknown name, a second key= or iv=, or a malformed value all set bad
    // and end parsing. Blank lines and '#' lines are skipped.
    while (!rest.empty() && !bad) {
        const size_t nl = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, nl));
        rest = (nl == std::string_view::npos) ? std::string_view() : rest.substr(nl + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            bad = true;
            break;
        }
        const std::string_view name = Trim(line.substr(0, eq));
        const std::string_view value = Trim(line.substr(eq + 1));
        if (name == "key" && !haveKey) {
            bad = !ParseHex16(value, &k.key);
            haveKey = !bad;
        } else if (name == "iv" && !haveIv) {
            bad = !ParseHex16(value, &k.iv);
            haveIv = !bad;
        } else {
            bad = true;
        }
    }
    // The text is wiped on both the success and failure paths. *out changes only when both values
    // were parsed.
    explicit_bzero(text.data(), text.size());
    if (bad || !haveKey || !haveIv) {
        SetError(error, std::string("key file must hold one key= and one iv= line of 32 "
                                    "hexadecimal digits each: ") + path);
        return -1;
    }
    *out = k;
    return 0;
}

int SecWriteKeyFile(const char* path, const SecKey& key) {
    // O_EXCL makes this fail rather than overwrite an existing key file. The lowercase key=/iv=
    // lines it writes are the format SecReadKeyFile accepts.
    UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return -1;
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text = "key=";
    for (uint8_t b : key.key) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    text += "\niv=";
    for (uint8_t b : key.iv) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    text += '\n';
    const int rc = WriteAll(fd.get(), text.data(), text.size());
    explicit_bzero(text.data(), text.size());
    // fsync makes sure the key is on disk before success is reported.
    if (rc != 0 || ::fsync(fd.get()) != 0) {
        return -1;
    }
    return ::close(fd.release());
}

void sec_set_key_file(const char* path) {
    std::lock_guard<std::mutex> lock(g_keyFileMutex);
    // A null path stores an empty string, which SecCurrentKey reads as "use the built-in key".
    g_keyFile = (path != nullptr) ? path : "";
}

std::string sec_key_file() {
    std::lock_guard<std::mutex> lock(g_keyFileMutex);
    return g_keyFile;
}

int SecCurrentKey(SecKey* out, std::string* error) {
    // The path is copied under the lock, and the file is read without holding it, so a slow read
    // does not block sec_set_key_file.
    const std::string path = sec_key_file();
    if (path.empty()) {
        *out = SecDefaultKey();
        return 0;
    }
    return SecReadKeyFile(path.c_str(), out, error);
}

// There is always at least one padding byte: n = 0 gives 16, n = 15 gives 16, and n = 16 gives 32.
size_t SecPaddedSize(size_t n) {
    return (n / kSecBlockSize + 1) * kSecBlockSize;
}

int sec_crypt(uint8_t* out, const uint8_t* in, size_t length, int encipher, const SecKey& key) {
    // A zero length with null buffers is accepted and writes nothing.
    if (length % kSecBlockSize != 0 || (length != 0 && (out == nullptr || in == nullptr))) {
        return -1;
    }
    RoundKeys rk;
    ExpandKey(key.key.data(), &rk);
    // CBC chaining starts with the IV; each ciphertext block becomes the chain value for the next
    // block.
    uint8_t chain[16];
    std::memcpy(chain, key.iv.data(), sizeof chain);
    uint8_t block[16];
    for (size_t off = 0; off < length; off += kSecBlockSize) {
        if (encipher != 0) {
            for (size_t i = 0; i < 16; ++i) {
                block[i] = in[off + i] ^ chain[i];
            }
            CryptBlock(rk, true, block, out + off);
            std::memcpy(chain, out + off, sizeof chain);
        } else {
            uint8_t cipher[16];
            std::memcpy(cipher, in + off, sizeof cipher);  // in may be out
            CryptBlock(rk, false, cipher, block);
            for (size_t i = 0; i < 16; ++i) {
                out[off + i] = block[i] ^ chain[i];
            }
            std::memcpy(chain, cipher, sizeof chain);
        }
    }
    explicit_bzero(block, sizeof block);
    explicit_bzero(chain, sizeof chain);
    return 0;
}

// The key error reason is dropped here; callers of this overload see only -1.
int sec_crypt(uint8_t* out, const uint8_t* in, size_t length, int encipher) {
    SecKey key;
    if (SecCurrentKey(&key, nullptr) != 0) {
        return -1;
    }
    return sec_crypt(out, in, length, encipher, key);
}

bool save_sec_file(const char* target, const char* source, const SecKey& key) {
    if (target == nullptr || source == nullptr) {
        return false;
    }
    std::vector<uint8_t> plain;
    if (ReadWholeFile(source, &plain) != 0) {
        return false;
    }
    const size_t n = plain.size();
    // The zero padding is what read_sec_file's strnlen uses to find the end of the text, so plain
    // text that itself contains a zero byte comes back cut short.
    plain.resize(SecPaddedSize(n), 0);  // one zero byte at least, then zeros to the block
    std::vector<uint8_t> cipher(plain.size());
    const int rc = sec_crypt(cipher.data(), plain.data(), plain.size(), 1, key);
    explicit_bzero(plain.data(), plain.size());
    if (rc != 0) {
        return false;
    }
    return WriteWholeFile(target, cipher.data(), cipher.size()) == 0;
}

bool save_sec_file(const char* target, const char* source) {
    SecKey key;
    if (SecCurrentKey(&key, nullptr) != 0) {
        return false;
    }
    return save_sec_file(target, source, key);
}

// Returns 0, not -1, on failure, which differs from sec_crypt's convention.
int read_sec_file(const char* path, std::string* text, const SecKey& key) {
    if (path == nullptr || text == nullptr) {
        return 0;
    }
    std::vector<uint8_t> cipher;
    if (ReadWholeFile(path, &cipher) != 0 || cipher.size() % kSecBlockSize != 0) {
        return 0;
    }
    if (cipher.empty()) {
        text->clear();  // nothing to decipher (and no buffer to hand to the cipher)
        return 1;
    }
    std::vector<uint8_t> plain(cipher.size());
    if (sec_crypt(plain.data(), cipher.data(), cipher.size(), 0, key) != 0) {
        return 0;
    }
    const auto* p = reinterpret_cast<const char*>(plain.data());
    // The text runs up to the first zero byte, or the whole buffer if there is none.
    text->assign(p, ::strnlen(p, plain.size()));
    explicit_bzero(plain.data(), plain.size());
    return 1;
}

int read_sec_file(const char* path, std::string* text) {
    SecKey key;
    if (SecCurrentKey(&key, nullptr) != 0) {
        return 0;
    }
    return read_sec_file(path, text, key);
}

// A null source is rejected by read_sec_file, which returns 0.
int load_sec_file(const char* source, const char* target, const SecKey& key) {
    if (target == nullptr) {
        return 0;
    }
    std::string text;
    if (read_sec_file(source, &text, key) != 1) {
        return 0;
    }
    // The target gets only the text up to the first zero byte, so the padding is never written
    // out.
    const int rc = WriteWholeFile(target, text.data(), text.size());
    explicit_bzero(text.data(), text.size());
    return rc == 0 ? 1 : 0;
}

int load_sec_file(const char* source, const char* target) {
    SecKey key;
    if (SecCurrentKey(&key, nullptr) != 0) {
        return 0;
    }
    return load_sec_file(source, target, key);
}

}  // namespace q8
