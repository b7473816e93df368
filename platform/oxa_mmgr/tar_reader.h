// Tar archives read as the programs that unpack them read them.
//
// The engine's reading is GNU tar's extraction: which blocks are headers (the
// checksum and size fields parsed as GNU tar parses them; a block that fails
// is passed over and the next one tried, as GNU tar goes on "skipping to next
// header"), what extension headers change (long names, pax records, global
// ones included, sparse maps) and whose data is skipped (regular files and
// unknown types; a directory's, a link's or a device's "data" is read as the
// headers that follow, except where GNU tar skips it). Every entry whose data
// that chain passes over is handed out as a member, whatever its type: some
// reader unpacks it.
//
// Python's tarfile reads some fields otherwise (its number fields, pax
// records, global headers, which types have data): a shadow reading follows it
// over the same bytes as they pass (CTarShadow), and what it would unpack is
// compared with the members the engine's reading gave (SameContent).
//
// Where a header is read in a way neither reading models exactly (a sparse map
// that is not in order, a pax header past the size kept), the reader says so
// (Unsure): the archive is then not known whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/oxa_mmgr/archive_reader.h"

namespace oxa_mm {

// Number fields of a header. GNU tar: one leading NUL passed over, blanks,
// then octal digits ended by the field's end, a NUL or a blank; where not
// octal only, base-256 (a first byte 0x80 or 0xff) and base-64 ('+' or '-')
// as well. -1 when the field holds no number of at most maxValue.
int64_t GnuTarNumber(const unsigned char* p, size_t len, bool octalOnly, uint64_t maxValue);
// Python's tarfile: base-256 (a first byte 0x80 or 0xff), else the text up to
// the first NUL, stripped of white space, as int(text, 8) reads it (a sign,
// "0o", underscores between digits; an empty field is 0). False when python
// refuses it. Values past int64 are clamped.
bool PythonTarNumber(const unsigned char* p, size_t len, int64_t& value);

// A 512-byte block all of zeros: the end of an archive for both readers.
bool IsZeroBlock(const unsigned char* block);
// Whether a block's checksum holds as GNU tar checks it, as python checks it.
bool GnuTarChecksumHolds(const unsigned char* block);
bool PythonTarChecksumHolds(const unsigned char* block);
// A quick look before the checksum: whether the checksum field could be one
// that GNU tar or python takes (a block of any other bytes is no header).
bool TarChecksumFieldPlausible(const unsigned char* block);

// What one reading unpacks a member to: size bytes, made of the stored bytes
// from data on, placed at the chunks' offsets (zeros between them). A member
// that is not sparse (or whose one chunk is all of it) has no chunks listed:
// its stored bytes are all of it.
struct STarContent {
    uint64_t data = 0;
    uint64_t size = 0;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;  // (offset, length), lengths non-zero
    bool operator==(const STarContent& o) const { return data == o.data && size == o.size && chunks == o.chunks; }
    bool Whole() const { return chunks.empty(); }
    // Puts a map that is all of the member in the form without chunks.
    void Normalize() {
        if (chunks.size() == 1 && chunks[0].first == 0 && chunks[0].second == size) chunks.clear();
    }
};

// Member names and pax records are kept up to this size; past it a long name
// is cut (only shown), and a pax header is not read (Unsure).
inline constexpr size_t kMaxTarNameBytes = 64 * 1024;
inline constexpr size_t kMaxPaxBytes = 1u << 20;
// Sparse chunks of one member that are read, and of all members of one tar
// (each reading keeps its members' maps to compare them); members a shadow
// reading keeps, and the bytes of their names.
inline constexpr size_t kMaxSparseChunks = 100000;
inline constexpr size_t kMaxTarChunks = 1000000;
inline constexpr size_t kMaxShadowMembers = 100000;
// A shadow reading keeps the names only to show a member no other reading
// holds, beside the bound on the names of a file's members: past it such a
// member is shown without its name.
inline constexpr size_t kMaxShadowNameBytes = 1u << 20;

// GNU tar's reading, in order, from the input's current position (counted 0).
class CTarReader final : public CEntryReader {
public:
    CTarReader(CArchiveInput& input, SArchiveBudget& budget, CBlockPool* pool = nullptr);
    ~CTarReader() override;

