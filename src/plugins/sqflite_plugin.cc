#include "plugins/sqflite_plugin.h"

#include <utility>

#include "platform/background_queue.h"
#include "platform/main_queue.h"

namespace zen {
namespace {

using engine::EncodableList;
using engine::EncodableMap;
using engine::EncodableValue;
using engine::MethodError;

using engine::textIn;

std::optional<int64_t> integerAt(const EncodableMap& map, const char* key) {
  const EncodableValue* value = map.find(key);
  return value ? engine::anyInteger(*value) : std::nullopt;
}

bool flagAt(const EncodableMap& map, const char* key) {
  const EncodableValue* value = map.find(key);
  const bool* flag = value ? value->getIf<bool>() : nullptr;
  return flag && *flag;
}

// As the package answers a call on a database that is not open.
void answerClosed(engine::MethodResult& result) {
  result.error(kSqliteErrorCode, "database_closed");
}

// One statement as a call names it.
struct Statement {
  std::string method;  // execute, insert, update or query
  std::string sql;
  EncodableValue arguments;  // as sent, for the error's details
  std::vector<SqlValue> values;
};

// The arguments as SQLite values; the problem with one that is none.
std::optional<std::string> readArguments(const EncodableValue* arguments,
                                         std::vector<SqlValue>& out) {
  if (!arguments || arguments->isNull()) return std::nullopt;
  const auto* list = arguments->getIf<EncodableList>();
  if (!list) return "arguments are not a list";
  for (size_t i = 0; i < list->size(); ++i) {
    const EncodableValue& value = (*list)[i];
    if (value.isNull()) {
      out.emplace_back(std::monostate{});
    } else if (const auto* b = value.getIf<bool>()) {
      out.emplace_back(int64_t{*b ? 1 : 0});
    } else if (const auto* n = value.getIf<int32_t>()) {
      out.emplace_back(int64_t{*n});
    } else if (const auto* n = value.getIf<int64_t>()) {
      out.emplace_back(*n);
    } else if (const auto* d = value.getIf<double>()) {
      out.emplace_back(*d);
    } else if (const auto* s = value.getIf<std::string>()) {
      out.emplace_back(*s);
    } else if (const auto* bytes = value.getIf<std::vector<uint8_t>>()) {
      out.emplace_back(*bytes);
    } else if (const auto* ints = value.getIf<EncodableList>()) {
      // A List<int> of bytes is a blob, as the package sends one.
      std::vector<uint8_t> blob;
      for (const EncodableValue& item : *ints) {
        const auto* byte = item.getIf<int32_t>();
        if (!byte || *byte < 0 || *byte > 255) {
          return "argument " + std::to_string(i) + " is a list of non-bytes";
        }
        blob.push_back(static_cast<uint8_t>(*byte));
      }
      out.emplace_back(std::move(blob));
    } else {
      return "argument " + std::to_string(i) + " is of no SQLite type";
    }
  }
  return std::nullopt;
}

std::optional<std::string> readStatement(const EncodableMap& map,
                                         std::string method, Statement& out) {
  const std::string* sql = textIn(map, "sql");
  if (!sql) return "sql is required";
  out.method = std::move(method);
  out.sql = *sql;
  const EncodableValue* arguments = map.find("arguments");
  if (arguments) out.arguments = *arguments;
  return readArguments(arguments, out.values);
}

MethodError sqlError(const SqlError& error, const Statement& statement) {
  // The package reads the result code back from "(code N)".
  return {
      kSqliteErrorCode,
      error.message + " (code " + std::to_string(error.code) + ")",
      EncodableMap{{"sql", statement.sql}, {"arguments", statement.arguments}}};
}

EncodableValue encodable(const SqlValue& value) {
  return std::visit(
      [](const auto& v) -> EncodableValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return EncodableValue();
        } else {
          return EncodableValue(v);
        }
      },
      value);
}

// Rows from `from`, at most `count`, as the package reads a query's answer.
EncodableMap rowsAnswer(const SqlRows& rows, size_t from, size_t count) {
  EncodableList columns(rows.columns.begin(), rows.columns.end());
  EncodableList list;
  for (size_t r = from; r < rows.rows.size() && r - from < count; ++r) {
    EncodableList row;
    row.reserve(rows.rows[r].size());
    for (const SqlValue& value : rows.rows[r]) row.push_back(encodable(value));
    list.emplace_back(std::move(row));
  }
  return {{"columns", std::move(columns)}, {"rows", std::move(list)}};
}

