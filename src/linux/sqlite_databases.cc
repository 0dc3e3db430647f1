#include "linux/sqlite_databases.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

namespace zen {
namespace {

namespace fs = std::filesystem;

SqlError errorOf(sqlite3* db) {
  return {sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

class SqliteConnection final : public SqlConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override { sqlite3_close_v2(db_); }
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  std::variant<SqlRows, SqlError> run(
      const std::string& sql, const std::vector<SqlValue>& arguments) override {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1),
                           &statement, nullptr) != SQLITE_OK) {
      return errorOf(db_);
    }
    // An empty statement (only a comment, say) prepares to nothing.
    if (!statement) return SqlRows{};
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(
        statement, sqlite3_finalize);
    if (static_cast<int>(arguments.size()) !=
        sqlite3_bind_parameter_count(statement)) {
      return SqlError{
          SQLITE_RANGE,
          "bind or column index out of range: " +
              std::to_string(arguments.size()) + " arguments for " +
              std::to_string(sqlite3_bind_parameter_count(statement)) +
              " parameters"};
    }
    for (size_t i = 0; i < arguments.size(); ++i) {
      if (bind(statement, static_cast<int>(i + 1), arguments[i]) != SQLITE_OK) {
        return errorOf(db_);
      }
    }
    SqlRows result;
    const int columns = sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
      result.columns.emplace_back(sqlite3_column_name(statement, c));
    }
    for (;;) {
      const int step = sqlite3_step(statement);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) return errorOf(db_);
      std::vector<SqlValue>& row = result.rows.emplace_back();
      row.reserve(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) row.push_back(column(statement, c));
    }
    return result;
  }

  int64_t lastInsertRowId() const override {
    return sqlite3_last_insert_rowid(db_);
  }
  int64_t changes() const override { return sqlite3_changes64(db_); }

 private:
  static int bind(sqlite3_stmt* statement, int index, const SqlValue& value) {
    return std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(statement, index);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(statement, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(statement, index, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return sqlite3_bind_text64(statement, index, v.data(), v.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(statement, index, v.data(), v.size(),
                                       SQLITE_TRANSIENT);
          }
        },
        value);
  }

  static SqlValue column(sqlite3_stmt* statement, int c) {
    switch (sqlite3_column_type(statement, c)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(statement, c));
      case SQLITE_FLOAT:
        return sqlite3_column_double(statement, c);
      case SQLITE_BLOB: {
        const auto* bytes =
            static_cast<const uint8_t*>(sqlite3_column_blob(statement, c));
        return std::vector<uint8_t>(bytes,
                                    bytes + sqlite3_column_bytes(statement, c));
      }
      case SQLITE_NULL:
        return std::monostate{};
      default: {
        const auto* text = sqlite3_column_text(statement, c);
        return std::string(
            reinterpret_cast<const char*>(text),
            static_cast<size_t>(sqlite3_column_bytes(statement, c)));
      }
    }
  }

  sqlite3* db_;
};

}  // namespace

std::variant<std::unique_ptr<SqlConnection>, SqlError> SqliteDatabases::open(
    const std::string& path, bool readOnly) {
  if (!readOnly && path != kInMemory) {
    const fs::path folder = fs::path(path).parent_path();
    std::error_code error;
    if (!folder.empty() && !fs::exists(folder, error)) {
      fs::create_directories(folder, error);
      fs::permissions(folder, fs::perms::owner_all, error);
    }
  }
  sqlite3* db = nullptr;
  const int flags = (readOnly ? SQLITE_OPEN_READONLY
                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    SqlError error = db ? errorOf(db) : SqlError{SQLITE_NOMEM, "out of memory"};
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<SqlConnection>(new SqliteConnection(db));
}

bool SqliteDatabases::exists(const std::string& path) const {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

void SqliteDatabases::remove(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    ::unlink((path + suffix).c_str());
  }
}

}  // namespace zen
