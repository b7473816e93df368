/*
 * Reads files of the engine directory and turns them into text. OpenEngineFile opens a file
 * through the trusted-file check and applies a byte limit, MapEngineFd maps the open file
 * read-only, and MapEngineFile and ReadEngineFile chain the two, with ReadEngineFile copying the
 * result into a string. A packed file is recognised by its leading magic, has its header checked
 * and decoded, and has its body descrambled; Unpack and ReadWholeEngineText also compare the body
 * against the header's scramble table, while UnpackEngineFile checks only the header.
 * Configuration text is split into trimmed lines by one shared helper, so ParseEngineConfig and
 * CheckConfigText agree on line numbers and on which lines set nothing.
 */
#include "platform/oxa_mmgr/engine_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/trusted_file.h"
#include "common/unique_fd.h"
#include "platform/oxa_mmgr/clean_journal.h"
#include "engine-frontend/support/scd_format.h"

namespace oxa_mm {

// Clears both ways of holding the bytes, the mapping and the owned buffer, so the object can be
// refilled by MapEngineFd or Unpack, and it is what the destructor runs.
void CEngineFileText::Reset() {
    if (m_map != nullptr) (void)munmap(m_map, m_mapSize);  // a mapping of ours: cannot fail
    m_map = nullptr;
    m_mapSize = 0;
    m_own.reset();
    m_data = nullptr;
    m_size = 0;
}

// On any result other than kOk, fd may be closed or unset. On kTooLarge the file stays open in fd
// and dirfd, and closing both is left to the UniqueFd owners.
EFileRead OpenEngineFile(const std::string& dir, const std::string& name, size_t maxBytes, q8::UniqueFd& dirfd,
                         q8::UniqueFd& fd, struct stat& st, std::string* why) {
    std::string reason;
    EFileRead read = EFileRead::kOk;
    switch (q8::OpenTrustedFile(dir, name, O_RDONLY, dirfd, fd, st, reason)) {
        case q8::ETrustedOpen::kOk:
            // The size limit is checked only once the trusted open succeeded. For example, with
            // maxBytes of 64 KiB (65536) a 70000-byte file gives kTooLarge.
            if (static_cast<uint64_t>(st.st_size) > maxBytes) read = EFileRead::kTooLarge;
            break;
        case q8::ETrustedOpen::kMissing: read = EFileRead::kMissing; break;
        case q8::ETrustedOpen::kRefused: read = EFileRead::kRefused; break;
        case q8::ETrustedOpen::kFailed: read = EFileRead::kIoError; break;
    }
    // Only a refusal carries the trusted-file reason, which says which check failed; other results
    // get the fixed text from EngineFileRefusal.
    if (why != nullptr) *why = read == EFileRead::kRefused ? reason : std::string(EngineFileRefusal(read));
    return read;
}

// Always resets out first, so a failed map never leaves an earlier file's view behind.
bool MapEngineFd(int fd, size_t size, CEngineFileText& out) {
    out.Reset();
    // An empty file is accepted without a mapping, because mmap with length zero fails; View then
    // yields an empty string_view.
    if (size == 0) return true;
    // Mapped whole at once: the text is parsed from end to end right away.
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    // On failure out stays reset, so MapEngineFile reports kIoError with an empty view.
    if (p == MAP_FAILED) return false;
    out.m_map = p;
    out.m_mapSize = size;
    out.m_data = static_cast<const char*>(p);
    out.m_size = size;
    return true;
}

// Messages written for the init log; kMissing and kIoError share the default text.
const char* EngineFileRefusal(EFileRead read) {
    switch (read) {
        case EFileRead::kRefused: return "a link, not a regular file, or not safe to use (owner or mode)";
        case EFileRead::kTooLarge: return "too large";
        default: return "cannot be read";
    }
}

// dirfd and fd are local, so both are closed on return; the mapping keeps the file contents
// reachable after fd closes.
EFileRead MapEngineFile(const std::string& dir, const std::string& name, size_t maxBytes, CEngineFileText& out,
                        std::string* why) {
    out.Reset();
    q8::UniqueFd dirfd;
    q8::UniqueFd fd;
    struct stat st {};
    EFileRead r = OpenEngineFile(dir, name, maxBytes, dirfd, fd, st, why);
    if (r != EFileRead::kOk) return r;
    // The narrowing to size_t is bounded, because OpenEngineFile already rejected sizes above
    // maxBytes.
    if (MapEngineFd(fd.get(), static_cast<size_t>(st.st_size), out)) return EFileRead::kOk;
    if (why != nullptr) *why = EngineFileRefusal(EFileRead::kIoError);
    return EFileRead::kIoError;
}

EFileRead ReadEngineFile(const std::string& dir, const std::string& name, size_t maxBytes, std::string& out,
                         std::string* why) {
    out.clear();
    CEngineFileText text;
    EFileRead r = MapEngineFile(dir, name, maxBytes, text, why);
    // Copies before text goes out of scope, since its destructor unmaps the bytes the view points
    // into.
    if (r == EFileRead::kOk) out.assign(text.View());
    return r;
}

namespace {

// A file shorter than the magic is plain text, never a damaged packed one.
bool IsPacked(std::string_view content) {
    const size_t magicLength = sizeof(oxa::kScdMagic) - 1;
    return content.size() >= magicLength && content.compare(0, magicLength, oxa::kScdMagic) == 0;
}

// The header of a packed file, checked and decoded; false when it is damaged.
bool ReadPackedHeader(std::string_view content, oxa::ScdHeader& h, SPackedHeader& header) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    // Any nonzero result from the header check counts as damage. The header bytes are copied into
    // h so that later calls read the scramble table from h.bytes and not from the input.
    if (oxa::ScdHeader_Check(bytes, content.size()) != 0) return false;
    std::memcpy(h.bytes, bytes, oxa::kScdHeaderSize);
    STEngineVersion v{};
    STEngineDate d{};
    oxa::ScdHeader_GetVersion(&h, &v);
    oxa::ScdHeader_GetDate(&h, &d);
    // Set only after the header check passes. Callers reset header first, so a plain file reports
    // packed as false.
    header.packed = true;
    header.version[0] = v.w0;
    header.version[1] = v.w1;
    header.version[2] = v.w2;
    header.version[3] = v.w3;
    header.build = v.build;
    header.date[0] = d.year;
    header.date[1] = d.month;
    header.date[2] = d.day;
    header.date[3] = d.number;
    return true;
}

// scdtool derives a file's scramble table from the text it packs: a body
// that no longer gives its header's table is not that text whole.
bool IsWholeText(const oxa::ScdHeader& h, const uint8_t* text, size_t n) {
    // Builds the table from the descrambled body and compares it byte for byte with the table
    // stored in the header.
    uint8_t table[oxa::kScdTableSize];
    oxa::Scd_TableOfText(text, n, table);
    return std::memcmp(table, h.bytes + oxa::kScdTableOffset, oxa::kScdTableSize) == 0;
}

}  // namespace

