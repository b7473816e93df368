/*
 * Tests the Linux network collector: the parsers for the kernel's route, IPv6-address,
 * device-counter and ARP tables, the flag and hardware-name tables, and the IP-configuration and
 * ARP-cache classes built on them. Fixture files and tools are placed under a private collector
 * root through CollectorSources. A class is built from its table row and a context, then Collect
 * or Initialize fills its report. Errors and Cell read that report back as error text or as
 * formatted cells. The IP-configuration tests that need a live loopback fork into a fresh network
 * namespace and skip when the process may not create one.
 */
#include "report/collector/network_classes.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "report/base/run_tool.h"
#include "report/collector/context.h"
#include "report/collector/print_writer.h"
#include "report/collector/report.h"
#include "report/collector/tests/collector_fixture.h"
#include "report/collector/variant.h"

namespace {

using xeltest::Capture;
using xeltest::CollectorSources;
using xeltest::Thrown;

// Class-table rows whose last member is the class factory; the tests construct the classes
// directly and pass these rows to their constructors.
const XelClassRow kIpRow = {0, "Network.IP_configuration", 0x620, 0, 0, 0, CXelLinuxIPConfigurationClass::Create};
const XelClassRow kArpRow = {0, "Network.ARP_cache", 0x650, 0, 0, 0, CXelLinuxARPCacheClass::Create};

// Joins every error the class's report holds, one per line, so an empty result means collection
// recorded no error and a test can compare the whole list with one string.
std::string Errors(CXelClass& cls) {
    std::string all;
    CXelReport* r = cls.GetReport();
    for (int32_t i = 0; i < r->GetErrorCount(); ++i) {
        CXelString8 e;
        r->GetError(i, e);
        all += e.c_str();
        all += "\n";
    }
    return all;
}

// Formats a cell with its column's own format flags, as printing would, and turns an empty variant
// into "" so cells with no value compare as empty strings.
std::string Cell(CXelClass& cls, int32_t row, int32_t column) {
    _CXelVariant v;
    cls.GetReport()->FormatCell(row, column, v, cls.GetReport()->GetColumn(column).formatFlags);
    return v.GetType() == XEL_VT_EMPTY ? "" : v.GetText();
}

// Header of the route table in the kernel's layout; tests append data rows to it or use it alone
// for a table with no routes.
const char kRouteHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(NetworkParsers, RouteTable) {
    std::map<std::string, std::string> gateways;
    XelParseRouteTable((std::string(kRouteHeader) +
                        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                        "eth0\t00000000\t0201A8C0\t0003\t0\t0\t200\t00000000\t0\t0\t0\n"
                        "eth1\t00000000\t010010AC\t0002\t0\t0\t100\t00000000\t0\t0\t0\n"
                        "wlan0\t00000000\tFE01A8C0\t0007\t0\t0\t600\t00000000\t0\t0\t0\n")
                           .c_str(),
                       gateways);
    EXPECT_EQ(gateways.size(), 2u);  // eth1's route is not up
    EXPECT_EQ(gateways["eth0"], "192.168.1.1\a192.168.1.2");
    EXPECT_EQ(gateways["wlan0"], "192.168.1.254");

    struct Case {
        const char* text;
        const char* error;
    } const cases[] = {
        {"Iface\tDest\tGateway\tFlags\neth0\t0\t0\t3\n", "Err=92f,Iface\tDest\tGateway\tFlags"},
        {"", "Err=92f"},
        {"Iface\tDestination\tGateway\tFlags\neth0\t00000000\t0101A8C0\n", "Err=924,eth0\t00000000\t0101A8C0"},
    };
    // A header with too few columns and an empty text both throw Err=92f, the first followed by
    // the header; a data row cut short throws Err=924 followed by that row.
    for (const auto& c : cases) {
        std::map<std::string, std::string> g;
        EXPECT_EQ(Thrown([&] { XelParseRouteTable(c.text, g); }), c.error) << c.text;
    }
}

TEST(NetworkParsers, IfInet6AndDev) {
    std::map<std::string, std::string> addresses;
    // Each line holds a 32-digit hex address, index, prefix length in hex, scope, flags and name:
    // prefix 80 gives /128 and 40 gives /64, addresses print in compressed form, and several on
    // one interface join with '\a'.
    XelParseIfInet6(
        "00000000000000000000000000000001 01 80 10 80       lo\n"
        "fe80000000000000021122fffe334455 02 40 20 80     eth0\n"
        "20010db8000000000000000000000001 02 40 00 80     eth0\n",
        addresses);
    EXPECT_EQ(addresses["lo"], "::1/128");
    EXPECT_EQ(addresses["eth0"], "fe80::211:22ff:fe33:4455/64\a2001:db8::1/64");
    // A line with too few fields throws Err=921 carrying the line without its newline.
    EXPECT_EQ(Thrown([&] { XelParseIfInet6("0000 01\n", addresses); }), "Err=921,0000 01");

    std::map<std::string, std::pair<std::string, std::string>> counters;
    const char kDev[] =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
        "compressed\n"
        "    lo:    1536      12    0    0    0     0          0         0     2048      13    1    2    3     4       5 "
        "         0\n";
    // The fifo counter is reported as overruns and colls as collisions; bytes also show in KB,
    // 1536 / 1024 = 1.50KB.
    XelParseNetDev(kDev, counters);
    EXPECT_EQ(counters["lo"].first, "packets:12 errors:0 dropped:0 overruns:0 frame:0 bytes:1536(1.50KB)");
    EXPECT_EQ(counters["lo"].second, "packets:13 errors:1 dropped:2 overruns:3 carrier:5 collisions:4 bytes:2048(2.00KB)");
    // A second header with too few columns throws Err=92d; the next call keeps both header lines
    // of kDev, cut just after the second newline, and adds a row of only three numbers, which
    // throws Err=92e.
    EXPECT_EQ(Thrown([&] { XelParseNetDev("Inter-|\n face |bytes\n", counters); }), "Err=92d, face |bytes");
    EXPECT_EQ(Thrown([&] {
                  XelParseNetDev((std::string(kDev, strchr(strchr(kDev, '\n') + 1, '\n') + 1 - kDev) + "  eth0: 1 2 3\n").c_str(),
                                 counters);
              }),
              "Err=92e,  eth0: 1 2 3");
}

TEST(NetworkParsers, NameTables) {
    std::string s;
    // 0x49 holds the UP (0x1), LOOPBACK (0x8) and RUNNING (0x40) bits; names join with '\a'.
    XelInterfaceFlagNames(0x49, s);
    EXPECT_EQ(s, "UP\aLOOPBACK\aRUNNING");
    // Names do not come in ascending bit order, SLAVE (0x800) before MASTER (0x400); a bit with no
    // name, here 0x10000, is appended as hex.
    XelInterfaceFlagNames(0x1C00 | 0x10000, s);
    EXPECT_EQ(s, "SLAVE\aMASTER\aMULTICAST\a0x10000");
    // 0x2 gives C and 0x4 gives M; no flags give an empty string.
    XelArpFlagLetters(0x6, s);
    EXPECT_EQ(s, "CM");
    XelArpFlagLetters(0x0, s);
    EXPECT_EQ(s, "");
    // 0x2A sets 0x2, 0x8 and 0x20: C and P are printed, 0x20 adds neither a letter nor hex, while
    // the unnamed 0x100 is appended as hex.
    XelArpFlagLetters(0x2A | 0x100, s);
    EXPECT_EQ(s, "CP0x100");
    XelArpHardwareName(1, s);
    EXPECT_EQ(s, "ether");
    XelArpHardwareName(800, s);
    EXPECT_EQ(s, "tr");
    // Unknown hardware types print as their decimal number in brackets.
    XelArpHardwareName(999, s);
    EXPECT_EQ(s, "[999]");

    struct Case {
        const char* text;
        bool ok;
    } const cases[] = {{"00:11:22:aa:BB:ff", true}, {"00-11-22-33-44-55", true}, {"0:1:2:3:4:5", true},
                       {"00:11:22:33:44", false},   {"00:11:22:33:44:55:66", false}, {"00:11:22:33:44:100", false},
                       {"00:11:22:33:44:5g", false}, {"", false},             {"00:11:22:33:44:55 ", false}};
    // Accepted addresses have six groups of one or two hex digits in either case, separated by ':'
    // or '-'; five or seven groups, a three-digit or non-hex group, an empty text and a trailing
    // blank are rejected.
    for (const auto& c : cases) {
        uint8_t b[6];
        EXPECT_EQ(XelParseHardwareAddress(c.text, b), c.ok) << c.text;
    }
}

const char kArpHeader[] = "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(NetworkClasses, ArpCache) {
    CollectorSources sources;
    sources.File("/proc/net/arp", std::string(kArpHeader) +
                                      "192.168.1.1      0x1         0x2         00:11:22:33:44:55     *        eth0\n"
                                      "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
                                      "192.168.1.9      0x1         0x6         aa:bb:cc:dd:ee:ff     *        eth1\n"
                                      "192.168.1.20     0x1         0x28        zz:bb:cc:dd:ee:ff     255.255.255.0 eth1\n");
    CXelContext ctx(1);
    CXelLinuxARPCacheClass cls(&ctx, &kArpRow);
    // Turns off sorting so rows keep file order and match the expected rows one for one.
    cls.SetAttributeFlags(XEL_CLSF_NO_SORT, 0);
    cls.Collect();
    EXPECT_EQ(Errors(cls), "");
    ASSERT_EQ(cls.GetReport()->GetRowCount(), 4);
    // The address prints with '-' separators, a '*' mask is empty, the entry with flags 0x0 has an
    // empty hardware type, and the last row's unreadable address becomes Err=a22 with the field
    // while its flags 0x28 give P and its type shows as '*'.
    struct Row {
        const char* cells[6];
    } const rows[] = {
        {{"192.168.1.1", "ether", "00-11-22-33-44-55", "C", "", "eth0"}},
        {{"192.168.1.7", "", "00-00-00-00-00-00", "", "", "eth0"}},
        {{"192.168.1.9", "ether", "aa-bb-cc-dd-ee-ff", "CM", "", "eth1"}},
        {{"192.168.1.20", "*", "Err=a22,zz:bb:cc:dd:ee:ff", "P", "255.255.255.0", "eth1"}},
    };
    for (int32_t r = 0; r < 4; ++r) {
        for (int32_t c = 0; c < 6; ++c) EXPECT_EQ(Cell(cls, r, c), rows[r].cells[c]) << r << "," << c;
    }
    // The bad address is stored as an error cell, not as text.
    _CXelVariant v;
    cls.GetReport()->GetCell(3, 2, v);
    EXPECT_EQ(v.GetType(), XEL_VT_ERROR);

