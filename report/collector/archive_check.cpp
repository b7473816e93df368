#include "report/collector/archive_check.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "report/base/string8.h"

namespace {

constexpr size_t kBlock = 512;
// Long names, long link targets and extended headers are read whole; real ones are a
// few hundred bytes.
constexpr uint64_t kMetaLimit = 1024 * 1024;
// The sum of a block that is zero but for its checksum field, which tar takes as an
// end-of-archive block.
constexpr uint64_t kZeroBlockSum = 8 * ' ';

// Header fields (offset, width).
constexpr size_t kName = 0, kNameWidth = 100;
constexpr size_t kSize = 124, kSizeWidth = 12;
constexpr size_t kChecksum = 148, kChecksumWidth = 8;
constexpr size_t kType = 156;
constexpr size_t kLink = 157, kLinkWidth = 100;
constexpr size_t kMagic = 257;
constexpr size_t kPrefix = 345, kPrefixWidth = 155;

// A text field: up to its first NUL or its width.
std::string_view Field(const uint8_t* h, size_t at, size_t width) {
    const char* p = reinterpret_cast<const char*>(h + at);
    return {p, strnlen(p, width)};
}

// An octal number: blanks, digits, then only NULs and blanks. Stricter than tar, so a
// header taken here is one tar takes the same way; the base-256 form is refused.
bool ParseOctal(const uint8_t* field, size_t width, uint64_t& out) {
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (v > (UINT64_MAX >> 3)) return false;
        v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    }
    if (digits == 0) return false;
    for (; i < width; ++i) {
        if (field[i] != '\0' && field[i] != ' ') return false;
    }
    out = v;
    return true;
}

// The sums tar accepts: bytes taken as unsigned and as signed, the checksum field as
// blanks.
void Sums(const uint8_t* h, uint64_t& unsignedSum, int64_t& signedSum) {
    unsignedSum = 0;
    signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const bool inField = i >= kChecksum && i < kChecksum + kChecksumWidth;
        unsignedSum += inField ? ' ' : h[i];
        signedSum += inField ? ' ' : static_cast<int8_t>(h[i]);
    }
}

bool AllZero(const uint8_t* h) {
    for (size_t i = 0; i < kBlock; ++i) {
        if (h[i] != 0) return false;
    }
    return true;
}

// The decompressed stream of the archive.
class CGzipStream {
public:
    explicit CGzipStream(const char* path) {
        const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            m_error = strerror(errno);
            return;
        }
        m_gz = gzdopen(fd, "rb");
        if (m_gz == nullptr) {
            (void)close(fd);  // gzdopen did not take it
            m_error = "out of memory";
        }
    }
    CGzipStream(const CGzipStream&) = delete;
    CGzipStream& operator=(const CGzipStream&) = delete;
    ~CGzipStream() {
        if (m_gz != nullptr) (void)gzclose(m_gz);  // read only: nothing is lost
    }

    bool IsOpen() const { return m_gz != nullptr; }
    gzFile Handle() const { return m_gz; }
    const std::string& Error() const { return m_error; }

    // The bytes read (fewer only at the end of the data); -1 on a decompression error.
    int64_t Read(void* buffer, size_t length) {
        size_t done = 0;
        while (done < length) {
            const int n = gzread(m_gz, static_cast<uint8_t*>(buffer) + done, static_cast<unsigned>(length - done));
            if (n < 0) {
                int code = 0;
                const char* text = gzerror(m_gz, &code);
                m_error = text != nullptr ? text : "decompression error";
                return -1;
            }
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        return static_cast<int64_t>(done);
    }

    bool Skip(uint64_t length) {
        uint8_t piece[64 * 1024];
        while (length > 0) {
            const size_t want = length < sizeof(piece) ? static_cast<size_t>(length) : sizeof(piece);
            if (Read(piece, want) != static_cast<int64_t>(want)) return false;
            length -= want;
        }
        return true;
    }

private:
    gzFile m_gz = nullptr;
    std::string m_error;
};

struct Finding {
    int32_t verdict = XEL_ARCHIVE_SAFE;
    std::string entry;
    std::string detail;
};

bool Fail(Finding& f, int32_t verdict, std::string_view entry, std::string detail) {
    f.verdict = verdict;
    f.entry.assign(entry.data(), entry.size());
    f.detail = std::move(detail);
    return false;
}

bool CheckName(Finding& f, std::string_view name) {
    return XelTarPathIsSafe(name) || Fail(f, XEL_ARCHIVE_UNSAFE_NAME, name, "outside the target folder");
}

bool CheckLink(Finding& f, std::string_view target) {
    return XelTarPathIsSafe(target) || Fail(f, XEL_ARCHIVE_UNSAFE_LINK, target, "link target outside the target folder");
}

