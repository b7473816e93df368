// Archives read through libarchive: tar in its formats (v7, ustar, GNU, pax)
// and zip. The bytes come from the top-level file or a copy in memory (random
// access), or in order from the data of a member of an enclosing archive or a
// decompressed stream (decompress_input.h), so archives nest without
// temporary files. Every byte that comes out of a decompressor (a compressed
// stream, a zip member) is counted against one budget per top-level file, the
// limit against archive bombs; tar data is stored, not expanded.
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
// A zip end-of-central-directory record is looked for in this many bytes at
// the end of a file, as libarchive's reader of seekable zip files does.
inline constexpr size_t kZipEndSearchBytes = 16 * 1024;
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
    std::unique_ptr<unsigned char[]> Take() {
        if (m_free.empty()) return std::unique_ptr<unsigned char[]>(new unsigned char[kPoolBlockBytes]);
        std::unique_ptr<unsigned char[]> b = std::move(m_free.back());
        m_free.pop_back();
        return b;
    }
    void Give(std::unique_ptr<unsigned char[]> b) {
        if (m_free.size() < kKept) m_free.push_back(std::move(b));
    }

private:
    static constexpr size_t kKept = 16;
    std::vector<std::unique_ptr<unsigned char[]>> m_free;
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

class CArchiveReader;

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
    explicit CMemberInput(CArchiveReader& parent, CBlockPool* pool = nullptr) : m_parent(parent), m_buffer(pool) {}
    ssize_t Read(const void** data) override;

private:
    CArchiveReader& m_parent;
    CBlock m_buffer;
};

// An input read in order that keeps the bytes it handed out last, so that an
// object's first bytes can be looked at before it is opened, and a reader
// that stopped short of what it read ahead (libarchive at the end of a tar)
// can be followed from where it stopped. While a tap is set, every byte taken
// from the input below goes to it once, as it is first taken: the object's own
// bytes are matched whatever reads them. The last block taken is used where
// the input below left it, and copied only when it has to outlive the next.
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

private:
    bool TakeBelow(const void** data, size_t* len);
    // Before the next block is taken: the lent one is copied where it must
    // outlive it.
    void Settle();
    uint64_t KeptEnd() const { return m_keptStart + m_kept.size(); }

    CArchiveInput& m_input;
    bool m_keep = true;
    CMatchStream* m_tap = nullptr;
    uint64_t m_tapLimit = UINT64_MAX;
    uint64_t m_tapped = 0;
    std::vector<unsigned char> m_kept;  // bytes [m_keptStart, KeptEnd())
    uint64_t m_keptStart = 0;
    const unsigned char* m_lent = nullptr;  // bytes [KeptEnd(), m_taken), where the input below has them
    size_t m_lentLen = 0;
    uint64_t m_taken = 0;
    uint64_t m_pos = 0;
    bool m_ended = false;
    bool m_failed = false;
};

enum class EArchiveNext { kEntry, kEnd, kError };

// What a reader is opened as.
enum class EArchiveOpen {
    kTar,        // one tar archive, up to its end blocks
    kZip,        // a zip by its central directory (the input must be seekable)
    kZipInOrder, // a zip by its local headers, in order
};

struct SArchiveEntry {
    std::string name;          // as stored, for display see SafeMemberName
    bool regular = false;      // a file with data of its own (not a directory, link or device)
    // A zip member said to be a symbolic link: what its data holds (the
    // reader hands it out as the link's target, not as data).
    std::string linkData;
    int64_t size = -1;         // -1 when the archive does not say
    int64_t headerOffset = 0;  // where the entry's headers begin in the input (tar)
};

class CArchiveReader {
public:
    CArchiveReader(CArchiveInput& input, SArchiveBudget& budget, CBlockPool* pool = nullptr);
    ~CArchiveReader();
    CArchiveReader(const CArchiveReader&) = delete;
    CArchiveReader& operator=(const CArchiveReader&) = delete;

    // Reads the first header. False when the input is not what it is opened
    // as, or damaged at its start.
    bool Open(EArchiveOpen as);
    // The next entry (the first one read by Open comes first). The data of the
    // previous entry is read to its end first, counted against the budget.
    EArchiveNext Next(SArchiveEntry& entry);
    // Data of the current entry: bytes, 0 at its end, -1 on an error or when the
    // budget ran out (LimitHit()).
    ssize_t ReadData(void* buffer, size_t n);

