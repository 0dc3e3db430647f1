// The names this host shares with peers it does not own, frozen as they
// are. The interface was written for the original application and calls
// these channels and reads these codes; the helper daemon, its other
// clients and administrators' tools speak its bus names and members;
// installed bundles and packages carry these information keys and file
// names. Several still say "mac", "ios", "XPC", ".dylib" or ".appex": they
// name the original platform's facilities, not what the code does here,
// and renaming one breaks a peer. Inside the host the code uses its own
// names (HelperConnection, tunnelOn, ...) and these constants only where it
// meets a peer. Constants only; any thread.
#pragma once

namespace zen::frozen {

// The interface's channels.
inline constexpr char kVPNChannel[] = "com.zentrio.app/vpn";
inline constexpr char kInAppUpdateChannel[] = "com.zentrio.app/inAppUpdate";
inline constexpr char kDeepLinkChannel[] = "com.zentrio.app/deep_link";

// What the interface reads when the helper cannot be had.
inline constexpr char kConnectionErrorCode[] = "xpc_connection_error";
inline constexpr char kNoProxyMessage[] = "Failed to get XPC proxy";
// The tunnel manager's error domain, as the interface's texts expect it.
inline constexpr char kVPNErrorDomain[] = "NEVPNErrorDomain";

// The helper daemon on the system bus: its name, object and interface; the
// members that start and stop the tunnel keep the original's names.
inline constexpr char kHelperBusName[] = "com.zentrio.mac.helper";
inline constexpr char kHelperObjectPath[] = "/com/zentrio/mac/helper";
inline constexpr char kHelperInterface[] =
    "com.zentrio.mac.helper.ZENHelperProtocol";
inline constexpr char kHelperTunnelOnMember[] = "IosOn";
inline constexpr char kHelperTunnelOffMember[] = "IosOff";

// The bundle's information keys and file names.
inline constexpr char kHelperShortVersionKey[] =
    "HelperCFBundleShortVersionString";
inline constexpr char kHelperBuildKey[] = "HelperCFBundleVersion";
inline constexpr char kAssociatedDomainsKey[] = "ZENAssociatedDomains";
inline constexpr char kCoreLibraryFileName[] = "core.dylib";
inline constexpr char kPacketTunnelPlugIn[] = "PacketTunnel.appex";

}  // namespace zen::frozen
