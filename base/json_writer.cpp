/*
 * Builds compact JSON text into one string. append_string turns any bytes into a quoted literal,
 * and each Writer value method calls separate() first, so commas fall only between siblings.
 * need_comma_ is the only state: open and key clear it, so neither a first member nor the value
 * after a key gets a comma, while close and every value set it.
 */
#include "base/json_writer.h"

#include <array>
#include <charconv>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/utf8.h"

namespace zerv::json {

namespace {

// Bytes copied as they are: printable ASCII other than the quotation mark and reverse solidus.
constexpr std::array<bool, 256> make_plain() {
  std::array<bool, 256> plain{};
  // Only 0x20 to 0x7F can be true. Control bytes and bytes from 0x80 up stay false, so they stop
  // the copy loop and get escaped or checked as UTF-8.
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}
constexpr std::array<bool, 256> kPlain = make_plain();

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const ByteView bytes = as_bytes(s);
  size_t i = 0;
  while (i < bytes.size()) {
    // A run of printable ASCII that needs no escape is copied whole.
    size_t plain = i;
    while (plain < bytes.size() && kPlain[bytes[plain]]) ++plain;
    out.append(s.substr(i, plain - i));
    i = plain;
    if (i == bytes.size()) break;
    const uint8_t c = bytes[i];
    if (c >= 0x80) {
      // step judges one UTF-8 sequence at i. When it is invalid, one U+FFFD replaces bad_length
      // bytes, or everything left when step gives no length.
      utf8::Step st = utf8::step(bytes.subspan(i));
      if (st.valid_length == 0) {
        out += "\xEF\xBF\xBD";  // U+FFFD for the invalid (or cut) sequence
        i += st.bad_length.value_or(bytes.size() - i);
      } else {
        out.append(s.substr(i, st.valid_length));
        i += st.valid_length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

// The container is itself a value at the outer level, so it gets a separator first. Inside it
// nothing has been written yet.
Writer& Writer::open(char c) {
  separate();
  out_.push_back(c);
  need_comma_ = false;
  return *this;
}

// No comma goes before a closing bracket. Afterwards the whole container counts as a finished
// value at the outer level.
Writer& Writer::close(char c) {
  out_.push_back(c);
  need_comma_ = true;
  return *this;
}

// Clearing need_comma_ lets the next value follow the colon directly.
Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
  return *this;
}

Writer& Writer::base64(ByteView bytes) {
  // Base64 text needs no escaping: it goes between the quotation marks as it is.
  separate();
  out_.push_back('"');
  base64::append(out_, bytes);
  out_.push_back('"');
  return *this;
}

Writer& Writer::uint(uint64_t v) {
  separate();
  append_number(v);
  return *this;
}

Writer& Writer::int64(int64_t v) {
  separate();
  append_number(v);
  return *this;
}

template <class T>
void Writer::append_number(T v) {
  // 24 characters hold any uint64 (20 digits) or int64 (19 digits and a sign), so to_chars always
  // has room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out_.append(digits, end);
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

// Nothing checks this text, so the output parses only if it is one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace zerv::json
