/*
 * Tests how render_body turns an envelope's facts, a body and a content type into a BodyView, and
 * covers escape_html_text and body_view_to_json. Most tests are tables of Case rows: Env builds
 * the facts, and check renders each row and compares the id, content type, exact HTML, sha_ok and
 * warning. Together the tables pin down the order of decisions: the crypto guard, then the codec
 * header, then the digest, then the choice of renderer. The JSON and escaping tests fix the exact
 * bytes of the output.
 */
#include "vyr/render/body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vyr::render {
namespace {

using namespace std::string_literals;

// A builder so each table row names only what it changes.
struct Env {
  // Starts with the id "m1", which check expects on every view, and leaves every other fact unset
  // or empty; each setter changes one field.
  EnvelopeFacts facts{"m1", std::nullopt, "", std::nullopt, std::nullopt};
  // Returns *this so that calls chain inside one initializer, as in
  // Env().type("text").sha("00").preview("a<b").
  Env& mode(std::string m) {
    facts.crypto_mode = std::move(m);
    return *this;
  }
  Env& sha(std::string s) {
    facts.sha256 = std::move(s);
    return *this;
  }
  Env& type(std::string t) {
    facts.body_type = std::move(t);
    return *this;
  }
  Env& preview(std::string p) {
    facts.preview = std::move(p);
    return *this;
  }
};

// check turns a null warning into an expectation of std::nullopt, so a row that expects no warning
// differs from one that expects an empty warning string.
constexpr const char* kNoWarning = nullptr;

struct Case {
  const char* name;
  Env env;
  std::string body;
  std::string content_type;
  std::string html;
  bool sha_ok;
  const char* warning;
};

// SCOPED_TRACE adds the row's name to every failure, since a single test loops over many rows.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  BodyView view = render_body(c.env.facts, c.body, c.content_type);
  EXPECT_EQ(view.id, "m1");
  EXPECT_EQ(view.content_type, c.content_type);
  EXPECT_EQ(view.html, c.html);
  EXPECT_EQ(view.sha_ok, c.sha_ok);
  if (c.warning == nullptr) {
    EXPECT_EQ(view.warning, std::nullopt);
  } else {
    EXPECT_EQ(view.warning, std::optional<std::string>(c.warning));
  }
}

const std::string kMd = "text/markdown";
// With these two digests, the digest test can tell whether the hash covers the whole body, header
// included, or only the payload after the header.
const std::string kShaOfHeaderAndPayload =
    "b856c4e3e9cfcbfe912b1f82f61254b8af1a34cb98843e91fc8938203077eb1d";  // "vyr-body/1\n# hi"
const std::string kShaOfPayloadOnly =
    "8a5d8b28d66ae90b5876fe0337b963d9f66ab1047f8c866ff4646b73a8a3aa41";  // "# hi"

// Any mode other than "none", or no mode at all, is refused by exact, case-sensitive comparison.
// Refused rows get empty HTML and keep sha_ok true, even with the bad digest "00" and the content
// type "x/y".
TEST(RenderBody, CryptoGuardRefusesCiphertext) {
  const std::string unknown_empty = "unknown crypto_mode ; not rendering ciphertext as markdown";
  const std::string unknown_caps =
      "unknown crypto_mode E2E_MLS; not rendering ciphertext as markdown";
  const Case cases[] = {
      {"e2e_mls", Env().mode("e2e_mls"), "# hi", kMd, "", true,
       "This topic is encrypted. This client cannot read the body yet."},
      {"e2e_mls ignores a bad digest", Env().mode("e2e_mls").sha("00"), "# hi", "x/y", "", true,
       "This topic is encrypted. This client cannot read the body yet."},
      {"empty mode is unknown", Env().mode(""), "# hi", kMd, "", true, unknown_empty.c_str()},
      {"modes are case-sensitive", Env().mode("E2E_MLS"), "# hi", kMd, "", true,
       unknown_caps.c_str()},
      {"none renders", Env().mode("none"), "# hi", kMd, "<h1>hi</h1>\n", true, kNoWarning},
      {"no mode renders", Env(), "# hi", kMd, "<h1>hi</h1>\n", true, kNoWarning},
  };
  for (const auto& c : cases) check(c);
}

