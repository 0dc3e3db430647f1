// A teardown's hand-over: the main context served until work this host
// asked for (a tunnel's start or stop) has left the host, or a limit has
// passed, so that a host that quits right after an answered "on" or "off"
// does not lose it. The thread that owns the context.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace zen {

// Iterates `context` while `busy` says so, for at most `limit`.
void handOver(GMainContext* context, std::chrono::milliseconds limit,
              const std::function<bool()>& busy);

}  // namespace zen
