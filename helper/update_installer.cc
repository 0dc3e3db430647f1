#include "helper/update_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "helper/child_process.h"
#include "helper/copy_as_user.h"
#include "helper/embedded_files.h"

namespace zen::helper {
namespace {

constexpr char kPackageName[] = "zentrio";
constexpr char kStaging[] = "var/cache/zentrio-helper";
constexpr char kPackageFile[] = "update.deb";
constexpr char kSignatureFile[] = "update.deb.sig";
constexpr char kKeyringFile[] = "update-keyring.gpg";
constexpr char kOutputFile[] = "output.log";
// This application's package is about a megabyte; with the UI engine's
// own libraries a release may grow to some tens: more is not one of ours.
constexpr off_t kMaxPackageBytes = 128ll * 1024 * 1024;
// Opening two local files takes microseconds; a path that takes seconds is
// on a file system the caller holds still. 128 MiB copy in well under 20 s
// from any disk; the host gives the whole update 40 s.
constexpr uint64_t kOpenLimitUsec = 3ull * 1000 * 1000;
constexpr uint64_t kCopyLimitUsec = 20ull * 1000 * 1000;
constexpr char kErrorPrefix[] = "com.zentrio.mac.helper.Error.";

UpdateError error(const char* name, std::string message) {
  return {std::string(kErrorPrefix) + name, std::move(message)};
}

const std::vector<std::string> kToolEnvironment = {
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
    "DEBIAN_FRONTEND=noninteractive"};

// Empties the tools' shared output file before the next tool writes, and
// rewinds it: the children write through its shared offset.
void clearOutput(int fd) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    // The tail then also holds the earlier tool's lines: harmless.
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

struct UpdateInstaller::Job {
  Done done;
  files::UniqueFd package;
  files::UniqueFd signature;
  files::UniqueFd staging;
  std::string stagingPath;
  files::UniqueFd output;
};

UpdateInstaller::UpdateInstaller(sd_event* event, UpdateSettings settings)
    : event_(event), settings_(std::move(settings)) {}

void UpdateInstaller::install(const std::string& path, uid_t callerUid,
                              Done done) {
  if (busy_) {
    done(error("UpdateBusy", "Another update is being installed."));
    return;
  }
  auto job = std::make_shared<Job>();
  job->done = std::move(done);
  busy_ = true;

  files::Opened root = files::openTrusted(settings_.root, geteuid(), true);
  files::Opened staging =
      root.ok()
          ? files::makeTrustedFolders(root.fd.get(), kStaging, geteuid(), 0700)
          : std::move(root);
  if (!staging.ok() || fchmod(staging.fd.get(), 0700) != 0) {
    finish(job, error("InstallFailed",
                      "The update cannot be staged: " + staging.error));
    return;
  }
  job->staging = std::move(staging.fd);
  job->stagingPath =
      (settings_.root == "/" ? "" : settings_.root) + "/" + kStaging;
  // The staging folder is root's alone: its files are written in place.
  auto stage = [&](const char* name) {
    unlinkat(job->staging.get(), name, 0);
    return files::UniqueFd(
        openat(job->staging.get(), name,
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  };
  job->package = stage(kPackageFile);
  job->signature = stage(kSignatureFile);
  if (!job->package.valid() || !job->signature.valid()) {
    finish(job, error("InstallFailed", "The update cannot be staged."));
    return;
  }
  // Read as the caller, so the root helper never reads for a caller what
  // the caller could not, in a child, so the loop never waits on it.
  copyAsUser(
      event_, callerUid,
      {{path, job->package.get()}, {path + ".sig", job->signature.get()}},
      {kMaxPackageBytes, kOpenLimitUsec, kCopyLimitUsec},
      [this, job](std::optional<CopyFailure> failure) {
        job->package = files::UniqueFd();
        job->signature = files::UniqueFd();
        if (!failure) {
          stageKey(job);
        } else if (failure->index == 0) {
          finish(job, error("InstallerUnreadable",
                            "The installer cannot be used: " + failure->text));
        } else {
          finish(job, error("SignatureMissing",
                            "The installer has no usable signature: " +
                                failure->text));
        }
      });
}

void UpdateInstaller::stageKey(std::shared_ptr<Job> job) {
  std::optional<std::string> failure;
  if (settings_.keyring.empty()) {
    failure = files::replaceFileAt(
        job->staging.get(), kKeyringFile, 0600,
        files::bytesWriter(std::string_view(
            reinterpret_cast<const char*>(kUpdateKey), sizeof kUpdateKey)));
  } else {
    files::UniqueFd keyring(
        open(settings_.keyring.c_str(), O_RDONLY | O_CLOEXEC));
    failure = keyring.valid()
                  ? files::replaceFileAt(job->staging.get(), kKeyringFile, 0600,
                                         files::copyWriter(keyring.get()))
                  : std::optional<std::string>("the keyring cannot be read");
  }
  if (failure) {
    finish(job,
           error("InstallFailed", "The update cannot be staged: " + *failure));
    return;
  }
  job->output = files::UniqueFd(
      openat(job->staging.get(), kOutputFile,
             O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!job->output.valid()) {
    finish(job, error("InstallFailed", "The update cannot be staged."));
    return;
  }
  verify(job);
}

void UpdateInstaller::verify(std::shared_ptr<Job> job) {
  const std::string& s = job->stagingPath;
  clearOutput(job->output.get());
  // An empty home: no keyring of root's is consulted, only this one key.
  runChild(
      event_,
      {"/usr/bin/gpgv", "--homedir", s, "--keyring", s + "/" + kKeyringFile,
       s + "/" + kSignatureFile, s + "/" + kPackageFile},
      kToolEnvironment, job->output.get(), [this, job](ChildResult r) {
        if (r.exitStatus != 0) {
          finish(job, error("SignatureInvalid",
                            "The installer's signature is not the "
                            "update key's: " +
                                r.output));
          return;
        }
        checkName(job);
      });
}

void UpdateInstaller::checkName(std::shared_ptr<Job> job) {
  clearOutput(job->output.get());
  runChild(event_,
           {"/usr/bin/dpkg-deb", "--field",
            job->stagingPath + "/" + kPackageFile, "Package"},
           kToolEnvironment, job->output.get(), [this, job](ChildResult r) {
             const std::string name = trimmed(r.output);
             if (r.exitStatus != 0 || name != kPackageName) {
               finish(job,
                      error("WrongPackage",
                            "The installer is not a package of " +
                                std::string(kPackageName) + " (" +
                                (r.exitStatus != 0 ? r.output : name) + ")."));
               return;
             }
             installPackage(job);
           });
}

void UpdateInstaller::installPackage(std::shared_ptr<Job> job) {
  clearOutput(job->output.get());
  const std::string package = job->stagingPath + "/" + kPackageFile;
  std::vector<std::string> argv;
  if (settings_.root == "/") {
    argv = {"/usr/bin/apt-get",
            "install",
            "-y",
            "-q",
            "--no-install-recommends",
            "-o",
            "Dpkg::Options::=--force-confold",
            package};
  } else {
    argv = {"/usr/bin/dpkg",    "--root=" + settings_.root,
            "--force-not-root", "--force-bad-path",
            "--install",        package};
  }
  runChild(event_, argv, kToolEnvironment, job->output.get(),
           [this, job](ChildResult r) {
             if (r.exitStatus != 0) {
               finish(job,
                      error("InstallFailed",
                            "The package could not be installed: " + r.output));
               return;
             }
             finish(job, std::nullopt);
           });
}

void UpdateInstaller::finish(const std::shared_ptr<Job>& job,
                             std::optional<UpdateError> failure) {
  if (job->staging.valid()) {
    for (const char* name :
         {kPackageFile, kSignatureFile, kKeyringFile, kOutputFile}) {
      unlinkat(job->staging.get(), name, 0);
    }
  }
  busy_ = false;
  Done done = std::move(job->done);
  done(std::move(failure));
}

}  // namespace zen::helper
