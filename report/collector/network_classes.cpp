/*
 * Collects Linux network data into report tables: the ARP cache, read from /proc/net/arp, and an
 * IP configuration table with one row per interface listed by SIOCGIFCONF. Each class sets its
 * column definitions in the constructor, and OnCollect fills rows through columnPositions, where a
 * negative position means the column is not wanted. The parsers for /proc/net/route,
 * /proc/net/if_inet6 and /proc/net/dev build maps keyed by interface name before the interface
 * loop, which then looks up each row's name in them. Lists pass between steps as one std::string
 * joined with character 7, split into a packed array only when a cell is written. Progress is
 * notified after each row.
 */
#include "report/collector/network_classes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/unique_fd.h"
#include "report/base/error.h"
#include "report/base/run_command.h"
#include "report/base/system.h"
#include "report/base/trace.h"
#include "report/collector/context.h"
#include "report/collector/linux_collector.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"

namespace {

// Column type codes for XelDefinition; the IP variants carry XEL_KIND_IP, which kIpStringArray
// places from bit 8 upward.
constexpr uint32_t kString = 4;
constexpr uint32_t kIpString = XelStringType(XEL_KIND_IP);
constexpr uint32_t kBinary = 5;
constexpr uint32_t kBoolean = 6;
constexpr uint32_t kUint32 = 8;
constexpr uint32_t kStringArray = 132;
constexpr uint32_t kIpStringArray = 132 | (XEL_KIND_IP << 8);
// Separator between list items inside one std::string; SetJoinedList splits on it, so an item that
// itself contains character 7 would become two items.
constexpr char kJoin = '\7';

// The order must match the enum below, whose values index columnPositions. A name with an embedded
// NUL carries its display name after the NUL, marked by XEL_DISP_HAS_DISPLAY_NAME. The single IPv4
// and mask columns are always hidden, while their list forms are shown.
const XelDefinition kIpColumns[] = {
    {kString, "Interface_name", 0, 0, 0, 0},
    {kString, "Interface_type", 0, 0, 0, 0},
    {kUint32, "Interface_index", 0, 0, 0, 0},
    {kStringArray, "Attributes", 0, 0, 0, 0},
    {kBinary, "Physical_address", 0, XEL_FMT_SEP_DASH, 0, 0},
    {kBoolean, "DHCP_enabled", 0, XEL_FMT_YES_NO, 0, 0},
    {kIpStringArray, "IPv6_address", 0, 0, 0, 0},
    {kIpString, "IPv4_address", 0, 0, XEL_DISP_ALWAYS_HIDDEN, 0},
    {kIpString, "Subnet_mask", 0, 0, XEL_DISP_ALWAYS_HIDDEN, 0},
    {kIpStringArray, "IPv4_address2\0IPv4 address", 0, 0, XEL_DISP_HAS_DISPLAY_NAME, 0},
    {kIpStringArray, "Subnet_mask2\0Subnet mask", 0, 0, XEL_DISP_HAS_DISPLAY_NAME, 0},
    {kIpStringArray, "Default_gateway", 0, 0, 0, 0},
    {kIpString, "DHCPv4_server", 0, 0, 0, 0},
    {kString, "RX", 0, 0, 0, 0},
    {kString, "TX", 0, 0, 0, 0},
};
// Indexes into kIpColumns and columnPositions; kIfColumns is the column count, 15, and is passed
// as such to SetColumnDefinitions.
enum {
    kIfName,
    kIfType,
    kIfIndex,
    kIfAttributes,
    kIfPhysical,
    kIfDhcp,
    kIfIpv6,
    kIfIpv4,
    kIfMask,
    kIfIpv4List,
    kIfMaskList,
    kIfGateway,
    kIfDhcpServer,
    kIfRx,
    kIfTx,
    kIfColumns
};
// The only property, host name, read through propertyPositions[0].
const XelDefinition kIpProperties[] = {{kString, "Host_name", 0, 0, 0, 0}};

// Six columns, matching the enum below and the count of 6 given to SetColumnDefinitions.
const XelDefinition kArpColumns[] = {
    {kIpString, "IP_address", 0, 0, XEL_DISP_ALWAYS_SHOW, 0},
    {kString, "Hardware_type", 0, 0, 0, 0},
    {kBinary, "Physical_address", 0, XEL_FMT_SEP_DASH, XEL_DISP_ALWAYS_SHOW, 0},
    {kString, "Flags", 0, 0, 0, 0},
    {kString, "Mask", 0, 0, 0, 0},
    {kString, "Interface", 0, 0, 0, 0},
};
enum { kArpIp, kArpType, kArpPhysical, kArpFlags, kArpMask, kArpInterface };

// Pairs a number or flag bit with its display text, for the three lookup tables below.
struct NumberName {
    unsigned long value;
    const char* name;
};

// Searched in order, so the first match wins; both 6 and 800 give "tr". A number missing from the
// table is shown as "[n]".
const NumberName kArpHardwareTypes[] = {
    {0, "netrom"},     {1, "ether"},     {3, "ax25"},   {6, "tr"},     {7, "arcnet"}, {15, "dlci"},   {23, "strip"},
    {27, "eui64"},     {32, "infiniband"}, {256, "slip"}, {257, "cslip"}, {258, "slip6"}, {259, "cslip6"}, {264, "adaptive"},
    {270, "rose"},     {271, "x25"},     {512, "ppp"},  {513, "hdlc"}, {516, "lapb"}, {768, "tunnel"}, {770, "frad"},
    {772, "loop"},     {774, "fddi"},    {776, "sit"},  {780, "hippi"}, {781, "ash"},  {782, "ec"},     {783, "irda"},
    {800, "tr"},
};

// Bit 0x20 maps to empty text, so it is cleared without adding a letter and never shows up in the
// hexadecimal remainder. For example, flags 0x26 give "CM".
const NumberName kArpFlagLetters[] = {{0x2, "C"}, {0x4, "M"}, {0x8, "P"}, {0x10, "T"}, {0x20, ""}, {0x40, "!"}, {0x80, "A"}};

// Output follows this table's order, not bit order: SLAVE (0x800) comes before MASTER (0x400).
const NumberName kInterfaceFlags[] = {
    {0x1, "UP"},         {0x2, "BROADCAST"}, {0x4, "DEBUG"},  {0x8, "LOOPBACK"}, {0x10, "POINTOPOINT"},
    {0x20, "NOTRAILERS"}, {0x40, "RUNNING"},  {0x80, "NOARP"}, {0x100, "PROMISC"}, {0x200, "ALLMULTI"},
    {0x800, "SLAVE"},    {0x400, "MASTER"},  {0x1000, "MULTICAST"},
};

// Reports the report's current row count as XEL_EVT_ROW; does nothing when the class has no
// context.
void Progress(CXelClass* cls) {
    CXelContext* context = cls->GetContext();
    if (context != nullptr) context->Notify(XEL_EVT_ROW, static_cast<uintptr_t>(cls->GetReport()->GetRowCount()));
}

// A list of texts joined with the character 7, as a packed string array.
void SetJoinedList(CXelReport* report, int32_t row, int32_t position, const std::string& joined) {
    // The loop runs while start <= size, so an empty string gives one empty item and a trailing
    // separator gives a trailing empty item. For "a\7b" (size 3): start 0 adds "a" and moves to 2;
    // start 2 finds no separator, adds "b" and moves to 4, which ends the loop.
    _CXelVariant list;
    size_t start = 0;
    while (start <= joined.size()) {
        size_t end = joined.find(kJoin, start);
        if (end == std::string::npos) end = joined.size();
        list.AddString(joined.substr(start, end - start).c_str());
        start = end + 1;
    }
    report->SetCell(row, position, list.m_data.p, list.m_nSize);
}

// A separator goes in only when to already holds text, so the first item has no leading separator.
void AppendJoined(std::string& to, const std::string& text) {
    if (!to.empty()) to += kJoin;
    to += text;
}

// The text of an IPv4 address in the kernel's byte order; throws 2338 when inet_ntop fails.
std::string Ipv4Text(uint32_t networkOrder) {
    in_addr address{};
    // No byte swap: the value already lies in memory in network order. On a little-endian host,
    // 0x0101A8C0 gives 192.168.1.1.
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr) XelThrow(XEL_E_NET_ADDRESS_TEXT, errno, nullptr);
    return text;
}

}  // namespace

