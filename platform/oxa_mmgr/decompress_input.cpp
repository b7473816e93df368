#include "platform/oxa_mmgr/decompress_input.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace oxa_mm {
namespace {

constexpr size_t kOutBlock = 128 * 1024;

enum class EStep { kProgress, kStreamEnd, kStuck, kDamaged, kUnsupported };

}  // namespace

uint32_t Crc32(uint32_t crc, const void* p, size_t n) { return libdeflate_crc32(crc, p, n); }

void* PoolAlloc(void* pool, size_t nmemb, size_t size) {
    if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
    const size_t n = nmemb * size;
    if (n >= kLargeDecoderBlock) return static_cast<CBlockPool*>(pool)->TakeLarge(n);
    return std::malloc(n == 0 ? 1 : n);
}

void PoolFree(void* pool, void* p) { static_cast<CBlockPool*>(pool)->GiveLarge(p); }

// One of the three decoders, set up for the kind of stream.
struct CDecompressInput::SCodec {
    EObjectKind kind;
    z_stream z{};
    bz_stream bz{};
    lzma_stream xz = LZMA_STREAM_INIT;
    lzma_allocator allocator{PoolAlloc, PoolFree, nullptr};
    bool live = false;

    SCodec(EObjectKind k, CBlockPool* pool) : kind(k) { allocator.opaque = pool; }
    ~SCodec() { End(); }

    bool Begin() {
        End();
        switch (kind) {
            case EObjectKind::kGzip:
                z = z_stream{};
                live = inflateInit2(&z, -MAX_WBITS) == Z_OK;  // the header and trailer are read apart
                break;
            case EObjectKind::kBzip2:
                bz = bz_stream{};
                live = BZ2_bzDecompressInit(&bz, 0, 0) == BZ_OK;
                break;
            case EObjectKind::kLzma:
                xz = LZMA_STREAM_INIT;
                if (allocator.opaque) xz.allocator = &allocator;
                live = lzma_alone_decoder(&xz, kXzMemoryLimit) == LZMA_OK;
                break;
            default:
                xz = LZMA_STREAM_INIT;
                if (allocator.opaque) xz.allocator = &allocator;
                live = lzma_stream_decoder(&xz, kXzMemoryLimit, 0) == LZMA_OK;
                break;
        }
        return live;
    }

    void End() {
        if (!live) return;
        live = false;
        switch (kind) {
            case EObjectKind::kGzip: (void)inflateEnd(&z); break;  // frees only
            case EObjectKind::kBzip2: (void)BZ2_bzDecompressEnd(&bz); break;
            default: lzma_end(&xz); break;
        }
    }

    // Unpacks from in into out; *used and *made say how much of each.
    EStep Step(const unsigned char* in, size_t inLen, unsigned char* out, size_t outLen, size_t* used, size_t* made) {
        // The libraries take unsigned int lengths; blocks here are far smaller.
        inLen = std::min<size_t>(inLen, 1u << 30);
        outLen = std::min<size_t>(outLen, 1u << 30);
        int r = 0;
        switch (kind) {
            case EObjectKind::kGzip: {
                z.next_in = const_cast<Bytef*>(in);
                z.avail_in = static_cast<uInt>(inLen);
                z.next_out = out;
                z.avail_out = static_cast<uInt>(outLen);
                r = inflate(&z, Z_NO_FLUSH);
                *used = inLen - z.avail_in;
                *made = outLen - z.avail_out;
                if (r == Z_STREAM_END) return EStep::kStreamEnd;
                if (r == Z_OK) return EStep::kProgress;
                if (r == Z_BUF_ERROR) return EStep::kStuck;
                return EStep::kDamaged;
            }
            case EObjectKind::kBzip2: {
                bz.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(in));
                bz.avail_in = static_cast<unsigned>(inLen);
                bz.next_out = reinterpret_cast<char*>(out);
                bz.avail_out = static_cast<unsigned>(outLen);
                r = BZ2_bzDecompress(&bz);
                *used = inLen - bz.avail_in;
                *made = outLen - bz.avail_out;
                if (r == BZ_STREAM_END) return EStep::kStreamEnd;
                if (r == BZ_OK) return EStep::kProgress;
                return EStep::kDamaged;
            }
            default: {
                xz.next_in = in;
                xz.avail_in = inLen;
                xz.next_out = out;
                xz.avail_out = outLen;
                const lzma_ret x = lzma_code(&xz, LZMA_RUN);
                *used = inLen - xz.avail_in;
                *made = outLen - xz.avail_out;
                if (x == LZMA_STREAM_END) return EStep::kStreamEnd;
                if (x == LZMA_OK) return EStep::kProgress;
                if (x == LZMA_BUF_ERROR) return EStep::kStuck;
                if (x == LZMA_MEMLIMIT_ERROR || x == LZMA_OPTIONS_ERROR) return EStep::kUnsupported;
                return EStep::kDamaged;
            }
        }
    }
};

