#include "helper/update_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string_view>

#include "helper/child_process.h"
#include "helper/copy_as_user.h"
#include "helper/embedded_files.h"

namespace zen::helper {
namespace {

constexpr char kPackageName[] = "zentrio";
// Installed beside the application, it must move to the same version with
// it (it depends on exactly that version).
constexpr char kCompanionName[] = "zentrio-packet-tunnel";
constexpr char kStaging[] = "var/cache/zentrio-helper";
// The staged files of the application's package and of its companion.
constexpr const char* kStaged[] = {"update.deb", "update-tunnel.deb"};
constexpr const char* kStagedSignatures[] = {"update.deb.sig",
                                             "update-tunnel.deb.sig"};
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

// The value of `key` in dpkg-deb's "Key: value" lines; empty if none.
std::string fieldOf(const std::string& lines, const std::string& key) {
  const std::string start = key + ": ";
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    if (lines.compare(at, start.size(), start) == 0) {
      return lines.substr(at + start.size(), end - at - start.size());
    }
    at = end + 1;
  }
  return "";
}

// A version or architecture that can be part of a file name as Debian's
// tools name packages (the version without its epoch); empty if it cannot.
std::string fileNamePart(const std::string& value) {
  std::string part = value.substr(value.find(':') + 1);
  for (char c : part) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view(".+~-").find(c) == std::string_view::npos) {
      return "";
    }
  }
  return part;
}

}  // namespace

struct UpdateInstaller::Job {
  Done done;
  uid_t callerUid = 0;
  // What the caller named: the application's package, then, when the
  // companion is installed, the companion's beside it.
  std::vector<std::string> paths;
  std::string version;
  std::string architecture;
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
  job->callerUid = callerUid;
  job->paths.push_back(path);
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
  fetch(job, 0);
}

std::string UpdateInstaller::staged(const Job& job, size_t index,
                                    bool signature) {
  return job.stagingPath + "/" +
         (signature ? kStagedSignatures[index] : kStaged[index]);
}

