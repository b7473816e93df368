// A fast digest of the bytes of an archive that a clean in place leaves
// untouched, so that a later start can tell the archive as the clean left it
// from one its owner wrote since. It guards against a changed file, not a
// forged one: an owner who made two prefixes of the same digest would only
// have her own saved bytes written back into her own file. Four 64-bit lanes
// of multiply-rotate rounds over 32-byte stripes (as in xxHash's XXH64), so it
// runs at about the speed memory is read; the length goes into the result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxa_mm {

class CPrefixDigest {
public:
    static constexpr size_t kBytes = 32;

    CPrefixDigest();
    void Update(const unsigned char* data, size_t n);
    // n zero bytes (a hole), the same as Update with that many zeros.
    void Zeros(uint64_t n);
    void Final(unsigned char (&out)[kBytes]);

private:
    static constexpr size_t kStripe = 32;
    void Stripe(const unsigned char* p);

    uint64_t m_lane[4];
    unsigned char m_partial[kStripe] = {};
    size_t m_partialLen = 0;
    uint64_t m_total = 0;
};

}  // namespace oxa_mm
