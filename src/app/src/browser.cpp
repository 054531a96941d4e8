#include "vyr/app/browser.h"

#include "vyr/config/config.h"
#include "vyr/util/text.h"
#include "vyr/platform/url.h"

namespace vyr::app {

Status open_in_browser(App& app, std::string_view url) {
  if (url.find_first_of("\"\r\n") != std::string_view::npos) return err("bad url");
  auto code = app.platform().browser.open(std::string(url));
  if (!code) return std::move(code).take_error();
  if (*code != 0) return err("could not open browser (exit code: " + std::to_string(*code) + ")");
  return ok_status();
}

bool navigation_policy(App& app, std::string_view text) {
  auto url = platform::parse_url(text);
  if (!url) return false;
  const std::string& scheme = url->scheme;
  // A data: page would replace the app with foreign content (data: links survive the body
  // sanitiser); data: images do not navigate and still load.
  if (scheme == "data") return false;
  if (scheme == "blob" || scheme == "about" || scheme == platform::kAppScheme) return true;
  if (scheme != "http" && scheme != "https") return false;
  if (!url->has_host()) return false;
  const bool local = (url->host_kind == platform::HostKind::Domain && url->host == "localhost") ||
                     (url->host_kind == platform::HostKind::Ipv4 && (url->ipv4 >> 24) == 127) ||
                     (url->host_kind == platform::HostKind::Ipv6 && url->host == "::1");
  if (local) return true;
  if (!url->username.empty()) return false;
  (void)open_in_browser(app, url->serialize());
  return false;
}

std::string billing_page_url() {
  // The origin of the production API, whatever the settings point at.
  std::string base = Endpoints::from_build().prod_http;
  auto url = platform::parse_url(base);
  std::string origin = base;
  if (url.ok()) {
    origin = url->scheme + "://" +
             (url->host_kind == platform::HostKind::Ipv6 ? "[" + url->host + "]" : url->host);
    if (url->port) origin += ":" + std::to_string(*url->port);
  }
  return origin + "/inbox?view=billing";
}

Result<std::string> billing_open_topup(App& app) {
  if (auto s = open_in_browser(app, billing_page_url()); !s.ok()) return std::move(s).take_error();
  return std::string("null");
}

Result<std::string> open_return_url(App& app, const std::string& url) {
  auto parsed = platform::parse_url(trim_white_space(url));
  if (!parsed) return std::move(parsed).take_error();
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->has_host() ||
      !parsed->username.empty())
    return err("bad_return_url");
  // The argument as received, blanks and all, is what the browser gets.
  if (auto s = open_in_browser(app, url); !s.ok()) return std::move(s).take_error();
  return std::string("null");
}

}  // namespace vyr::app
