// Helpers of the module manager's tests: temporary trees, tar archives built in
// memory, the EICAR file written at run time, and a loader that binds the module
// through its import table the way liboxa_main does.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <zlib.h>

#include "engine-frontend/include/oxa_import.h"
#include "platform/oxa_mmgr/archive_reader.h"
#include "platform/oxa_mmgr/signature_db.h"
#include "platform/oxa_mmgr/tar_reader.h"
#include "platform/oxa_mmgr/zip_reader.h"

namespace oxa_mm_test {

namespace fs = std::filesystem;

class CTempDir {
public:
    CTempDir() {
        // mkdtemp replaces the trailing XXXXXX in place and creates the directory; if it fails,
        // m_path stays empty and Path() returns "".
        std::string tmpl = (std::filesystem::temp_directory_path() / "oxa_mmgr_test.XXXXXX").string();
        const char* p = mkdtemp(tmpl.data());
        if (p) m_path = p;
    }
    ~CTempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when the tree is already gone
        // or cannot be removed.
        fs::remove_all(m_path, ec);
    }
    const std::string& Path() const { return m_path; }
    // Joins with a plain "/", so rel is taken as relative; a leading "/" gives a doubled separator
    // rather than an absolute path.
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
    std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    // Missing parent directories are created first, so tests can name deep paths inside a fresh
    // CTempDir.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // The mode is set after writing because opening an existing file with trunc keeps its old
    // permission bits; a mode without write bits still lets the content land first.
    chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, indistinguishable from an empty file.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string Eicar() { return oxa_mm::EicarString(); }

// ustar archives built in memory.
class CTarBuilder {
public:
    // Type '0' is a regular member; prefix fills the ustar prefix field, which readers join in
    // front of name.
    CTarBuilder& File(const std::string& name, const std::string& content, char type = '0',
                      const std::string& prefix = "") {
        Header(name, content.size(), type, prefix);
        Data(content);
        return *this;
    }
    // Type '5' is a directory: a header with size 0 and no data blocks.
    CTarBuilder& Dir(const std::string& name) {
        Header(name, 0, '5');
        return *this;
    }
    // A GNU long-name block followed by the member.
    CTarBuilder& LongFile(const std::string& name, const std::string& content) {
        // The long-name block's size counts the name plus its terminating NUL, written as that
        // block's data.
        Header("././@LongLink", name.size() + 1, 'L');
        Data(name + std::string(1, '\0'));
        // The member's own header carries only the first 99 characters; a reader must take the
        // full name from the preceding 'L' block.
        return File(name.substr(0, 99), content);
    }
    // A pax header with a path record followed by the member.
    CTarBuilder& PaxFile(const std::string& name, const std::string& content) {
        std::string rec = " path=" + name + "\n";
        // A pax record's length prefix counts its own digits, so the loop repeats until the value
        // is stable. With name "a", rec is " path=a\n" (8 bytes) and len settles at 9, giving "9
        // path=a\n". With a 98-byte rec, len goes 99, 100, 101 and stops at 101.
        size_t len = rec.size() + 1;
        while (std::to_string(len).size() + rec.size() != len) len = std::to_string(len).size() + rec.size();
        std::string record = std::to_string(len) + rec;
        Header("PaxHeader", record.size(), 'x');
        Data(record);
        return File("short", content);
    }
    // Two zero blocks of 512 bytes mark the end of a tar archive; Unfinished() leaves them off to
    // test truncated input.
    std::string Finish() const { return m_data + std::string(1024, '\0'); }
    std::string Unfinished() const { return m_data; }

