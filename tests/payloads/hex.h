#pragma once
// Spaced hexadecimal for readable byte examples.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace zerv::testing {

inline Bytes hex(std::string_view s) {
  std::string compact;
  for (char c : s) {
    if (c != ' ') compact.push_back(c);
  }
  Bytes out;
  EXPECT_TRUE(from_hex(compact, out)) << s;
  return out;
}

}  // namespace zerv::testing
