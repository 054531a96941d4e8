// The shared records the inbox works on (the envelope, the connection status, the digest
// batches), and the status's words.
#pragma once

#include <string>

#include "vyr/digest/digest.h"
#include "vyr/records/connection_status.h"
#include "vyr/records/envelope.h"

namespace vyr::inbox {

// The tray's words for a status ("Connecting…", "Reconnecting (5s)", "Offline: {}", …); also
// the text of the INFO line "connection {}".
std::string status_text(const ConnectionStatus& status);

}  // namespace vyr::inbox
