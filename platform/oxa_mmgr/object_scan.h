// One top-level file read into what the scan found in it, before any of its
// events is delivered: every object's own bytes are matched whole (the file's,
// each member's, each decompressed stream's), and an object that is an archive
// or a compressed stream is unpacked as well, into a tree of its members, each
// scanned the same way, nested archives included. The bytes of an archive that
// no member accounts for are members of their own (what lies in front of a zip
// that does not start at the start, what follows an archive's or a stream's
// end). An object that starts like an archive or a stream but cannot be read
// whole gives what it was read as far as it went, and is otherwise not scanned,
// never clean. Limits: the archive budget (archive_reader.h), member counts,
// nesting depth, the member size option, the bytes of member names one file
// may hold. An object that a limit kept from being looked at for an archive
// (a zip behind other bytes among them) is not scanned, never clean.
//
// Each object of the tree holds its own name once; the path of a member
// ("<archive>/<member>", its name shown safely) is made only when it is
// reported.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine-frontend/include/oxa.h"
#include "platform/oxa_mmgr/archive_reader.h"
#include "platform/oxa_mmgr/option_set.h"
#include "platform/oxa_mmgr/signature_db.h"

namespace oxa_mm {

class CReadGuard;

inline constexpr size_t kReadBlock = 256 * 1024;
// Members of one archive tree that are looked at, nested archives, the bytes
// no member accounts for and archives joined behind others included.
inline constexpr size_t kMaxArchiveMembers = 100000;
// Zips read in order (inside other archives or streams) are copied into
// memory, so that they are read by their central directory as a file is; the
// copies held at once by one scan take at most this much. A larger one is
// read by its local headers in order.
inline constexpr uint64_t kMaxZipCopyBytes = 32ull << 20;
// Objects that may be a zip behind other bytes are copied while they are read
// (the zip shows only at their end), from their first local header on; the
// memory of a copy up to this size is kept for the next object's, at most
// kSpareCopies of them per scanner, so that a scan of many small objects does
// not map and unmap memory for each one.
inline constexpr size_t kSpareCopyBytes = 1u << 20;
inline constexpr size_t kSpareCopies = 4;
// The names of the members of one file's tree, every level counted, take at
// most this much; past it the file is not scanned (over a scan limit).
inline constexpr uint64_t kMaxNameBytes = 16ull << 20;
// Limit hits report the object with this code, unreadable objects with
// ERR_OXA_CANNOT_READ_TARGET: neither is ever counted clean.
inline constexpr uint32_t kNotScannedLimit = ERR_OXA_NOT_SUPPORTED;

// What the scan decided about one object (a file, an archive member, the
// decompressed contents of a compressed file), for tests that check that
// nothing is called clean whose bytes were not all matched.
struct SObjectTrace {
    const char* path = nullptr;
    uint32_t result = 0;     // OXA_RESULT_DETECTED, 0 (clean) or why it was not scanned
    bool container = false;  // unpacked as well: members below it
    uint64_t produced = 0;   // bytes of the object read from its file or handed out by its reader
    uint64_t matched = 0;    // bytes of the object that went through the matcher
    bool ended = false;      // its file or reader was read to the end
};
using FObjectTrace = void (*)(const SObjectTrace& trace, void* context);

// The members of an archive in the tree: appended in order, in blocks of
// their own that are never moved once filled (an archive of many members
// costs its members once, not again at every doubling of one array, and its
// blocks are of a size the allocator keeps for the next archive's).
template <class T>
class CMemberList {
public:
    static constexpr size_t kFirstBlock = 4, kLargestBlock = 256;

