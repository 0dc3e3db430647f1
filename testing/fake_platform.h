// Fakes of the platform ports and a TestPlatform that bundles them, for unit
// tests. Test thread only, except where a fake says otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/background_queue.h"
#include "platform/bundle.h"
#include "platform/device_facts.h"
#include "platform/dynamic_library.h"
#include "platform/file_manager.h"
#include "platform/log.h"
#include "platform/network_monitor.h"
#include "platform/platform.h"
#include "platform/process_info.h"
#include "platform/screens.h"
#include "platform/secret_store.h"
#include "platform/user_directories.h"
#include "platform/user_files.h"
#include "testing/fake_helper.h"
#include "testing/fake_tunnel.h"
#include "testing/virtual_time_main_queue.h"

namespace zen::testing {

class FakeBundle final : public Bundle {
 public:
  std::map<std::string, std::string, std::less<>> info;
  std::optional<std::string> frameworks = "/bundle/lib";
  std::optional<std::string> plugIns = "/bundle/plugins";
  // How often the plug-ins path was asked for (any thread).
  mutable std::atomic<int> plugInsQueries{0};

  std::optional<std::string> infoString(std::string_view key) const override {
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::vector<std::string> infoStringList(std::string_view key) const override {
    auto it = lists.find(key);
    return it == lists.end() ? std::vector<std::string>{} : it->second;
  }
  std::optional<std::string> privateFrameworksPath() const override {
    return frameworks;
  }
  std::optional<std::string> builtInPlugInsPath() const override {
    ++plugInsQueries;
    return plugIns;
  }
  std::string bundlePath() const override { return "/bundle"; }
  std::optional<int64_t> modified;
  std::optional<int64_t> modificationTimeMs() const override {
    return modified;
  }
  std::map<std::string, std::string, std::less<>> strings;
  std::string localizedString(std::string_view key,
                              std::string_view defaultValue) const override {
    auto it = strings.find(key);
    return it == strings.end() ? std::string(defaultValue) : it->second;
  }
};

class FakeFileManager final : public FileManager {
 public:
  std::set<std::string> existing;
  bool fileExistsAtPath(const std::string& path) const override {
    return existing.count(path) != 0;
  }
};

// Keeps every line. Any thread.
class RecordingLog final : public Log {
 public:
  void standardOutput(std::string_view line) override {
    std::lock_guard lock(mutex_);
    stdoutLines_.emplace_back(line);
  }
  void systemLog(std::string_view line) override {
    std::lock_guard lock(mutex_);
    systemLines_.emplace_back(line);
  }
  std::vector<std::string> stdoutLines() const {
    std::lock_guard lock(mutex_);
    return stdoutLines_;
  }
  std::vector<std::string> systemLines() const {
    std::lock_guard lock(mutex_);
    return systemLines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> stdoutLines_;
  std::vector<std::string> systemLines_;
};

// Serves libraries made of given symbols; any other path fails to open.
class FakeLibraryLoader final : public DynamicLibraryLoader {
 public:
  std::map<std::string, std::map<std::string, void*>> libraries;
  std::vector<std::string> opened;

  std::variant<std::unique_ptr<DynamicLibrary>, PlatformError> open(
      const std::string& path) override;
};

class FakeProcessInfo final : public ProcessInfo {
 public:
  int32_t processIdentifier() const override { return 4242; }
};

// Runs background work as main-queue tasks, so tests stay on one thread and
// on virtual time; `posted` counts what was handed to it.
class ImmediateBackgroundQueue final : public BackgroundQueue {
 public:
  explicit ImmediateBackgroundQueue(MainQueue* queue) : queue_(queue) {}
  void post(OnceClosure task) override {
    ++posted;
    queue_->post(std::move(task));
  }
  int posted = 0;

 private:
  MainQueue* queue_;
};

// One set of fakes wired as a Platform.
class FakeDeviceFacts final : public DeviceFacts {
 public:
  DeviceDescription description;
  DeviceDescription describe() const override { return description; }
};

class FakeUserDirectories final : public UserDirectories {
 public:
  std::map<UserDirectory, std::string> paths;
  std::optional<std::string> path(UserDirectory directory) const override {
    auto it = paths.find(directory);
    if (it == paths.end()) return std::nullopt;
    return it->second;
  }
};

// Files in memory; a write can be made to fail, leaving the file as it was.
class FakeUserFiles final : public UserFiles {
 public:
  std::map<std::string, std::string> files;
  std::optional<std::string> writeError;
  int writes = 0;

  UserFileContent read(const std::string& path) const override {
    auto it = files.find(path);
    UserFileContent content;
    if (it != files.end()) content.bytes = it->second;
    return content;
  }
  std::optional<std::string> replace(const std::string& path,
                                     std::string_view bytes) override {
    if (writeError) return writeError;
    ++writes;
    files[path] = std::string(bytes);
    return std::nullopt;
  }
  std::optional<std::string> rename(const std::string& from,
                                    const std::string& to) override {
    auto it = files.find(from);
    if (it == files.end()) return "no " + from;
    files[to] = it->second;
    files.erase(from);
    return std::nullopt;
  }
};

// A network whose kinds the test sets; change() tells the observer, as the
// system's signal would.
class FakeNetworkMonitor final : public NetworkMonitor {
 public:
  std::vector<NetworkKind> kinds;
  std::function<void()> observer;
  int starts = 0;

