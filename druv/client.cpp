#include "druv/client.h"

#include "base/json_writer.h"
#include "base/utf8.h"

namespace zerv::druv {

std::string DruvClient::error_result(std::string_view reason) {
  json::Writer w;
  w.begin_object();
  w.key("status").string("error");
  w.key("sender").null();
  w.key("message_id").null();
  w.key("text").null();
  w.key("reason").string(reason);
  w.end_object();
  return w.take();
}

void DruvClient::reset() {
  recent_.clear();
  has_epoch_ = false;
  epoch_ = 0;
}

void DruvClient::bind_epoch(uint64_t epoch) {
  if (has_epoch_ && epoch == epoch_) return;
  recent_.clear();
  epoch_ = epoch;
  has_epoch_ = true;
}

Bytes DruvClient::prepare_send(uint64_t epoch, uint32_t sender_id, uint64_t message_id,
                               ByteView text, wire::PayloadFormat format) {
  bind_epoch(epoch);  // sending adds nothing to the window, but a new epoch empties it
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
  bind_epoch(epoch);  // even a payload that does not decode can empty the window
  auto m = decode_message(data, format);
  if (!m) return fail("decode: " + m.error().text());
  const Key key{m->sender_id, m->message_id};
  const bool duplicate = recent_.contains(key);
  if (!duplicate) recent_.insert(key);
  return Judged{duplicate, m->sender_id, m->message_id, std::move(m->content)};
}

std::string DruvClient::accept(uint64_t epoch, ByteView data, wire::PayloadFormat format) {
  auto m = judge(epoch, data, format);
  if (!m) return error_result(m.error().message);
  const std::string_view content(reinterpret_cast<const char*>(m->content.data()),
                                 m->content.size());
  json::Writer w;
  w.begin_object();
  w.key("status").string(m->duplicate ? "duplicate" : "new");
  w.key("sender").uint(m->sender);
  w.key("message_id").uint(m->message_id);
  w.key("text").string(utf8::is_valid(m->content) ? content : std::string_view("<binary>"));
  w.key("reason").null();
  w.end_object();
  return w.take();
}

}  // namespace zerv::druv
