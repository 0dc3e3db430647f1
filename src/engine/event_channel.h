// EventChannel: a stream of events from the host to the interface over one
// named channel, as the engine's event channels speak it in the standard
// method codec. The interface's "listen" call starts the stream and its
// "cancel" call ends it, each answered null or with an error; each event
// goes out as a success envelope, each error event as an error envelope,
// and the end of the stream as an empty message. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/sequence_checker.h"
#include "engine/binary_messenger.h"
#include "engine/method_call.h"

namespace zen::engine {

// Where a stream's events go. Once the interface cancels the stream (or
// listens again, which starts a new one), what is sent here goes nowhere.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void success(EncodableValue event) = 0;
  virtual void error(MethodError error) = 0;
  // Ends the stream; nothing sent after it goes out.
  virtual void endOfStream() = 0;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Starts a stream whose events go to `sink`. An error answers "listen"
  // and no stream starts.
  virtual std::optional<MethodError> onListen(
      const EncodableValue& arguments, std::unique_ptr<EventSink> sink) = 0;
  // Ends the stream; an error answers "cancel" (the stream ends anyway).
  virtual std::optional<MethodError> onCancel(
      const EncodableValue& arguments) = 0;
};

class EventChannel {
 public:
  // The code and message of the answer to "cancel" with no stream to end,
  // as the engine's own event channels answer it.
  static constexpr char kNoStreamCode[] = "error";
  static constexpr char kNoStreamMessage[] = "No active stream to cancel";

  EventChannel(BinaryMessenger& messenger, std::string name);

  // The messenger keeps `handler` while it is set; an empty one removes it.
  // A "listen" while a stream runs cancels that stream first.
  void setStreamHandler(std::shared_ptr<StreamHandler> handler);

 private:
  SequenceChecker sequence_;
  BinaryMessenger& messenger_;
  std::string name_;
};

}  // namespace zen::engine
