/*
 * Checks the cipher, digest and RSA key wrappers against the openssl command-line tool. Each test
 * makes bytes through the wrappers, has the tool do the same work on the same key and input,
 * compares the two as hex, and runs the reverse direction where it applies. Every context goes
 * through Create before its Init, Update and Final calls. The misuse test pins the exception text
 * that each wrong order or unknown algorithm number raises.
 */
#include "report/base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "report/base/memory.h"
#include "report/base/tests/test_util.h"

namespace {

using xeltest::Hex;
using xeltest::ReadFile;
using xeltest::Shell;
using xeltest::TempDir;
using xeltest::Thrown;

// Runs one cipher context through Create, EncryptInit, EncryptUpdate and EncryptFinal in that
// order. An empty IV is passed as null, which the ECB case relies on, and a failing step is
// reported without stopping the caller.
std::string Encrypt(int cipher, const std::string& key, const std::string& iv, const std::string& data) {
    CXelCipherCtx ctx;
    EXPECT_TRUE(ctx.Create());
    EXPECT_EQ(ctx.EncryptInit(cipher, reinterpret_cast<const uint8_t*>(key.data()),
                              iv.empty() ? nullptr : reinterpret_cast<const uint8_t*>(iv.data())),
              1);
    // The 32 spare bytes hold the padding block that Final adds: the 50-byte sample grows to 64
    // bytes under the 16-byte AES blocks and to 56 under the 8-byte triple-DES block.
    std::string out(data.size() + 32, '\0');
    int n = 0, m = 0;
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    EXPECT_EQ(ctx.EncryptUpdate(o, &n, reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size())), 1);
    EXPECT_EQ(ctx.EncryptFinal(o + n, &m), 1);
    // Update wrote n bytes and Final wrote m more after them, so n + m is the ciphertext length.
    out.resize(static_cast<size_t>(n + m));
    return out;
}

TEST(Crypto, CiphersMatchTheOpensslTool) {
    TempDir dir;
    std::string data = "The report container's payload, forty-seven bytes.";
    std::string in = dir.write("in", data);
    struct Case {
        int number;
        const char* name;
        size_t keyLen;
        size_t ivLen;
    } cases[] = {
        {XEL_CIPHER_AES256_ECB, "aes-256-ecb", 32, 0},
        {XEL_CIPHER_AES256_CBC, "aes-256-cbc", 32, 16},
        {XEL_CIPHER_DES_EDE3_CBC, "des-ede3-cbc", 24, 8},
        {XEL_CIPHER_AES128_CBC, "aes-128-cbc", 16, 16},
    };
    for (const Case& c : cases) {
        std::string key, iv;
        // Fixed key and IV bytes give both sides the same material: the 32-byte key runs from 0x10
        // up in steps of 7 to 0xE9.
        for (size_t i = 0; i < c.keyLen; ++i) key += static_cast<char>(0x10 + i * 7);
        for (size_t i = 0; i < c.ivLen; ++i) iv += static_cast<char>(0xA0 + i);
        std::string ours = Encrypt(c.number, key, iv, data);
        // With -nosalt, -K and -iv the tool uses the raw hex key and IV and derives nothing from a
        // password, so it gets what the wrapper gets; the ECB case passes no IV.
        std::string cmd = std::string("openssl enc -") + c.name + " -nosalt -K " + Hex(key.data(), key.size()) +
                          (c.ivLen != 0 ? " -iv " + Hex(iv.data(), iv.size()) : "") + " -in " + in;
        std::string theirs = Shell(cmd);
        EXPECT_EQ(Hex(ours.data(), ours.size()), Hex(theirs.data(), theirs.size())) << c.name;

        // A second context decrypts our ciphertext, so the round trip must strip the padding and
        // restore the exact input.
        CXelCipherCtx d;
        ASSERT_TRUE(d.Create());
        ASSERT_EQ(d.DecryptInit(c.number, reinterpret_cast<const uint8_t*>(key.data()),
                                c.ivLen != 0 ? reinterpret_cast<const uint8_t*>(iv.data()) : nullptr),
                  1);
        std::string back(ours.size() + 32, '\0');
        int n = 0, m = 0;
        auto* b = reinterpret_cast<uint8_t*>(back.data());
        ASSERT_EQ(d.DecryptUpdate(b, &n, reinterpret_cast<const uint8_t*>(ours.data()), static_cast<int>(ours.size())), 1);
        ASSERT_EQ(d.DecryptFinal(b + n, &m), 1);
        back.resize(static_cast<size_t>(n + m));
        EXPECT_EQ(back, data) << c.name;
        EXPECT_EQ(d.GetBlockSize(), c.number == XEL_CIPHER_DES_EDE3_CBC ? 8 : 16);
    }
}

