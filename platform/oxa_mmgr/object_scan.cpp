#include "platform/oxa_mmgr/object_scan.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/oxa_mmgr/decompress_input.h"
#include "platform/oxa_mmgr/read_guard.h"
#include "platform/oxa_mmgr/tar_reader.h"
#include "platform/oxa_mmgr/zip_reader.h"

namespace oxa_mm {
namespace {

// The EICAR test file is at most this long; a pattern hit ends the read of an
// object only past it, since EICAR is reported before any pattern.
constexpr uint64_t kEicarMaxObject = 128;
// How much of a stream is looked at at once for the blocks of zeros before or
// after an archive.
constexpr size_t kZeroScanBytes = 64 * 1024;
// The first bytes of an object kept while no zip local header has shown in it.
constexpr size_t kCopyHeadBytes = 4096;
const char kZipLocalSignature[] = "PK\x03\x04";

// The member of a single compressed file, named after it: "x.txt.gz" holds "x.txt".
std::string SingleMemberName(const std::string& archiveName) {
    const size_t slash = archiveName.rfind('/');
    std::string base = slash == std::string::npos ? archiveName : archiveName.substr(slash + 1);
    static const char* const kSuffixes[] = {".gz", ".bz2", ".xz", ".lzma", ".z", ".Z", ".GZ"};
    for (const char* s : kSuffixes) {
        size_t n = std::strlen(s);
        if (base.size() > n && base.compare(base.size() - n, n, s) == 0) return base.substr(0, base.size() - n);
    }
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".tgz") == 0) return base.substr(0, base.size() - 4) + ".tar";
    return "data";
}

// A range of another source, seen as a source of its own.
class CRangeSource final : public CByteSource {
public:
    CRangeSource(CByteSource& source, uint64_t start, uint64_t size)
        : m_source(source), m_start(std::min(start, source.Size())),
          m_size(std::min(size, source.Size() - m_start)) {}
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
        *got = 0;
        if (offset >= m_size) return true;
        return m_source.ReadAt(m_start + offset, buffer, static_cast<size_t>(std::min<uint64_t>(n, m_size - offset)), got);
    }

private:
    CByteSource& m_source;
    uint64_t m_start, m_size;
};

// What a tar member unpacks to, read from the tar's bytes by random access:
// its chunks' stored bytes at their offsets, zeros between them (counted
// against the budget).
class CTarContentInput final : public CArchiveInput {
public:
    CTarContentInput(CByteSource& source, const STarContent& content, SArchiveBudget& budget, CBlockPool* pool)
        : m_source(source), m_content(content), m_budget(budget), m_block(pool) {}
    ssize_t Read(const void** data) override {
        if (m_pos >= m_content.size) return 0;
        unsigned char* out = m_block.Get(kPoolBlockBytes);
        if (m_content.Whole()) {
            size_t got = 0;
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kPoolBlockBytes, m_content.size - m_pos));
            if (!m_source.ReadAt(m_content.data + m_pos, out, want, &got)) return -1;
            m_pos += got;
            *data = out;
            return static_cast<ssize_t>(got);
        }
        while (m_chunk < m_content.chunks.size() &&
               m_pos >= m_content.chunks[m_chunk].first + m_content.chunks[m_chunk].second)
            ++m_chunk;
        size_t n = 0;
        if (m_chunk < m_content.chunks.size() && m_pos >= m_content.chunks[m_chunk].first) {
            const auto& [offset, length] = m_content.chunks[m_chunk];
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kPoolBlockBytes, offset + length - m_pos));
            size_t got = 0;
            if (!m_source.ReadAt(m_content.data + m_stored, out, want, &got)) return -1;
            if (got == 0) return 0;  // the tar ends before the member does
            m_stored += got;
            n = got;
        } else {
            const uint64_t holeEnd = m_chunk < m_content.chunks.size() ? m_content.chunks[m_chunk].first : m_content.size;
            n = static_cast<size_t>(std::min<uint64_t>(kPoolBlockBytes, holeEnd - m_pos));
            if (!m_budget.Take(n)) return -1;
            std::memset(out, 0, n);
        }
        m_pos += n;
        *data = out;
        return static_cast<ssize_t>(n);
    }

private:
    CByteSource& m_source;
    const STarContent& m_content;
    SArchiveBudget& m_budget;
    CBlock m_block;
    uint64_t m_pos = 0, m_stored = 0;
    size_t m_chunk = 0;
};

bool Contiguous(const STarContent& c) { return c.Whole(); }

}  // namespace

std::string MemberPath(const std::string& parentPath, const SArchiveNode& member) {
    return parentPath + "/" + (member.literal ? member.name : SafeMemberName(member.name));
}

void CZipTail::Bytes(const unsigned char* p, size_t n) {
    if (n == 0) return;
    m_total += n;
    if (!m_seen) {
        // A local header's signature, one a block's start cuts included.
        unsigned char joined[6];
        const size_t lead = std::min<size_t>(n, 3);
        std::memcpy(joined, m_seam, m_seamLen);
        std::memcpy(joined + m_seamLen, p, lead);
        for (size_t k = 0; k < m_seamLen && k + 4 <= m_seamLen + lead && !m_seen; ++k)
            m_seen = std::memcmp(joined + k, kZipLocalSignature, 4) == 0;
        if (!m_seen) m_seen = FindZipLocalSignature(p, n) != nullptr;
        if (!m_seen) {
            const size_t keep = std::min<size_t>(3, m_seamLen + n);
            unsigned char tailBytes[6];
            std::memcpy(tailBytes, m_seam, m_seamLen);
            const size_t take = std::min<size_t>(n, 3);
            std::memcpy(tailBytes + m_seamLen, p + n - take, take);
            std::memcpy(m_seam, tailBytes + m_seamLen + take - keep, keep);
            m_seamLen = keep;
            return;
        }
    }
    // The last bytes, in a ring.
    if (m_ring.empty()) m_ring.resize(kZipEndWindowBytes);
    if (n >= m_ring.size()) {
        std::memcpy(m_ring.data(), p + n - m_ring.size(), m_ring.size());
        m_ringAt = 0;
        return;
    }
    const size_t first = std::min(n, m_ring.size() - m_ringAt);
    std::memcpy(m_ring.data() + m_ringAt, p, first);
    std::memcpy(m_ring.data(), p + first, n - first);
    m_ringAt = (m_ringAt + n) % m_ring.size();
}

std::pair<uint64_t, uint64_t> CZipTail::Find() const {
    constexpr auto kNone = std::make_pair(UINT64_MAX, UINT64_MAX);
    if (!m_seen || m_ring.empty()) return kNone;
    const size_t held = static_cast<size_t>(std::min<uint64_t>(m_total, m_ring.size()));
    std::vector<unsigned char> last(held);
    // In order: the oldest byte held first.
    const size_t oldest = (m_ringAt + m_ring.size() - held) % m_ring.size();
    const size_t first = std::min(held, m_ring.size() - oldest);
    std::memcpy(last.data(), m_ring.data() + oldest, first);
    std::memcpy(last.data() + first, m_ring.data(), held - first);
    if (!MayHoldZipEnd(last.data(), held)) return kNone;
    const int64_t at = LastZipEnd(last.data(), held);
    if (at < 0) return kNone;
    uint64_t start = UINT64_MAX;
    if (!ZipStartFromEnd(last.data(), held, m_total - held, static_cast<size_t>(at), start)) start = UINT64_MAX;
    return {m_total - held + static_cast<uint64_t>(at), start};
}

bool CObjectScanner::Covered(const SArchiveNode& node, uint64_t record, uint64_t zipStart) {
    if (zipStart == UINT64_MAX) return false;
    for (const SArchiveNode& m : node.members) {
        if (!m.inParent || record < m.dataStart || zipStart < m.dataStart) continue;
        const uint64_t end = m.dataSize > UINT64_MAX - m.dataStart ? UINT64_MAX : m.dataStart + m.dataSize;
        if (record + kZipEndRecordBytes <= end && (m.dataSize == UINT64_MAX || end - record <= kZipEndWindowBytes))
            return true;
    }
    return false;
}

CObjectScanner::CObjectScanner(const CSignatureDb& db, const SScanOptions& options, FObjectTrace trace,
                               void* traceContext)
    : m_db(db), m_options(options), m_trace(trace), m_traceContext(traceContext), m_buffer(kReadBlock) {}

