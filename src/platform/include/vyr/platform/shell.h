// Shell: the main thread and the one window "main".
//
// Every call returns a value or one line of error text and never throws. Window calls must be
// made on the main thread (post() carries work there); post() itself may be called from any
// thread.
#pragma once

#include <functional>
#include <string>

#include "vyr/util/result.h"

namespace vyr::platform {

enum class AttentionKind { kCritical, kInformational, kStop };

enum class WindowEvent { kCloseRequested, kFocusGained, kFocusLost };

class Shell {
 public:
  virtual ~Shell() = default;

  // Queues fn to run on the main thread, fire and forget. Returns false when the post is
  // refused (the loop has ended); the closure is then dropped without running.
  virtual bool post(std::function<void()> fn) = 0;

  // Ends the main loop; the process then exits with `code`. Returns false when the request
  // cannot be delivered (the caller then exits directly).
  virtual bool quit(int code) = 0;

  // True while the window "main" exists.
  virtual bool has_window() const = 0;

  virtual Status show_window() = 0;
  virtual Status hide_window() = 0;
  virtual Status unminimize() = 0;
  virtual Status focus_window() = 0;
  // Shows (true) or removes (false) the window's taskbar button (skip-taskbar hint).
  virtual Status set_taskbar_visible(bool visible) = 0;
  virtual Status request_attention(AttentionKind kind) = 0;
  virtual Result<bool> window_visible() const = 0;

  // The handler receives every event of the window "main" on the main thread. A close
  // request is always refused by the shell (the window stays alive); the handler decides
  // whether to hide it.
  virtual void set_window_handler(std::function<void(WindowEvent)> handler) = 0;
};

}  // namespace vyr::platform
