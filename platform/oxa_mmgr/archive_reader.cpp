#include "platform/oxa_mmgr/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/oxa_mmgr/signature_db.h"
#include "platform/oxa_mmgr/tar_reader.h"

namespace oxa_mm {
namespace {

constexpr size_t kInputBlock = 128 * 1024;
constexpr size_t kTarBlock = kTarBlockBytes;
// What a tracked input keeps behind its position: libarchive reads ahead of
// what it consumed by a few of the blocks it is handed (at most kInputBlock each).
constexpr uint64_t kKeptBehind = 4 * kInputBlock;

bool StartsWith(const unsigned char* head, size_t n, const char* magic, size_t len) {
    return n >= len && std::memcmp(head, magic, len) == 0;
}

// Whether a properties byte is one liblzma decodes: pb <= 4, lp <= 4, lc <= 8
// (packed as (pb * 5 + lp) * 9 + lc), with lc + lp <= 4.
bool LzmaPropertiesDecode(unsigned char props) {
    if (props > (4 * 5 + 4) * 9 + 8) return false;
    const unsigned pb = props / (9 * 5);
    const unsigned lp = (props - pb * 9 * 5) / 9;
    const unsigned lc = props - pb * 9 * 5 - lp * 9;
    return lc + lp <= 4;
}

// A dictionary size xz's and python's probes take: 2^n or 2^n + 2^(n-1), or
// UINT32_MAX; 0 passes python's (liblzma's own) probe, not xz's.
bool LzmaDictionaryTaken(uint32_t dict) {
    if (dict == UINT32_MAX) return true;
    uint32_t d = dict - 1;
    d |= d >> 2;
    d |= d >> 3;
    d |= d >> 4;
    d |= d >> 8;
    d |= d >> 16;
    return d + 1 == dict;
}

bool IsLzmaAloneHeader(const unsigned char* head, size_t n, bool lookInto = true);

// The header of an .lzma stream of a known size of 0 and the five bytes of
// its range coder that end it at once (all zeros): a stream of nothing.
constexpr size_t kEmptyLzmaBytes = 13 + 5;
bool EmptyLzmaStream(const unsigned char* h, size_t n) {
    return n >= kEmptyLzmaBytes && LeadingZeroBytes(h + 5, kEmptyLzmaBytes - 5) == kEmptyLzmaBytes - 5;
}

// Whether python gets anything from what a header of dictionary size 0 (which
// python's probe takes and xz's does not) announces: its first bytes decode
// to something, or to nothing yet; or the stream ends at once, empty, and
// python reads on into another stream right behind it. A file that merely
// starts with zeros is no stream: python gets nothing from it, xz refuses it.
bool LzmaYields(const unsigned char* head, size_t n) {
    // Streams of nothing, passed over without a decoder.
    size_t at = 0;
    while (EmptyLzmaStream(head + at, n - at)) {
        at += kEmptyLzmaBytes;
        const unsigned char* rest = head + at;
        const size_t left = n - at;
        if (left >= 6 && std::memcmp(rest, "\xfd" "7zXZ\0", 6) == 0) return true;
        if (!IsLzmaAloneHeader(rest, left, false)) return false;
        uint32_t dict = 0;
        for (int i = 4; i >= 1; --i) dict = (dict << 8) | rest[i];
        if (dict != 0) return true;  // a stream xz takes too
    }
    head += at;
    n -= at;
    // Zeros to the end of what is at hand: more streams of nothing, cut
    // short (python gets nothing from them).
    if (LeadingZeroBytes(head, n) == n) return false;
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) return true;  // not known: taken for a stream
    unsigned char out[64];
    s.next_in = head;
    s.avail_in = n;
    s.next_out = out;
    s.avail_out = sizeof out;
    const lzma_ret r = lzma_code(&s, LZMA_RUN);
    const bool made = s.avail_out < sizeof out;
    const size_t used = n - s.avail_in;
    lzma_end(&s);
    if (made) return true;
    if (r == LZMA_OK || r == LZMA_BUF_ERROR) return used == n;
    if (r != LZMA_STREAM_END) return false;
    // Empty otherwise (an end mark): a stream right behind it that xz takes.
    const unsigned char* rest = head + used;
    const size_t left = n - used;
    if (left >= 6 && std::memcmp(rest, "\xfd" "7zXZ\0", 6) == 0) return true;
    if (!IsLzmaAloneHeader(rest, left, false)) return false;
    uint32_t dict = 0;
    for (int i = 4; i >= 1; --i) dict = (dict << 8) | rest[i];
    return dict != 0;
}

// An .lzma header as xz -dc and python probe it (LZMA_Alone): a properties
// byte liblzma decodes, a dictionary size they take, and an uncompressed size
// that is unknown (all ones) or at most 256 GiB. GNU tar's narrower magic
// ("5d 00 00": the default properties) is one of them.
bool IsLzmaAloneHeader(const unsigned char* head, size_t n, bool lookInto) {
    if (n < 13 || !LzmaPropertiesDecode(head[0])) return false;
    uint32_t dict = 0;
    for (int i = 4; i >= 1; --i) dict = (dict << 8) | head[i];
    if (!LzmaDictionaryTaken(dict)) return false;
    uint64_t size = 0;
    for (int i = 12; i >= 5; --i) size = (size << 8) | head[i];
    if (size != UINT64_MAX && size > (1ull << 38)) return false;
    // lookInto: a dictionary size of 0 is taken only where python gets
    // anything from it (else taken as it is).
    return dict != 0 || !lookInto || LzmaYields(head, n);
}

}  // namespace