bool CObjectScanner::Cancelled() const {
    if (m_cancel && m_cancel->load(std::memory_order_relaxed)) return true;
    return m_guard != nullptr && !m_guard->GoOn();
}

const SSignature* CObjectScanner::Wanted(const SSignature* sig) const {
    if (sig == nullptr) return nullptr;
    switch (sig->type >> 28) {
        case 0x2: return m_options.typeMalicious ? sig : nullptr;
        case 0x3: return m_options.typeHarmful ? sig : nullptr;
        case 0x4: return m_options.typeSpyware ? sig : nullptr;
        default: return sig;
    }
}

uint32_t CObjectScanner::ReadFailure() const {
    return m_budget.exceeded || (m_top && m_top->LimitHit()) ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET;
}

bool CObjectScanner::MayUnpack(uint32_t depth) const {
    const uint32_t maxDepth = std::min(m_options.maxArchiveDepth, kMaxArchiveNesting);
    return depth < maxDepth && m_nestedArchives < m_options.maxArchiveTotal;
}

bool CObjectScanner::TakeMember(SArchiveNode& archive) {
    const uint64_t maxMembers = OptionLimit(m_options.maxFilesInArchive);
    if (m_archiveMembers >= kMaxArchiveMembers || m_archiveMembers >= maxMembers) {
        archive.incomplete = kNotScannedLimit;
        return false;
    }
    ++m_archiveMembers;
    return true;
}

bool CObjectScanner::TakeName(SArchiveNode& archive, size_t bytes) {
    if (bytes > kMaxNameBytes - std::min(m_nameBytes, kMaxNameBytes)) {
        archive.incomplete = kNotScannedLimit;
        return false;
    }
    m_nameBytes += bytes;
    return true;
}

void CObjectScanner::Scan(CByteSource& source, const std::string& path, bool external,
                          const std::atomic<bool>* cancel, SObjectScan& out) {
    m_cancel = cancel;
    m_archiveMembers = 0;
    m_nestedArchives = 0;
    m_copyBytes = 0;
    m_nameBytes = 0;
    m_budget = SArchiveBudget();
    m_top = &source;
    // The first block serves the probe and the match.
    size_t headLen = 0;
    if (!source.ReadAt(0, m_buffer.data(), m_buffer.size(), &headLen)) {
        out.readError = true;
        Trace(path, ERR_OXA_CANNOT_READ_TARGET, false, 0, 0, false);
    } else {
        const EObjectKind kind =
            m_options.maxArchiveDepth > 0 ? ProbeObject(m_buffer.data(), headLen) : EObjectKind::kPlain;
        if (kind == EObjectKind::kTar || IsCompressed(kind)) ScanInOrder(source, path, external, headLen, kind, out);
        else ScanPlain(source, path, headLen, out);
    }
    // The dictionary kept for the object's next decoder is not kept past it.
    m_blocks.ReleaseLarge();
    m_cancel = nullptr;
    m_top = nullptr;
}

void CObjectScanner::ZipToo(CByteSource& source, SArchiveNode& node, uint32_t depth) {
    // The last bytes of what was read as another kind: an end record there
    // makes it a zip to unzip and python, whatever it starts as.
    const uint64_t size = source.Size();
    if (size < kZipEndRecordBytes || Cancelled()) return;
    const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(kZipEndWindowBytes, size));
    static_assert(kZipEndWindowBytes <= kReadBlock);
    unsigned char* const tail = m_buffer.data();  // the file's reads are done with
    size_t got = 0;
    if (!source.ReadAt(size - tailLen, tail, tailLen, &got) || got != tailLen) return;
    if (!MayHoldZipEnd(tail, tailLen)) return;
    const int64_t at = LastZipEnd(tail, tailLen);
    if (at < 0) return;
    uint64_t zipStart = UINT64_MAX;
    if (!ZipStartFromEnd(tail, tailLen, size - tailLen, static_cast<size_t>(at), zipStart)) zipStart = UINT64_MAX;
    if (Covered(node, size - tailLen + static_cast<uint64_t>(at), zipStart)) return;
    if (!MayUnpack(depth - 1)) {
        if (!Found(node) && node.incomplete == 0) node.incomplete = kNotScannedLimit;
        return;
    }
    SArchiveNode zip;
    if (!ScanZip(source, zip, depth, true, false)) return;
    ++m_nestedArchives;
    node.archive = true;
    for (SArchiveNode& m : zip.members) node.members.push_back(std::move(m));
    if (zip.firstDetection && !node.firstDetection) node.firstDetection = zip.firstDetection;
    if (zip.incomplete != 0 && node.incomplete == 0) node.incomplete = zip.incomplete;
}

void CTarSeeker::Drop() {
    m_copyBytes -= m_kept.size();
    std::vector<unsigned char>().swap(m_kept);
}

void CTarSeeker::Bytes(const unsigned char* p, size_t n) {
    while (n > 0 && m_looking) {
        // Whole blocks at multiples of 512 from the object's start.
        const size_t k = std::min(n, kTarBlockBytes - m_blockLen);
        std::memcpy(m_block + m_blockLen, p, k);
        m_blockLen += k;
        p += k;
        n -= k;
        if (m_blockLen < kTarBlockBytes) return;
        m_blockLen = 0;
        const uint64_t at = m_total;
        m_total += kTarBlockBytes;
        const bool header = at == 0 ? TarHeaderAtStart(m_block, kTarBlockBytes)
                                    : m_mode == ETarBeside::kSearch && IsGnuTarHeader(m_block);
        if (header) {
            m_found = at;
            m_looking = false;
            // The header block, then what follows it below.
            if (m_copyBytes + kTarBlockBytes > m_maxCopyBytes) {
                m_overflowed = true;
            } else {
                m_kept.assign(m_block, m_block + kTarBlockBytes);
                m_copyBytes += kTarBlockBytes;
            }
        } else if (m_mode != ETarBeside::kSearch) {
            m_looking = false;  // only the first block is looked at
        }
    }
    if (m_found == UINT64_MAX || m_overflowed || n == 0) return;
    if (m_copyBytes + n > m_maxCopyBytes) {
        // Too large to read from a copy: the tar found is not read.
        m_overflowed = true;
        Drop();
        return;
    }
    m_kept.insert(m_kept.end(), p, p + n);
    m_copyBytes += n;
}

void CObjectScanner::TarBesideFrom(CByteSource& source, SArchiveNode& node, uint32_t depth, ETarBeside mode) {
    if (mode == ETarBeside::kNone) return;
    const uint64_t size = source.Size();
    CBlock block(&m_blocks);
    unsigned char* const buffer = block.Get(kPoolBlockBytes);
    uint64_t at = 0, found = UINT64_MAX;
    while (found == UINT64_MAX && size >= kTarBlockBytes && at <= size - kTarBlockBytes) {
        if (Cancelled()) return;
        // Only the first block, unless GNU tar reads the object as a tar.
        const size_t want = mode == ETarBeside::kSearch
                                ? static_cast<size_t>(std::min<uint64_t>(kPoolBlockBytes, (size - at) / kTarBlockBytes * kTarBlockBytes))
                                : kTarBlockBytes;
        size_t got = 0;
        if (!source.ReadAt(at, buffer, want, &got) || got < kTarBlockBytes) break;
        for (size_t i = 0; found == UINT64_MAX && i + kTarBlockBytes <= got; i += kTarBlockBytes) {
            const bool header = at + i == 0 ? TarHeaderAtStart(buffer, kTarBlockBytes) : IsGnuTarHeader(buffer + i);
            if (header) found = at + i;
        }
        if (mode != ETarBeside::kSearch) break;
        at += got / kTarBlockBytes * kTarBlockBytes;
    }
    if (found != UINT64_MAX) TarBesideAt(source, found, found, found == 0, node, depth);
}

void CObjectScanner::TarBesideKept(CTarSeeker& seeker, SArchiveNode& node, uint32_t depth, bool unpacked) {
    if (seeker.Found() == UINT64_MAX || Cancelled()) return;
    if (seeker.Overflowed()) {
        // A tar the programs that read tars find, left unread.
        if (!Found(node) && node.incomplete == 0) node.incomplete = kNotScannedLimit;
        return;
    }
    CMemorySource kept(seeker.Kept().data(), seeker.Kept().size());
    TarBesideAt(kept, 0, unpacked ? UINT64_MAX : seeker.Found(), seeker.Found() == 0, node, depth);
}