// ---- name tables ----

void XelArpHardwareName(unsigned long type, std::string& out) {
    // Linear scan of kArpHardwareTypes. For example, 1 gives "ether", while 65534, which is
    // absent, gives "[65534]".
    for (const auto& row : kArpHardwareTypes) {
        if (row.value == type) {
            out = row.name;
            return;
        }
    }
    char text[32];
    snprintf(text, sizeof(text), "[%lu]", type);
    out = text;
}

// Each matched bit is cleared so that only unknown bits remain for the hexadecimal suffix. For
// example, 0x106 gives "CM0x100", and 0 gives empty text.
void XelArpFlagLetters(unsigned long flags, std::string& out) {
    out.clear();
    for (const auto& row : kArpFlagLetters) {
        if ((flags & row.value) != 0) {
            out += row.name;
            flags &= ~row.value;
        }
    }
    if (flags != 0) {
        char text[32];
        snprintf(text, sizeof(text), "0x%lx", flags);
        out += text;
    }
}

// Same scheme as the ARP letters, but each name becomes its own joined item. For example, 0x1043
// gives UP, BROADCAST, RUNNING and MULTICAST; leftover bits are added as one "0x..." item.
void XelInterfaceFlagNames(unsigned long flags, std::string& out) {
    out.clear();
    for (const auto& row : kInterfaceFlags) {
        if ((flags & row.value) != 0) {
            AppendJoined(out, row.name);
            flags &= ~row.value;
        }
    }
    if (flags != 0) {
        char text[32];
        snprintf(text, sizeof(text), "0x%lx", flags);
        AppendJoined(out, text);
    }
}

// Accepts exactly six groups of one or two hex digits, separated by ':' or '-' (the two may be
// mixed), with nothing after them. For example, "0:1a-2b:3c:4d:5e" passes, and "00:11:22:33:44"
// fails at the missing sixth group.
bool XelParseHardwareAddress(const char* text, uint8_t bytes[6]) {
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*p != ':' && *p != '-') return false;
            ++p;
        }
        // Without this check strtoul would skip leading blanks and accept a sign. The length check
        // after it rejects three digits, and also a "0x" prefix such as "0x5" (end - p is 3).
        if (!isxdigit(static_cast<unsigned char>(*p))) return false;
        char* end = nullptr;
        const unsigned long value = strtoul(p, &end, 16);
        if (end == p || end - p > 2 || value > 255) return false;
        bytes[i] = static_cast<uint8_t>(value);
        p = end;
    }
    return *p == '\0';
}

