// Replay driver for fuzz targets in builds without libFuzzer: runs every file
// named on the command line, or found directly in a folder named there, once
// through LLVMFuzzerTestOneInput. Options (arguments starting with '-') are
// libFuzzer's and are ignored. A failing input ends the program as it would end
// a fuzz run (a trap, a sanitizer report); the last line printed names it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool RunFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), bytes.size());
    // A copy of exactly the input's size, so reads past its end are caught.
    // An empty input still comes with a valid pointer, as libFuzzer gives it.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    static uint8_t empty;
    (void)LLVMFuzzerTestOneInput(data.empty() ? &empty : data.data(), data.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        (void)LLVMFuzzerInitialize(&argc, &argv);
    }
    int nRun = 0;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        const std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
                if (entry.is_regular_file(ec)) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                if (!RunFile(f)) return 1;
                ++nRun;
            }
        } else {
            if (!RunFile(arg)) return 1;
            ++nRun;
        }
    }
    std::fprintf(stderr, "%d inputs run\n", nRun);
    return 0;
}
