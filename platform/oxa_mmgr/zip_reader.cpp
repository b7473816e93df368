#include "platform/oxa_mmgr/zip_reader.h"

#include <bzlib.h>
#include <emmintrin.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/oxa_mmgr/decompress_input.h"

namespace oxa_mm {
namespace {

constexpr size_t kLocalBytes = 30, kCentralBytes = 46, kZip64EndBytes = 56, kLocatorBytes = 20;
constexpr uint32_t kNone32 = 0xFFFFFFFFu;
constexpr size_t kOutBlock = 128 * 1024;
// End records looked at, from the file's end, when the last one leads to no
// directory (as a reader that checks them would go on).
constexpr size_t kMaxEndCandidates = 8;

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }
uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

bool Read(CByteSource& s, uint64_t at, void* out, size_t n) {
    size_t got = 0;
    return at <= s.Size() && n <= s.Size() - at && s.ReadAt(at, out, n, &got) && got == n;
}

bool SigAt(CByteSource& s, uint64_t at, const char* sig) {
    unsigned char b[4];
    return Read(s, at, b, 4) && std::memcmp(b, sig, 4) == 0;
}

// The first place in p where "PK" is followed by b2 and b3. Sixteen places at
// a time for "PK", which random data holds once in 65536 places.
const unsigned char* FindPk(const unsigned char* p, size_t n, unsigned char b2, unsigned char b3) {
    const __m128i letterP = _mm_set1_epi8('P'), letterK = _mm_set1_epi8('K');
    size_t i = 0;
    for (; i + 19 <= n; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        auto mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, letterP), _mm_cmpeq_epi8(next, letterK))));
        while (mask != 0) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (p[at + 2] == b2 && p[at + 3] == b3) return p + at;
            mask &= mask - 1;
        }
    }
    for (; i + 4 <= n; ++i)
        if (p[i] == 'P' && p[i + 1] == 'K' && p[i + 2] == b2 && p[i + 3] == b3) return p + i;
    return nullptr;
}

// A central directory entry, its zip64 fields applied as python applies them.
struct SCentral {
    uint32_t name = 0;
    uint16_t flags = 0, method = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
};

void Zip64Extra(const unsigned char* extra, size_t len, uint64_t* usize, uint64_t* csize, uint64_t* offset) {
    size_t at = 0;
    while (at + 4 <= len) {
        const uint16_t id = Le16(extra + at), n = Le16(extra + at + 2);
        if (at + 4 + n > len) return;
        if (id == 1) {
            const unsigned char* d = extra + at + 4;
            size_t left = n;
            auto take = [&](uint64_t* v) {
                if (left < 8) return false;
                *v = Le64(d);
                d += 8;
                left -= 8;
                return true;
            };
            if (usize && (*usize == kNone32 || *usize == UINT64_MAX) && !take(usize)) return;
            if (csize && *csize == kNone32 && !take(csize)) return;
            if (offset && *offset == kNone32 && !take(offset)) return;
        }
        at += 4 + n;
    }
}

// Entries from a directory at at: by its size (python) and by its count
// (unzip), whichever reaches further, while their signature holds.
// Names go to names, while nameBytes allows (else *capped).
void ParseDirectory(CByteSource& s, uint64_t at, uint64_t size, uint64_t count, size_t most,
                    std::vector<SCentral>& out, std::vector<std::string>& names, uint64_t& nameBytes, bool* capped) {
    const uint64_t end = at + size;
    uint64_t index = 0;
    unsigned char h[kCentralBytes];
    while ((index < count || at < end) && out.size() < most && Read(s, at, h, sizeof h) &&
           std::memcmp(h, "PK\x01\x02", 4) == 0) {
        SCentral c;
        c.flags = Le16(h + 8);
        c.method = Le16(h + 10);
        c.crc = Le32(h + 16);
        c.csize = Le32(h + 20);
        c.usize = Le32(h + 24);
        const uint16_t nameLen = Le16(h + 28), extraLen = Le16(h + 30), commentLen = Le16(h + 32);
        c.offset = Le32(h + 42);
        // A name or extra field that runs past the file is read as far as
        // it goes (python reads it from the directory's bytes, unzip cuts it).
        std::string var(static_cast<size_t>(nameLen) + extraLen, '\0');
        size_t got = 0;
        if (!var.empty() && !s.ReadAt(at + kCentralBytes, var.data(), var.size(), &got)) break;
        var.resize(std::min(var.size(), got));
        if (nameLen > nameBytes) {
            *capped = true;
            break;
        }
        nameBytes -= nameLen;
        c.name = static_cast<uint32_t>(names.size());
        names.push_back(var.substr(0, std::min<size_t>(nameLen, var.size())));
        if (var.size() > nameLen)
            Zip64Extra(reinterpret_cast<const unsigned char*>(var.data()) + nameLen, var.size() - nameLen, &c.usize,
                       &c.csize, &c.offset);
        out.push_back(std::move(c));
        at += kCentralBytes + nameLen + extraLen + commentLen;
        ++index;
    }
}

