// Where archives' bytes come from and how their members are handed out: the
// inputs (the top-level file or a copy in memory, read by random access; the
// data of a member of an enclosing archive or a decompressed stream, read in
// order, decompress_input.h), so archives nest without temporary files; the
// readers' common form (CEntryReader: tar_reader.h, zip_reader.h, and a zip
// read in order by its local headers through libarchive); what the first
// bytes of an object say it is; how member names are shown. Every byte that
// comes out of a decompressor (a compressed stream, a zip member, a sparse
// member's holes) is counted against one budget per top-level file, the limit
// against archive bombs; tar data is stored, not expanded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/oxa_mmgr/byte_source.h"

struct archive;
struct archive_entry;

namespace oxa_mm {

class CMatchStream;

// Bytes at the start of an object that the archive probe needs (a tar header).
inline constexpr size_t kArchiveProbeBytes = 512;
inline constexpr size_t kTarBlockBytes = 512;
// Archive bombs: all bytes that come out of the decompressors of one top-level
// file (every nesting level counted), and, once more than kBombRatioFloor
// bytes came out, their ratio to how far the file was read.
inline constexpr uint64_t kMaxExpandedBytes = 4ull << 30;
inline constexpr uint64_t kBombRatioFloor = 32ull << 20;
inline constexpr uint64_t kMaxExpansionRatio = 250;
// Archives inside archives, whatever the depth option says: each level holds a
// reader and its buffers.
inline constexpr uint32_t kMaxArchiveNesting = 32;
// Compression layers stacked on one stream (a file gzipped again and again)
// that are unpacked; what lies behind more is never unpacked.
inline constexpr int kMaxCompressionLayers = 24;
inline constexpr size_t kZipEndRecordBytes = 22;

struct SArchiveBudget {
    uint64_t raw = 0;       // how far the top-level file was read
    uint64_t expanded = 0;  // bytes handed out by the decompressors, every level
    bool exceeded = false;

    // Counts n more expanded bytes; false once a limit is passed.
    bool Take(uint64_t n);
};

// Blocks of kPoolBlockBytes kept for the readers of the next objects: a scan
// reads many small archives, and a block taken anew for each costs the
// memory's first touch every time.
inline constexpr size_t kPoolBlockBytes = 128 * 1024;
class CBlockPool {
public:
    CBlockPool() = default;
    ~CBlockPool() { ReleaseLarge(); }
    CBlockPool(const CBlockPool&) = delete;
    CBlockPool& operator=(const CBlockPool&) = delete;
    std::unique_ptr<unsigned char[]> Take() {
        if (m_free.empty()) return std::unique_ptr<unsigned char[]>(new unsigned char[kPoolBlockBytes]);
        std::unique_ptr<unsigned char[]> b = std::move(m_free.back());
        m_free.pop_back();
        return b;
    }
    void Give(std::unique_ptr<unsigned char[]> b) {
        if (m_free.size() < kKept) m_free.push_back(std::move(b));
    }