void CObjectScanner::TarBesideAt(CByteSource& source, uint64_t tarAt, uint64_t objectAt, bool atStart,
                                 SArchiveNode& node, uint32_t depth) {
    if (!MayUnpack(depth - 1)) {
        if (!Found(node) && node.incomplete == 0) node.incomplete = kNotScannedLimit;
        return;
    }
    ++m_nestedArchives;
    SArchiveNode tar;
    CSourceInput input(source, false, tarAt, source.Size(), nullptr, 0, nullptr, &m_blocks);
    CTrackedInput in(input);
    // From the first block, as python reads it too; else behind bytes that
    // are no header, as GNU tar finds it.
    ScanTar(in, tar, depth, false, atStart, atStart ? &source : nullptr, !atStart);
    if (!Drain(in) && tar.incomplete == 0) tar.incomplete = ReadFailure();
    node.archive = true;
    for (SArchiveNode& m : tar.members) {
        // Where the member's bytes lie in the object (they were read from
        // objectAt on), if they are its bytes as they lie.
        if (objectAt == UINT64_MAX) m.inParent = false;
        else if (m.inParent) m.dataStart += objectAt;
        node.members.push_back(std::move(m));
    }
    if (tar.firstDetection && !node.firstDetection) node.firstDetection = tar.firstDetection;
    if (tar.incomplete != 0 && node.incomplete == 0) node.incomplete = tar.incomplete;
}

void CObjectScanner::ScanPlain(CByteSource& source, const std::string& path, size_t headLen, SObjectScan& out) {
    const uint64_t size = source.Size();
    const bool unpack = m_options.maxArchiveDepth > 0;
    const bool zipHead = unpack && ProbeObject(m_buffer.data(), headLen) == EObjectKind::kZip;
    CMatchStream own(m_db, size);
    // GNU tar reads any file as a tar, passing over blocks that are no
    // header up to one that is, and blocks of zeros too when told to ignore
    // them ("tar -i"): where it finds one. (A zip too: GNU tar knows no zip.)
    uint64_t tarAt = UINT64_MAX;
    bool lookForTar = unpack;
    uint64_t lookedTo = 0;
    auto lookAt = [&](const unsigned char* p, size_t n, uint64_t at) {
        // Reads follow each other at multiples of the block (all but the last).
        if (at != lookedTo) lookForTar = false;
        lookedTo = at + n;
        for (size_t i = 0; lookForTar && i + kTarBlockBytes <= n; i += kTarBlockBytes) {
            // The first block as GNU tar and python take it (of a zip:
            // neither knows its magic), the others as GNU tar does.
            if (at + i == 0 ? TarHeaderAtStart(p, n) : IsGnuTarHeader(p + i)) {
                tarAt = at + i;
                lookForTar = false;
            }
        }
    };
    lookAt(m_buffer.data(), headLen, 0);
    bool hit = own.Feed(m_buffer.data(), headLen);
    uint64_t offset = headLen;
    size_t last = headLen;  // the bytes of the last read, at the start of m_buffer
    bool readError = false;
    // Read by its data: a hole is matched as a bounded run of zeros (not when
    // a digest needs every byte, when the source gives its zeros as bytes).
    while (offset < size && !(hit && offset > kEicarMaxObject)) {
        if (Cancelled()) {
            // Not read whole: a helper's work the walk no longer wants, or a
            // read the guard ended.
            readError = true;
            break;
        }
        uint64_t dataStart = offset, dataEnd = size;
        if (!own.WholeBytes() && !source.NextData(offset, &dataStart, &dataEnd)) {
            readError = true;
            break;
        }
        if (dataStart > offset) {
            hit = own.FeedHole(dataStart - offset);
            offset = dataStart;
            last = 0;
            continue;
        }
        size_t got = 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(m_buffer.size(), dataEnd - offset));
        if (!source.ReadAt(offset, m_buffer.data(), want, &got)) {
            readError = true;
            break;
        }
        if (got == 0) break;
        lookAt(m_buffer.data(), got, offset);
        offset += got;
        last = got;
        hit = own.Feed(m_buffer.data(), got);
    }
    m_budget.raw = std::max(m_budget.raw, offset);
    bool digestError = false;
    const SSignature* sig = Wanted(own.Finish(&digestError));
    // A file that shrank while it was read, or a digest that failed, was not
    // scanned whole.
    if (sig == nullptr && offset < size && !hit) readError = true;
    if (digestError) readError = true;
    // A zip by its first bytes, or by an end record in its last ones (a zip
    // behind a program, a self-extractor): unpacked as well.
    bool zipTail = false;
    if (!zipHead && unpack && !hit && !readError && size >= kZipEndRecordBytes) {
        const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(kZipEndWindowBytes, size));
        const unsigned char* tail = nullptr;
        size_t got = 0;
        if (offset == size && last >= tailLen) tail = m_buffer.data() + last - tailLen;  // read last, still here
        else if (source.ReadAt(size - tailLen, m_buffer.data(), tailLen, &got) && got == tailLen) tail = m_buffer.data();
        zipTail = tail && MayHoldZipEnd(tail, tailLen) && HasZipEnd(tail, tailLen, size);
    }
    const bool tarToo = tarAt != UINT64_MAX && !hit && !readError;
    if (zipHead || zipTail || tarToo) {
        SArchiveNode node;
        node.name = path;
        node.literal = true;
        node.counted = true;
        node.produced = offset;
        node.matched = own.BytesFed();
        node.ended = offset >= size;
        node.signature = sig;
        bool opened = false;
        if (zipHead) opened = ScanZip(source, node, 1, false);
        if (tarToo) {
            // Read from its first header on, the bytes in front matched with
            // the file; a zip's members and the tar's side by side.
            ++m_nestedArchives;
            SArchiveNode tar;
            CSourceInput file(source, false, tarAt, size, nullptr, 0, &m_budget, &m_blocks);
            CTrackedInput in(file);
            const bool atStart = tarAt == 0;
            ScanTar(in, zipHead ? tar : node, 1, false, atStart, atStart ? &source : nullptr, !atStart);
            SArchiveNode& read = zipHead ? tar : node;
            if (!Drain(in) && read.incomplete == 0) read.incomplete = ReadFailure();
            if (zipHead) {
                for (SArchiveNode& m : tar.members) node.members.push_back(std::move(m));
                if (tar.firstDetection && !node.firstDetection) node.firstDetection = tar.firstDetection;
                if (tar.incomplete != 0 && node.incomplete == 0) node.incomplete = tar.incomplete;
            }
            opened = true;
            if (zipTail) ZipToo(source, node, 1);
        } else if (!zipHead) {
            opened = ScanZip(source, node, 1, true);
        }
        if (opened) {
            if (readError && node.incomplete == 0) node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
            if (Cancelled()) return;
            out.archive = true;
            out.node = std::move(node);
            TraceTree(out.node, path);
            return;
        }
    }
    Trace(path, sig ? OXA_RESULT_DETECTED : readError ? ERR_OXA_CANNOT_READ_TARGET : 0, false, offset, own.BytesFed(),
          offset >= size);
    out.signature = sig;
    out.readError = readError;
}

void CObjectScanner::ScanInOrder(CByteSource& source, const std::string& path, bool external, size_t headLen,
                                 EObjectKind kind, SObjectScan& out) {
    const uint64_t size = source.Size();
    SArchiveNode& node = out.node;
    out.archive = true;
    node.name = path;
    node.literal = true;
    // An uncompressed tar of the engine's own opening: its members can be
    // taken out in place.
    const bool inPlace = kind == EObjectKind::kTar && !external;
    node.removable = inPlace;
    // Read once, in order: what the archive reader takes goes through the
    // file's own match on the way.
    const ETarBeside beside = TarBeside(kind, m_buffer.data(), headLen);
    CSourceInput file(source, false, 0, UINT64_MAX, m_buffer.data(), headLen, &m_budget, &m_blocks);
    CTrackedInput in(file);
    CMatchStream own(m_db, size);
    in.SetTap(&own);
    if (kind == EObjectKind::kTar) ScanTar(in, node, 1, inPlace, true, &source);
    else ScanCompressed(in, kind, node, 1);
    const bool drained = Drain(in);
    Finish(in, own, node, !drained || in.Taken() < size, 0);
    if (Cancelled()) return;
    // A stream that is a tar too to the programs that read tars.
    if (drained && !Found(node)) TarBesideFrom(source, node, 1, beside);
    // A tar or a stream that is a zip too.
    if (drained) ZipToo(source, node, 1);
    if (inPlace && node.signature && node.firstDetection) ExplainOwnHit(source, node, own.Hit() ? own.HitEnd() : 0);
    TraceTree(node, path);
}

