// File fallback of the credential store, used only where no Secret Service answers. The file is
// private to the user (0600 in a 0700 directory) and replaced whole through a temporary file, so a
// crash mid-write leaves the previous secrets in place.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "vyr/platform/credential_store.h"
#include "vyr/util/file.h"

namespace vyr::platform {
namespace {

using Json = nlohmann::json;

std::string errno_text(int e) { return std::strerror(e); }

// Creates `dir` and its missing ancestors with mode 0700.
bool make_private_dirs(const std::filesystem::path& dir, std::string* error) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (!make_private_dirs(dir.parent_path(), error)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "could not create " + dir.string() + ": " + errno_text(errno);
    return false;
  }
  return true;
}

class FileStore : public CredentialStore {
 public:
  explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}

  CredentialResult<std::string> get(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mu_);
    auto doc = read();
    if (!doc.ok()) return doc.error();
    const Json& root = doc.value();
    auto s = root.find(std::string(service));
    if (s == root.end()) return credential_missing();
    auto u = s->find(std::string(user));
    if (u == s->end()) return credential_missing();
    return u->get<std::string>();
  }

  CredentialStatus set(std::string_view service, std::string_view user,
                       std::string_view value) override {
    std::lock_guard lock(mu_);
    auto doc = read();
    if (!doc.ok()) return doc.error();
    doc.value()[std::string(service)][std::string(user)] = std::string(value);
    return write(doc.value());
  }

  CredentialStatus remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mu_);
    auto doc = read();
    if (!doc.ok()) return doc.error();
    Json& root = doc.value();
    auto s = root.find(std::string(service));
    if (s == root.end() || s->erase(std::string(user)) == 0) return credential_missing();
    if (s->empty()) root.erase(s);
    return write(root);
  }

 private:
  // The whole file as service -> user -> value. A missing file is an empty store; a file that is
  // not exactly that shape is kept aside as damaged (one WARN) and the store starts empty, so the
  // next write never overwrites the user's old secrets. A file still standing after a failed load
  // (one this process may not read, or a damaged one that could not be moved) is a failure: a
  // write would replace it with only the new secret.
  CredentialResult<Json> read() {
    Json root = Json::object();
    const bool loaded = load_stored_file(file_.string(), [&](std::string_view bytes) -> Status {
      Json doc = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
      if (doc.is_discarded()) return err("not JSON");
      if (!doc.is_object()) return err("not an object of services");
      for (const auto& [service, users] : doc.items()) {
        if (!users.is_object()) return err("service " + service + " is not an object of users");
        for (const auto& [user, value] : users.items()) {
          if (!value.is_string()) return err("a value of service " + service + " is not text");
        }
      }
      root = std::move(doc);
      return {};
    });
    std::error_code ec;
    if (!loaded && std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) {
      std::string text = file_.filename().string() + " cannot be read";
      if (auto why = unreadable_stored_file(file_.string()))
        text += " (" + *why + "); " + unreadable_file_mend();
      return credential_failed(text);
    }
    return root;
  }

  CredentialStatus write(const Json& root) {
    std::string error;
    if (!make_private_dirs(file_.parent_path(), &error)) return credential_failed(error);
    // Secrets are rare and precious: flushed before they replace the old file.
    Status saved = replace_file(file_.string(), root.dump(2) + "\n", Durability::kDurable);
    if (!saved.ok()) return credential_failed(saved.error());
    return CredentialDone{};
  }

  std::filesystem::path file_;
  std::mutex mu_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_file_store(std::filesystem::path file) {
  return std::make_shared<FileStore>(std::move(file));
}

namespace {

class FallbackStore : public CredentialStore {
 public:
  FallbackStore(std::shared_ptr<CredentialStore> primary, std::shared_ptr<CredentialStore> fallback,
                std::function<void(const std::string&)> warn)
      : primary_(std::move(primary)), fallback_(std::move(fallback)), warn_(std::move(warn)) {}