    // Large blocks of a decoder's own (liblzma's dictionaries, up to the
    // memory it may take), from malloc: the largest one given back is kept
    // for the next decoder, which otherwise maps and unmaps a dictionary of
    // the size its header names for every one of the many small streams or
    // members one file may join (each mapping of hundreds of MiB costing
    // far more than the bytes that asked for it). GiveLarge takes any block
    // TakeLarge or malloc gave; ReleaseLarge frees the one kept (at the end
    // of each object's scan).
    void* TakeLarge(size_t n);
    void GiveLarge(void* p);
    void ReleaseLarge();
    // Large blocks taken from malloc so far, and whether one is kept.
    uint64_t LargeBlocksMade() const { return m_largeMade; }
    bool KeepsLarge() const { return m_spare.p != nullptr; }

private:
    static constexpr size_t kKept = 16;
    std::vector<std::unique_ptr<unsigned char[]>> m_free;
    struct SLarge {
        void* p = nullptr;
        size_t size = 0;
    };
    std::vector<SLarge> m_lent;  // large blocks in use
    SLarge m_spare;
    uint64_t m_largeMade = 0;
};

// A block of memory taken at its first use (from a pool when given one, when
// it is a pool's size) and never zeroed: readers fill it before anything
// reads it.
class CBlock {
public:
    explicit CBlock(CBlockPool* pool = nullptr) : m_pool(pool) {}
    ~CBlock() {
        if (m_pool && m_pooled) m_pool->Give(std::move(m_bytes));
    }
    CBlock(const CBlock&) = delete;
    CBlock& operator=(const CBlock&) = delete;
    unsigned char* Get(size_t n) {
        if (!m_bytes) {
            m_pooled = m_pool && n == kPoolBlockBytes;
            m_bytes = m_pooled ? m_pool->Take() : std::unique_ptr<unsigned char[]>(new unsigned char[n]);
        }
        return m_bytes.get();
    }

private:
    CBlockPool* m_pool;
    bool m_pooled = false;
    std::unique_ptr<unsigned char[]> m_bytes;
};

// Looks at an object's bytes as they pass, each once and in order (another
// reading of the same bytes).
class CByteWatch {
public:
    virtual ~CByteWatch() = default;
    virtual void Bytes(const unsigned char* p, size_t n) = 0;
};

// Where an archive's bytes come from. Never copied: an input wrapping another
// is made from it as a CArchiveInput&.
class CArchiveInput {
public:
    CArchiveInput() = default;
    CArchiveInput(const CArchiveInput&) = delete;
    CArchiveInput& operator=(const CArchiveInput&) = delete;
    virtual ~CArchiveInput() = default;
    // The next bytes in order: their count, 0 at the end, -1 on an error.
    // *data stays valid until the next call.
    virtual ssize_t Read(const void** data) = 0;
    virtual bool CanSeek() const { return false; }
    // lseek() semantics; only called when CanSeek().
    virtual int64_t Seek(int64_t offset, int whence) {
        (void)offset;
        (void)whence;
        return -1;
    }
};

// A range [start, end) of a random-access source (the top-level file, or a
// copy of a member in memory), positions counted from start. When head is
// given it holds the source's first headLen bytes, read already, and is
// handed out in place of reading them again. Seeks only when seekable. With a
// budget (the top-level file), how far the file was read is its raw count.
class CSourceInput final : public CArchiveInput {
public:
    CSourceInput(CByteSource& source, bool seekable, uint64_t start = 0, uint64_t end = UINT64_MAX,
                 const unsigned char* head = nullptr, size_t headLen = 0, SArchiveBudget* budget = nullptr,
                 CBlockPool* pool = nullptr);
    ssize_t Read(const void** data) override;
    bool CanSeek() const override { return m_seekable; }
    int64_t Seek(int64_t offset, int whence) override;
    // Whether a read of the source failed (as opposed to its end).
    bool Failed() const { return m_failed; }

private:
    CByteSource& m_source;
    bool m_seekable;
    uint64_t m_start, m_end;
    const unsigned char* m_head;
    size_t m_headLen;
    SArchiveBudget* m_budget;
    uint64_t m_pos = 0;  // from m_start
    bool m_failed = false;
    CBlock m_buffer;
};

enum class EArchiveNext { kEntry, kEnd, kError };

struct SArchiveEntry {
    std::string name;          // as stored, for display see SafeMemberName
    bool regular = false;      // a file with data of its own (not a directory, link or device)
    // A zip member said to be a symbolic link: what its data holds (the
    // in-order reader hands it out as the link's target, not as data).
    std::string linkData;
    int64_t size = -1;         // -1 when the archive does not say
    int64_t headerOffset = 0;  // where the entry's headers begin in the input (tar)
    // A reading no reader is known to take whole (a zip's local header no
    // directory lists): kept only when it is read whole or holds a detection.
    bool tentative = false;
    // Another reading of a member handed out already (a zip's member read
    // by its directory and by its local header): not one more member.
    bool furtherReading = false;
};

// The members of an archive, one after the other, each with its data.
class CEntryReader {
public:
    virtual ~CEntryReader() = default;
    // The next entry (the data of the previous one is left behind).
    virtual EArchiveNext Next(SArchiveEntry& entry) = 0;
    // Data of the current entry: bytes, 0 at its end, -1 on an error or when
    // the budget ran out (LimitHit()).
    virtual ssize_t ReadData(void* buffer, size_t n) = 0;
    // The same, where the reader has the bytes already: *data points at them
    // until the next call. buffer (kInputBlock bytes) is there to copy into.
    virtual ssize_t ReadDataBlock(const void** data, void* buffer) {
        const ssize_t r = ReadData(buffer, kInputBlockBytes);
        *data = buffer;
        return r;
    }
    virtual bool LimitHit() const = 0;
    // Entries Next returned, whatever their type.
    virtual uint64_t Entries() const = 0;
    // Where the headers of the last entry returned by Next began, or where the
    // end of the archive was found after Next returned kEnd.
    virtual int64_t LastHeaderOffset() const = 0;
    // The archive was read on past damage (what a reader took for no
    // header), or the input ended inside it: not known whole.
    virtual bool Damaged() const { return false; }
    // Read in a way some reader might not (a header the readings here do not
    // follow exactly): not known whole.
    virtual bool Unsure() const { return false; }
    static constexpr size_t kInputBlockBytes = 128 * 1024;
};

// Bytes held in memory, then the rest of another input.
class CPrefixedInput final : public CArchiveInput {
public:
    CPrefixedInput(const unsigned char* head, size_t headLen, CArchiveInput& rest)
        : m_head(head), m_headLen(headLen), m_rest(rest) {}
    ssize_t Read(const void** data) override;

private:
    const unsigned char* m_head;
    size_t m_headLen;
    CArchiveInput& m_rest;
};

// The data of the current member of an enclosing archive.
class CMemberInput final : public CArchiveInput {
public:
    explicit CMemberInput(CEntryReader& parent, CBlockPool* pool = nullptr) : m_parent(parent), m_buffer(pool) {}
    ssize_t Read(const void** data) override;

private:
    CEntryReader& m_parent;
    CBlock m_buffer;
};

// An input read in order that keeps the bytes it handed out last, so that an
// object's first bytes can be looked at before it is opened, and a reader
// that stopped short of what it read ahead (a tar reader at the end of a tar)
// can be followed from where it stopped. While a tap is set, every byte taken
// from the input below goes to it once, as it is first taken: the object's own
// bytes are matched whatever reads them; so do watches (other readings of the
// same bytes). The last block taken is used where the input below left it,
// and copied only when it has to outlive the next.
class CTrackedInput final : public CArchiveInput {
public:
    explicit CTrackedInput(CArchiveInput& input) : m_input(input) {}
    ssize_t Read(const void** data) override;