bool CObjectScanner::Drain(CTrackedInput& in) {
    in.Forget();
    const void* p = nullptr;
    for (;;) {
        if (Cancelled()) return false;
        const ssize_t r = in.Read(&p);
        if (r <= 0) return r == 0;
    }
}

void CObjectScanner::Finish(CTrackedInput& in, CMatchStream& own, SArchiveNode& node, bool failed, uint32_t limit) {
    bool digestError = false;
    const SSignature* sig = Wanted(own.Finish(&digestError));
    node.counted = true;
    node.produced = in.Taken();
    node.matched = own.BytesFed();
    node.ended = in.Ended();
    if (sig) node.signature = sig;
    const uint32_t error = failed ? ReadFailure() : limit ? limit : digestError ? ERR_OXA_CANNOT_READ_TARGET : 0;
    if (node.archive) {
        if (error != 0 && node.incomplete == 0) node.incomplete = error;
    } else if (node.signature == nullptr) {
        node.error = error;
    }
}

void CObjectScanner::FeedLeaf(CTrackedInput& in, CMatchStream& own, bool& failed, bool& tooBig, CSpareCopy* keep,
                              CZipTail* tail, uint64_t* tarAt, std::vector<unsigned char>* tarHead, size_t tarPhase) {
    const uint64_t maxBytes = OptionLimit(m_options.maxFileSizeInArchive);
    const uint64_t room = m_copyBytes < kMaxZipCopyBytes ? kMaxZipCopyBytes - m_copyBytes : 0;
    // Past the limit the rest is read out (and counted) by the reader below,
    // not matched. An object of exactly the limit's size was read whole.
    in.SetTapLimit(maxBytes);
    in.Forget();
    // Until a local header's signature shows, nothing is copied: a zip's
    // members are all behind its first one, and most objects hold none. The
    // last bytes of a block are kept to find one a block's end cuts, and the
    // first ones of the object, so that one found near its start is copied
    // whole (what lies in front of the zip is an object of its own). Without
    // a copy, the object's last bytes tell whether it ends like a zip.
    bool keeping = false;
    unsigned char seam[6];
    size_t seamLen = 0;
    unsigned char head[kCopyHeadBytes];
    size_t headLen = 0;
    if (keep) {
        DropCopy(keep->bytes);
        keep->from = 0;
    }
    // GNU tar's look for a header: each whole block at a multiple of 512 (one
    // that two reads cut gathered here), blocks of zeros passed over as
    // "tar -i" passes them.
    bool lookForTar = tarAt != nullptr;
    unsigned char partial[kTarBlockBytes];
    size_t partialLen = 0;
    size_t skip = tarPhase % kTarBlockBytes;  // bytes before the first block's start
    const void* p = nullptr;
    for (;;) {
        if (Cancelled()) {
            failed = true;  // a helper's work the walk no longer wants
            break;
        }
        if (own.Hit() && own.BytesFed() > kEicarMaxObject) break;
        if (in.Taken() > maxBytes) {
            tooBig = true;
            break;
        }
        const uint64_t at = in.Position();
        const ssize_t r = in.Read(&p);
        if (r < 0) failed = true;
        if (r <= 0) break;
        const auto* bytes = static_cast<const unsigned char*>(p);
        const size_t n = static_cast<size_t>(r);
        if (lookForTar) {
            uint64_t found = UINT64_MAX;
            size_t i = 0;
            if (skip > 0) {
                i = std::min(n, skip);
                skip -= i;
            }
            if (partialLen > 0) {
                const size_t k = std::min(n - i, kTarBlockBytes - partialLen);
                std::memcpy(partial + partialLen, bytes + i, k);
                partialLen += k;
                i += k;
                if (partialLen == kTarBlockBytes) {
                    if (at + i > kTarBlockBytes && IsGnuTarHeader(partial)) found = at + i - kTarBlockBytes;
                    partialLen = 0;
                }
            }
            for (; found == UINT64_MAX && i + kTarBlockBytes <= n; i += kTarBlockBytes) {
                if (at + i > 0 && IsGnuTarHeader(bytes + i)) found = at + i;
            }
            if (found == UINT64_MAX && i < n) {
                std::memcpy(partial, bytes + i, n - i);
                partialLen = n - i;
            }
            if (found != UINT64_MAX) {
                // What was read of it already: from the header to this read's end.
                *tarAt = found;
                tarHead->clear();
                if (found < at) tarHead->assign(partial, partial + (at - found));  // gathered across reads
                const size_t from = found >= at ? static_cast<size_t>(found - at) : 0;
                if (found < at) tarHead->insert(tarHead->end(), bytes, bytes + n);
                else tarHead->assign(bytes + from, bytes + n);
                if (keep) {
                    DropCopy(keep->bytes);
                    keep = nullptr;
                }
                return;
            }
        }
        if (keep == nullptr) {
            if (tail) tail->Bytes(bytes, n);
            continue;
        }
        size_t from = n;  // where the copy begins in this block
        if (!keeping) {
            // The seam: the last bytes before this block, then its first ones.
            const size_t lead = std::min<size_t>(n, 3);
            std::memcpy(seam + seamLen, bytes, lead);
            const size_t joined = seamLen + lead;
            size_t inSeam = seamLen;  // where a signature begun before this block begins
            for (size_t k = 0; k < seamLen && k + 4 <= joined; ++k) {
                if (std::memcmp(seam + k, kZipLocalSignature, 4) == 0) {
                    inSeam = k;
                    break;
                }
            }
            const unsigned char* hit = inSeam < seamLen ? nullptr : FindZipLocalSignature(bytes, n);
            if (inSeam < seamLen || hit) {
                keeping = true;
                if (at == headLen) {
                    keep->bytes.assign(head, head + headLen);  // everything before this block
                    from = 0;
                } else if (inSeam < seamLen) {
                    keep->from = at - (seamLen - inSeam);
                    keep->bytes.assign(seam + inSeam, seam + seamLen);
                    from = 0;
                } else {
                    from = static_cast<size_t>(hit - bytes);
                    keep->from = at + from;
                }
            } else {
                // The last three bytes so far: of this block, or of the seam
                // that holds all of a shorter one.
                if (n >= 3) {
                    std::memcpy(seam, bytes + n - 3, 3);
                    seamLen = 3;
                } else {
                    const size_t last = std::min<size_t>(3, joined);
                    std::memmove(seam, seam + joined - last, last);
                    seamLen = last;
                }
                if (at == headLen && headLen < kCopyHeadBytes) {
                    const size_t more = std::min(n, kCopyHeadBytes - headLen);
                    std::memcpy(head + headLen, bytes, more);
                    headLen += more;
                }
            }
        }
        if (!keeping) continue;
        if (keep->bytes.size() + (n - from) <= room) {
            keep->bytes.insert(keep->bytes.end(), bytes + from, bytes + n);
        } else {
            // Too large to unpack from a copy: its end alone tells whether
            // a zip was left unread.
            DropCopy(keep->bytes);
            keep = nullptr;
            if (tail) {
                tail->Seen();
                tail->Bytes(bytes, n);
            }
        }
    }
    // Only a copy of the whole object is any use.
    if (keep && (failed || tooBig || !in.Ended())) DropCopy(keep->bytes);
}

namespace {

// A copy of an object's end, the bytes before it read as zeros: the zip
// there is read by its own offsets, and what lies before its first member is
// matched with the object already.
class CCopiedEnd final : public CByteSource {
public:
    CCopiedEnd(const std::vector<unsigned char>& bytes, uint64_t from) : m_bytes(bytes), m_from(from) {}
    uint64_t Size() const override { return m_from + m_bytes.size(); }
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override {
        *got = 0;
        if (offset >= Size()) return true;
        n = static_cast<size_t>(std::min<uint64_t>(n, Size() - offset));
        auto* out = static_cast<unsigned char*>(buffer);
        if (offset < m_from) {
            const size_t zeros = static_cast<size_t>(std::min<uint64_t>(n, m_from - offset));
            std::memset(out, 0, zeros);
            out += zeros;
            offset += zeros;
            *got += zeros;
            n -= zeros;
        }
        if (n > 0) std::memcpy(out, m_bytes.data() + (offset - m_from), n);
        *got += n;
        return true;
    }

private:
    const std::vector<unsigned char>& m_bytes;
    uint64_t m_from;
};

}  // namespace

