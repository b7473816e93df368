// oxa_scan_bench ENGINE_DIR PATH: scans PATH through liboxa_main as the
// command-line scanner does, without cleaning, and prints the counts.
#include <cstdio>

#include "engine-frontend/include/oxa.h"

namespace {

// Handed to the engine as user data and filled in by OnEvent during the scan.
struct SCounts {
    long entries = 0;
    long detections = 0;
};

// user is the SCounts registered with OxaSetEngineUserData; events other than the two ids tested
// are ignored.
TResult OnEvent(uint32_t id, TCallbackHandle, TCallbackData data, void* user) {
    auto* counts = static_cast<SCounts*>(user);
    if (id == 5) ++counts->entries;  // end of an entry
    if (id == 0) {                   // scan result
        void* rec = nullptr;
        // A detection is counted only when callback datum 0 can be fetched and is non-null and its
        // second 32-bit word equals OXA_RESULT_DETECTED; a failed fetch counts nothing.
        if (OxaCbGetCallbackData(data, 0, &rec) == 0 && rec != nullptr &&
            static_cast<const uint32_t*>(rec)[1] == OXA_RESULT_DETECTED)
            ++counts->detections;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit status 2 marks a usage error, apart from status 1 for an engine failure.
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ENGINE_DIR PATH\n", argv[0]);
        return 2;
    }
    TResult r = OxaInitializeA(argv[1], OXA_INIT_FLAGS, nullptr);
    if (r != 0) {
        std::fprintf(stderr, "OxaInitializeA failed: 0x%08x\n", r);
        return 1;
    }
    SCounts counts;
    TEngineHandle engine = nullptr;
    TOptionHandle option = nullptr;
    int status = 1;
    // The && chain stops at the first step that does not return 0, which leaves status 1 and skips
    // the scan; handles made before that point are still destroyed below.
    if (OxaInitThread() == 0 && OxaCreateEngine(0, &engine) == 0 && OxaCreateOption(&option) == 0 &&
        OxaSetOptionBit(option, OPTION_BIT_SCAN_EXTS_ALL, 1) == 0 && OxaAssignOption(option, engine) == 0 &&
        OxaSetEngineCallback(engine, 0x7FFFFFFF, &OnEvent) == 0 && OxaSetEngineUserData(engine, 0x7FFFFFFF, &counts) == 0) {
        STScanParam param{2, nullptr};
        r = OxaScanA(engine, argv[2], &param);
        std::printf("entries %ld detections %ld result 0x%08x\n", counts.entries, counts.detections, r);
        // The counts are printed whatever the scan returned, but the process exits 0 only when it
        // returned 0.
        status = r == 0 ? 0 : 1;
    }
    if (engine) (void)OxaDestroyEngine(engine);  // the process ends right after
    if (option) (void)OxaDestroyOption(option);
    (void)OxaFiniThread();
    (void)OxaFinalize();
    return status;
}