    // Public so tests can write headers with odd types or sizes directly. Mode is 0644; uid, gid
    // and mtime are 0.
    void Header(const std::string& name, size_t size, char type, const std::string& prefix = "") {
        std::string h(512, '\0');
        // Names over 100 bytes are cut; a name of exactly 100 bytes has no NUL, which ustar
        // allows.
        std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
        std::snprintf(h.data() + 100, 8, "%07o", 0644);
        std::snprintf(h.data() + 108, 8, "%07o", 0);
        std::snprintf(h.data() + 116, 8, "%07o", 0);
        // The size field holds 11 octal digits plus a NUL in 12 bytes.
        std::snprintf(h.data() + 124, 12, "%011zo", size);
        std::snprintf(h.data() + 136, 12, "%011o", 0);
        h[156] = type;
        // Writes the magic "ustar" with its NUL, then the version "00", covering bytes 257 to 264.
        std::memcpy(h.data() + 257, "ustar\0" "00", 8);
        std::memcpy(h.data() + 345, prefix.data(), std::min<size_t>(prefix.size(), 155));
        // The checksum is the byte sum of the header with its own 8-byte field counted as spaces;
        // it is then written as six octal digits, the NUL snprintf adds at byte 154, and a space
        // at byte 155.
        std::memset(h.data() + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h.data() + 148, 8, "%06o", sum);
        h[155] = ' ';
        m_data += h;
    }
    void Data(const std::string& content) {
        m_data += content;
        // Pads data to a 512-byte boundary: 700 bytes get 324 zeros (1024 in all); 512 bytes get
        // none.
        m_data += std::string((512 - content.size() % 512) % 512, '\0');
    }

private:
    std::string m_data;
};

// Archives of any kind built in memory with libarchive's writer: format
// "pax", "gnutar", "zip" or "raw" (a single compressed file), filter "none",
// "gzip", "bzip2" or "xz".
struct SMember {
    // One regular member: its stored path and its bytes.
    std::string name, content;
};
inline std::string MakeArchive(const std::string& format, const std::string& filter, const std::vector<SMember>& members) {
    struct archive* a = archive_write_new();
    // Any format name other than the three listed falls through to raw.
    if (format == "pax") archive_write_set_format_pax_restricted(a);
    else if (format == "gnutar") archive_write_set_format_gnutar(a);
    else if (format == "zip") archive_write_set_format_zip(a);
    else archive_write_set_format_raw(a);
    // "none" or any unknown name adds no filter; "lzma" is also accepted here.
    if (filter == "gzip") archive_write_add_filter_gzip(a);
    else if (filter == "bzip2") archive_write_add_filter_bzip2(a);
    else if (filter == "xz") archive_write_add_filter_xz(a);
    else if (filter == "lzma") archive_write_add_filter_lzma(a);
    // The fastest level: what matters is the format, and xz's default level
    // costs a large dictionary for every small sample.
    if (filter != "none") archive_write_set_filter_option(a, nullptr, "compression-level", "1");
    // Without this, libarchive pads non-zip output to its full block size; with 1, the output ends
    // where the data ends.
    if (format != "zip") archive_write_set_bytes_in_last_block(a, 1);
    // The output buffer is fixed up front: 64 KiB plus, for each member, its size, an eighth more,
    // and 4096 bytes.
    size_t room = 64 << 10;
    for (const SMember& m : members) room += m.content.size() + m.content.size() / 8 + 4096;
    std::vector<char> out(room);
    size_t used = 0;
    // If the writer cannot be opened, the result is an empty string.
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
        archive_write_free(a);
        return {};
    }
    for (const SMember& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        archive_write_header(a, e);
        archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    // used holds the number of bytes libarchive wrote into out.
    return std::string(out.data(), used);
}

// Zips written byte by byte, so that members take the forms writers choose
// (stored, deflated, bzip2; sizes in a descriptor behind the data) and tests
// can put bytes between them or damage them. centralOffsets (when given)
// receives where each member's central directory entry begins.
struct SZipMember {
    // method defaults to deflate (8); descriptor and before default to off and empty.
    SZipMember(std::string n, std::string c, uint16_t m = 8, bool d = false, std::string b = "")
        : name(std::move(n)), content(std::move(c)), method(m), descriptor(d), before(std::move(b)) {}
    std::string name, content;
    uint16_t method;      // 0 stored, 8 deflated, 12 bzip2
    bool descriptor;      // sizes and CRC behind the data
    std::string before;   // bytes in front of the member's local header
};
inline std::string MakeZip(const std::vector<SZipMember>& members, const std::string& comment = "",
                           std::vector<size_t>* centralOffsets = nullptr) {
    // ZIP fields are little-endian; put32 writes the low half first.
    auto put16 = [](std::string& s, uint16_t v) { s.push_back(static_cast<char>(v & 0xFF)); s.push_back(static_cast<char>(v >> 8)); };
    auto put32 = [&](std::string& s, uint32_t v) { put16(s, static_cast<uint16_t>(v & 0xFFFF)); put16(s, static_cast<uint16_t>(v >> 16)); };
    std::string out, central;
    for (const SZipMember& m : members) {
        std::string data;
        if (m.method == 0) {
            data = m.content;
        } else if (m.method == 8) {
            z_stream z{};
            // windowBits -15 makes raw deflate with no zlib header or trailer, the form ZIP
            // members hold.
            deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            // deflateBound plus slack lets the single Z_FINISH call complete, and the resize then
            // keeps only the bytes produced.
            data.resize(deflateBound(&z, m.content.size()) + 16);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m.content.data()));
            z.avail_in = static_cast<uInt>(m.content.size());
            z.next_out = reinterpret_cast<Bytef*>(data.data());
            z.avail_out = static_cast<uInt>(data.size());
            deflate(&z, Z_FINISH);
            data.resize(data.size() - z.avail_out);
            deflateEnd(&z);
        } else {
            // Any method other than 0 and 8 is compressed as bzip2. The bound is the input plus 1%
            // plus a fixed margin; on return len holds the compressed size.
            unsigned len = static_cast<unsigned>(m.content.size() + m.content.size() / 100 + 700);
            data.resize(len);
            BZ2_bzBuffToBuffCompress(data.data(), &len, const_cast<char*>(m.content.data()),
                                     static_cast<unsigned>(m.content.size()), 9, 0, 0);
            data.resize(len);
        }
        // The CRC covers the uncompressed content, as both headers and the descriptor record it.
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(m.content.data()), static_cast<uInt>(m.content.size())));
        out += m.before;
        // offset is taken after the before bytes, so the central directory points at the real
        // local header, not at the inserted bytes.
        const auto offset = static_cast<uint32_t>(out.size());
        // Flag bit 3 (value 8) says CRC and sizes follow the data; the local header then carries
        // zeros in those fields.
        const uint16_t flags = m.descriptor ? 8 : 0;
        // The version field rises for bzip2 members and is written in both the local and central
        // headers.
        const uint16_t version = m.method == 12 ? 46 : 20;
        put32(out, 0x04034b50);
        put16(out, version);
        put16(out, flags);
        put16(out, m.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, m.descriptor ? 0 : crc);
        put32(out, m.descriptor ? 0 : static_cast<uint32_t>(data.size()));
        put32(out, m.descriptor ? 0 : static_cast<uint32_t>(m.content.size()));
        put16(out, static_cast<uint16_t>(m.name.size()));
        put16(out, 0);
        out += m.name;
        out += data;
        if (m.descriptor) {
            // The optional descriptor signature is written, followed by CRC, compressed size and
            // uncompressed size.
            put32(out, 0x08074b50);
            put32(out, crc);
            put32(out, static_cast<uint32_t>(data.size()));
            put32(out, static_cast<uint32_t>(m.content.size()));
        }
        // Offsets are first relative to the start of the central directory and are shifted by its
        // position once all local data is written.
        if (centralOffsets) centralOffsets->push_back(central.size());
        put32(central, 0x02014b50);
        put16(central, version);
        put16(central, version);
        put16(central, flags);
        put16(central, m.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<uint32_t>(data.size()));
        put32(central, static_cast<uint32_t>(m.content.size()));
        put16(central, static_cast<uint16_t>(m.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // External attributes are 0; the next field is the local header offset computed above.
        put32(central, 0);
        put32(central, offset);
        central += m.name;
    }
    const auto directory = static_cast<uint32_t>(out.size());
    if (centralOffsets)
        for (size_t& o : *centralOffsets) o += directory;
    out += central;
    // End-of-central-directory record: disk numbers 0, entry counts cut to 16 bits, then the
    // directory's size, offset and the comment length.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint16_t>(members.size()));
    put16(out, static_cast<uint16_t>(members.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, directory);
    put16(out, static_cast<uint16_t>(comment.size()));
    out += comment;
    return out;
}

// Names of the members of an archive (tar or zip) held in memory, as stored.
inline std::vector<std::string> MemberNames(const std::string& data) {
    oxa_mm::CMemorySource src(data.data(), data.size());
    oxa_mm::SArchiveBudget budget;
    std::vector<std::string> names;
    // Only a ZIP probe result takes the zip path; every other kind is read as tar.
    const auto kind = oxa_mm::ProbeObject(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    oxa_mm::SArchiveEntry e;
    if (kind == oxa_mm::EObjectKind::kZip) {
        oxa_mm::CZipReader reader(src, budget);
        // If the zip cannot be opened, the names list is returned empty.
        if (!reader.Open(100000, 1u << 20)) return names;
        while (reader.Next(e) == oxa_mm::EArchiveNext::kEntry) names.push_back(e.name);
        return names;
    }
    oxa_mm::CSourceInput input(src, false);
    oxa_mm::CTarReader reader(input, budget);
    while (reader.Next(e) == oxa_mm::EArchiveNext::kEntry) names.push_back(e.name);
    return names;
}

// The module loaded with dlopen and bound through a table of its own, as the
// front-end library does it.
class CModule {
public:
    explicit CModule(const std::string& soPath = OXA_MMGR_SO) {
        // RTLD_NOW resolves every symbol at load, so unresolved dependencies make dlopen fail here
        // instead of at first call.
        m_handle = dlopen(soPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        // On failure every pointer stays null and Loaded() reports false; the other methods must
        // not be called then.
        if (!m_handle) return;
        m_init = reinterpret_cast<MMInitialize_Fn>(dlsym(m_handle, "MMInitialize"));
        m_fini = reinterpret_cast<MMFinalize_Fn>(dlsym(m_handle, "MMFinalize"));
        m_version = reinterpret_cast<MMGetVersion_Fn>(dlsym(m_handle, "MMGetVersion"));
        m_date = reinterpret_cast<MMGetDate_Fn>(dlsym(m_handle, "MMGetDate"));
        m_initThread = reinterpret_cast<MMInitThread_Fn>(dlsym(m_handle, "MMInitThread"));
        m_finiThread = reinterpret_cast<MMFiniThread_Fn>(dlsym(m_handle, "MMFiniThread"));
        m_update = reinterpret_cast<MMUpdateModules_Fn>(dlsym(m_handle, "MMUpdateModules"));
        m_apply = reinterpret_cast<MMApplyUpdate_Fn>(dlsym(m_handle, "MMApplyUpdate"));
// Each table entry holds the address of its own slot in m_slots, so whatever fills the table fills
// the slots the accessors below read.
#define OXA_TEST_ENTRY_(index, id, name, optional, params) \
    m_table[index] = STImportEntry{id, &m_slots[index], optional, "Oxa_" #name};
        OXA_IMPORT_TABLE(OXA_TEST_ENTRY_)
#undef OXA_TEST_ENTRY_
        m_table[OXA_IMPORT_COUNT] = STImportEntry{0, nullptr, 0, nullptr};
    }
    ~CModule() {
        // Finalize runs only after a successful Initialize that was not already finalized.
        if (m_initialised) (void)m_fini(m_table);
        if (m_handle) dlclose(m_handle);
    }
    CModule(const CModule&) = delete;
    CModule& operator=(const CModule&) = delete;

    // True only when the library opened and all eight entry points were found.
    bool Loaded() const {
        return m_handle && m_init && m_fini && m_version && m_date && m_initThread && m_finiThread && m_update && m_apply;
    }
    TResult Initialize(const std::string& dir, STOptionRecord** records = nullptr) {
        TResult r = m_init(dir.c_str(), OXA_MM_PROPERTY_NAME, OXA_INIT_FLAGS, records, m_table);
        // Only a result of 0 counts as initialized, which arms the destructor's finalize.
        m_initialised = r == 0;
        return r;
    }
    TResult Finalize() {
        // Cleared before the call, so the destructor does not finalize again even if this call
        // fails.
        m_initialised = false;
        return m_fini(m_table);
    }
    TResult Version(STEngineVersion* v) { return m_version(nullptr, v); }
    TResult Date(STEngineDate* d) { return m_date(nullptr, d); }
    TResult InitThread() { return m_initThread(m_table); }
    TResult FiniThread() { return m_finiThread(m_table); }
    TResult Update() { return m_update(0, nullptr, nullptr); }
    TResult ApplyUpdate() { return m_apply(); }
    // index is not checked and must be below OXA_IMPORT_COUNT.
    OxaImportFn SlotAt(int index) const { return m_slots[index]; }
    STImportEntry* Table() { return m_table; }

#define OXA_TEST_CALL_(index, id, name, optional, params) \
    Oxa_##name##_Fn name() const { return reinterpret_cast<Oxa_##name##_Fn>(m_slots[index]); }
    OXA_IMPORT_TABLE(OXA_TEST_CALL_)
#undef OXA_TEST_CALL_

private:
    void* m_handle = nullptr;
    bool m_initialised = false;
    MMInitialize_Fn m_init = nullptr;
    MMFinalize_Fn m_fini = nullptr;
    MMGetVersion_Fn m_version = nullptr;
    MMGetDate_Fn m_date = nullptr;
    MMInitThread_Fn m_initThread = nullptr;
    MMFiniThread_Fn m_finiThread = nullptr;
    MMUpdateModules_Fn m_update = nullptr;
    MMApplyUpdate_Fn m_apply = nullptr;
    OxaImportFn m_slots[OXA_IMPORT_COUNT] = {};
    STImportEntry m_table[OXA_IMPORT_COUNT + 1] = {};
};

}  // namespace oxa_mm_test
