// The byte-string type of every message field, key and buffer.
#pragma once

#include <cstdint>
#include <vector>

namespace vl_protocol {

using Bytes = std::vector<std::uint8_t>;

}  // namespace vl_protocol