void* CBlockPool::TakeLarge(size_t n) {
    void* p = nullptr;
    size_t size = n;
    if (m_spare.p && m_spare.size >= n) {
        p = m_spare.p;
        size = m_spare.size;
        m_spare = SLarge();
    } else {
        // One block kept at a time: a smaller one goes for the larger one asked for.
        ReleaseLarge();
        p = std::malloc(n);
        if (p == nullptr) return nullptr;
        ++m_largeMade;
    }
    try {
        m_lent.push_back(SLarge{p, size});
    } catch (const std::bad_alloc&) {
        // Called from liblzma's C code, which takes a null block for no memory.
        std::free(p);
        return nullptr;
    }
    return p;
}

void CBlockPool::GiveLarge(void* p) {
    if (p == nullptr) return;
    for (size_t i = 0; i < m_lent.size(); ++i) {
        if (m_lent[i].p != p) continue;
        const SLarge back = m_lent[i];
        m_lent[i] = m_lent.back();
        m_lent.pop_back();
        if (back.size > m_spare.size) {
            ReleaseLarge();
            m_spare = back;
        } else {
            std::free(p);
        }
        return;
    }
    std::free(p);
}

void CBlockPool::ReleaseLarge() {
    std::free(m_spare.p);
    m_spare = SLarge();
}

bool SArchiveBudget::Take(uint64_t n) {
    expanded += n;
    if (expanded > kMaxExpandedBytes) exceeded = true;
    if (expanded > kBombRatioFloor && expanded / kMaxExpansionRatio > raw) exceeded = true;
    return !exceeded;
}

CSourceInput::CSourceInput(CByteSource& source, bool seekable, uint64_t start, uint64_t end, const unsigned char* head,
                           size_t headLen, SArchiveBudget* budget, CBlockPool* pool)
    : m_source(source),
      m_seekable(seekable),
      m_start(std::min(start, source.Size())),
      m_end(std::max(m_start, std::min(end, source.Size()))),
      m_head(head),
      m_headLen(head ? headLen : 0),
      m_budget(budget),
      m_buffer(pool) {}

