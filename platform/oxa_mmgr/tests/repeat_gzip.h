// Compression bombs for the archive tests, built without compressing them.
#pragma once

#include <zlib.h>

#include <string>

#include <gtest/gtest.h>

namespace oxa_mm_test {

// 1 MiB deflate blocks of one byte value, each ending on a full flush, so the
// same compressed block repeated stands for any number of MiB (after head,
// before tail). The trailer's check value is for far less and never reached.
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
    return gz;
}

}  // namespace oxa_mm_test