// A header is recognised only when the body starts with "vyr-body/". Its version runs up to the
// first line feed, so "\r" stays part of it, and only "1" is stripped and rendered. Without a line
// feed the header counts as truncated, and a version that is not UTF-8 appears empty in the
// warning.
TEST(RenderBody, CodecHeader) {
  const Case cases[] = {
      {"prefix alone", Env(), "vyr-body/", kMd, "", true, "truncated vyr-body header"},
      {"version without line feed", Env(), "vyr-body/1", kMd, "", true,
       "truncated vyr-body header"},
      {"carriage return belongs to the version", Env(), "vyr-body/1\r\n# hi", kMd, "", true,
       "unknown body codec 1\r; not rendering ciphertext as markdown"},
      {"version 2", Env(), "vyr-body/2\n# hi", kMd, "", true,
       "unknown body codec 2; not rendering ciphertext as markdown"},
      {"version not UTF-8", Env(), "vyr-body/\xff\n# hi", kMd, "", true,
       "unknown body codec ; not rendering ciphertext as markdown"},
      {"empty version", Env(), "vyr-body/\n# hi", kMd, "", true,
       "unknown body codec ; not rendering ciphertext as markdown"},
      {"version 1 is stripped", Env(), "vyr-body/1\n# hi", kMd, "<h1>hi</h1>\n", true, kNoWarning},
      {"only the first line feed ends it", Env(), "vyr-body/1\n\nvyr-body/2\n", kMd,
       "<p>vyr-body/2</p>\n", true, kNoWarning},
      {"eight bytes are never a header", Env(), "vyr-body", kMd, "<p>vyr-body</p>\n", true,
       kNoWarning},
      {"header not at the start", Env(), " vyr-body/2\nx", kMd, "<p>vyr-body/2\nx</p>\n", true,
       kNoWarning},
      {"the codec check comes after the crypto guard", Env().mode("e2e_mls"), "vyr-body/", kMd, "",
       true, "This topic is encrypted. This client cannot read the body yet."},
  };
  for (const auto& c : cases) check(c);
}

// A mismatch sets sha_ok false and adds a warning, yet the HTML still renders. The digest is
// compared as lowercase hex text, and an empty digest skips the check.
TEST(RenderBody, DigestCoversTheWholeBodyAndNeverStopsRendering) {
  const Case cases[] = {
      {"header and payload", Env().sha(kShaOfHeaderAndPayload), "vyr-body/1\n# hi", kMd,
       "<h1>hi</h1>\n", true, kNoWarning},
      {"payload only is a mismatch", Env().sha(kShaOfPayloadOnly), "vyr-body/1\n# hi", kMd,
       "<h1>hi</h1>\n", false, "sha256 mismatch with envelope"},
      {"plain body", Env().sha(kShaOfPayloadOnly), "# hi", kMd, "<h1>hi</h1>\n", true, kNoWarning},
      {"uppercase hex never matches",
       Env().sha("8A5D8B28D66AE90B5876FE0337B963D9F66AB1047F8C866FF4646B73A8A3AA41"), "# hi", kMd,
       "<h1>hi</h1>\n", false, "sha256 mismatch with envelope"},
      {"empty digest is not checked", Env().sha(""), "# hi", kMd, "<h1>hi</h1>\n", true,
       kNoWarning},
      {"mismatch on JSON", Env().sha("00"), "1", "application/json", "<pre>1</pre>", false,
       "sha256 mismatch with envelope"},
  };
  for (const auto& c : cases) check(c);
}

