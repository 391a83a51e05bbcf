/*
 * Decodes CBOR from the byte view a Reader holds, advancing its position as items are accepted.
 * read_head splits each initial byte into major type, info and argument, and it moves the position
 * only on success. The typed readers skip leading tags, check the head's major type, then take the
 * content through take or read_string_body. Arrays and maps are opened with read_array or read_map
 * and drained by calling has_next until it returns false, which is what consumes an indefinite
 * container's break. skip walks any item without recursion, and read_record joins read_map,
 * has_next, read_key and skip to fill a Field table.
 */
#include "base/cbor_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.h"

namespace zerv::cbor {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of input";

std::string negative_text(uint64_t n) {
  // The value is -1 - n; n + 1 overflows only for the smallest value, -2^64.
  if (n == std::numeric_limits<uint64_t>::max()) return "-18446744073709551616";
  // Example: n = 4 gives "5" and then "-5".
  std::string text = std::to_string(n + 1);
  text.insert(text.begin(), '-');  // not "-" + ..., which trips a GCC 12 -Wrestrict false alarm
  return text;
}

std::string_view major_name(Major m) {
  switch (m) {
    case Major::kUnsigned:
      return "unsigned integer";
    case Major::kNegative:
      return "negative integer";
    case Major::kBytes:
      return "byte string";
    case Major::kText:
      return "text string";
    case Major::kArray:
      return "array";
    case Major::kMap:
      return "map";
    case Major::kTag:
      return "tag";
    case Major::kSimple:
      return "simple value";
  }
  return "item";
}

}  // namespace

// Integers, tags and simple values are described with their value, other majors by name alone. A
// one-byte simple value carries its number in info, so argument 20 is false and 21 is true. Info
// 25 to 27 marks a float whose argument holds its raw bits.
std::string describe(const Head& h) {
  switch (h.major) {
    case Major::kUnsigned:
      return "integer `" + std::to_string(h.argument) + "`";
    case Major::kNegative:
      return "integer `" + negative_text(h.argument) + "`";
    case Major::kTag:
      return "tag " + std::to_string(h.argument);
    case Major::kSimple:
      if (h.is_break()) return "break";
      if (h.info >= 25 && h.info <= 27) return "floating point";
      switch (h.argument) {
        case 20:
          return "boolean `false`";
        case 21:
          return "boolean `true`";
        case 22:
          return "null";
        case 23:
          return "undefined";
        default:
          return "simple value " + std::to_string(h.argument);
      }
    default:
      return std::string(major_name(h.major));
  }
}

std::string invalid_type(const Head& h, std::string_view expected) {
  return "invalid type: " + describe(h) + ", expected " + std::string(expected);
}

std::string_view Reader::unsigned_type_name(size_t width) {
  switch (width) {
    case 1:
      return "u8";
    case 2:
      return "u16";
    case 4:
      return "u32";
    default:
      return "u64";
  }
}

