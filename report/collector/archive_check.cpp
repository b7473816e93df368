#include "report/collector/archive_check.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "report/base/string8.h"

namespace {

constexpr size_t kBlock = 512;
// Long names, long link targets and extended headers are read whole; real ones are a
// few hundred bytes.
constexpr uint64_t kMetaLimit = 1024 * 1024;

// Header fields (offset, width).
constexpr size_t kName = 0, kNameWidth = 100;
constexpr size_t kMode = 100, kModeWidth = 8;
constexpr size_t kUid = 108, kGid = 116;
constexpr size_t kSize = 124, kSizeWidth = 12;
constexpr size_t kMtime = 136, kMtimeWidth = 12;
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

// An octal number: blanks, digits, then only NULs and blanks; the base-256 form and
// anything else is refused.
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

// The decompressed stream of the archive: gzip members one after the other, and after
// the last one nothing but zero bytes (the padding of a blocked write). Anything else
// after a member is refused, never left unread: a gzip program would read on into it.
class CGzipStream {
public:
    // Takes fd (closed with the stream).
    explicit CGzipStream(int fd) : m_fd(fd) {
        if (fd < 0) {
            m_error = strerror(errno);
            return;
        }
        if (inflateInit2(&m_z, 15 + 16) != Z_OK) {  // gzip members only
            m_error = "out of memory";
            return;
        }
        m_open = true;
    }
    CGzipStream(const CGzipStream&) = delete;
    CGzipStream& operator=(const CGzipStream&) = delete;
    ~CGzipStream() {
        if (m_open) (void)inflateEnd(&m_z);
        if (m_fd >= 0) (void)close(m_fd);  // read only: nothing is lost
    }

    bool IsOpen() const { return m_open; }
    const std::string& Error() const { return m_error; }
    // The decompressed bytes read so far.
    uint64_t Total() const { return m_total; }

    // The bytes read (fewer only at the end of the data); -1 on an error.
    int64_t Read(void* buffer, size_t length) {
        auto* out = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < length) {
            if (m_z.avail_in == 0) {
                if (!m_eof && !Fill()) return -1;
                if (m_z.avail_in == 0) {
                    if (m_between) break;  // the end, after a whole member or of an empty file
                    m_error = "truncated archive";
                    return -1;
                }
            }
            if (m_between) {
                // Between members: another one, or zero bytes to the end.
                if (m_members > 0 && (m_zeros || m_z.next_in[0] == 0)) {
                    m_zeros = true;
                    for (uInt i = 0; i < m_z.avail_in; ++i) {
                        if (m_z.next_in[i] != 0) {
                            m_error = "data after the end of the compressed archive";
                            return -1;
                        }
                    }
                    m_z.avail_in = 0;
                    continue;
                }
                const bool magic = m_z.next_in[0] == 0x1f && (m_z.avail_in < 2 || m_z.next_in[1] == 0x8b);
                if (!magic || (m_members == 0 && m_z.avail_in < 2)) {
                    m_error = m_members == 0 ? "not a gzip archive" : "data after the end of the compressed archive";
                    return -1;
                }
                m_between = false;
                ++m_members;
            }
            const size_t room = std::min<size_t>(length - done, 1U << 30);
            m_z.next_out = out + done;
            m_z.avail_out = static_cast<uInt>(room);
            const int rc = inflate(&m_z, Z_NO_FLUSH);
            done += room - m_z.avail_out;
            if (rc == Z_STREAM_END) {
                (void)inflateReset(&m_z);
                m_between = true;
            } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && m_z.avail_in == 0)) {
                m_error = m_z.msg != nullptr ? m_z.msg : "decompression error";
                return -1;
            }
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
    // More compressed bytes; false with the error when the read fails.
    bool Fill() {
        for (;;) {
            const ssize_t n = read(m_fd, m_in, sizeof(m_in));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                m_error = strerror(errno);
                return false;
            }
            m_eof = n == 0;
            m_z.next_in = m_in;
            m_z.avail_in = static_cast<uInt>(n);
            return true;
        }
    }

    int m_fd = -1;
    bool m_open = false;
    z_stream m_z {};
    uint8_t m_in[64 * 1024];
    bool m_eof = false;
    bool m_between = true;  // no member begun, or the last one ended
    bool m_zeros = false;   // into the zero bytes after the last member
    uint64_t m_members = 0;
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

