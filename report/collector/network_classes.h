#pragma once
// The network collectors: the interfaces with their addresses, gateways, DHCP state
// and counters (from /proc/net, the socket interface ioctls, `ip addr` and the DHCP
// lease files) and the kernel's ARP table.

#include <cstdint>
#include <map>
#include <string>

#include "report/collector/xel_class.h"

enum : int32_t {
    XEL_E_NET_LEASE_SEARCH = 103,
    XEL_E_NET_LEASE_READ = 16,
    XEL_E_NET_IPV6_LINE = 2337,
    XEL_E_NET_ADDRESS_TEXT = 2338,
    XEL_E_NET_ROUTE_LINE = 2340,
    XEL_E_NET_SOCKET = 2341,
    XEL_E_NET_IOCTL = 2342,
    XEL_E_NET_IF_LIST = 2343,
    XEL_E_NET_FAMILY = 2344,
    XEL_E_NET_IP_ADDR = 2345,
    XEL_E_NET_NO_IFCFG = 2346,
    XEL_E_NET_NO_SERVER = 2347,
    XEL_E_NET_DEV_HEADER = 2349,
    XEL_E_NET_DEV_LINE = 2350,
    XEL_E_NET_ROUTE_HEADER = 2351,
    XEL_E_ARP_HEADER = 2592,
    XEL_E_ARP_LINE = 2593,
    XEL_E_ARP_ADDRESS = 2594,
};

class CXelLinuxNetworkClass : public CXelClass {
public:
    using CXelClass::CXelClass;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

class CXelLinuxIPConfigurationClass : public CXelClass {
public:
    CXelLinuxIPConfigurationClass(CXelContext* context, const XelClassRow* row);
    void OnInitColumns() override;
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

class CXelLinuxARPCacheClass : public CXelClass {
public:
    CXelLinuxARPCacheClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

// Parsers of the /proc/net tables (they throw the codes above).
// Route table: the gateways of the routes flagged up and gateway, per interface,
// joined with the character 7.
void XelParseRouteTable(const char* text, std::map<std::string, std::string>& gateways);
// if_inet6: "address/prefix" texts per interface, joined with the character 7.
void XelParseIfInet6(const char* text, std::map<std::string, std::string>& addresses);
// dev: the RX and TX texts per interface.
void XelParseNetDev(const char* text, std::map<std::string, std::pair<std::string, std::string>>& counters);
// Six hexadecimal bytes separated by ':' or '-'; false when the text is anything else.
bool XelParseHardwareAddress(const char* text, uint8_t bytes[6]);
// Names of ARP hardware types and flag letters; interface flag names joined with 7.
void XelArpHardwareName(unsigned long type, std::string& out);
void XelArpFlagLetters(unsigned long flags, std::string& out);
void XelInterfaceFlagNames(unsigned long flags, std::string& out);
