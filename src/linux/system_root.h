// SystemRoot: where the system paths the host touches live. "/" in
// production; the development sandbox and the tests use a folder of their
// own. Plain value type; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zen {

class SystemRoot {
 public:
  explicit SystemRoot(std::string root = "/");

  // `path` moved under the root when it is one of the system paths the
  // host manages (the helper, its bus files, the tunnel preferences);
  // any other path, such as one inside the bundle, is left alone.
  std::string map(std::string_view path) const;
  const std::string& root() const { return root_; }

 private:
  std::string root_;  // without a trailing "/", empty for "/"
};

}  // namespace zen
