// A topic's public profile ("soul") for the page: fetched without credentials, its Markdown
// description rendered and sanitised (https links only).
#pragma once

#include <string>
#include <string_view>

#include "vyr/app/dispatcher.h"
#include "vyr/state/app_state.h"
#include "vyr/util/result.h"

namespace vyr::app {

// GET /v1/topics/{id}/soul; the answer object, or one line of error text ("missing topic_id"
// for an empty id, the client's text, the service's error, the reader's text). Blocks; never
// call with the AppData lock held.
Result<std::string> get_soul(AppState& state, std::string_view topic_id);

void register_soul_command(Dispatcher& dispatcher);

}  // namespace vyr::app
