// The SQLite plug-in's channel as the package's macOS implementation
// answers it, on real SQLite files in a folder of the test's own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "linux/sqlite_databases.h"
#include "plugins/sqflite_plugin.h"
#include "testing/fake_platform.h"
#include "testing/interface_client.h"

namespace zen {
namespace {

namespace fs = std::filesystem;
using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodError;
using engine::MethodReply;
using ::testing::HasSubstr;

const MethodReply kNull = EncodableValue();

class SqfliteTest : public ::testing::Test {
 protected:
  SqfliteTest() {
    char pattern[] = "/tmp/zen-sqlite-XXXXXX";
    folder_ = mkdtemp(pattern);
    SqflitePlugin::registerWithRegistrar(
        registry_.registrarForPlugin("SqlitePlugin"), databases_,
        fakes_.mainQueue, fakes_.backgroundQueue,
        {(folder_ / "databases").string(), "Linux Debian GNU/Linux 12"});
  }
  ~SqfliteTest() override { fs::remove_all(folder_); }

  // Sends the call; its answer, once the queues have run dry, in `*answer`.
  std::shared_ptr<std::optional<MethodReply>> send(const std::string& method,
                                                   EncodableMap arguments) {
    auto answer = std::make_shared<std::optional<MethodReply>>();
    client_.call(kSqfliteChannel, method, std::move(arguments), answer.get());
    return answer;
  }
  MethodReply call(const std::string& method, EncodableMap arguments = {}) {
    auto answer = send(method, std::move(arguments));
    fakes_.mainQueue.runUntilIdle();
    EXPECT_TRUE(answer->has_value()) << method;
    return answer->value_or(engine::NotImplemented{});
  }
  // Opens `path` (relative: in the databases folder); its id.
  int64_t open(const std::string& path, EncodableMap more = {}) {
    more.set("path", path);
    const MethodReply reply = call("openDatabase", more);
    const auto* value = std::get_if<EncodableValue>(&reply);
    const auto* map = value ? value->getIf<EncodableMap>() : nullptr;
    const EncodableValue* id = map ? map->find("id") : nullptr;
    EXPECT_TRUE(id && id->getIf<int32_t>()) << path;
    return id && id->getIf<int32_t>() ? *id->getIf<int32_t>() : -1;
  }
  MethodReply sql(int64_t db, const char* method, const std::string& text,
                  EncodableList arguments = {}, EncodableMap more = {}) {
    more.set("id", db);
    more.set("sql", text);
    if (!arguments.empty()) more.set("arguments", std::move(arguments));
    return call(method, more);
  }
  static std::string errorText(const MethodReply& reply) {
    const auto* error = std::get_if<MethodError>(&reply);
    return error ? error->code + ": " + error->message.value_or("")
                 : "no error";
  }

