#include "report/collector/archive_check.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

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
constexpr size_t kMode = 100, kModeWidth = 8;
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
    // Takes fd (closed with the stream).
    explicit CGzipStream(int fd) {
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
    // The decompressed bytes read so far.
    uint64_t Total() const { return m_total; }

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
        m_total += done;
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
    uint64_t m_total = 0;
};

bool Fail(XelArchiveCheck& f, int32_t verdict, std::string_view entry, std::string detail) {
    f.verdict = verdict;
    f.entry.assign(entry.data(), entry.size());
    f.detail = std::move(detail);
    return false;
}

bool CheckName(XelArchiveCheck& f, std::string_view name) {
    return XelTarPathIsSafe(name) || Fail(f, XEL_ARCHIVE_UNSAFE_NAME, name, "outside the target folder");
}

bool CheckLink(XelArchiveCheck& f, std::string_view target) {
    return XelTarPathIsSafe(target) || Fail(f, XEL_ARCHIVE_UNSAFE_LINK, target, "link target outside the target folder");
}

// The names a header extension gives the member that follows it.
// A name given, even an empty one, replaces the header's: tar takes an empty name as
// the target folder itself and an empty link target as it is.
struct Given {
    bool hasName = false, hasLink = false;          // by an extended header
    bool hasLongName = false, hasLongLink = false;  // by a long name or long link record
    std::string name, link, longName, longLink;
};

// The records of an extended header: "<length> <key>=<value>\n", the length counting
// the whole record. Names and link targets are checked and kept for the member that
// follows; a size or sparse-file record would move where tar finds the next header,
// and a global name would rename every later member: neither is followed.
bool CheckExtendedHeader(XelArchiveCheck& f, std::string_view data, bool global, Given& given) {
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
        // tar cuts a value at a NUL, or takes the record as malformed: refused, so
        // that no name is read two ways.
        if (record.find('\0') != std::string_view::npos) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "a NUL byte in an extended header record");
        }
        const size_t eq = record.find('=');
        if (eq == std::string_view::npos) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "malformed extended header");
        const std::string_view key = record.substr(0, eq);
        const std::string_view value = record.substr(eq + 1);
        if (key == "path") {
            if (!CheckName(f, value)) return false;
            if (global) return Fail(f, XEL_ARCHIVE_UNREADABLE, key, "unsupported global header record");
            given.hasName = true;
            given.name.assign(value.data(), value.size());
        } else if (key == "linkpath") {
            if (!CheckLink(f, value)) return false;
            if (global) return Fail(f, XEL_ARCHIVE_UNREADABLE, key, "unsupported global header record");
            given.hasLink = true;
            given.link.assign(value.data(), value.size());
        } else if (key == "size" || key.substr(0, 11) == "GNU.sparse.") {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, key, "unsupported extended header record");
        }
        data.remove_prefix(length);
    }
    return true;
}

// What the members make below the target folder, built while the archive is read.
class CTree {
public:
    explicit CTree(XelArchiveCheck& out) : m_out(out) {}

    // One more entry (a member, or a folder a member's name implies).
    bool CountEntry(std::string_view member) {
        if (++m_out.entries <= XEL_EXTRACT_MAX_ENTRIES) return true;
        return Fail(m_out, XEL_ARCHIVE_TOO_LARGE, member,
                    "more than " + std::to_string(XEL_EXTRACT_MAX_ENTRIES) + " entries");
    }

    // Bytes read besides headers.
    bool CountBytes(std::string_view member, uint64_t bytes) {
        m_out.dataBytes += bytes;
        if (m_out.dataBytes <= XEL_EXTRACT_MAX_BYTES) return true;
        return Fail(m_out, XEL_ARCHIVE_TOO_LARGE, member,
                    "more than " + std::to_string(XEL_EXTRACT_MAX_BYTES) + " bytes");
    }

