// libFuzzer target: what the decoy thread parses of another process and of
// the kernel (any bytes as an fdinfo, maps or smaps text, or as a read of a
// group reporting file ids, or a mount table line and a path below its mount
// point). The first byte picks the parser; a maps text
// cut before its end never shows less than a whole one does, and a
// program's path taken from one is absolute and bounded.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "filemon/decoy_fid_watch.h"
#include "filemon/decoy_open_watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const fbmon::SDecoyFileId id{0x2a, 123456};
    switch (data[0] % 5) {
        case 0: {
            int nFlags = 0;
            if (fbmon::DW_ParseFdinfoFlags(text, nFlags) && nFlags < 0) __builtin_trap();
            break;
        }
        case 1: {
            const fbmon::EDecoyMapped whole = fbmon::DW_MapsShow(text, true, id);
            const fbmon::EDecoyMapped cut = fbmon::DW_MapsShow(text, false, id);
            if (whole == fbmon::EDecoyMapped::kWritable && cut == fbmon::EDecoyMapped::kNone) __builtin_trap();
            // A program's path: absolute, bounded, and its line breaks
            // turned only where the text showed them escaped.
            std::string path, literal;
            if (fbmon::DW_MapsPathOf(text, true, fbmon::SDecoyOpenTarget{id, id}, path, literal) &&
                (path.empty() || path[0] != '/' || path.size() > fbmon::DECOY_PROGRAM_PATH_MAX ||
                 (literal.empty() && path.find('\n') != std::string::npos) ||
                 (!literal.empty() && literal.size() <= path.size())))
                __builtin_trap();
            break;
        }
        case 2:
            (void)fbmon::DW_SmapsMayWrite(text, id);
            break;
        case 3: {
            // A mount table line, then a path: an upper folder and a path
            // below it, both absolute.
            const size_t nl = text.find('\n');
            const std::string_view line = text.substr(0, nl);
            const std::string_view path = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            std::string upper, below;
            if (fbmon::DW_OverlayUpperPathOf(line, path, upper, below) &&
                (upper.empty() || upper[0] != '/' || below.empty() || below[0] != '/'))
                __builtin_trap();
            break;
        }
        default: {
            // Records one after another, as a read of the group gives them,
            // into one event kept from one record to the next (as the read
            // keeps it): each reads as it would into a new one.
            std::span<const char> rest(text.data(), text.size());
            fbmon::SDecoyFidEvent event;
            while (!rest.empty()) {
                size_t nLen = 0;
                fbmon::SDecoyFidEvent fresh;
                size_t nFresh = 0;
                const bool bFresh = fbmon::DW_ParseFidEvent(rest, fresh, nFresh);
                if (!fbmon::DW_ParseFidEvent(rest, event, nLen)) {
                    if (bFresh) __builtin_trap();
                    break;
                }
                if (!bFresh || nFresh != nLen || fresh.nMask != event.nMask || fresh.nPid != event.nPid ||
                    fresh.bHandle != event.bHandle || fresh.nPidfd != event.nPidfd ||
                    (event.bHandle && !(fresh.handle == event.handle)) || fresh.handle.bytes != event.handle.bytes)
                    __builtin_trap();
                if (nLen == 0 || nLen > rest.size() || event.handle.bytes.size() > 128) __builtin_trap();
                rest = rest.subspan(nLen);
            }
            break;
        }
    }
    return 0;
}
