// A credential store that reads each entry from the one below it once. A start reads every
// followed topic's key from several places (the sync, the settings view the page asks for again
// and again, the account's grants), and a Secret Service read is a D-Bus round trip or more.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vyr/platform/credential_store.h"

namespace vyr::platform {
namespace {

class RememberingStore : public CredentialStore {
 public:
  explicit RememberingStore(std::shared_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}

  CredentialResult<std::string> get(std::string_view service, std::string_view user) override {
    Key key{std::string(service), std::string(user)};
    uint64_t seen, reaches;
    {
      std::lock_guard lock(mu_);
      Entry& e = entries_[key];
      if (e.known) {
        if (e.locked) return credential_locked();
        if (e.value) return *e.value;
        return credential_missing();
      }
      seen = e.changes;
      reaches = reaches_;
    }
    auto got = inner_->get(service, user);
    // A locked keyring's answer holds until a keyring is unlocked, which the store below tells.
    const bool locked = !got.ok() && got.error().locked;
    if (got.ok() || got.missing() || locked) {
      std::lock_guard lock(mu_);
      Entry& e = entries_[key];
      // A write or removal, or an unlock, that began while this read ran may have changed what
      // is there.
      if (e.changes == seen && (!locked || reaches_ == reaches)) {
        e.known = true;
        e.locked = locked;
        if (got.ok())
          e.value = got.value();
        else
          e.value.reset();
      }
    }
    return got;
  }

  void watch_reach(std::function<void()> listener) override {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
  }

  // The store below may now read what it could not: the locked answers are asked again.
  void reached() {
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard lock(mu_);
      ++reaches_;
      for (auto& [key, e] : entries_) {
        if (e.known && e.locked) {
          e.known = false;
          ++e.changes;
        }
      }
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener();
  }

  void read_ahead(std::string_view service, const std::vector<std::string>& users) override {
    // A keyring answers one read at a time, each a round trip: several in flight keep it busy.
    std::atomic<size_t> next{0};
    auto read = [&] {
      for (size_t i; (i = next++) < users.size();) (void)get(service, users[i]);
    };
    std::vector<std::thread> readers;
    for (size_t n = 1; n < std::min(kReaders, users.size()); ++n) readers.emplace_back(read);
    read();
    for (auto& r : readers) r.join();
  }

  CredentialStatus set(std::string_view service, std::string_view user,
                       std::string_view value) override {
    forget(service, user);
    auto done = inner_->set(service, user, value);
    // Not taken as the value: a store may keep something else, which the next read then shows.
    forget(service, user);
    return done;
  }

  CredentialStatus remove(std::string_view service, std::string_view user) override {
    forget(service, user);
    auto done = inner_->remove(service, user);
    forget(service, user);
    return done;
  }

 private:
  static constexpr size_t kReaders = 8;
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    bool known = false;
    bool locked = false;               // known: a locked keyring keeps it out of reach
    std::optional<std::string> value;  // nullopt while known: no such entry
    uint64_t changes = 0;              // writes and removals begun or ended so far
  };

  void forget(std::string_view service, std::string_view user) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[Key{std::string(service), std::string(user)}];
    e.known = false;
    e.locked = false;
    e.value.reset();
    ++e.changes;
  }

  std::shared_ptr<CredentialStore> inner_;
  std::mutex mu_;
  std::map<Key, Entry> entries_;
  uint64_t reaches_ = 0;  // times the store below came within reach
  std::vector<std::function<void()>> listeners_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_remembering_store(std::shared_ptr<CredentialStore> inner) {
  auto store = std::make_shared<RememberingStore>(inner);
  inner->watch_reach([weak = std::weak_ptr<RememberingStore>(store)] {
    if (auto s = weak.lock()) s->reached();
  });
  return store;
}

}  // namespace vyr::platform