// ---- /proc/net parsers ----

void XelParseRouteTable(const char* text, std::map<std::string, std::string>& gateways) {
    // The first line must start with the words Iface, Destination, Gateway and Flags, compared
    // without regard to case; otherwise the line is traced and XEL_E_NET_ROUTE_HEADER is thrown
    // with the line. Each later non-empty line must split into four fields.
    CXelString8 all(text);
    bool first = true;
    CXelString8Array fields;
    XelForEachLine(all, [&](const CXelString8& line) {
        if (first) {
            first = false;
            static const char* const kHeader[] = {"Iface", "Destination", "Gateway", "Flags"};
            fields.SetSize(4);
            fields.Split(line.c_str(), '\t', XEL_SPLIT_TRIM);
            for (int i = 0; i < 4; ++i) {
                if (fields[i].CompareNoCase(kHeader[i]) != 0) {
                    XelTrace("lipcc:%x:%s", static_cast<unsigned>(XEL_E_NET_ROUTE_HEADER), line.c_str());
                    XelThrow(XEL_E_NET_ROUTE_HEADER, 0, line.c_str());
                }
            }
            return;
        }
        if (line.IsEmpty()) return;
        fields.SetSize(4);
        if (fields.Split(line.c_str(), '\t', XEL_SPLIT_TRIM) != 4) XelThrow(XEL_E_NET_ROUTE_LINE, 0, line.c_str());
        const unsigned long flags = strtoul(fields[3].c_str(), nullptr, 16);
        // Only routes with both low flag bits set are kept: Flags "0003" passes, while "0001" is
        // skipped.
        if ((flags & 0x3) != 0x3) return;
        // The kernel writes the address as a 32-bit number in host order whose bytes,
        // in memory, are the address in network order.
        const uint32_t gateway = static_cast<uint32_t>(strtoul(fields[2].c_str(), nullptr, 16));
        // Several gateway routes on one interface are joined, so eth0 with two gateways maps to
        // "a\7b".
        AppendJoined(gateways[fields[0].c_str()], Ipv4Text(gateway));
    });
    // first is still true only when the text had no line at all; empty input throws the same
    // header error as a bad header.
    if (first) XelThrow(XEL_E_NET_ROUTE_HEADER, 0, "");
}

// Each line holds the address as 32 hex digits, then the interface index and prefix length in hex;
// the interface name is everything after the last blank. A line missing any of these throws
// XEL_E_NET_IPV6_LINE.
void XelParseIfInet6(const char* text, std::map<std::string, std::string>& addresses) {
    CXelString8 all(text);
    XelForEachLine(all, [&](const CXelString8& line) {
        if (line.IsEmpty()) return;
        unsigned words[4] = {};
        unsigned index = 0;
        unsigned prefix = 0;
        const int64_t blank = line.ReverseFind(' ');
        if (sscanf(line.c_str(), "%8x%8x%8x%8x %x %x", &words[0], &words[1], &words[2], &words[3], &index, &prefix) < 6 ||
            blank < 0) {
            XelThrow(XEL_E_NET_IPV6_LINE, 0, line.c_str());
        }
        uint32_t network[4];
        // sscanf parsed each 8-digit group as a host-order number; htonl restores the byte order
        // of the text, so "fe80000000000000..." yields fe80:: and an entry such as "fe80::1/64".
        for (int i = 0; i < 4; ++i) network[i] = htonl(words[i]);
        char address[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, network, address, sizeof(address)) == nullptr) {
            XelThrow(XEL_E_NET_ADDRESS_TEXT, errno, nullptr);
        }
        char entry[INET6_ADDRSTRLEN + 16];
        snprintf(entry, sizeof(entry), "%s/%u", address, prefix);
        AppendJoined(addresses[line.c_str() + blank + 1], entry);
    });
}

void XelParseNetDev(const char* text, std::map<std::string, std::pair<std::string, std::string>>& counters) {
    CXelString8 all(text);
    int lineNumber = 0;
    CXelString8Array f;
    XelForEachLine(all, [&](const CXelString8& line) {
        ++lineNumber;
        if (lineNumber == 1) return;
        if (lineNumber == 2) {
            static const char* const kWords[] = {"face", "bytes", "packets", "errs", "drop", "fifo",
                                                 "frame", "compressed", "multicast", "bytes", "packets", "errs",
                                                 "drop", "fifo", "colls", "carrier", "compressed"};
            if (!SplitAnyAndMatch(kWords, 17, line.c_str(), "| \t", XEL_SPLIT_SKIP_BLANKS | XEL_SPLIT_TRIM | XEL_SPLIT_NO_EMPTY)) {
                XelTrace("lipcc:%x:%s", static_cast<unsigned>(XEL_E_NET_DEV_HEADER), line.c_str());
                XelThrow(XEL_E_NET_DEV_HEADER, 0, line.c_str());
            }
            return;
        }
        if (line.IsEmpty()) return;
        f.SetSize(17);
        if (f.SplitAny(line.c_str(), ": \t", XEL_SPLIT_SKIP_BLANKS | XEL_SPLIT_TRIM | XEL_SPLIT_NO_EMPTY) != 17) {
            XelThrow(XEL_E_NET_DEV_LINE, 0, line.c_str());
        }
        CXelString8 rxSize;
        // The raw byte counts are fields 1 (receive) and 9 (transmit); each is also formatted as a
        // size, shown in parentheses after the number.
        rxSize.FormatSize(strtoll(f[1].c_str(), nullptr, 10), -1, 0);
        CXelString8 txSize;
        txSize.FormatSize(strtoll(f[9].c_str(), nullptr, 10), -1, 0);
        CXelString8 rx;
        // The fifo fields (5 and 13) are shown as overruns, and transmit shows carrier (field 15)
        // before collisions (field 14).
        rx.Format("packets:%s errors:%s dropped:%s overruns:%s frame:%s bytes:%s(%s)", f[2].c_str(), f[3].c_str(),
                  f[4].c_str(), f[5].c_str(), f[6].c_str(), f[1].c_str(), rxSize.c_str());
        CXelString8 tx;
        tx.Format("packets:%s errors:%s dropped:%s overruns:%s carrier:%s collisions:%s bytes:%s(%s)", f[10].c_str(),
                  f[11].c_str(), f[12].c_str(), f[13].c_str(), f[15].c_str(), f[14].c_str(), f[9].c_str(), txSize.c_str());
        // A later line with the same interface name replaces the earlier pair.
        counters[f[0].c_str()] = {rx.c_str(), tx.c_str()};
    });
    // Fewer than two lines means the header was never checked, so empty or one-line input throws.
    if (lineNumber < 2) XelThrow(XEL_E_NET_DEV_HEADER, 0, "");
}

