#pragma once
// Reads the statistics file through a second connection, as an outside tool would.
#include <gtest/gtest.h>

#include <string>

#include "stats/stat.hpp"
#include "util/sqlite.hpp"

namespace stat_test {

inline util::sqlite::Connection probe(const std::filesystem::path& path = stats::stat_db_path()) {
    std::filesystem::create_directories(path.parent_path());
    auto c = util::sqlite::Connection::open(path.string());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return std::move(*c);
}

// The first column of the first row as text ("NULL" for NULL, "" for no row).
inline std::string scalar(util::sqlite::Connection& c, const std::string& sql) {
    auto s = c.prepare(sql);
    EXPECT_TRUE(s.ok()) << sql << ": " << (s.ok() ? "" : s.error());
    if (!s) return "";
    auto row = s->step();
    if (!row || !*row) return "";
    return s->column_text(0).value_or("NULL");
}

// The shorthands below open the program's connection first, so the schema is there.
inline std::string scalar(const std::string& sql) {
    (void)stats::ensure_stat_store();
    auto c = probe();
    return scalar(c, sql);
}

inline void exec(const std::string& sql) {
    (void)stats::ensure_stat_store();
    auto c = probe();
    auto s = c.exec(sql);
    ASSERT_TRUE(s.ok()) << sql << ": " << (s.ok() ? "" : s.error());
}

}  // namespace stat_test