// n is compared with the remaining bytes while still 64-bit, so the casts below cannot truncate
// it.
Result<ByteView> Reader::take(uint64_t n) {
  if (n > remaining()) return fail(std::string(kEndOfInput));
  ByteView out = in_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

// Nothing is consumed until the head has passed every check, so a failure leaves the position
// where it was.
Result<Head> Reader::read_head() {
  if (at_end()) return fail(std::string(kEndOfInput));
  const uint8_t initial = in_[pos_];
  Head h;
  h.major = static_cast<Major>(initial >> 5);
  h.info = initial & 0x1F;
  size_t follow = 0;
  if (h.info < 24) {
    h.argument = h.info;
  } else if (h.info <= 27) {
    // Info 24 to 27 means 1, 2, 4 or 8 big-endian argument bytes; e.g. 0x19 0x01 0x00 is info 25,
    // two bytes, argument 256. remaining() counts the initial byte too, hence >=.
    follow = size_t{1} << (h.info - 24);
    if (follow >= remaining()) return fail(std::string(kEndOfInput));
    for (size_t i = 1; i <= follow; ++i) h.argument = h.argument << 8 | in_[pos_ + i];
  } else if (h.info <= 30) {
    return fail("reserved additional information " + std::to_string(h.info) + " in " +
                std::string(major_name(h.major)) + " head");
  } else if (h.major == Major::kUnsigned || h.major == Major::kNegative || h.major == Major::kTag) {
    // Info 31 gets past here only for strings, arrays, maps and the break, and its argument stays
    // 0.
    return fail("indefinite length on " + std::string(major_name(h.major)));
  }
  if (h.major == Major::kSimple && h.info == 24 && h.argument < 32) {
    return fail("simple value " + std::to_string(h.argument) + " in two-byte form");
  }
  pos_ += 1 + follow;
  return h;
}

// Reads and then rewinds, so the caller sees the next head without consuming it, whether or not it
// was valid.
Result<Head> Reader::peek_head() {
  const size_t saved = pos_;
  auto h = read_head();
  pos_ = saved;
  return h;
}

Result<void> Reader::skip_tags() {
  // Most items carry no tag: one look at the major type settles it.
  if (!at_end() && static_cast<Major>(in_[pos_] >> 5) != Major::kTag) return {};
  for (;;) {
    auto h = peek_head();
    if (!h) return std::unexpected(h.error());
    if (h->major != Major::kTag) return {};
    (void)read_head();
  }
}

// In definite form the argument is the whole length. In indefinite form, chunk heads follow until
// a break, and each chunk must be a definite string of the same major type. UTF-8 is checked per
// piece, so a character split across two chunks fails.
Result<void> Reader::read_string_body(const Head& h, const std::function<void(ByteView)>& sink,
                                      bool check_utf8) {
  const bool text = check_utf8 && h.major == Major::kText;
  auto piece = [&](uint64_t length) -> Result<void> {
    auto bytes = take(length);
    if (!bytes) return std::unexpected(bytes.error());
    if (text) {
      if (auto bad = utf8::validate(*bytes)) return fail("text string: " + bad->describe());
    }
    sink(*bytes);
    return {};
  };
  if (!h.indefinite()) return piece(h.argument);
  for (;;) {
    auto chunk = read_head();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->is_break()) return {};
    if (chunk->major != h.major || chunk->indefinite()) {
      return fail("chunk of an indefinite " + std::string(major_name(h.major)) +
                  " must be a definite " + std::string(major_name(h.major)));
    }
    if (auto r = piece(chunk->argument); !r) return r;
  }
}

// Reads the byte string after a positive bignum tag as a big-endian magnitude. Leading zero bytes
// are allowed. The value is flagged too large once another byte would push nonzero bits out of 64,
// e.g. nine bytes with a nonzero first byte. An empty string gives 0.
Result<uint64_t> Reader::read_bignum_magnitude() {
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::kBytes) return fail(invalid_type(*h, "bignum byte string"));
  uint64_t value = 0;
  bool too_large = false;
  auto r = read_string_body(*h, [&](ByteView piece) {
    for (uint8_t b : piece) {
      if (value >> 56 != 0) too_large = true;
      value = value << 8 | b;
    }
  });
  if (!r) return std::unexpected(r.error());
  if (too_large) return fail("integer too large");
  return value;
}

// Tags other than the two bignum tags are skipped by looping; a bignum's magnitude is then held to
// max like a plain integer.
Result<uint64_t> Reader::read_uint(uint64_t max, std::string_view type_name) {
  // An untagged integer below 24 is the whole of most values.
  if (!at_end() && in_[pos_] < 24 && in_[pos_] <= max) return in_[pos_++];
  for (;;) {
    auto h = read_head();
    if (!h) return std::unexpected(h.error());
    uint64_t value;
    if (h->major == Major::kTag) {
      if (h->argument == kTagNegativeBignum) return fail("unexpected negative integer");
      if (h->argument != kTagPositiveBignum) continue;
      auto magnitude = read_bignum_magnitude();
      if (!magnitude) return magnitude;
      value = *magnitude;
    } else if (h->major == Major::kUnsigned) {
      value = h->argument;
    } else if (h->major == Major::kNegative) {
      return fail("unexpected negative integer");
    } else {
      return fail(invalid_type(*h, type_name));
    }
    if (value > max) {
      return fail("invalid value: integer `" + std::to_string(value) + "`, expected " +
                  std::string(type_name));
    }
    return value;
  }
}

