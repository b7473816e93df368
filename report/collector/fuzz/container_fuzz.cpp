// libFuzzer target: the report container reader over arbitrary files, opened with a
// password, without one, and with a private key for key id 37. A thrown report error
// is an answer; anything else (a crash, a foreign exception) is a finding.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/base/error.h"
#include "report/base/fuzz/trace_scratch.h"
#include "report/collector/container.h"

namespace {

struct Scratch {
    std::string folder, input, output;
    std::vector<uint8_t> privateDer;
    Scratch() {
        // Under TMPDIR when set, so a fuzz run keeps its scratch in its own folder.
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xel-container-fuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) abort();
        folder = tmpl;
        input = folder + "/in.arc";
        output = folder + "/out";
        EVP_PKEY* key = EVP_RSA_gen(2048);
        unsigned char* p = nullptr;
        int n = key != nullptr ? i2d_PrivateKey(key, &p) : -1;
        if (n > 0) privateDer.assign(p, p + n);
        OPENSSL_free(p);
        EVP_PKEY_free(key);
    }
    ~Scratch() {
        (void)unlink(input.c_str());
        (void)unlink(output.c_str());
        (void)rmdir(folder.c_str());
    }
};

}  // namespace

static xelfuzz::TraceScratch g_traceScratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Scratch s;
    FILE* f = fopen(s.input.c_str(), "wbe");
    if (f == nullptr) return 0;
    if (size > 0 && fwrite(data, 1, size, f) != size) {
        fclose(f);
        return 0;
    }
    fclose(f);
    std::vector<XelContainerPrivateKey> keys(38, XelContainerPrivateKey{0, nullptr});
    keys[37] = {static_cast<uint32_t>(s.privateDer.size()), s.privateDer.data()};
    XelErrorInfo error;
    uint32_t kind = 0;
    (void)ReadReportContainerInto(s.input.c_str(), s.output.c_str(), "pw", 0, nullptr, &kind, nullptr, 0, &error);
    (void)ReadReportContainerInto(s.input.c_str(), s.output.c_str(), nullptr, 0, nullptr, &kind, nullptr, 0, &error);
    (void)ReadReportContainerInto(s.input.c_str(), s.output.c_str(), nullptr, static_cast<uint32_t>(keys.size()),
                                  keys.data(), &kind, nullptr, 0, &error);
    int probed = 0;
    (void)ProbeReportFileKind(s.input.c_str(), &probed);
    return 0;
}