ssize_t CSourceInput::Read(const void** data) {
    const uint64_t at = m_start + m_pos;
    if (at >= m_end) return 0;
    const uint64_t left = m_end - at;
    if (at < m_headLen) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(m_headLen - at, left));
        *data = m_head + at;
        m_pos += n;
        if (m_budget) m_budget->raw = std::max(m_budget->raw, m_start + m_pos);
        return static_cast<ssize_t>(n);
    }
    unsigned char* buffer = m_buffer.Get(kInputBlock);
    size_t got = 0;
    if (!m_source.ReadAt(at, buffer, static_cast<size_t>(std::min<uint64_t>(kInputBlock, left)), &got)) {
        m_failed = true;
        return -1;
    }
    m_pos += got;
    // Read again (by a second reading of a zip), the same bytes count once.
    if (m_budget) m_budget->raw = std::max(m_budget->raw, m_start + m_pos);
    *data = buffer;
    return static_cast<ssize_t>(got);
}

int64_t CSourceInput::Seek(int64_t offset, int whence) {
    if (!m_seekable) return -1;
    int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<int64_t>(m_pos);
    else if (whence == SEEK_END) base = static_cast<int64_t>(m_end - m_start);
    else if (whence != SEEK_SET) return -1;
    if (offset < 0 && -offset > base) return -1;
    m_pos = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(m_pos);
}

ssize_t CMemberInput::Read(const void** data) {
    static_assert(CEntryReader::kInputBlockBytes == kInputBlock);
    return m_parent.ReadDataBlock(data, m_buffer.Get(kInputBlock));
}

bool CTrackedInput::TakeBelow(const void** data, size_t* len) {
    if (m_ended || m_failed) return false;
    const ssize_t n = m_input.Read(data);
    if (n < 0) {
        m_failed = true;
        return false;
    }
    if (n == 0) {
        m_ended = true;
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(*data);
    *len = static_cast<size_t>(n);
    if (m_tap && m_tapped < m_tapLimit) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(*len, m_tapLimit - m_tapped));
        (void)m_tap->Feed(bytes, k);  // the tap's owner looks at its hits
        m_tapped += k;
    }
    for (CByteWatch* w : m_watches)
        if (w) w->Bytes(bytes, *len);
    m_taken += *len;
    return true;
}

void CTrackedInput::Watch(CByteWatch* watch) {
    // What was taken already from the position on: kept, then lent.
    if (m_pos < KeptEnd()) watch->Bytes(m_kept.data() + (m_pos - m_keptStart), static_cast<size_t>(KeptEnd() - m_pos));
    const uint64_t lentStart = m_taken - m_lentLen;
    const uint64_t from = std::max(m_pos, lentStart);
    if (m_lentLen > 0 && from < m_taken) watch->Bytes(m_lent + (from - lentStart), static_cast<size_t>(m_taken - from));
    for (CByteWatch*& w : m_watches)
        if (w == nullptr) {
            w = watch;
            return;
        }
}

void CTrackedInput::Unwatch(CByteWatch* watch) {
    for (CByteWatch*& w : m_watches)
        if (w == watch) w = nullptr;
}

void CTrackedInput::DropBehind() {
    // Bytes far enough behind the position are let go: a reader never goes
    // back further than what it read ahead, a few of the blocks handed out
    // (and nothing is gone back to once forgotten). Only once they are many,
    // so that what is kept is moved seldom.
    const uint64_t behind = m_keep ? kKeptBehind : 0;
    if (m_pos > m_keptStart + 4 * kKeptBehind) {
        const uint64_t drop = std::min<uint64_t>(m_pos - behind, KeptEnd()) - m_keptStart;
        m_kept.erase(m_kept.begin(), m_kept.begin() + static_cast<std::ptrdiff_t>(drop));
        m_keptStart += drop;
    }
}

