#pragma once
// Owners of OpenSSL's EVP objects behind the library's error convention. Ciphers and
// digests are chosen by the library's own numbers. Every operation returns the OpenSSL
// result unchanged (1 or a positive count for success); only misuse throws: an
// operation on an empty object, or a number not in the tables.

#include <openssl/evp.h>

#include <cstdint>

class CXelMemory;

enum : int32_t {
    XEL_E_PKEY_EMPTY = 1216,
    XEL_E_CIPHER_EMPTY = 1217,
    XEL_E_CIPHER_NUMBER = 1218,
    XEL_E_MD_EMPTY = 1219,
    XEL_E_MD_NUMBER = 1220,
};

// Cipher numbers.
enum : int { XEL_CIPHER_AES256_ECB = 0, XEL_CIPHER_AES256_CBC = 1, XEL_CIPHER_DES_EDE3_CBC = 10, XEL_CIPHER_AES128_CBC = 20 };
// Digest numbers.
enum : int { XEL_MD_MD5 = 0, XEL_MD_SHA1 = 1, XEL_MD_SHA256 = 2 };

class CXelPKey {
public:
    CXelPKey() = default;
    CXelPKey(const CXelPKey&) = delete;
    CXelPKey& operator=(const CXelPKey&) = delete;
    virtual ~CXelPKey();

    bool Create();
    // DER PKCS#1 RSAPublicKey / RSAPrivateKey. False leaves the object empty.
    bool SetRsaPublicKeyDer(const void* bytes, int64_t length);
    bool SetRsaPrivateKeyDer(const void* bytes, int64_t length);
    void Free();
    EVP_PKEY* Get() const { return m_pKey; }

private:
    bool Decode(const void* bytes, int64_t length, int selection);
    EVP_PKEY* m_pKey = nullptr;
};

class CXelPKeyCtx {
public:
    CXelPKeyCtx() = default;
    CXelPKeyCtx(const CXelPKeyCtx&) = delete;
    CXelPKeyCtx& operator=(const CXelPKeyCtx&) = delete;
    virtual ~CXelPKeyCtx();

    bool Create(const CXelPKey& key);
    void Free();
    int SetRsaPadding(int padding);
    int EncryptInit();
    int DecryptInit();
    // Size the buffer, run the operation into it and leave its size at the bytes made.
    int Encrypt(CXelMemory& out, const void* data, int64_t length);
    int Decrypt(CXelMemory& out, const void* data, int64_t length);

private:
    EVP_PKEY_CTX* Checked() const;
    EVP_PKEY_CTX* m_pCtx = nullptr;
};

class CXelCipherCtx {
public:
    CXelCipherCtx() = default;
    CXelCipherCtx(const CXelCipherCtx&) = delete;
    CXelCipherCtx& operator=(const CXelCipherCtx&) = delete;
    virtual ~CXelCipherCtx();

    bool Create();
    void Free();
    int GetBlockSize() const;
    int EncryptInit(int cipher, const uint8_t* key, const uint8_t* iv);
    int DecryptInit(int cipher, const uint8_t* key, const uint8_t* iv);
    int EncryptUpdate(uint8_t* out, int* outLength, const uint8_t* in, int inLength);
    int EncryptFinal(uint8_t* out, int* outLength);
    int DecryptUpdate(uint8_t* out, int* outLength, const uint8_t* in, int inLength);
    int DecryptFinal(uint8_t* out, int* outLength);
    int SetPadding(bool on);

    // The cipher of a number, or null.
    static const EVP_CIPHER* CipherOf(int cipher);

private:
    EVP_CIPHER_CTX* Checked() const;
    EVP_CIPHER_CTX* m_pCtx = nullptr;
};

class CXelMDCtx {
public:
    CXelMDCtx() = default;
    CXelMDCtx(const CXelMDCtx&) = delete;
    CXelMDCtx& operator=(const CXelMDCtx&) = delete;
    virtual ~CXelMDCtx();

    bool Create();
    void Free();
    int Init(int digest);
    int Update(const void* data, int64_t length);
    int Final(uint8_t* out, unsigned* outLength);

    static const EVP_MD* DigestOf(int digest);

private:
    EVP_MD_CTX* Checked() const;
    EVP_MD_CTX* m_pCtx = nullptr;
};
