// Which kinds of network this machine's interfaces carry: each interface's
// kind from sysfs (wireless, mobile broadband, a physical Ethernet port, or
// anything else: tunnels, VPNs, bridges), counted while it is up and holds
// an address beyond its own link. Any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/network_monitor.h"

namespace zen {

// The interfaces holding an address other than loopback or link-local, as
// the kernel lists them now.
std::set<std::string> interfacesWithRoutableAddress();

// The kinds, each once in NetworkKind's order, of the interfaces under
// `root`/sys/class/net that are up and named in `withAddress`. `root`
// stands for "/" (tests).
std::vector<NetworkKind> networkKinds(const std::string& root,
                                      const std::set<std::string>& withAddress);

}  // namespace zen
