// JsonTunnelPreferences: the tunnel preferences as one JSON file under the
// system root, shared by every application and process. Each load reads the
// file anew; each save rewrites it whole under an exclusive lock, through a
// temporary file, fsync and rename, so that no reader ever sees half a file
// and no writer loses another's entry. Completions run on the calling thread.
#pragma once

#include <string>

#include "platform/tunnel_preferences.h"

namespace zen {

class JsonTunnelPreferences final : public TunnelPreferences {
 public:
  // `path`: the store's file; `owner`: this application's bundle identifier.
  JsonTunnelPreferences(std::string path, std::string owner);

  void loadAll(LoadCompletion completion) override;
  void save(const TunnelConfiguration& configuration,
            SaveCompletion completion) override;

 private:
  std::string path_;
  std::string owner_;
};

}  // namespace zen