struct SLocal {
    uint16_t flags = 0, method = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0;
    uint64_t data = 0;
    std::string name;
};

uint32_t AddName(std::vector<std::string>& names, std::string name, uint64_t& nameBytes, bool* capped) {
    if (name.size() > nameBytes) {
        // Past the bound: no name is kept (nor the memory it took).
        *capped = true;
        std::string().swap(name);
    }
    nameBytes -= name.size();
    names.push_back(std::move(name));
    return static_cast<uint32_t>(names.size() - 1);
}

bool ReadLocal(CByteSource& s, uint64_t at, SLocal& l) {
    unsigned char h[kLocalBytes];
    if (!Read(s, at, h, sizeof h) || std::memcmp(h, "PK\x03\x04", 4) != 0) return false;
    l.flags = Le16(h + 6);
    l.method = Le16(h + 8);
    l.crc = Le32(h + 14);
    l.csize = Le32(h + 18);
    l.usize = Le32(h + 22);
    const uint16_t nameLen = Le16(h + 26), extraLen = Le16(h + 28);
    l.data = at + kLocalBytes + nameLen + extraLen;
    std::string var(static_cast<size_t>(nameLen) + extraLen, '\0');
    if (!var.empty() && !Read(s, at + kLocalBytes, var.data(), var.size())) return false;
    l.name = var.substr(0, nameLen);
    // A zip64 local header gives both sizes when either is past 32 bits.
    if (l.usize == kNone32 || l.csize == kNone32) {
        uint64_t u = kNone32, c = kNone32;
        Zip64Extra(reinterpret_cast<const unsigned char*>(var.data()) + nameLen, extraLen, &u, &c, nullptr);
        if (l.usize == kNone32) l.usize = u;
        if (l.csize == kNone32) l.csize = c;
    }
    return true;
}

// The readings of a zip as they are found: readings that read the same bytes
// the same way are one (their CRCs merge), kept in the order first found; the
// members they belong to (by their local header) are counted, not the readings.
class CReadingSet {
public:
    CReadingSet(std::vector<SZipReading>& out, size_t maxMembers) : m_out(out), m_maxMembers(maxMembers) {}

    // Whether a reading of the member whose local header is at local may be
    // added: one already counted, or room for one more.
    bool Room(uint64_t local) const { return m_members.count(local) != 0 || m_members.size() < m_maxMembers; }
    size_t Members() const { return m_members.size(); }

    void Add(SZipReading r) {
        m_members.insert(r.local);
        const uint64_t size = r.method == 14 ? r.size : 0;
        const auto key = std::make_tuple(r.data, r.method, static_cast<uint16_t>(r.flags & 0x63), r.inLimit, r.outLimit, size);
        auto it = m_seen.find(key);
        if (it == m_seen.end()) {
            m_seen.emplace(key, m_out.size());
            m_out.push_back(std::move(r));
            return;
        }
        SZipReading& kept = m_out[it->second];
        for (uint32_t c : r.crcs)
            if (std::find(kept.crcs.begin(), kept.crcs.end(), c) == kept.crcs.end()) kept.crcs.push_back(c);
        kept.listed = kept.listed || r.listed;
    }

    // The readings a header's fields make: a stored member of each length it
    // names; a compressed one read up to its compressed size and cut at its size.
    void AddFields(uint32_t name, uint64_t local, uint64_t data, uint16_t method, uint16_t flags, uint64_t csize,
                   uint64_t usize, const std::vector<uint32_t>& crcs, bool listed) {
        SZipReading r;
        r.name = name;
        r.local = local;
        r.data = data;
        r.method = method;
        r.flags = flags;
        r.size = usize;
        r.crcs = crcs;
        r.listed = listed;
        if (method == 0) {
            for (uint64_t len : {csize, usize}) {
                r.inLimit = r.outLimit = len;
                Add(r);
            }
        } else {
            r.inLimit = csize;
            r.outLimit = usize;
            Add(std::move(r));
        }
    }

private:
    std::vector<SZipReading>& m_out;
    size_t m_maxMembers;
    std::map<std::tuple<uint64_t, uint16_t, uint16_t, uint64_t, uint64_t, uint64_t>, size_t> m_seen;
    std::unordered_set<uint64_t> m_members;
};

}  // namespace

bool MayHoldZipEnd(const unsigned char* p, size_t n) { return FindPk(p, n, 5, 6) != nullptr; }

const unsigned char* FindZipLocalSignature(const unsigned char* p, size_t n) { return FindPk(p, n, 3, 4); }

int64_t LastZipEnd(const unsigned char* tail, size_t tailLen) {
    if (tailLen < kZipEndRecordBytes) return -1;
    // python: the last 22 bytes when they are a record without a comment,
    // else the last signature with 22 bytes behind it (unzip's too).
    const size_t last = tailLen - kZipEndRecordBytes;
    if (std::memcmp(tail + last, "PK\x05\x06", 4) == 0 && tail[tailLen - 2] == 0 && tail[tailLen - 1] == 0)
        return static_cast<int64_t>(last);
    for (size_t i = last + 1; i-- > 0;)
        if (tail[i] == 'P' && std::memcmp(tail + i, "PK\x05\x06", 4) == 0) return static_cast<int64_t>(i);
    return -1;
}

