/*
 * Encodes outgoing texts as DruvMessage payloads and turns received payloads into compact JSON
 * results. prepare_send and judge first bind the EpochWindow to the given epoch. judge then
 * decodes the payload and records its (sender, message id) key to tell new from repeated. accept
 * renders judge's outcome through to_json, and a decode failure becomes an "error" object carrying
 * the reason.
 */
#include "druv/client.h"

#include <optional>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace zerv::druv {
namespace {

// The result object; absent members are null.
struct Outcome {
  std::string_view status;
  std::optional<uint32_t> sender = {};
  std::optional<uint64_t> message_id = {};
  std::optional<std::string_view> text = {};
  std::optional<std::string_view> reason = {};
};

std::string to_json(const Outcome& o) {
  json::Writer w;
  w.begin_object();
  w.key("status").string(o.status);
  w.key("sender");
  // Each optional is written as its value or as null, so all five keys appear in every result.
  o.sender ? w.uint(*o.sender) : w.null();
  w.key("message_id");
  o.message_id ? w.uint(*o.message_id) : w.null();
  w.key("text");
  o.text ? w.string(*o.text) : w.null();
  w.key("reason");
  o.reason ? w.string(*o.reason) : w.null();
  w.end_object();
  return w.take();
}

}  // namespace

std::string DruvClient::error_result(std::string_view reason) {
  return to_json({.status = "error", .reason = reason});
}

void DruvClient::reset() { recent_.reset(); }

Bytes DruvClient::prepare_send(uint64_t epoch, uint32_t sender_id, uint64_t message_id,
                               ByteView text, wire::PayloadFormat format) {
  recent_.bind(epoch);  // sending adds nothing to the window, but a new epoch empties it
  // Timestamp, request id and content type are 0 and flags is 1. content_length is taken from the
  // text so that the decoder's length check passes.
  DruvMessage m{message_id,
                sender_id,
                0,
                0,
                1,
                0,
                static_cast<uint32_t>(text.size()),
                Bytes(text.begin(), text.end())};
  return encode_message(m, format);
}

Result<DruvClient::Judged> DruvClient::judge(uint64_t epoch, ByteView data,
                                             wire::PayloadFormat format) {
  recent_.bind(epoch);  // even a payload that does not decode can empty the window
  auto m = decode_message(data, format);
  if (!m) return fail("decode: " + m.error().text());
  // add reports whether the key was new. A repeat still returns its content, marked duplicate,
  // rather than failing.
  const bool fresh = recent_.add(Key{m->sender_id, m->message_id});
  return Judged{!fresh, m->sender_id, m->message_id, std::move(m->content)};
}

std::string DruvClient::accept(uint64_t epoch, ByteView data, wire::PayloadFormat format) {
  auto m = judge(epoch, data, format);
  if (!m) return error_result(m.error().message);
  const std::string_view content(reinterpret_cast<const char*>(m->content.data()),
                                 m->content.size());
  return to_json({.status = m->duplicate ? "duplicate" : "new",
                  .sender = m->sender,
                  .message_id = m->message_id,
                  .text = utf8::is_valid(m->content) ? content : std::string_view("<binary>")});
}

}  // namespace zerv::druv