// What the header extensions before a member give it. Each thing is given once: a
// second extended header, or a name or link target given by two extensions, would
// leave a choice of which one counts, and the archive is refused instead.
struct Given {
    bool pending = false;  // an extension was read and waits for its member
    std::string header;    // the first extension's own name, naming the member until it comes
    bool pax = false;
    bool hasName = false, hasLink = false, hasMtime = false;
    std::string name, link;  // given empty, they still replace the header's
    uint64_t mtime = 0;
};

// Times beyond what a header's twelve-byte field holds are not taken.
constexpr uint64_t kMaxTime = 077777777777ULL;

// Extended header keywords: what they give the member, or that the extract never
// applies them (owners, other times, extended attributes: root's plain files get none
// of them). A keyword not here refuses the archive.
enum class Keyword { kPath, kLinkPath, kMtime, kNotApplied, kUnknown };

// An extended attribute's record, whose value the extract never applies.
bool IsAttribute(std::string_view key) {
    for (const std::string_view prefix : {std::string_view("SCHILY.xattr."), std::string_view("LIBARCHIVE.xattr.")}) {
        if (key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

Keyword KeywordOf(std::string_view key) {
    if (IsAttribute(key)) return Keyword::kNotApplied;
    if (key == "path") return Keyword::kPath;
    if (key == "linkpath") return Keyword::kLinkPath;
    if (key == "mtime") return Keyword::kMtime;
    for (const char* k : {"atime", "ctime", "uid", "gid", "uname", "gname", "comment", "hdrcharset"}) {
        if (key == k) return Keyword::kNotApplied;
    }
    return Keyword::kUnknown;
}

// A time record: decimal seconds, maybe with a fraction, that a header field holds.
bool ParseTime(std::string_view text, uint64_t& out) {
    const size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (whole.empty() || whole.size() > 12 || (dot != std::string_view::npos && fraction.empty())) return false;
    uint64_t v = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    for (const char c : fraction) {
        if (c < '0' || c > '9') return false;
    }
    if (v > kMaxTime) return false;
    out = v;
    return true;
}

// Gives the next member its name, or (link) its link target: once only.
bool Give(XelArchiveCheck& f, Given& given, std::string_view from, std::string_view value, bool link) {
    if (!(link ? CheckLink(f, value) : CheckName(f, value))) return false;
    bool& has = link ? given.hasLink : given.hasName;
    if (has) {
        return Fail(f, XEL_ARCHIVE_UNREADABLE, from,
                    link ? "a link target given twice to one member" : "a name given twice to one member");
    }
    has = true;
    (link ? given.link : given.name).assign(value.data(), value.size());
    return true;
}

// The records of an extended header named header: each exactly
// "<length> <keyword>=<value>\n", the length in decimal without a leading zero and
// counting the whole record, one blank after it; NULs only as padding after the last
// record. Every other spelling is refused rather than read one way or another, and so
// is a keyword given twice. A global header may hold only keywords the extract never
// applies: anything else would change every later member.
bool ReadExtendedHeader(XelArchiveCheck& f, std::string_view header, std::string_view data, bool global,
                        Given& given) {
    std::unordered_set<std::string_view> keys;  // a header of 1 MiB holds some 50000 records
    while (!data.empty()) {
        if (data.front() == '\0') {
            if (data.find_first_not_of('\0') == std::string_view::npos) return true;
            return Fail(f, XEL_ARCHIVE_UNREADABLE, header, "malformed extended header");
        }
        size_t length = 0, i = 0;
        while (i < data.size() && i < 8 && data[i] >= '0' && data[i] <= '9') {
            length = length * 10 + static_cast<size_t>(data[i] - '0');
            ++i;
        }
        if (i == 0 || data[0] == '0' || i >= data.size() || data[i] != ' ' || length <= i + 2 || length > data.size() ||
            data[length - 1] != '\n' || data[i + 1] == ' ' || data[i + 1] == '\t') {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, header, "malformed extended header");
        }
        const std::string_view record = data.substr(i + 1, length - i - 2);
        const size_t eq = record.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, header,
                        record.find('\0') != std::string_view::npos ? "a NUL byte in an extended header record"
                                                                     : "malformed extended header");
        }
        const std::string_view key = record.substr(0, eq);
        const std::string_view value = record.substr(eq + 1);
        // An extended attribute's value is bytes, NULs too (a file capability holds
        // some), and is never applied; anywhere else a NUL would end the text early.
        if (key.find('\0') != std::string_view::npos ||
            (value.find('\0') != std::string_view::npos && !IsAttribute(key))) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, header, "a NUL byte in an extended header record");
        }
        const auto quoted = [key] { return "\"" + std::string(key) + "\""; };
        if (!keys.insert(key).second) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, header, "extended header record " + quoted() + " given twice");
        }
        const Keyword kind = KeywordOf(key);
        if (kind == Keyword::kUnknown ||
            (key == "hdrcharset" && value != "BINARY" && value != "ISO-IR 10646 2000 UTF-8")) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, header, "unsupported extended header record " + quoted());
        }
        // Names are checked for where they lead before anything else, global ones too.
        if (kind == Keyword::kPath && !CheckName(f, value)) return false;
        if (kind == Keyword::kLinkPath && !CheckLink(f, value)) return false;
        if (global && kind != Keyword::kNotApplied) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, header, "unsupported global header record " + quoted());
        }
        if (kind == Keyword::kPath && !Give(f, given, header, value, false)) return false;
        if (kind == Keyword::kLinkPath && !Give(f, given, header, value, true)) return false;
        if (kind == Keyword::kMtime) {
            if (!ParseTime(value, given.mtime)) return Fail(f, XEL_ARCHIVE_UNREADABLE, header, "unsupported time");
            given.hasMtime = true;
        }
        data.remove_prefix(length);
    }
    return true;
}