// The header is reset before anything else, so plain text returns true with packed false.
bool CEngineFileText::Unpack(SPackedHeader& header, std::string* why) {
    header = SPackedHeader();
    if (!IsPacked(View())) return true;  // plain text
    oxa::ScdHeader h;
    if (!ReadPackedHeader(View(), h, header)) {
        if (why != nullptr) *why = "damaged packed header";
        return false;
    }
    // The body is everything after the fixed-size header.
    const size_t n = m_size - oxa::kScdHeaderSize;
    // Allocates at least one byte so an empty body still gets a buffer; the memcpy below fills
    // every byte that is used.
    std::unique_ptr<char[]> body(new char[std::max<size_t>(n, 1)]);  // written whole below: not cleared first
    // A copy is required because the mapping is PROT_READ and MAP_PRIVATE, while descrambling
    // writes in place.
    std::memcpy(body.get(), m_data + oxa::kScdHeaderSize, n);
    oxa::Scd_Descramble(h.bytes + oxa::kScdTableOffset, oxa::kScdHeaderSize, reinterpret_cast<uint8_t*>(body.get()), n);
    // A body cut short would otherwise load as the signatures that are left.
    if (!IsWholeText(h, reinterpret_cast<const uint8_t*>(body.get()), n)) {
        // Clears the version and date already decoded, so a rejected file does not report header
        // values.
        header = SPackedHeader();
        if (why != nullptr) *why = "is packed, but its text is not the one it was packed with (cut short or changed)";
        return false;
    }
    // Must follow the memcpy, because m_data pointed into the mapping that Reset unmaps. Reset
    // also empties m_own, which is why the buffer is moved in only after it.
    Reset();
    // With m_map now null, a later Reset only frees the owned buffer, and View covers the
    // descrambled text without the header.
    m_own = std::move(body);
    m_data = m_own.get();
    m_size = n;
    return true;
}

