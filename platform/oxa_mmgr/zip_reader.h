// Zips read from a random-access source as the programs that unpack them read
// them, every way at once where they differ:
//   - unzip and python's zipfile read a zip by its central directory, found
//     from the last end record in the final 64 KiB and 22 bytes of the file,
//     whatever its entry counts and disk numbers say; for a zip64 one, python
//     takes the zip64 end record right before its locator, others where the
//     locator says. The directory lies right before the end record (the bytes
//     in front of it move every offset: a self-extractor's program), or where
//     the record says when nothing is there (unzip tries both, and so do its
//     members' local headers).
//   - python takes a member's method, sizes and flags from its directory
//     entry, unzip and libarchive from its local header; python cuts what it
//     unpacks at the entry's size.
//   - gzip -dc unpacks the first member by its local header, and readers in
//     order read members no directory lists.
// Each distinct way to read a member's data is a reading of its own, handed
// out as a member; ordinary zips have one per entry. A reading that cannot be
// unpacked (a method not known here, encryption, damage) fails as a member.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/oxa_mmgr/archive_reader.h"

namespace oxa_mm {

// The window at a file's end where unzip and python look for the end record.
inline constexpr size_t kZipEndWindowBytes = 65535 + kZipEndRecordBytes;

// One way to read a member's data.
struct SZipReading {
    uint32_t name = 0;      // index of its name in the names read
    uint64_t local = 0;     // its local header
    uint64_t data = 0;      // where its data begins
    uint16_t method = 0;
    uint16_t flags = 0;
    uint64_t inLimit = 0;   // compressed bytes read at most (UINT64_MAX: up to the stream's end)
    uint64_t outLimit = 0;  // what is unpacked is cut here (UINT64_MAX: not cut)
    uint64_t size = 0;      // the uncompressed size the header gives (LZMA without an end mark needs it)
    std::vector<uint32_t> crcs;  // any of these is the data's CRC (none: not checked)
    bool listed = true;     // from a directory entry (else a local header no directory lists)
};

// The end records and directories a zip may be read by.
struct SZipLayout {
    bool found = false;       // an end record that leads to a directory
    bool damaged = false;     // entries it lists whose local headers are not there, fewer than it counts
    uint64_t end = 0;         // where the end record read ends (its comment and what follows lie behind)
    uint64_t start = 0;       // where the first member begins (what lies in front is no member's)
    uint64_t directory = 0;   // where the directory read first begins
};

// Finds the readings of a zip in source. False when it holds no end record
// that leads to a directory and does not start with a local header either.
// Readings of local headers no directory lists are added too (tentative:
// listed false). Readings of at most maxMembers members (each by its local
// header, however many readings name it) are made; *capped says when more
// were there.
// Names are kept once each, up to maxNameBytes in all.
bool ZipReadings(CByteSource& source, std::vector<SZipReading>& out, std::vector<std::string>& names,
                 SZipLayout& layout, size_t maxMembers, uint64_t maxNameBytes, bool* capped);

// Whether the last bytes of a file (tail, its last tailLen bytes; the file is
// size bytes long) hold an end record unzip or python would take: the file is
// a zip, whatever it starts as. A fast look for the signature first.
bool MayHoldZipEnd(const unsigned char* p, size_t n);
bool HasZipEnd(const unsigned char* tail, size_t tailLen, uint64_t size);
// Where in tail the end record they take begins, or -1.
int64_t LastZipEnd(const unsigned char* tail, size_t tailLen);
// Where the zip whose end record lies at tail[at] begins as python reads it
// (its directory right before the record, or before the zip64 end record
// right before its locator; its offsets counted from there), the tail being
// the bytes from tailOffset on. False when the tail does not say.
bool ZipStartFromEnd(const unsigned char* tail, size_t tailLen, uint64_t tailOffset, size_t at, uint64_t& start);

// The first zip local header signature in p, or nullptr.
const unsigned char* FindZipLocalSignature(const unsigned char* p, size_t n);

// A member's data as one reading gives it: decompressed, cut, its CRC checked
// once it ended (a mismatch fails it after every byte was handed out). Every
// byte handed out is counted against the budget.
enum class EZipFailure { kNone, kUnsupported, kEncrypted, kDamaged, kInput, kLimit };
class CZipDataInput final : public CArchiveInput {
public:
    CZipDataInput(CByteSource& source, const SZipReading& reading, SArchiveBudget& budget, CBlockPool* pool = nullptr);
    ~CZipDataInput() override;
    CZipDataInput(const CZipDataInput&) = delete;
    CZipDataInput& operator=(const CZipDataInput&) = delete;
    ssize_t Read(const void** data) override;
    EZipFailure Failure() const { return m_failure; }
    uint64_t Produced() const { return m_produced; }
    // Ended at its cut with more of its stream behind (what a reader that
    // does not cut, or does not look at the size, unpacks is more).
    bool Cut() const { return m_cut; }
    // Its stream ended short of the size its reading gives.
    bool Short() const { return m_short; }
    // Failed for want of input at its compressed size (a reader that reads
    // to the stream's end reads on).
    bool InputExhausted() const { return m_failure == EZipFailure::kDamaged && m_inputEnded && m_reading.method != 0; }

private:
    struct SCodec;
    bool Fail(EZipFailure f);
    CSourceInput m_in;
    const SZipReading& m_reading;
    SArchiveBudget& m_budget;
    std::unique_ptr<SCodec> m_codec;
    const unsigned char* m_pending = nullptr;  // input not consumed yet
    size_t m_pendingLen = 0;
    std::vector<unsigned char> m_look;  // LZMA: the stream's first bytes, gathered with its properties
    bool m_inputEnded = false;
    bool m_ended = false;
    bool m_cut = false;
    bool m_short = false;
    uint32_t m_crc = 0;
    uint64_t m_produced = 0;
    EZipFailure m_failure = EZipFailure::kNone;
    CBlock m_out;
    CBlockPool* m_pool;  // liblzma's large blocks
};

}  // namespace oxa_mm