void CTrackedInput::Settle() {
    if (m_lentLen == 0) return;
    const uint64_t lentStart = m_taken - m_lentLen;
    if (m_keep) {
        DropBehind();
        m_kept.insert(m_kept.end(), m_lent, m_lent + m_lentLen);
    } else if (m_pos < KeptEnd()) {
        // Only what is still to be handed out is kept.
        m_kept.erase(m_kept.begin(), m_kept.begin() + static_cast<std::ptrdiff_t>(m_pos - m_keptStart));
        m_keptStart = m_pos;
        m_kept.insert(m_kept.end(), m_lent, m_lent + m_lentLen);
    } else {
        m_kept.clear();
        m_keptStart = m_pos;
        m_kept.insert(m_kept.end(), m_lent + (m_pos - lentStart), m_lent + m_lentLen);
    }
    m_lent = nullptr;
    m_lentLen = 0;
}

ssize_t CTrackedInput::Read(const void** data) {
    if (m_pos < KeptEnd()) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(KeptEnd() - m_pos, kInputBlock));
        *data = m_kept.data() + (m_pos - m_keptStart);
        m_pos += n;
        return static_cast<ssize_t>(n);
    }
    if (m_pos == m_taken) {
        Settle();
        const void* p = nullptr;
        size_t len = 0;
        if (!TakeBelow(&p, &len)) return m_failed ? -1 : 0;
        m_lent = static_cast<const unsigned char*>(p);
        m_lentLen = len;
    }
    const uint64_t lentStart = m_taken - m_lentLen;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(m_taken - m_pos, kInputBlock));
    *data = m_lent + (m_pos - lentStart);
    m_pos += n;
    return static_cast<ssize_t>(n);
}

size_t CTrackedInput::Peek(size_t want, const unsigned char** data) {
    if (m_pos >= KeptEnd() && m_pos == m_taken && !m_ended && !m_failed) {
        // Nothing at hand: the next block is lent as a read takes it, and
        // copied only when it is not enough.
        Settle();
        const void* p = nullptr;
        size_t len = 0;
        if (TakeBelow(&p, &len)) {
            m_lent = static_cast<const unsigned char*>(p);
            m_lentLen = len;
        }
    }
    // In one piece where the bytes lie already, or gathered into the kept ones.
    if (m_pos < KeptEnd()) {
        if (KeptEnd() - m_pos >= want || (m_lentLen == 0 && (m_ended || m_failed))) {
            *data = m_kept.data() + (m_pos - m_keptStart);
            return static_cast<size_t>(std::min<uint64_t>(KeptEnd() - m_pos, want));
        }
    } else if (m_pos < m_taken && (m_taken - m_pos >= want || m_ended || m_failed)) {
        *data = m_lent + (m_pos - (m_taken - m_lentLen));
        return static_cast<size_t>(std::min<uint64_t>(m_taken - m_pos, want));
    }
    if (m_lentLen > 0) {
        m_kept.insert(m_kept.end(), m_lent, m_lent + m_lentLen);
        m_lent = nullptr;
        m_lentLen = 0;
    }
    // Bytes looked at a piece at a time and passed over (the zeros after a
    // tar's end, however many) are let go here as a read lets them go.
    DropBehind();
    if (m_kept.empty()) m_keptStart = m_taken;
    while (KeptEnd() - m_pos < want) {
        const void* p = nullptr;
        size_t len = 0;
        if (!TakeBelow(&p, &len)) break;
        const auto* bytes = static_cast<const unsigned char*>(p);
        m_kept.insert(m_kept.end(), bytes, bytes + len);
    }
    *data = m_kept.data() + (m_pos - m_keptStart);
    return static_cast<size_t>(std::min<uint64_t>(KeptEnd() - m_pos, want));
}

bool CTrackedInput::Reposition(uint64_t pos) {
    if (pos < m_keptStart || pos > m_taken) return false;
    m_pos = pos;
    return true;
}

ssize_t CPrefixedInput::Read(const void** data) {
    if (m_headLen > 0) {
        *data = m_head;
        const size_t n = m_headLen;
        m_headLen = 0;
        return static_cast<ssize_t>(n);
    }
    return m_rest.Read(data);
}

CArchiveReader::CArchiveReader(CArchiveInput& input, SArchiveBudget& budget, CBlockPool* pool)
    : m_input(input), m_budget(budget), m_drain(pool) {}