    struct Case {
        std::string text;
        const char* error;
    } const cases[] = {
        {"IP address HW type Flags HW address Mask\n", "Err=a20,IP address HW type Flags HW address Mask\n"},
        {std::string(kArpHeader) + "192.168.1.1 0x1 0x2 00:11:22:33:44:55 eth0\n",
         "Err=a21,192.168.1.1 0x1 0x2 00:11:22:33:44:55 eth0\n"},
        {std::string(kArpHeader) + "192.168.1.1 0x1 0x2 00:11:22:33:44:55 * eth0 extra\n",
         "Err=a21,192.168.1.1 0x1 0x2 00:11:22:33:44:55 * eth0 extra\n"},
    };
    // Each case builds a fresh class over the replaced file: a five-column header gives Err=a20
    // and a row with five or seven fields gives Err=a21, each followed by the whole line with its
    // newline.
    for (const auto& c : cases) {
        sources.File("/proc/net/arp", c.text);
        CXelLinuxARPCacheClass bad(&ctx, &kArpRow);
        bad.Collect();
        EXPECT_EQ(Errors(bad), c.error);
    }
}

// Runs f in a child process inside a new network namespace and returns what it wrote,
// or "skip" when the namespace cannot be made (not privileged).
std::string InNewNetworkNamespace(const std::function<std::string()>& f) {
    // The pipe carries the child's result; the parent closes its write end so read sees end of
    // file once the child has exited.
    int ends[2];
    if (pipe(ends) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        // unshare changes only the child, so the test process keeps its own network namespace; a
        // failure is reported as "skip".
        std::string out = unshare(CLONE_NEWNET) != 0 ? "skip" : f();
        (void)!write(ends[1], out.data(), out.size());
        // _exit leaves without running exit handlers or flushing stdio buffers copied from the
        // parent, so nothing is written twice.
        _exit(0);
    }
    close(ends[1]);
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(ends[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(ends[0]);
    int status = 0;
    // Reaps the child; its exit status is not looked at.
    waitpid(pid, &status, 0);
    return out;
}

TEST(NetworkClasses, IpConfigurationOfLoopbackInNewNamespace) {
    CollectorSources sources;
    // Makes the collector read the namespace's own /proc/net and find the real ip tool on the
    // default search path.
    XelGetCollectorSources().rootPrefix.clear();  // the namespace's own /proc/net
    XelGetCollectorSources().toolPath = XelDefaultToolSettings().searchPath;
    const std::string out = InNewNetworkNamespace([] {
        // lo starts down in a new namespace, so its flags are read, UP is added and they are
        // written back.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq req{};
        strcpy(req.ifr_name, "lo");
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &req) != 0) return std::string("no lo");
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &req) != 0) return std::string("lo not up");
        close(fd);
        // A second address on lo: the interface list names lo twice, the table once.
        const char* const add[] = {"ip", "addr", "add", "10.1.2.3/24", "dev", "lo", nullptr};
        XelErrorInfo run;
        // Runs the command with the default tool settings; a failure is reported through run.
        RunTool(add, nullptr, 0, XelDefaultToolSettings(), &run);
        if (run.IsError()) return std::string("ip addr add failed");
        CXelContext ctx(1);
        CXelLinuxIPConfigurationClass cls(&ctx, &kIpRow);
        cls.Initialize();
        Capture text;
        PrintClass(&cls, XEL_PRINT_CSV, text.file());
        return text.text();
    });
    // GTEST_SKIP returns from the test, so the checks below only run when a namespace could be
    // made.
    if (out == "skip") GTEST_SKIP() << "no privilege for a network namespace";
    // Host name property, then the header and lo's row.
    const size_t header = out.find("Interface name,Interface type,Interface index,Attributes,Physical address,DHCP enabled,"
                                   "IPv6 address,IPv4 address,Subnet mask,Default gateway,DHCPv4 server,RX,TX\n");
    ASSERT_NE(header, std::string::npos) << out;
    // Everything after the header line is the table body.
    const std::string row = out.substr(out.find('\n', header) + 1);
    // lo has no physical address and no DHCP, and its attributes print space-separated.
    EXPECT_EQ(row.rfind("lo,Local Loopback,1,UP LOOPBACK RUNNING,,No,", 0), 0u) << out;
    EXPECT_NE(row.find(",127.0.0.1,255.0.0.0,,,packets:"), std::string::npos) << out;
    EXPECT_EQ(std::count(row.begin(), row.end(), '\n'), 1) << out;  // lo once, with its first address
}