  fs::path folder_;
  testing::TestPlatform fakes_;
  SqliteDatabases databases_;
  engine::EngineMessenger messenger_{fakes_.mainQueue};
  engine::EnginePluginRegistry registry_{messenger_};
  testing::InterfaceClient client_{messenger_};
};

// Values of every SQLite type go in bound, never spliced into the SQL, and
// come back typed as the package reads them.
TEST_F(SqfliteTest, StatementsRunWithBoundArguments) {
  const int64_t db = open("app.db");
  EXPECT_TRUE(fs::exists(folder_ / "databases/app.db"));
  EXPECT_EQ(sql(db, "execute",
                "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, "
                "ratio REAL, data BLOB, note TEXT)"),
            kNull);
  const std::string hostile = "x'); DROP TABLE t; --";
  EXPECT_EQ(sql(db, "insert",
                "INSERT INTO t (name, ratio, data, note) VALUES (?, ?, ?, ?)",
                {hostile, 0.5, std::vector<uint8_t>{1, 2}, EncodableValue()}),
            MethodReply(EncodableValue(int64_t{1})));
  EXPECT_EQ(sql(db, "insert", "INSERT INTO t (name, data) VALUES (?, ?)",
                {"b", EncodableList{int32_t{255}, int32_t{0}}}),
            MethodReply(EncodableValue(int64_t{2})));
  // Nothing inserted: null, which the package reads as 0.
  EXPECT_EQ(
      sql(db, "insert", "INSERT OR IGNORE INTO t (name) VALUES (?)", {"b"}),
      kNull);
  EXPECT_EQ(
      sql(db, "update", "UPDATE t SET ratio = ? WHERE ratio IS NULL", {2.0}),
      MethodReply(EncodableValue(int64_t{1})));

  const EncodableMap expected{
      {"columns", EncodableList{"id", "name", "ratio", "data", "note"}},
      {"rows",
       EncodableList{
           EncodableList{int64_t{1}, hostile, 0.5, std::vector<uint8_t>{1, 2},
                         EncodableValue()},
           EncodableList{int64_t{2}, "b", 2.0, std::vector<uint8_t>{255, 0},
                         EncodableValue()}}}};
  EXPECT_EQ(sql(db, "query", "SELECT * FROM t ORDER BY id"),
            MethodReply(EncodableValue(expected)));
  EXPECT_EQ(sql(db, "query", "SELECT * FROM t WHERE name = ?", {"none"}),
            MethodReply(EncodableValue(EncodableMap{})));
  EXPECT_EQ(sql(db, "update", "DELETE FROM t WHERE name = ?", {"b"}),
            MethodReply(EncodableValue(int64_t{1})));
}

// A text that would change the statement were it spliced into the SQL:
// quotes, a semicolon, a statement after it and a comment marker.
const std::string kSpliceable = "x' OR 1=1; DROP TABLE t; -- \"q\"";

struct BoundCase {
  const char* name;
  const char* method;
  EncodableMap arguments;  // besides the database's id
  MethodReply answer;
  EncodableList rowsAfter;  // the whole table, by id
};

// In every kind of statement that argument is one value: it matches, writes
// and changes only what it names, and the rest of the table is as it was.
TEST_F(SqfliteTest, ATextArgumentIsOneValueInEveryKindOfStatement) {
  const EncodableList a{int64_t{1}, "a", EncodableValue()};
  const EncodableList x{int64_t{2}, kSpliceable, EncodableValue()};
  auto statement = [](const char* method, const char* text,
                      EncodableList arguments) {
    return EncodableMap{
        {"method", method}, {"sql", text}, {"arguments", arguments}};
  };
  auto idsAnswer = [](std::initializer_list<int64_t> ids) {
    EncodableList rows;
    for (int64_t id : ids) rows.emplace_back(EncodableList{id});
    return EncodableMap{{"columns", EncodableList{"id"}}, {"rows", rows}};
  };
  const BoundCase cases[] = {
      {"query",
       "query",
       {{"sql", "SELECT id FROM t WHERE name = ?"},
        {"arguments", EncodableList{kSpliceable}}},
       MethodReply(EncodableValue(idsAnswer({2}))),
       {a, x}},
      {"execute",
       "execute",
       {{"sql", "DELETE FROM t WHERE name = ?"},
        {"arguments", EncodableList{kSpliceable}}},
       kNull,
       {EncodableValue(a)}},
      {"update",
       "update",
       {{"sql", "UPDATE t SET note = ? WHERE name = ?"},
        {"arguments", EncodableList{kSpliceable, kSpliceable}}},
       MethodReply(EncodableValue(int64_t{1})),
       {a, EncodableList{int64_t{2}, kSpliceable, kSpliceable}}},
      {"insert",
       "insert",
       {{"sql", "INSERT INTO t (name, note) VALUES (?, ?)"},
        {"arguments", EncodableList{kSpliceable, "new"}}},
       MethodReply(EncodableValue(int64_t{3})),
       {a, x, EncodableList{int64_t{3}, kSpliceable, "new"}}},
      {"batch",
       "batch",
       {{"operations",
         EncodableList{
             statement("insert", "INSERT INTO t (name) VALUES (?)",
                       {kSpliceable}),
             statement("query", "SELECT id FROM t WHERE name = ?",
                       {kSpliceable}),
             statement("update", "UPDATE t SET note = ? WHERE id = 3",
                       {kSpliceable}),
             statement("execute", "DELETE FROM t WHERE name = ? AND id = 2",
                       {kSpliceable}),
         }}},
       MethodReply(EncodableValue(EncodableList{
           EncodableMap{{"result", int64_t{3}}},
           EncodableMap{{"result", idsAnswer({2, 3})}},
           EncodableMap{{"result", int64_t{1}}},
           EncodableMap{{"result", EncodableValue()}},
       })),
       {a, EncodableList{int64_t{3}, kSpliceable, kSpliceable}}},
  };
  // The same text written as an SQL literal: no argument to bind.
  std::string literal;
  for (char ch : kSpliceable) {
    literal += ch == '\'' ? "''" : std::string(1, ch);
  }
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t db = open(SqlDatabases::kInMemory);
    ASSERT_EQ(sql(db, "execute",
                  "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, "
                  "note TEXT)"),
              kNull);
    ASSERT_EQ(sql(db, "execute",
                  "INSERT INTO t (name) VALUES ('a'), ('" + literal + "')"),
              kNull);
    EncodableMap arguments = c.arguments;
    arguments.set("id", db);
    EXPECT_EQ(call(c.method, arguments), c.answer);
    EXPECT_EQ(sql(db, "query", "SELECT * FROM t ORDER BY id"),
              MethodReply(EncodableValue(
                  EncodableMap{{"columns", EncodableList{"id", "name", "note"}},
                               {"rows", c.rowsAfter}})));
  }
}

TEST_F(SqfliteTest, FailuresCarryThePackagesCodesAndTexts) {
  const int64_t db = open("errors.db");
  sql(db, "execute",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  const MethodReply syntax = sql(db, "execute", "CREATE TABLE (", {});
  EXPECT_THAT(errorText(syntax), HasSubstr("sqlite_error: "));
  EXPECT_THAT(errorText(syntax), HasSubstr("syntax error (code 1)"));
  EXPECT_EQ(std::get<MethodError>(syntax).details,
            EncodableValue(EncodableMap{{"sql", "CREATE TABLE ("},
                                        {"arguments", EncodableValue()}}));

  const struct {
    const char* name;
    MethodReply reply;
    const char* text;
  } cases[] = {
      {"a unique key twice",
       (sql(db, "insert", "INSERT INTO t VALUES (?, ?)", {int32_t{1}, "a"}),
        sql(db, "insert", "INSERT INTO t VALUES (?, ?)", {int32_t{1}, "b"})),
       "sqlite_error: UNIQUE constraint failed: t.id (code 1555)"},
      {"a NOT NULL column left empty",
       sql(db, "insert", "INSERT INTO t VALUES (?, ?)",
           {int32_t{2}, EncodableValue()}),
       "NOT NULL constraint failed: t.v (code 1299)"},
      {"no such table", sql(db, "query", "SELECT * FROM missing"),
       "no such table: missing"},
      {"too few arguments", sql(db, "query", "SELECT ?, ?", {int32_t{1}}),
       "1 arguments for 2 parameters (code 25)"},
      {"an argument of no SQLite type",
       sql(db, "query", "SELECT ?", {EncodableMap{{"a", 1}}}),
       "sqlite_error: argument 0 is of no SQLite type"},
      {"an unknown database", sql(99, "query", "SELECT 1"),
       "sqlite_error: database_closed"},
      {"a read-only database that is not there",
       call("openDatabase",
            {{"path", (folder_ / "none.db").string()}, {"readOnly", true}}),
       "sqlite_error: open_failed "},
      {"a batch of an unknown method",
       call("batch",
            {{"id", db},
             {"operations", EncodableList{EncodableMap{{"method", "vacuum"},
                                                       {"sql", "VACUUM"}}}}}),
       "bad_param: Batch method 'vacuum' not supported"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(errorText(c.reply), HasSubstr(c.text)) << c.name;
  }
}

// Inside a transaction, the calls that name it run; the others wait for
// its end, and then run in the order they came.
TEST_F(SqfliteTest, ATransactionHoldsBackTheCallsOutsideIt) {
  const int64_t db = open("tx.db");
  sql(db, "execute", "CREATE TABLE t (v TEXT)");
  const MethodReply begun =
      sql(db, "execute", "BEGIN IMMEDIATE", {},
          {{"inTransaction", true}, {"transactionId", EncodableValue()}});
  ASSERT_EQ(
      begun,
      MethodReply(EncodableValue(EncodableMap{{"transactionId", int64_t{1}}})));

  auto outside =
      send("insert", {{"id", db}, {"sql", "INSERT INTO t VALUES ('outside')"}});
  auto inside = send("insert", {{"id", db},
                                {"sql", "INSERT INTO t VALUES ('inside')"},
                                {"transactionId", int64_t{1}}});
  fakes_.mainQueue.runUntilIdle();
  EXPECT_FALSE(outside->has_value()) << "held back";
  EXPECT_EQ(*inside, MethodReply(EncodableValue(int64_t{1})));
  EXPECT_EQ(sql(db, "query", "SELECT count(*) AS n FROM t", {},
                {{"transactionId", int64_t{1}}}),
            MethodReply(EncodableValue(EncodableMap{
                {"columns", EncodableList{"n"}},
                {"rows",
                 EncodableList{EncodableValue(EncodableList{int64_t{1}})}}})));

  EXPECT_EQ(sql(db, "execute", "COMMIT", {},
                {{"inTransaction", false}, {"transactionId", int64_t{1}}}),
            kNull);
  EXPECT_EQ(*outside, MethodReply(EncodableValue(int64_t{2})));

  // An end that fails (nothing to roll back) still ends it: nothing waits
  // for ever.
  sql(db, "execute", "BEGIN", {},
      {{"inTransaction", true}, {"transactionId", EncodableValue()}});
  sql(db, "execute", "ROLLBACK", {}, {{"transactionId", int64_t{2}}});
  EXPECT_THAT(
      errorText(sql(db, "execute", "ROLLBACK", {},
                    {{"inTransaction", false}, {"transactionId", int64_t{2}}})),
      HasSubstr("no transaction is active"));
  EXPECT_EQ(sql(db, "query", "SELECT count(*) AS n FROM t"),
            MethodReply(EncodableValue(EncodableMap{
                {"columns", EncodableList{"n"}},
                {"rows",
                 EncodableList{EncodableValue(EncodableList{int64_t{2}})}}})));
}

TEST_F(SqfliteTest, LongQueriesComeInPages) {
  const int64_t db = open(SqlDatabases::kInMemory);
  sql(db, "execute", "CREATE TABLE t (v INTEGER)");
  for (int i = 1; i <= 5; ++i) {
    sql(db, "insert", "INSERT INTO t VALUES (?)", {int32_t{i}});
  }
  auto page = [](std::initializer_list<int64_t> values,
                 std::optional<int64_t> cursor) {
    EncodableList rows;
    for (int64_t v : values) rows.emplace_back(EncodableList{v});
    EncodableMap map{{"columns", EncodableList{"v"}}, {"rows", rows}};
    if (cursor) map.set("cursorId", *cursor);
    return MethodReply(EncodableValue(map));
  };
  EXPECT_EQ(sql(db, "query", "SELECT v FROM t ORDER BY v", {},
                {{"cursorPageSize", int32_t{2}}}),
            page({1, 2}, 1));
  const EncodableMap next{{"id", db}, {"cursorId", int64_t{1}}};
  EXPECT_EQ(call("queryCursorNext", next), page({3, 4}, 1));
  EXPECT_EQ(call("queryCursorNext", next), page({5}, std::nullopt));
  EXPECT_EQ(errorText(call("queryCursorNext", next)),
            "sqlite_error: Cursor not found");

  sql(db, "query", "SELECT v FROM t", {}, {{"cursorPageSize", int32_t{4}}});
  EXPECT_EQ(call("queryCursorNext",
                 {{"id", db}, {"cursorId", int64_t{2}}, {"cancel", true}}),
            kNull);
  EXPECT_EQ(errorText(call("queryCursorNext",
                           {{"id", db}, {"cursorId", int64_t{2}}})),
            "sqlite_error: Cursor not found");
}

TEST_F(SqfliteTest, BatchesAnswerEachOperation) {
  const int64_t db = open("batch.db");
  sql(db, "execute", "CREATE TABLE t (id INTEGER PRIMARY KEY)");
  auto operation = [](const char* method, const char* text) {
    return EncodableValue(EncodableMap{{"method", method}, {"sql", text}});
  };
  const EncodableList operations{
      operation("insert", "INSERT INTO t VALUES (7)"),
      operation("insert", "INSERT INTO t VALUES (7)"),
      operation("update", "UPDATE t SET id = 8"),
      operation("query", "SELECT id FROM t"),
  };
  const MethodReply together =
      call("batch",
           {{"id", db}, {"operations", operations}, {"continueOnError", true}});
  const auto* list = std::get<EncodableValue>(together).getIf<EncodableList>();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0], EncodableValue(EncodableMap{{"result", int64_t{7}}}));
  const auto* failed = (*list)[1].getIf<EncodableMap>()->find("error");
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed->getIf<EncodableMap>()->find("code"),
            EncodableValue(kSqliteErrorCode));
  EXPECT_EQ((*list)[2], EncodableValue(EncodableMap{{"result", int64_t{1}}}));
  EXPECT_EQ((*list)[3],
            EncodableValue(EncodableMap{
                {"result",
                 EncodableMap{{"columns", EncodableList{"id"}},
                              {"rows", EncodableList{EncodableValue(
                                           EncodableList{int64_t{8}})}}}}}));