// What a member gives the node it makes.
struct Made {
    uint64_t size = 0;
    uint64_t dataAt = 0;
    uint32_t mode = 0;
    uint64_t mtime = 0;
};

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

    // The bytes of one more name the extract makes.
    bool CountName(std::string_view member, uint64_t bytes) {
        m_out.nameBytes += bytes;
        if (m_out.nameBytes <= XEL_EXTRACT_MAX_NAME_BYTES) return true;
        return Fail(m_out, XEL_ARCHIVE_TOO_LARGE, member,
                    "more than " + std::to_string(XEL_EXTRACT_MAX_NAME_BYTES) + " bytes of names");
    }

    // Bytes read besides headers.
    bool CountBytes(std::string_view member, uint64_t bytes) {
        m_out.dataBytes += bytes;
        if (m_out.dataBytes <= XEL_EXTRACT_MAX_BYTES) return true;
        return Fail(m_out, XEL_ARCHIVE_TOO_LARGE, member,
                    "more than " + std::to_string(XEL_EXTRACT_MAX_BYTES) + " bytes");
    }

    // A file, folder or hard link named member (already checked to stay inside).
    bool Add(std::string_view member, bool folder, const Made& made, const std::string* linkTarget) {
        std::vector<std::string_view> parts;
        if (!Split(member, parts)) return false;
        if (!folder && NamesAFolder(member)) {
            return Fail(m_out, XEL_ARCHIVE_UNSAFE_KIND, member, "a file named as a folder");
        }
        int32_t file = -1;
        if (linkTarget != nullptr) {
            std::vector<std::string_view> targetParts;
            const int32_t target =
                !NamesAFolder(*linkTarget) && Split(*linkTarget, targetParts) ? Find(targetParts) : -1;
            if (target < 0 || m_out.nodes[static_cast<size_t>(target)].folder) {
                return Fail(m_out, XEL_ARCHIVE_UNSAFE_KIND, member,
                            "a hard link to \"" + *linkTarget + "\", which is not a file of the archive");
            }
            const XelArchiveNode& t = m_out.nodes[static_cast<size_t>(target)];
            file = t.hardLink ? t.linkTo : target;
            if (!CountName(member, linkTarget->size())) return false;
        }
        int32_t parent = -1;
        for (size_t k = 0; k + 1 < parts.size(); ++k) {
            int32_t n = Child(parent, parts[k]);
            if (n < 0) {
                if (!CountEntry(member) || !CountName(member, PathLength(parent, parts[k]))) return false;
                n = NewNode(parent, parts[k], true);
                m_out.nodes[static_cast<size_t>(n)].mode = 0755;
            } else if (!m_out.nodes[static_cast<size_t>(n)].folder) {
                return Fail(m_out, XEL_ARCHIVE_UNSAFE_KIND, member, "below a file of the archive");
            }
            parent = n;
        }
        const int32_t n = Child(parent, parts.back());
        if (n >= 0) {
            XelArchiveNode& node = m_out.nodes[static_cast<size_t>(n)];
            if (folder && node.folder) {
                // A folder named again changes nothing; one its children implied
                // takes the mode and time of the member that names it.
                if (!node.named) {
                    node.named = true;
                    node.mode = made.mode;
                    node.mtime = made.mtime;
                }
                return true;
            }
            return Fail(m_out, XEL_ARCHIVE_UNSAFE_KIND, member,
                        node.folder ? "a file where the archive has a folder"
                                    : (folder ? "a folder where the archive has a file" : "a second file of that name"));
        }
        if (!CountName(member, PathLength(parent, parts.back()))) return false;
        XelArchiveNode& node = m_out.nodes[static_cast<size_t>(NewNode(parent, parts.back(), folder))];
        node.named = folder;
        node.mtime = made.mtime;
        if (file >= 0) {
            const XelArchiveNode& f = m_out.nodes[static_cast<size_t>(file)];
            node.hardLink = true;
            node.linkTo = file;
            node.size = f.size;
            node.mode = f.mode;
            node.mtime = f.mtime;
        } else {
            node.size = made.size;
            node.dataAt = made.dataAt;
            node.mode = made.mode;
        }
        return true;
    }

