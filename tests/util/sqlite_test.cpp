// Statements kept prepared on a connection: every use starts clean, a nested use of the same text
// does not disturb the outer one, and a finished use holds no lock on the file.
#include <gtest/gtest.h>

#include "support/test_env.hpp"
#include "util/sqlite.hpp"

using util::sqlite::Connection;

namespace {

Connection open_db(const std::string& name) {
    auto c = Connection::open((testing_rig::home() / name).string());
    EXPECT_TRUE(c.ok());
    return std::move(*c);
}

}  // namespace

TEST(SqliteCachedStatement, EachUseStartsWithNoBindingsAndNoPendingRows) {
    Connection c = open_db("kept.sqlite3");
    ASSERT_TRUE(c.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a'), ('b');").ok());
    const char* sql = "SELECT ?1, (SELECT COUNT(*) FROM t)";
    {
        auto s = c.prepare_cached(sql);
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE((*s)->bind_text(1, "bound").ok());
        ASSERT_TRUE(*(*s)->step());
        EXPECT_EQ((*s)->column_text(0), "bound");
    }
    auto again = c.prepare_cached(sql);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(*(*again)->step());
    EXPECT_EQ((*again)->column_text(0), std::nullopt);  // the earlier binding is gone
    EXPECT_EQ((*again)->column_int64(1), 2);

    // The same text while the outer use still holds its statement: a separate statement.
    auto inner = c.prepare_cached(sql);
    ASSERT_TRUE(inner.ok());
    ASSERT_TRUE((*inner)->bind_text(1, "inner").ok());
    ASSERT_TRUE(*(*inner)->step());
    EXPECT_EQ((*inner)->column_text(0), "inner");
    EXPECT_EQ((*again)->column_text(0), std::nullopt);

    EXPECT_FALSE(c.prepare_cached("SELECT FROM nowhere").ok());
}

TEST(SqliteCachedStatement, AFinishedUseReleasesItsReadLock) {
    // Rollback journal: a statement left mid-result keeps a shared lock that stops every writer.
    Connection reader = open_db("locks.sqlite3");
    ASSERT_TRUE(reader.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3);").ok());
    {
        auto s = reader.prepare_cached("SELECT v FROM t");
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE(*(*s)->step());  // one row of three: the read is still open here
    }
    Connection writer = open_db("locks.sqlite3");
    ASSERT_TRUE(writer.set_busy_timeout_ms(0).ok());
    EXPECT_TRUE(writer.exec("INSERT INTO t VALUES (4)").ok()) << writer.last_error();

    // Kept statements are finalised with the connection; a moved connection keeps them working.
    Connection moved = std::move(reader);
    auto s = moved.prepare_cached("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(*(*s)->step());
    EXPECT_EQ((*s)->column_int64(0), 4);
}
