/*
 * Exercises the report container writer and readers end to end. Each test writes a temporary
 * source, seals it with WriteReportContainer, then reads or damages the bytes. It checks the
 * header words at fixed offsets, the body, the trailing SHA-256 digest, the error code with its
 * chained cause, and what is left on disk. Field and SetField read and write little-endian 32-bit
 * header words, and Attempt turns a thrown CXelException into an Outcome. MakeKeyPair gives fresh
 * RSA keys, so the sealed key blocks can be opened both by the readers and by the openssl command
 * line, and every Container test works in its own TempDir.
 */
#include "report/collector/container.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "report/base/error.h"
#include "report/base/tests/test_util.h"

namespace {

using xeltest::TempDir;

// Reads the whole file as bytes, embedded NULs included; when nothing can be read the result is an
// empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file's content with the given bytes, creating the file if needed; the whole
// std::string is written, so embedded NULs are kept.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// True when stat succeeds; stat follows links, so a dangling link counts as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Assembles a little-endian 32-bit word from the highest byte down: bytes 01 02 00 00 at offset at
// give 0x0201 = 513. The caller must keep at + 4 within the string.
uint32_t Field(const std::string& c, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(c[at + i]);
    return v;
}

// Inverse of Field: stores v least significant byte first over four existing bytes, so the string
// must already reach at + 4.
void SetField(std::string& c, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) c[at + i] = static_cast<char>(v >> (8 * i));
}

// Computes the raw 32-byte SHA-256 of data, the form the container stores after its body; n
// receives the length EVP_Digest wrote.
std::string Sha256(const std::string& data) {
    unsigned char md[32];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), n);
}

// The outcome of a call: 0, or the thrown code with the code that follows it.
struct Outcome {
    int32_t code = 0;
    int32_t cause = 0;
};

// Runs f and captures a CXelException instead of letting it end the test. The cause is the chain
// code recorded after the outer code, and the error info is freed once both codes are copied. A
// call that returns normally yields {0, 0}.
template <typename F>
Outcome Attempt(F f) {
    Outcome o;
    try {
        f();
    } catch (CXelException& ex) {
        o.code = ex.m_pInfo->m_nCode;
        o.cause = ex.m_pInfo->GetChainCode(o.code);
        XelErrorInfo::Free(ex.m_pInfo);
    }
    return o;
}

// Makes deterministic, varied bytes so that any misplaced byte shows. Each byte is the low byte of
// i * 131 + 7, XORed with i >> 8: for i = 2 that is 269, low byte 13, XOR 0 gives 13; from i = 256
// on, the XOR term changes the pattern.
std::string Payload(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) ^ (i >> 8));
    return s;
}

// A fresh RSA-2048 key pair in DER PKCS#1 form, made for the test run only.
struct KeyPair {
    std::vector<uint8_t> publicDer, privateDer;
    std::string privatePem;
};

// Leaves empty vectors when generation or encoding fails, which the tests catch by asserting the
// vectors are non-empty. p is reset to nullptr before the second i2d call so OpenSSL allocates a
// new buffer rather than writing through the freed one.
KeyPair MakeKeyPair() {
    KeyPair k;
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    if (pkey == nullptr) return k;
    unsigned char* p = nullptr;
    int n = i2d_PublicKey(pkey, &p);
    if (n > 0) k.publicDer.assign(p, p + n);
    OPENSSL_free(p);
    p = nullptr;
    n = i2d_PrivateKey(pkey, &p);
    if (n > 0) k.privateDer.assign(p, p + n);
    OPENSSL_free(p);
    EVP_PKEY_free(pkey);
    return k;
}

// Produces lowercase hex, two digits per byte, as the openssl enc -K and -iv options take it; b
// holds two digits plus the terminating NUL.
std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Each test gets a fresh TempDir; dir is declared before the paths so it exists when their
// initialisers call dir.file.
class Container : public ::testing::Test {
protected:
    TempDir dir;
    std::string src = dir.file("plain.tgz");
    std::string arc = dir.file("t.arc");
    std::string out = dir.file("out.tgz");
};

