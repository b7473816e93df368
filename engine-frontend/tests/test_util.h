#pragma once
// Helpers shared by the engine front-end unit tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine-frontend/initlog_codec.h"
#include "engine-frontend/support/scd_format.h"
#include "engine-frontend/support/log.h"

namespace oxa::test {

// Text packed into a scrambled property file, with a fixed table.
inline std::string PackScd(const std::string& text) {
    ScdHeader h{};
    std::memcpy(h.bytes, kScdMagic, sizeof kScdMagic);
    const uint8_t version[8] = {3, 0, 2, 0, 1, 0, 77, 0};
    const uint8_t date[8] = {0xEA, 0x07, 12, 0, 13, 0, 5, 0};
    std::memcpy(h.bytes + kScdVersionOffset, version, 8);
    std::memcpy(h.bytes + kScdDateOffset, date, 8);
    for (size_t i = 0; i < kScdTableSize; ++i) {
        h.bytes[kScdTableOffset + i] = static_cast<uint8_t>(0x3B * (i + 1) + 7);
    }
    ScdHeader_Seal(&h);
    std::string body = text;
    Scd_Scramble(h.bytes + kScdTableOffset, kScdHeaderSize, reinterpret_cast<uint8_t*>(body.data()), body.size());
    return std::string(reinterpret_cast<char*>(h.bytes), kScdHeaderSize) + body;
}

// A fresh directory below the build tree's temp area, removed on destruction.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "oxa-test-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (made != nullptr) {
            m_path = made;
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The scrambled init log's lines, decoded.
inline std::vector<std::string> InitLogLines(const std::string& path) {
    std::vector<std::string> lines;
    const auto bytes = ReadBytes(path);
    (void)InitLog_DecodeRecords(bytes, &lines);
    return lines;
}

// Sends the init log of this process into a temporary directory for the
// lifetime of the object, in scrambled mode.
class InitLogRedirect {
public:
    InitLogRedirect() {
        Log_SetInitLogDir(m_dir.path().c_str());
        Log_SetSink(kLogRestoreDefault | kLogLevelInit, reinterpret_cast<void*>(kInitLogModeScrambled));
    }
    ~InitLogRedirect() {
        Log_CloseInitLog(0);
        Log_SetSink(kLogRestoreDefault | kLogLevelInit, reinterpret_cast<void*>(kInitLogModeScrambled));
        Log_SetInitLogDir(nullptr);
    }
    std::string scrambled() const { return m_dir / "q8init2.log"; }
    std::string plain() const { return m_dir / "q8init.log"; }
    const TempDir& dir() const { return m_dir; }
    std::vector<std::string> Lines() const { return InitLogLines(scrambled()); }

private:
    TempDir m_dir;
};

// Splits "<tag>WARNING: (<line>:<code>)" into its numbers; false for any other line.
inline bool ParseWarning(const std::string& text, const std::string& tag, std::string* line, std::string* code) {
    const std::string head = tag + "WARNING: (";
    if (text.compare(0, head.size(), head) != 0 || text.back() != ')') {
        return false;
    }
    const std::string inner = text.substr(head.size(), text.size() - head.size() - 1);
    const size_t colon = inner.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == inner.size() ||
        inner.find_first_not_of("0123456789:") != std::string::npos) {
        return false;
    }
    *line = inner.substr(0, colon);
    *code = inner.substr(colon + 1);
    return true;
}

// "[%04x] " of the calling thread, as every init-log line begins.
inline std::string ThreadTag() {
    char tag[16];
    std::snprintf(tag, sizeof tag, "[%04x] ", static_cast<unsigned>(::gettid()) & 0xFFFFu);
    return tag;
}

}  // namespace oxa::test
