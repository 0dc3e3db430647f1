// Owning pointers for sd-bus and sd-event objects: each frees its object
// with the library's own unref when it goes, as systemd's _cleanup_ does.
// Plain value types; the objects themselves keep sd-bus's thread rules.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>

namespace zen {

template <typename T, T* (*Unref)(T*)>
struct SdUnref {
  void operator()(T* p) const { Unref(p); }
};

using BusPtr =
    std::unique_ptr<sd_bus, SdUnref<sd_bus, sd_bus_flush_close_unref>>;
using BusMessagePtr =
    std::unique_ptr<sd_bus_message,
                    SdUnref<sd_bus_message, sd_bus_message_unref>>;
using BusSlotPtr =
    std::unique_ptr<sd_bus_slot, SdUnref<sd_bus_slot, sd_bus_slot_unref>>;
using BusCredsPtr =
    std::unique_ptr<sd_bus_creds, SdUnref<sd_bus_creds, sd_bus_creds_unref>>;
using EventPtr = std::unique_ptr<sd_event, SdUnref<sd_event, sd_event_unref>>;
using EventSourcePtr =
    std::unique_ptr<sd_event_source,
                    SdUnref<sd_event_source, sd_event_source_unref>>;

// An sd_bus_error freed when it goes.
struct BusError {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  sd_bus_error* get() { return &error; }
  const char* message(const char* fallback) const {
    return error.message ? error.message : fallback;
  }
};

}  // namespace zen
