// Helpers for the control-message tests: read a frame and write it back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "vl_protocol/messages/control.hpp"

namespace vl_protocol::messages::cases {

// The frame read and written back, or "error: " and the reader's text.
inline std::string round(std::string_view text) {
  auto m = ControlMsg::deserialize(text);
  return m ? m->serialize() : "error: " + m.error();
}

struct Case {
  std::string in;
  std::string out;  // the written text, or "error: ..."
};

// Expected "=" means written back unchanged; "error" means any read failure
// (for texts that another module owns, such as the time reader's).
inline void check_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    const std::string got = round(c.in);
    if (c.out == "error")
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.in << " gave " << got;
    else
      EXPECT_EQ(got, c.out == "=" ? c.in : c.out) << c.in;
  }
}

}  // namespace vl_protocol::messages::cases
