#pragma once
// Text encoder of the log record files: Base64 bit grouping over an alphabet
// permuted by a parameter, so that log files are not plain text.

#include <string>
#include <string_view>

class CSaltEncoder {
public:
    // n <= 0 reverses the whole base alphabet; otherwise the alphabet is cut into
    // blocks of (n mod 64) + 1 characters and each block is reversed.
    explicit CSaltEncoder(int n);
    virtual ~CSaltEncoder() = default;

    // Encodes strIn into strOut (4 characters per 3 bytes, padded). Returns false
    // only when memory runs out; strOut is then empty.
    bool Encode(std::string_view strIn, std::string& strOut) const noexcept;

    // Inverse of Encode. Returns false for a length that is not a multiple of 4,
    // a character outside the alphabet or misplaced padding.
    bool Decode(std::string_view strIn, std::string& strOut) const noexcept;

    const std::string& Alphabet() const { return m_strAlphabet; }

    static constexpr char PAD = '=';

private:
    std::string m_strAlphabet;
    signed char m_arrIndex[256];
};

// The parameter every program uses for its log files; readers must use the same.
constexpr int LOG_ENCODER_PARAMETER = 23;
