// libFuzzer target: the small text parsers (error texts, dates, scanf, UTF-8, escapes, Base64).
#include <cstddef>
#include <cstdint>
#include <string>

#include "report/base/error.h"
#include "report/base/fuzz/trace_scratch.h"
#include "report/base/memory.h"
#include "report/base/string8.h"
#include "report/base/text.h"
#include "report/base/time_value.h"

static xelfuzz::TraceScratch g_traceScratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // terminated copy
    uint32_t sub = 0;
    const char* rest = nullptr;
    (void)ParseErrorText(text.c_str(), &sub, &rest);
    // A fresh record has code 0, so the wrapping path takes its plain Set branch before
    // GetChainCode walks any '|' markers the input carried.
    XelErrorInfo info;
    info.SetFromText(text.c_str(), true);
    (void)info.GetChainCode(info.m_nCode);
    (void)ParseDateTime(text.c_str(), nullptr, 0);
    int32_t a = 0, b = 0;
    int16_t w = 0;
    char c = 0;
    (void)ScanFormat(text.data(), static_cast<int64_t>(size), "%i:%x %w%c%%", &a, &b, &w, &c);
    char16_t out[64];
    (void)Utf8ToUtf16(out, 64, text.data(), static_cast<int64_t>(size));
    CXelString8 s(text.data(), static_cast<int64_t>(size));
    // Unescape then Escape with a backslash runs the escape handling both ways on the same string.
    s.Unescape();
    s.Escape('\\');
    CXelMemory m;
    (void)CXelString8::Base64Decode(text.data(), static_cast<int64_t>(size), m);
    (void)WildcardMatch("some.file.name", text.c_str());
    return 0;
}
