#include "vl_agent/state/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>

namespace vl_agent::log {

namespace {

// Target of lines that name no module of their own.
constexpr const char* kDefaultTarget = "vl_agent";
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

// Every logger writes into this one sink, and install/silence change where it leads, so a
// logger that a module obtained early follows the mode too.
std::shared_ptr<spdlog::sinks::dist_sink_mt> output() {
  static const auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::dist_sink_mt>();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(kDefaultTarget, s));
    return s;
  }();
  return sink;
}

}  // namespace

vl_protocol::Result<void> install(const runtime::Environment& env) {
  try {
    // Colour escapes only reach a terminal, never a file or a pipe.
    const auto no_color = env.var("NO_COLOR");
    const bool colour = !(no_color && !no_color->empty()) && ::isatty(STDOUT_FILENO) == 1;
    const auto mode = colour ? spdlog::color_mode::always : spdlog::color_mode::never;
    output()->set_sinks({std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode)});
    spdlog::set_formatter(
        std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc));
    // Also forgets per-target levels of an earlier install.
    auto level = spdlog::level::info;
    spdlog::details::registry::instance().set_levels({}, &level);
    // spdlog's own reading of SPDLOG_LEVEL (as spdlog::cfg::load_env_levels does); it
    // skips what it cannot read, which leaves "info" in force.
    if (auto levels = env.var("SPDLOG_LEVEL")) spdlog::cfg::helpers::load_levels(*levels);
    return {};
  } catch (...) {
    return vl_protocol::err("Unable to install global subscriber");
  }
}

void silence() {
  output()->set_sinks({});
  spdlog::set_level(spdlog::level::off);
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, output());
  try {
    // Registers it and gives it the installed format and level filter.
    spdlog::initialize_logger(logger);
    return logger;
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same target first.
    if (auto existing = spdlog::get(target)) return existing;
    return spdlog::default_logger();
  }
}

const std::shared_ptr<spdlog::logger>& net() {
  static const auto logger = get("vl_agent::net");
  return logger;
}

const std::shared_ptr<spdlog::logger>& input() {
  static const auto logger = get("vl_agent::input");
  return logger;
}

}  // namespace vl_agent::log
