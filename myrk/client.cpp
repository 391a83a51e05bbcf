/*
 * Encodes outgoing signals and judges received ones as new, duplicate or refused. judge decodes
 * the payload, validates the type code and argument block, and checks the request id against the
 * epoch's window, returning a structured verdict. accept turns that verdict into a compact JSON
 * object through Outcome, and error_result gives refusals the same shape. prepare_send and judge
 * both bind the window to the given epoch before doing anything else, so any call, even one that
 * later fails, can empty the window.
 */
#include "myrk/client.h"

#include <optional>

#include "base/json_writer.h"
#include "myrk/args_schema.h"

namespace zerv::myrk {
namespace {

// The result object; absent members are null.
struct Outcome {
  // One of "error", "duplicate" or "new"; it is the only member that is never null.
  std::string_view status;
  std::optional<SignalType> signal = {};
  std::optional<uint32_t> sender = {};
  std::optional<uint32_t> role_claim = {};
  std::optional<uint32_t> request_id = {};
  std::optional<std::string> reason = {};
};

// Writes members in a fixed order, and each optional becomes its value or JSON null. signal yields
// two members, a name and a numeric code, which are null together. Example: a duplicate with
// request id 7 gives status "duplicate", request_id 7 and null for everything else.
std::string to_json(const Outcome& o) {
  json::Writer w;
  auto number = [&w](std::string_view key, std::optional<uint32_t> v) {
    w.key(key);
    v ? w.uint(*v) : w.null();
  };
  w.begin_object();
  w.key("status").string(o.status);
  w.key("signal");
  o.signal ? w.string(signal_type_name(*o.signal)) : w.null();
  number("signal_code",
         o.signal ? std::optional<uint32_t>(static_cast<uint32_t>(*o.signal)) : std::nullopt);
  number("sender", o.sender);
  number("role_claim", o.role_claim);
  number("request_id", o.request_id);
  w.key("reason");
  o.reason ? w.string(*o.reason) : w.null();
  w.end_object();
  return w.take();
}

}  // namespace

std::string MyrkClient::error_result(std::string_view reason) {
  // Only status and reason are set, so every other member comes out null.
  Outcome o{"error"};
  o.reason = std::string(reason);
  return to_json(o);
}

void MyrkClient::reset() { recent_.reset(); }

Bytes MyrkClient::prepare_send(uint64_t epoch, uint32_t sender_id, uint32_t signal_type,
                               uint32_t role_claim, uint32_t request_id, ByteView args,
                               wire::PayloadFormat format) {
  recent_.bind(epoch);  // sending adds nothing to the window, but a new epoch empties it
  MyrkSignal s{signal_type,
               request_id,
               sender_id,
               role_claim,
               static_cast<uint32_t>(args.size()),
               Bytes(args.begin(), args.end())};
  return encode_signal(s, format);
}

Result<MyrkClient::Judged> MyrkClient::judge(uint64_t epoch, ByteView data,
                                             wire::PayloadFormat format) {
  recent_.bind(epoch);  // even a payload that does not decode can empty the window
  auto s = decode_signal(data, format);
  if (!s) return fail("decode: " + s.error().text());
  const auto type = signal_type(s->signal_type);
  if (!type) return fail("unknown signal_type: " + std::to_string(s->signal_type));
  if (auto ok = check_args(*type, s->args); !ok) {
    return fail("bad args schema: " + ok.error().message);
  }
  // The window is consulted only after every check has passed, so a refused payload never marks
  // its request id as seen; a false return means the id is already in the window.
  const bool fresh = recent_.add(s->request_id);
  return Judged{!fresh, *type, s->sender_id, s->role_claim, s->request_id, std::move(s->args)};
}

std::string MyrkClient::accept(uint64_t epoch, ByteView data, wire::PayloadFormat format) {
  auto s = judge(epoch, data, format);
  if (!s) return error_result(s.error().message);
  // Starts as a duplicate result holding only the request id. A fresh signal then switches the
  // status and fills in the type, sender and role claim.
  Outcome o{"duplicate"};
  o.request_id = s->request_id;
  if (s->duplicate) return to_json(o);
  o.status = "new";
  o.signal = s->type;
  o.sender = s->sender;
  o.role_claim = s->role_claim;
  return to_json(o);
}

}  // namespace zerv::myrk
