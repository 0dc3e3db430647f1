// StunResponder: a STUN server on IPv4 loopback for tests. It answers each
// Binding Request with the sender's address in XOR-MAPPED-ADDRESS, or stays
// silent when told to. Serves on its own thread until destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace zen::testing {

class StunResponder {
 public:
  explicit StunResponder(bool answer = true);
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  std::string port() const { return std::to_string(port_); }

 private:
  void serve();

  bool answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace zen::testing
