#include "packet_tunnel/stun_client.h"

#include <gtest/gtest.h>

#include "testing/stun_responder.h"

namespace zen::stun {
namespace {

using Bytes = std::vector<uint8_t>;

const TransactionId kId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                           0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A success response to kId carrying `attributes`, laid out as RFC 5769's
// sample responses are.
Bytes response(const Bytes& attributes, uint16_t type = 0x0101) {
  Bytes m = {static_cast<uint8_t>(type >> 8),
             static_cast<uint8_t>(type),
             static_cast<uint8_t>(attributes.size() >> 8),
             static_cast<uint8_t>(attributes.size()),
             0x21,
             0x12,
             0xa4,
             0x42};
  // Reserved first: GCC 12 warns falsely on growing an 8-byte vector here.
  m.reserve(20 + attributes.size());
  m.insert(m.end(), kId.begin(), kId.end());
  m.insert(m.end(), attributes.begin(), attributes.end());
  return m;
}

const Bytes kSoftware = {0x80, 0x22, 0x00, 0x0b, 't', 'e', 's', 't',
                         ' ',  'v',  'e',  'c',  't', 'o', 'r', ' '};
// RFC 5769 2.2: 192.0.2.1 port 32853.
const Bytes kXorIPv4 = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                        0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
// RFC 5769 2.3: 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes kXorIPv6 = {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47,
                        0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,
                        0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9};
// Plain MAPPED-ADDRESS: 198.51.100.7 port 5000.
const Bytes kPlainIPv4 = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01,
                          0x13, 0x88, 198,  51,   100,  7};

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(StunMessageTest, RequestIsAHeaderWithTheTransaction) {
  const Bytes request = bindingRequest(kId);
  ASSERT_EQ(request.size(), 20u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 8),
            (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}));
  EXPECT_EQ(Bytes(request.begin() + 8, request.end()),
            Bytes(kId.begin(), kId.end()));
}

TEST(StunMessageTest, ReadsTheMappedAddress) {
  const struct {
    const char* name;
    Bytes message;
    std::optional<std::string> address;
    uint16_t port;
  } cases[] = {
      {"XOR IPv4 after other attributes", response(join({kSoftware, kXorIPv4})),
       "192.0.2.1", 32853},
      {"XOR IPv6", response(join({kSoftware, kXorIPv6})),
       "2001:db8:1234:5678:11:2233:4455:6677", 32853},
      {"plain only", response(kPlainIPv4), "198.51.100.7", 5000},
      {"XOR preferred over plain", response(join({kPlainIPv4, kXorIPv4})),
       "192.0.2.1", 32853},
      {"error response", response(kXorIPv4, 0x0111), std::nullopt, 0},
      {"no address", response(kSoftware), std::nullopt, 0},
      {"attribute past the end",
       response(Bytes{0x00, 0x20, 0x00, 0x40, 0, 1, 0, 0}), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mapped = parseBindingResponse(c.message, kId);
    ASSERT_EQ(mapped.has_value(), c.address.has_value());
    if (!mapped) continue;
    EXPECT_EQ(mapped->address, *c.address);
    EXPECT_EQ(mapped->port, c.port);
  }
}

TEST(StunMessageTest, OtherTransactionsAndTruncationsAreRefused) {
  const Bytes good = response(join({kSoftware, kXorIPv4}));
  TransactionId other = kId;
  other[11] ^= 1;
  EXPECT_FALSE(parseBindingResponse(good, other));
  Bytes wrongCookie = good;
  wrongCookie[4] ^= 1;
  EXPECT_FALSE(parseBindingResponse(wrongCookie, kId));
  for (size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(
        parseBindingResponse(Bytes(good.begin(), good.begin() + size), kId))
        << size;
  }
}

TEST(StunExchangeTest, LearnsTheAddressTheServerSees) {
  testing::StunResponder server(true);
  const auto outcome = bindingExchange("127.0.0.1", server.port(), false,
                                       std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<MappedAddress>(outcome))
      << std::get<std::string>(outcome);
  EXPECT_EQ(std::get<MappedAddress>(outcome).address, "127.0.0.1");
  EXPECT_EQ(std::get<MappedAddress>(outcome).family, 4);
  EXPECT_NE(std::get<MappedAddress>(outcome).port, 0);
}

// One lost datagram is not a failure: the request goes again at 500 ms and
// then at doubling intervals within the budget.
TEST(StunExchangeTest, ALostRequestIsSentAgain) {
  testing::StunResponder lossy(true, 1);
  const auto outcome = bindingExchange("127.0.0.1", lossy.port(), false,
                                       std::chrono::seconds(3));
  ASSERT_TRUE(std::holds_alternative<MappedAddress>(outcome))
      << std::get<std::string>(outcome);
  EXPECT_EQ(lossy.requests(), 2);

  testing::StunResponder silent(false);
  bindingExchange("127.0.0.1", silent.port(), false,
                  std::chrono::milliseconds(1700));
  // At 0, 500 and 1500 ms; the next would be at 3500.
  EXPECT_EQ(silent.requests(), 3);
}

TEST(StunExchangeTest, SaysWhyWhenThereIsNoAnswer) {
  testing::StunResponder silent(false);
  const auto outcome = bindingExchange("127.0.0.1", silent.port(), true,
                                       std::chrono::milliseconds(200));
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  EXPECT_EQ(std::get<std::string>(outcome),
            "no answer from 127.0.0.1 within 200 ms");
  const auto unresolvable = bindingExchange("no-such-host.invalid", "3478",
                                            false, std::chrono::seconds(1));
  ASSERT_TRUE(std::holds_alternative<std::string>(unresolvable));
  EXPECT_EQ(std::get<std::string>(unresolvable).rfind("cannot resolve", 0), 0u);
}

}  // namespace
}  // namespace zen::stun
