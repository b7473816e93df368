// q8ini: looks keys up in an INI file the way the daemon reads it (the
// downloader's progress file, or its enciphered configuration with -s).
//
//   q8ini [-s] FILE                 print every entry as [key]=[value]
//   q8ini [-s] FILE KEY...          print "KEY=value" per key ("section:key");
//                                   exit 1 when a key is missing
//
// Exit 2 when the file cannot be loaded.

#include "daemon/scan/ini_reader.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    int i = 1;
    bool bSec = false;
    if (i < argc && std::strcmp(argv[i], "-s") == 0) {
        bSec = true;
        ++i;
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: q8ini [-s] FILE [KEY...]\n");
        return 2;
    }
    const char* szFile = argv[i++];
    q8::IniDictPtr dict(bSec ? q8::ini_load_sec_file(szFile) : q8::ini_load(szFile));
    if (!dict) {
        std::fprintf(stderr, "q8ini: cannot load %s\n", szFile);
        return 2;
    }
    if (i == argc) {
        q8::ini_dump(dict.get(), stdout);
        return 0;
    }
    int rc = 0;
    for (; i < argc; ++i) {
        const char* szValue = q8::ini_get_string(dict.get(), argv[i], nullptr);
        if (szValue == nullptr) {
            std::fprintf(stderr, "q8ini: %s not found\n", argv[i]);
            rc = 1;
            continue;
        }
        std::printf("%s=%s\n", argv[i], szValue);
    }
    return rc;
}
