#pragma once
// The hardware collectors: processors from /proc/cpuinfo, the mainboard from
// dmidecode, displays from xrandr, display adapters from lspci and file systems from
// the mount table with statvfs/statfs.

#include <cstdint>

#include "report/collector/xel_class.h"

enum : int32_t {
    XEL_E_HW_CPUINFO = 2304,
    XEL_E_HW_VALUE = 2305,
    XEL_E_HW_DMIDECODE = 2306,
    XEL_E_HW_XRANDR = 2307,
    XEL_E_HW_LSPCI = 2308,
    XEL_E_HW_MTAB = 2368,
    XEL_E_HW_STATVFS = 2369,
    XEL_E_HW_STATVFS_SIZE = 2370,
    XEL_E_HW_STATFS = 2371,
    XEL_E_HW_STATFS_SIZE = 2372,
};

// The group "Hardware": no data of its own.
class CXelLinuxHardwareClass : public CXelClass {
public:
    using CXelClass::CXelClass;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

class CXelLinuxProcessorsClass : public CXelClass {
public:
    CXelLinuxProcessorsClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

class CXelLinuxMainboardClass : public CXelClass {
public:
    CXelLinuxMainboardClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

class CXelLinuxDisplayClass : public CXelClass {
public:
    CXelLinuxDisplayClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

class CXelLinuxDisplayAdaptersClass : public CXelClass {
public:
    CXelLinuxDisplayAdaptersClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

class CXelLinuxFileSystemsClass : public CXelClass {
public:
    CXelLinuxFileSystemsClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

// Where file-system sizes come from, by the kernel: statvfs from 2.6.36, statfs with
// the fragment size from 2.6.0, statfs with the block size before.
enum class XelSizeSource { Statvfs, StatfsFragment, StatfsBlock };
// The arguments are CompareKernelVersion's answers for 2.6.36 and 2.6.0.
XelSizeSource XelChooseSizeSource(int versusKernel2636, int versusKernel260);

// "%.2fGHz" of the integer part of a cpu MHz value divided by 1000.
void XelFormatClockSpeed(const char* mhz, CXelString8& out);
