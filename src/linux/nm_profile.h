// NmProfile: a tunnel configuration as a NetworkManager VPN profile and back,
// and a profile prepared for one activation. Conversions over libnm's
// connection objects only, no daemon; any thread, one object per call.
#pragma once

#include <NetworkManager.h>

#include <map>
#include <string>
#include <string_view>

#include "platform/tunnel_preferences.h"
#include "platform/vpn_connection.h"

namespace zen::nm_profile {

// Whether `profile` is a VPN profile of our service type saved by the
// application `bundleIdentifier`. Every other profile is left alone.
bool isOurs(NMConnection* profile, std::string_view bundleIdentifier);

TunnelConfiguration toConfiguration(NMConnection* profile);

// A new profile for `configuration` (its identifier, when set, becomes the
// profile's uuid; otherwise a new uuid is made). Transfer full.
NMConnection* newProfile(const TunnelConfiguration& configuration,
                         std::string_view bundleIdentifier);

// Writes `configuration`'s values into `profile`, keeping its other items
// but an activation's options.
void update(NMConnection* profile, const TunnelConfiguration& configuration,
            std::string_view bundleIdentifier);

// Puts the non-secret `options` into `profile` for one activation, in place
// of an earlier activation's, and marks each secret option never saved, so
// that NetworkManager asks the agent for it. The secrets themselves are
// never written into the profile.
void setOptions(NMConnection* profile, const StartOptions& options);

// The secret ones of `options`.
std::map<std::string, std::string> secretOptions(const StartOptions& options);

}  // namespace zen::nm_profile
