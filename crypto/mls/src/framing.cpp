/*
 * Serializes and parses MLS message framing: the wire-format and content-type tags, the sender,
 * framed content with its authentication data, public and private messages, and the top-level
 * MLSMessage. Which optional fields appear depends on earlier ones. The sender type decides
 * whether an index and a membership tag follow, and the content type decides the body's shape and
 * whether a confirmation tag follows. Decoders read fields in encode order through one Reader and
 * stop at the first failure, leaving its error in the reader.
 */
#include "vyr/mls/framing.h"

#include <string>

namespace vyr::mls {

void encode(Writer& w, WireFormat v) { w.u16(static_cast<uint16_t>(v)); }
void encode(Writer& w, ContentType v) { w.u8(static_cast<uint8_t>(v)); }

bool decode(Reader& r, WireFormat& v) {
  uint16_t x = 0;
  if (!r.u16(x)) return false;
  // Only values 1 to 5 are accepted; anything else is a decoding error rather than an
  // end-of-stream error.
  if (x < 1 || x > 5) return r.decoding_error("unknown wire format " + std::to_string(x));
  v = static_cast<WireFormat>(x);
  return true;
}

bool decode(Reader& r, ContentType& v) {
  uint8_t x = 0;
  if (!r.u8(x)) return false;
  if (x < 1 || x > 3) return r.decoding_error("unknown content type " + std::to_string(x));
  v = static_cast<ContentType>(x);
  return true;
}

void encode(Writer& w, const Sender& v) {
  w.u8(static_cast<uint8_t>(v.sender_type));
  // Only member and external senders carry a 32-bit index; any other type encodes as the type byte
  // alone.
  if (v.sender_type == SenderType::member || v.sender_type == SenderType::external) w.u32(v.index);
}

bool decode(Reader& r, Sender& v) {
  uint8_t x = 0;
  if (!r.u8(x)) return false;
  if (x < 1 || x > 4) return r.decoding_error("unknown sender type " + std::to_string(x));
  v.sender_type = static_cast<SenderType>(x);
  // The index is reset so that a reused Sender never keeps a value from an earlier decode when its
  // type has no index.
  v.index = 0;
  if (v.sender_type == SenderType::member || v.sender_type == SenderType::external)
    return r.u32(v.index);
  return true;
}

namespace {

void encode_content_body(Writer& w, const FramedContent& v) {
  encode(w, v.content_type());
  // The variant index selects the body: 0 is application bytes, 1 is a proposal, and anything else
  // is a commit. The type byte written just before comes from content_type() and must match, so
  // that decode_content_body picks the same alternative.
  switch (v.content.index()) {
    case 0:
      w.opaque(std::get<Bytes>(v.content));
      break;
    case 1:
      encode(w, std::get<Proposal>(v.content));
      break;
    default:
      encode(w, std::get<Commit>(v.content));
      break;
  }
}

bool decode_content_body(Reader& r, ContentType type, std::variant<Bytes, Proposal, Commit>& c) {
  switch (type) {
    case ContentType::application:
      return r.opaque(c.emplace<Bytes>());
    case ContentType::proposal:
      return decode(r, c.emplace<Proposal>());
    case ContentType::commit:
      return decode(r, c.emplace<Commit>());
  }
  // Reached only for a type outside the three enumerators, which decoding ContentType already
  // rejects.
  return r.decoding_error("unknown content type");
}

}  // namespace

void encode(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  encode(w, v.sender);
  w.opaque(v.authenticated_data);
  encode_content_body(w, v);
}

bool decode(Reader& r, FramedContent& v) {
  ContentType type{};
  // The body's shape is known only after the content type is read, so the type goes into a local
  // and is passed on rather than stored.
  return r.opaque(v.group_id) && r.u64(v.epoch) && decode(r, v.sender) &&
         r.opaque(v.authenticated_data) && decode(r, type) &&
         decode_content_body(r, type, v.content);
}

void encode(Writer& w, const FramedContentAuthData& v, ContentType type) {
  w.opaque(v.signature);
  if (type == ContentType::commit) w.opaque(v.confirmation_tag);
}

bool decode(Reader& r, FramedContentAuthData& v, ContentType type) {
  // Clearing first means non-commit content never keeps a confirmation tag from an earlier decode.
  v.confirmation_tag.clear();
  if (!r.opaque(v.signature)) return false;
  return type != ContentType::commit || r.opaque(v.confirmation_tag);
}

// Builds the bytes that are signed: the version, wire format and content, followed by the group
// context. The context is added only for member and new_member_commit senders, and only when one
// is given; a null context is left out.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                         const GroupContext* context) {
  Writer w;
  w.u16(kProtocolVersionMls10);
  encode(w, wire_format);
  encode(w, content);
  SenderType s = content.sender.sender_type;
  if ((s == SenderType::member || s == SenderType::new_member_commit) && context)
    encode(w, *context);
  return w.take();
}

void encode(Writer& w, const PublicMessage& v) {
  encode(w, v.content);
  encode(w, v.auth, v.content.content_type());
  if (v.content.sender.sender_type == SenderType::member) w.opaque(v.membership_tag);
}

bool decode(Reader& r, PublicMessage& v) {
  // The auth data's shape depends on the content type just decoded. The membership tag follows
  // only for member senders and is cleared otherwise.
  if (!decode(r, v.content) || !decode(r, v.auth, v.content.content_type())) return false;
  v.membership_tag.clear();
  return v.content.sender.sender_type != SenderType::member || r.opaque(v.membership_tag);
}

void encode(Writer& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  encode(w, v.content_type);
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}

bool decode(Reader& r, PrivateMessage& v) {
  return r.opaque(v.group_id) && r.u64(v.epoch) && decode(r, v.content_type) &&
         r.opaque(v.authenticated_data) && r.opaque(v.encrypted_sender_data) &&
         r.opaque(v.ciphertext);
}

void encode(Writer& w, const AuthenticatedContent& v) {
  encode(w, v.wire_format);
  encode(w, v.content);
  encode(w, v.auth, v.content.content_type());
}

bool decode(Reader& r, AuthenticatedContent& v) {
  return decode(r, v.wire_format) && decode(r, v.content) &&
         decode(r, v.auth, v.content.content_type());
}

void encode(Writer& w, const MLSMessage& v) {
  w.u16(v.version);
  encode(w, v.wire_format());
  std::visit([&](const auto& m) { encode(w, m); }, v.message);
}

// The version is checked before the wire format, so an unknown version is reported as such. Each
// wire format then decodes its own message into the variant.
bool decode(Reader& r, MLSMessage& v) {
  WireFormat wf{};
  if (!r.u16(v.version)) return false;
  if (v.version != kProtocolVersionMls10)
    return r.decoding_error("unsupported protocol version " + std::to_string(v.version));
  if (!decode(r, wf)) return false;
  switch (wf) {
    case WireFormat::public_message:
      return decode(r, v.message.emplace<PublicMessage>());
    case WireFormat::private_message:
      return decode(r, v.message.emplace<PrivateMessage>());
    case WireFormat::welcome:
      return decode(r, v.message.emplace<Welcome>());
    case WireFormat::group_info:
      return decode(r, v.message.emplace<GroupInfo>());
    case WireFormat::key_package:
      return decode(r, v.message.emplace<KeyPackage>());
  }
  return r.decoding_error("unknown wire format");
}

}  // namespace vyr::mls