  std::vector<NetworkKind> current() const override { return kinds; }
  void start(std::function<void()> onChange) override {
    ++starts;
    observer = std::move(onChange);
  }
  void stop() override { observer = nullptr; }
  void change(std::vector<NetworkKind> now) {
    kinds = std::move(now);
    if (observer) observer();
  }
};

// Secrets in memory. Each call is answered some turns of the main queue
// after it was made, reads after one, changes after two, and takes effect
// only then: calls that were let overlap would see each other out of
// order. `failure`, when set, answers every call.
class FakeSecretStore final : public SecretStore {
 public:
  explicit FakeSecretStore(MainQueue* queue) : queue_(queue) {}

  // By service, group ("" for none) and key.
  using Where = std::tuple<std::string, std::string, std::string>;
  std::map<Where, std::string> secrets;
  std::optional<SecretFailure> failure;

  void read(const SecretAddress& address, Read done) override {
    later(1, [this, address, done = std::move(done)]() mutable {
      if (failure) return std::move(done)(std::nullopt, failure);
      auto it = secrets.find(whereOf(address));
      std::move(done)(
          it == secrets.end() ? std::nullopt : std::optional(it->second),
          std::nullopt);
    });
  }
  void write(const SecretAddress& address, const std::string& secret,
             Done done) override {
    change(std::move(done),
           [this, address, secret] { secrets[whereOf(address)] = secret; });
  }
  void remove(const SecretAddress& address, Done done) override {
    change(std::move(done),
           [this, address] { secrets.erase(whereOf(address)); });
  }
  void readAll(const std::string& service,
               const std::optional<std::string>& group, ReadAll done) override {
    later(1, [this, service, group, done = std::move(done)]() mutable {
      if (failure) return std::move(done)({}, failure);
      std::map<std::string, std::string> all;
      for (const auto& [where, secret] : secrets) {
        if (covers(where, service, group)) all[std::get<2>(where)] = secret;
      }
      std::move(done)(std::move(all), std::nullopt);
    });
  }
  void removeAll(const std::string& service,
                 const std::optional<std::string>& group, Done done) override {
    change(std::move(done), [this, service, group] {
      std::erase_if(secrets, [&](const auto& entry) {
        return covers(entry.first, service, group);
      });
    });
  }

 private:
  static Where whereOf(const SecretAddress& address) {
    return {address.service, address.group.value_or(""), address.key};
  }
  static bool covers(const Where& where, const std::string& service,
                     const std::optional<std::string>& group) {
    return std::get<0>(where) == service &&
           (!group || std::get<1>(where) == *group);
  }
  void later(int turns, OnceClosure task) {
    if (turns == 0) return queue_->post(std::move(task));
    queue_->post([this, turns, task = std::move(task)]() mutable {
      later(turns - 1, std::move(task));
    });
  }
  void change(Done done, std::function<void()> apply) {
    later(2,
          [this, done = std::move(done), apply = std::move(apply)]() mutable {
            if (failure) return std::move(done)(failure);
            apply();
            std::move(done)(std::nullopt);
          });
  }

  MainQueue* queue_;
};

class FakeScreens final : public Screens {
 public:
  std::vector<ScreenDescription> screens;
  std::optional<Point> pointer;
  std::function<void()> onChange;  // set while watched
  std::vector<ScreenDescription> all() const override { return screens; }
  std::optional<Point> cursor() const override { return pointer; }
  void watch(std::function<void()> changed) override {
    onChange = std::move(changed);
  }
  void stopWatching() override { onChange = nullptr; }
};

struct TestPlatform {
  VirtualTimeMainQueue mainQueue;
  FakeBundle bundle;
  FakeFileManager fileManager;
  RecordingLog log;
  FakeLibraryLoader libraryLoader;
  FakeConnectionFactory connections{&mainQueue};
  FakeAuthorizationService authorization;
  FakeServiceManagement serviceManagement{&fileManager.existing};
  FakeNotificationCenter notifications;
  ImmediateBackgroundQueue backgroundQueue{&mainQueue};
  FakeProcessInfo processInfo;
  FakeTunnelPreferences tunnelPreferences;
  FakeVPNConnections vpnConnections{&mainQueue};
  FakeDeviceFacts deviceFacts;
  FakeUserDirectories userDirectories;
  FakeUserFiles userFiles;
  FakeNetworkMonitor networkMonitor;
  FakeSecretStore secretStore{&mainQueue};
  FakeScreens screens;

  Platform platform() {
    Platform p;
    p.mainQueue = &mainQueue;
    p.bundle = &bundle;
    p.fileManager = &fileManager;
    p.log = &log;
    p.libraryLoader = &libraryLoader;
    p.connections = &connections;
    p.authorization = &authorization;
    p.serviceManagement = &serviceManagement;
    p.notifications = &notifications;
    p.backgroundQueue = &backgroundQueue;
    p.processInfo = &processInfo;
    p.tunnelPreferences = &tunnelPreferences;
    p.vpnConnections = &vpnConnections;
    p.deviceFacts = &deviceFacts;
    p.userDirectories = &userDirectories;
    p.userFiles = &userFiles;
    p.networkMonitor = &networkMonitor;
    p.secretStore = &secretStore;
    p.screens = &screens;
    return p;
  }
};

}  // namespace zen::testing
