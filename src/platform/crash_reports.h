// CrashReports: what the host's fatal crashes left behind, one report each,
// kept until they are sent or deleted. Main queue only.
#pragma once

#include <string>
#include <vector>

namespace zen {

class CrashReports {
 public:
  struct Report {
    std::string id;  // names it for remove()
    // As written: a crash's holds no secrets; an error the interface
    // recorded holds what it gave (its messages, keys, user id).
    std::string text;
  };
  virtual ~CrashReports() = default;

  // The reports left by earlier runs, oldest first.
  virtual std::vector<Report> pending() const = 0;
  virtual void remove(const std::string& id) = 0;
  // Keeps a report of this run (an error the interface recorded) beside
  // the crashes'. False when it could not be written.
  virtual bool keep(const std::string& text) = 0;
  // Ends the process as a fatal crash would, leaving a report: the
  // interface's forced crash, which checks that reports arrive. Returns
  // only where no process can end (a test's stand-in).
  virtual void crashNow() = 0;
};

}  // namespace zen