// A statement run, as its method answers it.
struct Ran {
  std::optional<MethodError> error;
  EncodableValue value;
  SqlRows rows;  // a query's, for paging
};

Ran runStatement(SqlConnection& connection, const Statement& statement) {
  auto outcome = connection.run(statement.sql, statement.values);
  if (auto* error = std::get_if<SqlError>(&outcome)) {
    return {sqlError(*error, statement), {}, {}};
  }
  Ran ran;
  auto& rows = std::get<SqlRows>(outcome);
  if (statement.method == "insert") {
    // No row inserted (OR IGNORE): null, which the package reads as 0.
    if (connection.changes() > 0) ran.value = connection.lastInsertRowId();
  } else if (statement.method == "update") {
    ran.value = connection.changes();
  } else if (statement.method == "query") {
    // No rows: an empty answer, as on a Mac.
    if (!rows.rows.empty()) {
      ran.value = rowsAnswer(rows, 0, rows.rows.size());
    } else {
      ran.value = EncodableMap{};
    }
    ran.rows = std::move(rows);
  }
  return ran;
}

}  // namespace

void SqflitePlugin::registerWithRegistrar(engine::PluginRegistrar& registrar,
                                          SqlDatabases& databases,
                                          MainQueue& mainQueue,
                                          BackgroundQueue& backgroundQueue,
                                          Setup setup) {
  auto plugin = std::make_shared<SqflitePlugin>(
      databases, mainQueue, backgroundQueue, std::move(setup));
  engine::MethodChannel(registrar.messenger(), kSqfliteChannel)
      .setMethodCallHandler([plugin](const engine::MethodCall& call,
                                     engine::MethodResultPtr result) {
        plugin->handle(call, std::move(result));
      });
}

SqflitePlugin::SqflitePlugin(SqlDatabases& databases, MainQueue& mainQueue,
                             BackgroundQueue& backgroundQueue, Setup setup)
    : databases_(databases),
      mainQueue_(mainQueue),
      backgroundQueue_(backgroundQueue),
      setup_(std::move(setup)) {}

std::string SqflitePlugin::resolve(const std::string& path) const {
  if (path.empty() || path.front() == '/' || path == SqlDatabases::kInMemory) {
    return path;
  }
  // Without a databases folder a relative path names nothing (never the
  // root's).
  if (setup_.databasesPath.empty()) return {};
  return setup_.databasesPath + "/" + path;
}

template <typename Outcome>
void SqflitePlugin::inBackground(std::shared_ptr<SqlConnection> connection,
                                 OnceCallback<Outcome(SqlConnection&)> job,
                                 OnceCallback<void(Outcome)> done) {
  backgroundQueue_.post(
      [self = shared_from_this(), connection = std::move(connection),
       job = std::move(job), done = std::move(done)]() mutable {
        Outcome outcome = std::move(job)(*connection);
        // The plug-in's reference goes with the answer, so that its last
        // one is never dropped on a worker thread.
        MainQueue& mainQueue = self->mainQueue_;
        mainQueue.post([self = std::move(self), outcome = std::move(outcome),
                        done = std::move(done)]() mutable {
          std::move(done)(std::move(outcome));
        });
      });
}

