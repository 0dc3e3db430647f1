#include "platform/platform.h"

#include <atomic>

#include "base/contract.h"

namespace zen {
namespace {

Platform gPlatform;
std::atomic<bool> gInstalled{false};

}  // namespace

void Platform::install(const Platform& platform) {
  ZEN_CHECK(!gInstalled.load(), "Platform installed twice");
  gPlatform = platform;
  gInstalled.store(true, std::memory_order_release);
}

const Platform& Platform::current() {
  ZEN_CHECK(gInstalled.load(std::memory_order_acquire),
            "Platform used before install()");
  return gPlatform;
}

}  // namespace zen
