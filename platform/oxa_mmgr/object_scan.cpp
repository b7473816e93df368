#include "platform/oxa_mmgr/object_scan.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/oxa_mmgr/decompress_input.h"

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
std::string SingleMemberName(const std::string& archivePath) {
    const size_t slash = archivePath.rfind('/');
    std::string base = slash == std::string::npos ? archivePath : archivePath.substr(slash + 1);
    static const char* const kSuffixes[] = {".gz", ".bz2", ".xz", ".lzma", ".z", ".Z", ".GZ"};
    for (const char* s : kSuffixes) {
        size_t n = std::strlen(s);
        if (base.size() > n && base.compare(base.size() - n, n, s) == 0) return SafeMemberName(base.substr(0, base.size() - n));
    }
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".tgz") == 0) return SafeMemberName(base.substr(0, base.size() - 4) + ".tar");
    return "data";
}

}  // namespace

CObjectScanner::CObjectScanner(const CSignatureDb& db, const SScanOptions& options, FObjectTrace trace,
                               void* traceContext)
    : m_db(db), m_options(options), m_trace(trace), m_traceContext(traceContext), m_buffer(kReadBlock) {}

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

void CObjectScanner::Scan(CByteSource& source, const std::string& path, bool external,
                          const std::atomic<bool>* cancel, SObjectScan& out) {
    m_cancel = cancel;
    m_archiveMembers = 0;
    m_nestedArchives = 0;
    m_copyBytes = 0;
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
    m_cancel = nullptr;
    m_top = nullptr;
}

