/*
 * Sends requests to serve_local and checks the event it returns, the lines the audit log has
 * gained and the calls made to the elevated hooks. The fixture keeps the stores and the log in one
 * temporary directory and wraps both hooks, so that a call is noted before the agent's own hook
 * runs. Within a test the order of requests matters, because the password stored by one step
 * decides the answer to the next.
 */
#include "vl_agent/ipc/local_requests.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "vl_protocol/json.hpp"

namespace vl_agent::ipc {
namespace {

using vl_protocol::messages::Features;

class LocalRequests : public ::testing::Test {
 protected:
  LocalRequests() : services{net::Stores::create(dir.path(), 1000), audit::AuditLog(dir.path()), {}} {
    // Records each hand-over, then makes the agent's own.
    services.elevated.set = [this, real = services.elevated.set](const std::optional<std::string>& current,
                                                                 std::string_view next) {
      sync_calls.push_back(current.value_or("<none>") + "->" + std::string(next));
      return real(current, next);
    };
    // The capture copies the agent's hook before the assignment replaces it; calling
    // services.elevated.clear from the body instead would recurse without end.
    services.elevated.clear = [this,
                               real = services.elevated.clear](const std::optional<std::string>& current) {
      sync_calls.push_back("clear " + current.value_or("<none>"));
      real(current);
    };
  }

  template <class T>
  T serve(In request) {
    auto out = serve_local(request, services);
    EXPECT_TRUE(out.has_value());
    EXPECT_TRUE(std::holds_alternative<T>(*out));
    return std::get<T>(*out);
  }

  // "event data" of each audit line so far.
  std::vector<std::string> audit_lines() {
    // Reads the whole log again on each call, so the result grows over a test and a list compared
    // at the end covers all its requests.
    std::vector<std::string> out;
    std::istringstream in(vl_test::read_file(services.audit.path_for_today()));
    std::string line;
    while (std::getline(in, line)) {
      auto v = vl_protocol::json::parse(line);
      out.push_back(v->find("event")->text + " " + vl_protocol::json::to_string(*v->find("data")));
    }
    return out;
  }

  // Declared before services, which builds its stores and log from this path; members are built in
  // this order and destroyed in reverse.
  vl_test::TempDir dir;
  LocalServices services;
  std::vector<std::string> sync_calls;
};

TEST_F(LocalRequests, CommandPasswordSetAndRemoveAnswerWithStateReadBack) {
  auto r = serve<events::PasswordResult>(requests::SetCommandPassword{std::nullopt, "short"});
  EXPECT_EQ(r, (events::PasswordResult{false, "Use at least 8 characters", false}));
  EXPECT_TRUE(audit_lines().empty());

  r = serve<events::PasswordResult>(requests::SetCommandPassword{std::nullopt, "good-password"});
  EXPECT_EQ(r, (events::PasswordResult{true, "Command password saved", true}));

  // The last field stays true because the refused change keeps the old password, which the removal
  // below then needs.
  r = serve<events::PasswordResult>(requests::SetCommandPassword{"wrong-password", "other-password"});
  EXPECT_EQ(r, (events::PasswordResult{false, "Current password is wrong", true}));

  r = serve<events::PasswordResult>(requests::RemoveCommandPassword{"good-password"});
  EXPECT_EQ(r, (events::PasswordResult{true, "Removed - remote commands are disabled", false}));

  // Only the two changes that succeeded are logged, with empty data, so neither password reaches
  // the log.
  EXPECT_EQ(audit_lines(),
            (std::vector<std::string>{"command_password.set {}", "command_password.removed {}"}));
  EXPECT_TRUE(sync_calls.empty());
}

TEST_F(LocalRequests, UnattendedPasswordReportsTheVerifierSyncButStoresThePassword) {
  // Eleven characters, one below the limit of 12; the next request uses exactly 12 and passes.
  auto r = serve<events::UnattendedResult>(requests::SetUnattendedPassword{std::nullopt, "eleven-char"});
  EXPECT_EQ(r, (events::UnattendedResult{false, "Use at least 12 characters", false}));
  EXPECT_TRUE(sync_calls.empty());

  // The set hook's refusal does not undo the stored password: it is added to the success message
  // and logged as the result of the sync.
  const std::string refusal =
      "Administrator commands not available: Administrator commands are only available on Windows with the "
      "Halvenmoor system service.";
  r = serve<events::UnattendedResult>(requests::SetUnattendedPassword{std::nullopt, "twelve-chars"});
  EXPECT_EQ(r, (events::UnattendedResult{true, "Unattended access enabled. " + refusal, true}));
  EXPECT_EQ(sync_calls, (std::vector<std::string>{"<none>->twelve-chars"}));

  r = serve<events::UnattendedResult>(requests::RemoveUnattendedPassword{"not-it-at-all"});
  EXPECT_EQ(r, (events::UnattendedResult{false, "Current password is wrong", true}));
  r = serve<events::UnattendedResult>(requests::RemoveUnattendedPassword{"twelve-chars"});
  EXPECT_EQ(r, (events::UnattendedResult{true, "Unattended access disabled", false}));
  EXPECT_EQ(sync_calls.back(), "clear twelve-chars");

  EXPECT_EQ(audit_lines(),
            (std::vector<std::string>{"unattended.enabled {}",
                                      R"(elevated.verifier_sync {"result":")" + refusal + "\"}",
                                      "unattended.disabled {}"}));
}

TEST_F(LocalRequests, PolicyIsSavedAndReadBack) {
  Features policy;
  policy.control = false;
  policy.windows_update = false;
  auto r = serve<events::PolicyResult>(requests::SetPolicy{policy});
  EXPECT_EQ(r.ok, true);
  EXPECT_EQ(r.message, "Saved");
  EXPECT_EQ(r.policy, policy);
  EXPECT_EQ(services.stores.policy->load(), policy);
  EXPECT_EQ(audit_lines(),
            (std::vector<std::string>{
                R"(policy.changed {"policy":{"chat":true,"commands":true,"control":false,"files":true,)"
                R"("rdp":true,"screen":true,"software":true,"windowsUpdate":false}})"}));
}

TEST_F(LocalRequests, FailedPolicySaveReportsTheErrorAndWritesNoRecord) {
  // The directory "missing" is never created, so the save has nowhere to write.
  services.stores.policy = std::make_shared<policy::Policy>(dir / "missing" / "policy.json");
  auto r = serve<events::PolicyResult>(requests::SetPolicy{Features::all_off()});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.message.empty());
  // The answer carries the default policy, not the all_off that was asked for, because nothing was
  // saved.
  EXPECT_EQ(r.policy, Features{});
  EXPECT_TRUE(audit_lines().empty());
}

TEST_F(LocalRequests, EngineRequestsAreNotServedHere) {
  // An empty optional, not a failure event, tells the caller that the request belongs elsewhere.
  EXPECT_FALSE(serve_local(requests::Disconnect{}, services));
  EXPECT_FALSE(serve_local(requests::Status{}, services));
  EXPECT_FALSE(serve_local(requests::SendChat{"hi"}, services));
}

}  // namespace
}  // namespace vl_agent::ipc
