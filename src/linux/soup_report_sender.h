// SoupReportSender: ReportSender over libsoup's HTTP client. Main queue
// (the GLib main context) only; answers there.
#pragma once

#include <memory>

#include "platform/report_sender.h"

typedef struct _SoupSession SoupSession;

namespace zen {

class SoupReportSender final : public ReportSender {
 public:
  SoupReportSender();
  ~SoupReportSender() override;
  SoupReportSender(const SoupReportSender&) = delete;
  SoupReportSender& operator=(const SoupReportSender&) = delete;

  void send(const std::string& endpoint, const std::string& json,
            OnceCallback<void(bool)> done) override;

  // Where a report may go: https anywhere, http to the loopback only (a
  // collector on this machine; nothing crosses the network in the clear).
  static bool mayPostTo(const std::string& endpoint);

 private:
  SoupSession* session_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zen
