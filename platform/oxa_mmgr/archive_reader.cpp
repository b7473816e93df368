#include "platform/oxa_mmgr/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "platform/oxa_mmgr/signature_db.h"

namespace oxa_mm {
namespace {

constexpr size_t kInputBlock = 128 * 1024;
constexpr size_t kTarBlock = 512;
constexpr size_t kTarSumOff = 148, kTarSumLen = 8;

// Octal number of a tar header field (leading blanks, ended by NUL or blank).
bool ParseOctal(const unsigned char* p, size_t len, uint64_t& value) {
    value = 0;
    size_t i = 0;
    while (i < len && p[i] == ' ') ++i;
    bool digits = false;
    for (; i < len; ++i) {
        if (p[i] == '\0' || p[i] == ' ') break;
        if (p[i] < '0' || p[i] > '7') return false;
        value = value * 8 + static_cast<uint64_t>(p[i] - '0');
        digits = true;
    }
    return digits;
}

// A tar header (any format) has a checksum over its 512 bytes; old
// implementations summed signed bytes.
bool TarChecksumHolds(const unsigned char* block) {
    uint64_t stored = 0;
    if (!ParseOctal(block + kTarSumOff, kTarSumLen, stored)) return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    bool allZero = true;
    for (size_t i = 0; i < kTarBlock; ++i) {
        unsigned char c = (i >= kTarSumOff && i < kTarSumOff + kTarSumLen) ? ' ' : block[i];
        if (block[i] != 0) allZero = false;
        unsignedSum += c;
        signedSum += static_cast<signed char>(c);
    }
    return !allZero && (stored == unsignedSum || static_cast<int64_t>(stored) == signedSum);
}

bool StartsWith(const unsigned char* head, size_t n, const char* magic, size_t len) {
    return n >= len && std::memcmp(head, magic, len) == 0;
}

}  // namespace

bool SArchiveBudget::Take(uint64_t n) {
    expanded += n;
    if (expanded > kMaxExpandedBytes) exceeded = true;
    if (expanded > kBombRatioFloor && expanded / kMaxExpansionRatio > raw) exceeded = true;
    return !exceeded;
}

CSourceInput::CSourceInput(CByteSource& source, const unsigned char* head, size_t headLen, SArchiveBudget& budget)
    : m_source(source), m_head(head), m_headLen(headLen), m_budget(budget) {}

ssize_t CSourceInput::Read(const void** data) {
    if (m_pos < m_headLen) {
        *data = m_head + m_pos;
        size_t n = m_headLen - static_cast<size_t>(m_pos);
        m_pos += n;
        m_budget.raw += n;
        return static_cast<ssize_t>(n);
    }
    if (m_pos >= m_source.Size()) return 0;
    m_buffer.resize(kInputBlock);
    size_t got = 0;
    if (!m_source.ReadAt(m_pos, m_buffer.data(), m_buffer.size(), &got)) return -1;
    m_pos += got;
    m_budget.raw += got;
    *data = m_buffer.data();
    return static_cast<ssize_t>(got);
}

int64_t CSourceInput::Seek(int64_t offset, int whence) {
    int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<int64_t>(m_pos);
    else if (whence == SEEK_END) base = static_cast<int64_t>(m_source.Size());
    else if (whence != SEEK_SET) return -1;
    if (offset < 0 && -offset > base) return -1;
    m_pos = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(m_pos);
}

CMemberInput::CMemberInput(CArchiveReader& parent, const unsigned char* head, size_t headLen)
    : m_parent(parent), m_head(head), m_headLen(headLen) {}

ssize_t CMemberInput::Read(const void** data) {
    if (!m_headDone) {
        m_headDone = true;
        if (m_headLen > 0) {
            if (m_tap) (void)m_tap->Feed(m_head, m_headLen);  // a hit only matters at the member's end
            *data = m_head;
            return static_cast<ssize_t>(m_headLen);
        }
    }
    m_buffer.resize(kInputBlock);
    ssize_t r = m_parent.ReadData(m_buffer.data(), m_buffer.size());
    if (r < 0) {
        m_failed = true;
        return -1;
    }
    if (r > 0 && m_tap) (void)m_tap->Feed(m_buffer.data(), static_cast<size_t>(r));
    *data = m_buffer.data();
    return r;
}

CArchiveReader::CArchiveReader(CArchiveInput& input, SArchiveBudget& budget) : m_input(input), m_budget(budget) {}

CArchiveReader::~CArchiveReader() {
    if (m_archive) (void)archive_read_free(m_archive);  // a reader has nothing to flush
}

ssize_t CArchiveReader::ReadCallback(struct archive*, void* self, const void** data) {
    return static_cast<CArchiveReader*>(self)->m_input.Read(data);
}

int64_t CArchiveReader::SeekCallback(struct archive*, void* self, int64_t offset, int whence) {
    int64_t r = static_cast<CArchiveReader*>(self)->m_input.Seek(offset, whence);
    return r < 0 ? ARCHIVE_FATAL : r;
}

bool CArchiveReader::Open(EArchiveOpen as) {
    m_archive = archive_read_new();
    if (m_archive == nullptr) return false;
    // Only decompressors built into the library: none of them starts an outside
    // program on bytes from a scanned file. A compressed stream is read as raw
    // data, whatever it decompresses to: the caller probes the decompressed
    // bytes itself, so a stream that only starts like an archive (a block of
    // zeros reads as the end of an empty tar) is still matched whole.
    if (as == EArchiveOpen::kCompressed) {
        if (archive_read_support_filter_gzip(m_archive) != ARCHIVE_OK ||
            archive_read_support_filter_bzip2(m_archive) != ARCHIVE_OK ||
            archive_read_support_filter_xz(m_archive) != ARCHIVE_OK ||
            archive_read_support_filter_lzma(m_archive) != ARCHIVE_OK ||
            archive_read_support_format_raw(m_archive) != ARCHIVE_OK)
            return false;
    } else {
        if (archive_read_support_format_tar(m_archive) != ARCHIVE_OK ||
            archive_read_support_format_zip(m_archive) != ARCHIVE_OK)
            return false;
        if (as == EArchiveOpen::kArchiveOfStream &&
            archive_read_set_format_option(m_archive, "tar", "read_concatenated_archives", "1") != ARCHIVE_OK)
            return false;
    }
    if (archive_read_set_read_callback(m_archive, ReadCallback) != ARCHIVE_OK ||
        archive_read_set_callback_data(m_archive, this) != ARCHIVE_OK)
        return false;
    if (m_input.CanSeek() && archive_read_set_seek_callback(m_archive, SeekCallback) != ARCHIVE_OK) return false;
    if (archive_read_open1(m_archive) != ARCHIVE_OK) {
        // The library gives up on the stream once its filter chain is full
        // (the filters it stacked stay counted, beside its own "none"); the
        // data is still compressed there, not something else.
        m_layerLimitHit = as == EArchiveOpen::kCompressed && archive_filter_count(m_archive) > kLibraryFilterLimit;
        return false;
    }
    int r = archive_read_next_header(m_archive, &m_entry);
    m_lastHeader = archive_read_header_position(m_archive);
    const bool compressed = archive_filter_code(m_archive, 0) != ARCHIVE_FILTER_NONE;
    if (r == ARCHIVE_EOF) {
        m_done = true;  // an archive without entries
        return as != EArchiveOpen::kCompressed;
    }
    // A header that failed its check (ARCHIVE_RETRY) is no entry.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return false;
    const int format = archive_format(m_archive) & ARCHIVE_FORMAT_BASE_MASK;
    if (as == EArchiveOpen::kCompressed) {
        // Plain data that is not compressed is no compressed stream at all.
        if (format != ARCHIVE_FORMAT_RAW || !compressed) return false;
        m_single = true;
    }
    m_plainTar = format == ARCHIVE_FORMAT_TAR && !compressed;
    // Tar data are bytes of the input (counted where they came from); what a
    // decompressor or a zip member hands out can expand.
    m_counted = format != ARCHIVE_FORMAT_TAR || compressed;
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
    if (m_plainTar) {
        // Stored bytes cannot expand: skip them (a seek on the top-level file).
        m_inData = false;
        return archive_read_data_skip(m_archive) == ARCHIVE_OK;
    }
    // Compressed data is read out and counted rather than skipped, so a member
    // nobody looks at cannot expand without limit.
    m_drain.resize(kInputBlock);
    for (;;) {
        ssize_t r = ReadData(m_drain.data(), m_drain.size());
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
    entry.size = archive_entry_size_is_set(m_entry) ? archive_entry_size(m_entry) : -1;
    entry.headerOffset = m_lastHeader;
    m_inData = true;
    m_entryBytes = 0;
    m_entryEnded = false;
    return EArchiveNext::kEntry;
}

ssize_t CArchiveReader::ReadData(void* buffer, size_t n) {
    if (!m_inData) return 0;
    if (m_budget.exceeded) return -1;
    ssize_t r = archive_read_data(m_archive, buffer, n);
    if (r < 0) {
        m_status = static_cast<int>(r);
        m_inData = false;
        return -1;
    }
    if (r == 0) {
        m_inData = false;
        m_entryEnded = true;
        return 0;
    }
    m_entryBytes += static_cast<uint64_t>(r);
    if (m_counted) (void)m_budget.Take(static_cast<uint64_t>(r));  // a passed limit fails the next read
    return r;
}

std::string CArchiveReader::Error() const {
    const char* e = m_archive ? archive_error_string(m_archive) : nullptr;
    return e ? e : "";
}

bool LooksCompressed(const unsigned char* head, size_t n) {
    if (StartsWith(head, n, "\x1f\x8b\x08", 3)) return true;                                // gzip
    if (StartsWith(head, n, "BZh", 3) && n >= 4 && head[3] >= '1' && head[3] <= '9') return true;  // bzip2
    return StartsWith(head, n, "\xfd" "7zXZ\0", 6);                                           // xz
}

size_t LeadingZeroBlocks(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n && p[i] == 0) ++i;
    return i / kTarBlock * kTarBlock;
}

bool LooksLikeArchive(const unsigned char* head, size_t n) {
    if (LooksCompressed(head, n)) return true;
    if (StartsWith(head, n, "PK\x03\x04", 4) || StartsWith(head, n, "PK\x07\x08", 4)) return true;  // zip
    return n >= kTarBlock && TarChecksumHolds(head);                                          // tar
}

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
