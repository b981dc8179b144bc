/*
 * Opens the sender, sends every packet to every target in each round, then closes it: 3 MACs and 1
 * extra broadcast make 3 x 2 x 2 = 12 datagrams.
 */
#include "vl_agent/engine/wol_job.hpp"

#include <vector>

#include "vl_agent/state/log.hpp"

namespace vl_agent::net {

void send_magic_packets(platform::DatagramSender& sender, std::span<const vl_protocol::wol::Mac> macs,
                        std::span<const std::string> broadcasts) {
  if (!sender.open()) return;
  std::vector<std::string> targets{"255.255.255.255"};
  targets.insert(targets.end(), broadcasts.begin(), broadcasts.end());
  for (int round = 0; round < kWakeOnLanRounds; ++round) {
    for (const auto& mac : macs) {
      const auto packet = vl_protocol::wol::magic_packet(mac);
      for (const auto& target : targets) {
        // A failed send is only logged, so the remaining targets still get theirs.
        if (auto sent = sender.send_to(target, kWakeOnLanPort, packet); !sent)
          log::net()->debug("wake-on-lan to {}: {}", target, sent.error());
      }
    }
  }
  sender.close();
}

}  // namespace vl_agent::net
