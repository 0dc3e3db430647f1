// SqflitePlugin: the SQLite plug-in's channel as its macOS implementation
// serves it: databases opened by path and named by id, statements with
// bound arguments, transactions that hold back the calls made outside them
// until they end, paged queries, batches, and the package's error codes.
// The SQL runs on the background queue, one call at a time in the order
// the calls came; answers come on the main queue. Main queue only.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/once_callback.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "platform/sql_database.h"
#include "plugins/method_table.h"

namespace zen {

class BackgroundQueue;
class MainQueue;

inline constexpr char kSqfliteChannel[] = "com.tekartik.sqflite";
// The code of every failure of SQLite or of a database's id, as the package
// names it; the message says which.
inline constexpr char kSqliteErrorCode[] = "sqlite_error";

class SqflitePlugin final : public std::enable_shared_from_this<SqflitePlugin> {
 public:
  struct Setup {
    std::string databasesPath;    // where relative paths are
    std::string platformVersion;  // "Linux <distribution>"
  };

  static void registerWithRegistrar(engine::PluginRegistrar& registrar,
                                    SqlDatabases& databases,
                                    MainQueue& mainQueue,
                                    BackgroundQueue& backgroundQueue,
                                    Setup setup);

  SqflitePlugin(SqlDatabases& databases, MainQueue& mainQueue,
                BackgroundQueue& backgroundQueue, Setup setup);

  void handle(const engine::MethodCall& call, engine::MethodResultPtr result);

 private:
  struct Cursor {
    SqlRows rows;
    size_t next = 0;
    size_t pageSize = 0;
  };
  struct Database;
  // One call on a database, waiting for its turn.
  struct Pending {
    int database = 0;
    // The transaction it belongs to: none when the call named none; -1
    // runs whatever transaction is open.
    std::optional<int64_t> transaction;
    // Runs the call on its database; `finished` lets the next one run.
    OnceCallback<void(Database&, engine::MethodResultPtr result,
                      OnceClosure finished)>
        run;
    engine::MethodResultPtr result;
  };
  struct Database {
    std::string path;
    bool singleInstance = false;
    std::shared_ptr<SqlConnection> connection;
    std::optional<int64_t> transaction;
    std::deque<Pending> heldBack;  // calls outside the open transaction
    std::map<int64_t, Cursor> cursors;
  };

  // A call that names no database, and one on an open database (its
  // `id`), each under its method name.
  using PluginMethod = MethodEntry<void (SqflitePlugin::*)(
      const std::string& method, const engine::EncodableMap& arguments,
      engine::MethodResultPtr result)>;
  using DatabaseMethod = MethodEntry<void (SqflitePlugin::*)(
      const std::string& method, const engine::EncodableMap& arguments,
      Pending pending)>;
  void answerPlatformVersion(const std::string& method,
                             const engine::EncodableMap& arguments,
                             engine::MethodResultPtr result);
  void answerDatabasesPath(const std::string& method,
                           const engine::EncodableMap& arguments,
                           engine::MethodResultPtr result);
  void answerNothing(const std::string& method,
                     const engine::EncodableMap& arguments,
                     engine::MethodResultPtr result);
  void answerDebug(const std::string& method,
                   const engine::EncodableMap& arguments,
                   engine::MethodResultPtr result);
  void openDatabase(const std::string& method,
                    const engine::EncodableMap& arguments,
                    engine::MethodResultPtr result);
  void databaseExists(const std::string& method,
                      const engine::EncodableMap& arguments,
                      engine::MethodResultPtr result);
  void deleteDatabase(const std::string& method,
                      const engine::EncodableMap& arguments,
                      engine::MethodResultPtr result);
  void closeDatabase(const std::string& method,
                     const engine::EncodableMap& arguments, Pending pending);
  // execute, insert, update and query.
  void runStatementCall(const std::string& method,
                        const engine::EncodableMap& arguments, Pending pending);
  void nextCursorPage(const std::string& method,
                      const engine::EncodableMap& arguments, Pending pending);
  void runBatch(const std::string& method,
                const engine::EncodableMap& arguments, Pending pending);

  void open(const engine::EncodableMap& arguments,
            engine::MethodResultPtr result);
  // Closes a database; the calls its transaction held back are answered
  // as calls on a closed database. The next database.
  std::map<int, Database>::iterator forget(
      std::map<int, Database>::iterator database);
  void enqueue(Pending pending);
  void runNext();
  // Runs `job` on the background queue, then `done` with its outcome on the
  // main queue.
  template <typename Outcome>
  void inBackground(std::shared_ptr<SqlConnection> connection,
                    OnceCallback<Outcome(SqlConnection&)> job,
                    OnceCallback<void(Outcome)> done);
  std::string resolve(const std::string& path) const;

  SqlDatabases& databases_;
  MainQueue& mainQueue_;
  BackgroundQueue& backgroundQueue_;
  const Setup setup_;
  std::map<int, Database> open_;
  int lastDatabase_ = 0;
  int64_t lastTransaction_ = 0;
  int64_t lastCursor_ = 0;
  std::deque<Pending> waiting_;
  bool running_ = false;
};

}  // namespace zen
