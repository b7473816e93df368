#include "platform/oxa_mmgr/tar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace oxa_mm {
namespace {

constexpr size_t kBlock = kTarBlockBytes;
constexpr size_t kSumOff = 148, kSumLen = 8;
constexpr size_t kSizeOff = 124, kSizeLen = 12;
constexpr size_t kTypeOff = 156;
constexpr size_t kMagicOff = 257;
constexpr int64_t kOffMax = std::numeric_limits<int64_t>::max();

bool CSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool OctalDigit(unsigned char c) { return c >= '0' && c <= '7'; }
bool DecimalDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// White space as python's str.strip() and int() take it, among ASCII bytes.
bool PySpace(unsigned char c) { return CSpace(c) || (c >= 0x1c && c <= 0x1f); }

uint64_t RoundUp(uint64_t n) { return n % kBlock == 0 ? n : n + (kBlock - n % kBlock); }

// The checksum of a header with its checksum field read as blanks, summed as
// unsigned and as signed bytes (old tars summed signed ones).
void Sums(const unsigned char* b, int64_t& unsignedSum, int64_t& signedSum) {
    // The whole block in one loop the compiler widens, then the field's own
    // bytes taken back and its blanks counted.
    uint32_t u = 0;
    int32_t sg = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        u += b[i];
        sg += static_cast<signed char>(b[i]);
    }
    for (size_t i = kSumOff; i < kSumOff + kSumLen; ++i) {
        u -= b[i];
        sg -= static_cast<signed char>(b[i]);
    }
    unsignedSum = static_cast<int64_t>(u) + ' ' * static_cast<int64_t>(kSumLen);
    signedSum = static_cast<int64_t>(sg) + ' ' * static_cast<int64_t>(kSumLen);
}

int Base64Digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 64;
}

// Python's int(text, base) over ASCII text (already stripped or not): a sign,
// for base 8 an optional "0o", digits with single underscores between them.
bool PythonInt(std::string_view s, int base, int64_t& out) {
    size_t i = 0, n = s.size();
    while (i < n && PySpace(static_cast<unsigned char>(s[i]))) ++i;
    while (n > i && PySpace(static_cast<unsigned char>(s[n - 1]))) --n;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    bool prefixed = false;
    if (base == 8 && i + 1 < n && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'O')) {
        i += 2;
        prefixed = true;
    }
    bool any = false, underscore = prefixed;  // an underscore may follow the prefix
    unsigned __int128 v = 0;
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '_') {
            if (!underscore) return false;
            underscore = false;
            continue;
        }
        const int d = DecimalDigit(c) ? c - '0' : 99;
        if (d >= base) return false;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > static_cast<unsigned __int128>(kOffMax)) v = static_cast<unsigned __int128>(kOffMax);
        any = true;
        underscore = true;
    }
    if (!any || (i > 0 && s[i - 1] == '_')) return false;
    out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

std::string_view CString(const unsigned char* p, size_t len) {
    const void* nul = std::memchr(p, 0, len);
    return {reinterpret_cast<const char*>(p), nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) : len};
}

bool HasDotDot(std::string_view name) {
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string_view::npos) slash = name.size();
        if (name.substr(pos, slash - pos) == "..") return true;
        pos = slash + 1;
    }
    return false;
}

bool EndsWithSlash(std::string_view name) { return !name.empty() && name.back() == '/'; }

// GNU tar's decimal number of a pax record or sparse map: digits only, to the
// end (a sign or blanks make it none).
bool GnuDecimal(std::string_view s, int64_t& out) {
    if (s.empty() || !DecimalDigit(static_cast<unsigned char>(s[0]))) return false;
    unsigned __int128 v = 0;
    for (char c : s) {
        if (!DecimalDigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > static_cast<unsigned __int128>(kOffMax)) return false;
    }
    out = static_cast<int64_t>(v);
    return true;
}

// pax records as GNU tar reads them: blanks before the length, the length,
// blanks, the keyword up to '=', the value up to the newline that ends the
// record; reading stops at the first record that is not one.
std::vector<std::pair<std::string, std::string>> GnuPaxRecords(std::string_view buf) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < buf.size()) {
        size_t p = at;
        while (p < buf.size() && (buf[p] == ' ' || buf[p] == '\t')) ++p;
        if (p >= buf.size() || !DecimalDigit(static_cast<unsigned char>(buf[p]))) break;
        uint64_t len = 0;
        size_t q = p;
        bool overflow = false;
        while (q < buf.size() && DecimalDigit(static_cast<unsigned char>(buf[q]))) {
            len = len * 10 + static_cast<unsigned>(buf[q] - '0');
            if (len > buf.size()) overflow = true;
            ++q;
        }
        if (overflow || len > buf.size() - at) break;
        const size_t next = at + static_cast<size_t>(len);
        size_t k = q;
        while (k < buf.size() && (buf[k] == ' ' || buf[k] == '\t')) ++k;
        if (k == q) break;
        // strchr: the '=' must come before a NUL, and before the record's end.
        size_t eq = k;
        while (eq < buf.size() && buf[eq] != '=' && buf[eq] != '\0') ++eq;
        if (eq >= buf.size() || buf[eq] != '=' || eq >= next) break;
        if (next == 0 || buf[next - 1] != '\n') break;
        out.emplace_back(std::string(buf.substr(k, eq - k)), std::string(buf.substr(eq + 1, next - 1 - (eq + 1))));
        at = next;
    }
    return out;
}

// The format GNU tar takes a header for, which decides whether it may be sparse.
enum class EGnuFormat { kV7, kUstar, kPosix, kStar, kGnu };

EGnuFormat GnuFormat(const unsigned char* h, bool extended) {
    if (std::memcmp(h + kMagicOff, "ustar", 6) == 0) {
        // star: a NUL at the prefix's end and octal times with a blank at 11.
        const unsigned char* atime = h + 476;
        const unsigned char* ctime = h + 488;
        if (h[345 + 130] == 0 && OctalDigit(atime[0]) && atime[11] == ' ' && OctalDigit(ctime[0]) && ctime[11] == ' ')
            return EGnuFormat::kStar;
        return extended ? EGnuFormat::kPosix : EGnuFormat::kUstar;
    }
    if (std::memcmp(h + kMagicOff, "ustar  ", 8) == 0) return EGnuFormat::kGnu;
    return EGnuFormat::kV7;
}

