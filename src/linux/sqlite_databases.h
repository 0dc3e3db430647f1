// SqliteDatabases: the SQLite library's database files. Connections are
// opened in serialized mode, so a connection may move between threads.
// Any thread.
#pragma once

#include "platform/sql_database.h"

namespace zen {

class SqliteDatabases final : public SqlDatabases {
 public:
  std::variant<std::unique_ptr<SqlConnection>, SqlError> open(
      const std::string& path, bool readOnly) override;
  bool exists(const std::string& path) const override;
  void remove(const std::string& path) override;
};

}  // namespace zen