CDecompressInput::CDecompressInput(CArchiveInput& input, EObjectKind kind, SArchiveBudget& budget, CBlockPool* pool)
    : m_input(input), m_kind(kind), m_budget(budget), m_codec(std::make_unique<SCodec>(kind, pool)), m_out(pool) {}

CDecompressInput::~CDecompressInput() = default;

bool CDecompressInput::Fail(EDecodeFailure f) {
    if (m_failure == EDecodeFailure::kNone) m_failure = f;
    return false;
}

bool CDecompressInput::Fill() {
    if (m_inLen > 0) return true;
    if (m_inputEnded) return false;
    const void* p = nullptr;
    const ssize_t n = m_input.Read(&p);
    if (n < 0) return Fail(EDecodeFailure::kInput);
    if (n == 0) {
        m_inputEnded = true;
        return false;
    }
    // Used where it lies, valid until the next read below (what follows a
    // stream is gathered into a buffer of its own when it takes several).
    m_in = static_cast<const unsigned char*>(p);
    m_inLen = static_cast<size_t>(n);
    return true;
}

// Makes at least want bytes of input available at m_in (fewer at its end).
static bool Gather(std::vector<unsigned char>& look, const unsigned char*& in, size_t& inLen, size_t want,
                   CArchiveInput& input, bool& ended, bool& failed) {
    while (inLen < want && !ended) {
        std::vector<unsigned char> joined(in, in + inLen);
        const void* p = nullptr;
        const ssize_t n = input.Read(&p);
        if (n < 0) {
            failed = true;
            return false;
        }
        if (n > 0 && inLen == 0) {
            // Nothing to join: used where it lies, as Fill uses it.
            in = static_cast<const unsigned char*>(p);
            inLen = static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            ended = true;
        } else {
            joined.insert(joined.end(), static_cast<const unsigned char*>(p), static_cast<const unsigned char*>(p) + n);
        }
        look.swap(joined);
        in = look.data();
        inLen = look.size();
    }
    return inLen >= want;
}

bool CDecompressInput::Skip(uint64_t n) {
    while (n > 0) {
        if (m_inLen == 0 && !Fill()) return false;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, m_inLen));
        m_in += k;
        m_inLen -= k;
        m_consumed += k;
        n -= k;
    }
    return true;
}

bool CDecompressInput::GzipHeader() {
    bool failed = false;
    auto have = [&](size_t n) { return Gather(m_look, m_in, m_inLen, n, m_input, m_inputEnded, failed); };
    // Magic, method, flags, time, extra flags, system.
    if (!have(10)) return Fail(failed ? EDecodeFailure::kInput : EDecodeFailure::kDamaged);
    if (m_in[2] != 8) return Fail(EDecodeFailure::kUnsupported);  // no reader unpacks another method
    const unsigned flags = m_in[3];
    m_in += 10;
    m_inLen -= 10;
    m_consumed += 10;
    if (flags & 0x04) {
        if (!have(2)) return Fail(failed ? EDecodeFailure::kInput : EDecodeFailure::kDamaged);
        const size_t extra = static_cast<size_t>(m_in[0] | (m_in[1] << 8));
        if (!Skip(2 + extra)) return Fail(m_failure == EDecodeFailure::kNone ? EDecodeFailure::kDamaged : m_failure);
    }
    // The name and the comment: each up to its NUL.
    for (unsigned bit : {0x08u, 0x10u}) {
        if ((flags & bit) == 0) continue;
        for (;;) {
            if (m_inLen == 0 && !Fill()) return Fail(m_failure == EDecodeFailure::kNone ? EDecodeFailure::kDamaged : m_failure);
            const void* nul = std::memchr(m_in, 0, m_inLen);
            const size_t k = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - m_in) + 1 : m_inLen;
            m_in += k;
            m_inLen -= k;
            m_consumed += k;
            if (nul) break;
        }
    }
    // The header's CRC, which python does not check.
    if ((flags & 0x02) && !Skip(2)) return Fail(m_failure == EDecodeFailure::kNone ? EDecodeFailure::kDamaged : m_failure);
    m_crc = 0;
    m_memberOut = 0;
    return true;
}

