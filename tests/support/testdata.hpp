// Location of the shared public test vectors, fixed at configure time.
#pragma once

#include <string>

namespace vl_test {

inline std::string testdata_path(const std::string& name) {
  return std::string(VL_TESTDATA_DIR) + "/" + name;
}

}  // namespace vl_test
