// SdBusSource: serves an sd-bus connection from a GLib main context: the
// bus's descriptor, the events it waits for and its time-out make one
// GSource, and dispatching processes every message the bus has. Replies and
// signals are then handled on the context's thread, with no thread of the
// bus's own. Built and destroyed on the context's thread.
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

namespace zen {

class SdBusSource {
 public:
  // Attaches `bus` (a started connection; a reference is kept) to
  // `context`.
  SdBusSource(sd_bus* bus, GMainContext* context);
  ~SdBusSource();  // detaches; the bus itself is left to its owner
  SdBusSource(const SdBusSource&) = delete;
  SdBusSource& operator=(const SdBusSource&) = delete;

 private:
  GSource* source_;
};

}  // namespace zen
