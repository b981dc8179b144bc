// What the real vl-agent hands to the programs it starts: a command gets its standard streams
// and nothing else, and nothing the agent holds open passes to a program started from it.
#include "support/descriptors.hpp"

#include "agent_over_channel.hpp"
#include "vl_agent/session/files.hpp"

namespace vl_e2e {
namespace {

namespace msg = vl_protocol::messages;
using vl_protocol::Uuid;

// While an upload (its first chunk taken, not its last) and a download (waiting for an
// acknowledgement) hold files open beside the connection to the hub, a command lists its own
// descriptors: only its standard streams. And every descriptor of the agent past its own
// standard streams is closed on exec, whoever opened it, the libraries in it among them.
TEST_F(AgentOverChannel, ACommandGetsOnlyItsStandardStreamsWhileTransfersAreOpen) {
  auto tech = start_paired();
  ASSERT_TRUE(tech);

  send_session(*tech, msg::FileUpload{Uuid::random_v4(), (home.path() / "incoming.bin").string(), 0,
                                      vl_test::bytes_of("the first part"), false});
  auto taken = hub->next_session(*tech, "FileUploadResult");
  ASSERT_TRUE(taken) << hub->last_error();
  ASSERT_TRUE(bool_of(*taken, "ok")) << vl_protocol::json::to_string(*taken);

  // Twice what may go unacknowledged: the download stops half-way and waits.
  const auto outgoing = home.path() / "outgoing.bin";
  vl_test::write_file(outgoing, std::string(2 * vl_agent::files::kWindow, 'd'));
  send_session(*tech, msg::FileDownload{Uuid::random_v4(), outgoing.string()});
  ASSERT_TRUE(hub->next_session(*tech, "FileChunk")) << hub->last_error();

  // ls runs as a process of its own, so what it opens to read the folder is not listed.
  send_session(*tech, msg::RunCommand{Uuid::random_v4(), msg::Shell::Sh, "ls -l /proc/$$/fd; exit 0", 0});
  std::string listing;
  for (;;) {
    auto m = hub->next_session_msg(*tech);
    ASSERT_TRUE(m) << hub->last_error();
    if (const auto* out = m->get_if<msg::CommandOutput>()) listing += out->chunk;
    if (const auto* exit = m->get_if<msg::CommandExit>()) {
      ASSERT_EQ(exit->exit_code, 0) << listing;
      break;
    }
  }
  const auto open = vl_test::listed_descriptors(listing);
  EXPECT_EQ(open.size(), 3u) << listing;
  for (int fd : {0, 1, 2}) EXPECT_EQ(open.count(fd), 1u) << fd << "\n" << listing;

  const auto inherited = vl_test::inherited_on_exec(agent->pid());
  EXPECT_TRUE(inherited.empty()) << vl_test::describe(inherited);

  hub->send(std::string(R"({"type":"SessionEnded","sessionId":")") + kSessionText +
            R"(","reason":"TechEnded"})");
  ASSERT_TRUE(agent->next_of_type("Ended", nullptr, kWait));
  expect_clean_exit();
}

}  // namespace
}  // namespace vl_e2e
