// SqlDatabases and SqlConnection: SQLite database files, their statements
// run with bound arguments (a value never becomes part of the SQL). A
// connection is used by one caller at a time, from any thread; the caller
// keeps its calls apart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zen {

// What a column or an argument holds: NULL, INTEGER, REAL, TEXT or BLOB.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string,
                              std::vector<uint8_t>>;

struct SqlError {
  int code = 0;         // SQLite's extended result code
  std::string message;  // SQLite's own text
};

struct SqlRows {
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
};

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs one statement with `arguments` bound to its parameters in order;
  // the rows it yields (none for most statements).
  virtual std::variant<SqlRows, SqlError> run(
      const std::string& sql, const std::vector<SqlValue>& arguments) = 0;
  // Of the last statement run.
  virtual int64_t lastInsertRowId() const = 0;
  virtual int64_t changes() const = 0;
};

class SqlDatabases {
 public:
  // An in-memory database's path.
  static constexpr char kInMemory[] = ":memory:";

  virtual ~SqlDatabases() = default;
  // Opens the database at `path`, creating it (and its folder, owner only)
  // unless `readOnly`.
  virtual std::variant<std::unique_ptr<SqlConnection>, SqlError> open(
      const std::string& path, bool readOnly) = 0;
  virtual bool exists(const std::string& path) const = 0;
  // Deletes the file with its journal, write-ahead log and shared memory.
  virtual void remove(const std::string& path) = 0;
};

}  // namespace zen
