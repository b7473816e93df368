// q8logcat FILE: prints the text of a log file of the suite.
//
// The file's first bytes decide its kind; each kind is one row of the format
// table below, so a new log format needs a probe and a printer, nothing more.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/log_file.h"
#include "engine-frontend/initlog_codec.h"

namespace {

constexpr size_t MAX_INPUT_SIZE = size_t{1} << 31;  // far above any LogSize a daemon keeps

struct LogFormat {
    const char* name;
    bool (*probe)(std::string_view data);
    // Writes the text to stdout; false with strErr set on a damaged file.
    bool (*print)(std::string_view data, std::string& strErr);
};

bool PrintRecordFile(std::string_view data, std::string& strErr) {
    return log_decode_records(
        data, [](std::string_view text) { (void)fwrite(text.data(), 1, text.size(), stdout); }, strErr);
}

std::span<const uint8_t> Bytes(std::string_view data) {
    return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
}

// The scrambled init log: length-prefixed records that decode to the end (the
// last one may still be being written).
bool IsScrambledInitLog(std::string_view data) {
    std::vector<std::string> lines;
    const oxa::InitLogDecode rc = oxa::InitLog_DecodeRecords(Bytes(data), &lines);
    return rc != oxa::InitLogDecode::kOversized && !lines.empty();
}

bool PrintScrambledInitLog(std::string_view data, std::string& strErr) {
    std::vector<std::string> lines;
    const oxa::InitLogDecode rc = oxa::InitLog_DecodeRecords(Bytes(data), &lines);
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    if (rc == oxa::InitLogDecode::kOversized) {
        strErr = "damaged record";
        return false;
    }
    return true;
}

// The plain init log is text already.
bool IsPlainText(std::string_view data) {
    return !data.empty() && data.find('\0') == std::string_view::npos;
}

bool PrintPlainText(std::string_view data, std::string& /*strErr*/) {
    (void)fwrite(data.data(), 1, data.size(), stdout);
    return true;
}

// Probed in this order: the record file has a header; the scrambled init log
// must decode whole; anything else without NUL bytes is plain text.
const LogFormat FORMATS[] = {
    {"log record file", log_is_record_file, PrintRecordFile},
    {"init log", IsScrambledInitLog, PrintScrambledInitLog},
    {"plain init log", IsPlainText, PrintPlainText},
};

int ReadInput(const char* szPath, std::string& data) {
    q8::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        std::fprintf(stderr, "q8logcat: %s: %s\n", szPath, std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > MAX_INPUT_SIZE) {
        std::fprintf(stderr, "q8logcat: %s: not a regular file of a readable size\n", szPath);
        return -1;
    }
    data.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = q8::ReadAll(fd.get(), data.data(), data.size());
    if (n < 0) {
        std::fprintf(stderr, "q8logcat: %s: %s\n", szPath, std::strerror(errno));
        return -1;
    }
    data.resize(static_cast<size_t>(n));  // the file may have shrunk (rotation) while we read
    return 0;
}

}  // namespace

void PrintUsage(FILE* out, const char* szProgram) {
    std::fprintf(out,
                 "usage: %s FILE\n"
                 "Prints the text of a log file of the suite: the daemons' encoded logs (log/*.log of the\n"
                 "install folder) and the engine's init logs (/tmp/q8init2.log, /tmp/q8init.log).\n",
                 szProgram);
}

int main(int argc, char** argv) {
    // A file named like an option is given as ./-h or ./--help.
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        PrintUsage(stdout, argv[0]);
        return 0;
    }
    if (argc != 2) {
        PrintUsage(stderr, argv[0]);
        return 1;
    }
    std::string data;
    if (ReadInput(argv[1], data) != 0) {
        return 2;
    }
    for (const LogFormat& fmt : FORMATS) {
        if (!fmt.probe(data)) {
            continue;
        }
        std::string err;
        const bool ok = fmt.print(data, err);
        (void)fflush(stdout);
        if (!ok) {
            std::fprintf(stderr, "q8logcat: %s: %s: %s\n", argv[1], fmt.name, err.c_str());
            return 2;
        }
        return 0;
    }
    std::fprintf(stderr, "q8logcat: %s: not a log file of a known format\n", argv[1]);
    return 2;
}
