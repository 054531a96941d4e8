/*
 * Keeps the sign-in records behind one mutex. add_code and add_magic_link mint tokens that
 * take_code and take_magic_link later redeem by erasing them, which makes each token single-use.
 * links_ keeps every link sent, for the admin listing.
 */
#include "auth_book.h"

#include "codec.h"

namespace vyr::devservice {

void AuthBook::set_client_id(const std::string& id) {
  std::lock_guard lock(mu_);
  client_id_ = id;
}

std::string AuthBook::client_id() const {
  std::lock_guard lock(mu_);
  return client_id_;
}

std::string AuthBook::add_code(const AuthorizationSpec& spec) {
  // The code is minted before the lock is taken, so the lock covers only the map write.
  std::string code = "code_" + random_hex(16);
  std::lock_guard lock(mu_);
  codes_[code] = spec;
  return code;
}

std::optional<AuthorizationSpec> AuthBook::take_code(const std::string& code) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  AuthorizationSpec spec = std::move(it->second);
  codes_.erase(it);
  return spec;
}

MagicLinkSent AuthBook::add_magic_link(const std::string& email, const std::string& origin) {
  // The link starts empty and is built from the token on the next line, before the record is
  // copied into the book.
  MagicLinkSent sent{email, "ml_" + random_hex(16), ""};
  sent.link = origin + "/inbox?ml=" + sent.token;
  std::lock_guard lock(mu_);
  links_.push_back(sent);
  unused_links_[sent.token] = email;
  return sent;
}

std::optional<std::string> AuthBook::take_magic_link(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = unused_links_.find(token);
  // The lookup and the erase happen under one lock, so if two requests race with the same token,
  // only one gets the e-mail.
  if (it == unused_links_.end()) return std::nullopt;
  std::string email = std::move(it->second);
  unused_links_.erase(it);
  return email;
}

std::vector<MagicLinkSent> AuthBook::magic_links() const {
  std::lock_guard lock(mu_);
  return links_;
}

}  // namespace vyr::devservice