    void push_back(T&& item) {
        if (m_blocks.empty() || m_blocks.back().size() == m_blocks.back().capacity()) {
            const size_t next = m_blocks.empty() ? kFirstBlock : std::min(2 * m_blocks.back().capacity(), kLargestBlock);
            m_blocks.emplace_back();
            m_blocks.back().reserve(next);
        }
        m_blocks.back().push_back(std::move(item));
        ++m_size;
    }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    size_t capacity() const {
        size_t n = 0;
        for (const auto& b : m_blocks) n += b.capacity();
        return n;
    }
    T& operator[](size_t i) {
        for (auto& b : m_blocks) {
            if (i < b.size()) return b[i];
            i -= b.size();
        }
        return m_blocks.back().back();  // past the end: not asked for
    }
    T& back() { return m_blocks.back().back(); }

    template <class List, class Item>
    class CIterator {
    public:
        CIterator(List& list, size_t block, size_t at) : m_list(&list), m_block(block), m_at(at) {}
        Item& operator*() const { return m_list->m_blocks[m_block][m_at]; }
        Item* operator->() const { return &**this; }
        CIterator& operator++() {
            if (++m_at == m_list->m_blocks[m_block].size()) {
                ++m_block;
                m_at = 0;
            }
            return *this;
        }
        bool operator==(const CIterator& o) const { return m_block == o.m_block && m_at == o.m_at; }
        bool operator!=(const CIterator& o) const { return !(*this == o); }

    private:
        List* m_list;
        size_t m_block, m_at;
    };
    using iterator = CIterator<CMemberList, T>;
    using const_iterator = CIterator<const CMemberList, const T>;
    iterator begin() { return iterator(*this, 0, 0); }
    iterator end() { return iterator(*this, m_blocks.size(), 0); }
    const_iterator begin() const { return const_iterator(*this, 0, 0); }
    const_iterator end() const { return const_iterator(*this, m_blocks.size(), 0); }

private:
    std::vector<std::vector<T>> m_blocks;  // each filled before the next is begun
    size_t m_size = 0;
};

// An object of a top-level file's tree.
struct SArchiveNode {
    // (Fields of a kind together: a tree holds one node per member.)
    // Its own name: the member's name as stored (shown through
    // SafeMemberName), or, literal, one shown as it is (the file's path at
    // the top, "%before", "%after").
    std::string name;
    CMemberList<SArchiveNode> members;
    // The member's bytes in an uncompressed top-level tar, headers included:
    // what is taken out when it is cleaned.
    uint64_t firstHeader = 0, end = 0;
    // Its bytes are those of the object that holds it as they lie there
    // (a tar's member, what follows an archive), from dataStart on (inParent).
    uint64_t dataStart = 0, dataSize = 0;
    // How many bytes of it came out of its file or reader, how many of them
    // went through the matcher (counted), and whether the reader got to
    // their end (ended).
    uint64_t produced = 0, matched = 0;
    // Its own bytes: the signature they matched, and for an object that is
    // not unpacked (no archive) why they could not all be matched (its code).
    const SSignature* signature = nullptr;
    const SSignature* firstDetection = nullptr;  // of the members and theirs
    uint32_t error = 0;
    uint32_t incomplete = 0;  // archives: why they were not read whole (0: they were)
    bool literal = false;
    bool removable = false;
    bool inParent = false;
    bool archive = false;  // unpacked: members below it
    bool counted = false;
    bool ended = false;
};

// The path a member is reported under: its parent's, then its own name shown.
std::string MemberPath(const std::string& parentPath, const SArchiveNode& member);

// What an object comes to: its own detection when its members hold none, else
// theirs.
inline const SSignature* Found(const SArchiveNode& node) {
    return node.firstDetection ? node.firstDetection : node.signature;
}

// Everything of a top-level file's scan but its events: a tree when the file
// is an archive or stream, else the outcome of its bytes.
struct SObjectScan {
    bool archive = false;
    SArchiveNode node;                      // an archive
    const SSignature* signature = nullptr;  // plain bytes: the signature found, if any
    bool readError = false;                 // plain bytes: not every byte could be read
};

// A copy of an object's bytes from offset from to its end, its memory taken
// from the scanner's spares and given back to them.
class CSpareCopy {
public:
    explicit CSpareCopy(std::vector<std::vector<unsigned char>>& spares) : m_spares(spares) {
        if (!spares.empty()) {
            bytes = std::move(spares.back());
            spares.pop_back();
        }
    }
    ~CSpareCopy() {
        if (bytes.capacity() == 0 || bytes.capacity() > kSpareCopyBytes || m_spares.size() >= kSpareCopies) return;
        bytes.clear();
        m_spares.push_back(std::move(bytes));
    }
    CSpareCopy(const CSpareCopy&) = delete;
    CSpareCopy& operator=(const CSpareCopy&) = delete;