// Chunks in order, apart, within size: what both readers unpack alike.
bool WellFormed(const std::vector<std::pair<uint64_t, uint64_t>>& chunks, uint64_t size) {
    uint64_t end = 0;
    for (const auto& [offset, length] : chunks) {
        if (offset < end || length > size || offset > size - length) return false;
        end = offset + length;
    }
    return true;
}

uint64_t ChunkBytes(const std::vector<std::pair<uint64_t, uint64_t>>& chunks) {
    uint64_t n = 0;
    for (const auto& c : chunks) n += c.second;
    return n;
}

// A sparse member as GNU tar makes it: it writes the chunks in the map's
// order, each where it belongs, and cuts the file where a chunk of no bytes
// begins (the last one of a map whose file ends in a hole), whatever size the
// header gives. chunks become what is left of them (without those of no
// bytes), length the file's. False when bytes are written after a cut took
// some back (a reading not followed here).
bool GnuSparseFile(std::vector<std::pair<uint64_t, uint64_t>>& chunks, uint64_t& length) {
    std::vector<std::pair<uint64_t, uint64_t>> left;
    uint64_t written = 0;
    bool cutBack = false;
    length = 0;
    for (const auto& [offset, bytes] : chunks) {
        if (bytes == 0) {
            if (offset < written) {
                cutBack = true;
                while (!left.empty() && left.back().first >= offset) left.pop_back();
                if (!left.empty() && left.back().first + left.back().second > offset)
                    left.back().second = offset - left.back().first;
                written = offset;
            }
            length = offset;
            continue;
        }
        if (cutBack) return false;
        left.emplace_back(offset, bytes);
        written = std::max(written, offset + bytes);
        length = std::max(length, written);
    }
    chunks = std::move(left);
    return true;
}

void DropEmpty(std::vector<std::pair<uint64_t, uint64_t>>& chunks) {
    chunks.erase(std::remove_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.second == 0; }),
                 chunks.end());
}

}  // namespace

int64_t GnuTarNumber(const unsigned char* p, size_t len, bool octalOnly, uint64_t maxValue) {
    const unsigned char* where = p;
    const unsigned char* lim = p + len;
    if (where < lim && *where == 0) ++where;  // written by tars whose previous field overflowed
    for (;;) {
        if (where == lim) return -1;  // blanks only
        if (!CSpace(*where)) break;
        ++where;
    }
    unsigned __int128 value = 0;
    bool negative = false;
    if (OctalDigit(*where)) {
        for (;;) {
            value += static_cast<unsigned>(*where++ - '0');
            if (where == lim || !OctalDigit(*where)) break;
            value <<= 3;
            if (value > UINT64_MAX) return -1;
        }
    } else if (octalOnly) {
        // Nothing more: only what ends the field may follow.
    } else if (*where == '-' || *where == '+') {
        negative = *where++ == '-';
        int d;
        while (where != lim && (d = Base64Digit(*where)) < 64) {
            value = (value << 6) | static_cast<unsigned>(d);
            if (value > UINT64_MAX) return -1;
            ++where;
        }
    } else if (*where == 0x80 || *where == 0xff) {
        negative = *where == 0xff;
        value = *where++ & 0x3f;
        if (negative) value = 0x3f - value;  // two's complement, read as its magnitude below
        for (; where != lim; ++where) {
            value = (value << 8) + (negative ? static_cast<unsigned char>(~*where) : *where);
            if (value > UINT64_MAX) return -1;
        }
        if (negative) value += 1;
    }
    if (where != lim && *where != 0 && !CSpace(*where)) return -1;
    if (negative) return value == 0 ? 0 : -1;  // no field read here may be negative
    if (value > maxValue || value > static_cast<unsigned __int128>(kOffMax)) return -1;
    return static_cast<int64_t>(value);
}

bool PythonTarNumber(const unsigned char* p, size_t len, int64_t& value) {
    if (len > 0 && (p[0] == 0x80 || p[0] == 0xff)) {
        unsigned __int128 n = 0;
        for (size_t i = 1; i < len; ++i) {
            n = (n << 8) + p[i];
            if (n > (static_cast<unsigned __int128>(1) << 100)) n = static_cast<unsigned __int128>(1) << 100;
        }
        if (p[0] == 0xff) {
            // -(256 ** (len - 1) - n): negative, or 0.
            const unsigned __int128 whole = len - 1 >= 13 ? (static_cast<unsigned __int128>(1) << 104)
                                                          : static_cast<unsigned __int128>(1) << (8 * (len - 1));
            value = n >= whole ? 0 : -static_cast<int64_t>(std::min<unsigned __int128>(whole - n, kOffMax));
        } else {
            value = static_cast<int64_t>(std::min<unsigned __int128>(n, kOffMax));
        }
        return true;
    }
    const std::string_view text = CString(p, len);
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;  // not ASCII: refused
    size_t i = 0, n = text.size();
    while (i < n && PySpace(static_cast<unsigned char>(text[i]))) ++i;
    while (n > i && PySpace(static_cast<unsigned char>(text[n - 1]))) --n;
    if (i == n) {
        value = 0;
        return true;
    }
    return PythonInt(text.substr(i, n - i), 8, value);
}

bool IsZeroBlock(const unsigned char* block) { return LeadingZeroBytes(block, kBlock) == kBlock; }

bool GnuTarChecksumHolds(const unsigned char* block) {
    if (IsZeroBlock(block)) return false;
    const int64_t recorded = GnuTarNumber(block + kSumOff, kSumLen, true, std::numeric_limits<int>::max());
    if (recorded < 0) return false;
    int64_t u = 0, s = 0;
    Sums(block, u, s);
    return recorded == u || recorded == s;
}

bool PythonTarChecksumHolds(const unsigned char* block) {
    if (IsZeroBlock(block)) return false;
    int64_t recorded = 0;
    if (!PythonTarNumber(block + kSumOff, kSumLen, recorded)) return false;
    int64_t u = 0, s = 0;
    Sums(block, u, s);
    return recorded == u || recorded == s;
}

bool TarChecksumFieldPlausible(const unsigned char* block) {
    const unsigned char* f = block + kSumOff;
    // Python's base-256 form, or text of digits, blanks, signs and NULs.
    if (f[0] == 0x80 || f[0] == 0xff) return true;
    bool digit = false;
    for (size_t i = 0; i < kSumLen; ++i) {
        const unsigned char c = f[i];
        if (OctalDigit(c)) digit = true;
        else if (!(c == 0 || PySpace(c) || c == '+' || c == '-' || c == '_' || c == 'o' || c == 'O')) return false;
    }
    return digit;
}