bool CObjectScanner::ZipBehind(const CSpareCopy& copy, SArchiveNode& node, uint32_t depth) {
    const std::vector<unsigned char>& bytes = copy.bytes;
    if (bytes.size() < kZipEndRecordBytes) return false;
    const size_t tailLen = std::min(bytes.size(), kZipEndWindowBytes);
    const unsigned char* tail = bytes.data() + bytes.size() - tailLen;
    if (!MayHoldZipEnd(tail, tailLen) || !HasZipEnd(tail, tailLen, copy.from + bytes.size())) return false;
    ++m_nestedArchives;
    m_copyBytes += bytes.size();
    CCopiedEnd source(bytes, copy.from);
    const bool zip = ScanZip(source, node, depth + 1, true);
    m_copyBytes -= bytes.size();
    return zip;
}

void CObjectScanner::ScanStream(CTrackedInput& in, CMatchStream& own, SArchiveNode& node, uint32_t depth,
                                CByteSource* random) {
    const size_t tarPhase = std::exchange(m_tarPhase, 0);
    const unsigned char* head = nullptr;
    const size_t headLen = in.Peek(kArchiveProbeBytes, &head);
    const EObjectKind kind = in.Failed() ? EObjectKind::kPlain : ProbeObject(head, headLen);
    const ETarBeside beside = TarBeside(kind, head, headLen);
    uint32_t limit = 0;
    if (kind != EObjectKind::kPlain) {
        if (!MayUnpack(depth)) {
            limit = kNotScannedLimit;  // not looked into: its bytes are still matched as they are
        } else {
            ++m_nestedArchives;
            // A tar or a stream may be a zip too: its last bytes tell.
            CZipTail tail;
            const bool watchTail = kind != EObjectKind::kZip;
            if (watchTail) in.Watch(&tail);
            // A tar to the programs that read tars as well: found as the
            // object is read where its bytes cannot be read again (a zip
            // read in order looks at its own copy).
            CTarSeeker seeker(beside, m_copyBytes, kMaxZipCopyBytes);
            const bool seek = beside != ETarBeside::kNone && random == nullptr && kind != EObjectKind::kZip;
            if (seek) in.Watch(&seeker);
            if (kind == EObjectKind::kTar) ScanTar(in, node, depth + 1, false, true, random);
            else if (kind == EObjectKind::kZip && random) (void)ScanZip(*random, node, depth + 1, false);
            else if (kind == EObjectKind::kZip) ScanZipInOrder(in, node, depth + 1);
            else ScanCompressed(in, kind, node, depth + 1);
            // Whatever the archive left unread goes through the match too.
            const bool drained = Drain(in);
            if (watchTail) in.Unwatch(&tail);
            if (seek) in.Unwatch(&seeker);
            if (drained && !Found(node)) {
                if (seek) TarBesideKept(seeker, node, depth + 1);
                else if (random) TarBesideFrom(*random, node, depth + 1, beside);
            }
            Finish(in, own, node, !drained, 0);
            if (drained && watchTail && tail.EndsLikeZip() && !Covered(node, tail.EndRecord(), tail.ZipStart()) &&
                !Cancelled()) {
                // Read as that zip from its bytes where they can be read
                // again; else it was not looked at, and is not known whole.
                if (random) ZipToo(*random, node, depth + 1);
                else if (!Found(node) && node.incomplete == 0) node.incomplete = kNotScannedLimit;
            }
            return;
        }
    }
    // An object that starts like no archive may still be a zip behind other
    // bytes (a self-extractor inside an archive): kept while it is read, as
    // long as the copies allow, and looked at for a zip's end; or a tar GNU
    // tar finds behind other blocks.
    bool failed = false, tooBig = false;
    CSpareCopy copy(m_spareCopies);
    CZipTail tail;
    const bool unpack = MayUnpack(depth);
    uint64_t tarAt = UINT64_MAX;
    std::vector<unsigned char> tarHead;
    FeedLeaf(in, own, failed, tooBig, kind == EObjectKind::kPlain && unpack && random == nullptr ? &copy : nullptr, &tail,
             kind == EObjectKind::kPlain ? &tarAt : nullptr, &tarHead, tarPhase);
    if (tarAt != UINT64_MAX) {
        if (unpack) {
            ++m_nestedArchives;
            CPrefixedInput rest(tarHead.data(), tarHead.size(), in);
            CTrackedInput tar(rest);
            ScanTar(tar, node, depth + 1, false, false, nullptr, true);
            const bool drained = Drain(tar);
            Finish(in, own, node, !drained, 0);
            return;
        }
        // Not looked into: the rest of its bytes matched as they are.
        limit = kNotScannedLimit;
        FeedLeaf(in, own, failed, tooBig, nullptr, nullptr, nullptr, nullptr);
    }
    if (!copy.bytes.empty() && !own.Hit()) {
        (void)ZipBehind(copy, node, depth);
    } else if (!own.Hit() && !failed && !tooBig && tail.EndsLikeZip()) {
        // A zip behind other bytes no copy of which was read.
        if (random && unpack) {
            ++m_nestedArchives;
            (void)ScanZip(*random, node, depth + 1, true);
        } else if (m_inRegion == 0) {
            limit = kNotScannedLimit;
        }
    }
    Finish(in, own, node, failed, tooBig ? kNotScannedLimit : limit);
}

void CObjectScanner::ScanRegion(CArchiveInput& input, const char* name, SArchiveNode& archive, uint32_t depth,
                                uint64_t start, bool inPlace, bool tarBlocks) {
    const uint64_t from = start;
    // Zeros are what archives are padded with, nothing of their own: the
    // object begins after them (they are matched with the archive's bytes).
    CTrackedInput lead(input);
    for (;;) {
        const unsigned char* p = nullptr;
        const size_t n = lead.Peek(kZeroScanBytes, &p);
        const size_t zeros = LeadingZeroBytes(p, n);
        if (zeros == 0 || Cancelled()) break;
        (void)lead.Reposition(lead.Position() + zeros);  // within what was just looked at
        start += zeros;
    }
    if (lead.Ended() && !lead.Failed()) return;
    if (!TakeMember(archive)) return;
    SArchiveNode child;
    child.name = name;
    child.literal = true;
    child.firstHeader = start;
    child.inParent = true;
    child.dataStart = start;
    child.dataSize = UINT64_MAX;  // to the end of what holds it
    CTrackedInput in(static_cast<CArchiveInput&>(lead));
    CMatchStream own(m_db, CMatchStream::kUnknownSize);
    in.SetTap(&own);
    ++m_inRegion;
    if (tarBlocks) m_tarPhase = static_cast<size_t>((kTarBlockBytes - (start - from) % kTarBlockBytes) % kTarBlockBytes);
    ScanStream(in, own, child, depth);
    --m_inRegion;
    if (inPlace && Drain(in) && in.Ended()) {
        // Taken out in place with what holds it: up to the end of the file.
        child.end = start + in.Taken();
        child.removable = child.end > start;
    }
    if (const SSignature* found = Found(child); found && !archive.firstDetection) archive.firstDetection = found;
    archive.members.push_back(std::move(child));
}