bool ZipStartFromEnd(const unsigned char* tail, size_t tailLen, uint64_t tailOffset, size_t at, uint64_t& start) {
    if (at + kZipEndRecordBytes > tailLen) return false;
    uint64_t size = Le32(tail + at + 12), offset = Le32(tail + at + 16);
    uint64_t directoryEnd = tailOffset + at;
    if (at >= kLocatorBytes + kZip64EndBytes && std::memcmp(tail + at - kLocatorBytes, "PK\x06\x07", 4) == 0 &&
        std::memcmp(tail + at - kLocatorBytes - kZip64EndBytes, "PK\x06\x06", 4) == 0) {
        const unsigned char* z = tail + at - kLocatorBytes - kZip64EndBytes;
        size = Le64(z + 40);
        offset = Le64(z + 48);
        directoryEnd -= kLocatorBytes + kZip64EndBytes;
    }
    if (size > directoryEnd || offset > directoryEnd - size) return false;
    start = directoryEnd - size - offset;
    return true;
}

bool HasZipEnd(const unsigned char* tail, size_t tailLen, uint64_t size) {
    (void)size;
    return LastZipEnd(tail, tailLen) >= 0;
}

bool ZipReadings(CByteSource& source, std::vector<SZipReading>& out, std::vector<std::string>& names,
                 SZipLayout& layout, size_t maxMembers, uint64_t maxNameBytes, bool* capped) {
    const uint64_t size = source.Size();
    uint64_t nameBytes = maxNameBytes;
    out.clear();
    names.clear();
    layout = SZipLayout();
    *capped = false;
    // The end record candidates, from the file's end: python's (the last 22
    // bytes when they are one without a comment, else the last signature
    // with 22 bytes behind it), then earlier ones.
    const size_t window = static_cast<size_t>(std::min<uint64_t>(size, kZipEndWindowBytes));
    std::vector<unsigned char> tail(window);
    std::vector<uint64_t> candidates;
    if (window >= kZipEndRecordBytes && Read(source, size - window, tail.data(), window)) {
        const unsigned char* last = tail.data() + window - kZipEndRecordBytes;
        if (std::memcmp(last, "PK\x05\x06", 4) == 0 && last[20] == 0 && last[21] == 0) candidates.push_back(size - kZipEndRecordBytes);
        for (size_t i = window - kZipEndRecordBytes + 1; i-- > 0 && candidates.size() < kMaxEndCandidates;) {
            if (tail[i] != 'P' || std::memcmp(tail.data() + i, "PK\x05\x06", 4) != 0) continue;
            const uint64_t at = size - window + i;
            if (std::find(candidates.begin(), candidates.end(), at) == candidates.end()) candidates.push_back(at);
        }
    }
    // Directory entries read: each directory may list every member once (a
    // zip64 zip has up to three directories a reader may take).
    const size_t mostEntries = 3 * maxMembers + 1;
    CReadingSet readings(out, maxMembers);
    std::vector<SCentral> entries;
    std::vector<std::pair<uint64_t, uint64_t>> directories;  // (where, shift)
    uint64_t directoryStart = UINT64_MAX;
    for (uint64_t record : candidates) {
        unsigned char r[kZipEndRecordBytes];
        if (!Read(source, record, r, sizeof r)) continue;
        struct SValues {
            uint64_t count, size, offset, directoryEnd;
        };
        std::vector<SValues> values;
        values.push_back({Le16(r + 10), Le32(r + 12), Le32(r + 16), record});
        // A zip64 end: its locator right before the record; its end record
        // right before the locator (python) or where the locator says.
        unsigned char loc[kLocatorBytes];
        if (record >= kLocatorBytes && Read(source, record - kLocatorBytes, loc, sizeof loc) &&
            std::memcmp(loc, "PK\x06\x07", 4) == 0) {
            const uint64_t locator = record - kLocatorBytes;
            for (uint64_t at : {locator >= kZip64EndBytes ? locator - kZip64EndBytes : UINT64_MAX, Le64(loc + 8)}) {
                unsigned char z[kZip64EndBytes];
                if (at == UINT64_MAX || !Read(source, at, z, sizeof z) || std::memcmp(z, "PK\x06\x06", 4) != 0) continue;
                // Python takes the directory to end right before the zip64
                // end record it reads; a reader that follows the locator,
                // right before that one.
                values.push_back({Le64(z + 32), Le64(z + 40), Le64(z + 48), at});
            }
        }
        const size_t before = entries.size();
        for (const SValues& v : values) {
            // The directory right before what ends it (python, unzip), else
            // where the record says (unzip, when nothing is there).
            const bool empty = v.count == 0 && v.size == 0;
            uint64_t at = UINT64_MAX;
            if (v.size <= v.directoryEnd && (empty || SigAt(source, v.directoryEnd - v.size, "PK\x01\x02")))
                at = v.directoryEnd - v.size;
            else if (SigAt(source, v.offset, "PK\x01\x02"))
                at = v.offset;
            {
                if (at == UINT64_MAX ||
                    std::find_if(directories.begin(), directories.end(), [&](const auto& d) { return d.first == at; }) !=
                        directories.end())
                    continue;
                // The offsets in the directory count from where the zip
                // begins: what lies in front of it moves them.
                const uint64_t shift = at >= v.offset ? at - v.offset : 0;
                directories.emplace_back(at, shift);
                directoryStart = std::min(directoryStart, at);
                const size_t from = entries.size();
                ParseDirectory(source, at, v.size, v.count, mostEntries, entries, names, nameBytes, capped);
                if (entries.size() - from < v.count && !empty) layout.damaged = true;
                for (size_t i = from; i < entries.size(); ++i) entries[i].offset += shift;  // shifted below if absent
                if (!layout.found) {
                    layout.found = true;
                    layout.end = record + kZipEndRecordBytes;
                    layout.directory = at;
                }
                // Where shift was not 0, unzip also tries the offsets as
                // given: kept with the entry, tried when nothing is there.
                if (shift != 0) {
                    for (size_t i = from; i < entries.size(); ++i) {
                        if (SigAt(source, entries[i].offset, "PK\x03\x04")) continue;
                        entries[i].offset -= shift;
                    }
                }
            }
        }
        // python and unzip take the last record; the earlier ones only when
        // it led nowhere.
        if (entries.size() > before || layout.found) break;
    }
    if (entries.size() >= mostEntries) *capped = true;

    // Readings by the directory and by each entry's local header.
    std::vector<std::pair<uint64_t, uint64_t>> covered;  // what listed members take: [local, data end)
    for (const SCentral& c : entries) {
        if (!readings.Room(c.offset)) {
            *capped = true;
            break;
        }
        SLocal l;
        if (!ReadLocal(source, c.offset, l)) {
            layout.damaged = true;  // no reader finds that member
            continue;
        }
        std::vector<uint32_t> crcs{c.crc};
        if ((l.flags & 8) == 0 && l.crc != c.crc) crcs.push_back(l.crc);
        readings.AddFields(c.name, c.offset, l.data, c.method, c.flags, c.csize, c.usize, crcs, true);
        if (l.flags & 8) readings.AddFields(c.name, c.offset, l.data, l.method, l.flags, c.csize, c.usize, crcs, true);
        else readings.AddFields(c.name, c.offset, l.data, l.method, l.flags, l.csize, l.usize, crcs, true);
        const uint64_t extent = std::max(c.csize, (l.flags & 8) ? 0 : l.csize);
        covered.emplace_back(c.offset, l.data + std::min<uint64_t>(extent, size - std::min(size, l.data)));
    }
    // gzip -dc reads a zip by its first local header alone, taking the low
    // byte of its method (deflate is read to its stream's end; one cut short
    // of it is read on as below, when it fails).
    SLocal first;
    if (readings.Room(0) && ReadLocal(source, 0, first) && (first.flags & 1) == 0 && (first.method & 0xFF00) != 0 &&
        ((first.method & 0xFF) == 0 || (first.method & 0xFF) == 8)) {
        SZipReading g;
        g.name = AddName(names, first.name, nameBytes, capped);
        g.local = 0;
        g.data = first.data;
        g.method = first.method & 0xFF;
        g.flags = first.flags;
        g.size = first.usize;
        g.crcs = (first.flags & 8) ? std::vector<uint32_t>{} : std::vector<uint32_t>{first.crc};
        g.listed = false;
        if (g.method == 8) {
            g.inLimit = UINT64_MAX;
            g.outLimit = UINT64_MAX;
            readings.Add(std::move(g));
        } else if (first.usize == first.csize) {
            g.inLimit = g.outLimit = first.usize;
            readings.Add(std::move(g));
        }
    }

    // Local headers no directory lists, in the bytes no listed member takes
    // between the zip's first member and its directory, read by their own
    // fields, in order. (What lies in front of the first is no member of
    // this zip: an object of its own.)
    const uint64_t searchEnd = std::min(directoryStart, size);
    std::sort(covered.begin(), covered.end());
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t at = covered.empty() ? 0 : covered.front().first;
    for (const auto& [from, to] : covered) {
        if (from > at) gaps.emplace_back(at, std::min(from, searchEnd));
        at = std::max(at, to);
    }
    if (at < searchEnd) gaps.emplace_back(at, searchEnd);
    std::vector<unsigned char> buf;
    for (const auto& [from, to] : gaps) {
        uint64_t pos = from;
        while (pos + 4 <= to && !*capped) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(to - pos, 1u << 20) + 3);
            buf.resize(n);
            size_t got = 0;
            if (!source.ReadAt(pos, buf.data(), n, &got) || got < 4) break;
            const size_t look = std::min<size_t>(got, static_cast<size_t>(to - pos));
            const unsigned char* sig = FindPk(buf.data(), std::min(got, look + 3), 3, 4);
            if (sig == nullptr || static_cast<size_t>(sig - buf.data()) >= look) {
                pos += look > 3 ? look - 3 : look;
                if (look <= 3) break;
                continue;
            }
            const uint64_t local = pos + static_cast<uint64_t>(sig - buf.data());
            if (!readings.Room(local)) {
                *capped = true;
                break;
            }
            SLocal l;
            uint64_t skip = 4;
            if (ReadLocal(source, local, l)) {
                const bool sized = (l.flags & 8) == 0;
                SZipReading r;
                const uint32_t name = AddName(names, l.name, nameBytes, capped);
                if (sized) {
                    readings.AddFields(name, local, l.data, l.method, l.flags, l.csize, l.usize, {l.crc}, false);
                    skip = std::max<uint64_t>(4, l.data + l.csize - local);
                } else if (l.method != 0) {
                    // Its sizes behind its data: read to the stream's end.
                    r.name = name;
                    r.local = local;
                    r.data = l.data;
                    r.method = l.method;
                    r.flags = l.flags;
                    r.size = UINT64_MAX;
                    r.inLimit = UINT64_MAX;
                    r.outLimit = UINT64_MAX;
                    r.listed = false;
                    readings.Add(std::move(r));
                }
            }
            pos = local + skip;
        }
    }
    // Where the zip begins: its first listed member.
    layout.start = UINT64_MAX;
    for (const SZipReading& r : out)
        if (r.listed) layout.start = std::min(layout.start, r.local);
    if (layout.start == UINT64_MAX) layout.start = layout.found ? std::min(layout.directory, size) : 0;
    if (!layout.found) {
        // No directory: a zip only when it starts like one.
        if (!SigAt(source, 0, "PK\x03\x04")) {
            out.clear();
            return false;
        }
        layout.start = 0;
        layout.end = size;
    }
    return true;
}

