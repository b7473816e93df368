#pragma once
// File-name charset decoding: paths that are not UTF-8 are decoded from the
// legacy code page named by the UpdateNation country code (GBK for 86, EUC-KR
// for every other code) before they reach a database row or a client.

#include <memory>
#include <string>
#include <string_view>

// True when text passes the daemon's UTF-8 test: lead bytes up to 0xFD with
// their continuation bytes; a sequence cut off by the end still passes.
bool IsUtf8Text(std::string_view text);

class Decoder {
public:
    virtual ~Decoder() = default;
    // The UTF-8 form of text, or false (out untouched) when nothing came of it.
    virtual bool Decode(std::string_view text, std::string* out) const;
};

// EUC-KR (KS X 1001). A pair without a character becomes U+FFFD; a high byte
// not followed by a high byte stands for itself (U+0080-U+00FF).
class EucKrDecoder : public Decoder {
public:
    bool Decode(std::string_view text, std::string* out) const override;
};

// GBK (code page 936). A pair without a character, a lead byte not followed by
// a trail byte, and the byte 0x80 become U+FFFD; ASCII bytes always stand for
// themselves.
class GBKDecoder : public Decoder {
public:
    bool Decode(std::string_view text, std::string* out) const override;
};

class CCharsetConverter {
public:
    static constexpr unsigned COUNTRY_CHINA = 86;

    // The process-wide converter, created by the first call with its country
    // code (also when two threads make the first call together); later calls
    // return it whatever their argument.
    static CCharsetConverter* GetInstance(unsigned nCountry = 0);

    explicit CCharsetConverter(unsigned nCountry);
    CCharsetConverter(const CCharsetConverter&) = delete;
    CCharsetConverter& operator=(const CCharsetConverter&) = delete;

    // -1 when szText is valid UTF-8 (copied to out unchanged); 0 when it was
    // decoded (out empty when decoding gave nothing).
    int ToUtf8(const char* szText, std::string& out) const;

    unsigned GetCountry() const { return m_nCountry; }

private:
    std::unique_ptr<Decoder> m_pDecoder;
    unsigned m_nCountry;
};