void CObjectScanner::Prescan(CEntryReader& reader, SArchiveNode& node, uint32_t depth, uint64_t base, bool inPlace,
                             CByteSource* random, bool passOver) {
    node.archive = true;
    size_t open = SIZE_MAX;  // the member whose end is still to be learnt
    SArchiveEntry entry;
    auto* tar = dynamic_cast<CTarReader*>(&reader);
    auto* zip = dynamic_cast<CZipReader*>(&reader);
    for (;;) {
        if (Cancelled()) {
            // A helper's work the walk no longer wants, or a read the guard
            // ended (a bound, or the client's skip: over a limit).
            node.incomplete = ReadFailure();
            break;
        }
        const EArchiveNext next = reader.Next(entry);
        if (zip) m_nameBytes -= zip->TakeReleasedNameBytes();
        if (open != SIZE_MAX && next != EArchiveNext::kError) {
            // A member ends where the next entry's headers (or the end of the archive) begin.
            SArchiveNode& m = node.members[open];
            m.end = base + static_cast<uint64_t>(reader.LastHeaderOffset());
            m.removable = m.end > m.firstHeader;
        }
        open = SIZE_MAX;
        if (next == EArchiveNext::kEnd) break;
        if (next == EArchiveNext::kError) {
            node.incomplete = reader.LimitHit() ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET;
            break;
        }
        // The type an entry claims (directory, link, device) is what the
        // archive's author chose: whatever holds data is read all the same,
        // and only entries without any are passed over.
        CMemberInput data(reader, &m_blocks);
        CTrackedInput in(data);
        CMatchStream own(m_db, entry.size >= 0 ? static_cast<uint64_t>(entry.size) : CMatchStream::kUnknownSize);
        in.SetTap(&own);
        const bool link = !entry.regular && !entry.linkData.empty();
        if (!entry.regular && !link) {
            const unsigned char* p = nullptr;
            if (in.Peek(1, &p) == 0 && !in.Failed()) continue;
        }
        // Readings of one member count as one member.
        const bool counted = !entry.furtherReading;
        if (counted && !TakeMember(node)) break;
        if (!TakeName(node, entry.name.size())) {
            if (counted) --m_archiveMembers;
            break;
        }
        SArchiveNode child;
        child.name = std::move(entry.name);
        child.firstHeader = base + static_cast<uint64_t>(entry.headerOffset);
        // Where the member's bytes lie as they are in a source that can be
        // read again (a tar's member, a zip's stored one), they are seen
        // there too: a zip among them is read by its directory, uncopied.
        std::unique_ptr<CRangeSource> view;
        if (tar && !tar->Contents().empty() && Contiguous(tar->Contents().back())) {
            child.inParent = true;
            child.dataStart = base + tar->Contents().back().data;
            child.dataSize = tar->Contents().back().size;
            if (random) view = std::make_unique<CRangeSource>(*random, child.dataStart, child.dataSize);
        }
        if (zip && zip->Current() && zip->Current()->method == 0 && (zip->Current()->flags & 0x61) == 0)
            view = std::make_unique<CRangeSource>(zip->Source(), zip->Current()->data, zip->Current()->outLimit);
        if (link) {
            // A zip's link target is its member's data, handed out apart.
            CMemorySource target(entry.linkData.data(), entry.linkData.size());
            CSourceInput targetInput(target, false);
            CTrackedInput targetIn(targetInput);
            CMatchStream targetOwn(m_db, entry.linkData.size());
            targetIn.SetTap(&targetOwn);
            ScanStream(targetIn, targetOwn, child, depth);
        } else {
            ScanStream(in, own, child, depth, view.get());
        }
        const EZipFailure failure = zip ? zip->DataFailure() : EZipFailure::kNone;
        // (In bytes no member accounts for, which no reader unpacks, a method
        // not read here as well.)
        const bool unreadable = failure == EZipFailure::kDamaged || failure == EZipFailure::kEncrypted ||
                                (m_inRegion > 0 && failure == EZipFailure::kUnsupported);
        if (!Found(child) && (child.error != 0 || child.incomplete != 0) &&
            (entry.tentative || (passOver && unreadable && !child.archive))) {
            // A local header no directory lists whose data could not be read
            // whole, or a damaged or encrypted member of a zip behind other
            // bytes: nothing any reader unpacks.
            if (counted) --m_archiveMembers;
            m_nameBytes -= child.name.size();
            continue;
        }
        if (!counted) {
            if (!child.archive && !Found(child) && child.error == 0) {
                // Another reading of a member that came to plain bytes, clean
                // and read whole: what it gave was matched, and its record
                // would only repeat the member's.
                m_nameBytes -= child.name.size();
                continue;
            }
            // One that is kept (it found, failed or unpacked more) is an
            // object of the tree as a member is (what it found is kept past
            // the bound, and ends the archive's reading there).
            if (!TakeMember(node)) {
                if (!Found(child)) {
                    m_nameBytes -= child.name.size();
                    break;
                }
                if (!node.firstDetection) node.firstDetection = Found(child);
                node.members.push_back(std::move(child));
                break;
            }
        }
        if (const SSignature* found = Found(child); found && !node.firstDetection) node.firstDetection = found;
        node.members.push_back(std::move(child));
        if (inPlace) open = node.members.size() - 1;
    }
}

void CObjectScanner::ScanTar(CTrackedInput& in, SArchiveNode& node, uint32_t depth, bool inPlace, bool atStart,
                             CByteSource* random, bool behind) {
    node.archive = true;
    uint64_t base = in.Position();
    // Python's tarfile reads the same bytes from the object's start: what it
    // would unpack is told apart from what the reading here gave at the end.
    atStart = atStart && base == 0;
    CTarShadow shadow;
    if (atStart) in.Watch(&shadow);
    std::vector<STarContent> reading;  // the first tar's members, from the object's start
    bool first = true;
    for (;;) {
        uint64_t end = 0;
        {
            CTarReader reader(in, m_budget, &m_blocks);
            Prescan(reader, node, depth, base, inPlace, random);
            if (first) {
                reading = reader.TakeContents();
                for (STarContent& c : reading) c.data += base;
            }
            // A header read in a way not followed exactly here: the archive is
            // not known whole (and not as a damaged one whose bytes all
            // went through the match).
            if (reader.Unsure() && node.incomplete == 0) node.incomplete = kNotScannedLimit;
            if (in.Failed() && node.incomplete == 0) node.incomplete = ReadFailure();
            if (reader.Damaged() && !(behind && first) && node.incomplete == 0) node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
            if (node.incomplete == kNotScannedLimit || in.Failed()) break;
            end = base + static_cast<uint64_t>(reader.LastHeaderOffset());
        }
        if (!first && end <= base) {
            // An archive joined on that ended where it began: nothing read on.
            if (node.incomplete == 0) node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
            break;
        }
        first = false;
        // Read on past the end blocks: more zeros, another archive joined on
        // (as "tar -i" reads it), or bytes of their own.
        if (!in.Reposition(end)) {
            if (node.incomplete == 0) node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
            break;
        }
        bool more = true;
        for (;;) {
            if (Cancelled()) {
                node.incomplete = ReadFailure();
                more = false;
                break;
            }
            const unsigned char* p = nullptr;
            const size_t n = in.Peek(kZeroScanBytes, &p);
            if (in.Failed()) {
                node.incomplete = ReadFailure();
                more = false;
                break;
            }
            if (n == 0) {
                more = false;
                break;
            }
            // Zeros short of a block can only be the very end.
            const size_t zeros = n >= kTarBlockBytes ? LeadingZeroBlocks(p, n) : LeadingZeroBytes(p, n) == n ? n : 0;
            if (zeros == 0) break;
            (void)in.Reposition(in.Position() + zeros);  // within what was just looked at
        }
        if (!more) break;
        const unsigned char* p = nullptr;
        if (in.Peek(kTarBlockBytes, &p) == kTarBlockBytes && (GnuTarChecksumHolds(p) || PythonTarChecksumHolds(p))) {
            if (!TakeMember(node)) break;  // an archive joined on counts as a member
            base = in.Position();
            continue;
        }
        ScanRegion(in, kAfterName, node, depth, in.Position(), inPlace, true);
        break;
    }
    if (!atStart) return;
    const bool drained = Drain(in);
    in.Unwatch(&shadow);
    if (!drained || Cancelled() || node.incomplete == kNotScannedLimit) return;
    if (shadow.Lost() && node.incomplete == 0) node.incomplete = kNotScannedLimit;
    // The engine's members by where their data begins (in order already, as
    // the reading went; kept so for the look-ups below).
    auto byData = [](const STarContent& a, const STarContent& b) { return a.data < b.data; };
    if (!std::is_sorted(reading.begin(), reading.end(), byData)) std::sort(reading.begin(), reading.end(), byData);
    for (const CTarShadow::SMember& m : shadow.Members()) {
        if (m.content.size == 0) continue;
        auto it = std::lower_bound(reading.begin(), reading.end(), m.content, byData);
        while (it != reading.end() && it->data == m.content.data && !(*it == m.content)) ++it;
        if (it != reading.end() && *it == m.content) continue;
        // A member python unpacks that the reading here does not hold: read
        // from the tar's bytes, or, where they cannot be read again, the tar
        // is not known whole.
        if (random == nullptr) {
            if (node.incomplete == 0) node.incomplete = kNotScannedLimit;
            break;
        }
        if (!TakeMember(node)) break;
        if (!TakeName(node, m.name.size())) {
            --m_archiveMembers;
            break;
        }
        SArchiveNode child;
        child.name = m.name;
        child.firstHeader = m.content.data;
        CTarContentInput content(*random, m.content, m_budget, &m_blocks);
        CTrackedInput cin(content);
        CMatchStream cown(m_db, m.content.size);
        cin.SetTap(&cown);
        CRangeSource view(*random, m.content.data, m.content.size);
        ScanStream(cin, cown, child, depth, Contiguous(m.content) ? &view : nullptr);
        if (!child.ended || child.produced != m.content.size) {
            // The tar ends before the member does.
            if (child.archive && child.incomplete == 0) child.incomplete = ERR_OXA_CANNOT_READ_TARGET;
            else if (!child.archive && child.signature == nullptr && child.error == 0) child.error = ERR_OXA_CANNOT_READ_TARGET;
        }
        if (const SSignature* found = Found(child); found && !node.firstDetection) node.firstDetection = found;
        node.members.push_back(std::move(child));
    }
}