CArchiveReader::~CArchiveReader() {
    if (m_archive) (void)archive_read_free(m_archive);  // a reader has nothing to flush
}

ssize_t CArchiveReader::ReadCallback(struct archive*, void* self, const void** data) {
    return static_cast<CArchiveReader*>(self)->m_input.Read(data);
}

bool CArchiveReader::Open() {
    m_archive = archive_read_new();
    if (m_archive == nullptr) return false;
    // A zip alone, by its local headers: what the caller probed is what is
    // read. No filters: compressed streams are unpacked by the scanner itself.
    if (archive_read_support_format_zip_streamable(m_archive) != ARCHIVE_OK) return false;
    if (archive_read_set_read_callback(m_archive, ReadCallback) != ARCHIVE_OK ||
        archive_read_set_callback_data(m_archive, this) != ARCHIVE_OK)
        return false;
    if (archive_read_open1(m_archive) != ARCHIVE_OK) return false;
    int r = archive_read_next_header(m_archive, &m_entry);
    m_lastHeader = archive_read_header_position(m_archive);
    if (r == ARCHIVE_EOF) {
        m_done = true;  // an archive without entries
        return true;
    }
    // A header that failed its check (ARCHIVE_RETRY) is no entry.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return false;
    m_pending = true;
    return true;
}

bool CArchiveReader::ReadHeader() {
    int r = archive_read_next_header(m_archive, &m_entry);
    m_lastHeader = archive_read_header_position(m_archive);
    if (r == ARCHIVE_EOF) {
        m_done = true;
        return true;
    }
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        m_status = r;
        m_done = true;
        return false;
    }
    return true;
}

bool CArchiveReader::Drain() {
    if (!m_inData) return true;
    // Read in order, data is read out and counted rather than skipped: a
    // member nobody looks at cannot expand without limit (libarchive unpacks a
    // zip member whose size follows its data to find its end), and a stream
    // below sees every byte.
    unsigned char* buffer = m_drain.Get(kInputBlock);
    for (;;) {
        ssize_t r = ReadData(buffer, kInputBlock);
        if (r == 0) return true;
        if (r < 0) return false;
    }
}

EArchiveNext CArchiveReader::Next(SArchiveEntry& entry) {
    if (m_pending) {
        m_pending = false;
    } else {
        if (m_done) return EArchiveNext::kEnd;
        // Data that failed beyond repair ends the archive as damaged.
        if (!Drain() || m_budget.exceeded || m_status == ARCHIVE_FATAL) {
            m_done = true;
            return EArchiveNext::kError;
        }
        if (!ReadHeader()) return EArchiveNext::kError;
        if (m_done) return EArchiveNext::kEnd;
    }
    const char* name = archive_entry_pathname(m_entry);
    entry.name = name ? name : "";
    entry.regular = archive_entry_filetype(m_entry) == AE_IFREG && archive_entry_hardlink(m_entry) == nullptr;
    const char* link = archive_entry_filetype(m_entry) == AE_IFLNK ? archive_entry_symlink(m_entry) : nullptr;
    entry.linkData = link ? link : "";
    ++m_entries;
    entry.size = archive_entry_size_is_set(m_entry) ? archive_entry_size(m_entry) : -1;
    entry.headerOffset = m_lastHeader;
    m_inData = true;
    m_dataFailed = false;
    return EArchiveNext::kEntry;
}

ssize_t CArchiveReader::ReadData(void* buffer, size_t n) {
    if (!m_inData) return m_dataFailed ? -1 : 0;
    if (m_budget.exceeded) return -1;
    ssize_t r = archive_read_data(m_archive, buffer, n);
    if (r < 0) {
        m_status = static_cast<int>(r);
        m_inData = false;
        m_dataFailed = true;
        return -1;
    }
    if (r == 0) {
        m_inData = false;
        return 0;
    }
    (void)m_budget.Take(static_cast<uint64_t>(r));  // a passed limit fails the next read
    return r;
}