    std::vector<unsigned char> bytes;
    uint64_t from = 0;

private:
    std::vector<std::vector<unsigned char>>& m_spares;
};

// Whether an object read in order ends like a zip (an end record in its last
// bytes, behind a local header), kept from its first local header on in the
// last bytes alone: for an object no copy of which is unpacked.
class CZipTail final : public CByteWatch {
public:
    void Bytes(const unsigned char* p, size_t n) override;
    // A local header showed already, before the bytes given from now on.
    void Seen() { m_seen = true; }
    bool EndsLikeZip() const { return EndRecord() != UINT64_MAX; }
    // Where the end record unzip and python take begins, from the object's
    // start (UINT64_MAX: none).
    uint64_t EndRecord() const { return Find().first; }
    // Where the zip that record ends begins, as python reads it (UINT64_MAX:
    // the last bytes do not say).
    uint64_t ZipStart() const { return Find().second; }

private:
    std::pair<uint64_t, uint64_t> Find() const;
    bool m_seen = false;
    unsigned char m_seam[3] = {};
    size_t m_seamLen = 0;
    std::vector<unsigned char> m_ring;  // the last bytes, once a local header showed
    size_t m_ringAt = 0;
    uint64_t m_total = 0;
};

// Where the programs that read tars find one in an object read in order (as
// TarBeside says: its first block, or the first block that is a header), and
// a copy of the object from there, within the room the scan's copies leave
// (copyBytes counts it while it is held).
class CTarSeeker final : public CByteWatch {
public:
    CTarSeeker(ETarBeside mode, uint64_t& copyBytes, uint64_t maxCopyBytes)
        : m_mode(mode), m_copyBytes(copyBytes), m_maxCopyBytes(maxCopyBytes) {}
    ~CTarSeeker() override { Drop(); }
    CTarSeeker(const CTarSeeker&) = delete;
    CTarSeeker& operator=(const CTarSeeker&) = delete;
    void Bytes(const unsigned char* p, size_t n) override;
    // Where the tar begins (UINT64_MAX: none was found).
    uint64_t Found() const { return m_found; }
    // The copy did not fit: the tar found was not read.
    bool Overflowed() const { return m_overflowed; }
    // The object's bytes from Found() on.
    const std::vector<unsigned char>& Kept() const { return m_kept; }

private:
    void Drop();
    ETarBeside m_mode;
    uint64_t& m_copyBytes;
    uint64_t m_maxCopyBytes;
    uint64_t m_total = 0;  // bytes seen
    unsigned char m_block[kTarBlockBytes];
    size_t m_blockLen = 0;
    uint64_t m_found = UINT64_MAX;
    bool m_looking = true;
    bool m_overflowed = false;
    std::vector<unsigned char> m_kept;
};

// Empties a copy: memory a spare may keep stays with it, more is given back.
inline void DropCopy(std::vector<unsigned char>& bytes) {
    if (bytes.capacity() > kSpareCopyBytes) std::vector<unsigned char>().swap(bytes);
    else bytes.clear();
}

class CObjectScanner {
public:
    CObjectScanner(const CSignatureDb& db, const SScanOptions& options, FObjectTrace trace, void* traceContext);

