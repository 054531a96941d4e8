/*
 * Checks the pure notification helpers, table by table. notify_decision turns do-not-disturb, mute
 * and a loudness level into a decision, and toast_urgency maps that decision's sound flag and loud
 * level to an urgency. toast_text builds the toast body, and digest_announcement words a batched
 * digest. topic_display_name and subscription_muted look topics up in the subscription list. Each
 * loop prints the row's inputs on failure, so the broken row can be found.
 */
#include "vyr/inbox/notify.h"

#include <gtest/gtest.h>

namespace vyr::inbox {
namespace {

// If either dnd or muted is set, everything is off. Otherwise loudness 0 shows nothing and 1–2
// show without sound. 3 adds sound, and 4 and 5 raise the loud level to 1 and 2. Anything above 5
// stays at 2, as the row for 9 shows.
TEST(NotifyDecision, Table) {
  struct Case {
    bool dnd, muted;
    uint8_t loudness;
    NotifyDecision want;
  } cases[] = {
      {true, false, 5, {false, false, 0}},  {false, true, 5, {false, false, 0}},
      {false, false, 0, {false, false, 0}}, {false, false, 1, {true, false, 0}},
      {false, false, 2, {true, false, 0}},  {false, false, 3, {true, true, 0}},
      {false, false, 4, {true, true, 1}},   {false, false, 5, {true, true, 2}},
      {false, false, 9, {true, true, 2}},   {true, true, 0, {false, false, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notify_decision(c.dnd, c.muted, c.loudness), c.want)
        << "dnd=" << c.dnd << " muted=" << c.muted << " loudness=" << int(c.loudness);
  }
}

TEST(ToastUrgency, FollowsTheDecision) {
  using platform::Urgency;
  struct Case {
    uint8_t loudness;
    Urgency want;
  } cases[] = {{1, Urgency::kLow},    {2, Urgency::kLow},      {3, Urgency::kNormal},
               {4, Urgency::kNormal}, {5, Urgency::kCritical}, {9, Urgency::kCritical}};
  for (const auto& c : cases) {
    const NotifyDecision d = notify_decision(false, false, c.loudness);
    // Urgency follows only the decision: no sound gives kLow, sound at level 0 or 1 gives kNormal,
    // and level 2 gives kCritical.
    EXPECT_EQ(toast_urgency(d.sound, d.loud_level), c.want) << int(c.loudness);
  }
  // A burst summary of silent toasts with one loud one is as loud as the loudest.
  EXPECT_EQ(toast_urgency(true, 2), Urgency::kCritical);
  EXPECT_EQ(toast_urgency(false, 0), Urgency::kLow);
}

TEST(ToastText, Table) {
  const std::string p80(80, 'p');
  // This preview is 81 characters long. Cutting it at 80 leaves 79 'p' and a space, and the space
  // is trimmed before the ellipsis is added.
  const std::string p81 = std::string(79, 'p') + " q";
  // Off the lock screen only the title is shown. A blank title becomes "(untitled)"; any other
  // title is kept untrimmed. The preview is trimmed, and runs of whitespace, including no-break
  // space, fold to one space. The preview is dropped when it is blank or equals the trimmed title
  // ignoring case. The comparison uses the raw title, so a "(untitled)" preview under a blank
  // title stays.
  struct Case {
    std::string title, preview;
    bool on_lock;
    std::string want;
  } cases[] = {
      {"Build", "it broke", false, "Build"},
      {"   ", "", true, "(untitled)"},
      {" Build ", "", true, " Build "},
      {"Build", " \t\n ", true, "Build"},
      {"Build", "BUILD", true, "Build"},
      {" Build ", "  build ", true, " Build "},
      {"", "x", true, "(untitled)\nx"},
      {"   ", "(untitled)", true, "(untitled)\n(untitled)"},
      {"Build", "line one\n\n  line\u00A0two", true, "Build\nline one line two"},
      {"T", p80, true, "T\n" + p80},
      {"T", p81, true, "T\n" + std::string(79, 'p') + "\u2026"},  // trailing space removed
      {"T", std::string(81, 'x'), true, "T\n" + std::string(80, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toast_text(c.title, c.preview, c.on_lock), c.want)
        << "title=[" << c.title << "] preview=[" << c.preview << "]";
  }
  // Characters, not bytes: 81 two-byte letters are cut to 80 whole ones.
  std::string e81;
  for (int i = 0; i < 81; ++i) e81 += "\u00E9";
  std::string e80;
  for (int i = 0; i < 80; ++i) e80 += "\u00E9";
  EXPECT_EQ(toast_text("T", e81, true), "T\n" + e80 + "\u2026");
}

// The title is the trimmed label, or "Vyr" when the label is blank. The text takes its number from
// the count field, not from the titles, and says "update" only for 1. It lists the trimmed
// non-blank titles after a colon.
TEST(DigestAnnouncement, Texts) {
  struct Case {
    Pending batch;
    std::string title, text;
  } cases[] = {
      {{"t", DigestMode::kHourly, 1, {"  Deploy  "}, 1, "Ops"}, "Ops", "1 update: Deploy"},
      {{"t", DigestMode::kHourly, 1, {" ", ""}, 4, "  "}, "Vyr", "4 updates"},
      {{"t", DigestMode::kDaily, 1, {"a", " ", "b"}, 3, " Ops "}, "Ops", "3 updates: a, b"},
      {{"t", DigestMode::kDaily, 1, {}, 0, "x"}, "x", "0 updates"},
  };
  for (const auto& c : cases) {
    Announcement a = digest_announcement(c.batch);
    EXPECT_EQ(a.title, c.title);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST(TopicDisplayName, AliasThenEnvelopeAliasThenVyr) {
  std::vector<Subscription> subs(2);
  subs[0].topic_id = "t1";
  subs[0].local_alias = "  Mine ";
  subs[1].topic_id = "t2";
  subs[1].local_alias = "   ";
  subs[1].muted = true;
  EXPECT_EQ(topic_display_name(subs, "t1", std::string("Theirs")), "Mine");
  EXPECT_EQ(topic_display_name(subs, "t2", std::string(" Theirs ")), "Theirs");
  EXPECT_EQ(topic_display_name(subs, "t3", std::string("  ")), "Vyr");
  EXPECT_EQ(topic_display_name(subs, "t3", std::nullopt), "Vyr");
  EXPECT_TRUE(subscription_muted(subs, "t2"));
  EXPECT_FALSE(subscription_muted(subs, "t3"));
}

}  // namespace
}  // namespace vyr::inbox
