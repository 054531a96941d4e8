// Sign-in bookkeeping of the service: the desktop OAuth client id, the authorization codes an
// approved sign-in left for the code exchange, and the one-time links sent by e-mail. Codes and
// links are single-use.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vyr/devservice/dev_service.h"
#include "vyr/util/result.h"

namespace vyr::devservice {

class AuthBook {
 public:
  void set_client_id(const std::string& id);
  std::string client_id() const;

  std::string add_code(const AuthorizationSpec& spec);
  // The authorization of `code`, which is used up by this call.
  std::optional<AuthorizationSpec> take_code(const std::string& code);

  // Mints a link for `email`, with `origin` ("https://host:port") in front.
  MagicLinkSent add_magic_link(const std::string& email, const std::string& origin);
  // The e-mail of an unused link's token, which is used up by this call.
  std::optional<std::string> take_magic_link(const std::string& token);
  std::vector<MagicLinkSent> magic_links() const;

  // The book as JSON, and back (the state file).
  nlohmann::ordered_json to_json() const;
  Status load_json(const nlohmann::ordered_json& j);

 private:
  mutable std::mutex mu_;
  // Protected by mu_.
  std::string client_id_ = "vyr-dev-desktop.apps.googleusercontent.com";
  std::map<std::string, AuthorizationSpec> codes_;
  std::vector<MagicLinkSent> links_;
  std::map<std::string, std::string> unused_links_;  // token -> email
};

}  // namespace vyr::devservice
