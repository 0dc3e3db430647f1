// NmProfile: a tunnel configuration as a NetworkManager VPN profile and back,
// and a profile prepared for one activation. Conversions over libnm's
// connection objects only, no daemon; any thread, one object per call.
#pragma once

#include <NetworkManager.h>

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
// profile's uuid; otherwise a new uuid is made). `user`, when given, is the
// only user the profile is visible to and usable by (a private profile);
// empty: a profile of the whole system. Transfer full.
NMConnection* newProfile(const TunnelConfiguration& configuration,
                         std::string_view bundleIdentifier,
                         const std::string& user);

// Writes `configuration`'s values into `profile`, keeping its other items,
// and marks each secret option as the agent's, never saved.
void update(NMConnection* profile, const TunnelConfiguration& configuration,
            std::string_view bundleIdentifier);

// Marks each of `options` as the agent's secret, never saved, where
// `profile` does not already; whether it changed anything. NetworkManager
// would otherwise keep an option the agent gave in the profile's file.
bool markAgentSecrets(NMConnection* profile, const StartOptions& options);

}  // namespace zen::nm_profile