private:
    // A name that only a folder can have: ending in '/' or in a "." part.
    static bool NamesAFolder(std::string_view name) {
        return !name.empty() && (name.back() == '/' || name == "." ||
                                 (name.size() >= 2 && name.substr(name.size() - 2) == "/."));
    }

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
        if (parts.size() > XEL_EXTRACT_MAX_DEPTH) {
            return Fail(m_out, XEL_ARCHIVE_TOO_LARGE, name,
                        "a name nested more than " + std::to_string(XEL_EXTRACT_MAX_DEPTH) + " deep");
        }
        return true;
    }

    // The length of the path of a new node part below parent.
    uint64_t PathLength(int32_t parent, std::string_view part) const {
        return (parent < 0 ? 0 : m_pathLength[static_cast<size_t>(parent)] + 1) + part.size();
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

    int32_t NewNode(int32_t parent, std::string_view part, bool folder) {
        const auto n = static_cast<int32_t>(m_out.nodes.size());
        XelArchiveNode node;
        node.parent = parent;
        node.name.assign(part.data(), part.size());
        node.folder = folder;
        m_out.nodes.push_back(std::move(node));
        m_pathLength.push_back(PathLength(parent, part));
        m_index.emplace(Key(parent, part), n);
        return n;
    }

    XelArchiveCheck& m_out;
    std::unordered_map<std::string, int32_t> m_index;
    std::vector<uint64_t> m_pathLength;  // per node, PathOf's length
};