// ---------------------------------------------------------------------------

struct CZipDataInput::SCodec {
    uint16_t method = 0;
    z_stream z{};
    bz_stream bz{};
    lzma_stream xz = LZMA_STREAM_INIT;
    lzma_allocator allocator{PoolAlloc, PoolFree, nullptr};
    bool live = false;
    // LZMA: the header liblzma's .lzma decoder takes, made from the zip's
    // properties, fed before the data.
    unsigned char alone[13];
    size_t aloneLen = 0, aloneFed = 0;
    size_t skipIn = 0;  // bytes of the input that are no data of the stream (LZMA's own header)

    ~SCodec() {
        if (!live) return;
        switch (method) {
            case 8: (void)inflateEnd(&z); break;
            case 12: (void)BZ2_bzDecompressEnd(&bz); break;
            default: lzma_end(&xz); break;
        }
    }
};

CZipDataInput::CZipDataInput(CByteSource& source, const SZipReading& reading, SArchiveBudget& budget, CBlockPool* pool)
    : m_in(source, false, reading.data,
           reading.inLimit == UINT64_MAX || reading.inLimit > UINT64_MAX - reading.data ? UINT64_MAX
                                                                                          : reading.data + reading.inLimit,
           nullptr, 0, nullptr, pool),
      m_reading(reading),
      m_budget(budget),
      m_out(pool),
      m_pool(pool) {}

