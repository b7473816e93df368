// seccat: enciphers or deciphers the downloader's configuration file, and makes
// key files for it.
//
//   seccat [-k KEYFILE] -e PLAIN OUT     encipher PLAIN into OUT
//   seccat [-k KEYFILE] -d CIPHER OUT    decipher CIPHER into OUT ("-" for stdout)
//   seccat -g KEYFILE                    create a new random key file (mode 0600)
//
// Without -k the built-in default key is used.

#include "common/io.h"
#include "daemon/scan/sec_file.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Prints to the stream given so that help goes to stdout and a malformed command line goes to
// stderr.
void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: seccat [-k KEYFILE] -e PLAIN OUT\n"
                 "       seccat [-k KEYFILE] -d CIPHER OUT   (OUT \"-\" writes to stdout)\n"
                 "       seccat -g KEYFILE\n"
                 "Enciphers (-e) or deciphers (-d) the downloader's configuration file, with the key\n"
                 "file KEYFILE or the built-in key; -g makes a new random key file (mode 0600).\n");
}

// Status 2 marks a bad command line; failures while doing the work return 1, so callers can tell
// the two apart.
int Usage() {
    PrintUsage(stderr);
    return 2;
}

// One getrandom call must return all 32 bytes; a short read counts as failure. The first 16 bytes
// become the key and the last 16 the iv.
int MakeKey(const char* path) {
    q8::SecKey key;
    uint8_t raw[32];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        std::fprintf(stderr, "seccat: no random bytes: %s\n", std::strerror(errno));
        return 1;
    }
    std::memcpy(key.key.data(), raw, 16);
    std::memcpy(key.iv.data(), raw + 16, 16);
    // Wipes the stack buffer before the key file is written, so it is cleared whether or not the
    // write succeeds.
    explicit_bzero(raw, sizeof raw);
    if (q8::SecWriteKeyFile(path, key) != 0) {
        std::fprintf(stderr, "seccat: cannot create %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        PrintUsage(stdout);
        return 0;
    }
    const char* keyFile = nullptr;
    int argi = 1;
    // -k is recognised only as the first argument and only when a value follows it; a lone "seccat
    // -k" leaves rest at 1 and ends in Usage.
    if (argc > argi + 1 && std::strcmp(argv[argi], "-k") == 0) {
        keyFile = argv[argi + 1];
        argi += 2;
    }
    const int rest = argc - argi;
    // -g refuses -k: "seccat -k K -g F" leaves rest at 2 with keyFile set, so the rest != 3 check
    // sends it to Usage.
    if (rest == 2 && keyFile == nullptr && std::strcmp(argv[argi], "-g") == 0) {
        return MakeKey(argv[argi + 1]);
    }
    if (rest != 3) {
        return Usage();
    }
    const std::string mode = argv[argi];
    const char* in = argv[argi + 1];
    const char* out = argv[argi + 2];
    if (mode != "-e" && mode != "-d") {
        return Usage();
    }

    // Starts from the default key and replaces it only when -k was given; a key file that cannot
    // be read stops with SecReadKeyFile's message.
    q8::SecKey key = q8::SecDefaultKey();
    if (keyFile != nullptr) {
        std::string error;
        if (q8::SecReadKeyFile(keyFile, &key, &error) != 0) {
            std::fprintf(stderr, "seccat: %s\n", error.c_str());
            return 1;
        }
    }

    if (mode == "-e") {
        // save_sec_file takes the destination first and then the source, unlike the command line
        // order.
        if (!q8::save_sec_file(out, in, key)) {
            std::fprintf(stderr, "seccat: cannot encipher %s into %s\n", in, out);
            return 1;
        }
        return 0;
    }
    // Only -d checks for "-"; -e passes OUT on as given.
    if (std::strcmp(out, "-") == 0) {
        std::string text;
        // read_sec_file and load_sec_file report success as 1, not 0. Here the whole plaintext is
        // held in memory and then written to stdout in one WriteAll.
        if (q8::read_sec_file(in, &text, key) != 1) {
            std::fprintf(stderr, "seccat: cannot decipher %s\n", in);
            return 1;
        }
        if (q8::WriteAll(STDOUT_FILENO, text.data(), text.size()) != 0) {
            std::fprintf(stderr, "seccat: write error: %s\n", std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (q8::load_sec_file(in, out, key) != 1) {
        std::fprintf(stderr, "seccat: cannot decipher %s into %s\n", in, out);
        return 1;
    }
    return 0;
}