// Mode bits beyond rwx for owner, group and others: set-uid, set-gid, sticky.
constexpr uint64_t kSpecialModeBits = 07000;

bool ReadMode(XelArchiveCheck& f, const uint8_t* h, std::string_view member, uint64_t& mode) {
    if (!ParseOctal(h + kMode, kModeWidth, mode)) return Fail(f, XEL_ARCHIVE_UNREADABLE, member, "unsupported mode");
    if ((mode & kSpecialModeBits) == 0) return true;
    char text[32];
    (void)snprintf(text, sizeof(text), "%04llo", static_cast<unsigned long long>(mode & 07777));
    return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, std::string("set-uid, set-gid or sticky (mode ") + text + ")");
}

// After the first zero block only zeros may follow: members there are no part of the
// archive, and are refused rather than left unread.
bool ReadEnd(CGzipStream& in, CTree& tree, XelArchiveCheck& f) {
    uint8_t piece[64 * 1024];
    for (;;) {
        const int64_t n = in.Read(piece, sizeof(piece));
        if (n < 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", in.Error());
        if (n == 0) return true;
        if (!tree.CountBytes("", static_cast<uint64_t>(n))) return false;
        for (int64_t i = 0; i < n; ++i) {
            if (piece[i] != 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "data after the end of the archive");
        }
    }
}

bool Walk(CGzipStream& in, XelArchiveCheck& f) {
    CTree tree(f);
    uint8_t h[kBlock];
    Given given;  // the extensions read for the next member
    for (;;) {
        const int64_t n = in.Read(h, kBlock);
        if (n < 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", in.Error());
        if (n != 0 && n != static_cast<int64_t>(kBlock)) return Fail(f, XEL_ARCHIVE_UNREADABLE, "", "truncated archive");
        if (n == 0 || AllZero(h)) {
            if (given.pending) return Fail(f, XEL_ARCHIVE_UNREADABLE, given.header, "a header extension without a member");
            if (n == 0) return true;
            if (!tree.CountBytes("", kBlock)) return false;
            return ReadEnd(in, tree, f);
        }
        uint64_t recorded = 0, unsignedSum = 0;
        int64_t signedSum = 0;
        Sums(h, unsignedSum, signedSum);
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
            if (type == 'g') {
                Given unused;
                if (!ReadExtendedHeader(f, name, data, true, unused)) return false;
                continue;
            }
            if (!given.pending) given.header.assign(name.data(), name.size());
            given.pending = true;
            if (type == 'x') {
                if (given.pax) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "several extended headers for one member");
                given.pax = true;
                if (!ReadExtendedHeader(f, name, data, false, given)) return false;
            } else {
                const std::string_view text(data.c_str());  // up to its NUL
                if (!Give(f, given, name, text, type == 'K')) return false;
            }
            continue;
        }

        if (name.empty() && !given.hasName) return Fail(f, XEL_ARCHIVE_UNREADABLE, name, "entry without a name");
        // The member's name and link target: an extension's when one gave it (only one
        // may), else the header's own.
        const std::string member = given.hasName    ? given.name
                                   : prefix.empty() ? std::string(name)
                                                    : std::string(prefix) + "/" + std::string(name);
        const std::string target = given.hasLink ? given.link : std::string(Field(h, kLink, kLinkWidth));
        Made made;
        made.mtime = given.mtime;
        if (!given.hasMtime && (!ParseOctal(h + kMtime, kMtimeWidth, made.mtime) || made.mtime > kMaxTime)) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, member, "unsupported time");
        }
        const bool linkGiven = given.hasLink;
        given = Given();
        // A member without a name would be the target folder itself.
        if (member.empty()) return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, name, "the target folder itself");
        if (!tree.CountEntry(member)) return false;
        const bool regularType = type == '0' || type == '\0' || type == '7';
        const bool folderByName = member.back() == '/';
        uint64_t mode = 0;
        const bool isLink = type == '1' || type == '2';
        if (linkGiven && !isLink && (regularType || type == '5')) {
            return Fail(f, XEL_ARCHIVE_UNREADABLE, member, "a link target given to a member that is no link");
        }
        if (regularType && !folderByName) {
            if (!ReadMode(f, h, member, mode) || !tree.CountBytes(member, size)) return false;
            made.size = size;
            made.dataAt = in.Total();
            made.mode = static_cast<uint32_t>(mode & 0644);
            if (!tree.Add(member, false, made, nullptr)) return false;
            if (!in.Skip((size + kBlock - 1) / kBlock * kBlock)) {
                return Fail(f, XEL_ARCHIVE_UNREADABLE, member, in.Error().empty() ? "truncated archive" : in.Error());
            }
            continue;
        }
        if (!regularType && !(type >= '1' && type <= '6')) {
            // Sparse files, multi-volume parts, dump folders, volume labels and vendor
            // types: not plain files, and their data is laid out otherwise.
            std::string detail = "unsupported entry type ";
            detail += (type >= 0x21 && type < 0x7F) ? std::string(1, type) : std::to_string(static_cast<uint8_t>(type));
            return Fail(f, XEL_ARCHIVE_UNREADABLE, member, detail);
        }
        // Links, devices, folders and fifos carry no data; one that claims some is
        // refused, as formats differ on whether it follows.
        if (size != 0) return Fail(f, XEL_ARCHIVE_UNREADABLE, member, "entry of its type with data");
        switch (type) {
            case '1':
                if (!tree.Add(member, false, made, &target)) return false;
                break;
            case '2': return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, "a symbolic link");
            case '3': return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, "a character device");
            case '4': return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, "a block device");
            case '6': return Fail(f, XEL_ARCHIVE_UNSAFE_KIND, member, "a FIFO");
            default:  // a folder
                if (!ReadMode(f, h, member, mode)) return false;
                made.mode = static_cast<uint32_t>(mode & 0755);
                if (!tree.Add(member, true, made, nullptr)) return false;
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

