// scdtool: makes, reads and checks the engine's scrambled property files.
//
//   scdtool pack TEXT SCD --version A.B.C.BUILD --date YEAR.MONTH.DAY.NUMBER [--force]
//   scdtool unpack SCD [TEXT]      (TEXT omitted: standard output)
//   scdtool verify SCD
//   scdtool -h | --help
//
// pack checks signature data (a text with "signature" lines, or packed into
// the engine's default data file name) line by line as the engine loads it:
// each line the engine would skip is printed with its number and why, and
// nothing is written unless --force. The version and date have no default:
// pack refuses without them rather than write a file that looks older than
// the one it replaces.
//
// How much text a packed file may carry is set by the reader of that file,
// not by the format (no length field; the scrambling runs on the offset):
// the front-end reads property files (".scd") only to 1 MiB, the stand-in
// engine its configuration to 64 KiB and its signature data to 256 MiB.
//
// Exit status: 0 success, 1 a damaged or unreadable file, 2 bad usage, 3 lines
// the engine would skip (nothing written).

#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/io.h"
#include "common/safe_output.h"
#include "common/unique_fd.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/prop.h"
#include "engine-frontend/support/scd_format.h"
#include "platform/oxa_mmgr/engine_files.h"
#include "platform/oxa_mmgr/signature_db.h"

namespace {

// The largest packed file any reader takes: the engine's signature data.
constexpr size_t kMaxFile = oxa_mm::kMaxSignatureFileBytes;
constexpr int kExitSkippedLines = 3;
// A skipped line is shown up to this many bytes.
constexpr size_t kShownLineBytes = 160;

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: scdtool pack TEXT SCD --version A.B.C.BUILD --date YEAR.MONTH.DAY.NUMBER [--force]\n"
                 "       scdtool unpack SCD [TEXT]\n"
                 "       scdtool verify SCD\n"
                 "pack writes TEXT as the packed file SCD; signature data is checked line by line first,\n"
                 "and a line the engine would skip is shown with why (--force packs anyway). The version\n"
                 "and date go into the header, where the engine reads those of its signature data; pack\n"
                 "refuses without them: give ones newer than those of the file SCD replaces (verify\n"
                 "shows them). Each is four numbers of 0 to 65535, e.g. --version 1.0.0.2 --date 2026.12.14.1.\n"
                 "unpack writes the text of SCD to TEXT (standard output when omitted); verify checks\n"
                 "SCD and shows its version, date and checksum.\n");
}

// Bad usage: what is wrong, then the usage.
[[gnu::format(printf, 1, 2)]] int Usage(const char* szFormat, ...) {
    std::va_list args;
    va_start(args, szFormat);
    std::fputs("scdtool: ", stderr);
    std::vfprintf(stderr, szFormat, args);
    std::fputc('\n', stderr);
    va_end(args);
    PrintUsage(stderr);
    return 2;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The most text the reader of the packed file SCD takes, and what reads it.
size_t MaxBody(const std::string& scd, const char** reader) {
    const std::string name = BaseName(scd);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".scd") == 0) {
        *reader = "the engine front-end reads a property file (.scd) only to 1 MiB";
        return oxa::kPropReadLimit - oxa::kScdHeaderSize;
    }
    if (name == oxa_mm::kConfigFileName) {
        *reader = "the engine reads its configuration only to 64 KiB";
        return oxa_mm::kMaxConfigFileBytes - oxa::kScdHeaderSize;
    }
    *reader = "the engine reads its signature data only to 256 MiB";
    return oxa_mm::kMaxSignatureFileBytes - oxa::kScdHeaderSize;
}

// Signature data lines the engine would skip, each shown on stderr; the count.
size_t ReportSkippedLines(const char* textPath, const std::string& scd, const std::vector<uint8_t>& text) {
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    bool hasSignatures = false;
    const std::vector<oxa_mm::SSkippedLine> skipped = oxa_mm::CheckDataText(view, &hasSignatures);
    if (!hasSignatures && BaseName(scd) != oxa_mm::kDefaultSignatureFile) return 0;  // not signature data
    const std::string shownPath = q8::EscapeName(textPath);
    for (const oxa_mm::SSkippedLine& line : skipped) {
        const bool cut = line.text.size() > kShownLineBytes;
        const std::string shown = q8::EscapeName(line.text.substr(0, kShownLineBytes));
        std::fprintf(stderr, "scdtool: %s:%zu: %s: %s%s\n", shownPath.c_str(), line.lineNo, line.why, shown.c_str(),
                     cut ? "..." : "");
    }
    return skipped.size();
}