// A set body_type decides the renderer. Otherwise a content type containing "json" in any case
// selects JSON, and anything else selects Markdown. An unknown body_type shows the preview in a
// muted paragraph, followed by the escaped raw payload.
TEST(RenderBody, TypeFromBodyTypeOrContentType) {
  const Case cases[] = {
      {"json content type in any capitals", Env(), "[1]", "Application/JSON; Charset=UTF-8",
       "<pre>[&#10;&#32;&#32;1&#10;]</pre>", true, kNoWarning},
      {"json anywhere in the content type", Env(), "[1]", "application/problem+json",
       "<pre>[&#10;&#32;&#32;1&#10;]</pre>", true, kNoWarning},
      {"text/html renders as markdown", Env(), "[1]", "text/html", "<p>[1]</p>\n", true,
       kNoWarning},
      {"empty content type renders as markdown", Env(), "*a*", "", "<p><em>a</em></p>\n", true,
       kNoWarning},
      {"body_type wins over content type", Env().type("json"), "[1]", kMd,
       "<pre>[&#10;&#32;&#32;1&#10;]</pre>", true, kNoWarning},
      {"markdown body_type over json content type", Env().type("markdown"), "[1]",
       "application/json", "<p>[1]</p>\n", true, kNoWarning},
      {"capital JSON is another type", Env().type("JSON").preview("p"), "[1]", kMd,
       "<p class=\"muted\">p</p><pre>[1]</pre>", true,
       "unknown body_type JSON; showing preview + raw"},
      {"text with a bad digest keeps sha_ok false", Env().type("text").sha("00").preview("a<b"),
       "x y", kMd, "<p class=\"muted\">a&lt;b</p><pre>x&#32;y</pre>", false,
       "unknown body_type text; showing preview + raw"},
      {"empty body_type, no preview", Env().type(""), "<b>", kMd,
       "<p class=\"muted\"></p><pre>&lt;b&gt;</pre>", true,
       "unknown body_type ; showing preview + raw"},
      {"raw payload not UTF-8", Env().type("text").preview("p"), "\xc3\x28", kMd,
       "<p class=\"muted\">p</p><pre></pre>", true,
       "unknown body_type text; showing preview + raw"},
      {"markdown not UTF-8", Env(), "ok \xed\xa0\x80", kMd, "", true, kNoWarning},
      {"markdown not UTF-8 after a run of ASCII", Env(), "a run of plain ASCII \xed\xa0\x80 ok",
       kMd, "", true, kNoWarning},
      {"markdown UTF-8 after a run of ASCII", Env(), "a run of plain ASCII \xc3\xa9 ok", kMd,
       "<p>a run of plain ASCII \xc3\xa9 ok</p>\n", true, kNoWarning},
  };
  for (const auto& c : cases) check(c);
}

