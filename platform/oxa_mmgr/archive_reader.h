// Archives read through libarchive: tar in its formats (v7, ustar, GNU, pax),
// gzip-, bzip2-, xz- or zstd-compressed tar, a single gzip/bzip2/xz/zstd file,
// and zip. The bytes come from the top-level file (random access) or from the
// data of a member of an enclosing archive (in order only), so archives nest
// without temporary files. Every byte that comes out of a decompressor (a
// compressed file, a zip member) is counted against one budget per top-level
// file, the limit against archive bombs; tar data is stored, not expanded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/oxa_mmgr/byte_source.h"

struct archive;
struct archive_entry;

namespace oxa_mm {

class CMatchStream;

// Bytes at the start of an object that the archive probe needs (a tar header).
inline constexpr size_t kArchiveProbeBytes = 512;
// Archive bombs: all bytes that come out of the readers of one top-level file
// (every nesting level counted), and, once more than kBombRatioFloor bytes came
// out, their ratio to the bytes read from the file.
inline constexpr uint64_t kMaxExpandedBytes = 4ull << 30;
inline constexpr uint64_t kBombRatioFloor = 32ull << 20;
inline constexpr uint64_t kMaxExpansionRatio = 250;
// Archives inside archives, whatever the depth option says: each level holds a
// reader and its buffers.
inline constexpr uint32_t kMaxArchiveNesting = 32;
// Compression layers the library stacks on one input: it refuses to open a
// stream that needs more, and what is behind them is never unpacked.
inline constexpr int kLibraryFilterLimit = 25;

struct SArchiveBudget {
    uint64_t raw = 0;       // bytes read from the top-level file
    uint64_t expanded = 0;  // bytes handed out by the readers, every level
    bool exceeded = false;

    // Counts n more expanded bytes; false once a limit is passed.
    bool Take(uint64_t n);
};

// Where an archive's bytes come from.
class CArchiveInput {
public:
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

// The top-level file: its first block was read already (it served the probe)
// and is handed out first; the rest is read from the source.
class CSourceInput final : public CArchiveInput {
public:
    CSourceInput(CByteSource& source, const unsigned char* head, size_t headLen, SArchiveBudget& budget);
    ssize_t Read(const void** data) override;
    bool CanSeek() const override { return true; }
    int64_t Seek(int64_t offset, int whence) override;

private:
    CByteSource& m_source;
    const unsigned char* m_head;
    size_t m_headLen;
    SArchiveBudget& m_budget;
    uint64_t m_pos = 0;
    std::vector<unsigned char> m_buffer;
};

class CArchiveReader;

// The data of the current member of an enclosing archive. The bytes read
// before it was opened (the probe) come first. While a tap is set, every byte
// handed out is also fed to it, so a member that only looked like an archive is
// still matched whole.
class CMemberInput final : public CArchiveInput {
public:
    CMemberInput(CArchiveReader& parent, const unsigned char* head, size_t headLen);
    ssize_t Read(const void** data) override;
    void SetTap(CMatchStream* tap) { m_tap = tap; }
    bool Failed() const { return m_failed; }

private:
    CArchiveReader& m_parent;
    const unsigned char* m_head;
    size_t m_headLen;
    bool m_headDone = false;
    bool m_failed = false;
    CMatchStream* m_tap = nullptr;
    std::vector<unsigned char> m_buffer;
};

enum class EArchiveNext { kEntry, kEnd, kError };

// What a reader is opened as.
enum class EArchiveOpen {
    kArchive,         // tar or zip
    kArchiveOfStream, // tar or zip in a decompressed stream: zero blocks between
                      // tar headers are passed over, as "tar -i" does
    kCompressed,      // a gzip, bzip2 or xz stream, handed out whole as one entry
};

struct SArchiveEntry {
    std::string name;          // as stored, for display see SafeMemberName
    bool regular = false;      // a file with data of its own (not a directory, link or device)
    int64_t size = -1;         // -1 when the archive does not say
    int64_t headerOffset = 0;  // where the entry's headers begin in the uncompressed stream
};

class CArchiveReader {
public:
    CArchiveReader(CArchiveInput& input, SArchiveBudget& budget);
    ~CArchiveReader();
    CArchiveReader(const CArchiveReader&) = delete;
    CArchiveReader& operator=(const CArchiveReader&) = delete;

    // Reads the first header. False when the input is not what it is opened
    // as: damaged at its start, or (kCompressed) not compressed.
    bool Open(EArchiveOpen as);
    // The next entry (the first one read by Open comes first). The data of the
    // previous entry is read to its end first, counted against the budget.
    EArchiveNext Next(SArchiveEntry& entry);
    // Data of the current entry: bytes, 0 at its end, -1 on an error or when the
    // budget ran out (LimitHit()).
    ssize_t ReadData(void* buffer, size_t n);

    bool LimitHit() const { return m_budget.exceeded; }
    // Open failed because the input needs more decompression layers than the
    // library stacks: its data lies past what the engine unpacks.
    bool LayerLimitHit() const { return m_layerLimitHit; }
    // Bytes of the current entry's data handed out so far (those read out by
    // Next included), and whether its end was reached.
    uint64_t EntryBytes() const { return m_entryBytes; }
    bool EntryEnded() const { return m_entryEnded; }
    // True for an uncompressed tar: the bytes of the stream are the bytes of the
    // file, so a member can be taken out in place.
    bool PlainTar() const { return m_plainTar; }
    // Opened as kCompressed: the one entry is the decompressed stream.
    bool SingleFile() const { return m_single; }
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
    bool m_plainTar = false;
    bool m_single = false;
    bool m_counted = false;  // data bytes are counted against the budget
    bool m_layerLimitHit = false;
    int64_t m_lastHeader = 0;
    uint64_t m_entryBytes = 0;
    bool m_entryEnded = false;
    int m_status = 0;
    std::vector<unsigned char> m_drain;
};

// Whether the first bytes of an object are those of an archive or compressed
// file the reader knows (tar header with a valid checksum, gzip, bzip2, xz,
// zstd or zip).
bool LooksLikeArchive(const unsigned char* head, size_t n);
// Whether they are those of a gzip, bzip2 or xz stream.
bool LooksCompressed(const unsigned char* head, size_t n);
// How many bytes at the start of p are whole 512-byte blocks of zeros.
size_t LeadingZeroBlocks(const unsigned char* p, size_t n);

// A member name as it is shown below its archive: components ".." become
// "%2E%2E", a leading '/' becomes "%2F", "." and empty components are dropped
// and '%' is written "%25", so "<archive>/<member>" never names anything outside
// the archive and stays unambiguous. An empty result is "%00".
std::string SafeMemberName(const std::string& raw);

}  // namespace oxa_mm
