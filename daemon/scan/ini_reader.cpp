/*
 * Parses INI text into an ini_dict and answers typed lookups on it. Text comes from a descriptor
 * (ini_load, ini_load_fd, read in line-bounded pieces by ChunkReader), from a string
 * (ini_load_text) or from an enciphered file (ini_load_sec_file), and each line goes through
 * ini_parse_line into Loader. Loader stores a section as its lowered name with no value, and a key
 * as "section:key". The dictionary keeps parallel key, value and hash slots; a lookup scans every
 * slot, and an insert takes the first free slot from n onward, doubling every slot array when all
 * are full. Each public lookup lowers the key and cuts it to kIniKeyMax first.
 */
#include "daemon/scan/ini_reader.h"

#include "common/unique_fd.h"
#include "daemon/scan/sec_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace q8 {
namespace {

// The C locale's space class.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Strip(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Only ASCII A to Z are changed, byte by byte, so the result does not depend on the locale and
// other bytes pass unchanged.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// A lookup key: lowered and cut to kIniKeyMax characters.
std::string LookupKey(const char* key) {
    // strnlen stops at kIniKeyMax, while the loader stores keys uncut, so a file key longer than
    // kIniKeyMax can never be found by a lookup.
    return Lower(std::string_view(key, ::strnlen(key, kIniKeyMax)));
}

ssize_t FindSlot(const ini_dict* d, std::string_view key) {
    // Every slot is scanned, not one bucket: the hash only spares the string compare where it
    // differs; -1 when no slot holds key.
    const uint32_t h = ini_dict_hash(key);
    for (ssize_t i = 0; i < d->size; ++i) {
        if (d->key[i] && d->hash[i] == h && *d->key[i] == key) {
            return i;
        }
    }
    return -1;
}

// The stored value of key: null when missing; *found tells a valueless entry
// from a missing one.
const std::string* Lookup(const ini_dict* d, const char* key, bool* found) {
    *found = false;
    if (d == nullptr || key == nullptr) {
        return nullptr;
    }
    const ssize_t i = FindSlot(d, LookupKey(key));
    if (i < 0) {
        return nullptr;
    }
    *found = true;
    // A section entry or one stored with a null value is found but has no string: null with *found
    // true.
    return d->val[i] ? &*d->val[i] : nullptr;
}

ini_dict* NewDict() {
    try {
        auto* d = new ini_dict;
        d->size = kIniMinCapacity;
        d->val.resize(kIniMinCapacity);
        d->key.resize(kIniMinCapacity);
        d->hash.resize(kIniMinCapacity);
        return d;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Feeds classified lines into a dictionary. One counter serves for syntax
// errors and store results: an error adds 1, a store sets it to 0 or -1, so a
// syntax error is forgiven by any later stored line.
class Loader {
public:
    // Must run before Feed; false when the first slots could not be allocated.
    bool Start() {
        m_dict.reset(NewDict());
        return m_dict != nullptr;
    }

    // Returns false when reading must stop (a store failed).
    bool Feed(std::string_view line) {
        std::string key, value;
        // m_section is set only by a section line and kept for the value lines after it; a value
        // before any section is stored as ":key".
        switch (ini_parse_line(line, &m_section, &key, &value)) {
        case IniLine::Empty:
        case IniLine::Comment:
            break;
        case IniLine::Section:
            // A repeated section stores a null value again; the store result resets the error
            // count.
            m_errs = ini_dict_set(m_dict.get(), m_section, nullptr);
            break;
        case IniLine::Value:
            try {
                // A duplicate key overwrites the earlier value, so the last one in the text wins.
                m_errs = ini_dict_set(m_dict.get(), m_section + ":" + key, value.c_str());
            } catch (const std::bad_alloc&) {
                m_errs = -1;
            }
            break;
        case IniLine::Error:
            // Example: an error line then a stored line gives 1, then 0, and the load succeeds; an
            // error after the last stored line leaves 1 and Finish gives null.
            ++m_errs;
            break;
        }
        // Only -1, a failed store, stops reading; a positive count can still be cleared by a later
        // line.
        return m_errs >= 0;
    }

    // Otherwise the dictionary is freed along with the Loader.
    ini_dict* Finish() { return m_errs == 0 ? m_dict.release() : nullptr; }

private:
    IniDictPtr m_dict;
    std::string m_section;
    int m_errs = 0;
};

// Reads a descriptor in pieces the way a 1024-byte line buffer would: up to and
// including a line feed, at most kIniReadSize bytes.
class ChunkReader {
public:
    // The descriptor is borrowed: it is neither closed nor rewound here.
    explicit ChunkReader(int fd) : m_fd(fd) {}

    // False at the end of the input or on a read error (see failed()).
    bool Next(std::string* chunk, bool* ended) {
        chunk->clear();
        // Each pass copies from the 16 KiB buffer up to a line feed or until the piece holds
        // kIniReadSize bytes, so a line split across a refill is joined.
        while (chunk->size() < kIniReadSize && Fill()) {
            const size_t room = kIniReadSize - chunk->size();
            const size_t avail = std::min(room, m_len - m_pos);
            const char* start = m_buf + m_pos;
            const void* nl = std::memchr(start, '\n', avail);
            const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) + 1
                                   : avail;
            chunk->append(start, take);
            m_pos += take;
            if (nl != nullptr) {
                break;
            }
        }
        if (chunk->empty()) {
            return false;
        }
        *ended = !Fill();
        return true;
    }

    bool failed() const { return m_failed; }

private:
    bool Fill() {
        if (m_pos < m_len) {
            return true;
        }
        if (m_eof) {
            return false;
        }
        ssize_t got;
        do {
            // EINTR is retried; zero bytes or an error sets m_eof, so no later read is tried, and
            // only an error sets m_failed.
            got = ::read(m_fd, m_buf, sizeof m_buf);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            m_failed = got < 0;
            m_eof = true;
            return false;
        }
        m_pos = 0;
        m_len = static_cast<size_t>(got);
        return true;
    }

    int m_fd;
    char m_buf[16384];
    size_t m_pos = 0;
    size_t m_len = 0;
    bool m_eof = false;
    bool m_failed = false;
};

}  // namespace

void IniDictDeleter::operator()(ini_dict* d) const {
    ini_free(d);
}

uint32_t ini_dict_hash(std::string_view key) {
    uint32_t h = 0;
    for (char c : key) {
        // Bytes are added as signed chars, sign-extended.
        h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

int ini_dict_set(ini_dict* d, std::string_view key, const char* value) {
    if (d == nullptr) {
        return -1;
    }
    try {
        const uint32_t h = ini_dict_hash(key);
        // An existing key keeps its slot and n; only its value is replaced, and a null value
        // leaves it valueless.
        if (d->n > 0) {
            for (ssize_t i = 0; i < d->size; ++i) {
                if (d->key[i] && d->hash[i] == h && *d->key[i] == key) {
                    d->val[i] = value ? std::optional<std::string>(value) : std::nullopt;
                    return 0;
                }
            }
        }
        // A new key beyond kIniMaxEntries is refused and d is left unchanged; replacing an
        // existing key still works at the limit.
        if (d->n >= kIniMaxEntries) {
            return -1;
        }
        // Both strings are built before any slot changes, so a bad_alloc here leaves d as it was.
        std::optional<std::string> newKey(std::in_place, key);
        std::optional<std::string> newVal =
            value ? std::optional<std::string>(value) : std::nullopt;
        if (d->n == d->size) {
            const size_t grown = static_cast<size_t>(d->size) * 2;
            // Grow all three first; a failure leaves the dictionary usable as it was.
            d->val.reserve(grown);
            d->key.reserve(grown);
            d->hash.reserve(grown);
            // Within the reserved capacity these resizes only add empty slots, so they cannot
            // fail, and all three lengths match size. Example: 8 full slots grow to 16.
            d->val.resize(grown);
            d->key.resize(grown);
            d->hash.resize(grown);
            d->size = static_cast<ssize_t>(grown);
        }
        // After a growth, slot n is free at once. After unsets, occupied slots can lie at n or
        // beyond, so the probe moves on and wraps to 0; n < size guarantees a free slot, so the
        // loop ends.
        ssize_t i = d->n;
        while (d->key[i]) {
            if (++i == d->size) {
                i = 0;
            }
        }
        d->key[i] = std::move(newKey);
        d->val[i] = std::move(newVal);
        d->hash[i] = h;
        ++d->n;
        return 0;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

void ini_dict_unset(ini_dict* d, std::string_view key) {
    if (d == nullptr) {
        return;
    }
    const ssize_t i = FindSlot(d, key);
    if (i < 0) {
        return;
    }
    // The slot becomes a hole that a later insert's probe can reuse.
    d->key[i].reset();
    d->val[i].reset();
    d->hash[i] = 0;
    --d->n;
}

IniLine ini_parse_line(std::string_view input, std::string* section, std::string* key,
                       std::string* value) {
    // Both ends are stripped first, so an indented comment or section is still recognised.
    const std::string_view line = Strip(input);
    if (line.empty()) {
        return IniLine::Empty;
    }
    if (line.front() == '#' || line.front() == ';' || line.front() == '<') {
        return IniLine::Comment;
    }
    // Example: "[ Down ]" gives section "down", and in "[a]b]" the name stops at the first ']',
    // giving "a".
    if (line.front() == '[' && line.back() == ']') {
        const std::string_view inner = line.substr(1);
        *section = Lower(Strip(inner.substr(0, inner.find(']'))));
        return IniLine::Section;
    }
    // Key lines: the key is everything before the first '=' (at least one
    // character); any spacing around the '='.
    const size_t eq = line.find('=');
    // "=x" is an error because the key would be empty; leading spaces are already gone.
    if (eq == std::string_view::npos || eq == 0) {
        return IniLine::Error;
    }
    std::string_view rest = line.substr(eq + 1);
    while (!rest.empty() && IsSpace(rest.front())) {
        rest.remove_prefix(1);
    }
    std::string_view v;
    bool matched = false;
    // Double quotes are tried before single ones. Text after the closing quote is dropped: name =
    // "a ; b" c gives "a ; b", and an unclosed 'x gives x.
    for (char quote : {'"', '\''}) {
        if (!matched && !rest.empty() && rest.front() == quote) {
            // A quoted value runs to the next quote of its kind (or the end);
            // an empty one falls through to the bare form below.
            const std::string_view inner = rest.substr(1);
            v = inner.substr(0, inner.find(quote));
            matched = !v.empty();
        }
    }
    // Example: a = 5 ; note gives "5", and a = ; note gives an empty value.
    if (!matched) {
        // A bare value ends before the first ';' or '#'; none at all (or only a
        // comment) leaves the key with an empty value.
        v = rest.substr(0, rest.find_first_of(";#"));
    }
    *key = Lower(Strip(line.substr(0, eq)));
    v = Strip(v);
    // An empty quoted value arrives here through the bare form as its two quote characters and
    // becomes empty; the key is lowered but the value keeps its case.
    if (v == "\"\"" || v == "''") {
        v = {};
    }
    value->assign(v);
    return IniLine::Value;
}

// fd is borrowed and read to its end. Null on a negative fd, a read error, an allocation failure
// or text that Loader rejects.
ini_dict* ini_load_fd(int fd) {
    Loader loader;
    if (fd < 0 || !loader.Start()) {
        return nullptr;
    }
    ChunkReader reader(fd);
    std::string chunk;
    bool ended = false;
    try {
        while (reader.Next(&chunk, &ended)) {
            // The piece is a C string: a zero byte ends it.
            std::string_view text(chunk.c_str());
            // One-byte pieces, such as a lone line feed, never reach Feed and so leave the error
            // count as it is.
            if (text.size() <= 1) {
                continue;
            }
            if (text.back() != '\n' && !ended) {
                continue;  // over-long line: skipped, its remainder read as the next line
            }
            while (!text.empty() && IsSpace(text.back())) {
                text.remove_suffix(1);
            }
            if (!loader.Feed(text)) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // A read error fails the load even after lines were stored.
    if (reader.failed()) {
        return nullptr;
    }
    return loader.Finish();
}

ini_dict* ini_load(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the regular-file check then refuses;
    // O_NOFOLLOW refuses a last path part that is a symbolic link.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return nullptr;
    }
    return ini_load_fd(fd.get());
}

ini_dict* ini_load_text(std::string_view text) {
    // Unlike ini_load_fd, the text ends at its first zero byte, and a line longer than
    // kIniTextLineMax is skipped whole instead of being split.
    text = text.substr(0, text.find('\0'));
    Loader loader;
    if (!loader.Start()) {
        return nullptr;
    }
    try {
        while (!text.empty()) {
            const size_t nl = text.find('\n');
            const std::string_view line = text.substr(0, nl);
            // A last line without a line feed is still parsed.
            text = (nl == std::string_view::npos) ? std::string_view() : text.substr(nl + 1);
            if (line.empty() || line.size() > kIniTextLineMax) {
                continue;
            }
            if (!loader.Feed(line)) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return loader.Finish();
}

ini_dict* ini_load_sec_file(const char* path) {
    std::string text;
    if (read_sec_file(path, &text) != 1) {
        return nullptr;
    }
    ini_dict* d = ini_load_text(text);
    // Once parsed, the deciphered copy is wiped; its values live on in the dictionary, which the
    // caller frees with ini_free.
    explicit_bzero(text.data(), text.size());
    return d;
}

void ini_free(ini_dict* d) {
    delete d;
}

// The result points into d and holds only until d is changed or freed; def also comes back for a
// section or valueless entry.
const char* ini_get_string(const ini_dict* d, const char* key, const char* def) {
    bool found = false;
    const std::string* v = Lookup(d, key, &found);
    return v ? v->c_str() : def;
}

int ini_get_int(const ini_dict* d, const char* key, int notfound) {
    bool found = false;
    const std::string* v = Lookup(d, key, &found);
    // A missing, valueless or empty value gives notfound, but any non-digit, including a sign,
    // gives -1, so "-5" and "+5" both read as -1.
    if (v == nullptr || v->empty()) {
        return notfound;
    }
    for (char c : *v) {
        if (c < '0' || c > '9') {
            return -1;
        }
    }
    // Automatic base: a leading 0 reads as octal and stops at the first digit
    // that is not octal ("09" gives 0).
    errno = 0;
    const long n = std::strtol(v->c_str(), nullptr, 0);
    // Example: "2147483648" exceeds INT_MAX and gives -1, and "010" gives 8.
    if (errno == ERANGE || n > INT_MAX) {
        return -1;  // not representable: as invalid as a non-digit
    }
    return static_cast<int>(n);
}

double ini_get_double(const ini_dict* d, const char* key, double notfound) {
    bool found = false;
    const std::string* v = Lookup(d, key, &found);
    // Only a missing or valueless key gives notfound; an empty, unparsable or out-of-range value
    // gives 0.0.
    if (v == nullptr) {
        return notfound;
    }
    std::string_view s = Strip(*v);
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    double out = 0.0;
    // from_chars ignores the locale and reads the longest number at the start, so "1.5x" gives
    // 1.5; it refuses a leading '+', which is why that sign is removed first.
    const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
    return res.ec == std::errc() ? out : 0.0;
}

int ini_get_bool(const ini_dict* d, const char* key, int notfound) {
    bool found = false;
    const std::string* v = Lookup(d, key, &found);
    if (v == nullptr || v->empty()) {
        return notfound;
    }
    // The first character alone decides: "yes", "true" and "1x" give 1, "no" gives 0, and "on"
    // gives notfound.
    switch (v->front()) {
    case 'y': case 'Y': case '1': case 't': case 'T':
        return 1;
    case 'n': case 'N': case '0': case 'f': case 'F':
        return 0;
    default:
        return notfound;
    }
}

int ini_has_entry(const ini_dict* d, const char* key) {
    bool found = false;
    (void)Lookup(d, key, &found);  // only whether the entry exists matters
    // This is also 1 for a section or valueless key, which ini_get_string cannot tell from a
    // missing one.
    return found ? 1 : 0;
}

int ini_set(ini_dict* d, const char* key, const char* value) {
    if (d == nullptr || key == nullptr) {
        return -1;
    }
    try {
        // The key is lowered and cut as a lookup key, so the stored entry can be found again; -1
        // at kIniMaxEntries or when memory runs out.
        return ini_dict_set(d, LookupKey(key), value);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

void ini_unset(ini_dict* d, const char* key) {
    if (d == nullptr || key == nullptr) {
        return;
    }
    try {
        ini_dict_unset(d, LookupKey(key));
    } catch (const std::bad_alloc&) {
        // nothing was removed; the caller has no way to learn more
    }
}

int ini_section_count(const ini_dict* d) {
    if (d == nullptr) {
        return -1;
    }
    int count = 0;
    for (ssize_t i = 0; i < d->size; ++i) {
        // A section is a key without ':', so a colonless key set through ini_set also counts. Slot
        // order is the order of first storing unless unsets left holes.
        if (d->key[i] && d->key[i]->find(':') == std::string::npos) {
            ++count;
        }
    }
    return count;
}

const char* ini_section_name(const ini_dict* d, int n) {
    if (d == nullptr || n < 0) {
        return nullptr;
    }
    int seen = 0;
    for (ssize_t i = 0; i < d->size; ++i) {
        if (d->key[i] && d->key[i]->find(':') == std::string::npos) {
            // Example: with sections "a" then "b", n 1 gives "b" and n 2 gives null; each call
            // rescans from slot 0.
            if (seen++ == n) {
                return d->key[i]->c_str();
            }
        }
    }
    return nullptr;
}

namespace {

// The prefix "section:" of an existing section, or none.
std::optional<std::string> SectionPrefix(const ini_dict* d, const char* section) {
    // The section needs an entry of its own: "s:x" keys without an "s" entry count as no section.
    if (d == nullptr || section == nullptr || !ini_has_entry(d, section)) {
        return std::nullopt;
    }
    return LookupKey(section) + ":";
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

int ini_section_key_count(const ini_dict* d, const char* section) {
    try {
        const auto prefix = SectionPrefix(d, section);
        if (!prefix) {
            return 0;
        }
        int count = 0;
        for (ssize_t i = 0; i < d->size; ++i) {
            if (d->key[i] && StartsWith(*d->key[i], *prefix)) {
                ++count;
            }
        }
        return count;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// keys must have room for ini_section_key_count(d, section) pointers, each the full stored
// "section:key" in d; a missing section gives null and keys stays untouched.
const char** ini_section_keys(const ini_dict* d, const char* section, const char** keys) {
    if (keys == nullptr) {
        return nullptr;
    }
    try {
        const auto prefix = SectionPrefix(d, section);
        if (!prefix) {
            return nullptr;
        }
        int j = 0;
        for (ssize_t i = 0; i < d->size; ++i) {
            if (d->key[i] && StartsWith(*d->key[i], *prefix)) {
                keys[j++] = d->key[i]->c_str();
            }
        }
        return keys;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void ini_dump(const ini_dict* d, FILE* f) {
    if (d == nullptr || f == nullptr) {
        return;
    }
    for (ssize_t i = 0; i < d->size; ++i) {
        if (!d->key[i]) {
            continue;
        }
        if (d->val[i]) {
            std::fprintf(f, "[%s]=[%s]\n", d->key[i]->c_str(), d->val[i]->c_str());
        } else {
            std::fprintf(f, "[%s]=UNDEF\n", d->key[i]->c_str());
        }
    }
}

void ini_dump_ini(const ini_dict* d, FILE* f) {
    if (d == nullptr || f == nullptr) {
        return;
    }
    const int nsec = ini_section_count(d);
    // Without sections, each key is written as stored, colon and all.
    if (nsec < 1) {
        for (ssize_t i = 0; i < d->size; ++i) {
            if (d->key[i]) {
                std::fprintf(f, "%s = %s\n", d->key[i]->c_str(),
                             d->val[i] ? d->val[i]->c_str() : "");
            }
        }
        return;
    }
    for (int s = 0; s < nsec; ++s) {
        const char* name = ini_section_name(d, s);
        // Keys stored before any section (":key") belong to no entry listed here, so they are not
        // written.
        std::fprintf(f, "\n[%s]\n", name);
        const std::string prefix = std::string(name) + ":";
        for (ssize_t i = 0; i < d->size; ++i) {
            if (d->key[i] && StartsWith(*d->key[i], prefix)) {
                // The key is written without its "section:" prefix, and a valueless key with an
                // empty value.
                std::fprintf(f, "%s=%s\n", d->key[i]->c_str() + prefix.size(),
                             d->val[i] ? d->val[i]->c_str() : "");
            }
        }
        std::fprintf(f, "\n");
    }
    std::fprintf(f, "\n");
}

void ini_dict_dump(const ini_dict* d, FILE* f) {
    if (d == nullptr || f == nullptr) {
        return;
    }
    if (d->n < 1) {
        std::fprintf(f, "empty dictionary\n");
        return;
    }
    for (ssize_t i = 0; i < d->size; ++i) {
        if (d->key[i]) {
            // %20s right-aligns keys shorter than 20 characters.
            std::fprintf(f, "%20s\t[%s]\n", d->key[i]->c_str(),
                         d->val[i] ? d->val[i]->c_str() : "UNDEF");
        }
    }
}

}  // namespace q8