    bool LimitHit() const { return m_budget.exceeded; }
    // Bytes of the current entry's data handed out so far (those read out by
    // Next included), and whether its end was reached.
    uint64_t EntryBytes() const { return m_entryBytes; }
    bool EntryEnded() const { return m_entryEnded; }
    // Entries Next returned, whatever their type.
    uint64_t Entries() const { return m_entries; }
    // Where the headers of the last entry returned by Next began, or where the
    // end of the archive was found after Next returned kEnd.
    int64_t LastHeaderOffset() const { return m_lastHeader; }
    std::string Error() const;

private:
    static ssize_t ReadCallback(struct archive* a, void* self, const void** data);
    static int64_t SeekCallback(struct archive* a, void* self, int64_t offset, int whence);
    bool Drain();
    bool ReadHeader();

    CArchiveInput& m_input;
    SArchiveBudget& m_budget;
    struct archive* m_archive = nullptr;
    ::archive_entry* m_entry = nullptr;
    bool m_pending = false;  // Open read a header that Next has not returned yet
    bool m_inData = false;   // the current entry's data is not read to its end
    bool m_done = false;
    bool m_counted = false;  // data bytes are counted against the budget (a zip)
    bool m_dataFailed = false;  // the current entry's data failed
    int64_t m_lastHeader = 0;
    uint64_t m_entries = 0;
    uint64_t m_entryBytes = 0;
    bool m_entryEnded = false;
    int m_status = 0;
    CBlock m_drain;
};

// What the first bytes of an object say it is.
enum class EObjectKind { kPlain, kTar, kZip, kGzip, kBzip2, kXz };
EObjectKind ProbeObject(const unsigned char* head, size_t n);
inline bool IsCompressed(EObjectKind k) { return k == EObjectKind::kGzip || k == EObjectKind::kBzip2 || k == EObjectKind::kXz; }

// Whether the first bytes of an object are those of an archive or compressed
// file the reader knows (a tar header with a valid checksum or the ustar
// magic, gzip, bzip2, xz or zip).
bool LooksLikeArchive(const unsigned char* head, size_t n);
// Whether they are those of a gzip, bzip2 or xz stream.
bool LooksCompressed(const unsigned char* head, size_t n);
// Whether a 512-byte block is a tar header with a valid checksum.
bool IsTarHeader(const unsigned char* block);
// How many bytes at the start of p are zeros, and how many of them make
// whole 512-byte blocks.
size_t LeadingZeroBytes(const unsigned char* p, size_t n);
size_t LeadingZeroBlocks(const unsigned char* p, size_t n);

// Where a zip ends and begins in a file of size bytes, from its last bytes
// (tail, the file's bytes from tailOffset to its end): the end record is the
// last one in the final kZipEndSearchBytes that passes libarchive's checks of
// it. end is where the bytes after the fixed part of that record begin (its
// comment and anything behind it).
struct SZipEnd {
    uint64_t record = 0;          // where the end record begins
    uint64_t end = 0;             // record + its fixed part
    uint64_t directory = 0;       // the central directory's offset as the record gives it
    uint64_t directorySize = 0;
    uint64_t entries = 0;         // how many entries the directory holds, as the record says
    // A zip64 end: where its locator says the zip64 end record is (counted
    // from the zip's start, as every offset in the zip) and where the
    // locator itself begins. Its counts and directory are read by ZipStart.
    bool zip64 = false;
    uint64_t zip64Record = 0;
    uint64_t locator = 0;
};
bool FindZipEnd(const unsigned char* tail, size_t tailLen, uint64_t tailOffset, SZipEnd& out);
// Whether p holds the signature of an end record at all: a fast look before
// FindZipEnd's, for the last bytes of every file that starts like no archive.
bool MayHoldZipEnd(const unsigned char* p, size_t n);
// The first zip local header signature in p, or nullptr: the same fast look,
// for every block of an object that may hold a zip behind other bytes.
const unsigned char* FindZipLocalSignature(const unsigned char* p, size_t n);
// Where the first member of a zip begins. The central directory ends where
// the end record (or the zip64 end record) begins, so the bytes put in front
// of the zip are where the directory lies less the offset the record gives
// (as libarchive finds a directory that data in front of the zip moved); the
// first member is at that start, else (offsets written for the whole file, a
// self-extractor's) where the directory's first entry says, moved by as
// much. 0 when it cannot tell. Fills in a zip64 end's counts.
uint64_t ZipStart(CByteSource& source, SZipEnd& end);
// Where the first local header signature lies at or after from: UINT64_MAX
// when there is none.
uint64_t FindLocalHeader(CByteSource& source, uint64_t from);
// How many local header signatures lie in [from, to), counted up to most.
uint64_t CountLocalHeaders(CByteSource& source, uint64_t from, uint64_t to, uint64_t most);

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
