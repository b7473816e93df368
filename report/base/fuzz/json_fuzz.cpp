// libFuzzer target: JSON text through the parser and every value reader.
#include <cstddef>
#include <cstdint>

#include "report/base/fuzz/trace_scratch.h"
#include "report/base/json.h"

namespace {
void Visit(const XelJsonNode* node, int depth) {
    for (const XelJsonNode* n = node; n != nullptr && depth < 64; n = CXelJson::GetRelative(n, 1)) {
        CXelString8 s;
        int64_t i64 = 0;
        int32_t i32 = 0;
        float f = 0;
        (void)CXelJson::GetNameText(n, s);
        (void)CXelJson::GetValueText(n, s, XEL_JSON_STRICT);
        (void)CXelJson::GetValueText(n, s, 0);
        EscapeJsonText(s);
        (void)CXelJson::GetInt64(&i64, n);
        (void)CXelJson::GetInt32(&i32, n);
        (void)CXelJson::GetFloat(&f, n);
        Visit(CXelJson::GetRelative(n, 2), depth + 1);
    }
}
}  // namespace

static xelfuzz::TraceScratch g_traceScratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;  // a length of 0 means "up to the NUL", which fuzz data lacks
    CXelJson json;
    XelJsonError err{};
    const XelJsonNode* root = json.Parse(&err, reinterpret_cast<const char*>(data), size);
    if (root == nullptr) return 0;
    Visit(root, 0);
    const XelJsonNode* found = nullptr;
    (void)json.FindMember(&found, "a.b.c", nullptr);
    return 0;
}