    EArchiveNext Next(SArchiveEntry& entry) override;
    ssize_t ReadData(void* buffer, size_t n) override;
    // Stored bytes are handed out where the input has them.
    ssize_t ReadDataBlock(const void** data, void* buffer) override;
    bool LimitHit() const override { return m_budget.exceeded; }
    uint64_t Entries() const override { return m_entries; }
    int64_t LastHeaderOffset() const override { return static_cast<int64_t>(m_lastHeader); }
    // Blocks were passed over that were no header (a damaged archive, or
    // bytes in front of it), or the input ended inside an entry.
    bool Damaged() const override { return m_damaged; }
    bool Unsure() const override { return m_unsure; }
    // Whether the first block was a header (else the archive, if any, lies
    // behind bytes that are not).
    bool StartedWithHeader() const { return m_firstWasHeader; }
    // What each member handed out unpacks to, in order (the last one's while
    // it is read); TakeContents hands them over.
    const std::vector<STarContent>& Contents() const { return m_contents; }
    std::vector<STarContent> TakeContents() { return std::move(m_contents); }

private:
    struct SCursor;
    struct SPending;
    bool ReadBlock(unsigned char* block);
    bool ReadExtension(uint64_t size, std::string& into, size_t keep);
    bool SkipData();
    ssize_t ReadStored(unsigned char* out, size_t n);

    std::unique_ptr<SCursor> m_in;
    SArchiveBudget& m_budget;
    std::unique_ptr<SPending> m_pending;
    std::vector<std::pair<std::string, std::string>> m_global;  // the last global header's records
    uint64_t m_entries = 0;
    uint64_t m_lastHeader = 0;
    bool m_done = false;
    bool m_damaged = false;
    bool m_unsure = false;
    bool m_firstWasHeader = false;
    bool m_sawBlock = false;
    // The current member's data.
    bool m_inData = false;
    bool m_dataFailed = false;
    STarContent m_content;
    uint64_t m_storedLeft = 0;  // stored bytes of the member not yet read (its padding excluded)
    uint64_t m_padding = 0;     // bytes after them up to the next block
    uint64_t m_outPos = 0;      // of what it unpacks to
    size_t m_chunk = 0;
    std::vector<STarContent> m_contents;
    size_t m_chunksKept = 0;
};

// Python's reading of the same bytes, pushed to it in order from the tar's
// first byte. Finish gives what python would unpack: each member's content
// (from the tar's start) and its name.
class CTarShadow final : public CByteWatch {
public:
    CTarShadow();
    ~CTarShadow() override;
    void Bytes(const unsigned char* p, size_t n) override;
    struct SMember {
        STarContent content;
        std::string name;
    };
    // Members found so far (complete once every byte was pushed). A reading
    // that python would take in a way not followed here (a size that goes
    // back) gives up: Lost().
    const std::vector<SMember>& Members() const { return m_members; }
    bool Lost() const { return m_lost; }

private:
    struct SState;
    void Header(const unsigned char* block);
    void ExtensionDone();
    void Member(const unsigned char* block);
    void Begin();
    void Continue();
    void Emit();
    std::unique_ptr<SState> m_s;
    std::vector<SMember> m_members;
    size_t m_chunksKept = 0, m_nameBytes = 0;
    bool m_lost = false;
};

// Whether a block is a header GNU tar reads (its checksum holds, its size is
// a number); a block of a plain object's bytes at a multiple of 512 that is
// one makes the object a tar to GNU tar, which passes over what is in front
// of it.
bool IsGnuTarHeader(const unsigned char* block);

}  // namespace oxa_mm
