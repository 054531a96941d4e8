// In-memory credential store for tests, with scripted failures.
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "vyr/platform/credential_store.h"

namespace vyr::platform {

// Kept apart from every other failure by its kind, kMissing, so callers can treat an absent entry
// as an answer rather than an error.
CredentialError credential_missing() {
  return {CredentialErrorKind::kMissing, "No matching entry found in secure storage"};
}

CredentialError credential_unreachable(std::string_view detail) {
  return {CredentialErrorKind::kUnreachable,
          "Couldn't access platform secure storage: " + std::string(detail)};
}

CredentialError credential_failed(std::string_view detail) {
  return {CredentialErrorKind::kFailed, "Platform secure storage failure: " + std::string(detail)};
}

// A locked keyring counts as unreachable, so FallbackStore::set falls back to the file for it,
// while the locked flag lets RememberingStore keep the answer until a reach announcement.
CredentialError credential_locked() {
  CredentialError e = credential_unreachable("a keyring is locked");
  e.locked = true;
  return e;
}

namespace {
// One pending failure per operation; a count of zero repeats forever too, since only a positive
// count is counted down.
struct Script {
  std::optional<CredentialError> error;
  int times = 0;  // < 0: forever
};
}  // namespace

struct MemoryCredentialStore::Impl {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> entries;
  // One slot per Op, indexed by its integer value, so each Op must be 0, 1 or 2.
  Script scripts[3];
  // When set, set stores its result instead of the value given, modelling a store that keeps
  // something other than what was written.
  std::function<std::string(std::string_view)> tamper;
  // Counts only sets that stored something; scripted failures and removals leave it alone.
  int writes = 0;
  std::vector<std::function<void()>> listeners;

  // Consumes one scripted failure of `op`, if any.
  std::optional<CredentialError> scripted(Op op) {
    Script& s = scripts[static_cast<int>(op)];
    if (!s.error) return std::nullopt;
    CredentialError e = *s.error;
    // With times 2, the first two calls return the error and the second clears it, so the third
    // reaches the entries.
    if (s.times > 0 && --s.times == 0) s.error.reset();
    return e;
  }
};

MemoryCredentialStore::MemoryCredentialStore() : impl_(std::make_unique<Impl>()) {}
MemoryCredentialStore::~MemoryCredentialStore() = default;

CredentialResult<std::string> MemoryCredentialStore::get(std::string_view service,
                                                         std::string_view user) {
  std::lock_guard lock(impl_->mu);
  if (auto e = impl_->scripted(Op::kGet)) return *e;
  auto it = impl_->entries.find({std::string(service), std::string(user)});
  if (it == impl_->entries.end()) return credential_missing();
  return it->second;
}

CredentialStatus MemoryCredentialStore::set(std::string_view service, std::string_view user,
                                            std::string_view value) {
  std::lock_guard lock(impl_->mu);
  if (auto e = impl_->scripted(Op::kSet)) return *e;
  impl_->entries[{std::string(service), std::string(user)}] =
      impl_->tamper ? impl_->tamper(value) : std::string(value);
  ++impl_->writes;
  return CredentialDone{};
}

CredentialStatus MemoryCredentialStore::remove(std::string_view service, std::string_view user) {
  std::lock_guard lock(impl_->mu);
  if (auto e = impl_->scripted(Op::kRemove)) return *e;
  if (impl_->entries.erase({std::string(service), std::string(user)}) == 0) {
    return credential_missing();
  }
  return CredentialDone{};
}

void MemoryCredentialStore::fail(Op op, CredentialError error, int times) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[static_cast<int>(op)] = Script{std::move(error), times};
}

// Clears every scripted failure but keeps the entries, the tamper function, the write count and
// the listeners.
void MemoryCredentialStore::heal() {
  std::lock_guard lock(impl_->mu);
  for (Script& s : impl_->scripts) s = Script{};
}

void MemoryCredentialStore::tamper_writes(std::function<std::string(std::string_view)> tamper) {
  std::lock_guard lock(impl_->mu);
  impl_->tamper = std::move(tamper);
}

int MemoryCredentialStore::writes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->writes;
}

void MemoryCredentialStore::watch_reach(std::function<void()> listener) {
  std::lock_guard lock(impl_->mu);
  impl_->listeners.push_back(std::move(listener));
}

// Listeners run on a copy, after the lock is released, so one that calls back into this store does
// not block on its non-recursive mutex.
void MemoryCredentialStore::announce_reach() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(impl_->mu);
    listeners = impl_->listeners;
  }
  for (auto& listener : listeners) listener();
}

}  // namespace vyr::platform
