// WebViews: web pages in windows of their own, apart from the interface's
// view: the interface opens them, drives their navigation, runs scripts in
// them and hears what happens there. A page in one never reaches the host's
// bridge; it posts only to the names the interface registered. Main queue
// only; events arrive on the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zen {

class WebViews {
 public:
  using ViewId = int64_t;

  // What happens in the views, each event naming its view.
  class Events {
   public:
    virtual ~Events() = default;
    // A navigation the view lets through, before it starts.
    virtual void urlRequested(ViewId id, const std::string& url) = 0;
    virtual void navigationStarted(ViewId id) = 0;
    virtual void navigationCompleted(ViewId id) = 0;
    virtual void historyChanged(ViewId id, bool canGoBack,
                                bool canGoForward) = 0;
    // The page posted `bodyJson` (JSON text) to the registered `name`.
    virtual void scriptMessage(ViewId id, const std::string& name,
                               const std::string& bodyJson) = 0;
    // The page asked for text (window.prompt); `answer` once, with the text.
    virtual void prompt(ViewId id, const std::string& message,
                        const std::string& defaultText,
                        std::function<void(std::string)> answer) = 0;
    // The window closed, by the person or by close(): once per view.
    virtual void closed(ViewId id) = 0;
  };

  // A script's outcome: its value as JSON text (none when the value has no
  // JSON form, such as undefined), or the exception's message.
  struct ScriptResult {
    std::optional<std::string> json;
    std::optional<std::string> error;
  };
  using ScriptDone = std::function<void(ScriptResult)>;

  struct WindowOptions {
    int width = 1280;
    int height = 720;
    std::string title;  // empty: the page's own title shows
  };

  virtual ~WebViews() = default;

  virtual void setEvents(Events* events) = 0;
  // Opens a window for view `id` (the caller's, not yet in use).
  virtual void create(ViewId id, const WindowOptions& options) = 0;
  // Every call below names a view that is open; the caller checks.
  // Loads an http or https URL; false for any other.
  virtual bool load(ViewId id, const std::string& url) = 0;
  virtual void addMessageName(ViewId id, const std::string& name) = 0;
  virtual void removeMessageName(ViewId id, const std::string& name) = 0;
  // Runs `script` at the start of each page of the top frame.
  virtual void addStartScript(ViewId id, const std::string& script) = 0;
  // The default user agent followed by `suffix`.
  virtual void setUserAgentSuffix(ViewId id, const std::string& suffix) = 0;
  virtual void back(ViewId id) = 0;
  virtual void forward(ViewId id) = 0;
  virtual void reload(ViewId id) = 0;
  virtual void stop(ViewId id) = 0;
  // `done` exactly once, also when the view closes first.
  virtual void evaluate(ViewId id, const std::string& script,
                        ScriptDone done) = 0;
  virtual void close(ViewId id) = 0;
  // Forgets the views' cookies and local storage; `done` once.
  virtual void clearData(std::function<void()> done) = 0;
};

}  // namespace zen