  EXPECT_THAT(
      errorText(call("batch", {{"id", db}, {"operations", operations}})),
      HasSubstr("UNIQUE constraint failed"));
  EXPECT_EQ(call("batch", {{"id", db},
                           {"operations", EncodableList{operation(
                                              "execute", "DELETE FROM t")}},
                           {"noResult", true}}),
            kNull);
}

TEST_F(SqfliteTest, SingleInstancesAreSharedAndDeletedWhole) {
  const std::string path = (folder_ / "shared.db").string();
  const int64_t first = open(path, {{"singleInstance", true}});
  sql(first, "execute", "CREATE TABLE t (v)");
  EXPECT_EQ(call("openDatabase", {{"path", path}, {"singleInstance", true}}),
            MethodReply(EncodableValue(
                EncodableMap{{"id", int32_t(first)}, {"recovered", true}})));
  EXPECT_NE(open(path), first)
      << "not a single instance: a connection of its own";
  EXPECT_NE(open(SqlDatabases::kInMemory, {{"singleInstance", true}}),
            open(SqlDatabases::kInMemory, {{"singleInstance", true}}));

  EXPECT_EQ(call("databaseExists", {{"path", path}}),
            MethodReply(EncodableValue(true)));
  // A call its open transaction holds back is answered when it goes.
  sql(first, "execute", "BEGIN", {},
      {{"inTransaction", true}, {"transactionId", EncodableValue()}});
  auto held = send("query", {{"id", first}, {"sql", "SELECT 1"}});
  fakes_.mainQueue.runUntilIdle();
  EXPECT_FALSE(held->has_value());
  EXPECT_EQ(call("deleteDatabase", {{"path", path}}), kNull);
  EXPECT_EQ(errorText(held->value_or(kNull)), "sqlite_error: database_closed");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(call("databaseExists", {{"path", path}}),
            MethodReply(EncodableValue(false)));
  EXPECT_EQ(errorText(sql(first, "query", "SELECT 1")),
            "sqlite_error: database_closed");

  // Closing ends a transaction left open; the calls it held back are
  // answered as calls on a closed database.
  const int64_t other = open("other.db");
  sql(other, "execute", "BEGIN", {},
      {{"inTransaction", true}, {"transactionId", EncodableValue()}});
  auto waiting = send("query", {{"id", other}, {"sql", "SELECT 1"}});
  EXPECT_EQ(call("closeDatabase", {{"id", other}}), kNull);
  EXPECT_EQ(errorText(waiting->value_or(kNull)),
            "sqlite_error: database_closed");
  EXPECT_EQ(errorText(sql(other, "query", "SELECT 1")),
            "sqlite_error: database_closed");
}

TEST_F(SqfliteTest, TheHostsOwnAnswers) {
  EXPECT_EQ(call("getPlatformVersion"),
            MethodReply(EncodableValue("Linux Debian GNU/Linux 12")));
  EXPECT_EQ(call("getDatabasesPath"),
            MethodReply(EncodableValue((folder_ / "databases").string())));
  EXPECT_EQ(call("options", {{"logLevel", int32_t{1}}}), kNull);
  const int64_t db = open("debug.db", {{"singleInstance", true}});
  EXPECT_EQ(call("debug", {{"cmd", "get"}}),
            MethodReply(EncodableValue(EncodableMap{
                {"databases",
                 EncodableMap{
                     {std::to_string(db),
                      EncodableMap{
                          {"path", (folder_ / "databases/debug.db").string()},
                          {"singleInstance", true}}}}}})));
  EXPECT_EQ(call("unknown"), MethodReply(engine::NotImplemented{}));
}

}  // namespace
}  // namespace zen
