#include "platform/oxa_mmgr/tar_reader.h"

#include <cstring>
#include <string_view>

namespace oxa_mm {
namespace {

constexpr size_t kNameOff = 0, kNameLen = 100;
constexpr size_t kSizeOff = 124, kSizeLen = 12;
constexpr size_t kSumOff = 148, kSumLen = 8;
constexpr size_t kTypeOff = 156;
constexpr size_t kMagicOff = 257;
constexpr size_t kPrefixOff = 345, kPrefixLen = 155;

std::string_view Field(const unsigned char* block, size_t off, size_t len) {
    const char* p = reinterpret_cast<const char*>(block + off);
    size_t n = 0;
    while (n < len && p[n] != '\0') ++n;
    return {p, n};
}

// Octal number of a header field (leading blanks, ended by NUL or blank), or the
// GNU base-256 form when the first byte has its high bit set.
bool ParseNumber(const unsigned char* block, size_t off, size_t len, uint64_t& value) {
    value = 0;
    const unsigned char* p = block + off;
    if (p[0] & 0x80) {
        if (p[0] & 0x40) return false;  // negative
        uint64_t v = p[0] & 0x3F;
        for (size_t i = 1; i < len; ++i) {
            if (v >> 56) return false;
            v = (v << 8) | p[i];
        }
        value = v;
        return true;
    }
    size_t i = 0;
    while (i < len && p[i] == ' ') ++i;
    bool digits = false;
    for (; i < len; ++i) {
        if (p[i] == '\0' || p[i] == ' ') break;
        if (p[i] < '0' || p[i] > '7') return false;
        if (value >> 60) return false;
        value = value * 8 + (p[i] - '0');
        digits = true;
    }
    return digits;
}

bool ChecksumHolds(const unsigned char* block) {
    uint64_t stored = 0;
    if (!ParseNumber(block, kSumOff, kSumLen, stored)) return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kTarBlock; ++i) {
        unsigned char c = (i >= kSumOff && i < kSumOff + kSumLen) ? ' ' : block[i];
        unsignedSum += c;
        signedSum += static_cast<signed char>(c);
    }
    return stored == unsignedSum || static_cast<int64_t>(stored) == signedSum;
}

bool IsZeroBlock(const unsigned char* block) {
    for (size_t i = 0; i < kTarBlock; ++i)
        if (block[i] != 0) return false;
    return true;
}

bool HasUstarMagic(const unsigned char* block) {
    return std::memcmp(block + kMagicOff, "ustar", 5) == 0;
}

uint64_t Padded(uint64_t size) { return (size + kTarBlock - 1) / kTarBlock * kTarBlock; }

// The "path" record of a pax extended header ("<len> path=<value>\n" records).
bool PaxPath(const std::string& text, std::string& path) {
    size_t pos = 0;
    bool found = false;
    while (pos < text.size()) {
        size_t space = text.find(' ', pos);
        if (space == std::string::npos) return false;
        uint64_t len = 0;
        for (size_t i = pos; i < space; ++i) {
            if (text[i] < '0' || text[i] > '9' || len > text.size()) return false;
            len = len * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        if (len <= space - pos + 1 || pos + len > text.size() || text[pos + len - 1] != '\n') return false;
        std::string_view record(text.data() + space + 1, pos + len - space - 2);
        if (record.starts_with("path=")) {
            path.assign(record.substr(5));
            found = true;
        }
        pos += len;
    }
    return found;
}

}  // namespace

bool IsSafeMemberName(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    if (name.find('\0') != std::string::npos) return false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string::npos) slash = name.size();
        if (std::string_view(name).substr(pos, slash - pos) == "..") return false;
        pos = slash + 1;
    }
    return true;
}

bool IsTarArchive(CByteSource& source) {
    if (source.Size() < kTarBlock) return false;
    unsigned char block[kTarBlock];
    size_t got = 0;
    if (!source.ReadAt(0, block, kTarBlock, &got) || got != kTarBlock) return false;
    return HasUstarMagic(block) && ChecksumHolds(block);
}

bool CTarReader::ReadBlock(uint64_t offset, unsigned char* block) {
    size_t got = 0;
    return m_source.ReadAt(offset, block, kTarBlock, &got) && got == kTarBlock;
}

bool CTarReader::ReadText(uint64_t offset, uint64_t size, std::string& out) {
    out.resize(static_cast<size_t>(size));
    size_t got = 0;
    if (!m_source.ReadAt(offset, out.data(), out.size(), &got) || got != out.size()) return false;
    return true;
}

ETarNext CTarReader::Next(STarMember& out) {
    if (m_done) return ETarNext::kEnd;
    std::string longName;
    bool haveLongName = false;
    uint64_t first = m_offset;
    unsigned char block[kTarBlock];
    for (;;) {
        if (m_offset > m_source.Size() || m_source.Size() - m_offset < kTarBlock) {
            m_done = true;
            return ETarNext::kEnd;
        }
        if (!ReadBlock(m_offset, block)) {
            m_done = true;
            return ETarNext::kMalformed;
        }
        if (IsZeroBlock(block)) {
            m_done = true;
            return ETarNext::kEnd;
        }
        uint64_t size = 0;
        if (!ChecksumHolds(block) || !ParseNumber(block, kSizeOff, kSizeLen, size)) {
            m_done = true;
            return ETarNext::kMalformed;
        }
        uint64_t data = m_offset + kTarBlock;
        if (size > m_source.Size() - data) {
            m_done = true;
            return ETarNext::kMalformed;
        }
        uint64_t next = data + Padded(size);
        char type = static_cast<char>(block[kTypeOff]);

        if (type == 'L' || type == 'x') {
            // Metadata for the member that follows.
            uint64_t limit = type == 'L' ? kTarMaxNameLength : kTarMaxPaxHeader;
            std::string text;
            if (size > limit || !ReadText(data, size, text)) {
                m_done = true;
                return ETarNext::kMalformed;
            }
            if (type == 'L') {
                longName.assign(text.c_str());  // ends at its NUL
                haveLongName = true;
            } else {
                std::string path;
                if (PaxPath(text, path)) {
                    if (path.size() > kTarMaxNameLength) {
                        m_done = true;
                        return ETarNext::kMalformed;
                    }
                    longName = path;
                    haveLongName = true;
                }
            }
            m_offset = next;
            continue;
        }

        m_offset = next > m_source.Size() ? m_source.Size() : next;
        if (type != '0' && type != '\0' && type != '7') {
            // Directories, links, devices, global pax headers: nothing to scan.
            longName.clear();
            haveLongName = false;
            first = m_offset;
            continue;
        }

        std::string name;
        if (haveLongName) {
            name = longName;
        } else {
            std::string_view prefix = HasUstarMagic(block) ? Field(block, kPrefixOff, kPrefixLen) : std::string_view();
            std::string_view base = Field(block, kNameOff, kNameLen);
            if (!prefix.empty()) {
                name.assign(prefix);
                name.push_back('/');
            }
            name.append(base);
        }
        if (!IsSafeMemberName(name)) {
            ++m_refused;
            longName.clear();
            haveLongName = false;
            first = m_offset;
            continue;
        }
        out.name = std::move(name);
        out.firstHeader = first;
        out.dataOffset = data;
        out.size = size;
        out.end = m_offset;
        return ETarNext::kMember;
    }
}

}  // namespace oxa_mm