// Valid JSON is printed with two-space indents, keys sorted by their bytes, and the last duplicate
// kept. The whole text then goes through HTML escaping, so spaces and line feeds become
// references. Trailing non-whitespace, bad syntax or a lone surrogate escape falls back to the
// escaped input, and input that is not UTF-8 shows as an empty pre.
TEST(RenderBody, JsonIsPrettyPrintedWithSortedKeysAndEscaped) {
  const std::string json = "application/json";
  const Case cases[] = {
      {"keys sorted, spaces and line feeds as references", Env(), "{\"b\":1,\"a\":[1,2]}", json,
       "<pre>{&#10;&#32;&#32;&quot;a&quot;:&#32;[&#10;&#32;&#32;&#32;&#32;1,&#10;&#32;&#32;&#32;&#"
       "32;"
       "2&#10;&#32;&#32;],&#10;&#32;&#32;&quot;b&quot;:&#32;1&#10;}</pre>",
       true, kNoWarning},
      {"keys in byte order", Env(), "{\"\xc3\xa9\":1,\"Z\":2,\"a\":3}", json,
       "<pre>{&#10;&#32;&#32;&quot;Z&quot;:&#32;2,&#10;&#32;&#32;&quot;a&quot;:&#32;3,&#10;&#32;&#"
       "32;"
       "&quot;\xc3\xa9&quot;:&#32;1&#10;}</pre>",
       true, kNoWarning},
      {"last duplicate wins", Env(), "{\"a\":1,\"a\":2}", json,
       "<pre>{&#10;&#32;&#32;&quot;a&quot;:&#32;2&#10;}</pre>", true, kNoWarning},
      {"whitespace may follow", Env(), " \"s\" \r\n\t", json, "<pre>&quot;s&quot;</pre>", true,
       kNoWarning},
      {"anything else may not", Env(), "{} x", json, "<pre>{}&#32;x</pre>", true, kNoWarning},
      {"not JSON shows the text", Env(), "<script>", json, "<pre>&lt;script&gt;</pre>", true,
       kNoWarning},
      {"not JSON and not UTF-8", Env(), "{\xff", json, "<pre></pre>", true, kNoWarning},
      {"lone surrogate escape is not JSON", Env(), "\"\\ud800\"", json,
       "<pre>&quot;\\ud800&quot;</pre>", true, kNoWarning},
      {"empty payload", Env(), "", json, "<pre></pre>", true, kNoWarning},
      {"empty containers", Env(), "[{},[]]", json,
       "<pre>[&#10;&#32;&#32;{},&#10;&#32;&#32;[]&#10;]</pre>", true, kNoWarning},
      {"escapes in strings", Env(), "\"a\\u0001\\n</pre>\"", json,
       "<pre>&quot;a\\u0001\\n&lt;&#47;pre&gt;&quot;</pre>", true, kNoWarning},
  };
  for (const auto& c : cases) check(c);
}

// 100000 nested arrays are not printed as JSON; the input falls back to text. Brackets need no
// escaping, so the pre holds the input byte for byte.
TEST(RenderBody, DeepJsonIsShownAsTextWithoutExhaustingTheStack) {
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  BodyView view = render_body(Env().type("json").facts, deep, "application/json");
  EXPECT_EQ(view.html, "<pre>" + std::string(100000, '[') + std::string(100000, ']') + "</pre>");
}

// NUL becomes the replacement-character reference, and the other thirteen characters become named
// or numeric references. Vertical tab, DEL, multibyte UTF-8 and the empty string pass through
// unchanged.
TEST(RenderEscapeHtmlText, ReplacesExactlyTheFourteenCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"\0"s, "&#65533;"},
      {"\t", "&#9;"},
      {"\n", "&#10;"},
      {"\f", "&#12;"},
      {"\r", "&#13;"},
      {" ", "&#32;"},
      {"\"", "&quot;"},
      {"&", "&amp;"},
      {"'", "&apos;"},
      {"/", "&#47;"},
      {"<", "&lt;"},
      {"=", "&#61;"},
      {">", "&gt;"},
      {"`", "&grave;"},
      {"\v", "\v"},
      {"\x7f", "\x7f"},
      {"a-z_0:9;", "a-z_0:9;"},
      {"\xc3\xa9\xe2\x80\xa8", "\xc3\xa9\xe2\x80\xa8"},
      {"", ""},
      {"<a href='x'>", "&lt;a&#32;href&#61;&apos;x&apos;&gt;"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escape_html_text(in), out) << "input: " << in;
  }
}

// The keys come out in a fixed order, a missing warning is written as JSON null, and a quote
// inside the id is escaped with a backslash.
TEST(RenderBodyViewToJson, KeysInOrderAndNullWarning) {
  EXPECT_EQ(body_view_to_json(BodyView{"m1", "text/markdown", "<p>a</p>", true, std::nullopt}),
            R"({"id":"m1","content_type":"text/markdown","html":"<p>a</p>","sha_ok":true,)"
            R"("warning":null})");
  EXPECT_EQ(body_view_to_json(BodyView{"m\"2", "", "", false, "sha256 mismatch with envelope"}),
            R"({"id":"m\"2","content_type":"","html":"","sha_ok":false,)"
            R"("warning":"sha256 mismatch with envelope"})");
}

}  // namespace
}  // namespace vyr::render
