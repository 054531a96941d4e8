// The loopback side of a browser sign-in: listeners on 127.0.0.1 and [::1] on one port the
// system chooses, serving requests until the browser's callback with the attempt's state arrives,
// answered with a short page, and the authorization code (or why there is none) handed back to
// the sign-in command.
//
// This is a minimal responder, not a web server: per connection it reads one request head, looks
// only at the request target's query (code and state), writes one page and closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/util/clock.h"
#include "vyr/util/result.h"

namespace vyr::account {

// How long a sign-in waits for the browser, counted from the start of the wait.
inline constexpr std::chrono::seconds kSignInTimeout{600};

inline constexpr std::string_view kSignedInPage =
    "<html><body><p>Signed in. You can close this window and return to Vyr.</p></body></html>";
inline constexpr std::string_view kCanceledPage =
    "<html><body><p>Sign-in canceled. You can close this window.</p></body></html>";
inline constexpr std::string_view kSignInTimedOut =
    "sign-in timed out waiting for the browser. If macOS asked to allow incoming connections for "
    "Vyr, choose Allow and try again.";

// Reading of the request head stops once the buffer holds this many bytes.
inline constexpr size_t kMaxCallbackHead = 8192;
// A connection that has not sent its head this long after it was accepted is dropped unanswered.
inline constexpr std::chrono::seconds kCallbackReadTimeout{10};
// Connections read at once; a new one beyond this drops the oldest.
inline constexpr size_t kMaxCallbackConnections = 16;

// The text/plain page for any request that is not this attempt's callback.
inline constexpr std::string_view kBadRequestPage =
    "Bad request: this is not the sign-in Vyr is waiting for.\n";

// True once `buffer` holds a whole head: "\r\n\r\n" or "\n\n" anywhere, or kMaxCallbackHead
// bytes or more.
bool callback_head_complete(std::string_view buffer);

// What the callback's query carried (the last occurrence of each key counts).
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
};

// The request target of the head's first line (its second white-space separated field, "" when
// there is none), joined to "http://localhost" and parsed as a URL; then its query read as
// form pairs ("+" is a blank, percent escapes decoded, bad UTF-8 replaced). Fails with the URL
// parser's text.
Result<CallbackQuery> parse_callback_head(std::string_view head);

// The whole HTTP reply: the signed-in page when `signed_in` (a code with the expected state),
// else the canceled page.
std::string callback_reply(bool signed_in);

// The whole 400 reply with kBadRequestPage.
std::string callback_bad_request_reply();

// The outcome of one callback: "sign-in canceled" without a non-empty code, "state mismatch"
// when the state is missing or differs byte for byte, else the code.
Result<std::string> callback_result(const CallbackQuery& query, std::string_view expected_state);

// The listeners of one sign-in attempt. Move-only; closing happens on destruction at the latest.
class LoopbackListeners {
 public:
  struct Impl;
  explicit LoopbackListeners(std::unique_ptr<Impl> impl);
  LoopbackListeners(LoopbackListeners&&) noexcept;
  LoopbackListeners& operator=(LoopbackListeners&&) noexcept;
  ~LoopbackListeners();

  uint16_t port() const;
  bool has_ipv6() const;

  // Takes the listeners over, serves connections on all of them at once until a request carries
  // `expected_state`, and closes everything before returning. That request ends the wait: with
  // a non-empty code, the code (signed-in page); without, "sign-in canceled" (canceled page).
  // Any other request (no state, another state, no URL) gets the 400 page and the wait goes on;
  // a connection that fails or stays silent for kCallbackReadTimeout is dropped unanswered.
  // Also ends with "sign-in canceled" once `cancelled` answers true (asked every few tens of
  // milliseconds), the time-out text after kSignInTimeout of `clock`'s steady time, or an
  // accept error's system text.
  friend Result<std::string> wait_for_callback(LoopbackListeners listeners,
                                               std::string_view expected_state, Clock& clock,
                                               const std::function<bool()>& cancelled);

 private:
  std::unique_ptr<Impl> impl_;
};

Result<std::string> wait_for_callback(LoopbackListeners listeners, std::string_view expected_state,
                                      Clock& clock, const std::function<bool()>& cancelled = {});

// Binds 127.0.0.1 on a port the system chooses ("loopback bind: {}" on failure), then [::1] on
// the same port; when that fails the line "vyr: loopback [::1]:{port} bind failed ({error});
// IPv4 only" goes to standard error and the attempt goes on with IPv4 alone.
// `before_ipv6` (tests) runs with the chosen port between the two binds.
Result<LoopbackListeners> bind_loopback_listeners(
    const std::function<void(uint16_t port)>& before_ipv6 = {});

}  // namespace vyr::account