CZipDataInput::~CZipDataInput() = default;

bool CZipDataInput::Fail(EZipFailure f) {
    if (m_failure == EZipFailure::kNone) m_failure = f;
    return false;
}

ssize_t CZipDataInput::Read(const void** data) {
    if (m_failure != EZipFailure::kNone) return -1;
    if (m_ended) return 0;
    if (m_budget.exceeded) {
        Fail(EZipFailure::kLimit);
        return -1;
    }
    const SZipReading& r = m_reading;
    if (!m_codec && r.inLimit == 0 && r.outLimit == 0) {
        // Nothing in it: an empty file, whatever its method.
        m_ended = true;
        if (!r.crcs.empty() && std::find(r.crcs.begin(), r.crcs.end(), 0u) == r.crcs.end()) Fail(EZipFailure::kDamaged);
        return m_failure != EZipFailure::kNone ? -1 : 0;
    }
    if (!m_codec) {
        if (r.flags & 0x41) return Fail(EZipFailure::kEncrypted), -1;
        if (r.flags & 0x20) return Fail(EZipFailure::kUnsupported), -1;
        m_codec = std::make_unique<SCodec>();
        m_codec->method = r.method;
        if (m_pool) {
            m_codec->allocator.opaque = m_pool;
            m_codec->xz.allocator = &m_codec->allocator;
        }
        switch (r.method) {
            case 0: break;
            case 8: m_codec->live = inflateInit2(&m_codec->z, -MAX_WBITS) == Z_OK; break;
            case 12: m_codec->live = BZ2_bzDecompressInit(&m_codec->bz, 0, 0) == BZ_OK; break;
            case 95: m_codec->live = lzma_stream_decoder(&m_codec->xz, kXzMemoryLimit, 0) == LZMA_OK; break;
            case 14: {
                // Two bytes of version, two of properties' length (5), the
                // properties; an end mark when flag bit 1 says so, else the
                // size ends the stream.
                unsigned char head[9];
                const void* p = nullptr;
                std::vector<unsigned char> gathered;
                while (gathered.size() < sizeof head) {
                    const ssize_t k = m_in.Read(&p);
                    if (k <= 0) break;
                    gathered.insert(gathered.end(), static_cast<const unsigned char*>(p),
                                    static_cast<const unsigned char*>(p) + k);
                }
                if (gathered.size() < sizeof head || Le16(gathered.data() + 2) != 5) return Fail(EZipFailure::kDamaged), -1;
                std::memcpy(head, gathered.data(), sizeof head);
                std::memcpy(m_codec->alone, head + 4, 5);
                const uint64_t known = (r.flags & 2) || r.size == UINT64_MAX ? UINT64_MAX : r.size;
                for (int i = 0; i < 8; ++i) m_codec->alone[5 + i] = static_cast<unsigned char>(known >> (8 * i));
                m_codec->aloneLen = 13;
                m_codec->live = lzma_alone_decoder(&m_codec->xz, kXzMemoryLimit) == LZMA_OK;
                // What was gathered past the properties is the stream's start.
                m_look.assign(gathered.begin() + sizeof head, gathered.end());
                m_pending = m_look.data();
                m_pendingLen = m_look.size();
                break;
            }
            default: return Fail(EZipFailure::kUnsupported), -1;
        }
        if (r.method != 0 && !m_codec->live) return Fail(EZipFailure::kDamaged), -1;
    }
    unsigned char* const block = m_out.Get(kOutBlock);
    const uint64_t room = r.outLimit == UINT64_MAX ? UINT64_MAX : r.outLimit - std::min(r.outLimit, m_produced);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kOutBlock, room));
    size_t made = 0;
    bool streamEnd = false;
    SCodec& c = *m_codec;
    // Unpacks into block until want bytes are there or the stream ended.
    auto unpack = [&](unsigned char* block, size_t want, size_t& made) -> bool {
    while (made < want && !streamEnd) {
        if (c.aloneFed < c.aloneLen) {
            // The .lzma header first.
            c.xz.next_in = c.alone + c.aloneFed;
            c.xz.avail_in = c.aloneLen - c.aloneFed;
            c.xz.next_out = block + made;
            c.xz.avail_out = want - made;
            const lzma_ret x = lzma_code(&c.xz, LZMA_RUN);
            c.aloneFed = c.aloneLen - c.xz.avail_in;
            made = want - c.xz.avail_out;
            if (x == LZMA_MEMLIMIT_ERROR || x == LZMA_OPTIONS_ERROR) return Fail(EZipFailure::kUnsupported);
            if (x != LZMA_OK) return Fail(EZipFailure::kDamaged);
            continue;
        }
        if (m_pendingLen == 0 && !m_inputEnded) {
            const void* p = nullptr;
            const ssize_t k = m_in.Read(&p);
            if (k < 0) {
                Fail(m_in.Failed() ? EZipFailure::kInput : EZipFailure::kDamaged);
                break;
            }
            if (k == 0) {
                m_inputEnded = true;
            } else {
                m_pending = static_cast<const unsigned char*>(p);
                m_pendingLen = static_cast<size_t>(k);
            }
        }
        if (r.method == 0) {
            if (m_pendingLen == 0) {
                // Stored: its length ends it; short of it, the file ended.
                if (m_produced + made < r.outLimit && r.outLimit != UINT64_MAX) Fail(EZipFailure::kDamaged);
                streamEnd = true;
                break;
            }
            const size_t k = std::min(m_pendingLen, want - made);
            std::memcpy(block + made, m_pending, k);
            m_pending += k;
            m_pendingLen -= k;
            made += k;
            continue;
        }
        size_t used = 0, out = 0;
        int step = 0;  // 0 progress, 1 end, -1 damaged, -2 unsupported
        if (r.method == 8) {
            c.z.next_in = const_cast<Bytef*>(m_pending);
            c.z.avail_in = static_cast<uInt>(std::min<size_t>(m_pendingLen, 1u << 30));
            c.z.next_out = block + made;
            c.z.avail_out = static_cast<uInt>(want - made);
            const uInt inBefore = c.z.avail_in, outBefore = c.z.avail_out;
            const int z = inflate(&c.z, Z_NO_FLUSH);
            used = inBefore - c.z.avail_in;
            out = outBefore - c.z.avail_out;
            step = z == Z_STREAM_END ? 1 : (z == Z_OK || z == Z_BUF_ERROR) ? 0 : -1;
        } else if (r.method == 12) {
            c.bz.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(m_pending));
            c.bz.avail_in = static_cast<unsigned>(std::min<size_t>(m_pendingLen, 1u << 30));
            c.bz.next_out = reinterpret_cast<char*>(block + made);
            c.bz.avail_out = static_cast<unsigned>(want - made);
            const unsigned inBefore = c.bz.avail_in, outBefore = c.bz.avail_out;
            const int b = BZ2_bzDecompress(&c.bz);
            used = inBefore - c.bz.avail_in;
            out = outBefore - c.bz.avail_out;
            step = b == BZ_STREAM_END ? 1 : b == BZ_OK ? 0 : -1;
        } else {
            c.xz.next_in = m_pending;
            c.xz.avail_in = m_pendingLen;
            c.xz.next_out = block + made;
            c.xz.avail_out = want - made;
            const size_t inBefore = c.xz.avail_in, outBefore = c.xz.avail_out;
            const lzma_ret x = lzma_code(&c.xz, m_inputEnded ? LZMA_FINISH : LZMA_RUN);
            used = inBefore - c.xz.avail_in;
            out = outBefore - c.xz.avail_out;
            step = x == LZMA_STREAM_END ? 1 : (x == LZMA_OK || x == LZMA_BUF_ERROR) ? 0
                 : (x == LZMA_MEMLIMIT_ERROR || x == LZMA_OPTIONS_ERROR) ? -2 : -1;
        }
        m_pending += used;
        m_pendingLen -= used;
        made += out;
        if (step == 1) {
            streamEnd = true;
            break;
        }
        if (step < 0) {
            Fail(step == -2 ? EZipFailure::kUnsupported : EZipFailure::kDamaged);
            break;
        }
        if (used == 0 && out == 0 && m_pendingLen == 0 && m_inputEnded) {
            Fail(EZipFailure::kDamaged);  // cut short: the stream's end never came
            break;
        }
        if (used == 0 && out == 0 && m_pendingLen > 0) {
            Fail(EZipFailure::kDamaged);
            break;
        }
    }
    return true;
    };
    if (!unpack(block, want, made)) return -1;
    if (!streamEnd && r.method != 0 && r.outLimit != UINT64_MAX && m_produced + made >= r.outLimit &&
        m_failure == EZipFailure::kNone) {
        // At the cut: whether the stream ends right there (then no reader
        // gets more from it, an empty member among them), looked at with
        // room for one byte more; what the look meets is no failure of
        // this reading.
        unsigned char more[1];
        size_t extra = 0;
        (void)unpack(more, sizeof more, extra);
        if (extra > 0 || m_failure != EZipFailure::kNone) streamEnd = false;
        m_failure = EZipFailure::kNone;
    }
    if (made > 0) {
        m_crc = Crc32(m_crc, block, made);
        m_produced += made;
        (void)m_budget.Take(made);  // a passed limit fails the next read
    }
    const bool cut = r.outLimit != UINT64_MAX && m_produced >= r.outLimit;
    // A stream that ends short of the size its reading gives is not what it
    // says it is (a reader that does not look at the size unpacks it whole).
    if (streamEnd && !cut && r.outLimit != UINT64_MAX && r.method != 0) {
        m_short = true;
        Fail(EZipFailure::kDamaged);
    }
    if ((streamEnd || cut) && m_failure == EZipFailure::kNone) {
        m_ended = true;
        m_cut = cut && !streamEnd && r.method != 0;
        if (!r.crcs.empty() && std::find(r.crcs.begin(), r.crcs.end(), m_crc) == r.crcs.end()) Fail(EZipFailure::kDamaged);
    }
    // What came before a failure is handed out first.
    if (made == 0) {
        if (m_failure != EZipFailure::kNone) return -1;
        return 0;
    }
    *data = block;
    return static_cast<ssize_t>(made);
}

