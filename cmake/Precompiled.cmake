# Precompiled headers: Asio's coroutines, the message records, spdlog and GoogleTest cost
# seconds per translation unit to parse, more than most of our sources themselves.
# Each target gets the sets it actually uses; C sources (the generated Wayland code) get none.
option(VL_PCH "Build with precompiled headers" ON)

set(VL_PCH_STD <algorithm> <array> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <thread> <utility>
  <variant> <vector>)
set(VL_PCH_ASIO <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)
set(VL_PCH_PROTOCOL ${PROJECT_SOURCE_DIR}/src/vl_protocol/messages.hpp
  ${PROJECT_SOURCE_DIR}/src/vl_protocol/json.hpp)
set(VL_PCH_AGENT <spdlog/spdlog.h> <fmt/format.h> ${PROJECT_SOURCE_DIR}/src/vl_agent/engine/engine.hpp)
set(VL_PCH_TEST <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)

# vl_precompile(target SET...): SET is STD, ASIO, PROTOCOL, AGENT or TEST.
function(vl_precompile target)
  if(NOT VL_PCH)
    return()
  endif()
  set(headers)
  foreach(set_name ${ARGN})
    list(APPEND headers ${VL_PCH_${set_name}})
  endforeach()
  list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