// limitNote, when given, says whose limit a file over the limit exceeds.
// ownOnly: read the file only when it is the caller's own (what pack puts
// into a file the engine loads as root must not be another user's text, nor
// a second name of a file she cannot read).
// Any other input is read only when it is a regular file, reached without a
// link at its name: a FIFO would keep the tool waiting, a device stream
// without end. keep, when given, gets a descriptor of the file read.
bool ReadFile(const char* path, size_t limit, std::vector<uint8_t>* out, const char* limitNote = nullptr,
              bool ownOnly = false, q8::UniqueFd* keep = nullptr) {
    q8::UniqueFd fd;
    std::string why;
    if ((ownOnly ? q8::OpenOwnInput(path, fd, why) : q8::OpenRegularInput(path, fd, why)) != 0) {
        std::fprintf(stderr, "scdtool: %s\n", why.c_str());
        return false;
    }
    if (keep != nullptr) {
        keep->reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!*keep) {
            std::fprintf(stderr, "scdtool: %s: %s\n", q8::EscapeName(path).c_str(), std::strerror(errno));
            return false;
        }
    }
    FILE* f = ::fdopen(fd.get(), "rb");
    if (f != nullptr) (void)fd.release();  // the stream owns it now
    if (f == nullptr) {
        std::fprintf(stderr, "scdtool: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    uint8_t buf[4096];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out->size() + n > limit) {
            std::fprintf(stderr, "scdtool: %s: larger than %zu bytes%s%s\n", path, limit,
                         limitNote != nullptr ? ": " : "", limitNote != nullptr ? limitNote : "");
            ok = false;
            break;
        }
        out->insert(out->end(), buf, buf + n);
    }
    if (ok && std::ferror(f)) {
        std::fprintf(stderr, "scdtool: %s: read error\n", path);
        ok = false;
    }
    std::fclose(f);
    return ok;
}

bool WriteStdout(const std::vector<uint8_t>& data) {
    bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), stdout) == data.size();
    ok = std::fflush(stdout) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "scdtool: standard output: write error\n");
    }
    return ok;
}

// Writes a new file at path, or replaces the caller's own file there (keeping
// its mode); another user's file, a FIFO, a link or a folder at the name is
// refused, with its owner named, and nothing is written into it. A failure
// leaves the name as it was.
bool WriteFile(const char* path, const std::vector<uint8_t>& data) {
    if (path == nullptr) {
        return WriteStdout(data);
    }
    q8::CSafeOutput out;
    if (out.Open(path, 0666, true) != 0) {
        std::fprintf(stderr, "scdtool: %s\n", out.Error().c_str());
        return false;
    }
    if (!data.empty() && q8::WriteAll(out.Fd(), data.data(), data.size()) != 0) {
        std::fprintf(stderr, "scdtool: %s: write error: %s\n", q8::EscapeName(path).c_str(), std::strerror(errno));
        return false;
    }
    if (out.Commit() != 0) {
        std::fprintf(stderr, "scdtool: %s\n", out.Error().c_str());
        return false;
    }
    return true;
}

// Four dot-separated numbers of 0..65535.
bool ParseQuad(const char* text, uint16_t out[4]) {
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(p, &end, 10);
        if (end == p || errno != 0 || v > 0xFFFF || (i < 3 ? *end != '.' : *end != '\0')) {
            return false;
        }
        out[i] = static_cast<uint16_t>(v);
        p = end + 1;
    }
    return true;
}

void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

const char* Describe(uint32_t code) {
    switch (code) {
        case oxa::kErrShortHeader:
            return "shorter than the 128-byte header";
        case oxa::kErrHeaderChecksum:
            return "header checksum mismatch";
        default:
            return "damaged";
    }
}

