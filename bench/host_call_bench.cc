// A call the host answers itself ("get_tunnel_version", with the real core
// library) as an interface on another thread makes it: one hop into the main
// context, decode, dispatch, the core, encode, and the answer handed back to
// the caller's thread; against the same two hops carrying no work, in the
// same run. The figure to read is the ratio.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/engine_messenger.h"
#include "engine/method_codec.h"
#include "engine/plugin_registrar.h"
#include "linux/dl_library_loader.h"
#include "linux/glib_main_queue.h"
#include "linux/linux_bundle.h"
#include "linux/posix_file_manager.h"
#include "testing/fake_platform.h"
#include "vpn_channel/vpn_plugin.h"

namespace zen {
namespace {

// The host's main context on a thread of its own, with the VPN channel.
class Host {
 public:
  Host() {
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      queue_ = std::make_unique<GLibMainQueue>(context_);
      Platform p;
      p.mainQueue = queue_.get();
      p.bundle = &bundle_;
      p.fileManager = &files_;
      p.log = &log_;
      p.libraryLoader = &loader_;
      p.tunnelPreferences = &preferences_;
      p.vpnConnections = &connections_;
      messenger_ = std::make_unique<engine::EngineMessenger>(*queue_);
      registry_ = std::make_unique<engine::EnginePluginRegistry>(*messenger_);
      plugin_ = std::make_shared<VPNPlugin>(p);
      VPNPlugin::registerInstance(
          plugin_, registry_->registrarForPlugin(kVPNChannelName));
      ready.set_value();
      g_main_loop_run(loop_);
      plugin_.reset();
      registry_.reset();
      messenger_.reset();
      queue_.reset();
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~Host() {
    g_main_context_invoke(
        context_,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  // Runs `task` on the host's thread and waits until it calls `done`.
  template <typename F>
  void roundTrip(F task) {
    struct Trip {
      explicit Trip(F t) : task(std::move(t)) {}
      F task;
      std::mutex mutex;
      std::condition_variable back;
      bool done = false;
      void finish() {
        std::lock_guard lock(mutex);
        done = true;
        back.notify_one();
      }
    } trip(std::move(task));
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<Trip*>(data);
          t->task([t] { t->finish(); });
          return G_SOURCE_REMOVE;
        },
        &trip);
    std::unique_lock lock(trip.mutex);
    trip.back.wait(lock, [&] { return trip.done; });
  }

  engine::EngineMessenger& messenger() { return *messenger_; }

 private:
  LinuxBundle bundle_{ZEN_BUNDLE_DIR};
  PosixFileManager files_{SystemRoot("/")};
  testing::RecordingLog log_;
  DlLibraryLoader loader_;
  testing::FakeTunnelPreferences preferences_;
  testing::FakeVPNConnections connections_{nullptr};
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<GLibMainQueue> queue_;
  std::unique_ptr<engine::EngineMessenger> messenger_;
  std::unique_ptr<engine::EnginePluginRegistry> registry_;
  std::shared_ptr<VPNPlugin> plugin_;
  std::thread thread_;
};

Host& host() {
  static Host instance;
  return instance;
}

void BM_HostAnsweredCall(benchmark::State& state) {
  const auto call =
      engine::StandardMethodCodec::encodeMethodCall({"get_tunnel_version", {}});
  for (auto _ : state) {
    host().roundTrip([&call](auto done) {
      host().messenger().deliverFromInterface(
          kVPNChannelName, call, [done](std::vector<uint8_t> reply) mutable {
            benchmark::DoNotOptimize(reply.data());
            done();
          });
    });
  }
}
BENCHMARK(BM_HostAnsweredCall)->UseRealTime();

void BM_GLibHopThereAndBack(benchmark::State& state) {
  for (auto _ : state) {
    host().roundTrip([](auto done) { done(); });
  }
}
BENCHMARK(BM_GLibHopThereAndBack)->UseRealTime();

}  // namespace
}  // namespace zen

BENCHMARK_MAIN();
