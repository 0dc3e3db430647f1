// FileCrashReports: the reports CrashHandler left in its folder, read back
// on a later start. Main queue only.
#pragma once

#include <string>

#include "platform/crash_reports.h"

namespace zen {

class FileCrashReports final : public CrashReports {
 public:
  // The folder CrashHandler::install() was given.
  explicit FileCrashReports(std::string folder);

  std::vector<Report> pending() const override;
  void remove(const std::string& id) override;
  bool keep(const std::string& text) override;
  void crashNow() override;

 private:
  const std::string folder_;
  unsigned kept_ = 0;
};

}  // namespace zen
