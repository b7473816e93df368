#pragma once
// A private scratch folder for fuzz targets that need files: made once per
// process under $TMPDIR (or /tmp) and removed when the process exits normally
// (a finding leaves it for a look). Targets that sync what they write run much
// faster with TMPDIR on a tmpfs.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace q8fuzz {

inline const std::string& ScratchDir() {
    static const std::string dir = [] {
        const char* szBase = ::getenv("TMPDIR");
        std::string tmpl = std::string(szBase != nullptr && szBase[0] == '/' ? szBase : "/tmp") + "/q8fuzz.XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) ::abort();
        static std::string made = tmpl;
        (void)::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(made, ec);
        });
        return made;
    }();
    return dir;
}

}  // namespace q8fuzz