// Only a regular file is read: a FIFO (which would wait for a writer) or a
// device (which would stream without end) is refused before it is opened.
TEST_F(Container, FifoOrDeviceAsInputEndsWithAnErrorAtOnce) {
    // Three inputs are tried: a FIFO, a link to /dev/zero, and the device itself; each must fail
    // without blocking or streaming.
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string zero = dir.file("zero");
    ASSERT_EQ(0, symlink("/dev/zero", zero.c_str()));
    for (const std::string& input : {fifo, zero, std::string("/dev/zero")}) {
        SCOPED_TRACE(input);
        XelErrorInfo info;
        uint32_t kind = 9;
        EXPECT_FALSE(ReadReportContainerInto(input.c_str(), out.c_str(), "pw", 0, nullptr, &kind, nullptr, 0, &info));
        EXPECT_TRUE(info.IsError());
        EXPECT_FALSE(Exists(out));
        // probed starts at 9 so the check below proves the probe writes 0 for a refused input.
        int probed = 9;
        EXPECT_NE(0, ProbeReportFileKind(input.c_str(), &probed));
        EXPECT_EQ(0, probed);
    }
}

TEST_F(Container, RoundTripsAndHeaderFields) {
    // Each case gives the source size, the key and the key kind to record; three-steps is one byte
    // past three 4096-byte blocks, and long-key is longer than 32 bytes.
    struct Case {
        const char* name;
        size_t size;
        const char* key;
        uint32_t kind;
    } cases[] = {
        {"plain", 10000, nullptr, 0},
        {"plain-empty-key", 5, "", 0},
        {"password", 10000, "secret", XEL_KEY_PASSWORD},
        {"three-steps", 3 * 4096 + 1, "secret", XEL_KEY_PASSWORD},
        {"empty-source", 0, "k", XEL_KEY_RANDOM},
        {"short-source", 3, "k", XEL_KEY_COMPUTER_ID},
        {"long-key", 100, "0123456789abcdef0123456789abcdefXYZ", XEL_KEY_PASSWORD},
    };
    const KeyPair k = MakeKeyPair();
    ASSERT_FALSE(k.publicDer.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string plain = Payload(c.size);
        WriteFile(src, plain);
        WriteReportContainer(src.c_str(), arc.c_str(), c.key, 37, k.publicDer.data(),
                             static_cast<uint32_t>(k.publicDer.size()), 0, nullptr, 0, c.kind);
        const std::string f = ReadFile(arc);
        // Only a non-null, non-empty key ciphers the body, so plain-empty-key is laid out exactly
        // like plain.
        const bool enc = c.key != nullptr && *c.key != '\0';
        // The header takes 80 bytes; a ciphered file adds one 256-byte key block (the RSA-2048
        // size) at offset 80, so its body starts at 336.
        ASSERT_GE(f.size(), 80u);
        EXPECT_EQ(f.substr(0, 8), std::string("XEL.MF\x01\x05", 8));
        // Header words as this test pins them: 24 source size, 28 body size, 32 body offset, 8 and
        // 12 key block 1 size and offset, 16 and 20 hold 1 and the key id only when ciphered, 36
        // cipher kind, 44 digest length, 48 digest offset, 52 digest kind, 56 key kind, 60 block 2
        // size.
        EXPECT_EQ(Field(f, 24), c.size);
        const uint32_t bodyOffset = Field(f, 32), bodySize = Field(f, 28);
        EXPECT_EQ(bodyOffset, enc ? 80u + 256u : 80u);
        EXPECT_EQ(Field(f, 8), enc ? 256u : 0u);
        EXPECT_EQ(Field(f, 12), enc ? 80u : 0u);
        EXPECT_EQ(Field(f, 16), enc ? 1u : 0u);
        EXPECT_EQ(Field(f, 20), enc ? 37u : 0u);
        EXPECT_EQ(Field(f, 36), enc ? 3u : 0u);
        EXPECT_EQ(Field(f, 44), 32u);
        EXPECT_EQ(Field(f, 48), bodyOffset + bodySize);
        EXPECT_EQ(Field(f, 52), 3u);
        EXPECT_EQ(Field(f, 56), c.kind);
        EXPECT_EQ(Field(f, 60), 0u);
        // Bytes 40 to 43 hold the first four source bytes, NUL-padded when the source is shorter:
        // the 3-byte case stores its bytes plus one zero, and the empty source stores four zeros.
        std::string first = plain.substr(0, 4);
        first.resize(4, '\0');
        EXPECT_EQ(f.substr(40, 4), first);
        // The digest fills the last 32 bytes and covers the plain source, not the stored body.
        EXPECT_EQ(f.size(), bodyOffset + bodySize + 32u);
        EXPECT_EQ(f.substr(bodyOffset + bodySize), Sha256(plain));
        // Worked sizes: 10000 bytes give 626 blocks = 10016, 12289 give 769 blocks = 12304, and
        // the empty source one 16-byte block.
        if (enc) {
            EXPECT_EQ(bodySize, (c.size / 16 + 1) * 16);  // PKCS#7 always adds a block
        } else {
            EXPECT_EQ(f.substr(bodyOffset, bodySize), plain);
        }
        // The container is created with mode 0600.
        struct stat st {};
        ASSERT_EQ(stat(arc.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // kind starts at 99 so the test sees the reader overwrite it with the recorded kind, 0 for
        // the plain cases; the key is passed only when the body was ciphered.
        uint32_t kind = 99;
        ReadReportContainer(arc.c_str(), out.c_str(), enc ? c.key : nullptr, 0, nullptr, &kind);
        EXPECT_EQ(ReadFile(out), plain);
        EXPECT_EQ(kind, c.kind);
    }
}

TEST_F(Container, OnlyTheFirst32KeyBytesKeyTheBody) {
    WriteFile(src, Payload(500));
    const KeyPair k = MakeKeyPair();
    // The write key and the read key differ only after byte 32, yet the body opens, so only the
    // first 32 key bytes key it.
    const std::string key = "0123456789abcdef0123456789abcdef-tail";
    WriteReportContainer(src.c_str(), arc.c_str(), key.c_str(), 37, k.publicDer.data(),
                         static_cast<uint32_t>(k.publicDer.size()));
    ReadReportContainer(arc.c_str(), out.c_str(), "0123456789abcdef0123456789abcdef-other", 0, nullptr, nullptr);
    EXPECT_EQ(ReadFile(out), Payload(500));
}

// The sealed key and the body open with the openssl command line as well as with the
// reader's private keys; block 2 is preferred when its private key is given.
TEST_F(Container, RsaKeyBlocksOpenWithTheirPrivateKeys) {
    const KeyPair k1 = MakeKeyPair(), k2 = MakeKeyPair();
    ASSERT_FALSE(k1.privateDer.empty());
    ASSERT_FALSE(k2.privateDer.empty());
    const std::string plain = Payload(9000);
    WriteFile(src, plain);
    // A 16-byte key: the sealed block holds exactly these bytes, and the AES-256 key is them
    // zero-padded to 32 bytes, as rebuilt below.
    const std::string key = "Rnd#Key~0123456z";
    WriteReportContainer(src.c_str(), arc.c_str(), key.c_str(), 37, k1.publicDer.data(),
                         static_cast<uint32_t>(k1.publicDer.size()), 35, k2.publicDer.data(),
                         static_cast<uint32_t>(k2.publicDer.size()), XEL_KEY_RANDOM);
    const std::string f = ReadFile(arc);
    // A second public key adds block 2 to the header: size 256 at word 60, offset 336 at word 64
    // and its id 35 at word 68, and the body moves to 80 + 2 * 256 = 592.
    EXPECT_EQ(Field(f, 60), 256u);
    EXPECT_EQ(Field(f, 64), 80u + 256u);
    EXPECT_EQ(Field(f, 68), 35u);
    EXPECT_EQ(Field(f, 32), 80u + 512u);

    // The private-key table is indexed by key id, so 40 entries cover ids 35 and 37; an entry of
    // length 0 with a null pointer stands for no key.
    std::vector<XelContainerPrivateKey> keys(40, XelContainerPrivateKey{0, nullptr});
    keys[37] = {static_cast<uint32_t>(k1.privateDer.size()), k1.privateDer.data()};
    uint32_t kind = 0;
    ReadReportContainer(arc.c_str(), out.c_str(), nullptr, 40, keys.data(), &kind);
    EXPECT_EQ(ReadFile(out), plain);
    EXPECT_EQ(kind, XEL_KEY_RANDOM);

    keys[37] = {0, nullptr};
    keys[35] = {static_cast<uint32_t>(k2.privateDer.size()), k2.privateDer.data()};
    // The password here is wrong, so success shows the body key came from the key block, not from
    // the text.
    ReadReportContainer(arc.c_str(), out.c_str(), "wrong password is not used", 40, keys.data(), nullptr);
    EXPECT_EQ(ReadFile(out), plain);

    // Only a key for an id the container does not name: 788, nothing left behind.
    std::vector<XelContainerPrivateKey> other(40, XelContainerPrivateKey{0, nullptr});
    // The key for id 35 is placed under id 36, which neither block of this container names.
    other[36] = keys[35];
    Outcome o = Attempt([&] { ReadReportContainer(arc.c_str(), out.c_str(), nullptr, 40, other.data(), nullptr); });
    EXPECT_EQ(o.code, XEL_E_RC_READ);
    EXPECT_EQ(o.cause, XEL_E_RC_NO_PRIVATE_KEY);
    EXPECT_FALSE(Exists(out));

    // The openssl command line: block 1 with key 1, then the body with the key text.
    const std::string pem = dir.file("k1.der"), block = dir.file("block1"), sealed = dir.file("key.txt");
    // The private key is written as DER to match -keyform DER; the decrypt uses PKCS#1 v1.5
    // padding, so it succeeds only if the block was sealed that way.
    WriteFile(pem, std::string(k1.privateDer.begin(), k1.privateDer.end()));
    WriteFile(block, f.substr(80, 256));
    std::string cmd = "openssl pkeyutl -decrypt -keyform DER -inkey '" + pem + "' -pkeyopt rsa_padding_mode:pkcs1 -in '" +
                      block + "' -out '" + sealed + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(ReadFile(sealed), key);
    uint8_t aes[32] = {};
    memcpy(aes, key.data(), key.size());
    const std::string body = dir.file("body"), opened = dir.file("opened");
    // Only the stored body is decrypted: word 28 bytes starting at word 32. openssl enc removes
    // the PKCS#7 padding itself, and the body opens with the constant kXelContainerIv as its IV.
    WriteFile(body, f.substr(Field(f, 32), Field(f, 28)));
    cmd = "openssl enc -d -aes-256-cbc -K " + Hex(aes, 32) + " -iv " + Hex(kXelContainerIv, 16) + " -in '" + body +
          "' -out '" + opened + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(ReadFile(opened), plain);
}

// The built-in keys give 256-byte blocks in both slots, and the ids asserted at words 20 and 68
// mean kXelReportKeyId1 and kXelReportKeyId2 are 37 and 35.
TEST_F(Container, BuiltInPublicKeysLoadAndSeal) {
    WriteFile(src, "data");
    WriteReportContainer(src.c_str(), arc.c_str(), "k", kXelReportKeyId1, kXelReportPublicKey1,
                         kXelReportPublicKeyLength, kXelReportKeyId2, kXelReportPublicKey2, kXelReportPublicKeyLength,
                         XEL_KEY_PASSWORD);
    const std::string f = ReadFile(arc);
    EXPECT_EQ(Field(f, 8), 256u);
    EXPECT_EQ(Field(f, 60), 256u);
    EXPECT_EQ(Field(f, 20), 37u);
    EXPECT_EQ(Field(f, 68), 35u);
}

TEST_F(Container, WrongOrMissingPasswordWritesNothing) {
    WriteFile(src, Payload(20000));
    const KeyPair k = MakeKeyPair();
    WriteReportContainer(src.c_str(), arc.c_str(), "right", 37, k.publicDer.data(),
                         static_cast<uint32_t>(k.publicDer.size()));
    struct Case {
        const char* password;
        int32_t cause;
    } cases[] = {{"wrong", XEL_E_RC_MISMATCH}, {nullptr, XEL_E_RC_NO_PASSWORD}, {"", XEL_E_RC_NO_PASSWORD}};
    for (const Case& c : cases) {
        // The output already exists, so the test can see that a failed read removes it.
        WriteFile(out, "earlier content");
        uint64_t steps = 0;
        // The callback counts read steps through the address passed as its uintptr_t argument and
        // returns 1 to let the read go on. A count of 0 afterwards shows the password is refused
        // before any body step.
        auto count = [](uint32_t event, uint64_t, uintptr_t v) {
            if (event == XEL_RC_EVT_READ_STEP) ++*reinterpret_cast<uint64_t*>(v);
            return 1;
        };
        Outcome o = Attempt([&] {
            ReadReportContainer(arc.c_str(), out.c_str(), c.password, 0, nullptr, nullptr, count,
                                reinterpret_cast<uintptr_t>(&steps));
        });
        EXPECT_EQ(o.code, XEL_E_RC_READ);
        EXPECT_EQ(o.cause, c.cause);
        EXPECT_EQ(steps, 0u);
        EXPECT_FALSE(Exists(out));
    }
    // A body of one block: the wrong key shows only in the final block.
    WriteFile(src, "tiny");
    WriteReportContainer(src.c_str(), arc.c_str(), "right", 37, k.publicDer.data(),
                         static_cast<uint32_t>(k.publicDer.size()));
    Outcome tiny = Attempt([&] { ReadReportContainer(arc.c_str(), out.c_str(), "wrong", 0, nullptr, nullptr); });
    EXPECT_EQ(tiny.cause, XEL_E_RC_MISMATCH);
    EXPECT_FALSE(Exists(out));
    XelErrorInfo info;
    uint32_t kind = 9;
    // The non-throwing form returns false and fills info; kind is still reported from the header
    // although the read fails.
    EXPECT_FALSE(ReadReportContainerInto(arc.c_str(), out.c_str(), "wrong", 0, nullptr, &kind, nullptr, 0, &info));
    EXPECT_EQ(info.m_nCode, XEL_E_RC_READ);
    EXPECT_EQ(info.GetChainCode(XEL_E_RC_READ), XEL_E_RC_MISMATCH);
    EXPECT_EQ(kind, XEL_KEY_PASSWORD);
    // info is reused from the failed call, so IsError being false shows that a successful read
    // clears it.
    EXPECT_TRUE(ReadReportContainerInto(arc.c_str(), out.c_str(), "right", 0, nullptr, &kind, nullptr, 0, &info));
    EXPECT_FALSE(info.IsError());
}

// Into the caller's own descriptor (a file without a name): the plain data from its
// offset, and no file made anywhere; a failed read reports its cause the same way.
TEST_F(Container, ReadsIntoTheCallersDescriptor) {
    const std::string plain = Payload(70000);
    WriteFile(src, plain);
    const KeyPair k = MakeKeyPair();
    WriteReportContainer(src.c_str(), arc.c_str(), "right", 37, k.publicDer.data(),
                         static_cast<uint32_t>(k.publicDer.size()));
    // O_TMPFILE makes an unnamed file in the directory, so the directory listing must stay the
    // same whatever the reader writes.
    q8::UniqueFd fd(open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const auto names = [&] {
        std::vector<std::string> v;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) v.push_back(e.path().filename());
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::vector<std::string> before = names();
    XelErrorInfo info;
    uint32_t kind = 9;
    EXPECT_FALSE(ReadReportContainerToFd(arc.c_str(), fd.get(), "wrong", 0, nullptr, &kind, &info));
    EXPECT_EQ(info.m_nCode, XEL_E_RC_READ);
    EXPECT_EQ(info.GetChainCode(XEL_E_RC_READ), XEL_E_RC_MISMATCH);
    EXPECT_EQ(kind, XEL_KEY_PASSWORD);
    // An invalid descriptor fails with the read code.
    EXPECT_FALSE(ReadReportContainerToFd(arc.c_str(), -1, "right", 0, nullptr, &kind, &info));
    EXPECT_EQ(info.m_nCode, XEL_E_RC_READ);
    // The descriptor is emptied and rewound before the good read, because the reader writes from
    // the descriptor's offset.
    ASSERT_EQ(ftruncate(fd.get(), 0), 0);
    ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
    EXPECT_TRUE(ReadReportContainerToFd(arc.c_str(), fd.get(), "right", 0, nullptr, &kind, &info));
    EXPECT_FALSE(info.IsError());
    // One byte more than expected is asked for, so a count of exactly plain.size() proves nothing
    // was written past the plain data.
    std::string got(plain.size() + 1, '\0');
    ASSERT_EQ(pread(fd.get(), got.data(), got.size(), 0), static_cast<ssize_t>(plain.size()));
    got.resize(plain.size());
    EXPECT_EQ(got, plain);
    EXPECT_EQ(names(), before);
}

// A plain container says it is not ciphered, so a mismatch is damage, not a password;
// a sparse one (a few blocks stored, gigabytes claimed) is refused before any byte of
// it is written, and the reader never holds the file whole.
TEST_F(Container, PlainAndSparseContainers) {
    const std::string plain = Payload(70000);
    WriteFile(src, plain);
    // Without a key or a public key this is a plain container with its body at offset 80.
    WriteReportContainer(src.c_str(), arc.c_str(), nullptr, 0, nullptr, 0);
    q8::UniqueFd fd(open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    XelErrorInfo info;
    uint32_t kind = 0;
    // encrypted starts true, so the false result shows the reader sets it.
    bool encrypted = true;
    EXPECT_TRUE(ReadReportContainerToFd(arc.c_str(), fd.get(), nullptr, 0, nullptr, &kind, &info, &encrypted));
    EXPECT_FALSE(encrypted);
    std::string damaged = ReadFile(arc);
    // Flips byte 5000 of the body, which is 80 + 5000 in the file.
    damaged[80 + 5000] ^= 1;
    WriteFile(arc, damaged);
    encrypted = true;
    EXPECT_FALSE(ReadReportContainerToFd(arc.c_str(), fd.get(), nullptr, 0, nullptr, &kind, &info, &encrypted));
    EXPECT_EQ(info.GetChainCode(XEL_E_RC_READ), XEL_E_RC_MISMATCH);
    EXPECT_FALSE(encrypted);
    const KeyPair k = MakeKeyPair();
    WriteReportContainer(src.c_str(), arc.c_str(), "right", 37, k.publicDer.data(),
                         static_cast<uint32_t>(k.publicDer.size()));
    // The ciphered container reports encrypted as true even though the wrong password makes the
    // read fail.
    EXPECT_FALSE(ReadReportContainerToFd(arc.c_str(), fd.get(), "wrong", 0, nullptr, &kind, &info, &encrypted));
    EXPECT_TRUE(encrypted);

    // The plain container grown to 1 GiB by a hole, its body size saying so: refused
    // at once, nothing written.
    for (const uint64_t hole : {uint64_t{1} << 20, uint64_t{1} << 30}) {
        SCOPED_TRACE(hole);
        WriteReportContainer(src.c_str(), arc.c_str(), nullptr, 0, nullptr, 0);
        std::string c = ReadFile(arc);
        // Cuts the file at its digest and raises the digest offset, body size and source size by
        // hole. Writing the digest back at its new offset with pwrite leaves a hole of zeros in
        // between. With the 70000-byte body and a 1 GiB hole, every word stays below 2^32.
        const uint32_t digestAt = Field(c, 48);
        const std::string digest = c.substr(digestAt, 32);
        c.resize(digestAt);
        SetField(c, 48, static_cast<uint32_t>(digestAt + hole));
        SetField(c, 28, static_cast<uint32_t>(Field(c, 28) + hole));
        SetField(c, 24, static_cast<uint32_t>(Field(c, 24) + hole));
        WriteFile(arc, c);
        {
            q8::UniqueFd out(open(arc.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(out);
            ASSERT_EQ(pwrite(out.get(), digest.data(), digest.size(), static_cast<off_t>(digestAt + hole)), 32);
        }
        // The output is emptied so that st_size below shows only what this read wrote.
        ASSERT_EQ(ftruncate(fd.get(), 0), 0);
        const bool refused = !ReadReportContainerToFd(arc.c_str(), fd.get(), nullptr, 0, nullptr, &kind, &info);
        struct stat st {};
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        // The 1 MiB hole is read through and fails on the digest, while the 1 GiB one is refused
        // as sparse before any output, leaving size 0.
        if (hole > (1u << 20)) {
            EXPECT_TRUE(refused);
            EXPECT_EQ(info.GetChainCode(XEL_E_RC_READ), XEL_E_RC_TOO_LARGE);
            EXPECT_NE(std::string(info.m_szText).find("is a sparse file"), std::string::npos) << info.m_szText;
            EXPECT_EQ(st.st_size, 0);
        } else {
            // Within the slack: read, and refused for its digest (the hole's zeros).
            EXPECT_TRUE(refused);
            EXPECT_EQ(info.GetChainCode(XEL_E_RC_READ), XEL_E_RC_MISMATCH);
        }
    }
}

TEST_F(Container, DamagedFilesAreRefused) {
    const std::string plain = Payload(6000);
    WriteFile(src, plain);
    // A plain container, so every byte past 80 is body and each one-byte change hits a known
    // field.
    WriteReportContainer(src.c_str(), arc.c_str(), nullptr, 0, nullptr, 0);
    const std::string good = ReadFile(arc);
    // short is 55 bytes, less than the 80-byte header. The two outside cases point a range past
    // the end of the file. first-bytes, body-byte and digest-length are all caught as mismatches.
    // encrypted-no-block sets the cipher kind a ciphered container carries, while no key block and
    // no password exist.
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        int32_t cause;
    } cases[] = {
        {"short", [](std::string& c) { c.resize(55); }, XEL_E_RC_SHORT},
        {"magic", [](std::string& c) { c[4] = 'E'; }, XEL_E_RC_MAGIC},
        {"version", [](std::string& c) { c[6] = 2; }, XEL_E_RC_MAGIC},
        {"digest-kind", [](std::string& c) { SetField(c, 52, 2); }, XEL_E_RC_DIGEST_KIND},
        {"cipher", [](std::string& c) { SetField(c, 36, 1); }, XEL_E_RC_CIPHER_KIND},
        {"body-outside", [](std::string& c) { SetField(c, 28, 0xFFFFFFF0); }, XEL_E_RC_BODY_OUTSIDE},
        {"digest-outside", [](std::string& c) { SetField(c, 48, 0xFFFFFFF0); }, XEL_E_RC_DIGEST_OUTSIDE},
        {"first-bytes", [](std::string& c) { c[40] ^= 1; }, XEL_E_RC_MISMATCH},
        {"body-byte", [](std::string& c) { c[80 + 5000] ^= 1; }, XEL_E_RC_MISMATCH},
        {"digest-length", [](std::string& c) { SetField(c, 44, 16); }, XEL_E_RC_MISMATCH},
        {"encrypted-no-block", [](std::string& c) { SetField(c, 36, 3); }, XEL_E_RC_NO_PASSWORD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        c.damage(bad);
        WriteFile(arc, bad);
        Outcome o = Attempt([&] { ReadReportContainer(arc.c_str(), out.c_str(), nullptr, 0, nullptr, nullptr); });
        EXPECT_EQ(o.code, XEL_E_RC_READ);
        EXPECT_EQ(o.cause, c.cause);
        EXPECT_FALSE(Exists(out));
    }
    // A callback that accepts a digest mismatch keeps the file.
    std::string bad = good;
    // Flips the last byte of the stored digest.
    bad[bad.size() - 1] ^= 1;
    WriteFile(arc, bad);
    // Returning 0 for the mismatch event lets the read finish and keep the output; every other
    // event gets 1.
    auto accept = [](uint32_t event, uint64_t, uintptr_t) { return event == XEL_RC_EVT_READ_MISMATCH ? 0 : 1; };
    ReadReportContainer(arc.c_str(), out.c_str(), nullptr, 0, nullptr, nullptr, accept, 0);
    EXPECT_EQ(ReadFile(out), plain);
}

TEST_F(Container, OldHeaderIgnoresItsTail) {
    WriteFile(src, Payload(100));
    WriteReportContainer(src.c_str(), arc.c_str(), nullptr, 0, nullptr, 0, 0, nullptr, 0, XEL_KEY_COMPUTER_ID);
    std::string c = ReadFile(arc);
    // Setting byte 7 to 0 makes this a revision-0 header.
    c[7] = 0;
    SetField(c, 60, 0xFFFF);  // a key block 2 that a revision-0 reader never sees
    WriteFile(arc, c);
    uint32_t kind = 9;
    ReadReportContainer(arc.c_str(), out.c_str(), nullptr, 0, nullptr, &kind);
    // The kind was written as XEL_KEY_COMPUTER_ID yet reads back 0, so word 56 lies in the ignored
    // tail too.
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(ReadFile(out), Payload(100));
}

TEST_F(Container, CallbackCancelsWithSevenAndRemovesTheOutput) {
    WriteFile(src, Payload(10000));
    // Returning 0 on a write step cancels the write: the writer throws code 7 and removes the
    // partial container.
    auto stop = [](uint32_t event, uint64_t, uintptr_t) { return event == XEL_RC_EVT_WRITE_STEP ? 0 : 1; };
    Outcome o = Attempt([&] { WriteReportContainer(src.c_str(), arc.c_str(), nullptr, 0, nullptr, 0, 0, nullptr, 0, 0, stop, 0); });
    EXPECT_EQ(o.code, 7);
    EXPECT_FALSE(Exists(arc));
    // A missing source fails with the write code and makes no file.
    o = Attempt([&] { WriteReportContainer(dir.file("missing").c_str(), arc.c_str(), nullptr, 0, nullptr, 0); });
    EXPECT_EQ(o.code, XEL_E_RC_WRITE);
    EXPECT_FALSE(Exists(arc));
    const uint8_t junk[4] = {1, 2, 3, 4};
    // Four junk bytes as the public key fail with cause XEL_E_RC_PUBLIC_KEY, and no container
    // remains.
    o = Attempt([&] { WriteReportContainer(src.c_str(), arc.c_str(), "k", 37, junk, sizeof(junk)); });
    EXPECT_EQ(o.code, XEL_E_RC_WRITE);
    EXPECT_EQ(o.cause, XEL_E_RC_PUBLIC_KEY);
    EXPECT_FALSE(Exists(arc));
}

// The writer and the reader put their output only at a free name or over the
// caller's own file; another user's file, FIFO or link at the name is refused
// and left as it was (a link's target too), and a failure removes only the
// caller's own earlier file.
TEST_F(Container, OutputOnlyAnewOrOverTheCallersOwnFile) {
    if (geteuid() != 0) GTEST_SKIP() << "entries of other users need root";
    // A uid other than root, used as the owner of the entries the test plants.
    constexpr uid_t kUser = 65534;
    const std::string secret = dir.file("secret");
    WriteFile(secret, "root only");
    WriteFile(src, Payload(5000));
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool written;
    } const cases[] = {
        {"own earlier file", [](const std::string& n) { WriteFile(n, "earlier"); }, true},
        {"user's file",
         [](const std::string& n) {
             WriteFile(n, "hers");
             ASSERT_EQ(0, chown(n.c_str(), kUser, kUser));
         },
         false},
        {"user's FIFO",
         [](const std::string& n) {
             ASSERT_EQ(0, mkfifo(n.c_str(), 0666));
             ASSERT_EQ(0, chown(n.c_str(), kUser, kUser));
         },
         false},
        {"user's link",
         [&secret](const std::string& n) {
             ASSERT_EQ(0, symlink(secret.c_str(), n.c_str()));
             ASSERT_EQ(0, lchown(n.c_str(), kUser, kUser));
         },
         false},
    };
    // Each planted entry is tried against the writer, which targets arc, and the reader, which
    // targets out; the reader needs a fresh container first.
    for (const Case& c : cases) {
        for (const bool reading : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (reading ? ", reader" : ", writer"));
            if (reading) WriteReportContainer(src.c_str(), arc.c_str(), nullptr, 0, nullptr, 0);
            const std::string& target = reading ? out : arc;
            (void)unlink(target.c_str());
            c.make(target);
            struct stat before {};
            // lstat inspects the entry itself, not a link's target.
            ASSERT_EQ(0, lstat(target.c_str(), &before));
            const Outcome o = Attempt([&] {
                if (reading) {
                    ReadReportContainer(arc.c_str(), out.c_str(), nullptr, 0, nullptr, nullptr);
                } else {
                    WriteReportContainer(src.c_str(), arc.c_str(), nullptr, 0, nullptr, 0);
                }
            });
            struct stat after {};
            ASSERT_EQ(0, lstat(target.c_str(), &after));
            EXPECT_EQ("root only", ReadFile(secret));
            if (c.written) {
                EXPECT_EQ(0, o.code);
                EXPECT_EQ(0u, after.st_uid);
                // The 07777 mask also covers the setuid, setgid and sticky bits, so exactly 0600
                // is required.
                EXPECT_EQ(0600u, after.st_mode & 07777);
                if (reading) {
                    EXPECT_EQ(Payload(5000), ReadFile(out));
                }
                continue;
            }
            EXPECT_EQ(reading ? XEL_E_RC_READ : XEL_E_RC_WRITE, o.code);
            EXPECT_EQ(XEL_E_FILE_OPEN, o.cause);
            // Same inode, size and owner mean the refused entry was not touched.
            EXPECT_EQ(before.st_ino, after.st_ino);
            EXPECT_EQ(before.st_size, after.st_size);
            EXPECT_EQ(kUser, after.st_uid);
            (void)unlink(target.c_str());
        }
    }
    // A failed read leaves none of the caller's earlier output.
    WriteReportContainer(src.c_str(), arc.c_str(), nullptr, 0, nullptr, 0);
    std::string damaged = ReadFile(arc);
    damaged.back() ^= 1;  // the digest
    WriteFile(arc, damaged);
    // An earlier file of the caller at out must be removed by the failed read.
    WriteFile(out, "earlier");
    const Outcome o = Attempt([&] { ReadReportContainer(arc.c_str(), out.c_str(), nullptr, 0, nullptr, nullptr); });
    EXPECT_EQ(XEL_E_RC_READ, o.code);
    EXPECT_EQ(XEL_E_RC_MISMATCH, o.cause);
    EXPECT_FALSE(Exists(out));
}

// ProbeReportFileKind returns 0 when the file can be read and sets kind from its leading bytes.
// The three known headers give 2, 3 and 1, while a 6-byte prefix or any other content gives 0.
TEST(ContainerProbe, FileKinds) {
    TempDir dir;
    struct Case {
        std::string content;
        int kind;
    } cases[] = {
        {"XEL.MF\x01\x05", 2}, {"XEL.EF\x01\x05", 3}, {std::string("MSCF\0\0\0\0", 8), 1}, {"XEL.MF", 0}, {"PK\x03\x04....", 0},
    };
    for (const Case& c : cases) {
        // Each case rewrites the same file f.
        const std::string p = dir.write("f", c.content);
        int kind = -1;
        EXPECT_EQ(ProbeReportFileKind(p.c_str(), &kind), 0);
        EXPECT_EQ(kind, c.kind) << c.content;
    }
    int kind = -1;
    // An empty path is not an error to the probe and gives kind 0; a missing file returns nonzero
    // and still sets kind 0.
    EXPECT_EQ(ProbeReportFileKind("", &kind), 0);
    EXPECT_EQ(kind, 0);
    EXPECT_NE(ProbeReportFileKind(dir.file("none").c_str(), &kind), 0);
    EXPECT_EQ(kind, 0);
}

}  // namespace
