#include "linux/file_crash_reports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "linux/crash_handler.h"

namespace zen {

namespace {

// More than any report the handler writes; what is beyond is not ours.
constexpr size_t kMaxReportBytes = size_t{256} * 1024;

}  // namespace

FileCrashReports::FileCrashReports(std::string folder)
    : folder_(std::move(folder)) {}

std::vector<CrashReports::Report> FileCrashReports::pending() const {
  std::vector<Report> reports;
  DIR* dir = opendir(folder_.c_str());
  if (!dir) return reports;
  const int dirFd = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (!CrashHandler::isReportName(name)) continue;
    // Only regular files of the user's own, never through a link.
    const int fd = openat(dirFd, name.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == geteuid() &&
        static_cast<size_t>(info.st_size) <= kMaxReportBytes) {
      std::string text(static_cast<size_t>(info.st_size), '\0');
      size_t got = 0;
      while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      text.resize(got);
      reports.push_back({name, std::move(text)});
    }
    close(fd);
  }
  closedir(dir);
  std::sort(reports.begin(), reports.end(),
            [](const Report& a, const Report& b) { return a.id < b.id; });
  return reports;
}

void FileCrashReports::remove(const std::string& id) {
  // An id is only ever a report's own name: never a path elsewhere.
  if (!CrashHandler::isReportName(id)) return;
  unlink((folder_ + "/" + id).c_str());
}

bool FileCrashReports::keep(const std::string& text) {
  const std::string name = "crash-" + std::to_string(time(nullptr)) + "-" +
                           std::to_string(getpid()) + "-" +
                           std::to_string(++kept_) + ".report";
  const std::string path = folder_ + "/" + name;
  const std::string partial = path + ".partial";
  const int fd =
      open(partial.c_str(),
           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t put = 0;
  while (put < text.size()) {
    const ssize_t n = write(fd, text.data() + put, text.size() - put);
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  const bool written = put == text.size() && fsync(fd) == 0;
  close(fd);
  if (!written || rename(partial.c_str(), path.c_str()) != 0) {
    unlink(partial.c_str());
    return false;
  }
  return true;
}

void FileCrashReports::crashNow() { std::abort(); }

}  // namespace zen