// ---- Network ----

CXelClass* CXelLinuxNetworkClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxNetworkClass(context, row);
}

// ---- ARP cache ----

CXelLinuxARPCacheClass::CXelLinuxARPCacheClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    SetColumnDefinitions(kArpColumns, 6);
}

CXelClass* CXelLinuxARPCacheClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxARPCacheClass(context, row);
}

// Property positions are not used. A read failure throws XEL_E_NET_LEASE_READ with the errno-style
// code and the path. The header must be the nine words "IP address HW type Flags HW address Mask
// Device". Each later line must give six fields: IP, hardware type, flags, hardware address, mask
// and device.
bool CXelLinuxARPCacheClass::OnCollect(const int32_t* /*propertyPositions*/, const int32_t* columnPositions) {
    CXelString8 text;
    const int err = XelReadSourceFile("/proc/net/arp", text);
    if (err != 0) XelThrow(XEL_E_NET_LEASE_READ, static_cast<uint32_t>(err), "/proc/net/arp");
    CXelReport* report = GetReport();
    bool first = true;
    CXelString8Array f;
    XelForEachLine(text, [&](const CXelString8& line) {
        if (first) {
            first = false;
            static const char* const kHeader[] = {"IP", "address", "HW", "type", "Flags", "HW", "address", "Mask", "Device"};
            f.SetSize(9);
            const int32_t n = f.SplitAny(line.c_str(), " \t", XEL_SPLIT_SKIP_BLANKS | XEL_SPLIT_TRIM | XEL_SPLIT_NO_EMPTY);
            bool ok = n == 9;
            for (int i = 0; ok && i < 9; ++i) ok = f[i].CompareNoCase(kHeader[i]) == 0;
            if (!ok) {
                XelTrace("lacc:%x:%s", static_cast<unsigned>(XEL_E_ARP_HEADER), line.c_str());
                XelThrow(XEL_E_ARP_HEADER, 0, line.c_str());
            }
            return;
        }
        if (line.IsEmpty()) return;
        // One slot more than the fields, so that a seventh field is seen.
        f.SetSize(7);
        if (f.SplitAny(line.c_str(), " \t", XEL_SPLIT_SKIP_BLANKS | XEL_SPLIT_TRIM | XEL_SPLIT_NO_EMPTY) != 6) {
            XelTrace("lacc:%x:%s", static_cast<unsigned>(XEL_E_ARP_LINE), line.c_str());
            XelThrow(XEL_E_ARP_LINE, 0, line.c_str());
        }
        // The row is added before any cell is set, so every valid line gives a row, even when no
        // column is wanted.
        const int32_t row = report->AddRow(nullptr, 0);
        // Base 0 makes the kernel's "0x2" parse as hexadecimal.
        const unsigned long flags = strtoul(f[2].c_str(), nullptr, 0);
        if (columnPositions[kArpIp] >= 0) report->SetCellString(row, columnPositions[kArpIp], f[0]);
        // The type column is filled only when the flags include C (0x2) or P (0x8). With C the
        // type number is named; with P alone the cell is "*".
        if (columnPositions[kArpType] >= 0 && (flags & 0xA) != 0) {
            std::string name = "*";
            if ((flags & 0x2) != 0) XelArpHardwareName(strtoul(f[1].c_str(), nullptr, 0), name);
            report->SetCellText(row, columnPositions[kArpType], name.c_str());
        }
        if (columnPositions[kArpPhysical] >= 0) {
            uint8_t bytes[6];
            // A malformed address becomes a cell error instead of a throw, so the rest of the row
            // is kept.
            if (XelParseHardwareAddress(f[3].c_str(), bytes)) {
                report->SetCell(row, columnPositions[kArpPhysical], bytes, 6);
            } else {
                report->SetCellError(row, columnPositions[kArpPhysical], XEL_E_ARP_ADDRESS, 0, f[3].c_str());
            }
        }
        if (columnPositions[kArpFlags] >= 0) {
            std::string letters;
            XelArpFlagLetters(flags, letters);
            report->SetCellText(row, columnPositions[kArpFlags], letters.c_str());
        }
        // The mask is written only when bit 0x20 is set, the bit the letter table shows as empty
        // text.
        if (columnPositions[kArpMask] >= 0 && (flags & 0x20) != 0) report->SetCellString(row, columnPositions[kArpMask], f[4]);
        if (columnPositions[kArpInterface] >= 0) report->SetCellString(row, columnPositions[kArpInterface], f[5]);
        Progress(this);
    });
    // No lines at all: an empty file fails like a bad header.
    if (first) {
        XelTrace("lacc:%x:%s", static_cast<unsigned>(XEL_E_ARP_HEADER), "");
        XelThrow(XEL_E_ARP_HEADER, 0, "");
    }
    return true;
}

