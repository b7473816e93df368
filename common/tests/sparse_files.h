#pragma once
// Files with holes for tests of what keeps them: a table of shapes, a writer
// that leaves everything but the data a hole, extent records as stored, and
// the allocated size.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace q8test {

inline constexpr uint64_t kMiB = 1ull << 20;

struct SSparseShape {
    const char* what;
    uint64_t size;
    std::vector<std::pair<uint64_t, std::string>> data;  // offset, bytes; everything else is a hole
};

// Bytes unlike their neighbours, zeros and 0xFF among them.
inline std::string Varied(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 253) & 0xFF);
    return s;
}

inline const std::vector<SSparseShape>& SparseShapes() {
    static const std::vector<SSparseShape> shapes = {
        {"no holes", 20000, {{0, Varied(20000)}}},
        {"hole at the start", 2 * kMiB + 3000, {{2 * kMiB, Varied(3000, 2)}}},
        {"hole in the middle", 2 * kMiB + 5000, {{0, Varied(8192, 3)}, {2 * kMiB, Varied(5000, 4)}}},
        {"hole at the end", 3 * kMiB, {{0, Varied(6000, 5)}}},
        {"all hole", 3 * kMiB, {}},
        {"data off block boundaries",
         2 * kMiB + 17,
         {{10, "abc"}, {kMiB + 123, Varied(7, 6)}, {2 * kMiB - 5, Varied(10, 7)}}},
    };
    return shapes;
}

// The shape's bytes, holes as zeros.
inline std::string Contents(const SSparseShape& shape) {
    std::string s(shape.size, '\0');
    for (const auto& [offset, bytes] : shape.data) s.replace(offset, bytes.size(), bytes);
    return s;
}

// Writes the shape to a new file (mode 0644); false on failure.
inline bool WriteSparse(const std::string& path, const SSparseShape& shape) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    for (const auto& [offset, bytes] : shape.data)
        ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(bytes.size());
    ok = ok && ::ftruncate(fd, static_cast<off_t>(shape.size)) == 0;
    return ::close(fd) == 0 && ok;
}

// Writes bytes to a new file, every 4 KiB block of zeros left a hole.
inline bool WriteHoley(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    constexpr size_t kBlock = 4096;
    SSparseShape shape{"holey", bytes.size(), {}};
    for (size_t at = 0; at < bytes.size(); at += kBlock) {
        const std::string block = bytes.substr(at, kBlock);
        if (block.find_first_not_of('\0') != std::string::npos) shape.data.emplace_back(at, block);
    }
    return WriteSparse(path, shape) && ::chmod(path.c_str(), mode) == 0;
}

// One extent record as common/file_extents.h lays it out: offset, length,
// then the bytes stored (a damaged record's may not match its length).
inline std::string ExtentRecord(uint64_t offset, uint64_t length, const std::string& bytes = "") {
    std::string s(reinterpret_cast<const char*>(&offset), sizeof offset);
    s.append(reinterpret_cast<const char*>(&length), sizeof length);
    return s + bytes;
}

inline uint64_t Allocated(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : UINT64_MAX;
}

// Whether files in dir keep their holes (a test of them means nothing where not).
inline bool KeepsHoles(const std::string& dir) {
    const std::string probe = dir + "/.hole_probe";
    const bool made = WriteSparse(probe, {"probe", 4 * kMiB, {{3 * kMiB, "x"}}});
    const bool holes = made && Allocated(probe) < kMiB;
    (void)::unlink(probe.c_str());
    return holes;
}

}  // namespace q8test