// The records of an extended header: "<length> <key>=<value>\n", the length counting
// the whole record. Names and link targets are checked; a size or sparse-file record
// would move where tar finds the next header, and is not followed.
bool CheckExtendedHeader(Finding& f, std::string_view data) {
    while (!data.empty()) {
        if (data.front() == '\0') {
            // Padding after the last record.
            if (data.find_first_not_of('\0') == std::string_view::npos) return true;
            return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "malformed extended header");
        }
        size_t length = 0, i = 0;
        while (i < data.size() && data[i] >= '0' && data[i] <= '9' && length < kMetaLimit) {
            length = length * 10 + static_cast<size_t>(data[i] - '0');
            ++i;
        }
        if (i == 0 || i >= data.size() || data[i] != ' ' || length <= i + 1 || length > data.size() ||
            data[length - 1] != '\n') {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "malformed extended header");
        }
        const std::string_view record = data.substr(i + 1, length - i - 2);
        const size_t eq = record.find('=');
        if (eq == std::string_view::npos) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "malformed extended header");
        const std::string_view key = record.substr(0, eq);
        const std::string_view value = record.substr(eq + 1);
        if (key == "path") {
            if (!CheckName(f, value)) return false;
        } else if (key == "linkpath") {
            if (!CheckLink(f, value)) return false;
        } else if (key == "size" || key.substr(0, 11) == "GNU.sparse.") {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, key, "unsupported extended header record");
        }
        data.remove_prefix(length);
    }
    return true;
}

bool Walk(CGzipStream& in, Finding& f) {
    uint8_t h[kBlock];
    bool nameGiven = false;  // a long name or an extended header names the next entry
    for (;;) {
        const int64_t n = in.Read(h, kBlock);
        if (n < 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", in.Error());
        if (n == 0) return true;
        // tar -z reads only gzip data; anything else zlib would pass through as it is.
        if (gzdirect(in.Handle()) != 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "not a gzip archive");
        if (n != static_cast<int64_t>(kBlock)) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "truncated archive");
        // Zero blocks end the archive for tar, unless told to read past them: every
        // header that follows is checked too.
        if (AllZero(h)) continue;
        uint64_t recorded = 0, unsignedSum = 0;
        int64_t signedSum = 0;
        Sums(h, unsignedSum, signedSum);
        if (unsignedSum == kZeroBlockSum) continue;
        if (!ParseOctal(h + kChecksum, kChecksumWidth, recorded) ||
            (recorded != unsignedSum && static_cast<int64_t>(recorded) != signedSum)) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, Field(h, kName, kNameWidth), "damaged header");
        }
        const std::string_view name = Field(h, kName, kNameWidth);
        uint64_t size = 0;
        if (!ParseOctal(h + kSize, kSizeWidth, size)) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "unsupported size");
        const char type = static_cast<char>(h[kType]);
        if (!CheckName(f, name)) return false;
        if (memcmp(h + kMagic, "ustar\0", 6) == 0 && !CheckName(f, Field(h, kPrefix, kPrefixWidth))) return false;
        if (!CheckLink(f, Field(h, kLink, kLinkWidth))) return false;

        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            if (size > kMetaLimit) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "header extension too large");
            const uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
            std::string data(static_cast<size_t>(padded), '\0');
            if (in.Read(data.data(), data.size()) != static_cast<int64_t>(data.size())) {
                return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "truncated archive");
            }
            data.resize(static_cast<size_t>(size));
            if (type == 'x' || type == 'g') {
                if (!CheckExtendedHeader(f, data)) return false;
                if (type == 'x') nameGiven = true;
            } else {
                const std::string_view text(data.c_str());  // up to its NUL
                if (type == 'L') {
                    if (text.empty()) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "empty long name");
                    if (!CheckName(f, text)) return false;
                    nameGiven = true;
                } else if (!CheckLink(f, text)) {
                    return false;
                }
            }
            continue;
        }

        if (name.empty() && !nameGiven) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "entry without a name");
        nameGiven = false;
        const bool folderByName = !name.empty() && name.back() == '/';
        if ((type == '0' || type == '\0' || type == '7') && !folderByName) {
            if (!in.Skip((size + kBlock - 1) / kBlock * kBlock)) {
                return Fail(f, XEL_ARCHIVE_UNREADABLE, name, in.Error().empty() ? "truncated archive" : in.Error());
            }
        } else if ((type >= '1' && type <= '6') || type == '0' || type == '\0' || type == '7') {
            // Links, devices, folders and fifos carry no data; one that claims some is
            // not followed, as tar's reading of it differs between formats.
            if (size != 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "entry of its type with data");
        } else {
            // Sparse files, multi-volume parts, dump folders, volume labels and vendor
            // types: their data layout differs, so where the next header starts would be
            // a guess.
            std::string detail = "unsupported entry type ";
            detail += (type >= 0x21 && type < 0x7F) ? std::string(1, type) : std::to_string(static_cast<uint8_t>(type));
            return Fail(f, XEL_ARCHIVE_UNREADABLE, name, detail);
        }
    }
}

}  // namespace

bool XelTarPathIsSafe(std::string_view name) {
    if (!name.empty() && name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

int32_t XelCheckArchiveEntries(const char* path, CXelString8& entry, CXelString8& detail) {
    entry.Empty();
    detail.Empty();
    CGzipStream in(path);
    Finding f;
    if (!in.IsOpen()) {
        Fail(f, XEL_ARCHIVE_UNREADABLE, "", in.Error());
    } else {
        (void)Walk(in, f);
    }
    entry.AssignBytes(f.entry.data(), static_cast<int64_t>(f.entry.size()));
    detail.AssignBytes(f.detail.data(), static_cast<int64_t>(f.detail.size()));
    return f.verdict;
}
