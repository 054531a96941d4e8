/*
 * render_body turns a served message body into a BodyView. It refuses any crypto_mode other than
 * "none", and any codec header other than version 1, with an early answer that carries only a
 * warning. It then checks the envelope's SHA-256 over the whole body. It renders the payload after
 * the header by type: pretty-printed JSON escaped inside <pre>, Markdown through
 * markdown_to_safe_html, or the preview and raw text for unknown types. body_view_to_json
 * serialises the result.
 */
#include "vyr/render/body.h"

#include <openssl/evp.h>

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "utf8.h"
#include "vyr/render/markdown.h"
#include "vyr/render/sanitize.h"

namespace vyr::render {
namespace {

constexpr std::string_view kCodecPrefix = "vyr-body/";

// JSON nested deeper than this is shown as text: the pretty printer recurses once per level.
constexpr int kMaxJsonDepth = 127;

std::string sha256_lower_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return std::string();  // matches no envelope's digest
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  // SHA-256 gives 32 bytes and so 64 characters. For example, the byte 0xA7 is written "a7".
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string utf8_or_empty(std::string_view bytes) {
  return valid_utf8(bytes) ? std::string(bytes) : std::string();
}

bool contains_json(std::string_view content_type) {
  std::string lower(content_type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // This is a substring test on the lowered type, so "application/ld+JSON" and "text/json;
  // charset=utf-8" both count as JSON.
  return lower.find("json") != std::string::npos;
}

// The deepest nesting of arrays and objects, counting brackets outside strings only.
int json_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the escaped character keeps \" from ending the string. For {"a":[1,{"b":"]"}]}
      // the result is 3, and the "]" inside the string is not counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::string json_text(std::string_view payload) {
  try {
    if (json_depth(payload) <= kMaxJsonDepth) {
      // Plain json keeps object keys in a std::map: ascending byte order, last duplicate wins.
      nlohmann::json value = nlohmann::json::parse(payload.begin(), payload.end(), nullptr,
                                                   /*allow_exceptions=*/false);
      // Parse errors mark the value discarded rather than throwing. The catch below handles what
      // can still throw, such as running out of memory.
      if (!value.is_discarded()) {
        // Two-space indent. Invalid UTF-8 inside strings is replaced instead of making dump throw.
        return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
      }
    }
  } catch (const std::exception&) {
    // Falls through to showing the payload as it came.
  }
  // A payload that is too deep or is not JSON is shown as it came, or as nothing when it is not
  // valid UTF-8.
  return utf8_or_empty(payload);
}

BodyView early_answer(const EnvelopeFacts& envelope, std::string_view content_type,
                      std::string warning) {
  return BodyView{envelope.id, std::string(content_type), std::string(), true, std::move(warning)};
}

}  // namespace

std::string escape_html_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '\0':
        // NUL becomes the reference for U+FFFD, and each other listed character, whitespace
        // included, becomes an entity: "a<b c" gives "a&lt;b&#32;c". Other bytes, UTF-8 included,
        // pass through unchanged.
        out += "&#65533;";
        break;
      case '\t':
        out += "&#9;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\f':
        out += "&#12;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case ' ':
        out += "&#32;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '/':
        out += "&#47;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '=':
        out += "&#61;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '`':
        out += "&grave;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

BodyView render_body(const EnvelopeFacts& envelope, std::string_view body,
                     std::string_view content_type) {
  // Ciphertext must never reach the Markdown renderer.
  if (envelope.crypto_mode && *envelope.crypto_mode != "none") {
    // A missing crypto_mode or "none" falls through. "e2e_mls" gets its own message and any other
    // mode gets a warning naming it. All of these answers have empty html.
    if (*envelope.crypto_mode == "e2e_mls") {
      return early_answer(envelope, content_type, std::string(kEncryptedUnreadable));
    }
    return early_answer(
        envelope, content_type,
        "unknown crypto_mode " + *envelope.crypto_mode + "; not rendering ciphertext as markdown");
  }

  std::string_view payload = body;
  if (body.size() >= kCodecPrefix.size() && body.substr(0, kCodecPrefix.size()) == kCodecPrefix) {
    std::size_t newline = body.find('\n', kCodecPrefix.size());
    if (newline == std::string_view::npos) {
      // A header with no newline, such as a body of just "vyr-body/1", leaves no place where the
      // payload starts.
      return early_answer(envelope, content_type, std::string(kTruncatedCodecHeader));
    }
    std::string_view version = body.substr(kCodecPrefix.size(), newline - kCodecPrefix.size());
    // The version is everything between the prefix and the newline, so "vyr-body/1\r\n" gives
    // "1\r" and is refused. The version goes through utf8_or_empty before it is put in the
    // warning.
    if (version != "1") {
      return early_answer(envelope, content_type,
                          "unknown body codec " + utf8_or_empty(version) +
                              "; not rendering ciphertext as markdown");
    }
    payload = body.substr(newline + 1);
  }

  // sha_ok starts true and stays true when the envelope carries no digest.
  BodyView view{envelope.id, std::string(content_type), std::string(), true, std::nullopt};
  // The service's digest covers the body as served, codec header included.
  if (!envelope.sha256.empty() && sha256_lower_hex(body) != envelope.sha256) {
    view.sha_ok = false;
    view.warning = std::string(kShaMismatch);
  }

  std::string type;
  // An explicit body_type wins over the content type.
  if (envelope.body_type) {
    type = *envelope.body_type;
  } else {
    type = contains_json(content_type) ? "json" : "markdown";
  }

  // Any type other than json or markdown, such as "html", takes the last branch. Markdown that is
  // not valid UTF-8 renders as an empty document.
  try {
    if (type == "json") {
      view.html = "<pre>" + escape_html_text(json_text(payload)) + "</pre>";
    } else if (type == "markdown") {
      // Checked in place: a copy of a long body would cost a page fault every four kilobytes.
      view.html = markdown_to_safe_html(valid_utf8(payload) ? payload : std::string_view(""));
    } else {
      // This replaces any digest-mismatch warning set above. sha_ok still records the mismatch.
      view.warning = "unknown body_type " + type + "; showing preview + raw";
      view.html = "<p class=\"muted\">" + escape_html_text(envelope.preview.value_or("")) +
                  "</p><pre>" + escape_html_text(utf8_or_empty(payload)) + "</pre>";
    }
  } catch (const std::exception&) {
    // The warning and sha_ok set above are kept.
    view.html.clear();  // out of memory: show nothing rather than fail the command
  }
  return view;
}

std::string body_view_to_json(const BodyView& view) {
  // ordered_json keeps the keys in the order they are written. A missing warning is written as
  // null, and dump replaces invalid UTF-8 in any field.
  nlohmann::ordered_json out;
  out["id"] = view.id;
  out["content_type"] = view.content_type;
  out["html"] = view.html;
  out["sha_ok"] = view.sha_ok;
  out["warning"] = view.warning ? nlohmann::ordered_json(*view.warning) : nullptr;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vyr::render