void UpdateInstaller::fetch(std::shared_ptr<Job> job, size_t index) {
  // The staging folder is root's alone: its files are written in place.
  auto stage = [&](const char* name) {
    unlinkat(job->staging.get(), name, 0);
    return files::UniqueFd(
        openat(job->staging.get(), name,
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  };
  auto package = std::make_shared<files::UniqueFd>(stage(kStaged[index]));
  auto signature =
      std::make_shared<files::UniqueFd>(stage(kStagedSignatures[index]));
  if (!package->valid() || !signature->valid()) {
    finish(job, error("InstallFailed", "The update cannot be staged."));
    return;
  }
  const std::string& path = job->paths[index];
  // Read as the caller, so the root helper never reads for a caller what
  // the caller could not, in a child, so the loop never waits on it.
  copyAsUser(
      event_, job->callerUid,
      {{path, package->get()}, {path + ".sig", signature->get()}},
      {kMaxPackageBytes, kOpenLimitUsec, kCopyLimitUsec},
      [this, job, index, package,
       signature](std::optional<CopyFailure> failure) {
        *package = files::UniqueFd();
        *signature = files::UniqueFd();
        if (!failure) {
          verify(job, index);
        } else if (index > 0) {
          finish(job, error("CompanionMissing",
                            std::string(kCompanionName) +
                                " is installed, so the update needs its "
                                "signed package of the same version beside "
                                "the installer: " +
                                failure->text));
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

void UpdateInstaller::verify(std::shared_ptr<Job> job, size_t index) {
  const std::string& s = job->stagingPath;
  clearOutput(job->output.get());
  // An empty home: no keyring of root's is consulted, only this one key.
  runChild(
      event_,
      {"/usr/bin/gpgv", "--homedir", s, "--keyring", s + "/" + kKeyringFile,
       staged(*job, index, true), staged(*job, index, false)},
      kToolEnvironment, job->output.get(), [this, job, index](ChildResult r) {
        if (r.exitStatus != 0) {
          const std::string whose =
              index == 0 ? std::string("The installer's signature")
                         : "The signature of " + job->paths[index];
          finish(job, error("SignatureInvalid",
                            whose + " is not the update key's: " + r.output));
          return;
        }
        inspect(job, index);
      });
}

void UpdateInstaller::inspect(std::shared_ptr<Job> job, size_t index) {
  clearOutput(job->output.get());
  runChild(
      event_,
      {"/usr/bin/dpkg-deb", "--field", staged(*job, index, false), "Package",
       "Version", "Architecture"},
      kToolEnvironment, job->output.get(), [this, job, index](ChildResult r) {
        const char* wanted = index == 0 ? kPackageName : kCompanionName;
        const std::string name = fieldOf(r.output, "Package");
        const std::string version = fieldOf(r.output, "Version");
        if (r.exitStatus != 0 || name != wanted ||
            (index > 0 && version != job->version)) {
          const std::string what = r.exitStatus != 0 ? r.output : name;
          finish(job, error("WrongPackage",
                            index == 0
                                ? "The installer is not a package of " +
                                      std::string(wanted) + " (" + what + ")."
                                : job->paths[index] + " is not a package of " +
                                      wanted + " " + job->version + " (" +
                                      what + " " + version + ")."));
          return;
        }
        if (index > 0) {
          installPackages(job);
          return;
        }
        job->version = version;
        job->architecture = fieldOf(r.output, "Architecture");
        findCompanion(job);
      });
}

void UpdateInstaller::findCompanion(std::shared_ptr<Job> job) {
  clearOutput(job->output.get());
  const std::string admin =
      "--admindir=" + (settings_.root == "/" ? "" : settings_.root) +
      "/var/lib/dpkg";
  runChild(
      event_,
      {"/usr/bin/dpkg-query", admin, "--show",
       "--showformat=${db:Status-Status}", kCompanionName},
      kToolEnvironment, job->output.get(), [this, job](ChildResult r) {
        // A dpkg-query that could not run, was killed or failed otherwise
        // says nothing of the plug-in: the update does not guess.
        if (r.exitStatus != 0 && r.exitStatus != 1) {
          finish(job,
                 error("InstallFailed",
                       std::string("Whether ") + kCompanionName +
                           " is installed cannot be told: dpkg-query " +
                           (r.exitStatus < 0
                                ? std::string("did not run to its end.")
                                : "failed with status " +
                                      std::to_string(r.exitStatus) + ".")));
          return;
        }
        // Not known to dpkg (status 1) or known but not installed: the
        // application's package goes alone.
        if (r.exitStatus != 0 || r.output != "installed") {
          installPackages(job);
          return;
        }
        const std::string& installer = job->paths[0];
        const std::string version = fileNamePart(job->version);
        const std::string architecture = fileNamePart(job->architecture);
        if (version.empty() || architecture.empty()) {
          finish(job, error("WrongPackage",
                            "The installer's version or architecture cannot "
                            "name a package file."));
          return;
        }
        job->paths.push_back(installer.substr(0, installer.rfind('/') + 1) +
                             kCompanionName + "_" + version + "_" +
                             architecture + ".deb");
        fetch(job, 1);
      });
}

void UpdateInstaller::installPackages(std::shared_ptr<Job> job) {
  clearOutput(job->output.get());
  std::vector<std::string> argv;
  if (settings_.root == "/") {
    // apt brings new dependencies along, and never removes a package: the
    // two packages move together or not at all.
    argv = {"/usr/bin/apt-get",
            "install",
            "-y",
            "-q",
            "--no-install-recommends",
            "--no-remove",
            "-o",
            "Dpkg::Options::=--force-confold"};
  } else {
    argv = {"/usr/bin/dpkg", "--root=" + settings_.root, "--force-not-root",
            "--force-bad-path", "--install"};
  }
  for (size_t i = 0; i < job->paths.size(); ++i) {
    argv.push_back(staged(*job, i, false));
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
    for (const char* name : {kStaged[0], kStaged[1], kStagedSignatures[0],
                             kStagedSignatures[1], kKeyringFile, kOutputFile}) {
      unlinkat(job->staging.get(), name, 0);
    }
  }
  busy_ = false;
  Done done = std::move(job->done);
  done(std::move(failure));
}

}  // namespace zen::helper
