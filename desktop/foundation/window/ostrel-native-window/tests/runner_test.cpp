// The loop runner: the events of each phase transition, the re-entrancy queue, Exit, the
// exception guard and the cause of NewEvents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/native_window/loop_runner.hpp"

namespace nw = ostrel::native_window;
using nw::RunnerPhase;

namespace runner_test {

struct Note {
  int n = 0;
  bool operator==(const Note&) const = default;
};
// The event's own debug_text nests this text, which is how "UserEvent(Note(7))" arises in the
// queue test.
std::string debug_text(const Note& n) { return "Note(" + std::to_string(n.n) + ")"; }

using Runner = nw::LoopRunner<Note>;
using Ev = nw::Event<Note>;

// Drops payloads such as sizes, deadlines and window ids so that the tests can compare whole event
// sequences by exact string. Events without a short form here fall through to the library's
// debug_text.
std::string short_text(const Ev& e) {
  if (const auto* n = std::get_if<nw::event::NewEvents>(&e.value)) {
    if (std::holds_alternative<nw::cause::Init>(n->cause)) return "NewEvents(Init)";
    if (std::holds_alternative<nw::cause::Poll>(n->cause)) return "NewEvents(Poll)";
    if (const auto* w = std::get_if<nw::cause::WaitCancelled>(&n->cause)) {
      // The suffix tells whether the cancelled wait had a deadline, which separates WaitUntil from
      // Wait and Exit in the cause test.
      return w->requested_resume ? "NewEvents(WaitCancelled+deadline)" : "NewEvents(WaitCancelled)";
    }
    // Reached by elimination, so a further cause would be reported under this name until it gets
    // its own branch above.
    return "NewEvents(ResumeTimeReached)";
  }
  if (const auto* w = std::get_if<nw::event::Window>(&e.value)) {
    if (std::holds_alternative<nw::window_event::Resized>(w->event)) return "Resized";
    if (const auto* f = std::get_if<nw::window_event::Focused>(&w->event)) return f->focused ? "Focused" : "Unfocused";
    if (std::holds_alternative<nw::window_event::ScaleFactorChanged>(w->event)) return "ScaleFactorChanged";
  }
  return nw::debug_text(e);
}

// Drives a real runner with fake hooks and logs what the handler receives. The hooks and the
// handler capture this, so a Recorder must stay at the address where it was built.
struct Recorder {
  std::vector<std::string> seen;
  int iteration_ends = 0;
  std::vector<nw::PixelSize<uint32_t>> resizes;
  // Time moves only when a test writes this field, so deadline comparisons do not depend on the
  // speed of the machine.
  nw::Instant clock{};
  std::unique_ptr<Runner> runner;
  // Optional extra step for a test, run after the event is in seen. It is looked up at each event,
  // so a test can set it after events have already been sent.
  std::function<void(const Ev&, nw::LoopControl&)> also;

