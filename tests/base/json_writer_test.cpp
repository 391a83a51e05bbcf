/*
 * Checks zerv::json output by comparing exact text and by parsing it back with nlohmann. The first
 * test builds nested objects and arrays through the chained Writer calls and expects compact text
 * with keys in insertion order, full 64-bit extremes, raw fragments and base64. The other tests
 * run append_string alone: escapes, control characters and the U+FFFD replacement of bytes that
 * are not valid UTF-8.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"

namespace {

using zerv::json::Writer;

// Starts from an empty string, so the result is exactly the quoted form, opening and closing quote
// included.
std::string json_quoted(std::string_view s) {
  std::string out;
  zerv::json::append_string(out, s);
  return out;
}

TEST(JsonWriter, CompactInInsertionOrder) {
  Writer w;
  w.begin_array();
  w.begin_object()
      .key("kind").string("error")
      .key("zeta").uint(UINT64_MAX)
      .key("alpha").int64(INT64_MIN)
      .key("ok").boolean(true)
      .key("no").boolean(false)
      .key("none").null()
      .key("list").begin_array().uint(1).begin_object().end_object().begin_array().end_array()
      .end_array()
      .key("empty").begin_object().end_object()
      .end_object();
  // raw copies its argument into the output unquoted, so "[1,2]" appears as an array rather than a
  // string.
  w.begin_object().key("raw").raw("[1,2]").end_object();
  const zerv::Bytes bytes = {0xfb, 0xff, 0x00, 0x61};
  // Four bytes give "+/8AYQ==", which uses both non-alphanumeric base64 characters; an empty span
  // gives "".
  w.begin_object().key("b64").base64(bytes).key("none").base64({}).key("zero").int64(0).end_object();
  w.end_array();
  EXPECT_EQ(w.str(),
            "[{\"kind\":\"error\",\"zeta\":18446744073709551615,\"alpha\":-9223372036854775808,"
            "\"ok\":true,\"no\":false,\"none\":null,\"list\":[1,{},[]],\"empty\":{}},"
            "{\"raw\":[1,2]},{\"b64\":\"+/8AYQ==\",\"none\":\"\",\"zero\":0}]");
  EXPECT_TRUE(nlohmann::json::accept(w.str()));
  // take works on a temporary writer and returns its text.
  EXPECT_EQ(Writer().begin_array().end_array().take(), "[]");
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"", "\"\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"a\\b/c", "\"a\\\\b/c\""},
      {"\r\t\b\f", "\"\\r\\t\\b\\f\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xbc \xe6\xb0\xb4 \xf0\x90\x85\x91", "\"\xc3\xbc \xe6\xb0\xb4 \xf0\x90\x85\x91\""},
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},            // invalid byte replaced
      {"\xe2\x82", "\"\xef\xbf\xbd\""},                   // cut sequence replaced once
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate bytes
  };
  for (const auto& c : cases) {
    const std::string got = json_quoted(c.in);
    EXPECT_EQ(got, c.out);
    // The real parser reads back the same text (for valid UTF-8 input).
    auto parsed = nlohmann::json::parse(got);
    // Only cases with valid UTF-8 input are compared after parsing, because the replaced bytes
    // cannot come back; find(...) != 0 excludes only the case that starts with the cut sequence.
    if (c.in.find('\xff') == std::string::npos && c.in.find("\xe2\x82") != 0 &&
        c.in.find('\xed') == std::string::npos) {
      EXPECT_EQ(parsed.get<std::string>(), c.in);
    }
  }
}

TEST(JsonWriter, EveryControlCharacterParsesBack) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  const std::string got = json_quoted(all);
  // Newline, carriage return and tab must each appear escaped, never as raw bytes; 0x7f is left as
  // it is.
  EXPECT_EQ(got.find_first_of(std::string("\n\r\t", 3)), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(got).get<std::string>(), all);
}

}  // namespace