void CObjectScanner::ScanPlain(CByteSource& source, const std::string& path, size_t headLen, SObjectScan& out) {
    const uint64_t size = source.Size();
    const bool unpack = m_options.maxArchiveDepth > 0;
    const bool zipHead = unpack && ProbeObject(m_buffer.data(), headLen) == EObjectKind::kZip;
    CMatchStream own(m_db, size);
    bool hit = own.Feed(m_buffer.data(), headLen);
    uint64_t offset = headLen;
    size_t last = headLen;  // the bytes of the last read, at the start of m_buffer
    bool readError = false;
    // Read by its data: a hole is matched as a bounded run of zeros (not when
    // a digest needs every byte, when the source gives its zeros as bytes).
    while (offset < size && !(hit && offset > kEicarMaxObject)) {
        if (Cancelled()) return;  // a helper's work the walk no longer wants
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
        offset += got;
        last = got;
        hit = own.Feed(m_buffer.data(), got);
    }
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
        const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(kZipEndSearchBytes, size));
        const unsigned char* tail = nullptr;
        size_t got = 0;
        if (offset == size && last >= tailLen) tail = m_buffer.data() + last - tailLen;  // read last, still here
        else if (source.ReadAt(size - tailLen, m_buffer.data(), tailLen, &got) && got == tailLen) tail = m_buffer.data();
        SZipEnd end;
        zipTail = tail && MayHoldZipEnd(tail, tailLen) && FindZipEnd(tail, tailLen, size - tailLen, end);
    }
    if (zipHead || zipTail) {
        SArchiveNode node;
        node.path = path;
        node.counted = true;
        node.produced = offset;
        node.matched = own.BytesFed();
        node.ended = offset >= size;
        node.signature = sig;
        if (ScanZip(source, node, 1, !zipHead)) {
            if (readError && node.incomplete == 0) node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
            if (Cancelled()) return;
            out.archive = true;
            out.node = std::move(node);
            TraceTree(out.node);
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
    node.path = path;
    // An uncompressed tar of the engine's own opening: its members can be
    // taken out in place.
    const bool inPlace = kind == EObjectKind::kTar && !external;
    node.removable = inPlace;
    // Read once, in order: what the archive reader takes goes through the
    // file's own match on the way.
    CSourceInput file(source, false, 0, UINT64_MAX, m_buffer.data(), headLen, &m_budget, &m_blocks);
    CTrackedInput in(file);
    CMatchStream own(m_db, size);
    in.SetTap(&own);
    if (kind == EObjectKind::kTar) ScanTar(in, node, 1, inPlace);
    else ScanCompressed(in, kind, node, 1);
    const bool drained = Drain(in);
    Finish(in, own, node, !drained || in.Taken() < size, 0);
    if (Cancelled()) return;
    if (inPlace && node.signature && node.firstDetection) ExplainOwnHit(source, node, own.Hit() ? own.HitEnd() : 0);
    TraceTree(node);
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

void CObjectScanner::FeedLeaf(CTrackedInput& in, CMatchStream& own, bool& failed, bool& tooBig, CSpareCopy* keep) {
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
    // whole (what lies in front of the zip is an object of its own).
    bool keeping = false;
    unsigned char seam[6];
    size_t seamLen = 0;
    unsigned char head[kCopyHeadBytes];
    size_t headLen = 0;
    if (keep) {
        DropCopy(keep->bytes);
        keep->from = 0;
    }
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
        if (keep == nullptr) continue;
        const auto* bytes = static_cast<const unsigned char*>(p);
        const size_t n = static_cast<size_t>(r);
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
            DropCopy(keep->bytes);  // too large to unpack from a copy
            keep = nullptr;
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
    const size_t tailLen = std::min(bytes.size(), kZipEndSearchBytes);
    const unsigned char* tail = bytes.data() + bytes.size() - tailLen;
    SZipEnd end;
    if (!MayHoldZipEnd(tail, tailLen) || !FindZipEnd(tail, tailLen, copy.from + bytes.size() - tailLen, end))
        return false;
    ++m_nestedArchives;
    m_copyBytes += bytes.size();
    CCopiedEnd source(bytes, copy.from);
    const bool zip = ScanZip(source, node, depth + 1, true);
    m_copyBytes -= bytes.size();
    return zip;
}

void CObjectScanner::ScanStream(CTrackedInput& in, CMatchStream& own, SArchiveNode& node, uint32_t depth) {
    const unsigned char* head = nullptr;
    const size_t headLen = in.Peek(kArchiveProbeBytes, &head);
    const EObjectKind kind = in.Failed() ? EObjectKind::kPlain : ProbeObject(head, headLen);
    uint32_t limit = 0;
    if (kind != EObjectKind::kPlain) {
        if (!MayUnpack(depth)) {
            limit = kNotScannedLimit;  // not looked into: its bytes are still matched as they are
        } else {
            ++m_nestedArchives;
            if (kind == EObjectKind::kTar) ScanTar(in, node, depth + 1, false);
            else if (kind == EObjectKind::kZip) ScanZipInOrder(in, node, depth + 1);
            else ScanCompressed(in, kind, node, depth + 1);
            // Whatever the archive left unread goes through the match too.
            const bool drained = Drain(in);
            Finish(in, own, node, !drained, 0);
            return;
        }
    }
    // An object that starts like no archive may still be a zip behind other
    // bytes (a self-extractor inside an archive): kept while it is read, as
    // long as the copies allow, and looked at for a zip's end.
    bool failed = false, tooBig = false;
    CSpareCopy copy(m_spareCopies);
    FeedLeaf(in, own, failed, tooBig, kind == EObjectKind::kPlain && MayUnpack(depth) ? &copy : nullptr);
    if (!copy.bytes.empty() && !own.Hit()) (void)ZipBehind(copy, node, depth);
    Finish(in, own, node, failed, tooBig ? kNotScannedLimit : limit);
}

void CObjectScanner::ScanRegion(CArchiveInput& input, const char* name, SArchiveNode& archive, uint32_t depth,
                                uint64_t start, bool inPlace) {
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
    child.path = archive.path + "/" + name;
    child.firstHeader = start;
    CTrackedInput in(static_cast<CArchiveInput&>(lead));
    CMatchStream own(m_db, CMatchStream::kUnknownSize);
    in.SetTap(&own);
    ScanStream(in, own, child, depth);
    if (inPlace && Drain(in) && in.Ended()) {
        // Taken out in place with what holds it: up to the end of the file.
        child.end = start + in.Taken();
        child.removable = child.end > start;
    }
    if (const SSignature* found = Found(child); found && !archive.firstDetection) archive.firstDetection = found;
    archive.members.push_back(std::move(child));
}

void CObjectScanner::Prescan(CArchiveReader& reader, SArchiveNode& node, uint32_t depth, uint64_t base, bool inPlace) {
    node.archive = true;
    size_t open = SIZE_MAX;  // the member whose end is still to be learnt
    SArchiveEntry entry;
    for (;;) {
        if (Cancelled()) {
            node.incomplete = ERR_OXA_CANNOT_READ_TARGET;  // a helper's work the walk no longer wants
            break;
        }
        const EArchiveNext next = reader.Next(entry);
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
            if (in.Peek(1, &p) == 0 && !in.Failed()) {
                // The reader hands out no data for what a zip calls no file,
                // however much its entry holds.
                if (entry.size > 0) ++m_withheld;
                continue;
            }
        }
        if (!TakeMember(node)) break;
        SArchiveNode child;
        child.path = node.path + "/" + SafeMemberName(entry.name);
        child.firstHeader = base + static_cast<uint64_t>(entry.headerOffset);
        if (link) {
            // A zip's link target is its member's data, handed out apart.
            CMemorySource target(entry.linkData.data(), entry.linkData.size());
            CSourceInput targetInput(target, false);
            CTrackedInput targetIn(targetInput);
            CMatchStream targetOwn(m_db, entry.linkData.size());
            targetIn.SetTap(&targetOwn);
            ScanStream(targetIn, targetOwn, child, depth);
        } else {
            ScanStream(in, own, child, depth);
        }
        if (const SSignature* found = Found(child); found && !node.firstDetection) node.firstDetection = found;
        node.members.push_back(std::move(child));
        if (inPlace) open = node.members.size() - 1;
    }
}

void CObjectScanner::ScanTar(CTrackedInput& in, SArchiveNode& node, uint32_t depth, bool inPlace) {
    node.archive = true;
    uint64_t base = in.Position();
    for (;;) {
        uint64_t end = 0;
        {
            CArchiveReader reader(in, m_budget, &m_blocks);
            if (!reader.Open(EArchiveOpen::kTar)) {
                // It looked like a tar (a header whose checksum holds), yet
                // cannot be read: not scanned, whatever its bytes matched.
                if (node.incomplete == 0) node.incomplete = in.Failed() ? ReadFailure() : ERR_OXA_CANNOT_READ_TARGET;
                return;
            }
            Prescan(reader, node, depth, base, inPlace);
            if (node.incomplete != 0) return;
            end = base + static_cast<uint64_t>(reader.LastHeaderOffset());
        }
        // Read on past the end blocks: more zeros, another archive joined on
        // (as "tar -i" reads it), or bytes of their own.
        if (!in.Reposition(end)) {
            node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
            return;
        }
        for (;;) {
            if (Cancelled()) {
                node.incomplete = ERR_OXA_CANNOT_READ_TARGET;
                return;
            }
            const unsigned char* p = nullptr;
            const size_t n = in.Peek(kZeroScanBytes, &p);
            if (in.Failed()) {
                node.incomplete = ReadFailure();
                return;
            }
            if (n == 0) return;
            // Zeros short of a block can only be the very end.
            const size_t zeros = n >= kTarBlockBytes ? LeadingZeroBlocks(p, n) : LeadingZeroBytes(p, n) == n ? n : 0;
            if (zeros == 0) break;
            (void)in.Reposition(in.Position() + zeros);  // within what was just looked at
        }
        const unsigned char* p = nullptr;
        if (in.Peek(kTarBlockBytes, &p) == kTarBlockBytes && IsTarHeader(p)) {
            if (!TakeMember(node)) return;  // an archive joined on counts as a member
            base = in.Position();
            continue;
        }
        ScanRegion(in, kAfterName, node, depth, in.Position(), inPlace);
        return;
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
    // Layers: a stream that unpacks to another stream is unpacked again, up to
    // kMaxCompressionLayers, each layer's bytes matched as they come.
    struct SLayer {
        std::unique_ptr<CDecompressInput> stream;
        std::unique_ptr<CTrackedInput> out;
        std::unique_ptr<CMatchStream> match;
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
    if (refused == EDecodeFailure::kNone && (k == EObjectKind::kTar || k == EObjectKind::kZip) &&
        data.Taken() <= maxBytes) {
        // An archive inside: its members are the object's members, shown
        // right below it ("x.tar.gz/member"), its bytes matched as well.
        if (k == EObjectKind::kTar) ScanTar(data, node, depth, false);
        else ScanZipInOrder(data, node, depth);
        opened = true;
        failed = !Drain(data);
        formatFailed = node.incomplete == ERR_OXA_CANNOT_READ_TARGET && !failed;
    } else {
        FeedLeaf(data, *inner.match, failed, tooBig,
                 refused == EDecodeFailure::kNone && k == EObjectKind::kPlain && MayUnpack(depth) ? &copy : nullptr);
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
        d.path = node.path + "/" + SingleMemberName(node.path);
        d.counted = true;
        d.produced = data.Taken();
        d.matched = inner.match->BytesFed();
        d.ended = data.Ended();
        d.signature = sig;
        // Unpacked bytes that end in a zip's end record: a zip behind other bytes.
        if (!copy.bytes.empty() && sig == nullptr) (void)ZipBehind(copy, d, depth);
        if (sig == nullptr) {
            if (failed) d.error = failureCode;
            // Unpacked bytes that still start like a stream that was refused:
            // not what the object holds.
            else if (refused != EDecodeFailure::kNone) d.error = DecodeFailureCode(refused, m_budget.exceeded);
            else if (tooBig) d.error = kNotScannedLimit;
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
    ScanRegion(layers.front().stream->Rest(), kAfterName, node, depth, 0, false);
}

void CObjectScanner::ScanZipInOrder(CTrackedInput& in, SArchiveNode& node, uint32_t depth) {
    node.archive = true;
    // A copy lets the zip be read by its central directory (members that need
    // seeking too: bzip2 or LZMA with their sizes behind them).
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
        m_copyBytes -= copy.size();
        return;
    }
    if (failed) {
        // What came before the failure, by its local headers.
        CMemorySource source(copy.data(), copy.size());
        CSourceInput part(source, false);
        CArchiveReader reader(part, m_budget, &m_blocks);
        if (reader.Open(EArchiveOpen::kZipInOrder)) Prescan(reader, node, depth, 0, false);
        if (node.incomplete == 0) node.incomplete = ReadFailure();
        return;
    }
    // Too large to copy: by its local headers, in order.
    CPrefixedInput whole(copy.data(), copy.size(), in);
    CArchiveReader reader(whole, m_budget, &m_blocks);
    if (reader.Open(EArchiveOpen::kZipInOrder)) Prescan(reader, node, depth, 0, false);
    else if (node.incomplete == 0) node.incomplete = in.Failed() ? ReadFailure() : ERR_OXA_CANNOT_READ_TARGET;
}

namespace {

// A copy of a zip in which every central entry says it is a Unix file of
// mode 0644, and no name, central or local, ends in '/' (its last byte
// becomes a NUL, which ends the name where it ended before): what the zip's
// author claimed of a member's type no longer keeps its data from being read.
bool CopyAsFiles(CByteSource& source, const SZipEnd& end, std::vector<unsigned char>& copy) {
    const uint64_t size = source.Size();
    if (end.directorySize > end.record || end.record - end.directorySize < end.directory) return false;
    copy.resize(static_cast<size_t>(size));
    size_t got = 0;
    if (!source.ReadAt(0, copy.data(), copy.size(), &got) || got != copy.size()) return false;
    const uint64_t directoryAt = end.record - end.directorySize;
    const uint64_t shift = directoryAt - end.directory;
    auto le16 = [&](uint64_t at) { return static_cast<uint32_t>(copy[at] | (copy[at + 1] << 8)); };
    auto le32 = [&](uint64_t at) { return le16(at) | (le16(at + 2) << 16); };
    auto unslash = [&](uint64_t name, uint32_t len) {
        if (len > 0 && name + len <= size && copy[name + len - 1] == '/') copy[name + len - 1] = 0;
    };
    for (uint64_t at = directoryAt; at + 46 <= end.record && std::memcmp(&copy[at], "PK\x01\x02", 4) == 0;) {
        copy[at + 4] = 20;
        copy[at + 5] = 3;  // made by Unix
        const uint32_t mode = 0100644u << 16;
        std::memcpy(&copy[at + 38], &mode, 4);
        const uint32_t nameLen = le16(at + 28);
        unslash(at + 46, nameLen);
        const uint64_t local = shift + le32(at + 42);
        if (local + 30 <= size && std::memcmp(&copy[local], "PK\x03\x04", 4) == 0) unslash(local + 30, le16(local + 26));
        at += 46 + nameLen + le16(at + 30) + le16(at + 32);
    }
    return true;
}

}  // namespace

bool CObjectScanner::ScanZip(CByteSource& source, SArchiveNode& node, uint32_t depth, bool mayBeNone) {
    // Counted for this zip alone: a zip nested in one of its members has its own.
    struct SWithheld {
        uint32_t& count;
        uint32_t saved;
        ~SWithheld() { count = saved; }
    } withheld{m_withheld, m_withheld};
    m_withheld = 0;
    const uint64_t size = source.Size();
    // The end record: how many entries the directory holds, where the zip
    // starts, and what follows it.
    const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(kZipEndSearchBytes, size));
    std::vector<unsigned char> tail(tailLen);
    size_t got = 0;
    SZipEnd end;
    const bool haveEnd = source.ReadAt(size - tailLen, tail.data(), tailLen, &got) && got == tailLen &&
                         FindZipEnd(tail.data(), tailLen, size - tailLen, end);
    const uint64_t start = haveEnd ? ZipStart(source, end) : 0;
    SArchiveNode byDirectory;
    byDirectory.path = node.path;
    bool opened = false;
    uint64_t listed = 0;
    SArchiveBudget* raw = &source == m_top ? &m_budget : nullptr;  // the top-level file's bytes count as read
    {
        CSourceInput input(source, true, 0, UINT64_MAX, nullptr, 0, raw, &m_blocks);
        CArchiveReader reader(input, m_budget, &m_blocks);
        opened = reader.Open(EArchiveOpen::kZip);
        if (opened) Prescan(reader, byDirectory, depth, 0, false);
        listed = reader.Entries();
    }
    // Not even an end record: no zip after all.
    if (!opened && mayBeNone && !haveEnd) return false;
    if (opened && m_withheld > 0 && !Cancelled()) {
        // Entries that claim to be directories, links or devices held data
        // the reader did not hand out: read again from a copy whose entries
        // all claim to be files.
        m_withheld = 0;
        byDirectory = SArchiveNode();
        byDirectory.path = node.path;
        std::vector<unsigned char> copy;
        if (haveEnd && !end.zip64 && size <= kMaxZipCopyBytes - std::min(m_copyBytes, kMaxZipCopyBytes) &&
            CopyAsFiles(source, end, copy)) {
            m_copyBytes += copy.size();
            CMemorySource files(copy.data(), copy.size());
            CSourceInput input(files, true, 0, UINT64_MAX, nullptr, 0, nullptr, &m_blocks);
            CArchiveReader reader(input, m_budget, &m_blocks);
            if (reader.Open(EArchiveOpen::kZip)) Prescan(reader, byDirectory, depth, 0, false);
            else byDirectory.incomplete = ERR_OXA_CANNOT_READ_TARGET;
            listed = reader.Entries();
            m_copyBytes -= copy.size();
        } else {
            byDirectory.archive = true;
            byDirectory.incomplete = kNotScannedLimit;
        }
        m_withheld = 0;
    }
    node.archive = true;
    SArchiveNode* chosen = &byDirectory;
    SArchiveNode inOrder;
    // A directory that lists fewer entries than its end record counts left
    // members unread (a damaged directory that ends at its first header).
    const bool shortList = opened && byDirectory.incomplete == 0 && listed < end.entries;
    uint64_t from = start;
    if (!opened || shortList ||
        (byDirectory.incomplete != 0 && byDirectory.incomplete != kNotScannedLimit && !Cancelled())) {
        // The central directory is missing or damaged: the members by their
        // local headers, in order, as far as they go, from where the zip
        // starts (or the first member found). The zip was not read whole
        // either way.
        unsigned char sig[4];
        if (!(source.ReadAt(from, sig, sizeof sig, &got) && got == sizeof sig &&
              std::memcmp(sig, "PK\x03\x04", 4) == 0))
            from = FindLocalHeader(source, 0);
        inOrder.path = node.path;
        if (from != UINT64_MAX && !Cancelled()) {
            CSourceInput input(source, false, from, UINT64_MAX, nullptr, 0, raw, &m_blocks);
            CArchiveReader reader(input, m_budget, &m_blocks);
            if (reader.Open(EArchiveOpen::kZipInOrder)) Prescan(reader, inOrder, depth, from, false);
        }
        if (inOrder.incomplete == 0) inOrder.incomplete = ERR_OXA_CANNOT_READ_TARGET;
        if (!(byDirectory.firstDetection && !inOrder.firstDetection)) chosen = &inOrder;
        if (chosen->incomplete == 0) chosen->incomplete = ERR_OXA_CANNOT_READ_TARGET;
        if (from == UINT64_MAX) from = 0;
    }
    SArchiveNode unlisted;
    if (chosen == &byDirectory && opened && byDirectory.incomplete == 0 && haveEnd && !end.zip64 && !Cancelled() &&
        CountLocalHeaders(source, start, end.record - end.directorySize, listed + 1) > listed) {
        // More local headers than the directory lists: members it may not
        // account for, read by their local headers too. (A stored member
        // that holds a zip of its own shows its headers as well; read in
        // order, it stays one member.)
        unlisted.path = node.path;
        CSourceInput input(source, false, start, UINT64_MAX, nullptr, 0, raw, &m_blocks);
        CArchiveReader reader(input, m_budget, &m_blocks);
        uint64_t found = 0;
        if (reader.Open(EArchiveOpen::kZipInOrder)) {
            Prescan(reader, unlisted, depth, start, false);
            found = reader.Entries();
        } else {
            unlisted.incomplete = ERR_OXA_CANNOT_READ_TARGET;
        }
        // Members the directory does not list: the zip was not read whole
        // by it, and what the local headers gave decides. (Local headers
        // that only failed to be read in order, where the directory read
        // every member, change nothing.)
        if (!byDirectory.firstDetection && (unlisted.firstDetection || found > listed)) {
            chosen = &unlisted;
            if (!unlisted.firstDetection && unlisted.incomplete == 0) unlisted.incomplete = ERR_OXA_CANNOT_READ_TARGET;
        }
    }
    node.members = std::move(chosen->members);
    node.firstDetection = chosen->firstDetection;
    if (chosen->incomplete != 0 && node.incomplete == 0) node.incomplete = chosen->incomplete;
    // The bytes no member accounts for: what lies in front of the zip (a
    // program, another archive), and its comment and what follows the end
    // record.
    if (Cancelled()) return true;
    if (from > 0) {
        CSourceInput before(source, true, 0, from);
        ScanRegion(before, kBeforeName, node, depth, 0, false);
    }
    if (haveEnd && end.end < size) {
        CSourceInput after(source, true, end.end, size);
        ScanRegion(after, kAfterName, node, depth, end.end, false);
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

void CObjectScanner::TraceTree(const SArchiveNode& node) const {
    if (m_trace == nullptr) return;
    const uint32_t result = Found(node) ? OXA_RESULT_DETECTED : node.archive ? node.incomplete : node.error;
    Trace(node.path, result, node.archive, node.produced, node.matched, node.ended);
    for (const SArchiveNode& member : node.members) TraceTree(member);
}

}  // namespace oxa_mm
