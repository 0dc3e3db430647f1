// CpuHogs: processes that do nothing but burn CPU beside a test that must
// hold under load. Exactly these processes are ended when they go, and with
// the test process should it die. Test thread only.
#pragma once

#include <sys/types.h>

#include <vector>

namespace zen::testing {

class CpuHogs {
 public:
  // `perCore` hogs for each core this process may run on.
  explicit CpuHogs(unsigned perCore);
  ~CpuHogs();
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

  size_t count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace zen::testing