bool IsGnuTarHeader(const unsigned char* block) {
    // As GNU tar's read_header takes it: its checksum holds, and its size
    // (but a hard link's) is a number.
    return TarChecksumFieldPlausible(block) && GnuTarChecksumHolds(block) &&
           (block[kTypeOff] == '1' || GnuTarNumber(block + kSizeOff, kSizeLen, false, kOffMax) >= 0);
}

// ---------------------------------------------------------------------------
// GNU tar's reading.

struct CTarReader::SCursor {
    explicit SCursor(CArchiveInput& in) : input(in) {}
    CArchiveInput& input;
    const unsigned char* p = nullptr;
    size_t len = 0;
    uint64_t pos = 0;  // bytes consumed
    bool failed = false, ended = false;

    size_t Avail() {
        while (len == 0 && !failed && !ended) {
            const void* d = nullptr;
            const ssize_t r = input.Read(&d);
            if (r < 0) failed = true;
            else if (r == 0) ended = true;
            else {
                p = static_cast<const unsigned char*>(d);
                len = static_cast<size_t>(r);
            }
        }
        return len;
    }
    void Consume(size_t n) {
        p += n;
        len -= n;
        pos += n;
    }
    size_t Copy(unsigned char* dst, size_t n) {
        size_t done = 0;
        while (done < n && Avail() > 0) {
            const size_t k = std::min(n - done, len);
            std::memcpy(dst + done, p, k);
            Consume(k);
            done += k;
        }
        return done;
    }
    uint64_t Skip(uint64_t n) {
        uint64_t done = 0;
        while (done < n && Avail() > 0) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n - done, len));
            Consume(k);
            done += k;
        }
        return done;
    }
};

// What extension headers gave for the member that follows them.
struct CTarReader::SPending {
    bool any = false;
    uint64_t firstHeader = 0;
    std::string longName;
    bool longNameCut = false;
    bool extended = false;  // an 'x' header came
    std::vector<std::pair<std::string, std::string>> records;
};

CTarReader::CTarReader(CArchiveInput& input, SArchiveBudget& budget, CBlockPool*)
    : m_in(std::make_unique<SCursor>(input)), m_budget(budget), m_pending(std::make_unique<SPending>()) {}

CTarReader::~CTarReader() = default;

bool CTarReader::ReadBlock(unsigned char* block) {
    const size_t got = m_in->Copy(block, kBlock);
    if (got == kBlock) return true;
    if (got > 0) m_damaged = true;  // the input ends inside a block
    return false;
}

bool CTarReader::ReadExtension(uint64_t size, std::string& into, size_t keep) {
    into.clear();
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(size, keep));
    into.resize(kept);
    if (m_in->Copy(reinterpret_cast<unsigned char*>(into.data()), kept) != kept) return false;
    const uint64_t rest = RoundUp(size) - kept;
    return m_in->Skip(rest) == rest;
}

bool CTarReader::SkipData() {
    // What is left of the member, read out (its bytes pass whoever taps the input).
    const uint64_t n = m_storedLeft + m_padding;
    m_storedLeft = 0;
    m_padding = 0;
    m_inData = false;
    if (m_in->Skip(n) != n) {
        m_damaged = true;
        return false;
    }
    return true;
}

