#include "packet_tunnel/tunnel_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <system_error>
#include <vector>

namespace zen::provider {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

// Every answer, by the message it answered.
class Answers {
 public:
  TunnelCommands::Reply to(const std::string& id) {
    return [this, id](const Json& answer) { answers_[id].push_back(answer); };
  }
  std::map<std::string, std::vector<Json>> answers_;
};

std::string stun(const std::string& id) {
  return Json{{"cmd", "stun"},
              {"id", id},
              {"server", "127.0.0.1"},
              {"port", "9"},
              {"prefer_ipv6", false}}
      .dump();
}

// A thread that ends at once: the probes given to the pool stay waiting.
std::thread idleThread(std::function<void()>) {
  return std::thread([] {});
}

TEST(TunnelCommandsTest, AProbePastItsBoundsIsAnsweredAtOnceWithTheStunError) {
  Answers answers;
  {
    TunnelCommands commands({.threads = 1, .total = 2, .perCaller = 1},
                            &idleThread);
    commands.message("uid 1000", stun("a1"), answers.to("a1"));
    commands.message("uid 1000", stun("a2"), answers.to("a2"));
    commands.message("uid 1001", stun("b1"), answers.to("b1"));
    commands.message("uid 1002", stun("c1"), answers.to("c1"));
    // Others are answered meanwhile.
    commands.message("uid 1002", R"({"cmd":"settings"})",
                     answers.to("settings"));

    EXPECT_FALSE(answers.answers_.contains("a1"));
    EXPECT_FALSE(answers.answers_.contains("b1"));
    ASSERT_EQ(answers.answers_["a2"].size(), 1u);
    EXPECT_EQ(answers.answers_["a2"][0].value("id", ""), "a2");
    EXPECT_THAT(answers.answers_["a2"][0].value("error", ""),
                HasSubstr("too many STUN probes of this caller"));
    ASSERT_EQ(answers.answers_["c1"].size(), 1u);
    EXPECT_EQ(answers.answers_["c1"][0].value("id", ""), "c1");
    EXPECT_THAT(answers.answers_["c1"][0].value("error", ""),
                HasSubstr("too many STUN probes are running"));
    EXPECT_EQ(answers.answers_["settings"].size(), 1u);
  }
  // The probes that never ran are answered when the provider goes.
  for (const char* id : {"a1", "b1"}) {
    ASSERT_EQ(answers.answers_[id].size(), 1u) << id;
    EXPECT_EQ(answers.answers_[id][0].value("id", ""), id);
    EXPECT_THAT(answers.answers_[id][0].value("error", ""),
                HasSubstr("stopped"));
  }
}

TEST(TunnelCommandsTest, AProbeWithNoThreadToRunOnIsAnswered) {
  Answers answers;
  TunnelCommands commands(
      TunnelCommands::kProbeLimits, [](std::function<void()>) -> std::thread {
        throw std::system_error(
            std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  EXPECT_NO_THROW(commands.message("host", stun("p"), answers.to("p")));
  ASSERT_EQ(answers.answers_["p"].size(), 1u);
  EXPECT_EQ(answers.answers_["p"][0].value("id", ""), "p");
  EXPECT_THAT(answers.answers_["p"][0].value("error", ""),
              HasSubstr("no thread"));
}

}  // namespace
}  // namespace zen::provider