std::string CArchiveReader::Error() const {
    const char* e = m_archive ? archive_error_string(m_archive) : nullptr;
    return e ? e : "";
}

EObjectKind ProbeObject(const unsigned char* head, size_t n) {
    if (StartsWith(head, n, "\x1f\x8b", 2)) return EObjectKind::kGzip;
    // gzip's oldest magic, which gzip itself still unpacks; with deflate's
    // method byte, so that other bytes that begin so are no gzip.
    if (StartsWith(head, n, "\x1f\x9e\x08", 3)) return EObjectKind::kGzip;
    if (StartsWith(head, n, "BZh", 3) && n >= 4 && head[3] >= '1' && head[3] <= '9') return EObjectKind::kBzip2;
    if (StartsWith(head, n, "\xfd" "7zXZ\0", 6)) return EObjectKind::kXz;
    if (IsLzmaAloneHeader(head, n)) return EObjectKind::kLzma;
    if (StartsWith(head, n, "PK\x03\x04", 4) || StartsWith(head, n, "PK\x07\x08", 4)) return EObjectKind::kZip;
    // A tar by its header's checksum as GNU tar or python checks it, or,
    // damaged, by the magic its formats since POSIX write ("ustar\0" and
    // GNU's "ustar  \0").
    if (n >= kTarBlock && (GnuTarChecksumHolds(head) || PythonTarChecksumHolds(head) ||
                           std::memcmp(head + 257, "ustar\0", 6) == 0 || std::memcmp(head + 257, "ustar  \0", 8) == 0))
        return EObjectKind::kTar;
    return EObjectKind::kPlain;
}

bool TarHeaderAtStart(const unsigned char* head, size_t n) {
    return n >= kTarBlock && (GnuTarChecksumHolds(head) || PythonTarChecksumHolds(head));
}

ETarBeside TarBeside(EObjectKind kind, const unsigned char* head, size_t n) {
    switch (kind) {
        case EObjectKind::kPlain:
        case EObjectKind::kTar: return ETarBeside::kNone;
        case EObjectKind::kZip: return ETarBeside::kSearch;
        case EObjectKind::kGzip:
            if (n >= 2 && head[1] == 0x9e) return ETarBeside::kSearch;
            break;
        case EObjectKind::kLzma:
            if (!StartsWith(head, n, "\x5d\0\0", 3)) return ETarBeside::kSearch;
            break;
        default: break;
    }
    return TarHeaderAtStart(head, n) ? ETarBeside::kAtStart : ETarBeside::kNone;
}

bool LooksCompressed(const unsigned char* head, size_t n) { return IsCompressed(ProbeObject(head, n)); }

bool LooksLikeArchive(const unsigned char* head, size_t n) { return ProbeObject(head, n) != EObjectKind::kPlain; }

size_t LeadingZeroBytes(const unsigned char* p, size_t n) {
    size_t i = 0;
    // Eight bytes at a time while they last; the tail byte by byte.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w != 0) break;
    }
    while (i < n && p[i] == 0) ++i;
    return i;
}

size_t LeadingZeroBlocks(const unsigned char* p, size_t n) { return LeadingZeroBytes(p, n) / kTarBlock * kTarBlock; }

std::string SafeMemberName(const std::string& raw) {
    std::string out = !raw.empty() && raw.front() == '/' ? "%2F" : "";
    bool any = false;
    size_t pos = 0;
    while (pos <= raw.size()) {
        size_t slash = raw.find('/', pos);
        if (slash == std::string::npos) slash = raw.size();
        std::string_view part(raw.data() + pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (any) out.push_back('/');
        any = true;
        if (part == "..") {
            out += "%2E%2E";
            continue;
        }
        for (char c : part) {
            if (c == '%') out += "%25";
            else out.push_back(c);
        }
    }
    if (!any) out += "%00";
    return out;
}

}  // namespace oxa_mm
