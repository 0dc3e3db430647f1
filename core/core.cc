// The tunnel core stand-in: remembers its device description and answers a
// few properties. It moves no packets.
#include <mutex>
#include <string>

#include "zen_version.h"
#include "zentrio_core.h"

#define ZEN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Device {
  std::string app, name, brand, model, osVersion;
  bool initialized = false;
};

std::mutex gMutex;
Device gDevice;

// A returned text lives in the calling thread's slot until that thread calls
// again, so callers on different threads never see each other's answers.
const char* keep(std::string text) {
  thread_local std::string slot;
  slot = std::move(text);
  return slot.c_str();
}

std::string orEmpty(const char* text) { return text ? text : ""; }

}  // namespace

ZEN_EXPORT void TunnelInit(const char* deviceApp, const char* deviceName,
                           const char* deviceBrand, const char* deviceModel,
                           const char* deviceOsVersion) {
  std::lock_guard lock(gMutex);
  gDevice = Device{orEmpty(deviceApp),       orEmpty(deviceName),
                   orEmpty(deviceBrand),     orEmpty(deviceModel),
                   orEmpty(deviceOsVersion), true};
}

ZEN_EXPORT const char* TunnelProperty(const char* name) {
  const std::string key = orEmpty(name);
  std::lock_guard lock(gMutex);
  if (key == "initialized") return keep(gDevice.initialized ? "true" : "false");
  if (key == "device_app") return keep(gDevice.app);
  if (key == "device_name") return keep(gDevice.name);
  if (key == "device_brand") return keep(gDevice.brand);
  if (key == "device_model") return keep(gDevice.model);
  if (key == "device_os_version") return keep(gDevice.osVersion);
  return keep("");
}

ZEN_EXPORT const char* TunnelVersion(void) {
  return keep("zentrio-core " ZEN_VERSION);
}