// ---- IP configuration ----

CXelLinuxIPConfigurationClass::CXelLinuxIPConfigurationClass(CXelContext* context, const XelClassRow* row)
    : CXelClass(context, row) {
    // Table-like properties let the host name property appear alongside the interface rows.
    SetColumnDefinitions(kIpColumns, kIfColumns);
    SetPropertyDefinitions(kIpProperties, 1);
    AddDisplayAttributes(XEL_CLS_TABLE_LIKE_PROPS);
}

CXelClass* CXelLinuxIPConfigurationClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxIPConfigurationClass(context, row);
}

void CXelLinuxIPConfigurationClass::OnInitColumns() {
    // SUSE keeps its DHCP state where this collector does not look: no DHCP columns there.
    if (!CXelSystem::GetInstance().HasOsFlag(XEL_FAMILY_SUSE)) return;
    // The selection keeps every column except DHCP_enabled and DHCPv4_server, in their defined
    // order, and the list ends with -1.
    std::vector<int32_t> indexes;
    for (int32_t i = 0; i < kIfColumns; ++i) {
        if (i != kIfDhcp && i != kIfDhcpServer) indexes.push_back(i);
    }
    indexes.push_back(-1);
    SelectColumns(indexes.data());
}

namespace {

// The lines of `ip addr show dev <name>` that begin, after blanks, with "inet ".
void InetLines(const CXelString8& output, CXelString8& out) {
    // Output is cleared first. Leading blanks and tabs are skipped only for the "inet " test; the
    // matched lines are kept whole and joined with '\n'.
    out.Empty();
    XelForEachLine(output, [&](const CXelString8& line) {
        const char* p = line.c_str();
        while (*p == ' ' || *p == '\t') ++p;
        if (strncmp(p, "inet ", 5) != 0) return;
        if (!out.IsEmpty()) out.AppendChar('\n');
        out.Append(line.c_str());
    });
}

// The value of the first "name=value" line, one pair of quotes dropped.
bool PickKey(const CXelString8& text, const char* name, std::string& value) {
    // The line must start with name in its first column, followed by optional blanks and '='.
    // Because of this, "BOOTPROTOX=1" does not match "BOOTPROTO". The value is trimmed, and one
    // matched pair of quotes is removed, so BOOTPROTO = "dhcp" gives dhcp, while mismatched quotes
    // are kept. Only the first matching line counts. On no match the function returns false and
    // value is untouched.
    bool found = false;
    const size_t n = strlen(name);
    XelForEachLine(text, [&](const CXelString8& line) {
        if (found || strncmp(line.c_str(), name, n) != 0) return;
        const char* p = line.c_str() + n;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p != '=') return;
        ++p;
        std::string v = p;
        v.erase(0, v.find_first_not_of(" \t"));
        v.erase(v.find_last_not_of(" \t") + 1);
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
        value = v;
        found = true;
    });
    return found;
}

// Any access failure, whether the file is missing or a folder on the path cannot be searched,
// counts as absent.
bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

enum class LeaseKind { None, Dhclient, NetworkManager };