namespace {

uint32_t DecodeFailureCode(EDecodeFailure f, bool budgetExceeded) {
    if (f == EDecodeFailure::kLimit || f == EDecodeFailure::kUnsupported || budgetExceeded) return kNotScannedLimit;
    return ERR_OXA_CANNOT_READ_TARGET;
}

}  // namespace

void CObjectScanner::ScanCompressed(CTrackedInput& in, EObjectKind kind, SArchiveNode& node, uint32_t depth) {
    node.archive = true;
    const uint64_t streamStart = in.Position();
    // Layers: a stream that unpacks to another stream is unpacked again, up to
    // kMaxCompressionLayers, each layer's bytes matched as they come.
    struct SLayer {
        std::unique_ptr<CDecompressInput> stream;
        std::unique_ptr<CTrackedInput> out;
        std::unique_ptr<CMatchStream> match;
        // What it unpacks to is a stream again, and a tar too to the
        // programs that read tars.
        std::unique_ptr<CTarSeeker> tar;
    };
    std::vector<SLayer> layers;
    const uint64_t maxBytes = OptionLimit(m_options.maxFileSizeInArchive);
    CTrackedInput* below = &in;
    EObjectKind k = kind;
    EDecodeFailure refused = EDecodeFailure::kNone;  // a layer that gave nothing at all: no stream after all
    bool tooDeep = false;
    for (;;) {
        const uint64_t at = below->Position();
        SLayer layer;
        layer.stream = std::make_unique<CDecompressInput>(*below, k, m_budget, &m_blocks);
        layer.out = std::make_unique<CTrackedInput>(*layer.stream);
        layer.match = std::make_unique<CMatchStream>(m_db, CMatchStream::kUnknownSize);
        layer.out->SetTap(layer.match.get());
        // Blocks of zeros in front of what a stream holds are passed over as
        // "tar -i" passes them (disk images, padded streams); they are matched
        // with the rest.
        const unsigned char* head = nullptr;
        size_t headLen = 0;
        for (;;) {
            // One block first: most streams begin with anything but zeros.
            headLen = layer.out->Peek(kTarBlockBytes, &head);
            if (LeadingZeroBlocks(head, headLen) == 0) break;
            headLen = layer.out->Peek(kZeroScanBytes, &head);
            const size_t zeros = LeadingZeroBlocks(head, headLen);
            if (zeros == 0 || layer.out->Taken() > maxBytes || Cancelled()) break;
            (void)layer.out->Reposition(layer.out->Position() + zeros);
        }
        headLen = layer.out->Peek(kArchiveProbeBytes, &head);
        if (layer.out->Taken() == 0 && layer.stream->Failure() != EDecodeFailure::kNone) {
            refused = layer.stream->Failure();
            (void)below->Reposition(at);  // what it took is read on by whoever reads the layer below
            break;
        }
        k = layer.out->Failed() ? EObjectKind::kPlain : ProbeObject(head, headLen);
        below->Forget();  // a stream came out of it: what it holds is never gone back to
        if (IsCompressed(k)) {
            if (const ETarBeside beside = TarBeside(k, head, headLen); beside != ETarBeside::kNone) {
                layer.tar = std::make_unique<CTarSeeker>(beside, m_copyBytes, kMaxZipCopyBytes);
                layer.out->Watch(layer.tar.get());
            }
        }
        layers.push_back(std::move(layer));
        if (!IsCompressed(k)) break;
        if (static_cast<int>(layers.size()) >= kMaxCompressionLayers) {
            tooDeep = true;
            break;
        }
        below = layers.back().out.get();
    }
    // Why a layer failed: the innermost failure that was not the layer below's.
    auto failure = [&]() {
        for (size_t i = layers.size(); i-- > 0;) {
            const EDecodeFailure f = layers[i].stream->Failure();
            if (f != EDecodeFailure::kNone && f != EDecodeFailure::kInput) return DecodeFailureCode(f, m_budget.exceeded);
        }
        return ReadFailure();
    };
    if (layers.empty()) {
        // It started like a stream, and none came out of it.
        node.incomplete = refused == EDecodeFailure::kInput ? ReadFailure() : DecodeFailureCode(refused, m_budget.exceeded);
        return;
    }
    if (tooDeep) {
        node.incomplete = kNotScannedLimit;
        return;
    }
    SLayer& inner = layers.back();
    CTrackedInput& data = *inner.out;
    bool failed = false, tooBig = false, opened = false, formatFailed = false;
    CSpareCopy copy(m_spareCopies);  // what the streams hold, when it may be a zip behind other bytes
    CZipTail tail;                   // else whether it ends like one
    uint64_t tarAt = UINT64_MAX;
    std::vector<unsigned char> tarHead;
    uint32_t leafLimit = 0;
    if (refused == EDecodeFailure::kNone && (k == EObjectKind::kTar || k == EObjectKind::kZip) &&
        data.Taken() <= maxBytes) {
        // An archive inside: its members are the object's members, shown
        // right below it ("x.tar.gz/member"), its bytes matched as well.
        CZipTail tail;  // a tar that is a zip too
        if (k == EObjectKind::kTar) {
            data.Watch(&tail);
            ScanTar(data, node, depth, false, true, nullptr);
        } else {
            ScanZipInOrder(data, node, depth);
        }
        opened = true;
        failed = !Drain(data);
        data.Unwatch(&tail);
        if (!failed && tail.EndsLikeZip() && !Covered(node, tail.EndRecord(), tail.ZipStart()) && !Found(node) &&
            node.incomplete == 0)
            node.incomplete = kNotScannedLimit;
        formatFailed = node.incomplete == ERR_OXA_CANNOT_READ_TARGET && !failed;
    } else {
        FeedLeaf(data, *inner.match, failed, tooBig,
                 refused == EDecodeFailure::kNone && k == EObjectKind::kPlain && MayUnpack(depth) ? &copy : nullptr,
                 &tail, k == EObjectKind::kPlain && refused == EDecodeFailure::kNone ? &tarAt : nullptr, &tarHead);
        if (tarAt != UINT64_MAX) {
            // A tar GNU tar finds behind other blocks of what the stream holds.
            if (MayUnpack(depth)) {
                ++m_nestedArchives;
                CPrefixedInput rest(tarHead.data(), tarHead.size(), data);
                CTrackedInput tar(rest);
                ScanTar(tar, node, depth, false, false, nullptr, true);
                failed = !Drain(tar);
                opened = true;
                formatFailed = node.incomplete == ERR_OXA_CANNOT_READ_TARGET && !failed;
            } else {
                leafLimit = kNotScannedLimit;
                FeedLeaf(data, *inner.match, failed, tooBig, nullptr, nullptr, nullptr, nullptr);
            }
        }
    }
    bool digestError = false;
    const SSignature* sig = Wanted(inner.match->Finish(&digestError));
    const uint32_t failureCode = failed ? failure() : 0;
    // A stream not read to its end leaves the object incomplete (after what it showed).
    if (failed && node.incomplete != kNotScannedLimit) node.incomplete = failureCode;
    // The unpacked bytes as one object, "x.gz/x", unless the archive in them
    // tells it all.
    bool report = true;
    if (opened) {
        const bool explained = !node.members.empty() && !formatFailed;
        if (explained && (sig == nullptr || node.firstDetection != nullptr)) report = false;
        else if (failed && sig == nullptr && !node.members.empty()) report = false;  // reported as not read to its end
    }
    if (report && TakeMember(node)) {
        SArchiveNode d;
        d.name = SingleMemberName(node.name);
        d.counted = true;
        d.produced = data.Taken();
        d.matched = inner.match->BytesFed();
        d.ended = data.Ended();
        d.signature = sig;
        // Unpacked bytes that end in a zip's end record: a zip behind other
        // bytes, read from its copy, or when there is none not looked at.
        if (!copy.bytes.empty() && sig == nullptr) (void)ZipBehind(copy, d, depth);
        else if (sig == nullptr && !opened && !failed && !tooBig && tail.EndsLikeZip()) leafLimit = kNotScannedLimit;
        if (sig == nullptr) {
            if (failed) d.error = failureCode;
            // Unpacked bytes that still start like a stream that was refused:
            // not what the object holds.
            else if (refused != EDecodeFailure::kNone) d.error = DecodeFailureCode(refused, m_budget.exceeded);
            else if (tooBig || leafLimit) d.error = kNotScannedLimit;
            else if (digestError) d.error = ERR_OXA_CANNOT_READ_TARGET;
            if (d.archive && d.incomplete == 0) d.incomplete = d.error;
        }
        if (const SSignature* found = Found(d); found && !node.firstDetection) node.firstDetection = found;
        // The archive broke, but every unpacked byte was matched.
        if (formatFailed && (sig || (d.error == 0 && d.incomplete == 0))) node.incomplete = 0;
        node.members.push_back(std::move(d));
    }
    // Read whole so far and nothing found: every layer is read to its end, for
    // its own match and for what follows the outer stream (data after a gzip
    // stream's end, say).
    if (failed || tooBig || Found(node) != nullptr || Cancelled()) return;
    for (size_t i = layers.size() - 1; i-- > 0;) {
        if (!Drain(*layers[i].out)) {
            node.incomplete = failure();
            return;
        }
        bool layerDigestError = false;
        const SSignature* layerSig = Wanted(layers[i].match->Finish(&layerDigestError));
        // A layer between the file and what it holds: what it matched is the object's.
        if (layerSig && !node.signature) node.signature = layerSig;
        if (layerDigestError && node.incomplete == 0) node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
    }
    for (SLayer& layer : layers) {
        if (!layer.tar) continue;
        layer.out->Unwatch(layer.tar.get());
        TarBesideKept(*layer.tar, node, depth, true);
        layer.tar.reset();
    }
    ScanRegion(layers.front().stream->Rest(), kAfterName, node, depth, streamStart + layers.front().stream->Consumed(),
               false);
}

