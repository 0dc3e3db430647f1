// ProviderFolder: where a host meets the user's providers: the folder
// "zentrio" in the user's runtime folder, the user's own with mode 0700
// (made when missing; refused, so that nothing is started or sent, when it
// is not private). It connects to a provider's socket there and tells of
// every socket that appears, so that a provider another host started is
// found too. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "linux/fd_watch.h"
#include "linux/secure_files.h"

namespace zen {

class ProviderFolder {
 public:
  using Appeared = std::function<void(const std::string& name)>;

  // `runtimeDir`: the user's runtime folder; `appeared` is told the name of
  // each socket that appears (it may connect at once).
  ProviderFolder(std::string runtimeDir, GMainContext* context,
                 Appeared appeared);
  ~ProviderFolder();
  ProviderFolder(const ProviderFolder&) = delete;
  ProviderFolder& operator=(const ProviderFolder&) = delete;

  // Why there is no usable folder, or none. A folder that went (the user's
  // runtime folder goes at logout) is looked for again.
  std::optional<std::string> problem();
  // The folder's path, for the providers it starts.
  std::string path() const { return runtimeDir_ + "/zentrio"; }
  const std::string& runtimeDir() const { return runtimeDir_; }

  // A connected, non-blocking socket to the provider listening as `name`;
  // invalid when none listens or it takes no more (errno set).
  files::UniqueFd connect(const std::string& name);

 private:
  static void onEvents(void* self, GIOCondition reported);
  void open();

  const std::string runtimeDir_;
  GMainContext* context_;
  Appeared appeared_;
  files::UniqueFd folder_;
  std::string problem_;
  files::UniqueFd inotify_;
  std::unique_ptr<FdWatch> watch_;
};

}  // namespace zen