// ---------------------------------------------------------------------------

bool CReadAheadSource::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) {
    if (n > kPieceBytes) return m_source.ReadAt(offset, buffer, n, got);
    *got = 0;
    if (offset < m_at || offset + n > m_at + m_len) {
        // Not held: the block from offset on (it holds less only at the end).
        unsigned char* block = m_block.Get(kPoolBlockBytes);
        size_t len = 0;
        m_len = 0;
        if (!m_source.ReadAt(offset, block, kPoolBlockBytes, &len)) return false;
        m_at = offset;
        m_len = len;
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, m_at + m_len - std::min(offset, m_at + m_len)));
    if (k > 0) std::memcpy(buffer, m_block.Get(kPoolBlockBytes) + (offset - m_at), k);
    *got = k;
    return true;
}

CZipReader::CZipReader(CByteSource& source, SArchiveBudget& budget, CBlockPool* pool)
    : m_source(source), m_ahead(source, pool), m_budget(budget), m_pool(pool) {}

CZipReader::~CZipReader() = default;

bool CZipReader::Open(size_t maxMembers, uint64_t maxNameBytes) {
    if (!ZipReadings(m_ahead, m_readings, m_names, m_layout, maxMembers, maxNameBytes, &m_capped)) return false;
    // A directory's entry with nothing in it is no member.
    m_readings.erase(std::remove_if(m_readings.begin(), m_readings.end(),
                                    [&](const SZipReading& r) {
                                        const std::string& n = m_names[r.name];
                                        return r.inLimit == 0 && r.outLimit == 0 && !n.empty() && n.back() == '/';
                                    }),
                     m_readings.end());
    // The members the readings belong to (by their local header), and how
    // many readings still to come name each name: a name no reading needs
    // any more is let go.
    std::unordered_map<uint64_t, uint32_t> members;
    m_nameUses.assign(m_names.size(), 0);
    for (const SZipReading& r : m_readings) {
        m_memberOf.push_back(members.emplace(r.local, static_cast<uint32_t>(members.size())).first->second);
        ++m_nameUses[r.name];
        Index(r);
    }
    m_memberHanded.assign(members.size(), false);
    for (size_t i = 0; i < m_names.size(); ++i) {
        if (m_nameUses[i] == 0) std::string().swap(m_names[i]);
        m_heldNameBytes += m_names[i].size();
    }
    return true;
}