void SqflitePlugin::handle(const engine::MethodCall& call,
                           engine::MethodResultPtr result) {
  // The calls that name no database, then those on an open one.
  static constexpr PluginMethod kPluginMethods[] = {
      {"getPlatformVersion", &SqflitePlugin::answerPlatformVersion},
      {"getDatabasesPath", &SqflitePlugin::answerDatabasesPath},
      {"options", &SqflitePlugin::answerNothing},
      {"debugMode", &SqflitePlugin::answerNothing},
      {"debug", &SqflitePlugin::answerDebug},
      {"openDatabase", &SqflitePlugin::openDatabase},
      {"databaseExists", &SqflitePlugin::databaseExists},
      {"deleteDatabase", &SqflitePlugin::deleteDatabase},
  };
  static constexpr DatabaseMethod kDatabaseMethods[] = {
      {"closeDatabase", &SqflitePlugin::closeDatabase},
      {"execute", &SqflitePlugin::runStatementCall},
      {"insert", &SqflitePlugin::runStatementCall},
      {"update", &SqflitePlugin::runStatementCall},
      {"query", &SqflitePlugin::runStatementCall},
      {"queryCursorNext", &SqflitePlugin::nextCursorPage},
      {"batch", &SqflitePlugin::runBatch},
  };
  static const EncodableMap kNone;
  const auto* given = call.arguments.getIf<EncodableMap>();
  const EncodableMap& map = given ? *given : kNone;
  const std::string& method = call.method;

  if (const auto* handler = findMethod(kPluginMethods, method)) {
    return (this->**handler)(method, map, std::move(result));
  }
  const auto* handler = findMethod(kDatabaseMethods, method);
  if (!handler) return result->notImplemented();
  const auto id = integerAt(map, "id");
  if (!id || !open_.contains(static_cast<int>(*id))) {
    return answerClosed(*result);
  }
  Pending pending;
  pending.database = static_cast<int>(*id);
  pending.transaction = integerAt(map, "transactionId");
  pending.result = std::move(result);
  (this->**handler)(method, map, std::move(pending));
}

void SqflitePlugin::answerPlatformVersion(const std::string&,
                                          const EncodableMap&,
                                          engine::MethodResultPtr result) {
  result->success(setup_.platformVersion);
}

void SqflitePlugin::answerDatabasesPath(const std::string&, const EncodableMap&,
                                        engine::MethodResultPtr result) {
  result->success(setup_.databasesPath);
}

void SqflitePlugin::answerNothing(const std::string&, const EncodableMap&,
                                  engine::MethodResultPtr result) {
  result->success();
}

void SqflitePlugin::answerDebug(const std::string&, const EncodableMap&,
                                engine::MethodResultPtr result) {
  EncodableMap databases;
  for (const auto& [id, database] : open_) {
    databases.append(std::to_string(id),
                     EncodableMap{{"path", database.path},
                                  {"singleInstance", database.singleInstance}});
  }
  result->success(EncodableMap{{"databases", std::move(databases)}});
}

void SqflitePlugin::openDatabase(const std::string&, const EncodableMap& map,
                                 engine::MethodResultPtr result) {
  open(map, std::move(result));
}

void SqflitePlugin::databaseExists(const std::string&, const EncodableMap& map,
                                   engine::MethodResultPtr result) {
  const std::string* path = textIn(map, "path");
  if (!path) return result->error(kSqliteErrorCode, "path is required");
  const std::string resolved = resolve(*path);
  if (resolved.empty()) return result->success(false);
  result->success(databases_.exists(resolved));
}

void SqflitePlugin::deleteDatabase(const std::string&, const EncodableMap& map,
                                   engine::MethodResultPtr result) {
  const std::string* path = textIn(map, "path");
  if (!path) return result->error(kSqliteErrorCode, "path is required");
  const std::string resolved = resolve(*path);
  if (resolved.empty()) return result->success();
  // An open single instance of it is closed first, as on a Mac.
  for (auto it = open_.begin(); it != open_.end();) {
    const bool shared =
        it->second.singleInstance && it->second.path == resolved;
    it = shared ? forget(it) : std::next(it);
  }
  databases_.remove(resolved);
  result->success();
}

void SqflitePlugin::closeDatabase(const std::string&, const EncodableMap&,
                                  Pending pending) {
  // After the calls before it, and never held back by a transaction left
  // open: the calls that one held back are answered as the package answers
  // a closed database's.
  const int database = pending.database;
  pending.transaction = -1;
  pending.run = [self = shared_from_this(), database](
                    Database&, engine::MethodResultPtr result,
                    OnceClosure finished) {
    self->forget(self->open_.find(database));
    result->success();
    std::move(finished)();
  };
  enqueue(std::move(pending));
}

