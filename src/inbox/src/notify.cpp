/*
 * Turns a topic's notification settings and an envelope's text into what a desktop toast shows.
 * notify_decision maps do-not-disturb, mute and a 0–5 loudness to whether to show, whether to
 * sound and a loud level, and toast_urgency maps that pair to an urgency. toast_text builds the
 * body from a title and a white-space-collapsed preview capped at NOTIFY_TEXT_CHARS characters.
 * The subscription lookups pick the display name, and digest_announcement sums a batch into one
 * title and line.
 */
#include "vyr/inbox/notify.h"

#include <algorithm>

#include "vyr/util/text.h"

namespace vyr::inbox {

// Loudness above 5 is clamped to 5. Example: 4 gives {shown, sound, level 1}, 5 gives level 2, 3
// sounds at level 0, and 1 or 2 shows silently. Any of dnd, muted or loudness 0 gives the
// default-constructed decision.
NotifyDecision notify_decision(bool dnd, bool muted, uint8_t loudness) {
  if (dnd || muted || loudness == 0) return {};
  const int l = std::min<int>(loudness, 5);
  return NotifyDecision{true, l >= 3, l == 4 ? 1 : (l == 5 ? 2 : 0)};
}

// Level 2, which only loudness 5 produces, is critical whether or not sound is on.
platform::Urgency toast_urgency(bool sound, int loud_level) {
  if (loud_level == 2) return platform::Urgency::kCritical;
  return sound ? platform::Urgency::kNormal : platform::Urgency::kLow;
}

namespace {

// Length of the UTF-8 sequence at s[i] and its code point; a malformed byte counts as one
// character that is not white space.
size_t decode_at(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // A continuation byte or 11111xxx gives 0 and is handled as malformed, as is a sequence that
  // runs past the end.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *cp = 0xFFFD;
    return 1;
  }
  // Keeps the payload bits of the lead byte. For n=2, 0x7F>>2 = 0x1F keeps five bits; n=3 keeps
  // four and n=4 keeps three.
  uint32_t v = n == 1 ? b : (b & (0x7F >> n));
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      *cp = 0xFFFD;
      return 1;
    }
    v = (v << 6) | (c & 0x3F);
  }
  *cp = v;
  return n;
}

// Every run of White_Space becomes one space; leading and trailing runs disappear.
std::string collapse_white_space(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = decode_at(s, i, &cp);
    if (is_white_space(cp)) {
      // A space is only pending once something has been written, so leading runs vanish. A
      // trailing run leaves the flag set, but it is never emitted.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      // The original bytes are copied, so a malformed byte passes through unchanged.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string toast_text(std::string_view title, std::string_view preview, bool preview_on_lock) {
  const std::string_view trimmed_title = trim_white_space(title);
  // Emptiness is judged on the trimmed title, but a non-empty title is kept untrimmed.
  std::string line = trimmed_title.empty() ? std::string("(untitled)") : std::string(title);
  if (!preview_on_lock) return line;
  std::string collapsed = collapse_white_space(preview);
  if (collapsed.empty()) return line;
  // A preview that only repeats the title, ignoring case, adds nothing, so only the title line is
  // returned.
  if (!trimmed_title.empty() && to_lower(collapsed) == to_lower(trimmed_title)) return line;
  // With a cap of N characters, a preview of N+1 is cut to N, white space left at the cut is
  // removed, and an ellipsis is added. The result can therefore be N+1 characters.
  if (char_count(collapsed) > NOTIFY_TEXT_CHARS) {
    std::string cut = take_chars(collapsed, NOTIFY_TEXT_CHARS);
    collapsed = std::string(trim_white_space_end(cut)) + "\u2026";
  }
  return line + "\n" + collapsed;
}

const Subscription* find_subscription(const std::vector<Subscription>& subs,
                                      std::string_view topic_id) {
  for (const auto& s : subs) {
    if (s.topic_id == topic_id) return &s;
  }
  return nullptr;
}

bool subscription_muted(const std::vector<Subscription>& subs, std::string_view topic_id) {
  const Subscription* s = find_subscription(subs, topic_id);
  return s != nullptr && s->muted;
}

// Precedence is the subscription's local alias, then the envelope's alias, then "Vyr". An alias
// that is blank after trimming is skipped.
std::string topic_display_name(const std::vector<Subscription>& subs, std::string_view topic_id,
                               const std::optional<std::string>& topic_alias) {
  if (const Subscription* s = find_subscription(subs, topic_id)) {
    std::string_view alias = trim_white_space(s->local_alias);
    if (!alias.empty()) return std::string(alias);
  }
  if (topic_alias) {
    std::string_view alias = trim_white_space(*topic_alias);
    if (!alias.empty()) return std::string(alias);
  }
  return "Vyr";
}

std::string toast_title(std::string_view title) {
  std::string_view t = trim_white_space(title);
  return t.empty() ? std::string("Vyr") : std::string(t);
}

Announcement digest_announcement(const Pending& batch) {
  Announcement a;
  a.title = toast_title(batch.alias);
  // The count comes from batch.count, not from the number of titles. Example: count 3 with titles
  // "A", " ", "B" gives "3 updates: A, B".
  a.text = batch.count == 1 ? std::string("1 update") : std::to_string(batch.count) + " updates";
  std::string joined;
  for (const auto& t : batch.titles) {
    std::string_view trimmed = trim_white_space(t);
    if (trimmed.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += trimmed;
  }
  if (!joined.empty()) a.text += ": " + joined;
  return a;
}

}  // namespace vyr::inbox