namespace {

// The extract's own stream, in GNU tar's form: a name or link target of 100 bytes or
// more goes in a long-name record of its own, which tar takes byte for byte.
class CStreamWriter {
public:
    explicit CStreamWriter(int fd) : m_fd(fd) { m_buffer.reserve(kBufferSize); }

    bool Put(const void* bytes, size_t length) {
        const auto* p = static_cast<const uint8_t*>(bytes);
        while (length > 0) {
            const size_t take = std::min(length, kBufferSize - m_buffer.size());
            m_buffer.insert(m_buffer.end(), p, p + take);
            p += take;
            length -= take;
            if (m_buffer.size() == kBufferSize && !Flush()) return false;
        }
        return true;
    }

    bool Zeros(size_t length) {
        static const uint8_t zeros[kBlock] = {};
        while (length > 0) {
            const size_t take = std::min(length, sizeof(zeros));
            if (!Put(zeros, take)) return false;
            length -= take;
        }
        return true;
    }

    bool Pad(uint64_t length) { return Zeros(static_cast<size_t>((kBlock - length % kBlock) % kBlock)); }

    bool Flush() {
        for (size_t done = 0; done < m_buffer.size();) {
            const ssize_t w = write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                m_error = strerror(w < 0 ? errno : EIO);
                return false;
            }
            done += static_cast<size_t>(w);
        }
        m_buffer.clear();
        return true;
    }