bool CDecompressInput::GzipTrailer() {
    bool failed = false;
    if (!Gather(m_look, m_in, m_inLen, 8, m_input, m_inputEnded, failed))
        return Fail(failed ? EDecodeFailure::kInput : EDecodeFailure::kDamaged);  // cut short before its check
    const uint32_t crc = static_cast<uint32_t>(m_in[0] | (m_in[1] << 8) | (m_in[2] << 16)) | (static_cast<uint32_t>(m_in[3]) << 24);
    const uint32_t size = static_cast<uint32_t>(m_in[4] | (m_in[5] << 8) | (m_in[6] << 16)) | (static_cast<uint32_t>(m_in[7]) << 24);
    m_in += 8;
    m_inLen -= 8;
    m_consumed += 8;
    if (crc != m_crc || size != static_cast<uint32_t>(m_memberOut)) return Fail(EDecodeFailure::kDamaged);
    return true;
}

bool CDecompressInput::StartStream() {
    if (m_kind == EObjectKind::kGzip && !GzipHeader()) return false;
    if (!m_codec->Begin()) return Fail(EDecodeFailure::kDamaged);
    m_streamOpen = true;
    return true;
}

void CDecompressInput::PassZeros(bool& failed) {
    while (Gather(m_look, m_in, m_inLen, 4, m_input, m_inputEnded, failed) && std::memcmp(m_in, "\0\0\0\0", 4) == 0) {
        m_in += 4;
        m_inLen -= 4;
        m_padding += 4;
    }
}

bool CDecompressInput::LzipBehind(bool& failed) {
    // Python's lzma module reads on behind an xz or .lzma stream into
    // whatever liblzma's format detection takes, an lzip member among them
    // (as xz -dc takes a file that is one), right behind it or behind zeros
    // it reads as .lzma streams of nothing. lzip is not unpacked here: the
    // stream is not read whole. The zeros are handed to Rest.
    PassZeros(failed);
    size_t zeros = 0;
    while (zeros < 3 && Gather(m_look, m_in, m_inLen, zeros + 1, m_input, m_inputEnded, failed) && m_in[zeros] == 0)
        ++zeros;
    return Gather(m_look, m_in, m_inLen, zeros + 5, m_input, m_inputEnded, failed) &&
           std::memcmp(m_in + zeros, "LZIP", 4) == 0 && m_in[zeros + 4] <= 1;
}

