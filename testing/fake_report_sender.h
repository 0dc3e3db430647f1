// FakeReportSender: a collection endpoint that holds each send until the
// test answers it. Test thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/report_sender.h"

namespace zen::testing {

class FakeReportSender final : public ReportSender {
 public:
  void send(const std::string& endpoint, const std::string& json,
            OnceCallback<void(bool)> done) override {
    sent.push_back({endpoint, json});
    waiting.push_back(std::move(done));
  }
  void answerAll(bool taken) {
    auto all = std::move(waiting);
    waiting.clear();
    for (auto& done : all) std::move(done)(taken);
  }

  std::vector<std::pair<std::string, std::string>> sent;  // endpoint, body
  std::vector<OnceCallback<void(bool)>> waiting;
};

}  // namespace zen::testing
