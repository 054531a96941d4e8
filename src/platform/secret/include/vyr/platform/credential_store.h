// CredentialStore: the operating system's store of small secrets (tokens, signature keys), reached
// by service name + user name. Three backends: the Secret Service (libsecret), a 0600 file in the
// application directory for machines where no Secret Service answers, and memory (tests).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vyr::platform {

// Why a call did not give what was asked. Callers treat these differently: a missing entry is an
// ordinary answer, an unreachable store means "try again later / fall back", a failure is an error.
enum class CredentialErrorKind {
  kMissing,      // no entry for this service + user
  kUnreachable,  // the store could not be reached (no service, locked, timed out)
  kFailed,       // the store answered with an error, or the entry's data is unusable
};

struct CredentialError {
  CredentialErrorKind kind;
  std::string text;  // one line, shown or logged as it is
  // kUnreachable because a keyring is locked: what it keeps may be there, out of reach until it
  // is unlocked.
  bool locked = false;
};

// Standard one-line texts for each kind.
CredentialError credential_missing();
CredentialError credential_unreachable(std::string_view detail);
CredentialError credential_failed(std::string_view detail);
// kUnreachable with `locked` set: "Couldn't access platform secure storage: a keyring is locked".
CredentialError credential_locked();

// A value or a CredentialError.
template <class T>
class [[nodiscard]] CredentialResult {
 public:
  CredentialResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  CredentialResult(CredentialError error)
      : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  // REQUIRES: ok()
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  // REQUIRES: !ok()
  const CredentialError& error() const { return std::get<1>(v_); }
  bool missing() const { return !ok() && error().kind == CredentialErrorKind::kMissing; }

 private:
  std::variant<T, CredentialError> v_;
};

struct CredentialDone {};
using CredentialStatus = CredentialResult<CredentialDone>;

// The interface every backend implements. Implementations are safe to call from any thread,
// also concurrently; calls may block for at most the backend's time-out, so the UI thread never
// calls them.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored text, or kMissing / kUnreachable / kFailed.
  virtual CredentialResult<std::string> get(std::string_view service, std::string_view user) = 0;
  // Creates or replaces the entry.
  virtual CredentialStatus set(std::string_view service, std::string_view user,
                               std::string_view value) = 0;
  // Removes the entry; kMissing when there was none. An entry the store could not remove (a
  // locked keyring keeps its items, a store that did not answer) answers kUnreachable or
  // kFailed, never kMissing: the entry may still be there.
  virtual CredentialStatus remove(std::string_view service, std::string_view user) = 0;

  // A store that remembers what it read (make_remembering_store) reads these entries now,
  // several at once, so that later reads find them; any other store does nothing.
  virtual void read_ahead(std::string_view /*service*/, const std::vector<std::string>& /*users*/) {
  }

  // Adds `listener`, called each time entries this store could not read may have come within
  // reach: a keyring was unlocked, or a store that had stopped answering answers again. It runs
  // on a thread of the store's own, never under one of its locks, and must not block. A store
  // whose reach never changes never calls it. Listeners stay for the life of the store.
  virtual void watch_reach(std::function<void()> /*listener*/) {}
};

// ---- Secret Service (libsecret) ----

// Whether a Secret Service answers on the session bus (running, or activatable). Never starts a
// session bus of its own and waits at most `timeout` per D-Bus call.
bool secret_service_available(std::chrono::milliseconds timeout = std::chrono::seconds(1));

// The Secret Service backend. It never asks a keyring to unlock, nor waits on a prompt: an entry
// a locked keyring keeps answers kUnreachable with `locked` set, at once, to a read or a removal
// (one the service's search does not find in any keyring answers kMissing), and a write while
// the keyring new items go to is locked answers the same and changes nothing. Every call is
// bounded by `timeout`: a call still running then is cancelled and answers kUnreachable, and
// every later call answers so at once, without asking, until the service answers again. Its
// watch_reach listeners hear of each unlock of a keyring (once the service lists it unlocked) and
// of the service answering again.
// `stopping` (may be empty) tells that the process is ending: a call still waiting then answers
// kUnreachable at once, and so does every later one.
std::shared_ptr<CredentialStore> make_secret_service_store(
    std::chrono::milliseconds timeout = std::chrono::seconds(5),
    std::function<bool()> stopping = {});

