// Compression bombs for the archive tests, built without compressing them.
#pragma once

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace oxa_mm_test {

// 1 MiB deflate blocks of one byte value, each ending on a full flush, so the
// same compressed block repeated stands for any number of MiB (after head,
// before tail). The trailer holds the CRC and size of the whole.
inline std::string RepeatGzip(char byte, size_t mib, const std::string& tail = "", const std::string& head = "") {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string data(1 << 20, byte);
    std::string out(2 << 20, '\0');
    auto run = [&](const std::string& in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        EXPECT_NE(deflate(&z, flush), Z_STREAM_ERROR);
        return out.substr(0, out.size() - z.avail_out);
    };
    std::string gz = run(head + data, Z_FULL_FLUSH);  // gzip header + first block
    const std::string block = run(data, Z_FULL_FLUSH);
    for (size_t i = 1; i < mib; ++i) gz += block;
    gz += run(tail, Z_FINISH);
    deflateEnd(&z);
    auto crc = [](const std::string& s) {
        return crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size()));
    };
    const uLong mibCrc = crc(data);
    uLong whole = crc(head);
    for (size_t i = 0; i < mib; ++i) whole = crc32_combine(whole, mibCrc, 1 << 20);
    whole = crc32_combine(whole, crc(tail), static_cast<z_off_t>(tail.size()));
    const uint32_t size = static_cast<uint32_t>(head.size() + (static_cast<uint64_t>(mib) << 20) + tail.size());
    for (int i = 0; i < 4; ++i) gz[gz.size() - 8 + i] = static_cast<char>((whole >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) gz[gz.size() - 4 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    return gz;
}

}  // namespace oxa_mm_test
