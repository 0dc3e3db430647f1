// TunnelPreferences: the machine's store of tunnel configurations, shared by
// every application; each application sees and saves its own entries.
// Main queue only; completions run there, at once or later.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/once_callback.h"
#include "platform/frozen_names.h"
#include "platform/platform_error.h"

namespace zen {

struct TunnelProtocolConfiguration {
  std::optional<std::string> serverAddress;
  bool disconnectOnSleep = false;
  friend bool operator==(const TunnelProtocolConfiguration&,
                         const TunnelProtocolConfiguration&) = default;
};

struct TunnelConfiguration {
  // Given by the store on the first save; empty until then.
  std::string identifier;
  bool enabled = false;
  std::string localizedDescription;
  std::optional<TunnelProtocolConfiguration> protocolConfiguration;
  friend bool operator==(const TunnelConfiguration&,
                         const TunnelConfiguration&) = default;
};

// Load and save failures come in this domain, with the code of a
// configuration that could not be read or written.
inline constexpr auto& kVPNErrorDomain = frozen::kVPNErrorDomain;
inline constexpr int64_t kConfigurationReadWriteFailed = 5;

class TunnelPreferences {
 public:
  using LoadCompletion = OnceCallback<void(std::vector<TunnelConfiguration>,
                                           std::optional<PlatformError>)>;
  // Completes with the saved configuration (its identifier set) or an error.
  using SaveCompletion =
      OnceCallback<void(TunnelConfiguration, std::optional<PlatformError>)>;

  virtual ~TunnelPreferences() = default;
  // This application's configurations as stored now, in stored order.
  virtual void loadAll(LoadCompletion completion) = 0;
  // Adds the configuration, or replaces the one with its identifier; every
  // other entry, of any application, is kept.
  virtual void save(const TunnelConfiguration& configuration,
                    SaveCompletion completion) = 0;
};

}  // namespace zen
