/*
 * Derives the key texts of report containers. MakeRandomKey draws 16 characters from getrandom
 * bytes. MakeComputerId takes the machine-id text, or else the network hardware addresses, and
 * hands it to ComputerIdFromText, which packs hex characters as octal digits into 32-bit words and
 * writes each word as base-75 characters.
 */
#include "report/collector/report_keys.h"

#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "report/base/error.h"
#include "report/base/run_command.h"
#include "report/base/string8.h"
#include "report/base/system.h"
#include "report/base/trace.h"

namespace {

// Key characters run from '#' to '~'.
constexpr char kFirstKeyChar = '#';
constexpr uint32_t kKeyChars = '~' - '#' + 1;  // 92

// Source characters that count towards the computer id, and the words they fill.
constexpr size_t kComputerIdSourceMax = 80;
constexpr int kDigitsPerWord = 10;
// 80 source characters give 8 words of 10 octal digits, 30 bits each; 75^5 is about 2.37e9, above
// 2^30, so 5 characters hold any word.
constexpr int kComputerIdWords = static_cast<int>(kComputerIdSourceMax) / kDigitsPerWord;
constexpr int kCharsPerWord = 5;
constexpr uint32_t kComputerIdBase = 75;

void FillRandom(uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // A short read continues where it stopped; EINTR retries, and any other failure throws
        // with the errno.
        const ssize_t n = getrandom(data + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            XelThrow(XEL_E_FILE_READ, static_cast<uint32_t>(errno), "getrandom");
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void MakeRandomKey(CXelString8& out) {
    // Rejection sampling keeps every one of the 92 characters equally likely.
    constexpr uint32_t kLimit = 256 - 256 % kKeyChars;
    out.Empty();
    uint8_t pool[64];
    // Starting full makes the first pass fetch fresh bytes; the pool is refilled whenever all 64
    // are used.
    size_t used = sizeof(pool);
    while (out.GetLength() < kXelRandomKeyLength) {
        if (used == sizeof(pool)) {
            FillRandom(pool, sizeof(pool));
            used = 0;
        }
        const uint8_t b = pool[used++];
        if (b < kLimit) out.AppendChar(static_cast<char>(kFirstKeyChar + b % kKeyChars));
    }
    explicit_bzero(pool, sizeof(pool));
}

void ComputerIdFromText(CXelString8& out, const char* source) {
    out.Empty();
    uint32_t words[kComputerIdWords] = {};
    int n = 0;
    for (size_t i = 0; source != nullptr && i < kComputerIdSourceMax && source[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(source[i]);
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            // Digits fold to 0..7, so '8' and '9' give 0 and 1; letters shift by one, e.g. 'A'
            // (65) and 'a' (97) both give 2. Skipped characters still count towards the 80.
            digit = c & 7;
        } else if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
            digit = (c + 1) & 7;
        } else {
            continue;
        }
        uint32_t& word = words[n / kDigitsPerWord];
        word = word * 8 + digit;
        ++n;
    }
    if (n == 0) return;
    // Only words that got a digit are written: 32 digits fill 4 words and give 20 characters
    // before trimming.
    for (int w = 0; w < (n - 1) / kDigitsPerWord + 1; ++w) {
        uint32_t word = words[w];
        for (int k = 0; k < kCharsPerWord; ++k) {
            out.AppendChar(static_cast<char>('0' + word % kComputerIdBase));
            word /= kComputerIdBase;
        }
    }
    // Trailing '0' characters are zero high-order base-75 digits, so the id's length varies.
    out.TrimRightChar('0');
}

bool ReadMacAddresses(CXelString8& out, bool allTypes) {
    out.Empty();
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        XelTrace("ifaddr:err=%d", errno);
        return false;
    }
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
        CXelString8 mac;
        // sll_halen is clamped to the size of sll_addr, so a larger length cannot read past it.
        const size_t length = link->sll_halen < sizeof(link->sll_addr) ? link->sll_halen : sizeof(link->sll_addr);
        for (size_t i = 0; i < length; ++i) {
            char hex[3];
            snprintf(hex, sizeof(hex), "%02x", link->sll_addr[i]);
            mac += hex;
        }
        XelTrace("ifaddr:%s,mac=%s,hatype=%u", entry->ifa_name, mac.c_str(), static_cast<unsigned>(link->sll_hatype));
        if (allTypes || link->sll_hatype < 256) {
            mac.TrimRightChar('0');
            out += mac;
        }
    }
    freeifaddrs(list);
    return true;
}

void MakeComputerId(CXelString8& out) {
    CXelString8 source;
    XelErrorInfo error;
    const uint32_t rc = XelSystemRun("cat /etc/machine-id", &source, XEL_RUN_TRACE_ALL, nullptr, &error);
    // A failed command or an error empties the text, so the hardware addresses are used instead.
    if (rc != 0 || error.IsError()) source.Empty();
    if (source.IsEmpty()) {
        (void)ReadMacAddresses(source, false);  // an unreadable list leaves the text empty
        // All link types are tried only when the filtered pass gave nothing.
        if (source.IsEmpty()) (void)ReadMacAddresses(source, true);
    }
    XelTrace("MId=%s", source.c_str());
    ComputerIdFromText(out, source.c_str());
}