void SqflitePlugin::runStatementCall(const std::string& method,
                                     const EncodableMap& map, Pending pending) {
  const int database = pending.database;
  auto self = shared_from_this();
  Statement statement;
  if (auto problem = readStatement(map, method, statement)) {
    return pending.result->error(kSqliteErrorCode, *problem);
  }
  const bool hasTransactionFlag = map.find("inTransaction") != nullptr;
  const bool inTransaction = flagAt(map, "inTransaction");
  const EncodableValue* transactionId = map.find("transactionId");
  const bool asksForTransaction =
      inTransaction && transactionId && transactionId->isNull();
  const auto pageSize = integerAt(map, "cursorPageSize");
  pending.run = [self, database, statement = std::move(statement),
                 hasTransactionFlag, inTransaction, asksForTransaction,
                 pageSize](Database& db, engine::MethodResultPtr result,
                           OnceClosure finished) mutable {
    auto answer = std::make_shared<engine::MethodResultPtr>(std::move(result));
    self->inBackground<Ran>(
        db.connection,
        [statement](SqlConnection& connection) {
          return runStatement(connection, statement);
        },
        [self, database, answer, hasTransactionFlag, inTransaction,
         asksForTransaction, pageSize,
         finished = std::move(finished)](Ran ran) mutable {
          auto found = self->open_.find(database);
          if (found != self->open_.end() && hasTransactionFlag &&
              !inTransaction) {
            // The transaction ended, even where its end failed (nothing
            // is left to roll back): the calls it held back go first.
            Database& db = found->second;
            db.transaction.reset();
            while (!db.heldBack.empty()) {
              self->waiting_.push_front(std::move(db.heldBack.back()));
              db.heldBack.pop_back();
            }
          }
          if (ran.error) {
            (*answer)->error(ran.error->code, ran.error->message,
                             ran.error->details);
          } else if (found == self->open_.end()) {
            (*answer)->success(std::move(ran.value));
          } else {
            Database& db = found->second;
            if (asksForTransaction) {
              db.transaction = ++self->lastTransaction_;
              (*answer)->success(
                  EncodableMap{{"transactionId", *db.transaction}});
            } else if (pageSize && *pageSize > 0 &&
                       ran.rows.rows.size() > static_cast<size_t>(*pageSize)) {
              const int64_t cursor = ++self->lastCursor_;
              EncodableMap page = rowsAnswer(ran.rows, 0, *pageSize);
              page.set("cursorId", cursor);
              db.cursors[cursor] =
                  Cursor{std::move(ran.rows), static_cast<size_t>(*pageSize),
                         static_cast<size_t>(*pageSize)};
              (*answer)->success(std::move(page));
            } else {
              (*answer)->success(std::move(ran.value));
            }
          }
          std::move(finished)();
        });
  };
  enqueue(std::move(pending));
}

void SqflitePlugin::nextCursorPage(const std::string&, const EncodableMap& map,
                                   Pending pending) {
  const auto cursorId = integerAt(map, "cursorId");
  const bool cancel = flagAt(map, "cancel");
  pending.run = [cursorId, cancel](Database& db, engine::MethodResultPtr answer,
                                   OnceClosure finished) {
    auto cursor = cursorId ? db.cursors.find(*cursorId) : db.cursors.end();
    if (cursor == db.cursors.end()) {
      answer->error(kSqliteErrorCode, "Cursor not found");
    } else if (cancel) {
      db.cursors.erase(cursor);
      answer->success();
    } else {
      Cursor& c = cursor->second;
      EncodableMap page = rowsAnswer(c.rows, c.next, c.pageSize);
      c.next += c.pageSize;
      if (c.next < c.rows.rows.size()) {
        page.set("cursorId", cursor->first);
      } else {
        db.cursors.erase(cursor);
      }
      answer->success(std::move(page));
    }
    std::move(finished)();
  };
  enqueue(std::move(pending));
}

