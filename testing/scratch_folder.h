// ScratchFolder: a fresh folder of a test's own under /tmp, removed with all
// it holds when the object goes. Its name is made by mkdtemp, never from the
// test's name: the same test runs at once in other builds (dev, asan, tsan)
// and other checkouts on one machine, and a shared folder would be one run's
// to empty while another writes in it. Test thread only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zen::testing {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "zen-test") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      throw std::runtime_error("no scratch folder " + pattern);
    }
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zen::testing
