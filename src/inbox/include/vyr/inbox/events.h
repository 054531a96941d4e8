// How the inbox tells the application what changed: the connection status, the "vyr-state"
// event with the tray rebuild, toasts and loud alerts, and the digest flush task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vyr/inbox/notify.h"
#include "vyr/inbox/state.h"

namespace vyr::inbox {

// Replaces the status and announces it with emit_state. Logs INFO "connection {}" when the
// tray text changes. A write that carries the generation of its writer is dropped (nothing is
// changed or emitted) when a newer generation has begun, so an old supervisor or gateway task
// never overwrites the current status. Takes the lock; the caller must not hold it.
void set_connection_status(AppState& state, ConnectionStatus status,
                           std::optional<uint64_t> generation = std::nullopt);

// Under a burst the page's state and the tray are announced at most once per this interval.
inline constexpr std::chrono::milliseconds STATE_ANNOUNCE_INTERVAL{250};
// Toasts: at most TOAST_BURST_LIMIT are shown within TOAST_WINDOW; the others of that window are
// announced together when it ends, in one toast that says how many arrived.
inline constexpr std::chrono::seconds TOAST_WINDOW{5};
inline constexpr uint32_t TOAST_BURST_LIMIT = 3;

// Announces the current state: builds the snapshot under the lock, then emits "vyr-state" and
// has the tray rebuilt from the status and the six newest envelopes. Failures to emit or post
// are dropped. Calls are coalesced: the first after a quiet interval announces at once; later
// ones within STATE_ANNOUNCE_INTERVAL are carried by one announcement of the then current state
// when the interval ends (from a task of its own; never waits).
void emit_state(AppState& state);

// Posts the toast (title trimmed, "Vyr" when blank) and then the loud alert the decision asks
// for to the main thread. Never waits; a refused post is dropped. Beyond TOAST_BURST_LIMIT in a
// TOAST_WINDOW the toast is held (logged, one INFO line each) and counted into the summary
// toast "N more messages arrived" at the window's end, with the loudest alert held.
void dispatch_notification(AppState& state, const std::string& title, const std::string& text,
                           const NotifyDecision& decision);

// The text of the summary toast for `held` toasts.
std::string held_toasts_text(uint32_t held);

// Announces one finished batch with the given muting, do-not-disturb and loudness.
void digest_notification(AppState& state, const Pending& batch, bool muted, bool dnd,
                         uint8_t loudness);

// One pass of the flush: takes the batches whose period has ended out of the map, writes
// digest.json when it took any, and announces them outside the lock. Returns how many.
size_t digest_flush_pass(AppState& state);

// Runs digest_flush_pass every DIGEST_FLUSH_INTERVAL on the state's clock, starting at once,
// until the state is stopping.
void digest_flush_task(const std::shared_ptr<AppState>& state);

// Current UTC time in whole seconds on the state's clock; 0 before 1970.
uint64_t unix_now_secs(const AppState& state);

}  // namespace vyr::inbox
