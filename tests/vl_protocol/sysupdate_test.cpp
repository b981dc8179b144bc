/*
 * Pins the exact text of each system update command; a channel name is copied in unchanged, so "a
 * b\n" keeps its space and newline.
 */
#include "vl_protocol/sysupdate.hpp"

#include <gtest/gtest.h>

namespace vl_protocol::sysupdate {
namespace {

TEST(SysUpdate, CommandTexts) {
  EXPECT_EQ(format_cmd({SysUpdateCmd::SetChannel{"beta"}}), "set-channel beta");
  EXPECT_EQ(format_cmd({SysUpdateCmd::SetChannel{"a b\n"}}), "set-channel a b\n");
  EXPECT_EQ(format_cmd({SysUpdateCmd::CheckUpdatesNow{}}), "check-updates-now");
  EXPECT_EQ(format_cmd({SysUpdateCmd::Status{}}), "status");
}

}  // namespace
}  // namespace vl_protocol::sysupdate