// Works on a copy of the view, so the caller's bytes are left untouched.
bool ReadWholeEngineText(std::string_view content, std::string& text, SPackedHeader& header, std::string& why) {
    header = SPackedHeader();
    text.clear();
    if (!IsPacked(content)) {
        text.assign(content);
        return true;
    }
    oxa::ScdHeader h;
    if (!ReadPackedHeader(content, h, header)) {
        why = "a packed file whose header is damaged";
        return false;
    }
    // The body is copied first and then descrambled in the string's own storage.
    text.assign(content.substr(oxa::kScdHeaderSize));
    auto* body = reinterpret_cast<uint8_t*>(text.data());
    oxa::Scd_Descramble(h.bytes + oxa::kScdTableOffset, oxa::kScdHeaderSize, body, text.size());
    if (!IsWholeText(h, body, text.size())) {
        why = "a packed file whose text is not the one it was packed with (cut short or changed)";
        // Cleared so a rejected body's descrambled bytes never reach the caller.
        text.clear();
        return false;
    }
    return true;
}

// Checks only the header; the body is not compared against the scramble table.
bool UnpackEngineFile(std::string& content, SPackedHeader& header) {
    header = SPackedHeader();
    if (!IsPacked(content)) return true;  // plain text
    oxa::ScdHeader h;
    if (!ReadPackedHeader(content, h, header)) return false;
    auto* bytes = reinterpret_cast<uint8_t*>(content.data());
    oxa::Scd_Descramble(h.bytes + oxa::kScdTableOffset, oxa::kScdHeaderSize, bytes + oxa::kScdHeaderSize,
                        content.size() - oxa::kScdHeaderSize);
    // Drops the header only after the body behind it was descrambled in place, which leaves just
    // the text.
    content.erase(0, oxa::kScdHeaderSize);
    return true;
}

namespace {
// Strips spaces and tabs at both ends, and also a carriage return at the end.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The next line of a configuration text, trimmed, and its number; false at the end.
bool NextConfigLine(std::string_view& rest, size_t& lineNo, std::string_view& raw, std::string_view& line) {
    // A final newline therefore adds no empty last line: for "x\n" this yields one line, and then
    // rest is empty.
    if (rest.empty()) return false;
    ++lineNo;
    size_t nl = rest.find('\n');
    raw = rest.substr(0, nl);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    line = Trim(raw);
    // With no newline left, the whole remainder is consumed.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    return true;
}

// Empty lines, '#' and ';' comments and '[' section headers.
bool SetsNothing(std::string_view line) {
    return line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[';
}
}  // namespace

// Reports only lines that ParseEngineConfig would skip for their shape. A known or unknown key
// with an empty value is not reported, and neither is a bad value.
std::vector<SSkippedLine> CheckConfigText(std::string_view text) {
    std::vector<SSkippedLine> skipped;
    std::string_view rest(text), raw, line;
    size_t lineNo = 0;
    while (NextConfigLine(rest, lineNo, raw, line)) {
        if (SetsNothing(line)) continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            skipped.push_back({lineNo, raw, "no \"key = value\""});
        } else if (Trim(line.substr(0, eq)).empty()) {
            skipped.push_back({lineNo, raw, "no key before '='"});
        }
    }
    return skipped;
}

