// Sign-in endpoints: the desktop's native Google configuration and code exchange (PKCE S256,
// redirect URI and nonce checked against what the approval recorded), one-time e-mail links,
// logout and the signed-in account; plus their admin side for tests and the demo.
#include <openssl/sha.h>

#include <cstdio>

#include "codec.h"
#include "core.h"

namespace vyr::devservice {

namespace {

// The string members of a JSON object body; nullopt when the body is not an object or a named
// member is present but not a string.
std::optional<std::map<std::string, std::string>> string_members(
    const std::string& body, std::initializer_list<const char*> keys) {
  ojson j = ojson::parse(body.empty() ? "{}" : body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    out[k] = it->get<std::string>();
  }
  return out;
}

std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  std::string b64 =
      base64_encode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

}  // namespace

void ServiceCore::add_auth_routes() {
  // A fresh session for the account of `email`, in the reply shape of both code exchanges.
  auto login_reply = [this](const std::string& email) {
    auto account = state.account_for_email(email);
    if (!account) return error_reply(500, account.error());
    auto session = state.create_session(*account);
    if (!session) return error_reply(500, session.error());
    ojson profile = {{"account_id", *account},
                     {"primary_email", email},
                     {"display_name", ""},
                     {"avatar_url", ""}};
    ojson reply = {{"session", *session},
                   {"account_id", *account},
                   {"profile", profile},
                   {"settings", {{"group_by_run", false}, {"dnd", false}}}};
    return json_reply(200, dump_json(reply));
  };

  router_.add("GET", "/v1/auth/oidc/google/native", [this](const HttpRequest&, const RouteArgs&) {
    return json_reply(200, dump_json(ojson{{"desktop_client_id", auth.client_id()}}));
  });

  router_.add("POST", "/v1/auth/oidc/google/native",
              [this, login_reply](const HttpRequest& req, const RouteArgs&) {
                auto m = string_members(req.body, {"code", "nonce", "redirect_uri", "verifier"});
                if (!m || !m->count("code") || !m->count("verifier") || !m->count("redirect_uri"))
                  return error_reply(400, "invalid_request");
                auto grant = auth.take_code(m->at("code"));
                if (!grant) return error_reply(400, "invalid_grant");
                if (s256(m->at("verifier")) != grant->challenge)
                  return error_reply(400, "pkce_mismatch");
                if (m->at("redirect_uri") != grant->redirect_uri)
                  return error_reply(400, "redirect_uri_mismatch");
                if (!grant->nonce.empty() && (!m->count("nonce") || m->at("nonce") != grant->nonce))
                  return error_reply(400, "nonce_mismatch");
                return login_reply(grant->email);
              });

  // Answers alike whether or not the address has an account; the link goes to the log (the
  // demo's "mailbox") and to the admin API.
  router_.add("POST", "/v1/auth/magic-link", [this](const HttpRequest& req, const RouteArgs&) {
    auto m = string_members(req.body, {"email", "next"});
    if (!m || !m->count("email")) return error_reply(400, "invalid_request");
    const std::string& email = m->at("email");
    if (email.find('@') == std::string::npos) return error_reply(400, "invalid_email");
    const auto sent =
        auth.add_magic_link(email, "https://" + req.header("Host").value_or("localhost"));
    // "Mailed" only once the link is saved: a link the service would lose is never handed out.
    when_saved([email, link = sent.link] {
      std::fprintf(stderr, "devservice: magic link for %s: %s\n", email.c_str(), link.c_str());
    });
    return json_reply(200, "{}");
  });

  router_.add("POST", "/v1/auth/magic-link/consume",
              [this, login_reply](const HttpRequest& req, const RouteArgs&) {
                auto m = string_members(req.body, {"token"});
                if (!m || !m->count("token")) return error_reply(400, "invalid_request");
                auto email = auth.take_magic_link(m->at("token"));
                if (!email) return error_reply(400, "invalid_or_used_link");
                return login_reply(*email);
              });

  router_.add("POST", "/logout", [this](const HttpRequest& req, const RouteArgs&) {
    auto token = bearer_token(req);
    if (!token || !state.session_account(*token)) return error_reply(401, "unauthorized");
    (void)state.revoke_session(*token);
    return json_reply(200, "{}");
  });

  // GET /v1/me is the account routes' answer.

  // ---- admin ----
  router_.add("POST", "/admin/auth/client", [this](const HttpRequest& req, const RouteArgs&) {
    auto m = string_members(req.body, {"desktop_client_id"});
    if (!m) return error_reply(400, "desktop_client_id must be a string");
    auth.set_client_id(m->count("desktop_client_id") ? m->at("desktop_client_id") : "");
    return json_reply(200, "{}");
  });

  router_.add("POST", "/admin/auth/authorize", [this](const HttpRequest& req, const RouteArgs&) {
    auto m = string_members(req.body, {"challenge", "redirect_uri", "email", "nonce"});
    if (!m) return error_reply(400, "challenge, redirect_uri, email and nonce must be strings");
    AuthorizationSpec spec;
    if (m->count("challenge")) spec.challenge = m->at("challenge");
    if (m->count("redirect_uri")) spec.redirect_uri = m->at("redirect_uri");
    if (m->count("email")) spec.email = m->at("email");
    if (m->count("nonce")) spec.nonce = m->at("nonce");
    return json_reply(200, dump_json(ojson{{"code", auth.add_code(spec)}}));
  });

  router_.add("GET", "/admin/auth/magic-links", [this](const HttpRequest&, const RouteArgs&) {
    ojson links = ojson::array();
    for (const auto& l : auth.magic_links())
      links.push_back({{"email", l.email}, {"token", l.token}, {"link", l.link}});
    return json_reply(200, dump_json(ojson{{"links", links}}));
  });
}

}  // namespace vyr::devservice