void CZipReader::Index(const SZipReading& r) {
    m_exact.insert(std::make_tuple(r.data, r.method, r.inLimit, r.outLimit));
    uint64_t& furthest = m_furthest[std::make_tuple(r.data, r.method, r.inLimit)];
    furthest = std::max(furthest, r.outLimit);
}

void CZipReader::FollowUp() {
    if (!m_data || m_current >= m_readings.size()) return;
    // What a reader that does not cut, or reads on past the compressed size,
    // unpacks from the same member: a reading of its own.
    SZipReading next = m_readings[m_current];
    const bool cut = m_data->Cut() || m_data->Short();
    if (cut) next.outLimit = UINT64_MAX;
    else if (m_data->InputExhausted() && next.inLimit != UINT64_MAX) next.inLimit = UINT64_MAX;
    else return;
    // Not when another reading of the same bytes reads on further already
    // (it is followed up in its turn when it is cut too).
    if (cut) {
        const auto it = m_furthest.find(std::make_tuple(next.data, next.method, next.inLimit));
        if (it != m_furthest.end() && it->second > m_readings[m_current].outLimit) return;
    } else if (m_exact.count(std::make_tuple(next.data, next.method, next.inLimit, next.outLimit)) != 0) {
        return;
    }
    Index(next);
    ++m_nameUses[next.name];
    m_memberOf.push_back(m_memberOf[m_current]);
    m_readings.push_back(std::move(next));
}