    // A file, folder or hard link named member (already checked to stay inside).
    bool Add(std::string_view member, bool folder, uint64_t size, const std::string* linkTarget) {
        std::vector<std::string_view> parts;
        if (!Split(member, parts)) return false;
        if (linkTarget != nullptr) {
            std::vector<std::string_view> targetParts;
            const int32_t target = Split(*linkTarget, targetParts) ? Find(targetParts) : -1;
            if (target < 0 || m_out.nodes[static_cast<size_t>(target)].folder) {
                return Fail(m_out, XEL_ARCHIVE_UNSAFE_KIND, member,
                            "a hard link to \"" + *linkTarget + "\", which is not a file of the archive");
            }
        }
        int32_t parent = -1;
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            int32_t n = Child(parent, parts[k]);
            if (n < 0) {
                if (!CountEntry(member)) return false;
                n = NewNode(parent, parts[k], true, false, 0);
            } else if (!m_out.nodes[static_cast<size_t>(n)].folder) {
                return Fail(m_out, XEL_ARCHIVE_UNSAFE_KIND, member, "below a file of the archive");
            }
            parent = n;
        }
        const int32_t n = Child(parent, parts.back());
        if (n >= 0) {
            const bool wasFolder = m_out.nodes[static_cast<size_t>(n)].folder;
            if (folder && wasFolder) return true;  // a folder named again changes nothing
            return Fail(m_out, XEL_ARCHIVE_UNSAFE_KIND, member,
                        wasFolder ? "a file where the archive has a folder"
                                  : (folder ? "a folder where the archive has a file" : "a second file of that name"));
        }
        (void)NewNode(parent, parts.back(), folder, linkTarget != nullptr, size);
        return true;
    }

private:
    // The parts of a name as tar reaches them: empty parts and "." dropped.
    bool Split(std::string_view name, std::vector<std::string_view>& parts) {
        if (name.size() > XEL_EXTRACT_MAX_NAME) {
            return Fail(m_out, XEL_ARCHIVE_TOO_LARGE, name,
                        "a name longer than " + std::to_string(XEL_EXTRACT_MAX_NAME) + " bytes");
        }
        size_t start = 0;
        while (start <= name.size()) {
            size_t end = name.find('/', start);
            if (end == std::string_view::npos) end = name.size();
            const std::string_view part = name.substr(start, end - start);
            if (part.size() > XEL_EXTRACT_MAX_NAME_PART) {
                return Fail(m_out, XEL_ARCHIVE_TOO_LARGE, name,
                            "a name part longer than " + std::to_string(XEL_EXTRACT_MAX_NAME_PART) + " bytes");
            }
            if (!part.empty() && part != ".") parts.push_back(part);
            start = end + 1;
        }
        if (parts.empty()) return Fail(m_out, XEL_ARCHIVE_UNSAFE_KIND, name, "the target folder itself");
        return true;
    }

    static std::string Key(int32_t parent, std::string_view part) {
        std::string key(reinterpret_cast<const char*>(&parent), sizeof(parent));
        key.append(part.data(), part.size());
        return key;
    }

    int32_t Child(int32_t parent, std::string_view part) const {
        const auto it = m_index.find(Key(parent, part));
        return it == m_index.end() ? -1 : it->second;
    }

    int32_t Find(const std::vector<std::string_view>& parts) const {
        int32_t n = -1;
        for (const std::string_view part : parts) {
            n = Child(n, part);
            if (n < 0) return -1;
        }
        return n;
    }

    int32_t NewNode(int32_t parent, std::string_view part, bool folder, bool hardLink, uint64_t size) {
        const auto n = static_cast<int32_t>(m_out.nodes.size());
        XelArchiveNode node;
        node.parent = parent;
        node.name.assign(part.data(), part.size());
        node.folder = folder;
        node.hardLink = hardLink;
        node.size = size;
        m_out.nodes.push_back(std::move(node));
        m_index.emplace(Key(parent, part), n);
        return n;
    }

    XelArchiveCheck& m_out;
    std::unordered_map<std::string, int32_t> m_index;
};

// Mode bits beyond rwx for owner, group and others: set-uid, set-gid, sticky.
constexpr uint64_t kSpecialModeBits = 07000;

bool CheckMode(XelArchiveCheck& f, const uint8_t* h, std::string_view member) {
    uint64_t mode = 0;
    if (!ParseOctal(h + kMode, kModeWidth, mode)) return Fail(f, XEL_ARCHIVE_UNREADABLE, member, "unsupported mode");
    if ((mode & kSpecialModeBits) == 0) return true;
    char text[32];
    (void)snprintf(text, sizeof(text), "%04llo", static_cast<unsigned long long>(mode & 07777));
    return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, std::string("set-uid, set-gid or sticky (mode ") + text + ")");
}

