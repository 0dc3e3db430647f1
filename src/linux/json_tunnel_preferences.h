// JsonTunnelPreferences: the tunnel preferences as one JSON file under the
// system root, shared by every application and process. Each load reads the
// file anew; each save rewrites it whole under an exclusive lock, through an
// exclusive temporary, fsync and rename, so that no reader ever sees half a
// file and no writer loses another's entry. The store and its lock are the
// owner's alone (mode 0600). The lock is never waited for: while another
// program holds it, the save is tried again from the retry queue every
// 25 ms, for at most 4 s. Completions run on the calling thread (the retry
// queue's, for a save that had to wait).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/tunnel_preferences.h"

namespace zen {

class MainQueue;

class JsonTunnelPreferences final : public TunnelPreferences {
 public:
  // `path`: the store's file; `owner`: this application's bundle identifier;
  // `retryQueue`: where a save waiting for the lock tries again (none: a
  // worker thread that may wait, still within the bound).
  JsonTunnelPreferences(std::string path, std::string owner,
                        MainQueue* retryQueue = nullptr);

  void loadAll(LoadCompletion completion) override;
  void save(const TunnelConfiguration& configuration,
            SaveCompletion completion) override;

 private:
  void attemptSave(TunnelConfiguration configuration, SaveCompletion completion,
                   int attempt);

  std::string path_;
  std::string owner_;
  MainQueue* retryQueue_;
  // Retries posted to the queue find out whether the store is still there.
  std::shared_ptr<bool> alive_;
};

}  // namespace zen