// The DHCP state and server of one interface; error set when it cannot be had.
void DhcpState(const char* name, bool newKernel, bool& on, std::string& server, XelErrorInfo& error) {
    on = false;
    server.clear();
    error.Clear();
    bool foundByIp = false;
    bool ifcfgMissing = false;
    if (newKernel) {
        CXelString8 output;
        XelErrorInfo run;
        const char* const args[] = {"ip", "addr", "show", "dev", name, nullptr};
        XelRunCollectorTool(args, &output, 0, &run);
        CXelString8 lines;
        InetLines(output, lines);
        // A failed tool run, or output without any inet line, sets XEL_E_NET_IP_ADDR, wrapping the
        // run's error and naming the interface.
        if (run.IsError() || lines.IsEmpty()) {
            error.CopyAndWrap(&run, XEL_E_NET_IP_ADDR, static_cast<uint32_t>(run.m_nCode), name);
            return;
        }
        // No "dynamic" (searched without regard to case) means DHCP is off, with no error and no
        // lease search.
        if (lines.GetLength() < 2 || strcasestr(lines.c_str() + 1, "dynamic") == nullptr) return;
        on = true;
        foundByIp = true;
    } else {
        const std::string ifcfg = XelSourcePath("/etc/sysconfig/network-scripts/ifcfg-") + name;
        // A missing ifcfg file does not stop the lease search. A read failure, no BOOTPROTO key or
        // a value other than dhcp (case ignored) returns off with no error.
        if (!FileExists(ifcfg)) {
            ifcfgMissing = true;
        } else {
            CXelString8 text;
            std::string proto;
            if (XelReadSourceFile((std::string("/etc/sysconfig/network-scripts/ifcfg-") + name).c_str(), text) != 0 ||
                !PickKey(text, "BOOTPROTO", proto) || strcasecmp(proto.c_str(), "dhcp") != 0) {
                return;
            }
            on = true;
        }
    }

    // Lease search: a NetworkManager lease of the interface first, then dhclient's files.
    LeaseKind kind = LeaseKind::None;
    std::string lease;
    const std::string nmFolder = "/var/lib/NetworkManager";
    // A missing folder (ENOENT or ENOTDIR) just means no NetworkManager lease; any other opendir
    // failure sets XEL_E_NET_LEASE_SEARCH.
    DIR* dir = opendir(XelSourcePath(nmFolder.c_str()).c_str());
    if (dir == nullptr) {
        if (errno != ENOENT && errno != ENOTDIR) {
            error.Set(XEL_E_NET_LEASE_SEARCH, static_cast<uint32_t>(errno), nmFolder.c_str());
            return;
        }
    } else {
        // For eth0 the suffix is "-eth0.lease", and an entry must be longer than the suffix. After
        // sorting, the first name decides the kind by its prefix, so "dhclient-a-eth0.lease" wins
        // over "internal-a-eth0.lease". A first name with neither prefix leaves the kind None, and
        // the dhclient candidates are tried next.
        const std::string suffix = std::string("-") + name + ".lease";
        std::vector<std::string> names;
        while (dirent* e = readdir(dir)) {
            const std::string entry = e->d_name;
            if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0) {
                names.push_back(entry);
            }
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        if (!names.empty()) {
            if (names[0].rfind("dhclient-", 0) == 0) kind = LeaseKind::Dhclient;
            if (names[0].rfind("internal-", 0) == 0) kind = LeaseKind::NetworkManager;
            lease = nmFolder + "/" + names[0];
        }
    }
    if (kind == LeaseKind::None) {
        // For eth0 these give /var/lib/dhcp/dhclient-eth0.leases,
        // /var/lib/dhclient/dhclient--eth0.lease and /var/lib/dhclient/dhclient-eth0.leases; the
        // first one that exists is used.
        static const char* const kCandidates[][3] = {{"dhcp", "-", "s"}, {"dhclient", "--", ""}, {"dhclient", "-", "s"}};
        for (const auto& c : kCandidates) {
            const std::string path = std::string("/var/lib/") + c[0] + "/dhclient" + c[1] + name + ".lease" + c[2];
            if (FileExists(XelSourcePath(path.c_str()))) {
                kind = LeaseKind::Dhclient;
                lease = path;
                break;
            }
        }
    }
    // Without a lease, only the ip-command result stands, so on older kernels an ifcfg that says
    // dhcp still reports off.
    if (kind == LeaseKind::None) {
        on = foundByIp;
        return;
    }
    CXelString8 text;
    const int err = XelReadSourceFile(lease.c_str(), text);
    if (err != 0) {
        error.Set(XEL_E_NET_LEASE_READ, static_cast<uint32_t>(err), lease.c_str());
        return;
    }
    if (kind == LeaseKind::Dhclient) {
        static const char kWord[] = "dhcp-server-identifier";
        std::string last;
        XelForEachLine(text, [&](const CXelString8& line) {
            if (strstr(line.c_str(), kWord) != nullptr) last = line.c_str();
        });
        const char* at = strcasestr(last.c_str(), kWord);
        if (at == nullptr) {
            error.Set(XEL_E_NET_NO_SERVER, 0, lease.c_str());
            return;
        }
        std::string value = at + strlen(kWord);
        value.erase(0, value.find_first_not_of(" \t"));
        const size_t semicolon = value.find(';');
        if (semicolon != std::string::npos) value.erase(semicolon);
        value.erase(value.find_last_not_of(" \t") + 1);
        server = value;
    } else {
        // A NetworkManager internal lease holds SERVER_ADDRESS; if the key is absent, server stays
        // empty with no error.
        PickKey(text, "SERVER_ADDRESS", server);
    }
    // This error is set even after a server was found, so the caller shows the error instead of
    // the values.
    if (ifcfgMissing) error.Set(XEL_E_NET_NO_IFCFG, 0, name);
}

// A ioctl on the socket for one interface; 0 or errno.
int InterfaceIoctl(int socket, unsigned long request, const char* name, ifreq& req) {
    // req is cleared, and the name is copied to at most IFNAMSIZ - 1 bytes, which keeps a
    // terminating NUL; errno is read right after the ioctl.
    memset(&req, 0, sizeof(req));
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    return ioctl(socket, request, &req) == 0 ? 0 : errno;
}

// IPv4 address of an ifreq as text; false with the error (2338 or 2344).
bool AddressText(const sockaddr& address, std::string& text, XelErrorInfo& error) {
    // A family other than AF_INET is reported as XEL_E_NET_FAMILY, with the family number as the
    // code.
    if (address.sa_family != AF_INET) {
        error.Set(XEL_E_NET_FAMILY, address.sa_family, nullptr);
        return false;
    }
    sockaddr_in in{};
    memcpy(&in, &address, sizeof(in));
    char buffer[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in.sin_addr, buffer, sizeof(buffer)) == nullptr) {
        error.Set(XEL_E_NET_ADDRESS_TEXT, static_cast<uint32_t>(errno), nullptr);
        return false;
    }
    text = buffer;
    return true;
}

