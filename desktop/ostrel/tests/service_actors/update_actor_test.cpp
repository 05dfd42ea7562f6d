// The update check: version ranking, and the actor against a loopback update site (127.0.0.1,
// ephemeral port) with scripted answers, including one that stalls until the time-out (which
// runs on the actor's virtual clock: only a test's move of that clock cuts an answer).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ostrel/async/runtime.hpp"
#include "ostrel/http/test_server.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/spin_until.hpp"
#include "process/main/runtime/actors/update/semver.hpp"
#include "process/main/runtime/actors/update/update_actor.hpp"

namespace ostrel::app::actors::update {
namespace {

using namespace std::chrono_literals;
using ::ostrel::log::Level;

TEST(SemVerRanking, NewerOnlyWhenStrictlyAboveTheBuild) {
  struct Row {
    const char* remote;
    bool newer;
  };
  const Row rows[] = {
      {"0.21.3", false},         {"0.21.3-beta.1", false}, {"0.21.2", false},      {"0.9.9", false},
      {"0.21.4", true},          {"0.22.0-beta.1", true},  {"0.100.0", true},      {"1.0.0", true},
      {"0.21.3+build.5", true},  // build metadata above none (kept on purpose, see the update notes)
  };
  for (const auto& row : rows) EXPECT_EQ(is_newer_version("0.21.3", row.remote).value(), row.newer) << row.remote;
  for (const char* bad : {"v0.22.0", "0.22", "00.22.0", "0.22.0-", "0.22.0-01", "0.22.0+", " 0.22.0", "0.22.0.1",
                          "0.22.x", "99999999999999999999.0.0"})
    EXPECT_FALSE(is_newer_version("0.21.3", bad).has_value()) << bad;
  EXPECT_FALSE(is_newer_version("nope", "0.21.3").has_value());

  // SemVer's own precedence list, each strictly above the one before.
  const char* order[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.0+1",    "1.0.0+01",
                         "1.0.0+2",          "1.0.0+a",       "1.0.0+a.1"};
  for (size_t i = 1; i < std::size(order); ++i) {
    EXPECT_TRUE(is_newer_version(order[i - 1], order[i]).value()) << order[i - 1] << " < " << order[i];
    EXPECT_FALSE(is_newer_version(order[i], order[i - 1]).value()) << order[i];
  }
}

// The update site: each GET of /current-release is answered by the script; a stalled answer
// waits until the test lets it go.
class UpdateSite {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool stall = false;
  };
  // A stalled answer is let go before the server stops.
  ~UpdateSite() { release(); }
  std::string base() const { return server_.url(""); }
  void script(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool wait_requests(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return requests_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Answer answer_;
  int requests_ = 0;
  bool released_ = false;
  ::ostrel::http::testing::LoopbackServer server_{[this](httplib::Server& server) {
    server.Get("/current-release", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      ++requests_;
      changed_.notify_all();
      const Answer answer = answer_;
      if (answer.stall) changed_.wait(lock, [&] { return released_; });
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    });
  }};
};

std::string document(std::string_view stable) {
  return R"({"alpha":"0.22.0-alpha.1","beta":"0.22.0-beta.1","stable":")" + std::string(stable) + "\"}";
}

class UpdateActor : public ::testing::Test {
 protected:
  // The start-up check's task holds a handle until its time is up: let it pass, so that the
  // actors end with their last handles before the runtime waits for its tasks.
  ~UpdateActor() override { clock.advance(1h); }
  UpdateActorHandle start(std::optional<std::string> site) {
    UpdateActorOptions options;
    options.site = std::move(site);
    options.current_version = "0.21.3";
    options.transfer_timeout = kTransferTimeout;  // cuts the stalled answer once the clock moves by it
    options.clock = clock;
    options.open_url = [this](const std::string& url) -> shell::OpenResult {
      std::lock_guard lock(mutex);
      opened.push_back(url);
      changed.notify_all();
      return {};
    };
    const size_t timers = clock.pending_timers();
    auto handle = spawn_update_actor(runtime->executor(), commands.sender, options);
    // The start-up check's timer is set on a runtime thread: wait for it before time moves.
    if (options.site)
      test_support::spin_until([&] { return clock.pending_timers() != timers; });
    EXPECT_EQ(clock.pending_timers(), timers + (options.site ? 1 : 0));
    return handle;
  }
  // Sends the request, then an opening of the update page: served in order, so once the page is
  // opened the request before it has been handled completely. For a request the site holds (its
  // `held`th), the actor's clock moves by the transfer time-out once the site has it.
  std::vector<store::GenericCommand> serve(const UpdateActorHandle& h, UpdateActorRequest r, int held = 0) {
    size_t before;
    {
      std::lock_guard lock(mutex);
      before = opened.size();
    }
    EXPECT_TRUE(h.requests.try_send(std::move(r)).has_value());
    if (held > 0) {
      EXPECT_TRUE(site.wait_requests(held));
      clock.advance(kTransferTimeout);
    }
    EXPECT_TRUE(h.requests.try_send(request::Update{}).has_value());
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 60s, [&] { return opened.size() > before; }));
    std::vector<store::GenericCommand> out;
    while (auto c = commands.receiver.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  static constexpr auto kTransferTimeout = 300ms;
  async::VirtualClock clock;
  async::Channel<store::GenericCommand> commands{64};
  std::unique_ptr<async::Runtime> runtime = std::move(*async::Runtime::create({.worker_threads = 2}));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> opened;
  ::ostrel::log::Capture capture;
  UpdateSite site;
};

TEST_F(UpdateActor, EachAnswerOfTheSiteGivesItsNotificationOrItsLoggedFailure) {
  auto h = start(site.base());
  struct Row {
    const char* rule;
    UpdateSite::Answer answer;
    bool user;
    const char* title;  // none: no notification
    const char* error;  // logged after "Failed to handle update request: "
  };
  const Row rows[] = {
      {"the same version, asked by the user", {200, document("0.21.3")}, true, "You're up to date!", nullptr},
      {"the same version, after start-up", {200, document("0.21.3")}, false, nullptr, nullptr},
      {"a newer pre-release of the next minor", {200, document("0.22.0-beta.1")}, false, "Update Available!", nullptr},
      {"a 500 whose body is a valid document", {500, document("0.99.0")}, true, nullptr,
       "The update site answered with status 500"},
      {"an error page", {404, "<html>Not Found</html>"}, true, nullptr, "The update site answered with status 404"},
      {"a missing member", {200, R"({"alpha":"a","stable":"0.99.0"})"}, true, nullptr,
       "Failed to read the release document: missing field `beta`"},
      {"a version that does not parse", {200, document("v0.22.0")}, true, nullptr, "invalid version: v0.22.0"},
      {"a version holding a NUL", {200, document("0.22.0\\u0000")}, true, nullptr, "invalid version: 0.22.0\\0"},
      {"a version holding a line of its own", {200, document("0.22.0\\n12:00:00 [ERROR] forged")}, true, nullptr,
       "invalid version: 0.22.0\\n12:00:00 [ERROR] forged"},
      {"an answer that never comes", {200, document("0.99.0"), true}, true, nullptr,
       "Failed to fetch the release document: Timeout was reached"},
  };
  int served = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    site.script(row.answer);
    capture.clear();
    auto sent = serve(h, request::CheckForUpdates{row.user}, row.answer.stall ? served + 1 : 0);
    EXPECT_EQ(site.requests(), ++served);
    // The site's texts are logged with their controls escaped.
    for (const auto& record : capture.records())
      EXPECT_EQ(std::find_if(record.message.begin(), record.message.end(), [](char c) { return c >= 0 && c < 0x20; }),
                record.message.end())
          << record.message;
    if (row.error) {
      EXPECT_TRUE(capture.contains(Level::Error, std::string("Failed to handle update request: ") + row.error))
          << row.error;
    } else {
      EXPECT_EQ(capture.count(Level::Error, "Failed to handle update request"), 0u);
    }
    if (!row.title) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const auto& n = sent[0].kind.get_if<store::cmd::NotificationCreate>()->notification;
    EXPECT_EQ(n.title, row.title);
    EXPECT_TRUE(n.foreground);
    if (std::string_view(row.title) == "You're up to date!") {
      EXPECT_EQ(n.kind, store::NotificationKind::Success);
      ASSERT_EQ(n.actions.size(), 1u);
      EXPECT_EQ(n.actions[0].label, "Dismiss");
      EXPECT_FALSE(n.actions[0].command.has_value());
      EXPECT_EQ(n.actions[0].delete_, true);
    } else {
      EXPECT_EQ(n.kind, store::NotificationKind::Info);
      EXPECT_EQ(n.description, "Get the newest features and fixes. Update now or see what's new.");
      ASSERT_EQ(n.actions.size(), 2u);
      EXPECT_EQ(n.actions[0].label, "See what's new");
      EXPECT_TRUE((*n.actions[0].command)->kind.is<store::cmd::RequestChangelogDialogOpen>());
      EXPECT_EQ(n.actions[1].label, "Update now");
      EXPECT_TRUE((*n.actions[1].command)->kind.is<store::cmd::RequestUpdate>());
      EXPECT_EQ(n.actions[1].primary, true);
      EXPECT_TRUE(capture.contains(Level::Info, "Update available. Current: 0.21.3, Remote: 0.22.0-beta.1"));
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened.back(), site.base() + "/update?from=0.21.3");
}

TEST_F(UpdateActor, TheStartUpCheckComesAfterFourSecondsAndWithoutASiteNothingIsAsked) {
  site.script({200, document("0.21.3")});
  auto h = start(site.base());
  clock.advance(3999ms);
  EXPECT_EQ(site.requests(), 0);
  clock.advance(1ms);
  ASSERT_TRUE(site.wait_requests(1));
  ASSERT_TRUE(capture.wait_for(Level::Info, "Current version is up to date. Current: 0.21.3, Remote: 0.21.3"));

  auto none = start(std::nullopt);  // no start-up check is scheduled
  ASSERT_TRUE(none.requests.try_send(request::CheckForUpdates{true}).has_value());
  ASSERT_TRUE(none.requests.try_send(request::Update{}).has_value());
  ASSERT_TRUE(capture.wait_for(Level::Error, "Failed to handle update request: No update site is configured", 2));
  EXPECT_EQ(site.requests(), 1);
  EXPECT_FALSE(commands.receiver.try_recv().has_value());
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened.size(), 0u);  // the page is not opened either
}

}  // namespace
}  // namespace ostrel::app::actors::update
