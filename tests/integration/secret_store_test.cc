// Secrets in a real Secret Service: GNOME Keyring, unlocked with a test
// password, on a session bus of the test's own; and the clear error where
// no Secret Service runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "linux/libsecret_store.h"
#include "tests/integration/keyring.h"
#include "tests/integration/private_bus.h"
#include "tests/integration/test_main_context.h"

namespace zen {
namespace {

using ::testing::HasSubstr;

constexpr char kCanary[] = "canary-s3cr3t-\xc3\xbc";

// Waits for the store's answer on the main context.
template <typename... Results>
struct Answer {
  std::optional<std::tuple<Results...>> value;
  auto callback() {
    return [this](Results... results) { value.emplace(std::move(results)...); };
  }
};

class SecretStoreTest : public ::testing::Test {
 protected:
  template <typename A>
  void await(A& answer) {
    ASSERT_TRUE(
        context_.spinUntil([&] { return answer.value.has_value(); }, 20000));
  }
  std::optional<SecretFailure> change(
      const std::function<void(SecretStore::Done)>& start) {
    Answer<std::optional<SecretFailure>> answer;
    start(answer.callback());
    await(answer);
    return answer.value ? std::get<0>(*answer.value) : std::nullopt;
  }
  std::optional<std::string> read(const SecretAddress& address) {
    Answer<std::optional<std::string>, std::optional<SecretFailure>> answer;
    store_->read(address, answer.callback());
    await(answer);
    if (!answer.value) return std::nullopt;
    EXPECT_EQ(std::get<1>(*answer.value), std::nullopt);
    return std::get<0>(*answer.value);
  }
  std::map<std::string, std::string> readAll(
      const std::string& service,
      const std::optional<std::string>& group = std::nullopt) {
    Answer<std::map<std::string, std::string>, std::optional<SecretFailure>>
        answer;
    store_->readAll(service, group, answer.callback());
    await(answer);
    if (!answer.value) return {};
    EXPECT_EQ(std::get<1>(*answer.value), std::nullopt);
    return std::get<0>(*answer.value);
  }

  testing::PrivateBus bus_{""};
  testing::TestMainContext context_;
  std::unique_ptr<LibsecretStore> store_;
};

TEST_F(SecretStoreTest, GnomeKeyringKeepsEachServicesSecrets) {
  testing::Keyring keyring(bus_.address());
  ASSERT_TRUE(context_.spinUntil(
      [&] { return bus_.ownerPid("org.freedesktop.secrets") > 0; }, 20000))
      << "gnome-keyring-daemon took the Secret Service's name";
  // Before libsecret first asks for the session bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  store_ = std::make_unique<LibsecretStore>();

  const SecretAddress token{"flutter_secure_storage_service", {}, "token"};
  const SecretAddress theirs{"vpn", {}, "token"};
  const SecretAddress grouped{"flutter_secure_storage_service", "team", "id"};
  EXPECT_EQ(read(token), std::nullopt);
  EXPECT_EQ(change([&](auto done) {
              store_->write(token, "first", std::move(done));
            }),
            std::nullopt);
  EXPECT_EQ(change([&](auto done) {
              store_->write(token, kCanary, std::move(done));
            }),
            std::nullopt);
  EXPECT_EQ(change([&](auto done) {
              store_->write(theirs, "other", std::move(done));
            }),
            std::nullopt);
  EXPECT_EQ(
      change([&](auto done) { store_->write(grouped, "g", std::move(done)); }),
      std::nullopt);
  EXPECT_EQ(read(token), kCanary) << "written over, not added beside";
  EXPECT_EQ(
      readAll("flutter_secure_storage_service"),
      (std::map<std::string, std::string>{{"id", "g"}, {"token", kCanary}}));
  EXPECT_EQ(readAll("vpn"),
            (std::map<std::string, std::string>{{"token", "other"}}));
  EXPECT_EQ(readAll("flutter_secure_storage_service", "team"),
            (std::map<std::string, std::string>{{"id", "g"}}));
  const std::string onDisk = keyring.filesOnDisk();
  EXPECT_THAT(onDisk, HasSubstr("GnomeKeyring")) << "the keyring was saved";
  EXPECT_EQ(onDisk.find("canary-s3cr3t"), std::string::npos)
      << "the secret is never on disk in the clear";

  EXPECT_EQ(change([&](auto done) { store_->remove(token, std::move(done)); }),
            std::nullopt);
  EXPECT_EQ(change([&](auto done) { store_->remove(token, std::move(done)); }),
            std::nullopt)
      << "removing what is not there succeeds";
  EXPECT_EQ(read(token), std::nullopt);
  const SecretAddress ungrouped{"flutter_secure_storage_service", {}, "own"};
  change([&](auto done) { store_->write(ungrouped, "o", std::move(done)); });
  EXPECT_EQ(change([&](auto done) {
              store_->removeAll("flutter_secure_storage_service", "team",
                                std::move(done));
            }),
            std::nullopt);
  EXPECT_EQ(readAll("flutter_secure_storage_service"),
            (std::map<std::string, std::string>{{"own", "o"}}))
      << "only the group's secrets went";
  EXPECT_EQ(change([&](auto done) {
              store_->removeAll("flutter_secure_storage_service", std::nullopt,
                                std::move(done));
            }),
            std::nullopt);
  EXPECT_TRUE(readAll("flutter_secure_storage_service").empty());
  EXPECT_EQ(read(theirs), "other") << "another service's secrets stay";
}

TEST_F(SecretStoreTest, WithoutASecretServiceEveryCallSaysSo) {
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  store_ = std::make_unique<LibsecretStore>();
  Answer<std::optional<std::string>, std::optional<SecretFailure>> read;
  store_->read({"s", {}, "k"}, read.callback());
  await(read);
  ASSERT_TRUE(read.value);
  ASSERT_TRUE(std::get<1>(*read.value));
  EXPECT_THAT(std::get<1>(*read.value)->message,
              HasSubstr("No Secret Service runs in this session"));
  const auto failed = change([&](auto done) {
    store_->write({"s", {}, "k"}, kCanary, std::move(done));
  });
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->message, HasSubstr("No Secret Service"));
  EXPECT_EQ(failed->message.find("canary"), std::string::npos);
}

}  // namespace
}  // namespace zen