// Writes one address both as a single-value cell and as a one-item list cell; either position may
// be negative and is then skipped. On failure, every wanted cell of the two gets the same error.
void StoreAddressPair(CXelReport* report, int32_t row, int32_t single, int32_t list, const sockaddr& address) {
    std::string text;
    XelErrorInfo error;
    if (!AddressText(address, text, error)) {
        if (single >= 0) report->SetCellError(row, single, error);
        if (list >= 0) report->SetCellError(row, list, error);
        return;
    }
    if (single >= 0) report->SetCellText(row, single, text.c_str());
    if (list >= 0 && !text.empty()) SetJoinedList(report, row, list, text);
}

}  // namespace

// The host name property is set unless the XEL_CLSF_TEST_NO_PROPS flag is present, and the
// XEL_CLSF_TEST_NO_ROW flag returns false before any row. Each /proc file is read only when a
// column that needs it is wanted. One row is added for each interface name from SIOCGIFCONF,
// skipping a name equal to the one before it.
bool CXelLinuxIPConfigurationClass::OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) {
    CXelReport* report = GetReport();
    if ((GetFlags() & XEL_CLSF_TEST_NO_PROPS) == 0 && propertyPositions[0] >= 0) {
        char host[512] = {};
        // The buffer is zero-filled and gethostname gets one byte less than its size, so the name
        // stays NUL-terminated even when cut.
        if (gethostname(host, sizeof(host) - 1) != 0) {
            report->SetPropertyError(propertyPositions[0], errno, 0, nullptr);
        } else {
            report->SetPropertyText(propertyPositions[0], host);
        }
    }
    if ((GetFlags() & XEL_CLSF_TEST_NO_ROW) != 0) return false;
    const int32_t* pos = columnPositions;
    XelCollectRecordingErrors(this, [&] {
        CXelSystem& system = CXelSystem::GetInstance();
        // Decides both whether DhcpState uses the ip command and whether DHCP columns are filled
        // at all: on Fedora, or on a non-SUSE system with a 3.10 or newer kernel.
        const bool newKernel = system.CompareKernelVersion(3, 10, 0) >= 0;
        const bool dhcpPossible =
            system.HasOsFlag(XEL_FAMILY_FEDORA) || (!system.HasOsFlag(XEL_FAMILY_SUSE) && newKernel);

        std::map<std::string, std::string> ipv6;
        std::map<std::string, std::string> gateways;
        std::map<std::string, std::pair<std::string, std::string>> counters;
        CXelString8 text;
        if (pos[kIfIpv6] >= 0) {
            // A kernel without IPv6 has no such file: no IPv6 addresses, not a failure.
            if (XelReadSourceFile("/proc/net/if_inet6", text) == 0) XelParseIfInet6(text.c_str(), ipv6);
        }
        if (pos[kIfGateway] >= 0) {
            // A read failure throws the parser's header code, with the read error and the path;
            // the same holds for /proc/net/dev below.
            const int err = XelReadSourceFile("/proc/net/route", text);
            if (err != 0) XelThrow(XEL_E_NET_ROUTE_HEADER, static_cast<uint32_t>(err), "/proc/net/route");
            XelParseRouteTable(text.c_str(), gateways);
        }
        if (pos[kIfRx] >= 0 || pos[kIfTx] >= 0) {
            const int err = XelReadSourceFile("/proc/net/dev", text);
            if (err != 0) XelThrow(XEL_E_NET_DEV_HEADER, static_cast<uint32_t>(err), "/proc/net/dev");
            XelParseNetDev(text.c_str(), counters);
        }

        q8::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!sock) XelThrow(XEL_E_NET_SOCKET, static_cast<uint32_t>(errno), nullptr);
        std::vector<char> buffer;
        ifconf conf{};
        // The buffer grows by 400 bytes, starting from 1200, until the kernel returns less than
        // the whole buffer, since a full buffer may hide more entries. For example, a returned
        // length of 1200 means a retry with 1600.
        for (size_t size = 1200;; size += 400) {
            buffer.assign(size, 0);
            conf.ifc_len = static_cast<int>(size);
            conf.ifc_buf = buffer.data();
            if (ioctl(sock.get(), SIOCGIFCONF, &conf) != 0) XelThrow(XEL_E_NET_IF_LIST, static_cast<uint32_t>(errno), nullptr);
            if (static_cast<size_t>(conf.ifc_len) < size) break;
        }
        const int count = conf.ifc_len / static_cast<int>(sizeof(ifreq));
        const ifreq* entries = reinterpret_cast<const ifreq*>(buffer.data());
        std::string previous;
        for (int i = 0; i < count; ++i) {
            char nameBuffer[IFNAMSIZ + 1] = {};
            // The copy goes into a buffer one byte longer than IFNAMSIZ, so a name filling all
            // IFNAMSIZ bytes still ends in NUL.
            memcpy(nameBuffer, entries[i].ifr_name, IFNAMSIZ);
            const std::string name = nameBuffer;
            if (name == previous) continue;  // an alias of the interface before
            previous = name;
            const int32_t row = report->AddRow(nullptr, 0);
            const int fd = sock.get();
            ifreq req{};
            if (pos[kIfName] >= 0) report->SetCellText(row, pos[kIfName], name.c_str());
            if (pos[kIfType] >= 0 || pos[kIfPhysical] >= 0) {
                const int err = InterfaceIoctl(fd, SIOCGIFHWADDR, name.c_str(), req);
                if (err != 0) {
                    for (const int c : {kIfType, kIfPhysical}) {
                        if (pos[c] >= 0) report->SetCellError(row, pos[c], XEL_E_NET_IOCTL, static_cast<uint32_t>(err), "SIOCGIFHWADDR");
                    }
                } else {
                    // Only loopback and Ethernet get names; every other family is "UNSPEC". A
                    // physical address is stored only for Ethernet, and only when its six bytes
                    // are not all zero.
                    const unsigned family = req.ifr_hwaddr.sa_family;
                    const char* type = family == ARPHRD_LOOPBACK ? "Local Loopback" : family == ARPHRD_ETHER ? "Ethernet" : "UNSPEC";
                    const int length = family == ARPHRD_ETHER ? 6 : 0;
                    if (pos[kIfType] >= 0) report->SetCellText(row, pos[kIfType], type);
                    const auto* bytes = reinterpret_cast<const uint8_t*>(req.ifr_hwaddr.sa_data);
                    bool zero = true;
                    for (int b = 0; b < length; ++b) zero = zero && bytes[b] == 0;
                    if (pos[kIfPhysical] >= 0 && length > 0 && !zero) report->SetCell(row, pos[kIfPhysical], bytes, length);
                }
            }
            if (pos[kIfIndex] >= 0) {
                const int err = InterfaceIoctl(fd, SIOCGIFINDEX, name.c_str(), req);
                if (err != 0) {
                    report->SetCellError(row, pos[kIfIndex], XEL_E_NET_IOCTL, static_cast<uint32_t>(err), "SIOCGIFINDEX");
                } else {
                    const uint32_t index = static_cast<uint32_t>(req.ifr_ifindex);
                    report->SetCell(row, pos[kIfIndex], &index, sizeof(index));
                }
            }
            if (pos[kIfAttributes] >= 0) {
                const int err = InterfaceIoctl(fd, SIOCGIFFLAGS, name.c_str(), req);
                if (err != 0) {
                    report->SetCellError(row, pos[kIfAttributes], XEL_E_NET_IOCTL, static_cast<uint32_t>(err), "SIOCGIFFLAGS");
                } else {
                    std::string names;
                    // The cast to unsigned short keeps a negative ifr_flags from sign-extending:
                    // bit 15 stays 0x8000 instead of turning every higher bit on.
                    XelInterfaceFlagNames(static_cast<unsigned short>(req.ifr_flags), names);
                    if (!names.empty()) SetJoinedList(report, row, pos[kIfAttributes], names);
                }
            }
            if (pos[kIfIpv6] >= 0) {
                auto it = ipv6.find(name);
                if (it != ipv6.end()) SetJoinedList(report, row, pos[kIfIpv6], it->second);
            }
            // A failed SIOCGIFADDR leaves all four address and mask cells unset, without an error.
            // The netmask is asked for only after the address succeeded, with req cleared again
            // and the family set to AF_INET.
            if (pos[kIfIpv4] >= 0 || pos[kIfIpv4List] >= 0 || pos[kIfMask] >= 0 || pos[kIfMaskList] >= 0) {
                memset(&req, 0, sizeof(req));
                strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
                req.ifr_addr.sa_family = AF_INET;
                if (ioctl(fd, SIOCGIFADDR, &req) == 0) {
                    StoreAddressPair(report, row, pos[kIfIpv4], pos[kIfIpv4List], req.ifr_addr);
                    memset(&req, 0, sizeof(req));
                    strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
                    req.ifr_addr.sa_family = AF_INET;
                    if (ioctl(fd, SIOCGIFNETMASK, &req) == 0) {
                        StoreAddressPair(report, row, pos[kIfMask], pos[kIfMaskList], req.ifr_netmask);
                    } else {
                        const uint32_t err = static_cast<uint32_t>(errno);
                        for (const int c : {kIfMask, kIfMaskList}) {
                            if (pos[c] >= 0) report->SetCellError(row, pos[c], XEL_E_NET_IOCTL, err, "SIOCGIFNETMASK");
                        }
                    }
                }
            }
            if (pos[kIfGateway] >= 0) {
                auto it = gateways.find(name);
                if (it != gateways.end()) SetJoinedList(report, row, pos[kIfGateway], it->second);
            }
            // When DHCP is not possible on this system, both DHCP cells stay unset.
            if (dhcpPossible && (pos[kIfDhcp] >= 0 || pos[kIfDhcpServer] >= 0)) {
                bool on = false;
                std::string server;
                XelErrorInfo error;
                DhcpState(name.c_str(), newKernel, on, server, error);
                if (error.IsError()) {
                    for (const int c : {kIfDhcp, kIfDhcpServer}) {
                        if (pos[c] >= 0) report->SetCellError(row, pos[c], error);
                    }
                } else {
                    // DHCP state is stored as one byte, 1 or 0. The server is written only when
                    // DHCP is on and a server was found.
                    const uint8_t flag = on ? 1 : 0;
                    if (pos[kIfDhcp] >= 0) report->SetCell(row, pos[kIfDhcp], &flag, 1);
                    if (pos[kIfDhcpServer] >= 0 && on && !server.empty()) {
                        report->SetCellText(row, pos[kIfDhcpServer], server.c_str());
                    }
                }
            }
            // An interface missing from /proc/net/dev gets no RX or TX cells.
            auto counter = counters.find(name);
            if (counter != counters.end()) {
                if (pos[kIfRx] >= 0) report->SetCellText(row, pos[kIfRx], counter->second.first.c_str());
                if (pos[kIfTx] >= 0) report->SetCellText(row, pos[kIfTx], counter->second.second.c_str());
            }
            Progress(this);
        }
    });
    return true;
}
