// HelperHost: the VPN and update channels with every real adapter of the
// helper back-end (sd-bus connections, the sandbox installer and
// authorization, the bundle, the core library) on a given main queue, with
// the helper installed under a sandbox root whose bus activates it. Built,
// used and destroyed on the thread that runs `mainQueue`.
#pragma once

#include <memory>
#include <string>

#include "engine/engine_messenger.h"
#include "engine/plugin_registrar.h"
#include "linux/dl_library_loader.h"
#include "linux/glib_main_queue.h"
#include "linux/helper_installer.h"
#include "linux/linux_bundle.h"
#include "linux/linux_process_info.h"
#include "linux/posix_file_manager.h"
#include "linux/sdbus_connection.h"
#include "linux/thread_pool_queue.h"
#include "testing/fake_helper.h"
#include "testing/fake_platform.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen::testing {

class HelperHost {
 public:
  // `refuseAtStep`: the sandbox authorization refuses at step 1 or 2.
  HelperHost(GLibMainQueue& mainQueue, const std::string& busAddress,
             const std::string& root, int refuseAtStep = 0);
  ~HelperHost();
  HelperHost(const HelperHost&) = delete;
  HelperHost& operator=(const HelperHost&) = delete;

  // Ends the plug-in before the adapters, so that a caller can let the last
  // hops from other threads land before this goes.
  void endPlugin() { plugin_.reset(); }

  engine::EngineMessenger& messenger() { return messenger_; }
  VPNPlugin& plugin() { return *plugin_; }
  RecordingLog& log() { return log_; }

 private:
  LinuxBundle bundle_;
  SystemRoot root_;
  PosixFileManager files_;
  RecordingLog log_;
  DlLibraryLoader libraries_;
  SdBusConnectionFactory connections_;
  SandboxAuthorizationService authorization_;
  HelperBlesser blesser_;
  FakeNotificationCenter notifications_;
  LinuxProcessInfo processInfo_;
  // After the adapters its tasks use, so that it is joined before they go.
  ThreadPoolQueue background_{1};
  Platform platform_;
  engine::EngineMessenger messenger_;
  engine::EnginePluginRegistry registry_{messenger_};
  std::shared_ptr<VPNPlugin> plugin_;
};

}  // namespace zen::testing