void SqflitePlugin::runBatch(const std::string&, const EncodableMap& map,
                             Pending pending) {
  auto self = shared_from_this();
  const EncodableValue* operations = map.find("operations");
  const auto* list = operations ? operations->getIf<EncodableList>() : nullptr;
  if (!list) {
    return pending.result->error(kSqliteErrorCode, "operations are required");
  }
  std::vector<Statement> statements;
  for (const EncodableValue& operation : *list) {
    const auto* op = operation.getIf<EncodableMap>();
    const std::string* name = op ? textIn(*op, "method") : nullptr;
    if (!name || (*name != "execute" && *name != "insert" &&
                  *name != "update" && *name != "query")) {
      return pending.result->error(
          "bad_param", "Batch method '" + (name ? *name : std::string()) +
                           "' not supported");
    }
    Statement& statement = statements.emplace_back();
    if (auto problem = readStatement(*op, *name, statement)) {
      return pending.result->error(kSqliteErrorCode, *problem);
    }
  }
  const bool noResult = flagAt(map, "noResult");
  const bool continueOnError = flagAt(map, "continueOnError");
  pending.run = [self, statements = std::move(statements), noResult,
                 continueOnError](Database& db, engine::MethodResultPtr result,
                                  OnceClosure finished) mutable {
    auto answer = std::make_shared<engine::MethodResultPtr>(std::move(result));
    using Outcome = std::variant<EncodableList, MethodError>;
    self->inBackground<Outcome>(
        db.connection,
        [statements = std::move(statements),
         continueOnError](SqlConnection& connection) -> Outcome {
          EncodableList results;
          for (const Statement& statement : statements) {
            Ran ran = runStatement(connection, statement);
            if (!ran.error) {
              results.emplace_back(EncodableMap{{"result", ran.value}});
            } else if (continueOnError) {
              results.emplace_back(EncodableMap{
                  {"error", EncodableMap{{"code", ran.error->code},
                                         {"message", *ran.error->message},
                                         {"data", ran.error->details}}}});
            } else {
              return *ran.error;
            }
          }
          return results;
        },
        [answer, noResult,
         finished = std::move(finished)](Outcome outcome) mutable {
          if (auto* error = std::get_if<MethodError>(&outcome)) {
            (*answer)->error(error->code, error->message, error->details);
          } else if (noResult) {
            (*answer)->success();
          } else {
            (*answer)->success(std::get<EncodableList>(std::move(outcome)));
          }
          std::move(finished)();
        });
  };
  enqueue(std::move(pending));
}

void SqflitePlugin::open(const EncodableMap& map,
                         engine::MethodResultPtr result) {
  const std::string* given = textIn(map, "path");
  if (!given) return result->error(kSqliteErrorCode, "path is required");
  const std::string path = resolve(*given);
  if (path.empty()) {
    return result->error(kSqliteErrorCode, "open_failed " + *given);
  }
  const bool readOnly = flagAt(map, "readOnly");
  // An in-memory database is never shared.
  const bool singleInstance =
      flagAt(map, "singleInstance") && path != SqlDatabases::kInMemory;
  if (singleInstance) {
    for (const auto& [id, database] : open_) {
      if (database.singleInstance && database.path == path) {
        // The interface opens again what it had open (after a restart of
        // its own): the same database, and whether a transaction is open.
        EncodableMap answer{{"id", id}, {"recovered", true}};
        if (database.transaction) answer.set("recoveredInTransaction", true);
        return result->success(std::move(answer));
      }
    }
  }
  auto opened = databases_.open(path, readOnly);
  if (auto* error = std::get_if<SqlError>(&opened)) {
    return result->error(kSqliteErrorCode, "open_failed " + path,
                         EncodableMap{{"message", error->message}});
  }
  const int id = ++lastDatabase_;
  Database& database = open_[id];
  database.path = path;
  database.singleInstance = singleInstance;
  database.connection = std::shared_ptr<SqlConnection>(
      std::get<std::unique_ptr<SqlConnection>>(std::move(opened)));
  result->success(EncodableMap{{"id", id}});
}

std::map<int, SqflitePlugin::Database>::iterator SqflitePlugin::forget(
    std::map<int, Database>::iterator database) {
  for (Pending& held : database->second.heldBack) {
    answerClosed(*held.result);
  }
  return open_.erase(database);
}

void SqflitePlugin::enqueue(Pending pending) {
  waiting_.push_back(std::move(pending));
  if (!running_) runNext();
}

void SqflitePlugin::runNext() {
  while (!waiting_.empty()) {
    Pending pending = std::move(waiting_.front());
    waiting_.pop_front();
    auto found = open_.find(pending.database);
    if (found == open_.end()) {
      if (pending.result) {
        answerClosed(*pending.result);
      }
      continue;
    }
    Database& database = found->second;
    if (database.transaction && pending.transaction != database.transaction &&
        pending.transaction != -1) {
      database.heldBack.push_back(std::move(pending));
      continue;
    }
    running_ = true;
    std::move(pending.run)(database, std::move(pending.result),
                           [weak = weak_from_this()] {
                             if (auto self = weak.lock()) {
                               self->running_ = false;
                               self->runNext();
                             }
                           });
    return;
  }
  running_ = false;
}

}  // namespace zen