bool Walk(CGzipStream& in, XelArchiveCheck& f) {
    CTree tree(f);
    uint8_t h[kBlock];
    Given given;             // long names and extended headers for the next member
    bool nameGiven = false;  // a long name or an extended header names the next member
    for (;;) {
        const int64_t n = in.Read(h, kBlock);
        if (n < 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", in.Error());
        if (n == 0) {
            f.streamBytes = in.Total();
            return true;
        }
        // tar -z reads only gzip data; anything else zlib would pass through as it is.
        if (gzdirect(in.Handle()) != 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "not a gzip archive");
        if (n != static_cast<int64_t>(kBlock)) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "truncated archive");
        // Zero blocks end the archive for tar, unless told to read past them: every
        // header that follows is checked too, and the blocks count as bytes read.
        uint64_t recorded = 0, unsignedSum = 0;
        int64_t signedSum = 0;
        Sums(h, unsignedSum, signedSum);
        if (AllZero(h) || unsignedSum == kZeroBlockSum) {
            if (!tree.CountBytes("", kBlock)) return false;
            continue;
        }
        if (!ParseOctal(h + kChecksum, kChecksumWidth, recorded) ||
            (recorded != unsignedSum && static_cast<int64_t>(recorded) != signedSum)) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, Field(h, kName, kNameWidth), "damaged header");
        }
        const std::string_view name = Field(h, kName, kNameWidth);
        uint64_t size = 0;
        if (!ParseOctal(h + kSize, kSizeWidth, size)) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "unsupported size");
        const char type = static_cast<char>(h[kType]);
        const bool ustar = memcmp(h + kMagic, "ustar\0", 6) == 0;
        const std::string_view prefix = ustar ? Field(h, kPrefix, kPrefixWidth) : std::string_view();
        if (!CheckName(f, name)) return false;
        if (!CheckName(f, prefix)) return false;
        if (!CheckLink(f, Field(h, kLink, kLinkWidth))) return false;

        if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
            if (size > kMetaLimit) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "header extension too large");
            const uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
            if (!tree.CountBytes(name, padded)) return false;
            std::string data(static_cast<size_t>(padded), '\0');
            if (in.Read(data.data(), data.size()) != static_cast<int64_t>(data.size())) {
                return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "truncated archive");
            }
            data.resize(static_cast<size_t>(size));
            if (type == 'x' || type == 'g') {
                if (!CheckExtendedHeader(f, data, type == 'g', given)) return false;
                if (type == 'x') nameGiven = true;
            } else {
                const std::string_view text(data.c_str());  // up to its NUL
                if (type == 'L') {
                    if (!CheckName(f, text)) return false;
                    nameGiven = true;
                    given.hasLongName = true;
                    given.longName.assign(text.data(), text.size());
                } else {
                    if (!CheckLink(f, text)) return false;
                    given.hasLongLink = true;
                    given.longLink.assign(text.data(), text.size());
                }
            }
            continue;
        }

        if (name.empty() && !nameGiven) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "entry without a name");
        // The member's name and link target as tar takes them: an extended header's
        // over a long record's over the header's own, whenever one was given at all.
        std::string member = given.hasName       ? given.name
                             : given.hasLongName ? given.longName
                             : prefix.empty()    ? std::string(name)
                                                 : std::string(prefix) + "/" + std::string(name);
        const std::string target = given.hasLink       ? given.link
                                   : given.hasLongLink ? given.longLink
                                                       : std::string(Field(h, kLink, kLinkWidth));
        given = Given();
        nameGiven = false;
        // tar unpacks a member without a name as "." (the target folder itself).
        if (member.empty()) return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, name, "the target folder itself");
        if (!tree.CountEntry(member)) return false;
        const bool regularType = type == '0' || type == '\0' || type == '7';
        const bool folderByName = member.back() == '/';
        if (regularType && !folderByName) {
            if (!CheckMode(f, h, member) || !tree.CountBytes(member, size)) return false;
            if (!tree.Add(member, false, size, nullptr)) return false;
            if (!in.Skip((size + kBlock - 1) / kBlock * kBlock)) {
                return Fail(f, XEL_ARCHIVE_UNREADABLE, member, in.Error().empty() ? "truncated archive" : in.Error());
            }
            continue;
        }
        if (!regularType && !(type >= '1' && type <= '6')) {
            // Sparse files, multi-volume parts, dump folders, volume labels and vendor
            // types: their data layout differs, so where the next header starts would be
            // a guess.
            std::string detail = "unsupported entry type ";
            detail += (type >= 0x21 && type < 0x7F) ? std::string(1, type) : std::to_string(static_cast<uint8_t>(type));
            return Fail(f, XEL_ARCHIVE_UNREADABLE, member, detail);
        }
        // Links, devices, folders and fifos carry no data; one that claims some is
        // not followed, as tar's reading of it differs between formats.
        if (size != 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, member, "entry of its type with data");
        switch (type) {
            case '1':
                if (!tree.Add(member, false, 0, &target)) return false;
                break;
            case '2': return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, "a symbolic link");
            case '3': return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, "a character device");
            case '4': return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, "a block device");
            case '6': return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, "a FIFO");
            default:  // a folder
                if (!CheckMode(f, h, member) || !tree.Add(member, true, 0, nullptr)) return false;
                break;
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