    // Bytes fed to the tap go to it only while the tap has had fewer than
    // limit bytes (an object matched up to a size limit).
    void SetTap(CMatchStream* tap, uint64_t limit = UINT64_MAX) {
        m_tap = tap;
        m_tapLimit = limit;
    }
    void SetTapLimit(uint64_t limit) { m_tapLimit = limit; }
    // A watch is given the bytes from the current position on: those taken
    // already, at once, then every byte as it is taken. nullptr takes it away.
    void Watch(CByteWatch* watch);
    void Unwatch(CByteWatch* watch);
    // Makes at least want bytes from the current position available in one
    // piece (fewer at the end or on an error): *data points at them, nothing
    // is consumed. Returns how many there are.
    size_t Peek(size_t want, const unsigned char** data);
    // Where the next Read starts, and how many bytes were taken from below.
    uint64_t Position() const { return m_pos; }
    uint64_t Taken() const { return m_taken; }
    // Goes back (or forward within what was taken) to pos; false when those
    // bytes are no longer kept.
    bool Reposition(uint64_t pos);
    // Nothing read from here on is gone back to: it is handed out as it comes
    // from below, without a copy.
    void Forget() { m_keep = false; }
    bool Ended() const { return m_ended && m_pos == m_taken; }
    bool Failed() const { return m_failed; }
    // Bytes held in memory to be handed out again.
    size_t Held() const { return m_kept.size(); }

private:
    bool TakeBelow(const void** data, size_t* len);
    // Before the next block is taken: the lent one is copied where it must
    // outlive it.
    void Settle();
    // Lets go of kept bytes no reader goes back to.
    void DropBehind();
    uint64_t KeptEnd() const { return m_keptStart + m_kept.size(); }

    CArchiveInput& m_input;
    bool m_keep = true;
    CMatchStream* m_tap = nullptr;
    uint64_t m_tapLimit = UINT64_MAX;
    uint64_t m_tapped = 0;
    static constexpr size_t kMaxWatches = 4;
    CByteWatch* m_watches[kMaxWatches] = {};
    std::vector<unsigned char> m_kept;  // bytes [m_keptStart, KeptEnd())
    uint64_t m_keptStart = 0;
    const unsigned char* m_lent = nullptr;  // bytes [KeptEnd(), m_taken), where the input below has them
    size_t m_lentLen = 0;
    uint64_t m_taken = 0;
    uint64_t m_pos = 0;
    bool m_ended = false;
    bool m_failed = false;
};

// A zip read in order by its local headers, through libarchive: a zip inside
// another archive or a stream that is too large to copy and read by its
// directory.
class CArchiveReader final : public CEntryReader {
public:
    CArchiveReader(CArchiveInput& input, SArchiveBudget& budget, CBlockPool* pool = nullptr);
    ~CArchiveReader() override;
    CArchiveReader(const CArchiveReader&) = delete;
    CArchiveReader& operator=(const CArchiveReader&) = delete;

