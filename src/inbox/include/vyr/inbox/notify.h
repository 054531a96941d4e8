// The notification decision and the texts of an announcement: one new envelope or one finished
// digest batch. Pure functions; posting to the main thread is done by the callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/config/config.h"
#include "vyr/inbox/records.h"
#include "vyr/platform/notifier.h"

namespace vyr::inbox {

struct NotifyDecision {
  bool show = false;
  bool sound = false;
  int loud_level = 0;  // 0 none, 1 the loudness-4 alert, 2 the loudness-5 alert
  bool operator==(const NotifyDecision&) const = default;
};

// dnd, muted or loudness 0: nothing. Otherwise a toast; 3 and above sound; 4 gives loud level 1,
// 5 (and anything above) level 2.
NotifyDecision notify_decision(bool dnd, bool muted, uint8_t loudness);

// A toast's urgency: critical with the loudness-5 alert (it then stays until dismissed), low
// for a toast without sound, normal otherwise.
platform::Urgency toast_urgency(bool sound, int loud_level);

// The toast text of one envelope: the title line ("(untitled)" for a blank title), and with
// preview_on_lock a second line holding the whitespace-collapsed preview, cut to 80 characters
// plus "…", left out when it is empty or equals the trimmed title ignoring case.
std::string toast_text(std::string_view title, std::string_view preview, bool preview_on_lock);

// The first subscription of `topic_id` (byte-wise), or nullptr.
const Subscription* find_subscription(const std::vector<Subscription>& subs,
                                      std::string_view topic_id);
// That subscription's muted flag; false when the topic is not followed.
bool subscription_muted(const std::vector<Subscription>& subs, std::string_view topic_id);

// The name an announcement of the topic carries: the trimmed local alias of its subscription,
// else the trimmed topic_alias of the envelope, else "Vyr".
std::string topic_display_name(const std::vector<Subscription>& subs, std::string_view topic_id,
                               const std::optional<std::string>& topic_alias);

// A finished digest batch as a toast: title (trimmed alias or "Vyr") and text ("1 update" or
// "{n} updates", then ": " and the non-blank trimmed titles joined with ", ").
struct Announcement {
  std::string title;
  std::string text;
};
Announcement digest_announcement(const Pending& batch);

// The title a toast is shown with: trimmed; "Vyr" when nothing is left.
std::string toast_title(std::string_view title);

}  // namespace vyr::inbox