    // Scans a top-level file (external: read through the client's file table,
    // whose members are never taken out in place). Gives up part way once
    // cancel is set.
    void Scan(CByteSource& source, const std::string& path, bool external, const std::atomic<bool>* cancel,
              SObjectScan& out);
    // The guard of the top-level file's read, looked at between the blocks an
    // object's readers hand out (decompressed bytes too), not only when the
    // file itself is read. Null: none.
    void SetGuard(CReadGuard* guard) { m_guard = guard; }

private:
    // The work is to end: a helper's work the walk no longer wants, or a
    // read the guard ended (the caller then reports the file as it ended).
    bool Cancelled() const;
    const SSignature* Wanted(const SSignature* sig) const;
    // Why what failed to read failed: a limit, or the bytes themselves.
    uint32_t ReadFailure() const;
    // Counts one more member of the tree; false once a limit is reached (the
    // archive is then not read whole).
    bool TakeMember(SArchiveNode& archive);
    // Whether an archive inside an object of an archive at depth is unpacked.
    bool MayUnpack(uint32_t depth) const;

    void ScanPlain(CByteSource& source, const std::string& path, size_t headLen, SObjectScan& out);
    void ScanInOrder(CByteSource& source, const std::string& path, bool external, size_t headLen, EObjectKind kind,
                     SObjectScan& out);
    // An object read in order (own: the match of its bytes, the input's tap):
    // its bytes, and its contents when depth allows. random: the object's
    // bytes by random access, when there is such a view of them.
    void ScanStream(CTrackedInput& in, CMatchStream& own, SArchiveNode& node, uint32_t depth, CByteSource* random = nullptr);
    // A tar from the input's position. atStart: it begins the object, which
    // python's tarfile reads too (its reading is compared); random: the
    // object's bytes by random access, position 0 the input's (what python
    // would unpack otherwise is read from there, else the object is not known
    // whole).
    // behind: found behind bytes that are no tar (GNU tar passes over them):
    // what its reading passes over after it is no damage of an archive.
    void ScanTar(CTrackedInput& in, SArchiveNode& node, uint32_t depth, bool inPlace, bool atStart,
                 CByteSource* random, bool behind = false);
    void ScanCompressed(CTrackedInput& in, EObjectKind kind, SArchiveNode& node, uint32_t depth);
    void ScanZipInOrder(CTrackedInput& in, SArchiveNode& node, uint32_t depth);
    // A zip in a random-access source: every reading of its members. With
    // mayBeNone (a file that does not start like a zip), false when it is no
    // zip after all. withRegions: what lies before and after it is scanned
    // as its objects too (not when the file was read otherwise already).
    bool ScanZip(CByteSource& source, SArchiveNode& node, uint32_t depth, bool mayBeNone, bool withRegions = true);
    // passOver: a zip found behind other bytes, whose members no reader
    // unpacks whole (damaged, or encrypted) are passed over, not reported:
    // what it gave was matched, and no reader gives more.
    void Prescan(CEntryReader& reader, SArchiveNode& node, uint32_t depth, uint64_t base, bool inPlace,
                 CByteSource* random = nullptr, bool passOver = false);
    // Bytes of an archive no member accounts for, as a member of the archive
    // named name, from start in the top-level file (inPlace) to the input's end.
    // tarBlocks: they follow a tar's end at a block's start, and GNU tar
    // ("tar -i") goes on looking for headers in them at the tar's blocks.
    void ScanRegion(CArchiveInput& input, const char* name, SArchiveNode& archive, uint32_t depth, uint64_t start,
                    bool inPlace, bool tarBlocks = false);
    // Reads an object that is not unpacked, up to the member size limit and to
    // a decisive hit; with keep, keeps a copy of it from the first zip local
    // header in it to its end, when it is read whole and the copies allow
    // (else keep ends empty). tail learns whether it ends like a zip. A tar
    // header GNU tar would find behind what it is read as (at a multiple of
    // 512, blocks of zeros passed over as "tar -i" passes them) ends the leaf:
    // *tarAt says where, and *tarHead holds the object's bytes from there that
    // were read already.
    // tarPhase: the object's bytes before the first of those blocks' starts.
    void FeedLeaf(CTrackedInput& in, CMatchStream& own, bool& failed, bool& tooBig, CSpareCopy* keep, CZipTail* tail,
                  uint64_t* tarAt, std::vector<unsigned char>* tarHead, size_t tarPhase = 0);
    // An object read whole that ends in a zip's end record (a zip behind a
    // program), from the copy of its end: read as that zip, its members below
    // node; false when it is none.
    bool ZipBehind(const CSpareCopy& copy, SArchiveNode& node, uint32_t depth);
    bool Drain(CTrackedInput& in);
    // Ends an object read in order: its own match's outcome into node.
    void Finish(CTrackedInput& in, CMatchStream& own, SArchiveNode& node, bool failed, uint32_t limit);
    // The top-level tar's own bytes matched a pattern while members were found
    // too: its members are taken out in place only when every such match lies
    // in a member that is found itself.
    void ExplainOwnHit(CByteSource& source, SArchiveNode& node, uint64_t hitEnd);
    // A file (or an object that can be read again) read as something else
    // that ends in a zip's end record: its zip readings as members of node too.
    void ZipToo(CByteSource& source, SArchiveNode& node, uint32_t depth);
    // An object read as its first bytes make it (source: its bytes by
    // random access), read as a tar too where TarBeside says the programs
    // that read tars take it for one: the tar's members at depth below node
    // too.
    void TarBesideFrom(CByteSource& source, SArchiveNode& node, uint32_t depth, ETarBeside mode);
    // The same for an object read in order, from what the seeker kept of it
    // (unpacked: bytes a decompressor gave, not the object's as they lie).
    void TarBesideKept(CTarSeeker& seeker, SArchiveNode& node, uint32_t depth, bool unpacked = false);
    // Reads the tar at tarAt of source (objectAt of the object, UINT64_MAX:
    // bytes that are not the object's as they lie) into node;
    // atStart: it begins the object, and python's reading of it is compared.
    void TarBesideAt(CByteSource& source, uint64_t tarAt, uint64_t objectAt, bool atStart, SArchiveNode& node,
                     uint32_t depth);
    // Whether the zip whose end record is at record and which begins at
    // zipStart (in the object node is) lies in a member whose bytes are the
    // object's own, its end record near enough to the member's end that the
    // member is that zip to every reader (its own scan reads it): a tar whose
    // last member is a zip, a stream with a zip behind it.
    static bool Covered(const SArchiveNode& node, uint64_t record, uint64_t zipStart);
    // Holds a member's name in the tree: false (the archive then not read
    // whole) once the file's names took their bound.
    bool TakeName(SArchiveNode& archive, size_t bytes);
    void Trace(const std::string& path, uint32_t result, bool container, uint64_t produced, uint64_t matched,
               bool ended) const;
    void TraceTree(const SArchiveNode& node, const std::string& path) const;

    const CSignatureDb& m_db;
    const SScanOptions& m_options;
    FObjectTrace m_trace;
    void* m_traceContext;
    std::vector<unsigned char> m_buffer;  // the top-level file's reads
    // Declared before everything that reads, so that it outlives the readers' blocks.
    CBlockPool m_blocks;
    const std::atomic<bool>* m_cancel = nullptr;
    CReadGuard* m_guard = nullptr;
    // Of the top-level file in progress.
    CByteSource* m_top = nullptr;
    SArchiveBudget m_budget;
    size_t m_archiveMembers = 0;
    uint32_t m_nestedArchives = 0;
    uint64_t m_copyBytes = 0;
    uint64_t m_nameBytes = 0;
    // Inside bytes of an archive no member accounts for (ScanRegion): no
    // reader unpacks them, so a zip there a limit kept unread is no object
    // left unscanned.
    uint32_t m_inRegion = 0;
    // For the object ScanStream reads next (a region behind a tar): its bytes
    // before the first start of one of the tar's blocks.
    size_t m_tarPhase = 0;
    std::vector<std::vector<unsigned char>> m_spareCopies;  // empty, with their memory
};

}  // namespace oxa_mm