// lo in a new namespace, its DHCP state told by a stub `ip` and lease files under a
// private root.
TEST(NetworkClasses, DhcpStateFromIpAndLeaseFiles) {
    struct Case {
        const char* ip;          // stub body; empty: no ip tool
        const char* leasePath;   // under the root; empty: none
        const char* lease;
        const char* dhcp;        // DHCP_enabled and DHCPv4_server cells
    } const cases[] = {
        {"echo '    inet 127.0.0.1/8 scope host lo'", "", "", "No|"},
        {"echo '    inet 127.0.0.1/8 scope host dynamic lo'", "", "", "Yes|"},
        {"echo '    inet 127.0.0.1/8 scope host dynamic lo'", "/var/lib/NetworkManager/internal-1234-lo.lease",
         "ADDRESS=127.0.0.1\nSERVER_ADDRESS=10.0.0.1\n", "Yes|10.0.0.1"},
        {"echo '    inet 127.0.0.1/8 scope host dynamic lo'", "/var/lib/dhclient/dhclient--lo.lease",
         "lease {\n  option dhcp-server-identifier 10.0.0.9;\n}\nlease {\n  option dhcp-server-identifier  10.0.0.2 ;\n}\n",
         "Yes|10.0.0.2"},
        {"echo '    inet 127.0.0.1/8 scope host dynamic lo'", "/var/lib/dhcp/dhclient-lo.leases", "lease {\n}\n",
         "Err=92b,/var/lib/dhcp/dhclient-lo.leases|Err=92b,/var/lib/dhcp/dhclient-lo.leases"},
        {"echo '    inet6 ::1/128 scope host'", "", "", "Err=929,lo|Err=929,lo"},
        {"", "", "", "Err=929.0x10,lo|10.0x2,ip|Err=929.0x10,lo|10.0x2,ip"},
    };
    // Each case gets fresh sources: a route table of only its header, so there is no gateway, a
    // stub ip when given and a lease file when given; the forked child inherits them.
    for (const auto& c : cases) {
        CollectorSources sources;
        sources.File("/proc/net/route", kRouteHeader);
        // "dynamic" on the inet line makes DHCP Yes, an inet6-only listing gives Err=929 naming
        // lo, and no ip at all gives Err=929.0x10 joined with the tool's own error.
        if (c.ip[0] != '\0') sources.Tool("ip", c.ip);
        // A key-value lease gives SERVER_ADDRESS; with several lease blocks the last block's
        // server identifier is used, blanks trimmed; a lease with no server puts Err=92b with the
        // path in both cells.
        if (c.leasePath[0] != '\0') sources.File(c.leasePath, c.lease);
        const std::string out = InNewNetworkNamespace([] {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq req{};
            strcpy(req.ifr_name, "lo");
            if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &req) != 0) return std::string("no lo");
            req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
            if (ioctl(fd, SIOCSIFFLAGS, &req) != 0) return std::string("lo not up");
            close(fd);
            CXelContext ctx(1);
            CXelLinuxIPConfigurationClass cls(&ctx, &kIpRow);
            const int32_t columns[] = {0, 5, 12, -1};
            // -1 ends the column list; cells 1 and 2 of the collected row are the two DHCP cells
            // named in Case.
            cls.SelectColumns(columns);
            cls.Collect();
            // Anything but one row means collection failed, so the errors are returned in place of
            // the cells.
            if (cls.GetReport()->GetRowCount() != 1) return "rows: " + Errors(cls);
            return Cell(cls, 0, 1) + "|" + Cell(cls, 0, 2);
        });
        if (out == "skip") GTEST_SKIP() << "no privilege for a network namespace";
        EXPECT_EQ(out, c.dhcp) << c.ip << " " << c.leasePath;
    }
}

TEST(NetworkClasses, IpConfigurationErrorsAreRecorded) {
    CollectorSources sources;  // an empty root: no route table
    CXelContext ctx(1);
    CXelLinuxIPConfigurationClass cls(&ctx, &kIpRow);
    cls.Collect();
    // The route table fails with Err=92f.0x2 naming the missing file, and no row is made.
    EXPECT_EQ(Errors(cls), "Err=92f.0x2,/proc/net/route\n");
    EXPECT_EQ(cls.GetReport()->GetRowCount(), 0);
    _CXelVariant v;
    // The host name property is still filled despite the failure; 4u is its expected variant type.
    cls.GetReport()->GetPropertyByName("Host_name", v);
    EXPECT_EQ(v.GetType(), 4u);  // the host name is had before the tables are read
}

}  // namespace
