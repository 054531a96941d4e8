#include "vyr/app/browser.h"

#include "vyr/config/config.h"
#include "vyr/util/text.h"
#include "vyr/platform/url.h"
#include "vyr/platform/webview.h"

namespace vyr::app {

Status open_in_browser(App& app, std::string_view url) {
  if (url.find_first_of("\"\r\n") != std::string_view::npos) return err("bad url");
  auto code = app.platform().browser.open(std::string(url));
  if (!code) return std::move(code).take_error();
  if (*code != 0) return err("could not open browser (exit code: " + std::to_string(*code) + ")");
  return ok_status();
}

namespace {

// What a refusal line shows of a URL: at most 120 characters, control characters as "?", so a
// megabyte data: link or a crafted one stays one short line.
std::string url_for_log(std::string_view text) {
  std::string out = take_chars(is_valid_utf8(text) ? text : std::string_view("(not UTF-8)"), 120);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (out.size() < text.size() && is_valid_utf8(text)) out += "\u2026";
  return out;
}

bool is_loopback(const platform::Url& url) {
  std::string_view host = url.host;
  if (host.ends_with('.')) host.remove_suffix(1);  // "localhost." is the same name
  return (url.host_kind == platform::HostKind::kDomain &&
          (host == "localhost" || host.ends_with(".localhost"))) ||
         (url.host_kind == platform::HostKind::kIpv4 && (url.ipv4 >> 24) == 127) ||
         (url.host_kind == platform::HostKind::kIpv6 && url.host == "::1");
}

}  // namespace

bool navigation_policy(App& app, std::string_view text) {
  if (platform::is_app_page(text)) return true;
  auto refuse = [&](std::string_view why) {
    app.log("INFO", "link refused (" + std::string(why) + "): " + url_for_log(text));
    return false;
  };
  auto url = platform::parse_url(text);
  if (!url) return refuse("not a URL");
  if (url->scheme != "http" && url->scheme != "https") {
    if (url->scheme == platform::kAppScheme) return refuse("not a page of the app");
    return refuse("scheme " + url->scheme);
  }
  if (!url->has_host()) return refuse("no host");
  // The window never shows a loopback page: the app's UI does not come from one, and a body
  // could otherwise open any local web service inside the window.
  if (is_loopback(*url)) return refuse("loopback host");
  if (!url->username.empty() || !url->password.empty()) return refuse("user name in the URL");
  (void)open_in_browser(app, url->serialize());  // a failure changes nothing and is dropped
  return false;
}

std::string billing_page_url() {
  // The origin of the production API, whatever the settings point at.
  std::string base = Endpoints::from_build().prod_http;
  auto url = platform::parse_url(base);
  std::string origin = base;
  if (url.ok()) {
    origin = url->scheme + "://" +
             (url->host_kind == platform::HostKind::kIpv6 ? "[" + url->host + "]" : url->host);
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