  Recorder() {
    runner = std::make_unique<Runner>(nw::RunnerHooks{
        .request_iteration_end = [this] { ++iteration_ends; },
        .set_inner_size = [this](nw::WindowId, nw::PixelSize<uint32_t> s) { resizes.push_back(s); },
        .now = [this] { return clock; }});
    runner->install_handler([this](Ev e, nw::LoopControl& c) {
      seen.push_back(short_text(e));
      if (also) also(e, c);
    });
  }
};

// One move from a prepared phase, with the exact events and the one warning it may log. The events
// of the preparation are not part of the row.
struct TransitionRow {
  const char* rule;
  RunnerPhase from;
  RunnerPhase to;
  std::vector<std::string> events;
  const char* warning;  // nullptr: none
};

TEST(LoopRunner, EachTransitionSendsItsBracketingEventsInOrder) {
  const std::vector<TransitionRow> rows = {
      {"first iteration starts with Init", RunnerPhase::Uninitialized, RunnerPhase::DispatchingMain,
       {"NewEvents(Init)"}, nullptr},
      {"uninitialized to redraws clears main", RunnerPhase::Uninitialized, RunnerPhase::DispatchingRedraws,
       {"NewEvents(Init)", "MainEventsCleared"}, nullptr},
      {"uninitialized to idle runs a whole iteration", RunnerPhase::Uninitialized, RunnerPhase::Idle,
       {"NewEvents(Init)", "MainEventsCleared", "RedrawEventsCleared"}, nullptr},
      {"uninitialized to destroyed ends with LoopDestroyed", RunnerPhase::Uninitialized, RunnerPhase::Destroyed,
       {"NewEvents(Init)", "MainEventsCleared", "RedrawEventsCleared", "LoopDestroyed"}, nullptr},
      {"idle to main starts a poll iteration", RunnerPhase::Idle, RunnerPhase::DispatchingMain, {"NewEvents(Poll)"}, nullptr},
      {"idle to redraws", RunnerPhase::Idle, RunnerPhase::DispatchingRedraws, {"NewEvents(Poll)", "MainEventsCleared"},
       nullptr},
      {"idle to destroyed sends only LoopDestroyed", RunnerPhase::Idle, RunnerPhase::Destroyed, {"LoopDestroyed"}, nullptr},
      {"main to redraws", RunnerPhase::DispatchingMain, RunnerPhase::DispatchingRedraws, {"MainEventsCleared"}, nullptr},
      {"main to idle fills in MainEventsCleared with a warning", RunnerPhase::DispatchingMain, RunnerPhase::Idle,
       {"MainEventsCleared", "RedrawEventsCleared"}, "RedrawEventsCleared emitted without explicit MainEventsCleared"},
      {"main to destroyed", RunnerPhase::DispatchingMain, RunnerPhase::Destroyed,
       {"MainEventsCleared", "RedrawEventsCleared", "LoopDestroyed"}, nullptr},
      {"redraws to idle", RunnerPhase::DispatchingRedraws, RunnerPhase::Idle, {"RedrawEventsCleared"}, nullptr},
      {"redraws to main ends the iteration with a warning", RunnerPhase::DispatchingRedraws, RunnerPhase::DispatchingMain,
       {"RedrawEventsCleared", "NewEvents(Poll)"}, "NewEvents emitted without explicit RedrawEventsCleared"},
      {"redraws to destroyed", RunnerPhase::DispatchingRedraws, RunnerPhase::Destroyed,
       {"RedrawEventsCleared", "LoopDestroyed"}, nullptr},
      {"a move to the current phase does nothing", RunnerPhase::DispatchingMain, RunnerPhase::DispatchingMain, {}, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    Recorder r;
    // Idle is reached through the three phases in order, as a real iteration would, since a direct
    // step from main to idle is itself one of the cases that logs a warning.
    if (row.from == RunnerPhase::Idle) {
      r.runner->move_to(RunnerPhase::DispatchingMain);
      r.runner->move_to(RunnerPhase::DispatchingRedraws);
      r.runner->move_to(RunnerPhase::Idle);
    } else if (row.from != RunnerPhase::Uninitialized) {
      r.runner->move_to(RunnerPhase::DispatchingMain);
      // For a row starting in DispatchingMain this second move targets the current phase and sends
      // nothing; for DispatchingRedraws it is the real step.
      r.runner->move_to(row.from);
    }
    // Forgets the setup events. The log capture is likewise opened only after the setup, so both
    // checks below see the tested move alone.
    r.seen.clear();
    ostrel::log::Capture capture;
    r.runner->move_to(row.to);
    EXPECT_EQ(r.seen, row.events);
    EXPECT_EQ(r.runner->phase(), row.to);
    const auto records = capture.records();
    if (row.warning) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, ostrel::log::Level::Warn);
      EXPECT_EQ(records[0].target, nw::kRunnerLogTarget);
      EXPECT_EQ(records[0].message, row.warning);
    } else {
      // A row without a warning demands an empty log, so a stray message of another level fails it
      // too.
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(LoopRunnerDeathTest, IllegalTransitionsAreFatal) {
  // The Recorder is built inside the statement, so it lives only in the death test's child
  // process. The first move is legal, as the table shows, and only the second one may abort.
  EXPECT_DEATH(
      {
        Recorder r;
        r.runner->move_to(RunnerPhase::Destroyed);
        r.runner->move_to(RunnerPhase::Idle);
      },
      "cannot move state from Destroyed");
  EXPECT_DEATH(
      {
        Recorder r;
        r.runner->move_to(RunnerPhase::DispatchingMain);
        r.runner->move_to(RunnerPhase::Uninitialized);
      },
      "cannot move state to Uninitialized");
}

TEST(LoopRunner, EventsQueuedBeforeStartFollowInit) {
  // Built without Recorder, whose constructor installs a handler at once and would leave no time
  // in which events have nowhere to go.
  nw::LoopRunner<Note> runner(nw::RunnerHooks{});
  std::vector<std::string> seen;
  // No handler yet: the events are queued.
  runner.send_event(nw::event::Window{nw::WindowId{1}, nw::window_event::Focused{true}});
  runner.send_event(nw::event::User<Note>{Note{7}});
  EXPECT_EQ(runner.pending_count(), 2u);
  runner.install_handler([&](Ev e, nw::LoopControl&) { seen.push_back(short_text(e)); });
  // Starting the iteration sends NewEvents(Init) first and only then drains the queue in sending
  // order, so the handler never sees a window event ahead of Init.
  runner.begin_main_events();
  EXPECT_EQ(seen, (std::vector<std::string>{"NewEvents(Init)", "Focused", "UserEvent(Note(7))"}));
  EXPECT_EQ(runner.pending_count(), 0u);
}

TEST(LoopRunner, AnEventSentFromInsideTheHandlerIsDeliveredRightAfterIt) {
  Recorder r;
  r.runner->begin_main_events();
  r.also = [&](const Ev& e, nw::LoopControl&) {
    if (short_text(e) == "Focused") {
      // A GTK call made by the handler emits a signal synchronously.
      r.runner->send_event(nw::event::Window{nw::WindowId{1}, nw::window_event::Resized{{10, 20}}});
      r.seen.push_back("handler returns");
    }
  };
  r.runner->send_event(nw::event::Window{nw::WindowId{1}, nw::window_event::Focused{true}});
  // "handler returns" stands before "Resized": the nested send only queues the event, and the
  // outer send_event delivers it once the handler is back. The handler is thus never entered twice
  // at the same time.
  EXPECT_EQ(r.seen, (std::vector<std::string>{"NewEvents(Init)", "Focused", "handler returns", "Resized"}));
}

TEST(LoopRunner, AQueuedScaleChangeResizesOnlyWhenTheHandlerChangedTheSize) {
  // written is what the handler stores into new_inner_size, with nullopt for leaving it alone;
  // resizes is what must then reach the set_inner_size hook.
  struct Row {
    const char* rule;
    std::optional<nw::PixelSize<uint32_t>> written;
    std::vector<nw::PixelSize<uint32_t>> resizes;
  };
  const std::vector<Row> rows = {
      {"untouched size: no resize", std::nullopt, {}},
      {"same size written: no resize", nw::PixelSize<uint32_t>{800, 600}, {}},
      {"changed size: one resize to it", nw::PixelSize<uint32_t>{1000, 700}, {{1000, 700}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    Recorder r;
    r.runner->begin_main_events();
    nw::PixelSize<uint32_t> proposed{800, 600};
    r.also = [&](const Ev& e, nw::LoopControl&) {
      if (short_text(e) == "Focused") {
        // This local is gone by the time the queued event is delivered. The runner has to keep the
        // size itself and point new_inner_size at its own storage, or the read further down would
        // follow a dangling pointer.
        nw::PixelSize<uint32_t> producer_size{800, 600};
        r.runner->send_event(
            nw::event::Window{nw::WindowId{3}, nw::window_event::ScaleFactorChanged{2.0, &producer_size}});
      }
      if (const auto* w = std::get_if<nw::event::Window>(&e.value)) {
        if (const auto* s = std::get_if<nw::window_event::ScaleFactorChanged>(&w->event)) {
          EXPECT_EQ(*s->new_inner_size, proposed);
          // The sender has already returned and can no longer read the answer, so the runner must
          // compare and call set_inner_size. Against a proposed 800x600, writing 1000x700 gives
          // one resize, and writing 800x600 again gives none.
          if (row.written) *s->new_inner_size = *row.written;
        }
      }
    };
    r.runner->send_event(nw::event::Window{nw::WindowId{3}, nw::window_event::Focused{true}});
    EXPECT_EQ(r.seen.back(), "ScaleFactorChanged");
    EXPECT_EQ(r.resizes, row.resizes);
  }
}

TEST(LoopRunner, ExitOnceRequestedCannotBeWithdrawn) {
  Recorder r;
  std::vector<bool> saw_exit;
  r.also = [&](const Ev& e, nw::LoopControl& c) {
    // Recorded before the handler writes, so each entry shows the control left by the previous
    // event.
    saw_exit.push_back(std::holds_alternative<nw::control::Exit>(c));
    if (short_text(e) == "Focused") c = nw::control::Exit{3};
    else c = nw::control::Poll{};  // ignored once Exit is set
  };
  r.runner->begin_main_events();
  r.runner->send_event(nw::event::Window{nw::WindowId{1}, nw::window_event::Focused{true}});
  r.runner->send_event(nw::event::Window{nw::WindowId{1}, nw::window_event::Resized{{1, 1}}});
  r.runner->end_main_events();
  r.runner->end_redraw_events();
  // The entries are Init, Focused, Resized, MainEventsCleared and RedrawEventsCleared. Focused
  // still sees false because it is the one that sets Exit; the Poll written by Resized and later
  // events leaves Exit in place, with its code 3.
  EXPECT_EQ(saw_exit, (std::vector<bool>{false, false, true, true, true}));
  ASSERT_TRUE(std::holds_alternative<nw::control::Exit>(r.runner->control()));
  EXPECT_EQ(std::get<nw::control::Exit>(r.runner->control()).code, 3);
}

TEST(LoopRunner, TheCauseOfNewEventsFollowsTheControl) {
  using namespace std::chrono_literals;
  struct Row {
    const char* rule;
    // Takes the fake clock's time, so that a row can place its deadline before or after it.
    std::function<nw::LoopControl(nw::Instant now)> control;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"poll", [](nw::Instant) { return nw::LoopControl{nw::control::Poll{}}; }, "NewEvents(Poll)"},
      {"wait is cancelled without a deadline", [](nw::Instant) { return nw::LoopControl{nw::control::Wait{}}; },
       "NewEvents(WaitCancelled)"},
      {"exit reads as a cancelled wait", [](nw::Instant) { return nw::LoopControl{nw::control::Exit{0}}; },
       "NewEvents(WaitCancelled)"},
      {"a future deadline was cancelled early",
       [](nw::Instant now) { return nw::LoopControl{nw::control::WaitUntil{now + 1s}}; },
       "NewEvents(WaitCancelled+deadline)"},
      {"a past deadline was reached", [](nw::Instant now) { return nw::LoopControl{nw::control::WaitUntil{now - 1s}}; },
       "NewEvents(ResumeTimeReached)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    Recorder r;
    // With the clock fixed at 100 s, the deadlines fall at 101 s, still ahead and so cancelled,
    // and at 99 s, already reached.
    r.clock = nw::Instant{} + 100s;
    r.also = [&](const Ev& e, nw::LoopControl& c) {
      // RedrawEventsCleared is the last event of an iteration, so the control written here is the
      // one in force when the next iteration starts.
      if (short_text(e) == "RedrawEventsCleared") c = row.control(r.clock);
    };
    // From Uninitialized this runs a whole iteration, which gives the handler above its
    // RedrawEventsCleared.
    r.runner->move_to(RunnerPhase::Idle);
    r.seen.clear();
    r.runner->begin_main_events();
    // Starting from idle sends a single NewEvents, so its cause can be checked without any other
    // event in the way.
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0], row.expected);
  }
}

TEST(LoopRunner, AnExceptionInTheHandlerIsKeptAndLaterCallbacksAreSkipped) {
  Recorder r;
  r.also = [&](const Ev& e, nw::LoopControl&) {
    if (short_text(e) == "Focused") throw std::runtime_error("first");
    if (short_text(e) == "Resized") throw std::runtime_error("second");
  };
  r.runner->begin_main_events();
  // The exception does not leave send_event; the runner stores it, and the test carries on to the
  // next line.
  r.runner->send_event(nw::event::Window{nw::WindowId{1}, nw::window_event::Focused{true}});
  EXPECT_TRUE(r.runner->has_panic());
  // The handler was dropped with its stack; every later guarded callback does nothing.
  EXPECT_FALSE(r.runner->guard([] { return 5; }).has_value());
  // Nothing may reach the handler while an exception is stored. Were Resized delivered, it would
  // appear in seen and throw "second".
  r.runner->send_event(nw::event::Window{nw::WindowId{1}, nw::window_event::Resized{{1, 1}}});
  EXPECT_EQ(r.seen, (std::vector<std::string>{"NewEvents(Init)", "Focused"}));
  // Taking the exception also clears it, which is why guard runs its closure again at the end and
  // returns 5.
  auto panic = r.runner->take_panic();
  ASSERT_TRUE(panic);
  try {
    std::rethrow_exception(panic);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  }
  EXPECT_EQ(r.runner->guard([] { return 5; }), std::optional<int>(5));
}

TEST(LoopRunner, ANestedGuardKeepsTheFirstException) {
  Recorder r;
  auto outer = r.runner->guard([&] {
    // The inner guard swallows its exception and returns normally, so the next line still runs and
    // throws a second one. The outer guard catches that but must not overwrite the stored "inner",
    // the original cause.
    r.runner->guard([] { throw std::runtime_error("inner"); });
    throw std::runtime_error("outer");
  });
  EXPECT_FALSE(outer.has_value());
  try {
    std::rethrow_exception(r.runner->take_panic());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inner");
  }
}

TEST(LoopRunner, OwnedWindowsAddedDuringAWalkAreKept) {
  Recorder r;
  r.runner->add_owned_window(nw::WindowId{1});
  r.runner->add_owned_window(nw::WindowId{2});
  std::vector<intptr_t> walked;
  r.runner->for_each_owned_window([&](nw::WindowId w) {
    walked.push_back(w.value);
    // Adds to the set in the middle of the walk. The new window is not visited in this walk, hence
    // 1 and 2 only, but it must not be lost when the walk ends, hence a size of 3.
    if (w.value == 1) r.runner->add_owned_window(nw::WindowId{9});
  });
  EXPECT_EQ(walked, (std::vector<intptr_t>{1, 2}));
  EXPECT_EQ(r.runner->owned_windows().size(), 3u);
}

}  // namespace runner_test
