// TunDevice: a tun interface that lives exactly as long as this object
// holds its file; closing the file removes the interface. Nothing reads or
// writes packets through it. The plug-in service's loop thread only.
#pragma once

#include <string>

namespace zen {

class TunDevice {
 public:
  TunDevice() = default;
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // Creates a tun interface (no packet information header) named after
  // `pattern`, where "%d" lets the kernel pick the number; closes the one
  // held before. Negative errno on failure.
  int open(const char* pattern);
  void close();

  bool isOpen() const { return fd_ >= 0; }
  // The kernel's name for it, while open.
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace zen