// Accepts major 0 or 1 with an argument of at most 2^63 - 1. A negative argument n is the value -1
// - n, so n = 2^63 - 1 gives the minimum int64. Bignums are not accepted here.
Result<int64_t> Reader::read_int() {
  if (auto r = skip_tags(); !r) return std::unexpected(r.error());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (h->major != Major::kUnsigned && h->major != Major::kNegative) {
    return fail(invalid_type(*h, "i64"));
  }
  if (h->argument > kMax) return fail("invalid value: " + describe(*h) + ", expected i64");
  const auto magnitude = static_cast<int64_t>(h->argument);
  return h->major == Major::kUnsigned ? magnitude : -1 - magnitude;
}

// Only the one-byte forms 0xF4 and 0xF5 can reach these checks, since read_head rejects two-byte
// simple values below 32.
Result<bool> Reader::read_bool() {
  if (auto r = skip_tags(); !r) return std::unexpected(r.error());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major == Major::kSimple && h->info == 20) return false;
  if (h->major == Major::kSimple && h->info == 21) return true;
  return fail(invalid_type(*h, "boolean"));
}

Result<Bytes> Reader::read_bytes() {
  if (auto r = skip_tags(); !r) return std::unexpected(r.error());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::kBytes) return fail(invalid_type(*h, "byte string"));
  if (!h->indefinite()) {
    auto content = take(h->argument);
    if (!content) return std::unexpected(content.error());
    return Bytes(content->begin(), content->end());
  }
  Bytes out;
  auto r = read_string_body(
      *h, [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The first byte decides: a byte string goes to read_bytes. Otherwise the next head must be an
// array, and each element is read as u8 through read_unsigned, so tagged and bignum elements are
// accepted too.
Result<Bytes> Reader::read_bytes_or_u8_array() {
  if (auto r = skip_tags(); !r) return std::unexpected(r.error());
  if (!at_end() && static_cast<Major>(in_[pos_] >> 5) == Major::kBytes) return read_bytes();
  auto h = peek_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::kArray) return fail(invalid_type(*h, "byte string or array of u8"));
  auto array = read_array();
  if (!array) return std::unexpected(array.error());
  Bytes out;
  for (;;) {
    auto more = has_next(*array);
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    auto b = read_unsigned<uint8_t>();
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
}

Result<std::string> Reader::read_text() {
  if (auto r = skip_tags(); !r) return std::unexpected(r.error());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::kText) return fail(invalid_type(*h, "text string"));
  std::string out;
  auto r = read_string_body(*h, [&out](ByteView piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<Container> Reader::read_array() {
  if (auto r = skip_tags(); !r) return std::unexpected(r.error());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::kArray) return fail(invalid_type(*h, "array"));
  if (h->indefinite()) return Container{0, true};
  // Every element takes at least one byte, so a count beyond the input is known to be short.
  if (h->argument > remaining()) return fail(std::string(kEndOfInput));
  return Container{h->argument, false};
}

Result<Container> Reader::read_map() {
  if (auto r = skip_tags(); !r) return std::unexpected(r.error());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::kMap) return fail(invalid_type(*h, "map"));
  if (h->indefinite()) return Container{0, true};
  if (h->argument > remaining() / 2) return fail(std::string(kEndOfInput));
  return Container{h->argument, false};
}

// A definite container counts down and returns false at zero. An indefinite one peeks for the
// break byte 0xFF without reading a head; once the break is consumed, c becomes an empty definite
// container so later calls also return false.
Result<bool> Reader::has_next(Container& c) {
  if (!c.indefinite) {
    if (c.remaining == 0) return false;
    --c.remaining;
    return true;
  }
  if (at_end()) return fail(std::string(kEndOfInput));
  if (in_[pos_] != 0xFF) return true;
  ++pos_;
  c = Container{0, false};
  return false;
}

Result<ByteView> Reader::read_key() {
  // Record keys are short ASCII texts: take them without the general head and UTF-8 machinery.
  if (!at_end()) {
    const uint8_t initial = in_[pos_];
    const size_t n = initial & 0x1F;
    // n < remaining() ensures the initial byte and all n key bytes are present.
    if ((initial >> 5) == static_cast<uint8_t>(Major::kText) && n < 24 && n < remaining()) {
      const uint8_t* key = in_.data() + pos_ + 1;
      uint8_t high = 0;
      for (size_t i = 0; i < n; ++i) high |= key[i];
      // Bytes all below 0x80 make the key plain ASCII and therefore valid UTF-8, so the general
      // path's check is not needed.
      if (high < 0x80) {
        pos_ += 1 + n;
        return ByteView(key, n);
      }
    }
  }
  if (auto r = skip_tags(); !r) return std::unexpected(r.error());
  auto h = read_head();
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::kText && h->major != Major::kBytes) {
    return fail("map key must be a text or byte string, found " + describe(*h));
  }
  if (h->indefinite()) return fail("map key must have a definite length");
  if (h->argument > kMaxKeyLength) {
    return fail("map key longer than " + std::to_string(kMaxKeyLength) + " bytes");
  }
  auto key = take(h->argument);
  if (!key) return key;
  if (h->major == Major::kText) {
    if (auto bad = utf8::validate(*key)) return fail("map key: " + bad->describe());
  }
  return key;
}

// Walks one item without recursion: open holds the containers entered so far, and each completed
// item is counted against the innermost one.
Result<void> Reader::skip() {
  struct Level {
    uint64_t left;  // items still to come in a definite container
    bool indefinite;
    bool map;
    bool odd;  // an indefinite map holds a key without its value
  };
  std::array<Level, kMaxNesting> open;
  size_t depth = 0;
  bool tagged = false;
  for (;;) {
    auto h = read_head();
    if (!h) return std::unexpected(h.error());
    if (h->is_break()) {
      // A break is misplaced if it comes right after a tag, outside any container, or inside a
      // definite one.
      if (tagged || depth == 0 || !open[depth - 1].indefinite) return fail("unexpected break");
      if (open[depth - 1].odd) return fail("map ends between a key and its value");
      --depth;
    } else {
      // tagged stays set only until the next head, so a tag must be followed by a real item.
      tagged = h->major == Major::kTag;
      switch (h->major) {
        case Major::kTag:
          continue;  // the tagged item follows
        case Major::kBytes:
        case Major::kText:
          // Well-formedness only: the content of a skipped string is not inspected.
          if (auto r = read_string_body(
                  *h, [](ByteView) {}, false);
              !r)
            return r;
          break;
        case Major::kArray:
        case Major::kMap: {
          const bool map = h->major == Major::kMap;
          uint64_t items = 0;
          if (!h->indefinite()) {
            // Uses the same bounds as read_array and read_map. A definite map counts keys and
            // values separately, so it expects twice its entry count.
            if (h->argument > (map ? remaining() / 2 : remaining())) {
              return fail(std::string(kEndOfInput));
            }
            items = map ? 2 * h->argument : h->argument;
            if (items == 0) break;  // empty: complete at once
          }
          if (depth == kMaxNesting) {
            return fail("nesting deeper than " + std::to_string(kMaxNesting) + " levels");
          }
          open[depth++] = Level{items, h->indefinite(), map, false};
          continue;
        }
        default:
          break;  // integers and simple values are complete items
      }
    }
    // One item is complete: count it in the containers around it, closing those that are full.
    for (;;) {
      if (depth == 0) return {};
      Level& top = open[depth - 1];
      if (top.indefinite) {
        // An indefinite container has no count to reach; for a map, odd flips with each item so a
        // key alternates with its value.
        top.odd = top.map && !top.odd;
        break;
      }
      // When a definite container's count reaches zero it closes and becomes the completed item in
      // its parent, so the loop continues one level out; e.g. [[1]] closes both arrays after the
      // 1.
      if (--top.left > 0) break;
      --depth;
    }
  }
}

namespace {

template <class T>
Result<void> store_unsigned(Reader& r, void* out) {
  auto v = r.read_unsigned<T>();
  if (!v) return std::unexpected(v.error());
  *static_cast<T*>(out) = *v;
  return {};
}

Result<void> read_field(Reader& r, const Field& f) {
  switch (f.target) {
    case FieldTarget::kU8:
      return store_unsigned<uint8_t>(r, f.out);
    case FieldTarget::kU16:
      return store_unsigned<uint16_t>(r, f.out);
    case FieldTarget::kU32:
      return store_unsigned<uint32_t>(r, f.out);
    case FieldTarget::kU64:
      return store_unsigned<uint64_t>(r, f.out);
    case FieldTarget::kBytes:
    case FieldTarget::kBytesOrU8Array: {
      auto v = f.target == FieldTarget::kBytes ? r.read_bytes() : r.read_bytes_or_u8_array();
      if (!v) return std::unexpected(v.error());
      *static_cast<Bytes*>(f.out) = std::move(*v);
      return {};
    }
    case FieldTarget::kCustom:
      break;
  }
  return f.read(r);
}

}  // namespace

// Fields are tracked in a 64-bit mask, hence the limit of 64. A key matching no field has its
// value skipped, so unknown keys may repeat, but a known key seen twice fails. Required fields are
// checked after the map ends, in table order.
Result<void> read_record(Reader& r, std::span<const Field> fields) {
  uint64_t seen = 0;  // bit i: fields[i] has been read
  size_t expected = 0;
  if (fields.size() > 64) return fail("record has more than 64 fields");
  auto map = r.read_map();
  if (!map) return std::unexpected(map.error());
  for (;;) {
    auto more = r.has_next(*map);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto key = r.read_key();
    if (!key) return std::unexpected(key.error());
    // Entries usually come in the table's order, so the field after the last one is tried first.
    auto matches = [&](size_t i) {
      const std::string_view k = fields[i].key;
      // Comparison is by bytes, so a byte-string key with the same bytes as a field name matches
      // it.
      if (k.size() != key->size()) return false;
      for (size_t j = 0; j < k.size(); ++j) {
        if (static_cast<uint8_t>(k[j]) != (*key)[j]) return false;
      }
      return true;
    };
    size_t i = expected;
    // Example with fields a, b, c: after a, expected is 1 and b matches at once. If c comes next
    // instead, the scan from 0 finds it and sets expected to 3, past the end, so the following key
    // is also found by scanning from 0.
    if (i >= fields.size() || !matches(i)) {
      i = 0;
      while (i < fields.size() && !matches(i)) ++i;
    }
    if (i == fields.size()) {
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    const uint64_t bit = uint64_t{1} << i;
    if (seen & bit) return fail("duplicate field `" + std::string(fields[i].key) + "`");
    seen |= bit;
    expected = i + 1;
    if (auto v = read_field(r, fields[i]); !v) return v;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !(seen & (uint64_t{1} << i))) {
      return fail("missing field `" + std::string(fields[i].key) + "`");
    }
  }
  return {};
}

// Runs skip on a fresh reader over item; a skip that succeeds but stops before the end means
// trailing bytes.
Result<void> check_well_formed(ByteView item) {
  Reader r(item);
  if (auto s = r.skip(); !s) return s;
  if (!r.at_end()) return fail("bytes after the item");
  return {};
}

}  // namespace zerv::cbor
