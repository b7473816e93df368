// The scan job's detections kept in the database: rows by their index, whole
// paths of any bytes, read back, updated and emptied.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "daemon/core/db_access.h"
#include "daemon/core/tests/db_test_util.h"

namespace {

using q8test::RawDb;

class ScanResultDbTest : public q8test::DbTest {
protected:
    void SetUp() override { PatchMeridel(); }
};

TEST_F(ScanResultDbTest, RowsByIndexComeBackAsTheyWent) {
    std::vector<stScanResult> rows(3);
    for (size_t i = 0; i < rows.size(); ++i) {
        std::snprintf(rows[i].name, sizeof rows[i].name, "V%zu", i);
        std::snprintf(rows[i].path, sizeof rows[i].path, "/r\xe9/m\xff%zu", i);
        std::snprintf(rows[i].time, sizeof rows[i].time, "2026-01-02 03:04:05");
        rows[i].code = 1;
        rows[i].status = 2;
        rows[i].scan_type = 3;
        rows[i].quarantine_no = static_cast<int64_t>(i) + 40;
    }
    ASSERT_EQ(0, Db().insert_SCAN_RESULTS(100, rows));
    stScanResult out{};
    ASSERT_EQ(0, Db().select_SCAN_RESULT(101, out));
    EXPECT_STREQ("V1", out.name);
    EXPECT_STREQ("/r\xe9/m\xff" "1", out.path);
    EXPECT_EQ(3, out.scan_type);
    EXPECT_EQ(41, out.quarantine_no);
    EXPECT_STREQ("2026-01-02 03:04:05", out.time);
    EXPECT_EQ(-1, Db().select_SCAN_RESULT(99, out));
    ASSERT_EQ(0, Db().update_SCAN_RESULT(102, 5, 3));
    ASSERT_EQ(0, Db().select_SCAN_RESULT(102, out));
    EXPECT_EQ(5, out.code);
    EXPECT_EQ(3, out.status);
    ASSERT_EQ(0, Db().delete_SCAN_RESULTS());
    EXPECT_EQ("0", RawDb(m_path).One("SELECT COUNT(*) FROM scan_result"));
}

}  // namespace
