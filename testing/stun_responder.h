// StunResponder: a STUN server on IPv4 loopback for tests. It answers each
// Binding Request with the sender's address in XOR-MAPPED-ADDRESS, or stays
// silent when told to, or loses the first requests as a lossy network
// would. Serves on its own thread until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace zen::testing {

class StunResponder {
 public:
  // `dropFirst`: how many requests go unanswered before it answers.
  explicit StunResponder(bool answer = true, int dropFirst = 0);
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  std::string port() const { return std::to_string(port_); }
  // How many requests arrived (any thread).
  int requests() const { return requests_.load(); }

 private:
  void serve();

  bool answer_;
  int dropFirst_;
  std::atomic<int> requests_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace zen::testing
