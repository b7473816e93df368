/*
 * Wraps OpenSSL's EVP key, key-context, cipher-context and digest-context objects, each owning one
 * raw pointer. Every Create first frees what the object holds, Free releases it and resets it to
 * null, and the destructor calls Free, so objects can be reused. Operations fetch the pointer
 * through Checked, which throws the class's empty-object error. RSA use sets a CXelPKey from DER,
 * creates a CXelPKeyCtx from it, then inits and calls Encrypt or Decrypt; ciphers and digests run
 * Create, an Init with a library number, Update calls and Final.
 */
#include "report/base/crypto.h"

#include <openssl/decoder.h>
#include <openssl/rsa.h>

#include "report/base/error.h"
#include "report/base/memory.h"

// ---- CXelPKey ----

CXelPKey::~CXelPKey() { Free(); }

bool CXelPKey::Create() {
    Free();
    m_pKey = EVP_PKEY_new();
    return m_pKey != nullptr;
}

void CXelPKey::Free() {
    EVP_PKEY_free(m_pKey);
    m_pKey = nullptr;
}

// PKCS#1 is OpenSSL's "type-specific" DER structure for RSA keys.
bool CXelPKey::Decode(const void* bytes, int64_t length, int selection) {
    // Freed first so any failure below leaves the object empty.
    Free();
    if (bytes == nullptr || length <= 0) {
        return false;
    }
    EVP_PKEY* key = nullptr;
    // The decoder reads DER in the RSA type-specific structure; selection picks whether only the
    // public part or the whole key pair is expected.
    OSSL_DECODER_CTX* dctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", selection, nullptr, nullptr);
    if (dctx == nullptr) {
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(bytes);
    size_t left = static_cast<size_t>(length);
    // On success p and left advance past the consumed input; the context is freed whether or not
    // decoding worked.
    int ok = OSSL_DECODER_from_data(dctx, &p, &left);
    OSSL_DECODER_CTX_free(dctx);
    // Both the return code and the output key are checked, and any key made is freed on failure so
    // m_pKey stays null.
    if (ok != 1 || key == nullptr) {
        EVP_PKEY_free(key);
        return false;
    }
    m_pKey = key;
    return true;
}

bool CXelPKey::SetRsaPublicKeyDer(const void* bytes, int64_t length) {
    return Decode(bytes, length, EVP_PKEY_PUBLIC_KEY);
}

bool CXelPKey::SetRsaPrivateKeyDer(const void* bytes, int64_t length) {
    return Decode(bytes, length, EVP_PKEY_KEYPAIR);
}

// ---- CXelPKeyCtx ----

CXelPKeyCtx::~CXelPKeyCtx() { Free(); }

bool CXelPKeyCtx::Create(const CXelPKey& key) {
    Free();
    // An empty key makes Create fail without throwing, leaving the context null.
    if (key.Get() == nullptr) {
        return false;
    }
    m_pCtx = EVP_PKEY_CTX_new(key.Get(), nullptr);
    return m_pCtx != nullptr;
}

void CXelPKeyCtx::Free() {
    EVP_PKEY_CTX_free(m_pCtx);
    m_pCtx = nullptr;
}

EVP_PKEY_CTX* CXelPKeyCtx::Checked() const {
    if (m_pCtx == nullptr) {
        XelThrow(XEL_E_PKEY_EMPTY, 0, nullptr);
    }
    return m_pCtx;
}

int CXelPKeyCtx::SetRsaPadding(int padding) { return EVP_PKEY_CTX_set_rsa_padding(Checked(), padding); }
int CXelPKeyCtx::EncryptInit() { return EVP_PKEY_encrypt_init(Checked()); }
int CXelPKeyCtx::DecryptInit() { return EVP_PKEY_decrypt_init(Checked()); }

int CXelPKeyCtx::Encrypt(CXelMemory& out, const void* data, int64_t length) {
    EVP_PKEY_CTX* ctx = Checked();
    size_t size = 0;
    const auto* in = static_cast<const unsigned char*>(data);
    // A call with null output only reports the buffer size needed; the second writes into a buffer
    // of that size and sets size to the bytes produced, which becomes the final size of out, or 0
    // on failure.
    int rc = EVP_PKEY_encrypt(ctx, nullptr, &size, in, static_cast<size_t>(length));
    if (rc <= 0) return rc;
    uint8_t* buf = out.SetSize(size);
    rc = EVP_PKEY_encrypt(ctx, buf, &size, in, static_cast<size_t>(length));
    out.SetSize(rc > 0 ? size : 0);
    return rc;
}

int CXelPKeyCtx::Decrypt(CXelMemory& out, const void* data, int64_t length) {
    EVP_PKEY_CTX* ctx = Checked();
    size_t size = 0;
    const auto* in = static_cast<const unsigned char*>(data);
    int rc = EVP_PKEY_decrypt(ctx, nullptr, &size, in, static_cast<size_t>(length));
    // A failing size query returns before out is touched.
    if (rc <= 0) return rc;
    uint8_t* buf = out.SetSize(size);
    rc = EVP_PKEY_decrypt(ctx, buf, &size, in, static_cast<size_t>(length));
    out.SetSize(rc > 0 ? size : 0);
    return rc;
}

// ---- CXelCipherCtx ----

CXelCipherCtx::~CXelCipherCtx() { Free(); }

bool CXelCipherCtx::Create() {
    Free();
    m_pCtx = EVP_CIPHER_CTX_new();
    return m_pCtx != nullptr;
}

void CXelCipherCtx::Free() {
    EVP_CIPHER_CTX_free(m_pCtx);
    m_pCtx = nullptr;
}

EVP_CIPHER_CTX* CXelCipherCtx::Checked() const {
    if (m_pCtx == nullptr) {
        XelThrow(XEL_E_CIPHER_EMPTY, 0, nullptr);
    }
    return m_pCtx;
}

const EVP_CIPHER* CXelCipherCtx::CipherOf(int cipher) {
    // The numbers are not contiguous; any unlisted number yields null, which the Init methods turn
    // into XEL_E_CIPHER_NUMBER.
    switch (cipher) {
        case XEL_CIPHER_AES256_ECB: return EVP_aes_256_ecb();
        case XEL_CIPHER_AES256_CBC: return EVP_aes_256_cbc();
        case XEL_CIPHER_DES_EDE3_CBC: return EVP_des_ede3_cbc();
        case XEL_CIPHER_AES128_CBC: return EVP_aes_128_cbc();
        default: return nullptr;
    }
}

int CXelCipherCtx::GetBlockSize() const { return EVP_CIPHER_CTX_block_size(Checked()); }

// Checked runs before the table lookup, so an empty context reports XEL_E_CIPHER_EMPTY even for a
// bad cipher number.
int CXelCipherCtx::EncryptInit(int cipher, const uint8_t* key, const uint8_t* iv) {
    EVP_CIPHER_CTX* ctx = Checked();
    const EVP_CIPHER* c = CipherOf(cipher);
    if (c == nullptr) XelThrow(XEL_E_CIPHER_NUMBER, 0, nullptr);
    return EVP_EncryptInit_ex(ctx, c, nullptr, key, iv);
}

int CXelCipherCtx::DecryptInit(int cipher, const uint8_t* key, const uint8_t* iv) {
    EVP_CIPHER_CTX* ctx = Checked();
    const EVP_CIPHER* c = CipherOf(cipher);
    if (c == nullptr) XelThrow(XEL_E_CIPHER_NUMBER, 0, nullptr);
    return EVP_DecryptInit_ex(ctx, c, nullptr, key, iv);
}

int CXelCipherCtx::EncryptUpdate(uint8_t* out, int* outLength, const uint8_t* in, int inLength) {
    return EVP_EncryptUpdate(Checked(), out, outLength, in, inLength);
}
int CXelCipherCtx::EncryptFinal(uint8_t* out, int* outLength) { return EVP_EncryptFinal_ex(Checked(), out, outLength); }
int CXelCipherCtx::DecryptUpdate(uint8_t* out, int* outLength, const uint8_t* in, int inLength) {
    return EVP_DecryptUpdate(Checked(), out, outLength, in, inLength);
}
int CXelCipherCtx::DecryptFinal(uint8_t* out, int* outLength) { return EVP_DecryptFinal_ex(Checked(), out, outLength); }
int CXelCipherCtx::SetPadding(bool on) { return EVP_CIPHER_CTX_set_padding(Checked(), on ? 1 : 0); }

// ---- CXelMDCtx ----

CXelMDCtx::~CXelMDCtx() { Free(); }

bool CXelMDCtx::Create() {
    Free();
    m_pCtx = EVP_MD_CTX_new();
    return m_pCtx != nullptr;
}

void CXelMDCtx::Free() {
    EVP_MD_CTX_free(m_pCtx);
    m_pCtx = nullptr;
}

EVP_MD_CTX* CXelMDCtx::Checked() const {
    if (m_pCtx == nullptr) {
        XelThrow(XEL_E_MD_EMPTY, 0, nullptr);
    }
    return m_pCtx;
}

const EVP_MD* CXelMDCtx::DigestOf(int digest) {
    // Unlisted digest numbers give null, which Init turns into XEL_E_MD_NUMBER.
    switch (digest) {
        case XEL_MD_MD5: return EVP_md5();
        case XEL_MD_SHA1: return EVP_sha1();
        case XEL_MD_SHA256: return EVP_sha256();
        default: return nullptr;
    }
}

int CXelMDCtx::Init(int digest) {
    EVP_MD_CTX* ctx = Checked();
    const EVP_MD* md = DigestOf(digest);
    if (md == nullptr) XelThrow(XEL_E_MD_NUMBER, 0, nullptr);
    return EVP_DigestInit_ex(ctx, md, nullptr);
}

int CXelMDCtx::Update(const void* data, int64_t length) {
    return EVP_DigestUpdate(Checked(), data, static_cast<size_t>(length));
}

// Writes the digest to out, which must hold the digest's full size, and stores its byte count in
// outLength.
int CXelMDCtx::Final(uint8_t* out, unsigned* outLength) { return EVP_DigestFinal_ex(Checked(), out, outLength); }