    // Reads the first header. False when the input is no zip, or damaged at
    // its start.
    bool Open();
    EArchiveNext Next(SArchiveEntry& entry) override;
    ssize_t ReadData(void* buffer, size_t n) override;
    bool LimitHit() const override { return m_budget.exceeded; }
    uint64_t Entries() const override { return m_entries; }
    int64_t LastHeaderOffset() const override { return m_lastHeader; }
    std::string Error() const;

private:
    static ssize_t ReadCallback(struct archive* a, void* self, const void** data);
    bool Drain();
    bool ReadHeader();

    CArchiveInput& m_input;
    SArchiveBudget& m_budget;
    struct archive* m_archive = nullptr;
    ::archive_entry* m_entry = nullptr;
    bool m_pending = false;  // Open read a header that Next has not returned yet
    bool m_inData = false;   // the current entry's data is not read to its end
    bool m_done = false;
    bool m_dataFailed = false;  // the current entry's data failed
    int64_t m_lastHeader = 0;
    uint64_t m_entries = 0;
    int m_status = 0;
    CBlock m_drain;
};

// What the first bytes of an object say it is.
// kLzma: xz's older format (".lzma", LZMA_Alone), which xz -dc, python and
// GNU tar (through lzma) unpack.
enum class EObjectKind { kPlain, kTar, kZip, kGzip, kBzip2, kXz, kLzma };
EObjectKind ProbeObject(const unsigned char* head, size_t n);
inline bool IsCompressed(EObjectKind k) {
    return k == EObjectKind::kGzip || k == EObjectKind::kBzip2 || k == EObjectKind::kXz || k == EObjectKind::kLzma;
}

// How the programs that read tars read an object as a tar beside the reading
// its first bytes make, whatever kind those make it (the one rule every
// kind's reading follows): GNU tar takes a first block that is a header
// before any compression magic it knows, and reads an object whose magic it
// does not know (a zip, gzip's old magic, an .lzma that does not begin with
// its "5d 00 00") as a tar, passing over blocks that are no header up to one
// that is; python's tarfile tries a tar first, at the first block.
// kNone: no other reading (a tar, or an object looked at as one already);
// kAtStart: a tar from the first block, which is a header; kSearch: a tar
// from the first block that is a header, if any.
enum class ETarBeside { kNone, kAtStart, kSearch };
ETarBeside TarBeside(EObjectKind kind, const unsigned char* head, size_t n);
// Whether a block is a header to GNU tar's or python's reading of a first block.
bool TarHeaderAtStart(const unsigned char* head, size_t n);

// Whether the first bytes of an object are those of an archive or compressed
// file the reader knows (a tar header whose checksum holds as GNU tar or
// python checks it, or with the ustar magic; gzip, bzip2, xz or zip).
bool LooksLikeArchive(const unsigned char* head, size_t n);
// Whether they are those of a gzip, bzip2 or xz stream.
bool LooksCompressed(const unsigned char* head, size_t n);
// How many bytes at the start of p are zeros, and how many of them make
// whole 512-byte blocks.
size_t LeadingZeroBytes(const unsigned char* p, size_t n);
size_t LeadingZeroBlocks(const unsigned char* p, size_t n);

// A member name as it is shown below its archive: components ".." become
// "%2E%2E", a leading '/' becomes "%2F", "." and empty components are dropped
// and '%' is written "%25", so "<archive>/<member>" never names anything outside
// the archive and stays unambiguous. An empty result is "%00".
std::string SafeMemberName(const std::string& raw);
// The names of the bytes of an object that no member accounts for, shown as
// its members: what lies in front of an archive that does not start at the
// start of the object (a self-extractor's program), and what follows an
// archive's or a compressed stream's end (data after a tar's end blocks, a
// zip's comment). SafeMemberName never makes a name with a '%' that is not
// followed by "25", "2E", "2F" or "00", so these never name a member.
inline constexpr const char* kBeforeName = "%before";
inline constexpr const char* kAfterName = "%after";

}  // namespace oxa_mm