// Returns false at the first bad value. Settings from earlier lines stay in config, and a later
// line for the same key overwrites an earlier one.
bool ParseEngineConfig(const std::string& text, SEngineConfig& config, std::string* error) {
    std::string_view rest(text), raw, line;
    size_t lineNo = 0;
    // lineNo already counts the current line, because NextConfigLine increments it before handing
    // the line out.
    auto fail = [&](const char* why) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (NextConfigLine(rest, lineNo, raw, line)) {
        if (SetsNothing(line)) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;  // a bare word sets nothing here (CheckConfigText names it)
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key == "signature_file") {
            // Rejecting '/', "." and ".." keeps the name to a single entry directly inside the
            // engine directory.
            if (value.empty() || value.find('/') != std::string_view::npos || value == "." || value == "..")
                return fail("signature_file must name a file in the engine directory");
            config.signatureFile.assign(value);
            config.signatureFileNamed = true;
        } else if (key == "read_ahead_threads") {
            uint32_t n = 0;
            // "auto" stores the sentinel and skips the numeric parse below.
            if (value == "auto") {
                config.readAheadThreads = kAutoReadAheadThreads;
                continue;
            }
            // from_chars accepts neither a sign nor blanks. Requiring ptr at the end rejects "4x",
            // and values above uint32_t give an error. For example, "17" parses but exceeds 16, so
            // the line fails.
            auto r = std::from_chars(value.data(), value.data() + value.size(), n);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || n > kMaxReadAheadThreads)
                return fail("read_ahead_threads must be auto or 0 to 16");
            config.readAheadThreads = n;
        } else if (key == "test_scan_delay_ms") {
            uint32_t ms = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || ms > kMaxScanDelayMs)
                return fail("test_scan_delay_ms must be 0 to 60000");
            config.scanDelayMs = ms;
        } else if (key == "test_open_delay_ms") {
            uint32_t ms = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || ms > kMaxScanDelayMs)
                return fail("test_open_delay_ms must be 0 to 60000");
            config.openDelayMs = ms;
        } else if (key == "test_listing_bytes" || key == "test_read_ahead_record_bytes") {
            uint32_t bytes = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), bytes);
            // One branch serves both keys; the key chooses the message and the field.
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || bytes > kMaxTestListingBytes)
                return fail(key == "test_listing_bytes" ? "test_listing_bytes must be 0 to 1073741824"
                                                        : "test_read_ahead_record_bytes must be 0 to 1073741824");
            (key == "test_listing_bytes" ? config.listingBytes : config.readAheadRecordBytes) = bytes;
        } else if (key == "test_scan_burn_ms") {
            uint32_t ms = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || ms > kMaxScanDelayMs)
                return fail("test_scan_burn_ms must be 0 to 60000");
            config.scanBurnMs = ms;
        } else if (key == "test_clean_kill_stage" || key == "test_clean_stop_stage") {
            uint32_t stage = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), stage);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || stage > kMaxCleanStage)
                return fail(key == "test_clean_kill_stage" ? "test_clean_kill_stage must be 0 to 7"
                                                           : "test_clean_stop_stage must be 0 to 7");
            (key == "test_clean_kill_stage" ? config.testCleanKillStage : config.testCleanStopStage) = stage;
        }
    }
    return true;
}

}  // namespace oxa_mm
