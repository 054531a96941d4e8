// Message framing: the wire-format enums, FramedContent and its authentication data,
// PublicMessage, PrivateMessage, AuthenticatedContent and the MLSMessage envelope, with
// encode/decode. Protection (signing, MACs, encryption) lives in protection.h.
#pragma once

#include <cstdint>
#include <variant>

#include "vyr/mls/bytes.h"
#include "vyr/mls/codec.h"
#include "vyr/mls/messages.h"

namespace vyr::mls {

// enum { reserved(0), mls_public_message(1), mls_private_message(2), mls_welcome(3),
//        mls_group_info(4), mls_key_package(5), (65535) } WireFormat;
enum class WireFormat : uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};

// enum { reserved(0), application(1), proposal(2), commit(3), (255) } ContentType;
enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };

// enum { reserved(0), member(1), external(2), new_member_proposal(3), new_member_commit(4),
//        (255) } SenderType;
enum class SenderType : uint8_t {
  member = 1,
  external = 2,
  new_member_proposal = 3,
  new_member_commit = 4,
};

// struct { SenderType sender_type; select (Sender.sender_type) {
//            case member: uint32 leaf_index; case external: uint32 sender_index;
//            case new_member_commit: case new_member_proposal: struct{}; }; } Sender;
struct Sender {
  SenderType sender_type = SenderType::member;
  uint32_t index = 0;  // leaf_index for members, sender_index for external senders
  bool operator==(const Sender&) const = default;
};
void encode(Writer& w, const Sender& v);
bool decode(Reader& r, Sender& v);

// struct {
//   opaque group_id<V>; uint64 epoch; Sender sender; opaque authenticated_data<V>;
//   ContentType content_type;
//   select (FramedContent.content_type) {
//     case application: opaque application_data<V>;
//     case proposal:    Proposal proposal;
//     case commit:      Commit commit;
//   };
// } FramedContent;
struct FramedContent {
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> content;  // application data, proposal or commit

  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
  bool operator==(const FramedContent&) const = default;
};
void encode(Writer& w, const FramedContent& v);
bool decode(Reader& r, FramedContent& v);

// struct { opaque signature<V>;
//          select (FramedContent.content_type) { case commit: MAC confirmation_tag;
//                                                case application, proposal: struct{}; }; }
// FramedContentAuthData;
struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commit only
  bool operator==(const FramedContentAuthData&) const = default;
};
void encode(Writer& w, const FramedContentAuthData& v, ContentType type);
bool decode(Reader& r, FramedContentAuthData& v, ContentType type);

// struct {
//   ProtocolVersion version = mls10; WireFormat wire_format; FramedContent content;
//   select (FramedContentTBS.content.sender.sender_type) {
//     case member: case new_member_commit: GroupContext context;
//     case external: case new_member_proposal: struct{}; };
// } FramedContentTBS;
// REQUIRES: `context` is given when the sender is a member or a new member committing.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                         const GroupContext* context);

// struct { FramedContent content; FramedContentAuthData auth;
//          select (PublicMessage.content.sender.sender_type) { case member: MAC membership_tag;
//                                                               default: struct{}; }; }
// PublicMessage;
struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  bool operator==(const PublicMessage&) const = default;
};
void encode(Writer& w, const PublicMessage& v);
bool decode(Reader& r, PublicMessage& v);

// struct { opaque group_id<V>; uint64 epoch; ContentType content_type;
//          opaque authenticated_data<V>; opaque encrypted_sender_data<V>;
//          opaque ciphertext<V>; } PrivateMessage;
struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  bool operator==(const PrivateMessage&) const = default;
};
void encode(Writer& w, const PrivateMessage& v);
bool decode(Reader& r, PrivateMessage& v);

// struct { WireFormat wire_format; FramedContent content; FramedContentAuthData auth; }
// AuthenticatedContent;
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::public_message;
  FramedContent content;
  FramedContentAuthData auth;
  bool operator==(const AuthenticatedContent&) const = default;
};
void encode(Writer& w, const AuthenticatedContent& v);
bool decode(Reader& r, AuthenticatedContent& v);

// struct {
//   ProtocolVersion version = mls10; WireFormat wire_format;
//   select (MLSMessage.wire_format) {
//     case mls_public_message: PublicMessage; case mls_private_message: PrivateMessage;
//     case mls_welcome: Welcome; case mls_group_info: GroupInfo;
//     case mls_key_package: KeyPackage; };
// } MLSMessage;
// Decoding refuses other versions ("DecodingError (unsupported protocol version N)") and
// unknown wire formats.
struct MLSMessage {
  ProtocolVersion version = kProtocolVersionMls10;
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> message;

  WireFormat wire_format() const { return static_cast<WireFormat>(message.index() + 1); }
  bool operator==(const MLSMessage&) const = default;
};
void encode(Writer& w, const MLSMessage& v);
bool decode(Reader& r, MLSMessage& v);

// Reads an enum value, failing with "DecodingError (unknown <what> N)" outside the known range.
bool decode(Reader& r, WireFormat& v);
bool decode(Reader& r, ContentType& v);
void encode(Writer& w, WireFormat v);
void encode(Writer& w, ContentType v);

}  // namespace vyr::mls