std::string XelArchiveCheck::PathOf(int32_t i) const {
    std::vector<const std::string*> parts;
    for (int32_t n = i; n >= 0; n = nodes[static_cast<size_t>(n)].parent) parts.push_back(&nodes[static_cast<size_t>(n)].name);
    std::string path;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (!path.empty()) path += '/';
        path += **it;
    }
    return path;
}

uint64_t XelArchiveCheck::SpaceNeeded(uint64_t blockSize) const {
    if (blockSize == 0) blockSize = 1;
    uint64_t total = 0;
    for (const XelArchiveNode& node : nodes) {
        if (node.folder) {
            total += blockSize;
        } else if (!node.hardLink) {
            total += (node.size + blockSize - 1) / blockSize * blockSize;
        }
    }
    return total;
}

bool XelExtractFits(const XelArchiveCheck& tree, const struct statvfs& fs, std::string& why) {
    const uint64_t block = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
    const uint64_t needBytes = tree.SpaceNeeded(block);
    uint64_t needInodes = 0;
    for (const XelArchiveNode& node : tree.nodes) needInodes += node.hardLink ? 0 : 1;
    const uint64_t freeBytes = static_cast<uint64_t>(fs.f_bavail) * block;
    const uint64_t roomBytes = freeBytes > XEL_EXTRACT_SPACE_RESERVE ? freeBytes - XEL_EXTRACT_SPACE_RESERVE : 0;
    const bool countsInodes = fs.f_files != 0;
    const uint64_t freeInodes = fs.f_favail;
    const uint64_t roomInodes = freeInodes > XEL_EXTRACT_INODE_RESERVE ? freeInodes - XEL_EXTRACT_INODE_RESERVE : 0;
    if (needBytes <= roomBytes && (!countsInodes || needInodes <= roomInodes)) return true;
    why = "it needs " + std::to_string(needBytes) + " bytes and " + std::to_string(needInodes) +
          " entries; its file system has " + std::to_string(freeBytes) + " bytes";
    if (countsInodes) why += " and " + std::to_string(freeInodes) + " entries";
    why += " free, of which " + std::to_string(XEL_EXTRACT_SPACE_RESERVE) + " bytes";
    if (countsInodes) why += " and " + std::to_string(XEL_EXTRACT_INODE_RESERVE) + " entries";
    why += " are kept free";
    return false;
}

int32_t XelCheckArchive(int fd, XelArchiveCheck& out) {
    out = XelArchiveCheck();
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        Fail(out, XEL_ARCHIVE_UNREADABLE, "", strerror(fd < 0 ? EBADF : errno));
        return out.verdict;
    }
    CGzipStream in(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!in.IsOpen()) {
        Fail(out, XEL_ARCHIVE_UNREADABLE, "", in.Error());
    } else {
        (void)Walk(in, out);
    }
    if (out.verdict != XEL_ARCHIVE_SAFE) out.nodes.clear();
    return out.verdict;
}

bool XelFeedArchive(int fd, int outFd, uint64_t length, std::string& why) {
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        why = strerror(fd < 0 ? EBADF : errno);
        return false;
    }
    CGzipStream in(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!in.IsOpen()) {
        why = in.Error();
        return false;
    }
    std::vector<uint8_t> piece(64 * 1024);
    while (length > 0) {
        const size_t want = length < piece.size() ? static_cast<size_t>(length) : piece.size();
        if (in.Read(piece.data(), want) != static_cast<int64_t>(want)) {
            why = in.Error().empty() ? "the archive changed since it was checked" : in.Error();
            return false;
        }
        for (size_t done = 0; done < want;) {
            const ssize_t w = write(outFd, piece.data() + done, want - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                why = strerror(w < 0 ? errno : EIO);
                return false;
            }
            done += static_cast<size_t>(w);
        }
        length -= want;
    }
    return true;
}

int32_t XelCheckArchiveEntries(const char* path, CXelString8& entry, CXelString8& detail) {
    XelArchiveCheck out;
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        Fail(out, XEL_ARCHIVE_UNREADABLE, "", strerror(errno));
    } else {
        (void)XelCheckArchive(fd, out);
        (void)close(fd);  // read only: nothing is lost
    }
    entry.AssignBytes(out.entry.data(), static_cast<int64_t>(out.entry.size()));
    detail.AssignBytes(out.detail.data(), static_cast<int64_t>(out.detail.size()));
    return out.verdict;
}
