// Turning one downloaded (or decrypted) message body into HTML that the inbox view may insert
// into its page: the body codec header, the SHA-256 check against the envelope, and the
// Markdown, JSON and plain-text presentations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr::render {

// The fields of an envelope that rendering reads. The caller fills it from its `Envelope`
// record, `crypto_mode` with `envelope_crypto_mode` (nothing when the envelope names none).
struct EnvelopeFacts {
  std::string id;
  std::optional<std::string> crypto_mode;
  std::string sha256;                    // lowercase hex as the service serves it; may be empty
  std::optional<std::string> body_type;  // taken unchanged when present, even when empty
  std::optional<std::string> preview;
};

// What the inbox view shows for one opened envelope.
struct BodyView {
  std::string id;
  std::string content_type;            // as given to render_body
  std::string html;                    // already sanitised or escaped; empty when nothing shows
  bool sha_ok = true;                  // false only when a SHA-256 check was made and failed
  std::optional<std::string> warning;  // one line for the user
};

// The content type assumed when a body reply carries no usable Content-Type header.
inline constexpr std::string_view DEFAULT_BODY_CONTENT_TYPE = "text/markdown; charset=utf-8";

// Warning texts the view shows (other warnings are built from the templates in body.cpp).
inline constexpr std::string_view kEncryptedUnreadable =
    "This topic is encrypted. This client cannot read the body yet.";
inline constexpr std::string_view kTruncatedCodecHeader = "truncated vyr-body header";
inline constexpr std::string_view kShaMismatch = "sha256 mismatch with envelope";

// Renders `body` (the bytes as received, any content) for `envelope`. `content_type` is the
// reply's content type, or "text/markdown" for a decrypted body; it is echoed in the result.
// Never fails: every refusal (ciphertext, unknown codec) is a view with an empty html and a
// warning, and a payload that is not valid UTF-8 renders as the empty text.
// Thread-safe; may be called from any thread.
BodyView render_body(const EnvelopeFacts& envelope, std::string_view body,
                     std::string_view content_type);

// Escapes plain text for HTML: the fourteen characters that could end a text run, an
// attribute value or an unquoted attribute are replaced by character references; every other
// byte is copied.
std::string escape_html_text(std::string_view text);

// The view as the `fetch_body` command answers it: a compact JSON object with the keys "id",
// "content_type", "html", "sha_ok", "warning" in this order (warning null when absent).
std::string body_view_to_json(const BodyView& view);

}  // namespace vyr::render
