// gzip, bzip2 and xz streams unpacked in order from another input, with zlib,
// libbz2 and liblzma. Streams of one kind written one after the other are one
// stream, as gzip -dc, bzip2 -dc and xz -dc read them. A stream that is cut
// short or damaged hands out every byte it could unpack before it fails, as
// those programs do; the bytes that follow the last stream are handed out by
// Rest(). Every unpacked byte is counted against the budget. A stream whose
// check (a CRC) fails is damaged, after what it unpacked was handed out.
//
// A gzip member's header is read here as gzip and python's gzip module read
// it: either magic (1f 8b, or 1f 9e of gzip's oldest versions, which gzip
// still unpacks), deflate, the optional fields its flags name. What only some
// of them refuse (a header CRC that does not hold, flag bits gzip calls
// reserved) is passed over, so that what any of them unpacks is unpacked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/oxa_mmgr/archive_reader.h"

namespace oxa_mm {

// CRC-32 (zip's and gzip's), with the processor's carry-less multiplication
// where it has it.
uint32_t Crc32(uint32_t crc, const void* p, size_t n);

// xz's memory for one stream (its dictionary): far above what "xz -9" needs.
inline constexpr uint64_t kXzMemoryLimit = 256ull << 20;

// liblzma's allocations (an lzma_allocator's, its opaque a CBlockPool):
// blocks of kLargeDecoderBlock bytes or more go through the pool's large
// blocks, so that a decoder set up again and again (joined streams, a zip's
// members) reuses its dictionary; smaller ones are malloc's.
inline constexpr size_t kLargeDecoderBlock = 1u << 20;
void* PoolAlloc(void* pool, size_t nmemb, size_t size);
void PoolFree(void* pool, void* p);

enum class EDecodeFailure {
    kNone,
    kDamaged,      // the stream is cut short or its data is damaged
    kUnsupported,  // a header asks for what is not unpacked here (reserved flags, more memory than the limit)
    kInput,        // the input below failed
    kLimit,        // the budget ran out
};

class CDecompressInput final : public CArchiveInput {
public:
    // kind: kGzip, kBzip2, kXz or kLzma.
    CDecompressInput(CArchiveInput& input, EObjectKind kind, SArchiveBudget& budget, CBlockPool* pool = nullptr);
    ~CDecompressInput() override;
    CDecompressInput(const CDecompressInput&) = delete;
    CDecompressInput& operator=(const CDecompressInput&) = delete;

    // Unpacked bytes: their count, 0 after the last stream, -1 once it failed
    // (after every byte unpacked before the failure was handed out).
    ssize_t Read(const void** data) override;
    EDecodeFailure Failure() const { return m_failure; }
    // Bytes of the input consumed by the streams.
    uint64_t Consumed() const { return m_consumed; }
    // After Read returned 0: the input's bytes behind the last stream, in
    // order, then 0 at the input's end.
    CArchiveInput& Rest() { return m_rest; }

private:
    struct SCodec;
    class CRest final : public CArchiveInput {
    public:
        explicit CRest(CDecompressInput& owner) : m_owner(owner) {}
        ssize_t Read(const void** data) override;

    private:
        CDecompressInput& m_owner;
    };

    bool Fill();             // more input when none is left; false at its end or on an error
    bool StartStream();      // a new stream begins at the input's position
    bool GzipHeader();       // reads a gzip member's header up to its compressed data
    bool GzipTrailer();      // reads and checks the CRC and size behind a gzip member's data
    bool Skip(uint64_t n);   // passes over n bytes of input
    bool AtAnotherStream();  // whether another stream follows the one that ended
    void PassZeros(bool& failed);   // zeros four at a time, into m_padding
    bool LzipBehind(bool& failed);  // an lzip member behind zeros, past the stream's end
    bool Fail(EDecodeFailure f);

    CArchiveInput& m_input;
    EObjectKind m_kind;
    SArchiveBudget& m_budget;
    std::unique_ptr<SCodec> m_codec;
    const unsigned char* m_in = nullptr;  // the input not consumed yet
    size_t m_inLen = 0;
    std::vector<unsigned char> m_look;  // input gathered to see what follows a stream
    bool m_inputEnded = false;
    uint64_t m_padding = 0;  // zeros read past behind a stream, handed to Rest when no stream follows
    CBlock m_out;
    uint64_t m_consumed = 0;
    bool m_ended = false;
    bool m_streamOpen = false;
    uint32_t m_crc = 0;         // of the gzip member being unpacked
    uint64_t m_memberOut = 0;   // bytes it unpacked
    EDecodeFailure m_failure = EDecodeFailure::kNone;
    CRest m_rest{*this};
};

}  // namespace oxa_mm