// ---- File fallback ----

// A JSON file (mode 0600, its directory 0700) holding service -> user -> value. Written whole via a
// temporary file and rename, so the file is always either the old or the new one. A file that
// cannot be read as such answers kFailed and is never overwritten.
std::shared_ptr<CredentialStore> make_file_store(std::filesystem::path file);

// The name of the fallback file inside the application directory.
inline constexpr std::string_view kCredentialFileName = "credentials.json";

// The fallback store's marks of removals the primary refused live under this prefix + service.
inline constexpr std::string_view kRemovedMarkPrefix = "removed:";

// ---- Choice for the app ----

// `primary`, falling back to `fallback` only while the primary cannot be reached (a Secret
// Service that answers but has no usable keyring, a locked keyring, a time-out). A write the
// primary cannot take goes to the fallback; a write it took removes any fallback copy. So a copy
// the fallback holds is always newer than the primary's, and reads try the fallback first.
// A removal takes the entry out of both, and is done only when the primary could remove it (or
// had none): else it answers the primary's error, and the fallback keeps a mark of the removal
// (under "removed:" + service): from then on the entry reads as missing, whatever the primary
// still keeps, and the first read that finds the primary able to remove it removes it there. A
// write clears the mark once the value is written. Cut short at any step, a write or a removal
// leaves what a read finds as it was before it or as it is after it.
// `warn` (may be empty) is called once, when the fallback is first written.
std::shared_ptr<CredentialStore> make_fallback_store(std::shared_ptr<CredentialStore> primary,
                                                     std::shared_ptr<CredentialStore> fallback,
                                                     std::function<void(const std::string&)> warn);

// The Secret Service (with the file store in `app_dir` as its fallback) when one answers, else
// the file store alone. `warn` (may be empty) is called once, with one line, when the file
// store is chosen or first used. `stopping`: see make_secret_service_store.
std::shared_ptr<CredentialStore> open_credential_store(
    const std::filesystem::path& app_dir, const std::function<void(const std::string&)>& warn,
    std::function<bool()> stopping = {});

// ---- Remembering reads ----

// `inner`, each entry read from it once: a value or a missing entry is remembered until a write
// or removal through this store touches that entry (the next read then asks `inner` again), and
// an answer "locked" also until `inner` tells that what it could not read may be within reach
// (watch_reach; this store's own listeners are called after it has forgotten those answers); a
// read `inner` could not answer otherwise (unreachable, failed) is not remembered. What another
// program changes in `inner` meanwhile is seen at the next start. Its read_ahead reads up to 8
// entries at a time, each on a thread of its own, and returns once all are read.
std::shared_ptr<CredentialStore> make_remembering_store(std::shared_ptr<CredentialStore> inner);

// ---- Memory (tests) ----

// An in-memory store with scripted failures.
class MemoryCredentialStore : public CredentialStore {
 public:
  enum class Op { kGet, kSet, kRemove };

  MemoryCredentialStore();
  ~MemoryCredentialStore() override;

  CredentialResult<std::string> get(std::string_view service, std::string_view user) override;
  CredentialStatus set(std::string_view service, std::string_view user,
                       std::string_view value) override;
  CredentialStatus remove(std::string_view service, std::string_view user) override;

  // The next `times` calls of `op` (every call when times < 0) fail with `error`.
  void fail(Op op, CredentialError error, int times = -1);
  // Stop every scripted failure.
  void heal();
  // Writes store `tamper(value)` instead of the value (a store that keeps something else).
  void tamper_writes(std::function<std::string(std::string_view)> tamper);
  // Number of successful writes so far.
  int writes() const;
  void watch_reach(std::function<void()> listener) override;
  // Calls the listeners, as a keyring's unlock does.
  void announce_reach();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyr::platform