  CredentialResult<std::string> get(std::string_view service, std::string_view user) override {
    // The fallback holds only what the primary could not take, and loses it when the primary
    // takes a newer value: its copy is the newest there is.
    auto copy = fallback_->get(service, user);
    if (copy.ok()) return copy;
    if (removal_mark(service, user)) {
      // What the primary kept of a removal it refused is never read again; it goes as soon as
      // the primary lets it.
      auto again = primary_->remove(service, user);
      if (again.ok() || again.missing()) (void)fallback_->remove(mark_service(service), user);
      return credential_missing();
    }
    return primary_->get(service, user);
  }

  CredentialStatus set(std::string_view service, std::string_view user,
                       std::string_view value) override {
    // Each step leaves what a read finds either as before the write or as after it, wherever the
    // process is cut short: the mark goes only once the value is written (before, a read finds
    // the entry removed), and before the fallback's copy (while the copy stays, reads find it).
    auto done = primary_->set(service, user, value);
    if (done.ok()) {
      auto unmarked = fallback_->remove(mark_service(service), user);
      if (!unmarked.ok() && !unmarked.missing()) return unmarked;
      // An older copy left from a time the primary was away would be read before this value.
      auto stale = fallback_->remove(service, user);
      if (!stale.ok() && !stale.missing()) return stale;
      return done;
    }
    if (done.error().kind != CredentialErrorKind::kUnreachable) return done;
    auto second = fallback_->set(service, user, value);
    if (!second.ok()) return second;
    warn_once(done.error().text);
    // The copy is read before any mark, which is of no more use.
    (void)fallback_->remove(mark_service(service), user);
    return second;
  }

  void watch_reach(std::function<void()> listener) override {
    primary_->watch_reach(std::move(listener));
  }

  CredentialStatus remove(std::string_view service, std::string_view user) override {
    auto first = primary_->remove(service, user);
    if (first.ok() || first.missing()) {
      auto second = fallback_->remove(service, user);
      (void)fallback_->remove(mark_service(service), user);
      if (first.ok() || second.ok()) return CredentialDone{};
      return second;
    }
    // What the primary could not remove (a locked keyring's item) stays there: the removal is not
    // done, but marked, so that it is never read again. The mark comes before the fallback's copy
    // goes: cut short between the two, a read still finds the copy, never the primary's older one.
    auto marked = fallback_->set(mark_service(service), user, first.error().text);
    if (!marked.ok()) {
      CredentialError e = first.error();
      e.text += "; its removal could not be marked either: " + marked.error().text;
      return e;
    }
    (void)fallback_->remove(service, user);
    return first;
  }

 private:
  static std::string mark_service(std::string_view service) {
    return std::string(kRemovedMarkPrefix) + std::string(service);
  }

  // The mark of a removal the primary refused, if the entry has one.
  std::optional<std::string> removal_mark(std::string_view service, std::string_view user) {
    auto mark = fallback_->get(mark_service(service), user);
    if (!mark.ok()) return std::nullopt;
    return mark.value();
  }

  void warn_once(const std::string& why) {
    std::call_once(warned_, [&] {
      if (warn_) warn_("secret service cannot store secrets (" + why + "); using the private file");
    });
  }

  std::shared_ptr<CredentialStore> primary_;
  std::shared_ptr<CredentialStore> fallback_;
  std::function<void(const std::string&)> warn_;
  std::once_flag warned_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_fallback_store(std::shared_ptr<CredentialStore> primary,
                                                     std::shared_ptr<CredentialStore> fallback,
                                                     std::function<void(const std::string&)> warn) {
  return std::make_shared<FallbackStore>(std::move(primary), std::move(fallback), std::move(warn));
}

std::shared_ptr<CredentialStore> open_credential_store(
    const std::filesystem::path& app_dir, const std::function<void(const std::string&)>& warn,
    std::function<bool()> stopping) {
  std::filesystem::path file = app_dir / std::string(kCredentialFileName);
  if (secret_service_available()) {
    return make_fallback_store(
        make_secret_service_store(std::chrono::seconds(5), std::move(stopping)),
        make_file_store(file), warn);
  }
  if (warn) {
    warn("no Secret Service answers; secrets are kept in " + file.string() + " (mode 0600)");
  }
  return make_file_store(std::move(file));
}

}  // namespace vyr::platform
