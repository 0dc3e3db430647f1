// DesktopShare: what a Linux desktop offers in place of a share sheet: text
// put on the clipboard with a notice that says so, and files shown in the
// person's file manager (or offered to the desktop's "open with" chooser).
// Main queue only; each completion runs once, on the main queue.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zen {

class DesktopShare {
 public:
  virtual ~DesktopShare() = default;

  struct Outcome {
    enum class Kind {
      kCopied,     // the text is on the clipboard, the notice sent
      kShown,      // the file manager shows the files
      kChooser,    // the person chose an application for each file
      kCancelled,  // the person closed the chooser without choosing
      kRefused,    // a path is not a regular file the user can read
      kFailed,     // nothing on the desktop could take it
    };
    Kind kind = Kind::kFailed;
    // kRefused: the path refused; kFailed: what went wrong, for people.
    std::string detail;
  };
  using Completion = std::function<void(Outcome)>;

  struct Notice {
    std::string title;
    std::string body;
  };
  // Puts `text` on the clipboard of the window's display, then sends
  // `notice`.
  virtual void copyText(const std::string& text, const Notice& notice,
                        Completion done) = 0;
  // Absolute paths of files; each must be a regular file the user can read,
  // or nothing is shown and the first other one is refused.
  virtual void showFiles(const std::vector<std::string>& paths,
                         Completion done) = 0;
};

}  // namespace zen
