#include "platform/oxa_mmgr/engine_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/unique_fd.h"
#include "platform/oxa_mmgr/clean_journal.h"
#include "engine-frontend/support/scd_format.h"

namespace oxa_mm {

EFileRead ReadEngineFile(const std::string& dir, const std::string& name, size_t maxBytes, std::string& out) {
    out.clear();
    q8::UniqueFd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) return errno == ENOENT ? EFileRead::kMissing : EFileRead::kIoError;
    q8::UniqueFd fd(openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return EFileRead::kMissing;
        if (errno == ELOOP) return EFileRead::kRefused;
        return EFileRead::kIoError;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return EFileRead::kIoError;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EFileRead::kRefused;
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return EFileRead::kTooLarge;
    out.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
        ssize_t r = read(fd.get(), out.data() + done, out.size() - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return EFileRead::kIoError;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    out.resize(done);
    return EFileRead::kOk;
}

bool UnpackEngineFile(std::string& content, SPackedHeader& header) {
    header = SPackedHeader();
    const size_t magicLength = sizeof(oxa::kScdMagic) - 1;
    if (content.size() < magicLength || content.compare(0, magicLength, oxa::kScdMagic) != 0) return true;  // plain text
    auto* bytes = reinterpret_cast<uint8_t*>(content.data());
    if (oxa::ScdHeader_Check(bytes, content.size()) != 0) return false;
    oxa::ScdHeader h;
    std::memcpy(h.bytes, bytes, oxa::kScdHeaderSize);
    STEngineVersion v{};
    STEngineDate d{};
    oxa::ScdHeader_GetVersion(&h, &v);
    oxa::ScdHeader_GetDate(&h, &d);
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
    oxa::Scd_Descramble(h.bytes + oxa::kScdTableOffset, oxa::kScdHeaderSize, bytes + oxa::kScdHeaderSize,
                        content.size() - oxa::kScdHeaderSize);
    content.erase(0, oxa::kScdHeaderSize);
    return true;
}

namespace {
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}
}  // namespace

bool ParseEngineConfig(const std::string& text, SEngineConfig& config, std::string* error) {
    std::string_view rest(text);
    size_t lineNo = 0;
    auto fail = [&](const char* why) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    while (!rest.empty()) {
        ++lineNo;
        size_t nl = rest.find('\n');
        std::string_view line = Trim(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;  // a bare word sets nothing here
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key == "signature_file") {
            if (value.empty() || value.find('/') != std::string_view::npos || value == "." || value == "..")
                return fail("signature_file must name a file in the engine directory");
            config.signatureFile.assign(value);
        } else if (key == "read_ahead_threads") {
            uint32_t n = 0;
            if (value == "auto") {
                config.readAheadThreads = kAutoReadAheadThreads;
                continue;
            }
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
        } else if (key == "test_scan_burn_ms") {
            uint32_t ms = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || ms > kMaxScanDelayMs)
                return fail("test_scan_burn_ms must be 0 to 60000");
            config.scanBurnMs = ms;
        } else if (key == "test_clean_kill_stage") {
            uint32_t stage = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), stage);
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || stage > kMaxCleanStage)
                return fail("test_clean_kill_stage must be 0 to 4");
            config.testCleanKillStage = stage;
        }
    }
    return true;
}

}  // namespace oxa_mm
