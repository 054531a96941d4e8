// External links and the system browser: the one way the client starts the browser, the
// navigation filter of the window, and the two commands that open a page outside.
#pragma once

#include <string>
#include <string_view>

#include "vyr/app/app.h"
#include "vyr/util/result.h"

namespace vyr::app {

// Opens `url` in the default browser through the platform's starter and waits for it.
// Errors: "bad url" (a double quote, carriage return or line feed; nothing is started), the
// spawn failure's text, or "could not open browser (exit code: N)".
Status open_in_browser(App& app, std::string_view url);

// The window's navigation filter (main thread): true lets the web view navigate, which only the
// app's own pages may. An http(s) link with a host that is not loopback and has no user name
// goes to the browser; everything is refused with one INFO line ("link refused (why): url").
bool navigation_policy(App& app, std::string_view url);

// The service's web billing page: the production API origin + "/inbox?view=billing".
std::string billing_page_url();

// IPC command bodies (main thread). Both answer "null" or the error text.
Result<std::string> billing_open_topup(App& app);
Result<std::string> open_return_url(App& app, const std::string& url);

}  // namespace vyr::app
