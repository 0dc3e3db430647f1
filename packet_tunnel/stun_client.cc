#include "packet_tunnel/stun_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace zen::stun {
namespace {

constexpr uint16_t kBindingRequest = 0x0001;
// RFC 5389's initial retransmission timeout.
constexpr std::chrono::milliseconds kInitialRto{500};
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint32_t kMagicCookie = 0x2112A442;
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr size_t kHeaderSize = 20;

uint16_t read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads an address attribute's value; `xored` undoes XOR-MAPPED-ADDRESS.
std::optional<MappedAddress> readAddress(const uint8_t* value, size_t length,
                                         bool xored, const TransactionId& id) {
  if (length < 4) return std::nullopt;
  const uint8_t family = value[1];
  uint16_t port = read16(value + 2);
  if (xored) port ^= static_cast<uint16_t>(kMagicCookie >> 16);
  uint8_t address[16];
  size_t size = 0;
  if (family == 0x01) {
    size = 4;
  } else if (family == 0x02) {
    size = 16;
  } else {
    return std::nullopt;
  }
  if (length < 4 + size) return std::nullopt;
  std::memcpy(address, value + 4, size);
  if (xored) {
    // The cookie, then (for IPv6) the transaction id.
    uint8_t mask[16];
    for (int i = 0; i < 4; ++i) {
      mask[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
    }
    std::memcpy(mask + 4, id.data(), id.size());
    for (size_t i = 0; i < size; ++i) address[i] ^= mask[i];
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(size == 4 ? AF_INET : AF_INET6, address, text, sizeof text);
  return MappedAddress{text, port, size == 4 ? 4 : 6};
}

}  // namespace

std::vector<uint8_t> bindingRequest(const TransactionId& id) {
  // Sized once and filled in place: type, length 0 (no attributes), the
  // magic cookie, then the transaction id.
  std::vector<uint8_t> message(kHeaderSize);
  message[0] = static_cast<uint8_t>(kBindingRequest >> 8);
  message[1] = static_cast<uint8_t>(kBindingRequest & 0xff);
  message[4] = static_cast<uint8_t>(kMagicCookie >> 24);
  message[5] = static_cast<uint8_t>(kMagicCookie >> 16);
  message[6] = static_cast<uint8_t>(kMagicCookie >> 8);
  message[7] = static_cast<uint8_t>(kMagicCookie);
  std::copy(id.begin(), id.end(), message.begin() + 8);
  return message;
}

std::optional<MappedAddress> parseBindingResponse(
    const std::vector<uint8_t>& message, const TransactionId& id) {
  if (message.size() < kHeaderSize) return std::nullopt;
  const uint8_t* p = message.data();
  if (read16(p) != kBindingSuccess || read32(p + 4) != kMagicCookie ||
      std::memcmp(p + 8, id.data(), id.size()) != 0) {
    return std::nullopt;
  }
  const size_t length = read16(p + 2);
  if (length % 4 != 0 || message.size() < kHeaderSize + length) {
    return std::nullopt;
  }
  std::optional<MappedAddress> mapped;
  size_t offset = kHeaderSize;
  const size_t end = kHeaderSize + length;
  while (end - offset >= 4) {
    const uint16_t type = read16(p + offset);
    const size_t size = read16(p + offset + 2);
    const size_t padded = (size + 3) & ~size_t{3};
    if (end - offset - 4 < padded) return std::nullopt;
    const uint8_t* value = p + offset + 4;
    if (type == kXorMappedAddress) {
      if (auto found = readAddress(value, size, true, id)) return found;
    } else if (type == kMappedAddress && !mapped) {
      mapped = readAddress(value, size, false, id);
    }
    offset += 4 + padded;
  }
  return mapped;
}

std::variant<MappedAddress, std::string> bindingExchange(
    const std::string& server, const std::string& port, bool preferIPv6,
    std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (const int r = getaddrinfo(server.c_str(), port.c_str(), &hints, &found);
      r != 0) {
    return std::string("cannot resolve ") + server + ": " + gai_strerror(r);
  }
  // The preferred family first, then the other.
  std::vector<const addrinfo*> candidates;
  const int first = preferIPv6 ? AF_INET6 : AF_INET;
  for (int pass = 0; pass < 2; ++pass) {
    for (const addrinfo* a = found; a; a = a->ai_next) {
      if ((a->ai_family == first) == (pass == 0)) candidates.push_back(a);
    }
  }
  TransactionId id;
  std::random_device random;
  for (auto& byte : id) byte = static_cast<uint8_t>(random());
  const std::vector<uint8_t> request = bindingRequest(id);

  std::string failure = "no address for " + server;
  // One budget for every address tried.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const addrinfo* a : candidates) {
    const int fd = socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    // RFC 5389, 7.2.1: the request again after 500 ms, then after twice
    // as long each time, within the budget: a datagram lost is not a
    // failure.
    auto rto = kInitialRto;
    auto nextSend = std::chrono::steady_clock::now();
    bool sent = false;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        failure = "no answer from " + server + " within " +
                  std::to_string(timeout.count()) + " ms";
        break;
      }
      if (now >= nextSend) {
        if (sendto(fd, request.data(), request.size(), 0, a->ai_addr,
                   a->ai_addrlen) < 0) {
          failure = std::string("send: ") + std::strerror(errno);
          if (!sent) break;  // this address cannot be reached: the next
        }
        sent = true;
        nextSend = now + rto;
        rto *= 2;
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min(deadline, nextSend) - now);
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1,
               static_cast<int>(std::max<int64_t>(wait.count(), 1))) <= 0) {
        continue;
      }
      std::vector<uint8_t> reply(1500);
      const ssize_t n = recv(fd, reply.data(), reply.size(), 0);
      if (n <= 0) continue;
      reply.resize(static_cast<size_t>(n));
      // Anything that is not our answer is skipped.
      if (auto mapped = parseBindingResponse(reply, id)) {
        close(fd);
        freeaddrinfo(found);
        return *mapped;
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return failure;
}

}  // namespace zen::stun