EArchiveNext CZipReader::Next(SArchiveEntry& entry) {
    FollowUp();
    if (m_current < m_readings.size() && m_nameUses[m_readings[m_current].name] == 0 && !m_names.empty()) {
        // No reading to come needs the last one's name: its copy went out with it.
        std::string& done = m_names[m_readings[m_current].name];
        m_heldNameBytes -= done.size();
        m_releasedNameBytes += done.size();
        std::string().swap(done);
    }
    m_data.reset();
    if (m_budget.exceeded) return EArchiveNext::kError;  // nothing more is unpacked
    m_current = m_current == SIZE_MAX ? 0 : m_current + 1;
    if (m_current >= m_readings.size()) return EArchiveNext::kEnd;
    const SZipReading& r = m_readings[m_current];
    m_data = std::make_unique<CZipDataInput>(m_ahead, r, m_budget, m_pool);
    ++m_entries;
    entry = SArchiveEntry();
    if (r.name < m_names.size()) entry.name = m_names[r.name];
    if (m_nameUses[r.name] > 0) --m_nameUses[r.name];
    entry.regular = true;
    // What it comes to when it is read whole (a shorter stream fails it).
    entry.size = r.outLimit != UINT64_MAX ? static_cast<int64_t>(r.outLimit) : -1;
    entry.headerOffset = static_cast<int64_t>(r.local);
    entry.tentative = !r.listed;
    const uint32_t member = m_memberOf[m_current];
    entry.furtherReading = m_memberHanded[member];
    m_memberHanded[member] = true;
    return EArchiveNext::kEntry;
}

uint64_t CZipReader::TakeReleasedNameBytes() { return std::exchange(m_releasedNameBytes, 0); }

uint64_t CZipReader::DropNames() {
    std::vector<std::string>().swap(m_names);
    m_nameUses.assign(m_nameUses.size(), 0);
    return std::exchange(m_heldNameBytes, 0) + TakeReleasedNameBytes();
}

ssize_t CZipReader::ReadDataBlock(const void** data, void*) {
    if (!m_data) return 0;
    return m_data->Read(data);
}

ssize_t CZipReader::ReadData(void* buffer, size_t n) {
    if (!m_data) return 0;
    const void* p = nullptr;
    // Read blocks are at most what the caller's buffer takes: kOutBlock.
    const ssize_t r = m_data->Read(&p);
    if (r <= 0) return r;
    const size_t k = std::min(n, static_cast<size_t>(r));
    std::memcpy(buffer, p, k);
    return static_cast<ssize_t>(k);
}

}  // namespace oxa_mm
