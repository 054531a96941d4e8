#include "vyr/account/takeup.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyr/account/chain.h"
#include "vyr/account/device.h"
#include "vyr/account/pending.h"
#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/net/api.h"
#include "vyr/util/log.h"
#include "vyr/util/task.h"

namespace vyr::account {
namespace {

// What AppData marks as unread when a take-up begins.
struct Marks {
  bool token = false;
  bool session = false;
  bool device_key = false;
  std::vector<std::string> topics;
};

// One entry read again: `read` false while the store still cannot be reached.
struct Reread {
  bool read = false;
  std::optional<std::string> value;
};

Reread read_again(platform::CredentialStore& store, std::string_view entry, bool marked) {
  if (!marked) return {};
  std::optional<platform::CredentialError> unread;
  auto value = keychain_get(store, entry, &unread);
  return {!unread, std::move(value)};
}

// What a take-up took, and so what follows it.
struct Taken {
  bool session = false;        // a session the store kept, now the signed-in one
  bool device_key = false;     // the stored device key, now this computer's
  bool device_absent = false;  // no usable key stored after all: the start's mint is due
  bool token = false;          // the stored API token, now the one used
  size_t topics = 0;           // topic keys the store answers for now
  bool signed_in = false;      // a session require_session accepts, after the take-up

  bool any() const { return session || device_key || device_absent || token || topics > 0; }
};

std::string taken_text(const Taken& t) {
  std::string out;
  auto add = [&](bool on, const std::string& what) {
    if (!on) return;
    if (!out.empty()) out += ", ";
    out += what;
  };
  add(t.session, "the session");
  add(t.device_key, "the device key");
  add(t.device_absent, "no device key stored");
  add(t.token, "the API token");
  add(t.topics > 0, std::to_string(t.topics) + " topic key(s) to read again");
  return out;
}

void announce(AppState& state, const TakeUpHooks& hooks) {
  if (!hooks.view || !state.host.emit) return;
  (void)state.host.emit("vyr-account", hooks.view(state));
}

// Takes, under the lock, what the store answered for the marks that still stand.
Taken apply(AppData& d, const Marks& marks, const Reread& token, const Reread& session,
            const Reread& device, const std::vector<std::pair<std::string, bool>>& topics) {
  Taken t;
  if (marks.session && d.unread.session && session.read) {
    d.unread.session.reset();
    auto stored = require_session(session.value.value_or(""));
    // A start that read the store would have used its session, over any copy of config.json.
    if (stored.ok() && stored.value() != d.session) {
      if (enter_session(d, stored.value(), "")) (void)save_config_file(d);
      t.session = true;
    }
  }
  if (marks.device_key && d.unread.device_key && device.read) {
    d.unread.device_key.reset();
    auto key = device_key_from(device.value.value_or(""));
    if (key && *key != d.device_key) {
      d.device_key = *key;
      t.device_key = true;
    } else if (!key && !device_key_from(d.device_key)) {
      t.device_absent = true;
    }
  }
  if (marks.token && d.unread.token && token.read) {
    d.unread.token.reset();
    std::string stored = first_valid_token(token.value, std::nullopt);
    if (!stored.empty() && stored != d.token) {
      d.token = std::move(stored);
      t.token = true;
    }
  }
  // Only topics the current generation still misses: a newer one has read them already.
  for (const auto& [id, read] : topics)
    if (read && d.unread_topic_keys.count(id) > 0) ++t.topics;
  t.signed_in = require_session(d.session).ok();
  return t;
}

// Announcements of reach, taken up one run at a time.
struct ReachWatch {
  std::weak_ptr<AppState> state;
  TakeUpHooks hooks;
  std::mutex mu;
  bool running = false;  // guarded by mu: a run is started or going on
  bool again = false;    // guarded by mu: an announcement came during that run
};

// Whether another run is due; else the runs end here.
bool run_again(ReachWatch& w) {
  std::lock_guard lock(w.mu);
  if (!w.again) {
    w.running = false;
    return false;
  }
  w.again = false;
  return true;
}

// Ends the runs when the task that held them goes without having ended them itself (it could not
// start, the state is gone or stopping, or a take-up threw): the next announcement starts a new
// one.
struct RunsEnd {
  std::shared_ptr<ReachWatch> watch;
  bool ended = false;
  ~RunsEnd() {
    if (ended) return;
    std::lock_guard lock(watch->mu);
    watch->running = false;
  }
};

void reach_announced(const std::shared_ptr<ReachWatch>& w) {
  {
    std::lock_guard lock(w->mu);
    if (w->running) {
      w->again = true;
      return;
    }
    w->running = true;
  }
  auto ends = std::make_shared<RunsEnd>();
  ends->watch = w;
  // The store's thread only starts the task: a take-up reads the store and sends requests.
  (void)spawn("credential_take_up", [ends] {
    ReachWatch& w = *ends->watch;
    for (;;) {
      auto state = w.state.lock();
      if (!state || state->stopping.load()) return;  // RunsEnd ends the runs
      take_up_unread(state, w.hooks);
      if (!run_again(w)) {
        ends->ended = true;
        return;
      }
    }
  });
}

}  // namespace

void take_up_unread(const std::shared_ptr<AppState>& state, const TakeUpHooks& hooks) {
  if (!state->credentials || state->stopping.load()) return;
  Marks marks;
  {
    auto g = state->lock();
    marks.token = g->unread.token.has_value();
    marks.session = g->unread.session.has_value();
    marks.device_key = g->unread.device_key.has_value();
    marks.topics.assign(g->unread_topic_keys.begin(), g->unread_topic_keys.end());
  }
  if (!marks.token && !marks.session && !marks.device_key && marks.topics.empty()) return;

  // Without the lock: a store that does not answer takes up to its time-out per read.
  platform::CredentialStore& store = *state->credentials;
  const Reread token = read_again(store, kTokenEntry, marks.token);
  const Reread session = read_again(store, kSessionEntry, marks.session);
  const Reread device = read_again(store, kDeviceEntry, marks.device_key);
  std::vector<std::string> entries;
  for (const auto& id : marks.topics) entries.push_back(topic_entry(id));
  store.read_ahead(kKeychainService, entries);
  std::vector<std::pair<std::string, bool>> topics;
  for (const auto& id : marks.topics)
    topics.emplace_back(id, read_again(store, topic_entry(id), true).read);

  Taken taken;
  {
    auto g = state->lock();
    taken = apply(*g, marks, token, session, device, topics);
  }
  if (!taken.any() || state->stopping.load()) return;
  log_info("took up from the credential store: " + taken_text(taken));

  // What the start task does with these, in its order: the device key, then the account chain.
  if (taken.device_absent)
    ensure_device_key(state);
  else if (taken.device_key && !taken.signed_in)
    push_device_follows(state);  // what waited for the key while signed out
  if (taken.session || (taken.signed_in && (taken.device_key || taken.device_absent))) {
    announce(*state, hooks);
    account_chain(state);  // ends with restart_sync, which reads the topic keys again
    announce(*state, hooks);
    return;
  }
  if (taken.device_key || taken.device_absent) announce(*state, hooks);
  if (taken.topics > 0 || taken.token) restart_sync(state);
}

void watch_credential_reach(const std::shared_ptr<AppState>& state, TakeUpHooks hooks) {
  if (!state->credentials) return;
  auto watch = std::make_shared<ReachWatch>();
  watch->state = state;
  watch->hooks = std::move(hooks);
  state->credentials->watch_reach([watch] { reach_announced(watch); });
  // The store may have come within reach between the start's reads and this call.
  reach_announced(watch);
}

}  // namespace vyr::account