int Pack(int argc, char** argv) {
    if (argc < 4 || argv[2][0] == '-' || argv[3][0] == '-') {
        return Usage("pack needs TEXT and SCD before its options");
    }
    uint16_t version[4] = {};
    uint16_t date[4] = {};
    bool hasVersion = false;
    bool hasDate = false;
    bool force = false;
    for (int i = 4; i < argc; ++i) {
        const std::string option = q8::EscapeName(argv[i]);
        if (std::strcmp(argv[i], "--force") == 0) {
            force = true;
            continue;
        }
        const bool isVersion = std::strcmp(argv[i], "--version") == 0;
        if (!isVersion && std::strcmp(argv[i], "--date") != 0) {
            return argv[i][0] == '-' ? Usage("pack: unknown option %s", option.c_str())
                                     : Usage("pack: unexpected argument %s", option.c_str());
        }
        const char* form = isVersion ? "A.B.C.BUILD" : "YEAR.MONTH.DAY.NUMBER";
        if (i + 1 >= argc) {
            return Usage("%s needs a value, %s", option.c_str(), form);
        }
        if (!ParseQuad(argv[i + 1], isVersion ? version : date)) {
            return Usage("%s %s: not %s (four numbers of 0 to 65535 joined by dots)", option.c_str(),
                         q8::EscapeName(argv[i + 1]).c_str(), form);
        }
        (isVersion ? hasVersion : hasDate) = true;
        ++i;
    }
    if (!hasVersion || !hasDate) {
        return Usage("pack needs %s: give a version and date newer than those of the file %s replaces "
                     "(scdtool verify shows them)",
                     !hasVersion && !hasDate ? "--version and --date" : !hasVersion ? "--version" : "--date",
                     q8::EscapeName(argv[3]).c_str());
    }
    const char* reader = "";
    const size_t maxBody = MaxBody(argv[3], &reader);
    std::vector<uint8_t> text;
    if (!ReadFile(argv[2], maxBody, &text, reader, true)) {
        return 1;
    }
    if (const size_t skipped = ReportSkippedLines(argv[2], argv[3], text); skipped > 0) {
        if (!force) {
            std::fprintf(stderr, "scdtool: %zu line(s) the engine would skip; %s not written (--force packs anyway)\n",
                         skipped, q8::EscapeName(argv[3]).c_str());
            return kExitSkippedLines;
        }
        std::fprintf(stderr, "scdtool: %zu line(s) the engine will skip, packed as --force asks\n", skipped);
    }
    oxa::ScdHeader header{};
    std::memcpy(header.bytes, oxa::kScdMagic, sizeof oxa::kScdMagic);
    for (int i = 0; i < 4; ++i) {
        PutLe16(header.bytes + oxa::kScdVersionOffset + 2 * i, version[i]);
        PutLe16(header.bytes + oxa::kScdDateOffset + 2 * i, date[i]);
    }
    // The table comes from the text itself, so the same template always packs
    // to the same file, and a reader can tell a body cut short.
    oxa::Scd_TableOfText(text.data(), text.size(), header.bytes + oxa::kScdTableOffset);
    oxa::ScdHeader_Seal(&header);
    oxa::Scd_Scramble(header.bytes + oxa::kScdTableOffset, oxa::kScdHeaderSize, text.data(), text.size());
    std::vector<uint8_t> out(header.bytes, header.bytes + oxa::kScdHeaderSize);
    out.insert(out.end(), text.begin(), text.end());
    return WriteFile(argv[3], out) ? 0 : 1;
}

bool Load(const char* path, std::vector<uint8_t>* file, q8::UniqueFd* keep = nullptr) {
    if (!ReadFile(path, kMaxFile, file, nullptr, false, keep)) {
        return false;
    }
    const uint32_t rc = oxa::ScdHeader_Check(file->data(), file->size());
    if (rc != oxa::kOk) {
        std::fprintf(stderr, "scdtool: %s: %s (0x%08X)\n", path, Describe(rc), rc);
        return false;
    }
    return true;
}

int Unpack(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        return Usage("unpack takes SCD and, optionally, TEXT");
    }
    std::vector<uint8_t> file;
    if (!Load(argv[2], &file)) {
        return 1;
    }
    std::vector<uint8_t> body(file.begin() + oxa::kScdHeaderSize, file.end());
    oxa::Scd_Descramble(file.data() + oxa::kScdTableOffset, oxa::kScdHeaderSize, body.data(), body.size());
    return WriteFile(argc == 4 ? argv[3] : nullptr, body) ? 0 : 1;
}

int Verify(int argc, char** argv) {
    if (argc != 3) {
        return Usage("verify takes one SCD");
    }
    std::vector<uint8_t> file;
    q8::UniqueFd checked;
    if (!Load(argv[2], &file, &checked)) {
        return 1;
    }
    oxa::ScdHeader header{};
    std::memcpy(header.bytes, file.data(), oxa::kScdHeaderSize);
    STEngineVersion v{};
    STEngineDate d{};
    uint32_t crc = 0;
    oxa::ScdHeader_GetVersion(&header, &v);
    oxa::ScdHeader_GetDate(&header, &d);
    oxa::ScdHeader_GetChecksum(&header, &crc);
    // The reader itself decides whether the text parses.
    oxa::PropFile* pf = nullptr;
    // Read again through the descriptor checked, not by its name.
    const std::string self = "/proc/self/fd/" + std::to_string(checked.get());
    const uint32_t rc = oxa::Prop_Open(self.c_str(), oxa::kPropScdFlags, &pf);
    if (rc != oxa::kOk) {
        std::fprintf(stderr, "scdtool: %s: cannot be read (0x%08X)\n", argv[2], rc);
        return 1;
    }
    (void)oxa::Prop_Close(pf);
    std::printf("%s: ok, version %d.%d.%d (build %u), date %04d.%02d.%02d.%02d, checksum 0x%08X\n", argv[2], v.w3,
                v.w2, v.w1, v.build, d.year, d.month, d.day, d.number, crc);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage("no command given");
    }
    const std::string cmd = argv[1];
    if (cmd == "-h" || cmd == "--help") {
        PrintUsage(stdout);
        return 0;
    }
    if (cmd == "pack") {
        return Pack(argc, argv);
    }
    if (cmd == "unpack") {
        return Unpack(argc, argv);
    }
    if (cmd == "verify") {
        return Verify(argc, argv);
    }
    return Usage("unknown command %s", q8::EscapeName(cmd).c_str());
}
