#include "myrk/args_schema.h"

#include <string>
#include <string_view>

#include "base/cbor_reader.h"

namespace zerv::myrk {
namespace {

struct Schema {
  std::string_view not_a_map;
  std::string_view missing_key0;
  std::string_view missing_key1;  // empty: the type has no key 1
};

Schema schema_of(SignalType type) {
  switch (type) {
    case SignalType::kRoleChange:
      return {"ROLE_CHANGE: args must be a CBOR map",
              "ROLE_CHANGE: missing key 0 (target_member_id)",
              "ROLE_CHANGE: missing key 1 (new_role)"};
    case SignalType::kMute:
    case SignalType::kUnmute:
      return {"MUTE/UNMUTE: args must be a CBOR map",
              "MUTE/UNMUTE: missing key 0 (target_member_id)",
              {}};
    case SignalType::kStreamStart:
    case SignalType::kStreamStop:
      return {"STREAM_START/STOP: args must be a CBOR map",
              "STREAM_START/STOP: missing key 0 (stream_type)",
              {}};
    case SignalType::kCodecUpdate:
      return {
          "CODEC_UPDATE: args must be a CBOR map", "CODEC_UPDATE: missing key 0 (codec_id)", {}};
    case SignalType::kJoin:
    case SignalType::kLeave:
      break;
  }
  return {};
}

// What the block says about one key: absent, present with an unsigned value, or present with a
// value of another kind. Only the first entry of a key counts.
enum class KeyState : uint8_t { kAbsent, kUnsigned, kOther };

struct Keys {
  KeyState key0 = KeyState::kAbsent;
  KeyState key1 = KeyState::kAbsent;
};

// Walks the map; false when the block is not one well-formed map with unsigned-integer keys
// (a tag in front of the map or of a key disqualifies it).
bool read_keys(ByteView args, Keys& keys) {
  cbor::Reader probe(args);
  if (!probe.skip()) return false;  // malformed or too deeply nested; bytes after it are ignored
  cbor::Reader r(args);
  auto head = r.peek_head();
  if (!head || head->major != cbor::Major::kMap) return false;
  auto map = r.read_map();
  if (!map) return false;
  for (;;) {
    auto more = r.has_next(*map);
    if (!more) return false;
    if (!*more) return true;
    auto key = r.read_head();
    if (!key || key->major != cbor::Major::kUnsigned) return false;
    auto value = r.peek_head();
    if (!value) return false;
    const KeyState state =
        value->major == cbor::Major::kUnsigned ? KeyState::kUnsigned : KeyState::kOther;
    if (key->argument == 0 && keys.key0 == KeyState::kAbsent) keys.key0 = state;
    if (key->argument == 1 && keys.key1 == KeyState::kAbsent) keys.key1 = state;
    if (!r.skip()) return false;
  }
}

}  // namespace

Result<void> check_args(SignalType type, ByteView args) {
  if (type == SignalType::kJoin || type == SignalType::kLeave) return {};
  const Schema schema = schema_of(type);
  Keys keys;
  if (!read_keys(args, keys)) return fail(std::string(schema.not_a_map));
  if (keys.key0 != KeyState::kUnsigned) return fail(std::string(schema.missing_key0));
  if (!schema.missing_key1.empty() && keys.key1 != KeyState::kUnsigned) {
    return fail(std::string(schema.missing_key1));
  }
  return {};
}

}  // namespace zerv::myrk