// The 1000 bytes go in two updates of 400 and 600, so incremental hashing must match the tool's
// one-pass digest. With -r the tool prints the hex digest first, so the text before the first
// space is what gets compared.
TEST(Crypto, DigestsMatchTheOpensslTool) {
    TempDir dir;
    std::string data(1000, 'd');
    std::string in = dir.write("in", data);
    struct Case {
        int number;
        const char* name;
    } cases[] = {{XEL_MD_MD5, "md5"}, {XEL_MD_SHA1, "sha1"}, {XEL_MD_SHA256, "sha256"}};
    for (const Case& c : cases) {
        CXelMDCtx md;
        ASSERT_TRUE(md.Create());
        ASSERT_EQ(md.Init(c.number), 1);
        ASSERT_EQ(md.Update(data.data(), 400), 1);
        ASSERT_EQ(md.Update(data.data() + 400, 600), 1);
        uint8_t out[64];
        unsigned n = 0;
        ASSERT_EQ(md.Final(out, &n), 1);
        std::string theirs = Shell(std::string("openssl dgst -") + c.name + " -r " + in);
        EXPECT_EQ(Hex(out, n), theirs.substr(0, theirs.find(' '))) << c.name;
    }
    // Final right after Init, with no Update, must give the standard SHA-256 of empty input.
    CXelMDCtx empty;
    ASSERT_TRUE(empty.Create());
    ASSERT_EQ(empty.Init(XEL_MD_SHA256), 1);
    uint8_t out[32];
    unsigned n = 0;
    ASSERT_EQ(empty.Final(out, &n), 1);
    EXPECT_EQ(Hex(out, n), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Cipher calls before Create or after Free throw 4c1, and cipher numbers 2 and 30 throw 4c2.
// Digest Init throws 4c3 before Create and 4c4 for number 3, and key-context calls without Create
// throw 4c0.
TEST(Crypto, MisuseThrowsItsCodes) {
    CXelCipherCtx c;
    EXPECT_EQ(Thrown([&] { c.EncryptInit(0, nullptr, nullptr); }), "Err=4c1");
    EXPECT_EQ(Thrown([&] { c.SetPadding(false); }), "Err=4c1");
    ASSERT_TRUE(c.Create());
    EXPECT_EQ(Thrown([&] { c.EncryptInit(2, nullptr, nullptr); }), "Err=4c2");
    EXPECT_EQ(Thrown([&] { c.DecryptInit(30, nullptr, nullptr); }), "Err=4c2");
    c.Free();
    EXPECT_EQ(Thrown([&] { c.GetBlockSize(); }), "Err=4c1");
    CXelMDCtx md;
    EXPECT_EQ(Thrown([&] { md.Init(0); }), "Err=4c3");
    ASSERT_TRUE(md.Create());
    EXPECT_EQ(Thrown([&] { md.Init(3); }), "Err=4c4");
    CXelPKeyCtx pk;
    EXPECT_EQ(Thrown([&] { pk.EncryptInit(); }), "Err=4c0");
    CXelMemory m;
    EXPECT_EQ(Thrown([&] { pk.Decrypt(m, "x", 1); }), "Err=4c0");
    CXelPKey key;
    // A bad or empty DER buffer makes the setter return false and leaves no key, and Create then
    // refuses that empty key.
    EXPECT_FALSE(key.SetRsaPublicKeyDer("not a key", 9));
    EXPECT_EQ(key.Get(), nullptr);
    EXPECT_FALSE(key.SetRsaPrivateKeyDer(nullptr, 0));
    EXPECT_FALSE(pk.Create(key));
}

class RsaFixture : public ::testing::Test {
protected:
    // The steps are joined with &&, so status is nonzero if any one fails. They write a PKCS#1
    // public key and a traditional private key, both in DER, plus a PEM public key for the tool's
    // -pubin.
    void SetUp() override {
        int status = -1;
        Shell("cd " + m_dir.path() +
                  " && openssl genrsa -out key.pem 2048 2>/dev/null"
                  " && openssl rsa -in key.pem -RSAPublicKey_out -outform DER -out pub.der 2>/dev/null"
                  " && openssl rsa -in key.pem -traditional -outform DER -out priv.der 2>/dev/null"
                  " && openssl rsa -in key.pem -pubout -out pub.pem 2>/dev/null",
              &status);
        ASSERT_EQ(status, 0);
    }
    TempDir m_dir;
};

// Padding mode 1 is checked against the tool's pkcs1 mode; the 2048-bit key gives a 256-byte
// sealed block from the 16-byte secret.
TEST_F(RsaFixture, SealOpensWithTheOpensslTool) {
    std::string der = ReadFile(m_dir.file("pub.der"));
    CXelPKey key;
    ASSERT_TRUE(key.SetRsaPublicKeyDer(der.data(), static_cast<int64_t>(der.size())));
    CXelPKeyCtx ctx;
    ASSERT_TRUE(ctx.Create(key));
    ASSERT_EQ(ctx.EncryptInit(), 1);
    ASSERT_EQ(ctx.SetRsaPadding(1), 1);
    CXelMemory sealed;
    const char secret[] = "0123456789abcdef";
    ASSERT_EQ(ctx.Encrypt(sealed, secret, 16), 1);
    ASSERT_EQ(sealed.GetSize(), 256u);
    std::string sealedPath = m_dir.write("sealed", std::string(reinterpret_cast<char*>(sealed.GetData()), 256));
    std::string opened = Shell("openssl pkeyutl -decrypt -inkey " + m_dir.file("key.pem") + " -in " + sealedPath +
                               " -pkeyopt rsa_padding_mode:pkcs1");
    EXPECT_EQ(opened, std::string(secret, 16));
}

TEST_F(RsaFixture, PrivateKeyOpensAToolSeal) {
    std::string plain = m_dir.write("plain", "sixteen byte key");
    Shell("openssl pkeyutl -encrypt -pubin -inkey " + m_dir.file("pub.pem") + " -in " + plain + " -out " +
          m_dir.file("sealed") + " -pkeyopt rsa_padding_mode:pkcs1");
    std::string sealed = ReadFile(m_dir.file("sealed"));
    ASSERT_EQ(sealed.size(), 256u);
    std::string der = ReadFile(m_dir.file("priv.der"));
    CXelPKey key;
    ASSERT_TRUE(key.SetRsaPrivateKeyDer(der.data(), static_cast<int64_t>(der.size())));
    // The same private DER is refused as a public key, so the two setters tell the formats apart.
    EXPECT_FALSE(CXelPKey().SetRsaPublicKeyDer(der.data(), static_cast<int64_t>(der.size())));
    CXelPKeyCtx ctx;
    ASSERT_TRUE(ctx.Create(key));
    ASSERT_EQ(ctx.DecryptInit(), 1);
    ASSERT_EQ(ctx.SetRsaPadding(1), 1);
    CXelMemory out;
    ASSERT_EQ(ctx.Decrypt(out, sealed.data(), 256), 1);
    ASSERT_EQ(out.GetSize(), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.GetData()), 16), "sixteen byte key");
}

}  // namespace