    // A header, after the long-name records its name and link target need.
    bool Header(const std::string& name, char type, uint64_t size, uint32_t mode, uint64_t mtime,
                const std::string& link) {
        if (name.size() >= kNameWidth && !LongRecord('L', name)) return false;
        if (link.size() >= kLinkWidth && !LongRecord('K', link)) return false;
        uint8_t h[kBlock] = {};
        memcpy(h + kName, name.data(), std::min(name.size(), kNameWidth - 1));
        Octal(h + kMode, kModeWidth, mode);
        Octal(h + kUid, kModeWidth, 0);
        Octal(h + kGid, kModeWidth, 0);
        if (size <= 077777777777ULL) {
            Octal(h + kSize, kSizeWidth, size);
        } else {
            // Base-256, as tar reads sizes past eleven octal digits.
            h[kSize] = 0x80;
            for (size_t i = kSizeWidth - 1; i > 0; --i, size >>= 8) h[kSize + i] = static_cast<uint8_t>(size & 0xFF);
        }
        Octal(h + kMtime, kMtimeWidth, mtime);
        h[kType] = static_cast<uint8_t>(type);
        memcpy(h + kLink, link.data(), std::min(link.size(), kLinkWidth - 1));
        memcpy(h + kMagic, "ustar  ", 8);  // GNU tar's magic and version, its NUL included
        memset(h + kChecksum, ' ', kChecksumWidth);
        uint64_t sum = 0;
        for (const uint8_t b : h) sum += b;
        char text[8];
        (void)snprintf(text, sizeof(text), "%06o", static_cast<unsigned>(sum));
        memcpy(h + kChecksum, text, 7);  // six digits and a NUL; the blank after them stays
        return Put(h, sizeof(h));
    }

    const std::string& Error() const { return m_error; }

private:
    static constexpr size_t kBufferSize = 64 * 1024;

    static void Octal(uint8_t* field, size_t width, uint64_t value) {
        char text[24];
        (void)snprintf(text, sizeof(text), "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
        memcpy(field, text, width);  // the digits and their NUL
    }

    bool LongRecord(char type, const std::string& text) {
        return Header("././@LongLink", type, text.size() + 1, 0, 0, std::string()) && Put(text.c_str(), text.size() + 1) &&
               Pad(text.size() + 1);
    }

    int m_fd;
    std::vector<uint8_t> m_buffer;
    std::string m_error;
};

}  // namespace

bool XelWriteCheckedArchive(int fd, const XelArchiveCheck& tree, int outFd, uint64_t now, std::string& why) {
    if (tree.verdict != XEL_ARCHIVE_SAFE) {
        why = "the archive was refused";
        return false;
    }
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
        why = strerror(fd < 0 ? EBADF : errno);
        return false;
    }
    CGzipStream in(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!in.IsOpen()) {
        why = in.Error();
        return false;
    }
    CStreamWriter out(outFd);
    const std::string changed = "the archive changed since it was checked";
    std::vector<uint8_t> piece(64 * 1024);
    for (size_t i = 0; i < tree.nodes.size(); ++i) {
        const XelArchiveNode& node = tree.nodes[i];
        const std::string path = tree.PathOf(static_cast<int32_t>(i));
        const uint64_t mtime = node.folder && !node.named ? now : node.mtime;
        bool ok = true;
        if (node.folder) {
            ok = out.Header(path + "/", '5', 0, node.mode, mtime, std::string());
        } else if (node.hardLink) {
            ok = out.Header(path, '1', 0, node.mode, mtime, tree.PathOf(node.linkTo));
        } else {
            // The file's data where the check counted it; what lies between is
            // headers and padding the check read, and is never passed on.
            if (node.dataAt < in.Total() || !in.Skip(node.dataAt - in.Total())) {
                why = in.Error().empty() ? changed : in.Error();
                return false;
            }
            ok = out.Header(path, '0', node.size, node.mode, mtime, std::string());
            for (uint64_t left = node.size; ok && left > 0;) {
                const size_t want = left < piece.size() ? static_cast<size_t>(left) : piece.size();
                if (in.Read(piece.data(), want) != static_cast<int64_t>(want)) {
                    why = in.Error().empty() ? changed : in.Error();
                    return false;
                }
                ok = out.Put(piece.data(), want);
                left -= want;
            }
            ok = ok && out.Pad(node.size);
        }
        if (!ok) {
            why = out.Error();
            return false;
        }
    }
    if (!out.Zeros(2 * kBlock) || !out.Flush()) {
        why = out.Error();
        return false;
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