bool CDecompressInput::AtAnotherStream() {
    bool failed = false;
    auto have = [&](size_t n) { return Gather(m_look, m_in, m_inLen, n, m_input, m_inputEnded, failed); };
    bool another = false;
    switch (m_kind) {
        case EObjectKind::kGzip:
            another = have(3) && m_in[0] == 0x1f && (m_in[1] == 0x8b || (m_in[1] == 0x9e && m_in[2] == 8));
            // gzip -dc reads on into a member of compress (.Z), pack or
            // LZH right behind one of its own; none is unpacked here, so
            // the stream is not read whole. (A zip there, which it unpacks
            // from where its reads begin, is read as what follows the
            // stream.)
            if (!another && have(2) && m_in[0] == 0x1f && (m_in[1] == 0x9d || m_in[1] == 0x1e || m_in[1] == 0xa0))
                Fail(EDecodeFailure::kUnsupported);
            break;
        case EObjectKind::kBzip2:
            another = have(4) && std::memcmp(m_in, "BZh", 3) == 0 && m_in[3] >= '1' && m_in[3] <= '9';
            break;
        case EObjectKind::kLzma:
            // Python reads on into another .lzma stream right behind one (xz
            // reads one): an empty one of dictionary size 0, of zeros, among
            // them.
            have(kArchiveProbeBytes);
            another = ProbeObject(m_in, m_inLen) == EObjectKind::kLzma;
            if (!another && !failed && LzipBehind(failed)) Fail(EDecodeFailure::kUnsupported);
            break;
        default:
            // Stream padding: zeros, four at a time, between streams.
            PassZeros(failed);
            another = have(6) && std::memcmp(m_in, "\xfd" "7zXZ\0", 6) == 0;
            if (another) {
                m_consumed += m_padding;
                m_padding = 0;
            } else if (!failed && LzipBehind(failed)) {
                Fail(EDecodeFailure::kUnsupported);
            }
            break;
    }
    if (failed) return Fail(EDecodeFailure::kInput);
    return another;
}

ssize_t CDecompressInput::Read(const void** data) {
    if (m_failure != EDecodeFailure::kNone) return -1;
    if (m_ended) return 0;
    if (m_budget.exceeded) {
        Fail(EDecodeFailure::kLimit);
        return -1;
    }
    if (!m_streamOpen && !StartStream()) return -1;
    unsigned char* const block = m_out.Get(kOutBlock);
    size_t made = 0;
    while (made < kOutBlock) {
        if (m_inLen == 0 && !Fill() && m_failure != EDecodeFailure::kNone) break;
        size_t used = 0, out = 0;
        const EStep step = m_codec->Step(m_in, m_inLen, block + made, kOutBlock - made, &used, &out);
        m_in += used;
        m_inLen -= used;
        m_consumed += used;
        if (m_kind == EObjectKind::kGzip && out > 0) {
            m_crc = Crc32(m_crc, block + made, out);
            m_memberOut += out;
        }
        made += out;
        if (step == EStep::kStreamEnd) {
            if (m_kind == EObjectKind::kGzip && !GzipTrailer()) break;
            if (AtAnotherStream()) {
                if (!StartStream()) break;
                continue;
            }
            if (m_failure == EDecodeFailure::kNone) m_ended = true;
            break;
        }
        if (step == EStep::kDamaged || step == EStep::kUnsupported) {
            Fail(step == EStep::kDamaged ? EDecodeFailure::kDamaged : EDecodeFailure::kUnsupported);
            break;
        }
        if (used == 0 && out == 0) {
            if (m_inLen > 0) {
                Fail(EDecodeFailure::kDamaged);  // the decoder takes nothing though it has input and room
                break;
            }
            if (m_inputEnded) {
                Fail(EDecodeFailure::kDamaged);  // cut short: the stream's end never came
                break;
            }
        }
    }
    if (made > 0) (void)m_budget.Take(made);  // a passed limit fails the next read
    // What was unpacked before a failure is handed out first; the failure
    // shows at the next read.
    if (made == 0) return m_failure != EDecodeFailure::kNone ? -1 : 0;
    *data = block;
    return static_cast<ssize_t>(made);
}

ssize_t CDecompressInput::CRest::Read(const void** data) {
    CDecompressInput& o = m_owner;
    if (!o.m_ended) return -1;
    if (o.m_padding > 0) {
        // The zeros read past as padding, no stream behind them after all.
        static const unsigned char kZeros[4096] = {};
        const size_t n = static_cast<size_t>(std::min<uint64_t>(o.m_padding, sizeof kZeros));
        o.m_padding -= n;
        *data = kZeros;
        return static_cast<ssize_t>(n);
    }
    if (o.m_inLen > 0) {
        *data = o.m_in;
        const size_t n = o.m_inLen;
        o.m_in += n;
        o.m_inLen = 0;
        return static_cast<ssize_t>(n);
    }
    if (o.m_inputEnded) return 0;
    return o.m_input.Read(data);
}

}  // namespace oxa_mm