void CObjectScanner::ScanZipInOrder(CTrackedInput& in, SArchiveNode& node, uint32_t depth) {
    node.archive = true;
    // A copy lets the zip be read by its central directory, every reading of
    // its members (and those that need seeking: bzip2 or LZMA with their
    // sizes behind them).
    CSpareCopy spare(m_spareCopies);
    std::vector<unsigned char>& copy = spare.bytes;
    const uint64_t room = m_copyBytes < kMaxZipCopyBytes ? kMaxZipCopyBytes - m_copyBytes : 0;
    in.Forget();
    bool failed = false, ended = false;
    const void* p = nullptr;
    while (copy.size() <= room) {
        if (Cancelled()) {
            failed = true;
            break;
        }
        const ssize_t r = in.Read(&p);
        if (r <= 0) {
            failed = r < 0;
            ended = r == 0;
            break;
        }
        const auto* bytes = static_cast<const unsigned char*>(p);
        copy.insert(copy.end(), bytes, bytes + r);
    }
    if (ended) {
        m_copyBytes += copy.size();
        CMemorySource source(copy.data(), copy.size());
        (void)ScanZip(source, node, depth, false);
        if (!Found(node)) TarBesideFrom(source, node, depth, ETarBeside::kSearch);
        m_copyBytes -= copy.size();
        return;
    }
    if (failed) {
        // What came before the failure, by its local headers.
        CMemorySource source(copy.data(), copy.size());
        CSourceInput part(source, false);
        CArchiveReader reader(part, m_budget, &m_blocks);
        if (reader.Open()) Prescan(reader, node, depth, 0, false);
        if (node.incomplete == 0) node.incomplete = ReadFailure();
        return;
    }
    // Too large to copy: by its local headers, in order. What its directory
    // says (where unzip and python read it) was not followed: not known
    // whole, a scan limit.
    CPrefixedInput whole(copy.data(), copy.size(), in);
    CArchiveReader reader(whole, m_budget, &m_blocks);
    if (reader.Open()) Prescan(reader, node, depth, 0, false);
    if (node.incomplete == 0) node.incomplete = in.Failed() ? ReadFailure() : kNotScannedLimit;
}

bool CObjectScanner::ScanZip(CByteSource& source, SArchiveNode& node, uint32_t depth, bool mayBeNone,
                             bool withRegions) {
    const uint64_t size = source.Size();
    CZipReader reader(source, m_budget, &m_blocks);
    // The names the reader holds count with its members' (it lets each go
    // once no reading to come needs it).
    const uint64_t nameRoom = kMaxNameBytes - std::min(m_nameBytes, kMaxNameBytes);
    if (!reader.Open(kMaxArchiveMembers + 1, nameRoom)) {
        if (mayBeNone) return false;
        node.archive = true;
        if (node.incomplete == 0) node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
        return true;
    }
    m_nameBytes += reader.HeldNameBytes();
    node.archive = true;
    Prescan(reader, node, depth, 0, false, nullptr, mayBeNone);
    m_nameBytes -= reader.DropNames();
    const SZipLayout& layout = reader.Layout();
    // More members or names than are read, no directory (read by its local
    // headers alone), or entries it lists that are not there (in a file that
    // does not start as a zip: members no reader finds).
    if (reader.Capped() && node.incomplete == 0) node.incomplete = kNotScannedLimit;
    if ((!layout.found || (layout.damaged && !mayBeNone)) && node.incomplete == 0)
        node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
    // The bytes no member accounts for: what lies in front of the zip (a
    // program, another archive), and its comment and what follows the end
    // record.
    if (Cancelled() || !withRegions) return true;
    if (layout.start > 0 && layout.start <= size) {
        CSourceInput before(source, true, 0, layout.start);
        ScanRegion(before, kBeforeName, node, depth, 0, false);
    }
    if (layout.found && layout.end < size) {
        CSourceInput after(source, true, layout.end, size);
        ScanRegion(after, kAfterName, node, depth, layout.end, false);
    }
    return true;
}

void CObjectScanner::ExplainOwnHit(CByteSource& source, SArchiveNode& node, uint64_t hitEnd) {
    const uint64_t size = source.Size();
    // hitEnd 0: no pattern matched, the file is known whole by its digest.
    while (hitEnd != 0) {
        const SArchiveNode* holder = nullptr;
        for (const SArchiveNode& m : node.members)
            if (m.removable && Found(m) && m.firstHeader < hitEnd && hitEnd <= m.end) holder = &m;
        if (holder == nullptr) break;
        // Taken out with that member; what follows it is matched on its own.
        const uint64_t from = holder->end;
        CMatchStream rest(m_db, size - from);
        uint64_t offset = from;
        bool readError = false;
        while (offset < size && !rest.Hit()) {
            size_t got = 0;
            if (!source.ReadAt(offset, m_buffer.data(), m_buffer.size(), &got) || got == 0) {
                readError = true;
                break;
            }
            (void)rest.Feed(m_buffer.data(), got);
            offset += got;
        }
        bool digestError = false;
        const SSignature* sig = Wanted(rest.Finish(&digestError));
        if (readError || digestError || (sig && !rest.Hit())) break;
        if (sig == nullptr) return;  // every match lies in a member that is taken out
        hitEnd = from + rest.HitEnd();
    }
    // The archive is cleaned as a whole, not member by member.
    for (SArchiveNode& m : node.members) m.removable = false;
}

void CObjectScanner::Trace(const std::string& path, uint32_t result, bool container, uint64_t produced,
                           uint64_t matched, bool ended) const {
    if (m_trace == nullptr) return;
    SObjectTrace t;
    t.path = path.c_str();
    t.result = result;
    t.container = container;
    t.produced = produced;
    t.matched = matched;
    t.ended = ended;
    m_trace(t, m_traceContext);
}

void CObjectScanner::TraceTree(const SArchiveNode& node, const std::string& path) const {
    if (m_trace == nullptr) return;
    const uint32_t result = Found(node) ? OXA_RESULT_DETECTED : node.archive ? node.incomplete : node.error;
    Trace(path, result, node.archive, node.produced, node.matched, node.ended);
    for (const SArchiveNode& member : node.members) TraceTree(member, MemberPath(path, member));
}

}  // namespace oxa_mm
