#pragma once
// Fixtures of the database tests: a CDBAccess on a database file in a private
// temporary folder, and a second, independent connection to look at the file.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/log_file.h"
#include "daemon/core/tests/temp_dir.h"

namespace q8test {

// A plain connection of the test's own, outside CDBAccess.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path;
        }
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~RawDb() { sqlite3_close(m_db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    sqlite3* get() const { return m_db; }

    void Exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (err ? err : "");
        }
        sqlite3_free(err);
    }

    // Every row of a query, each column as text ("NULL" for a NULL), joined by '|'.
    std::vector<std::string> Rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) row += '|';
                const unsigned char* p = sqlite3_column_text(st, i);
                row += p ? reinterpret_cast<const char*>(p) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(st);
        return out;
    }

    std::string One(const std::string& sql) {
        auto rows = Rows(sql);
        return rows.empty() ? std::string("<none>") : rows[0];
    }

    // The whole database as SQL text, in a fixed order.
    std::string Dump(const std::string& exceptTable = "") {
        std::string out;
        for (const auto& row : Rows("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master "
                                    "ORDER BY type, name")) {
            out += row + "\n";
        }
        for (const auto& name : Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
            if (name == exceptTable || name == "sqlite_sequence") continue;
            for (const auto& row : Rows("SELECT * FROM \"" + name + "\"")) out += name + ": " + row + "\n";
        }
        return out;
    }

private:
    sqlite3* m_db = nullptr;
};

// A database folder and a CDBAccess on "<tmp>/db/q8md.db".
class DbTest : public ::testing::Test {
protected:
    DbTest() : m_dbDir(m_tmp / "db"), m_path(m_dbDir + "/q8md.db") {
        ::mkdir(m_dbDir.c_str(), 0700);
        m_pDb = std::make_unique<CDBAccess>(m_path);
    }

    // Patches a fresh database as the Meridel edition.
    void PatchMeridel() {
        PatchSettings settings;
        settings.nProductType = PRODUCT_TYPE_MERIDEL;
        ASSERT_EQ(0, m_pDb->Patch(settings));
    }

    CDBAccess& Db() { return *m_pDb; }

    TempDir m_tmp;
    std::string m_dbDir;
    std::string m_path;
    std::unique_ptr<CDBAccess> m_pDb;
};

// A database test whose daemon logger writes to "<tmp>/log" at level 8, so
// that log texts can be checked.
class DbLogTest : public DbTest {
protected:
    DbLogTest() {
        const std::string conf = m_tmp / "q8mdd.conf";
        WriteFile(conf, "InstallPath=" + m_tmp.path() + "\nLogLevel=8\nLogSize=10\nProductName=Q8_MERIDEL\nEULA=Yes\n");
        CConfig::GetInstance(conf.c_str(), (m_tmp / "install.conf").c_str());
    }
    ~DbLogTest() override {
        m_pDb.reset();
        CLog::DeleteInstance();
        CConfig::DeleteInstance();
    }

    // The decoded text of one category file.
    std::string LogText(const std::string& name) {
        std::string text, err;
        (void)log_decode_records(ReadFile(m_tmp / ("log/" + name)), [&](std::string_view t) { text += t; }, err);
        return text;
    }
};

}  // namespace q8test