namespace oxa_mm {

// A source read in small pieces that mostly follow each other (a zip's
// directory entries, its local headers, its small members' data): each read
// of up to kPieceBytes is served from one block read ahead, larger ones go
// through.
class CReadAheadSource final : public CByteSource {
public:
    explicit CReadAheadSource(CByteSource& source, CBlockPool* pool = nullptr) : m_source(source), m_block(pool) {}
    uint64_t Size() const override { return m_source.Size(); }
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override;
    bool NextData(uint64_t offset, uint64_t* start, uint64_t* end) override {
        return m_source.NextData(offset, start, end);
    }
    bool LimitHit() const override { return m_source.LimitHit(); }
    static constexpr size_t kPieceBytes = 16 * 1024;

private:
    CByteSource& m_source;
    CBlock m_block;
    uint64_t m_at = 0;  // the block holds [m_at, m_at + m_len)
    size_t m_len = 0;
};

// The readings of a zip in a random-access source as members, in order.
class CZipReader final : public CEntryReader {
public:
    CZipReader(CByteSource& source, SArchiveBudget& budget, CBlockPool* pool = nullptr);
    ~CZipReader() override;
    // False when the source is no zip (ZipReadings).
    bool Open(size_t maxMembers, uint64_t maxNameBytes);
    // The reading Next handed out last, and the source it reads.
    const SZipReading* Current() const { return m_current < m_readings.size() ? &m_readings[m_current] : nullptr; }
    CByteSource& Source() { return m_source; }
    const SZipLayout& Layout() const { return m_layout; }
    // More members or names were there than were read.
    bool Capped() const { return m_capped; }
    // The bytes of the names the reader holds for the readings still to
    // come (its copies of them are handed out), and those it let go since
    // the last call.
    uint64_t HeldNameBytes() const { return m_heldNameBytes; }
    uint64_t TakeReleasedNameBytes();
    // Lets go of every name held; returns their bytes and those let go
    // since the last call.
    uint64_t DropNames();

    EArchiveNext Next(SArchiveEntry& entry) override;
    ssize_t ReadData(void* buffer, size_t n) override;
    ssize_t ReadDataBlock(const void** data, void* buffer) override;
    bool LimitHit() const override { return m_budget.exceeded; }
    uint64_t Entries() const override { return m_entries; }
    int64_t LastHeaderOffset() const override { return m_current < m_readings.size() ? static_cast<int64_t>(m_readings[m_current].local) : 0; }
    // Why the current member's data failed.
    EZipFailure DataFailure() const { return m_data ? m_data->Failure() : EZipFailure::kNone; }

private:
    void FollowUp();
    void Index(const SZipReading& r);
    CByteSource& m_source;
    CReadAheadSource m_ahead;  // what the readings and their data read through
    SArchiveBudget& m_budget;
    CBlockPool* m_pool;
    std::vector<SZipReading> m_readings;
    std::vector<std::string> m_names;
    std::vector<uint32_t> m_nameUses;  // readings still to come that name each name
    uint64_t m_heldNameBytes = 0, m_releasedNameBytes = 0;
    std::vector<uint32_t> m_memberOf;  // the member of each reading
    std::vector<bool> m_memberHanded;  // a reading of the member was handed out
    // The readings made, to find whether one reads on further already.
    std::set<std::tuple<uint64_t, uint16_t, uint64_t, uint64_t>> m_exact;
    std::map<std::tuple<uint64_t, uint16_t, uint64_t>, uint64_t> m_furthest;
    SZipLayout m_layout;
    bool m_capped = false;
    size_t m_current = SIZE_MAX;
    std::unique_ptr<CZipDataInput> m_data;
    uint64_t m_entries = 0;
};

}  // namespace oxa_mm