EArchiveNext CTarReader::Next(SArchiveEntry& entry) {
    if (m_done) return EArchiveNext::kEnd;
    // The budget ran out (in a member, or what it holds): nothing more is read.
    if (m_budget.exceeded) {
        m_done = true;
        return EArchiveNext::kError;
    }
    if (m_inData && !SkipData()) {
        // The input ended inside the member: the archive ends there.
        m_done = true;
        m_lastHeader = m_in->pos;
        return m_in->failed ? EArchiveNext::kError : EArchiveNext::kEnd;
    }
    unsigned char h[kBlock];
    for (;;) {
        const uint64_t at = m_in->pos;
        if (!ReadBlock(h)) {
            // The input's end without end blocks ends the archive as GNU tar
            // ends it; a pending extension is lost with it.
            m_done = true;
            m_lastHeader = at;
            if (m_pending->any) m_damaged = true;
            return m_in->failed ? EArchiveNext::kError : EArchiveNext::kEnd;
        }
        const bool first = !m_sawBlock;
        m_sawBlock = true;
        if (IsZeroBlock(h)) {
            m_done = true;
            m_lastHeader = at;
            if (m_pending->any) m_damaged = true;
            return EArchiveNext::kEnd;
        }
        const unsigned char type = h[kTypeOff];
        int64_t size = 0;
        const bool valid = GnuTarChecksumHolds(h) &&
                           (type == '1' || (size = GnuTarNumber(h + kSizeOff, kSizeLen, false, kOffMax)) >= 0);
        if (first) m_firstWasHeader = valid;
        if (!valid) {
            // GNU tar says "Skipping to next header" and tries the next
            // block; what the extensions before it said is dropped.
            m_damaged = true;
            *m_pending = SPending();
            continue;
        }
        if (!m_pending->any) {
            m_pending->any = true;
            m_pending->firstHeader = at;
        }
        const uint64_t usize = static_cast<uint64_t>(size);
        if (type == 'L' || type == 'K') {
            std::string data;
            if (!ReadExtension(usize, data, kMaxTarNameBytes)) continue;  // the next read ends it
            if (type == 'L') {
                m_pending->longName = std::string(CString(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
                m_pending->longNameCut = usize > kMaxTarNameBytes;
            }
            continue;
        }
        if (type == 'x' || type == 'X' || type == 'g') {
            std::string data;
            if (usize > kMaxPaxBytes) m_unsure = true;  // records past what is kept are not read
            if (!ReadExtension(usize, data, kMaxPaxBytes)) continue;
            auto records = GnuPaxRecords(std::string_view(data).substr(0, static_cast<size_t>(std::min<uint64_t>(usize, kMaxPaxBytes))));
            if (type == 'g') {
                m_global = std::move(records);
            } else {
                // A later extended header takes the place of an earlier one.
                m_pending->extended = true;
                m_pending->records = std::move(records);
            }
            continue;
        }
        // A member. Its name: a long name, else ustar's prefix and name.
        std::string name;
        if (!m_pending->longName.empty()) {
            name = m_pending->longName;
        } else {
            if (h[345] != 0 && std::memcmp(h + kMagicOff, "ustar", 6) == 0) {
                name = std::string(CString(h + 345, 155));
                name += '/';
            }
            name += CString(h, 100);
        }
        // Records apply in the order GNU tar applies them: the global
        // header's from its last record to its first, then the member's own.
        int64_t stSize = type == '1' ? 0 : size;
        int64_t realSize = -1;
        int64_t sparseMajor = -1, sparseMinor = -1;
        // pax 0.0 and 0.1 maps: GNU.sparse.numblocks makes room for that many
        // chunks, and entries past it are refused ("excess"); a member whose
        // map holds none is no sparse one.
        std::vector<std::pair<uint64_t, uint64_t>> paxMap;
        uint64_t mapRoom = 0;
        uint64_t slotOffset = 0;
        auto apply = [&](const std::string& key, const std::string& record) {
            // GNU tar hands a value on as a C string: up to its first NUL.
            const std::string value = record.substr(0, record.find('\0'));
            int64_t v = 0;
            if (key == "size") {
                if (GnuDecimal(value, v)) stSize = v;
            } else if (key == "path" || key == "GNU.sparse.name") {
                name = value;
            } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize") {
                if (GnuDecimal(value, v)) realSize = v;
            } else if (key == "GNU.sparse.major") {
                if (GnuDecimal(value, v)) sparseMajor = v;
            } else if (key == "GNU.sparse.minor") {
                if (GnuDecimal(value, v)) sparseMinor = v;
            } else if (key == "GNU.sparse.numblocks") {
                if (GnuDecimal(value, v)) {
                    if (v > static_cast<int64_t>(kMaxSparseChunks)) m_unsure = true;  // (GNU tar may run out of memory)
                    mapRoom = std::min<uint64_t>(static_cast<uint64_t>(v), kMaxSparseChunks);
                    paxMap.clear();
                    slotOffset = 0;
                }
            } else if (key == "GNU.sparse.offset") {
                // The offset of the chunk the next numbytes completes.
                if (!GnuDecimal(value, v)) m_unsure = true;
                else if (paxMap.size() < mapRoom) slotOffset = static_cast<uint64_t>(v);
            } else if (key == "GNU.sparse.numbytes") {
                if (!GnuDecimal(value, v)) {
                    m_unsure = true;
                } else if (paxMap.size() < mapRoom) {
                    paxMap.emplace_back(slotOffset, static_cast<uint64_t>(v));
                    slotOffset = 0;
                }
            } else if (key == "GNU.sparse.map") {
                paxMap.clear();
                std::vector<uint64_t> numbers;
                size_t pos = 0;
                while (pos <= value.size()) {
                    size_t comma = value.find(',', pos);
                    if (comma == std::string::npos) comma = value.size();
                    if (!GnuDecimal(std::string_view(value).substr(pos, comma - pos), v)) {
                        m_unsure = true;
                        break;
                    }
                    numbers.push_back(static_cast<uint64_t>(v));
                    pos = comma + 1;
                }
                if (numbers.size() % 2 != 0) m_unsure = true;
                for (size_t i = 0; i + 1 < numbers.size() && paxMap.size() < mapRoom; i += 2)
                    paxMap.emplace_back(numbers[i], numbers[i + 1]);
            }
        };
        for (auto it = m_global.rbegin(); it != m_global.rend(); ++it) apply(it->first, it->second);
        for (const auto& [key, value] : m_pending->records) apply(key, value);
        const bool dotdot = HasDotDot(name);
        const uint64_t stored = static_cast<uint64_t>(stSize);
        const uint64_t headerAt = m_pending->firstHeader;
        const bool nameCut = m_pending->longNameCut;
        const EGnuFormat format = GnuFormat(h, m_pending->extended);
        *m_pending = SPending();

        // Sparse: old GNU's map in the header ('S'), or pax's.
        STarContent content;
        bool sparse = false;
        std::vector<std::pair<uint64_t, uint64_t>> chunks;
        uint64_t contentSize = stored;
        uint64_t mapBlocks = 0;
        if (format == EGnuFormat::kGnu && type == 'S') {
            sparse = true;
            const int64_t real = GnuTarNumber(h + 483, 12, false, kOffMax);
            contentSize = real > 0 ? static_cast<uint64_t>(real) : 0;
            // A pax realsize over an old GNU map: read otherwise by GNU tar.
            if (real < 0 || realSize >= 0) m_unsure = true;
            bool more = true, failed = false;
            auto add = [&](const unsigned char* e) {
                if (e[12] == 0) {
                    more = false;
                    return;
                }
                const int64_t o = GnuTarNumber(e, 12, false, kOffMax), n = GnuTarNumber(e + 12, 12, false, kOffMax);
                if (o < 0 || n < 0 || static_cast<uint64_t>(o) + static_cast<uint64_t>(n) > contentSize) {
                    failed = true;
                    more = false;
                    return;
                }
                if (chunks.size() < kMaxSparseChunks) chunks.emplace_back(o, n);
                else failed = true;
            };
            for (int i = 0; i < 4 && more; ++i) add(h + 386 + 24 * i);
            bool extendedMap = h[482] != 0;
            unsigned char ext[kBlock];
            while (more && extendedMap) {
                if (!ReadBlock(ext)) {
                    failed = true;
                    break;
                }
                for (int i = 0; i < 21 && more; ++i) add(ext + 24 * i);
                extendedMap = ext[504] != 0;
            }
            if (failed) m_unsure = true;
        } else if (format == EGnuFormat::kPosix && (!paxMap.empty() || sparseMajor > 0)) {
            sparse = true;
            contentSize = realSize >= 0 ? static_cast<uint64_t>(realSize) : stored;
            if (sparseMajor >= 1) {
                // 1.0: the map in the first blocks of the data, decimal lines.
                std::string line;
                std::vector<uint64_t> numbers;
                uint64_t want = 1;
                bool failed = false;
                unsigned char b[kBlock];
                while (numbers.size() < want && !failed) {
                    if (!ReadBlock(b)) {
                        failed = true;
                        break;
                    }
                    ++mapBlocks;
                    for (size_t i = 0; i < kBlock && numbers.size() < want; ++i) {
                        if (b[i] != '\n') {
                            if (line.size() > 24) failed = true;
                            line.push_back(static_cast<char>(b[i]));
                            continue;
                        }
                        int64_t v = 0;
                        if (!GnuDecimal(line, v)) {
                            failed = true;
                            break;
                        }
                        line.clear();
                        numbers.push_back(static_cast<uint64_t>(v));
                        if (numbers.size() == 1) {
                            if (v > static_cast<int64_t>(kMaxSparseChunks)) failed = true;
                            want = 1 + 2 * static_cast<uint64_t>(v);
                        }
                    }
                }
                if (failed) m_unsure = true;
                for (size_t i = 1; i + 1 < numbers.size(); i += 2) chunks.emplace_back(numbers[i], numbers[i + 1]);
                if (sparseMinor != 0) m_unsure = true;
            } else {
                chunks = paxMap;
            }
        } else if (format == EGnuFormat::kStar && type == 'S') {
            m_unsure = true;  // star's own sparse map: its data handed out as stored
        }
        if (sparse) {
            // As long as GNU tar makes it, within the size the header gives
            // (python makes it that size: its reading is compared).
            uint64_t length = 0;
            const bool followed = GnuSparseFile(chunks, length) && length <= contentSize;
            const uint64_t storedAfterMap = stored >= mapBlocks * kBlock ? stored - mapBlocks * kBlock : 0;
            if (!followed || !WellFormed(chunks, length) || ChunkBytes(chunks) > storedAfterMap) {
                // Both readers write such maps chunk by chunk; what that
                // comes to is not followed here.
                m_unsure = true;
                chunks.clear();
                sparse = false;
                contentSize = storedAfterMap;
            } else {
                contentSize = length;
            }
        }
        // Whose data GNU tar skips: regular files, unknown types and the
        // types it reads past (volume labels, continuations, dump
        // directories); a directory's never; a link's, a device's or a FIFO's
        // only when its name climbs out (it is then skipped, not extracted).
        // A regular type named like a directory is extracted as one.
        bool skips = true;
        switch (type) {
            case '5': skips = false; break;
            case '1': case '2': case '3': case '4': case '6': skips = dotdot; break;
            case '0': case '\0': case '7': skips = !EndsWithSlash(name) || dotdot; break;
            default: break;
        }
        if (nameCut && !skips && stored > 0) m_unsure = true;  // the name's end decides, and it was not kept
        // A file GNU tar extracts as a regular one, not sparse, is as long as
        // GNU.sparse.realsize (or .size) says: that many stored bytes are
        // read, and the next header follows them.
        const bool extractedRegular =
            !dotdot && ((type == '0' || type == '\0' || type == '7') ? !EndsWithSlash(name)
                                                                      : std::strchr("123456VMND", type) == nullptr);
        const uint64_t dataLen = !sparse && realSize >= 0 && extractedRegular ? static_cast<uint64_t>(realSize) : stored;
        const uint64_t storedArea = skips ? dataLen : 0;
        const uint64_t dataAt = m_in->pos;
        const bool regularType = type == '0' || type == '\0' || type == '7' || type == 'S' ||
                                 !(type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6');
        m_lastHeader = headerAt;
        if (storedArea == 0 && !(skips && regularType)) continue;  // nothing of its own: no member
        content.data = dataAt;
        if (sparse && chunks.size() > kMaxTarChunks - m_chunksKept) {
            // More maps than a tar's members may keep: what they come to is
            // not followed.
            m_unsure = true;
            sparse = false;
        }
        if (sparse) {
            m_chunksKept += chunks.size();
            content.size = contentSize;
            content.chunks = std::move(chunks);
            content.Normalize();
        } else {
            content.size = storedArea - std::min(storedArea, mapBlocks * kBlock);
        }
        m_storedLeft = storedArea - std::min(storedArea, mapBlocks * kBlock);
        m_padding = RoundUp(storedArea) - storedArea;
        m_content = content;
        m_contents.push_back(content);
        m_outPos = 0;
        m_chunk = 0;
        m_inData = true;
        m_dataFailed = false;
        ++m_entries;
        entry = SArchiveEntry();
        entry.name = std::move(name);
        entry.regular = true;
        entry.size = static_cast<int64_t>(content.size);
        entry.headerOffset = static_cast<int64_t>(headerAt);
        return EArchiveNext::kEntry;
    }
}

ssize_t CTarReader::ReadStored(unsigned char* out, size_t n) {
    n = static_cast<size_t>(std::min<uint64_t>(n, m_storedLeft));
    const size_t got = m_in->Copy(out, n);
    m_storedLeft -= got;
    if (got < n) {
        m_damaged = true;
        m_dataFailed = true;
        return m_in->failed || got == 0 ? -1 : static_cast<ssize_t>(got);
    }
    return static_cast<ssize_t>(got);
}

ssize_t CTarReader::ReadDataBlock(const void** data, void* buffer) {
    // Within a chunk, the stored bytes as the input lent them; holes and the
    // member's end as ReadData makes them.
    const STarContent& c = m_content;
    const bool inChunk = c.Whole() || (m_chunk < c.chunks.size() && m_outPos >= c.chunks[m_chunk].first);
    if (m_inData && !m_dataFailed && inChunk && m_outPos < c.size) {
        const uint64_t chunkEnd = c.Whole() ? c.size : c.chunks[m_chunk].first + c.chunks[m_chunk].second;
        const size_t avail = m_in->Avail();
        if (avail > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>({avail, chunkEnd - m_outPos, m_storedLeft,
                                                                     static_cast<uint64_t>(kInputBlockBytes)}));
            *data = m_in->p;
            m_in->Consume(n);
            m_storedLeft -= n;
            m_outPos += n;
            if (!c.Whole() && m_outPos == chunkEnd) ++m_chunk;
            return static_cast<ssize_t>(n);
        }
    }
    const ssize_t r = ReadData(buffer, kInputBlockBytes);
    *data = buffer;
    return r;
}

ssize_t CTarReader::ReadData(void* buffer, size_t n) {
    if (!m_inData) return m_dataFailed ? -1 : 0;
    if (m_dataFailed) return -1;
    auto* out = static_cast<unsigned char*>(buffer);
    size_t made = 0;
    const STarContent& c = m_content;
    while (made < n && m_outPos < c.size) {
        if (c.Whole()) {
            const ssize_t r = ReadStored(out + made, static_cast<size_t>(std::min<uint64_t>(n - made, c.size - m_outPos)));
            if (r <= 0) break;
            made += static_cast<size_t>(r);
            m_outPos += static_cast<uint64_t>(r);
            continue;
        }
        if (m_chunk < c.chunks.size() && m_outPos >= c.chunks[m_chunk].first) {
            const uint64_t chunkEnd = c.chunks[m_chunk].first + c.chunks[m_chunk].second;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(n - made, chunkEnd - m_outPos));
            const ssize_t r = ReadStored(out + made, want);
            if (r <= 0) break;
            made += static_cast<size_t>(r);
            m_outPos += static_cast<uint64_t>(r);
            if (m_outPos == chunkEnd) ++m_chunk;
            continue;
        }
        // A hole: zeros up to the next chunk or the end, counted as
        // unpacked bytes.
        const uint64_t holeEnd = m_chunk < c.chunks.size() ? c.chunks[m_chunk].first : c.size;
        const size_t zeros = static_cast<size_t>(std::min<uint64_t>(n - made, holeEnd - m_outPos));
        if (!m_budget.Take(zeros)) {
            m_dataFailed = true;
            break;
        }
        std::memset(out + made, 0, zeros);
        made += zeros;
        m_outPos += zeros;
    }
    if (made > 0) return static_cast<ssize_t>(made);
    if (m_dataFailed) return -1;
    // The member's end: what is left of its stored area is read past.
    if (!SkipData()) {
        m_dataFailed = true;
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Python's reading.

namespace {

// An ordered mapping of pax keywords: a keyword keeps the place it was first
// given, its value is the last one (a python dict).
using PaxDict = std::vector<std::pair<std::string, std::string>>;

void PaxSet(PaxDict& d, const std::string& key, const std::string& value) {
    for (auto& kv : d)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    d.emplace_back(key, value);
}

const std::string* PaxGet(const PaxDict& d, const std::string& key) {
    for (const auto& kv : d)
        if (kv.first == key) return &kv.second;
    return nullptr;
}

// Python's pax records: "<digits> <keyword>=<value>\n", stopped by a NUL
// where a record would begin; anything else fails the header.
bool PythonPaxRecords(std::string_view buf, std::vector<std::pair<std::string, std::string>>& out) {
    size_t pos = 0;
    while (pos < buf.size() && buf[pos] != 0) {
        size_t q = pos;
        while (q < buf.size() && q - pos < 20 && DecimalDigit(static_cast<unsigned char>(buf[q]))) ++q;
        if (q == pos || q >= buf.size() || buf[q] != ' ') return false;
        uint64_t length = 0;
        for (size_t i = pos; i < q; ++i) length = length * 10 + static_cast<unsigned>(buf[i] - '0');
        if (length < 5 || length > buf.size() - pos) return false;
        const size_t last = pos + static_cast<size_t>(length) - 1;
        if (q + 1 > last) return false;
        std::string_view kv = buf.substr(q + 1, last - (q + 1));
        const size_t eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0 || buf[last] != '\n') return false;
        out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        pos += static_cast<size_t>(length);
    }
    return true;
}

bool Ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

// A header chain in progress: the extension headers read so far, outermost
// first, and the member whose header ends it.
struct CTarShadow::SState {
    enum class EMode { kSkip, kHeader, kExtension, kSparseBlocks, kMap, kDone };
    EMode mode = EMode::kHeader;
    uint64_t pos = 0;   // bytes pushed so far
    uint64_t next = 0;  // where the next header begins
    unsigned char block[kBlock];
    size_t blockLen = 0;
    PaxDict global;
    struct SExtension {
        unsigned char type = 0;
        std::string name;  // 'L'
        PaxDict dict;      // 'x', 'X', 'g': the records that apply to the member
        std::vector<std::pair<std::string, std::string>> raw;  // this header's own records
    };
    std::vector<SExtension> chain;
    // The extension being read.
    unsigned char extType = 0;
    uint64_t extLeft = 0;  // bytes of it still to come (its blocks)
    uint64_t extSize = 0;
    std::string ext;
    // The member whose header came.
    struct SMemberState {
        unsigned char type = 0;
        std::string name;
        int64_t size = 0;    // python's size attribute: what it unpacks
        int64_t stored = 0;  // the header's size field
        uint64_t offsetData = 0;
        uint64_t nextOffset = 0;
        bool sparse = false;
        bool extendedMap = false;
        std::vector<std::pair<uint64_t, uint64_t>> chunks;
    } m;
    // The extension headers are applied innermost first; chainAt of them are
    // left, and the one at chainAt - 1 has had its sparse step when applyNext.
    size_t chainAt = 0;
    bool applyNext = false;
    // sparse 1.0: the map's lines, from the blocks after the header.
    std::string mapText;
    int64_t mapFields = -1;
    std::vector<int64_t> mapNumbers;
};

CTarShadow::CTarShadow() : m_s(std::make_unique<SState>()) {}
CTarShadow::~CTarShadow() = default;

namespace {

bool PySupported(unsigned char t) {
    static constexpr unsigned char kSupported[] = {'0', '\0', '1', '2', '5', '6', '7', '3', '4', 'L', 'K', 'S'};
    return std::find(std::begin(kSupported), std::end(kSupported), t) != std::end(kSupported);
}
bool PyRegular(unsigned char t) { return t == '0' || t == '\0' || t == '7' || t == 'S'; }

// A number python reads with int(): false (and lost when python might read
// it after all, a non-ASCII digit) when it refuses it.
bool PyDecimal(const std::string& text, int64_t& v, bool& lost) {
    if (!Ascii(text)) {
        lost = true;
        return false;
    }
    return PythonInt(text, 10, v);
}

void AddChunk(std::vector<std::pair<uint64_t, uint64_t>>& chunks, int64_t offset, int64_t length, bool& lost) {
    if (offset < 0 || length < 0) lost = true;
    chunks.emplace_back(static_cast<uint64_t>(std::max<int64_t>(offset, 0)),
                        static_cast<uint64_t>(std::max<int64_t>(length, 0)));
}

}  // namespace

void CTarShadow::Bytes(const unsigned char* p, size_t n) {
    SState& s = *m_s;
    while (n > 0 && s.mode != SState::EMode::kDone) {
        if (s.mode == SState::EMode::kSkip) {
            const uint64_t k = std::min<uint64_t>(n, s.next - s.pos);
            p += k;
            n -= static_cast<size_t>(k);
            s.pos += k;
            if (s.pos == s.next) s.mode = SState::EMode::kHeader;
            continue;
        }
        if (s.mode == SState::EMode::kExtension) {
            const size_t k = static_cast<size_t>(std::min<uint64_t>(n, s.extLeft));
            const size_t room = s.ext.size() < kMaxPaxBytes ? kMaxPaxBytes - s.ext.size() : 0;
            s.ext.append(reinterpret_cast<const char*>(p), std::min(k, room));
            p += k;
            n -= k;
            s.pos += k;
            s.extLeft -= k;
            if (s.extLeft == 0) ExtensionDone();
            continue;
        }
        // Whole blocks: a header, a sparse extension block, a map block.
        const size_t k = std::min(n, kBlock - s.blockLen);
        std::memcpy(s.block + s.blockLen, p, k);
        s.blockLen += k;
        p += k;
        n -= k;
        s.pos += k;
        if (s.blockLen < kBlock) continue;
        s.blockLen = 0;
        if (s.mode == SState::EMode::kHeader) Header(s.block);
        else Member(s.block);
    }
}

void CTarShadow::Header(const unsigned char* h) {
    SState& s = *m_s;
    const uint64_t at = s.pos - kBlock;
    // frombuf: an empty block ends the archive; a checksum or any number
    // field python cannot read fails the header, which ends its reading too.
    int64_t size = 0, scratch = 0;
    static const std::pair<size_t, size_t> kNumbers[] = {{100, 8}, {108, 8}, {116, 8}, {136, 12}, {329, 8}, {337, 8}};
    bool valid = !IsZeroBlock(h) && PythonTarChecksumHolds(h) && PythonTarNumber(h + kSizeOff, kSizeLen, size);
    for (const auto& [off, len] : kNumbers) valid = valid && PythonTarNumber(h + off, len, scratch);
    const unsigned char type = h[kTypeOff];
    SState::SMemberState m;
    if (valid && type == 'S') {
        for (int i = 0; i < 4 && valid; ++i) {
            int64_t o = 0, b = 0;
            valid = PythonTarNumber(h + 386 + 24 * i, 12, o) && PythonTarNumber(h + 398 + 24 * i, 12, b);
            if (valid) AddChunk(m.chunks, o, b, m_lost);
        }
        int64_t origsize = 0;
        valid = valid && PythonTarNumber(h + 483, 12, origsize);
        m.extendedMap = h[482] != 0;
        m.sparse = true;
        m.size = origsize;
    }
    if (!valid) {
        s.mode = SState::EMode::kDone;
        return;
    }
    if (size < 0 || (type == 'S' && m.size < 0)) {
        m_lost = true;  // python would go back
        s.mode = SState::EMode::kDone;
        return;
    }
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g' || type == 'X') {
        s.extType = type;
        s.extSize = static_cast<uint64_t>(size);
        s.extLeft = RoundUp(s.extSize);
        s.ext.clear();
        s.mode = SState::EMode::kExtension;
        if (s.extLeft == 0) ExtensionDone();
        return;
    }
    // The member's own header.
    m.type = type;
    std::string name(CString(h, 100));
    // frombuf: an old-style regular file named like a directory is one.
    if (type == '\0' && EndsWithSlash(name)) m.type = '5';
    const std::string prefix(CString(h + 345, 155));
    if (!prefix.empty() && type != 'S') name = prefix + "/" + name;
    m.name = std::move(name);
    m.stored = size;
    if (!m.sparse) m.size = size;
    m.offsetData = at + kBlock;
    if (!m.sparse) {
        m.nextOffset = m.offsetData + ((PyRegular(m.type) || !PySupported(m.type)) ? RoundUp(static_cast<uint64_t>(size)) : 0);
        // _proc_builtin: the global records, the size among them, apply to
        // what it unpacks; where the next header is was taken from the header.
        for (const auto& [key, value] : s.global) {
            int64_t v = 0;
            if (key == "size" || key == "GNU.sparse.size" || key == "GNU.sparse.realsize") m.size = PyDecimal(value, v, m_lost) ? v : 0;
            else if (key == "path" || key == "GNU.sparse.name") m.name = value;
        }
    }
    s.m = std::move(m);
    if (s.m.sparse && s.m.extendedMap) {
        s.mode = SState::EMode::kSparseBlocks;
        return;
    }
    Begin();
}

void CTarShadow::ExtensionDone() {
    SState& s = *m_s;
    SState::SExtension e;
    e.type = s.extType;
    const std::string_view data(s.ext);
    if (s.extType == 'L' || s.extType == 'K') {
        e.name = std::string(CString(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
    } else {
        if (RoundUp(s.extSize) > kMaxPaxBytes) m_lost = true;
        if (!PythonPaxRecords(data, e.raw)) {
            s.mode = SState::EMode::kDone;  // an invalid header ends python's reading
            return;
        }
        // 'g' changes the records every later member starts from; 'x' starts
        // from a copy of them.
        if (s.extType == 'g') {
            for (const auto& [k, v] : e.raw) PaxSet(s.global, k, v);
            e.dict = s.global;
        } else {
            e.dict = s.global;
            for (const auto& [k, v] : e.raw) PaxSet(e.dict, k, v);
        }
    }
    s.chain.push_back(std::move(e));
    s.mode = SState::EMode::kHeader;
}

void CTarShadow::Member(const unsigned char* block) {
    SState& s = *m_s;
    SState::SMemberState& m = s.m;
    if (s.mode == SState::EMode::kSparseBlocks) {
        // _proc_sparse: 21 entries a block, those with an offset and a length.
        for (int i = 0; i < 21; ++i) {
            int64_t o = 0, b = 0;
            if (!PythonTarNumber(block + 24 * i, 12, o) || !PythonTarNumber(block + 12 + 24 * i, 12, b)) {
                s.mode = SState::EMode::kDone;
                return;
            }
            if (o != 0 && b != 0) AddChunk(m.chunks, o, b, m_lost);
        }
        if (block[504] != 0) return;
        Begin();
        return;
    }
    // _proc_gnusparse_10: newline-ended numbers from the blocks after the
    // header, the count first.
    s.mapText.append(reinterpret_cast<const char*>(block), kBlock);
    for (;;) {
        const size_t nl = s.mapText.find('\n');
        if (nl == std::string::npos) break;
        int64_t v = 0;
        if (!PyDecimal(s.mapText.substr(0, nl), v, m_lost)) {
            s.mode = SState::EMode::kDone;
            return;
        }
        s.mapText.erase(0, nl + 1);
        if (s.mapFields < 0) {
            if (v < 0 || v > static_cast<int64_t>(kMaxSparseChunks)) {
                m_lost = m_lost || v > 0;
                s.mode = SState::EMode::kDone;
                return;
            }
            s.mapFields = v;
        } else {
            s.mapNumbers.push_back(v);
        }
        if (static_cast<int64_t>(s.mapNumbers.size()) >= 2 * s.mapFields) break;
    }
    if (s.mapFields < 0 || static_cast<int64_t>(s.mapNumbers.size()) < 2 * s.mapFields) {
        if (s.mapText.size() > 64 * kBlock) {
            m_lost = true;
            s.mode = SState::EMode::kDone;
        }
        return;
    }
    m.chunks.clear();
    for (size_t i = 0; i + 1 < s.mapNumbers.size(); i += 2) AddChunk(m.chunks, s.mapNumbers[i], s.mapNumbers[i + 1], m_lost);
    m.sparse = true;
    m.offsetData = s.pos;
    Continue();
}

void CTarShadow::Begin() {
    SState& s = *m_s;
    SState::SMemberState& m = s.m;
    if (m.type == 'S') {
        // _proc_sparse: the data follows the extension blocks, the next
        // header the header's stored size of it.
        m.offsetData = s.pos;
        m.nextOffset = m.offsetData + RoundUp(static_cast<uint64_t>(m.stored));
    }
    s.chainAt = s.chain.size();
    s.applyNext = false;
    Continue();
}

void CTarShadow::Continue() {
    SState& s = *m_s;
    SState::SMemberState& m = s.m;
    // The extension headers patch the member innermost first (_proc_pax
    // returns after the member its next header began was made).
    while (s.chainAt > 0) {
        const SState::SExtension& e = s.chain[s.chainAt - 1];
        if (e.type == 'L' || e.type == 'K') {
            if (e.type == 'L') m.name = e.name;
            --s.chainAt;
            continue;
        }
        const PaxDict& d = e.dict;
        if (!s.applyNext) {
            s.applyNext = true;
            if (const std::string* map = PaxGet(d, "GNU.sparse.map")) {
                m.chunks.clear();
                size_t pos = 0;
                std::vector<int64_t> numbers;
                while (pos <= map->size()) {
                    size_t comma = map->find(',', pos);
                    if (comma == std::string::npos) comma = map->size();
                    int64_t v = 0;
                    if (!PyDecimal(map->substr(pos, comma - pos), v, m_lost)) {
                        s.mode = SState::EMode::kDone;  // int() fails: python's reading stops
                        return;
                    }
                    numbers.push_back(v);
                    pos = comma + 1;
                }
                for (size_t k = 0; k + 1 < numbers.size(); k += 2) AddChunk(m.chunks, numbers[k], numbers[k + 1], m_lost);
                m.sparse = true;
            } else if (PaxGet(d, "GNU.sparse.size")) {
                std::vector<int64_t> offsets, lengths;
                for (const auto& [k, v] : e.raw) {
                    if (k != "GNU.sparse.offset" && k != "GNU.sparse.numbytes") continue;
                    int64_t x = 0;
                    if (!PyDecimal(v, x, m_lost)) {
                        s.mode = SState::EMode::kDone;
                        return;
                    }
                    (k == "GNU.sparse.offset" ? offsets : lengths).push_back(x);
                }
                m.chunks.clear();
                for (size_t k = 0; k < std::min(offsets.size(), lengths.size()); ++k) AddChunk(m.chunks, offsets[k], lengths[k], m_lost);
                m.sparse = true;
            } else if (const std::string* major = PaxGet(d, "GNU.sparse.major")) {
                const std::string* minor = PaxGet(d, "GNU.sparse.minor");
                if (*major == "1" && minor && *minor == "0") {
                    // The map is read from where python's file stands: right
                    // after the member's header when this is its only one.
                    if (s.chainAt != s.chain.size() || m.type == 'S') m_lost = true;
                    s.mode = SState::EMode::kMap;
                    s.mapText.clear();
                    s.mapFields = -1;
                    s.mapNumbers.clear();
                    return;
                }
            }
        }
        if (e.type == 'x' || e.type == 'X') {
            for (const auto& [key, value] : d) {
                int64_t v = 0;
                if (key == "size" || key == "GNU.sparse.size" || key == "GNU.sparse.realsize") m.size = PyDecimal(value, v, m_lost) ? v : 0;
                else if (key == "path" || key == "GNU.sparse.name") m.name = value;
            }
            if (PaxGet(d, "size")) {
                if (m.size < 0) m_lost = true;
                m.nextOffset = m.offsetData + ((PyRegular(m.type) || !PySupported(m.type))
                                                   ? RoundUp(static_cast<uint64_t>(std::max<int64_t>(m.size, 0)))
                                                   : 0);
            }
        }
        s.applyNext = false;
        --s.chainAt;
    }
    Emit();
}

void CTarShadow::Emit() {
    SState& s = *m_s;
    SState::SMemberState& m = s.m;
    // What python unpacks: regular types, and those it does not know.
    const bool file = (PyRegular(m.type) && m.type != '5') || !PySupported(m.type);
    if (file && m.size >= 0) {
        if (m_members.size() < kMaxShadowMembers && m.chunks.size() <= kMaxTarChunks - m_chunksKept) {
            SMember out;
            // Names are kept (to show a member read only by python's reading)
            // while they take less than a bound; past it, none.
            const size_t nameBytes = std::min<size_t>(m.name.size(), kMaxTarNameBytes);
            if (nameBytes <= kMaxShadowNameBytes - m_nameBytes) {
                out.name = m.name.substr(0, nameBytes);
                m_nameBytes += nameBytes;
            }
            if (m.sparse) m_chunksKept += m.chunks.size();
            out.content.data = m.offsetData;
            out.content.size = static_cast<uint64_t>(m.size);
            if (m.sparse) {
                out.content.chunks = m.chunks;
                DropEmpty(out.content.chunks);
                out.content.Normalize();
            }
            m_members.push_back(std::move(out));
        } else {
            m_lost = true;
        }
    }
    s.chain.clear();
    if (m.nextOffset < s.pos) {
        // python would go back (a size that is negative, a sparse 1.0 map
        // read past where the next header begins).
        m_lost = true;
        s.mode = SState::EMode::kDone;
        return;
    }
    const uint64_t next = m.nextOffset;
    s.next = next;
    s.mode = s.next == s.pos ? SState::EMode::kHeader : SState::EMode::kSkip;
}

}  // namespace oxa_mm
