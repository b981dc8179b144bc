/*
 * Starts the password exchange for an accepted request and returns the waiting record together
 * with the share to send; a failed exchange yields only its error.
 */
#include "vl_agent/engine/records.hpp"

namespace vl_agent::net {

vl_protocol::Result<Pending::Created> Pending::create(const vl_protocol::Uuid& session_id,
                                                      std::string tech_name,
                                                      const vl_protocol::pake::Password& password,
                                                      std::optional<std::string> code) {
  auto exchange = vl_protocol::pake::AgentExchange::create(password);
  if (!exchange) return vl_protocol::err(exchange.error());
  // Taken before the exchange is moved into the record below.
  const auto share = exchange.value().share();
  // An empty string still counts as a code; only nullopt means unattended.
  const bool unattended = !code.has_value();
  // Positional, in Pending's field order: nullopt is the cipher, 0 the attempts.
  Pending pending{session_id,   std::move(tech_name), password, std::move(exchange.value()),
                  std::nullopt, std::move(code),      0,        unattended};
  return Created{std::move(pending), share};
}

}  // namespace vl_agent::net
