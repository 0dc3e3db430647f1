// The Linux adapters of authorization and helper installation. Called on the
// installing thread (main thread or a background queue); they block while a
// child process runs, and while the user answers a polkit prompt.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "linux/system_root.h"
#include "platform/authorization.h"

namespace zen {

// Production: polkit. The empty request checks that polkit can ask at all
// (pkexec is there and the authority answers on the system bus). The
// request for the install right asks nothing yet: pkexec alone prompts,
// once, when the installer runs (polkit action
// "com.zentrio.helper.install").
class PolkitAuthorizationService final : public AuthorizationService {
 public:
  std::unique_ptr<Authorization> create(const std::vector<std::string>& rights,
                                        uint32_t flags) override;
};

// The development sandbox and the tests: grants, or refuses at the step a
// test chooses (1: the empty request, 2: the request for the install right,
// 0: never). Only development builds wire it from the environment.
class SandboxAuthorizationService final : public AuthorizationService {
 public:
  explicit SandboxAuthorizationService(int refuseAtStep = 0)
      : refuseAtStep_(refuseAtStep) {}
  std::unique_ptr<Authorization> create(const std::vector<std::string>& rights,
                                        uint32_t flags) override;

 private:
  int refuseAtStep_;
};

// Installs the helper the bundle carries: runs it with `--install ROOT`, so
// it copies itself under the root, writes its activation file, bus policy
// and polkit actions, and asks the bus to reload. Through pkexec when
// `privileged`, started straight from this process so that pkexec's subject
// is the host itself. `busAddress` names the bus standing in for the system
// bus (empty: the real one).
class HelperBlesser final : public ServiceManagement {
 public:
  HelperBlesser(std::string helperProgram, SystemRoot root, bool privileged,
                std::string busAddress = "");
  std::optional<PlatformError> blessJob(
      const std::string& label, const Authorization& authorization) override;

  // For the end of the process, once its quit path has run: ends a pkexec
  // that still waits for the administrator's answer (whatever it would have
  // said is no one's answer now) and starts no installer after. Any thread.
  void endRunning();

 private:
  struct RunResult;

  // Runs argv (no shell, no intermediate process, so that pkexec's subject
  // is this process) and waits for it, with `busAddress_`, when given, as
  // its system bus.
  RunResult run(const std::vector<std::string>& argv);

  const std::string helperProgram_;
  const SystemRoot root_;
  const bool privileged_;
  const std::string busAddress_;
  std::mutex mutex_;
  // The installers running now, and whether the process is ending.
  std::vector<pid_t> running_;
  bool ended_ = false;
};

}  // namespace zen
