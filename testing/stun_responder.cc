#include "testing/stun_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace zen::testing {

StunResponder::StunResponder(bool answer, int dropFirst)
    : answer_(answer), dropFirst_(dropFirst) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed bind shows as port 0 below, which the tests check.
  (void)bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

StunResponder::~StunResponder() {
  // Wakes serve() from its wait; the socket closes once it has ended.
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

void StunResponder::serve() {
  for (;;) {
    uint8_t buffer[1500];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0,
                               reinterpret_cast<sockaddr*>(&from), &size);
    if (n <= 0) return;
    if (n < 20) continue;
    if (++requests_ <= dropFirst_ || !answer_) continue;
    const uint16_t port = ntohs(from.sin_port) ^ 0x2112;
    const uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442;
    std::vector<uint8_t> reply = {0x01, 0x01, 0x00, 0x0c,
                                  0x21, 0x12, 0xa4, 0x42};
    reply.insert(reply.end(), buffer + 8, buffer + 20);
    const std::vector<uint8_t> attribute = {0x00,
                                            0x20,
                                            0x00,
                                            0x08,
                                            0x00,
                                            0x01,
                                            static_cast<uint8_t>(port >> 8),
                                            static_cast<uint8_t>(port),
                                            static_cast<uint8_t>(ip >> 24),
                                            static_cast<uint8_t>(ip >> 16),
                                            static_cast<uint8_t>(ip >> 8),
                                            static_cast<uint8_t>(ip)};
    reply.insert(reply.end(), attribute.begin(), attribute.end());
    sendto(fd_, reply.data(), reply.size(), 0,
           reinterpret_cast<sockaddr*>(&from), size);
  }
}

}  // namespace zen::testing
