// The self-test class "Test": one property and one column of every value type, a
// property and a cell that hold errors, and a report error, so that every writer and
// formatter can be exercised without touching the system.

#include <climits>
#include <cstdint>

#include "report/base/time_value.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"
#include "report/collector/xel_class.h"

namespace {

// One list serves as both the columns and the properties: 19 definitions, the scalar types first,
// then the array types in the same order, and last "error", whose property and cell hold an error
// instead of a value.
#define XEL_TEST_DEFINITIONS                                                                                       \
    {4, "string", 0, 0, 0, 0}, {5, "binary", 0, 0, 0, 0}, {6, "boolean", 0, 0, 0, 0}, {7, "int32", 0, 0, 0, 0},   \
        {8, "uint32", 0, 0, 0, 0}, {9, "int64", 0, 0, 0, 0}, {10, "uint64", 0, 0, 0, 0}, {11, "date", 0, 0, 0, 0}, \
        {12, "datetime", 0, 0, 0, 0}, {132, "string_array", 0, 0, 0, 0}, {133, "binary_array", 0, 0, 0, 0},       \
        {134, "boolean_array", 0, 0, 0, 0}, {135, "int32_array", 0, 0, 0, 0}, {136, "uint32_array", 0, 0, 0, 0},   \
        {137, "int64_array", 0, 0, 0, 0}, {138, "uint64_array", 0, 0, 0, 0}, {139, "date_array", 0, 0, 0, 0},      \
        {140, "datetime_array", 0, 0, 0, 0}, {4, "error", 0, 0, 0, 0}

const XelDefinition kTestColumns[] = {XEL_TEST_DEFINITIONS};
const XelDefinition kTestProperties[] = {XEL_TEST_DEFINITIONS};
// Must match the 19 entries of the list above; values[] and the row give the first 18, and
// kErrorIndex is the last.
constexpr int32_t kTestCount = 19;
constexpr int32_t kErrorIndex = 18;

// The values shared by the properties and the row.
struct TestValues {
    // Read once, so the date and datetime values share one time; times[1] is exactly one day
    // later.
    int64_t now = GetCurrentXelTime();
    uint8_t binary[4] = {0, 1, 2, 3};
    _CXelVariant strings;
    _CXelVariant binaries;
    uint8_t bools[2] = {1, 0};
    int32_t int32s[3] = {INT32_MIN, 0, INT32_MAX};
    uint32_t uint32s[2] = {0, UINT32_MAX};
    int64_t int64s[3] = {INT64_MIN, 0, INT64_MAX};
    uint64_t uint64s[2] = {0, 0x7FFFFFFFFFFFFFFFull};
    int64_t times[2] = {now, now + kXelTicksPerDay};

    // Two strings and two binary elements, each binary element the same four bytes 0 to 3.
    TestValues() {
        strings.AddString("str1");
        strings.AddString("str2");
        binaries.AddElement(XEL_VT_BINARY_ARRAY, binary, 4);
        binaries.AddElement(XEL_VT_BINARY_ARRAY, binary, 4);
    }
};

}  // namespace

CXelTestClass::CXelTestClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    AddDisplayAttributes(0x1F);
    SetColumnDefinitions(kTestColumns, kTestCount);
    SetPropertyDefinitions(kTestProperties, kTestCount);
}

CXelClass* CXelTestClass::Create(CXelContext* context, const XelClassRow* row) { return new CXelTestClass(context, row); }

bool CXelTestClass::OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) {
    CXelReport* report = GetReport();
    // The report error is added on every collect, whatever the flags say.
    report->AddError(1, 7, "class error");
    TestValues v;
    const bool yes = true;
    const int32_t minInt32 = INT32_MIN;
    const uint32_t maxUint32 = UINT32_MAX;
    const int64_t minInt64 = INT64_MIN;
    const uint64_t maxUint64 = UINT64_MAX;
    // XEL_CLSF_TEST_NO_PROPS leaves out every property, the error one included.
    if ((GetFlags() & XEL_CLSF_TEST_NO_PROPS) == 0) {
        // Each property's bytes as data and length: "string value" is 12 characters, so its length
        // of 13 includes the terminating NUL, and arrays give their size in bytes, 3 × 4 = 12 for
        // int32s.
        struct Value {
            const void* data;
            uint64_t length;
        } const values[kTestCount - 1] = {
            {"string value", 13},
            {v.binary, 4},
            {&yes, 1},
            {&minInt32, 4},
            {&maxUint32, 4},
            {&minInt64, 8},
            {&maxUint64, 8},
            {&v.now, 8},
            {&v.now, 8},
            {v.strings.m_data.p, v.strings.m_nSize},
            {v.binaries.m_data.p, v.binaries.m_nSize},
            {v.bools, sizeof(v.bools)},
            {v.int32s, sizeof(v.int32s)},
            {v.uint32s, sizeof(v.uint32s)},
            {v.int64s, sizeof(v.int64s)},
            {v.uint64s, sizeof(v.uint64s)},
            {v.times, sizeof(v.times)},
            {v.times, sizeof(v.times)},
        };
        // A negative position means the property is not wanted and is skipped.
        for (int32_t i = 0; i < kTestCount - 1; ++i) {
            if (propertyPositions[i] >= 0) report->SetProperty(propertyPositions[i], values[i].data, values[i].length);
        }
        if (propertyPositions[kErrorIndex] >= 0) report->SetPropertyError(propertyPositions[kErrorIndex], 1, 5, "p-err");
    }
    // XEL_CLSF_TEST_NO_ROW leaves out the one row and its error cell.
    if ((GetFlags() & XEL_CLSF_TEST_NO_ROW) == 0) {
        // The 18 value columns follow in definition order; each array column takes two arguments,
        // its data and its length in bytes.
        const int32_t row = StoreRowValues(
            columnPositions, -1, 0, kTestCount - 1, "string value", static_cast<const void*>(v.binary), int64_t{4}, 1,
            INT32_MIN, static_cast<int>(UINT32_MAX), INT64_MIN, static_cast<int64_t>(UINT64_MAX), v.now, v.now,
            static_cast<const void*>(v.strings.m_data.p), static_cast<int64_t>(v.strings.m_nSize),
            static_cast<const void*>(v.binaries.m_data.p), static_cast<int64_t>(v.binaries.m_nSize),
            static_cast<const void*>(v.bools), static_cast<int64_t>(sizeof(v.bools)), static_cast<const void*>(v.int32s),
            static_cast<int64_t>(sizeof(v.int32s)), static_cast<const void*>(v.uint32s),
            static_cast<int64_t>(sizeof(v.uint32s)), static_cast<const void*>(v.int64s),
            static_cast<int64_t>(sizeof(v.int64s)), static_cast<const void*>(v.uint64s),
            static_cast<int64_t>(sizeof(v.uint64s)), static_cast<const void*>(v.times),
            static_cast<int64_t>(sizeof(v.times)), static_cast<const void*>(v.times), static_cast<int64_t>(sizeof(v.times)));
        // The last column, index 18, gets its error once the row is stored.
        SetCellsError(row, columnPositions, kErrorIndex, 1, 1, 9, "d-err");
    }
    return false;
}
