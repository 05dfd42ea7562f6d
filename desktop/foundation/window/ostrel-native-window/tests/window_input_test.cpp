// A real GTK window under Xvfb, driven by XTest from a second client: keys (named keys,
// characters, modifiers, a dead-key composition, a second layout), the pointer (enter, move,
// buttons, wheel, leave), geometry and focus. Each step waits for the events it expects; the
// only timer is a generous failure guard.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gdk/gdkx.h>

#include <functional>
#include <map>

#include "ostrel/native_window/keymap.hpp"
#include "ostrel/native_window/window.hpp"
#include "x_session.hpp"
#include "xdnd_source.hpp"

namespace nw = ostrel::native_window;
namespace we = nw::window_event;

namespace window_input_test {

// An empty payload for the loop's Event template. The session's callback collects window events
// and uses other kinds merely as a reason to look at the current step again.
struct NoRequest {};
std::string debug_text(const NoRequest&) { return "NoRequest"; }
using Ev = nw::Event<NoRequest>;
using ostrel::native_window::testing::XdndSource;

// Steps run on the loop thread: each waits until its predicate holds over the window events seen
// since it began, then performs its action.
struct Step {
  // Kept as a bare pointer and read by the failure guard, so it has to point to text that outlives
  // the run, such as a string literal.
  const char* name;
  // May be null for a step that just waits.
  std::function<void()> action;  // run when the step starts
  // Called right after the action and again on later loop events, with the whole list since the
  // step began. A predicate that appends to outer vectors must therefore do so just before it
  // returns true, or clear them first; otherwise the same events would be collected more than
  // once.
  std::function<bool(const std::vector<nw::WindowEvent>&)> done;
};

// Owns the event history of one window and drives it through a list of steps. The loop and the
// window live inside run, so the pointers to them are meaningful during the steps, while the
// events stay readable afterwards.
class Session {
 public:
  explicit Session(nw::NativeWindowAttributes attributes = {}) : attributes_(std::move(attributes)) {}

  // Runs the steps; the failure guard ends the loop with the unfinished step's name.
  std::string run(std::vector<Step> steps) {
    auto created = nw::EventLoop<NoRequest>::create({.any_thread = true});
    // Setup problems are returned as text, so the caller's comparison with an empty string reports
    // them in the same way as a step that timed out.
    if (!created) return "no loop: " + created.error().message;
    auto& loop = *created;
    // The target belongs to the loop, which is a local of this method, so target() may be used
    // from inside the steps and not after run has returned.
    target_ = &loop->target();
    auto window = nw::NativeWindow::create(loop->target(), attributes_);
    if (!window) return "no window";
    window_ = window->get();
    // The focus is requested once the window is mapped, because X refuses to focus a window that
    // is not viewable, and on a bare server no window manager would hand it over. The wait_focused
    // step depends on this. Returning FALSE lets other handlers see the event too.
    g_signal_connect(window_->gtk_window(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                       static_cast<nw::NativeWindow*>(d)->focus();
                       return FALSE;
                     }),
                     window_);
    std::size_t index = 0;
    // Position in events_ where the current step began; the predicate is given what lies after it.
    std::size_t mark = 0;
    bool started = false;
    std::string failure;
    // The timer callback takes a single pointer, so this bundles what it needs. The step is a
    // pointer to the current name, so the message tells which step was running when the time ran
    // out, not which one was first.
    struct Guard {
      std::string* failure;
      const char** step;
    };
    const char* current = steps.empty() ? "" : steps[0].name;
    Guard guard{&failure, &current};
    // The callback does no more than store the message; the loop's callback notices it and ends
    // the run. G_SOURCE_REMOVE makes the timer fire once and also removes it, which matters for
    // the cleanup after the loop.
    const guint timer = g_timeout_add_seconds(
        60,
        [](gpointer d) -> gboolean {
          auto* g = static_cast<Guard*>(d);
          *g->failure = std::string("timed out waiting for: ") + *g->step;
          return G_SOURCE_REMOVE;
        },
        &guard);
    loop->run([&](Ev e, const nw::EventLoopTarget&, nw::LoopControl& c) {
      c = nw::control::Wait{};
      if (auto* w = std::get_if<nw::event::Window>(&e.value)) events_.push_back(w->event);
      // Tested before the steps, so after a timeout no further action or predicate runs and the
      // loop ends with code 1.
      if (!failure.empty()) {
        c = nw::control::Exit{1};
        return;
      }
      // A loop and not a single test: when one step is done, the next starts in the same callback.
      // Waiting for another event first could stall the run, since nothing need arrive before the
      // next action is performed.
      while (index < steps.size()) {
        if (!started) {
          started = true;
          // The mark is set before the action, so whatever the action causes counts for this step
          // and earlier events cannot satisfy it by accident.
          mark = events_.size();
          current = steps[index].name;
          if (steps[index].action) steps[index].action();
        }
        // A fresh copy is passed each time, so a predicate can keep the list for checks after the
        // run without depending on later growth of events_.
        std::vector<nw::WindowEvent> since(events_.begin() + std::ptrdiff_t(mark), events_.end());
        // Leaving here keeps the Wait set at the top. The step stays started, so its action is not
        // repeated when the next event comes.
        if (!steps[index].done(since)) return;
        ++index;
        started = false;
      }
      c = nw::control::Exit{0};
    });
    // After a timeout the source has already removed itself, and removing it a second time would
    // draw a GLib warning. After success it has to go, because it still points to guard, failure
    // and current, which end with this method.
    if (failure.empty()) g_source_remove(timer);
    // The window is destroyed while its loop still exists.
    window->reset();
    window_ = nullptr;  // the window goes with the loop; look at it from inside the steps
    return failure;
  }

  // Dereferences a pointer that is null before and after run, so this may be called from steps
  // alone.
  nw::NativeWindow& window() { return *window_; }
  const nw::EventLoopTarget* target() const { return target_; }
  // The full history across the steps, for checks such as "exactly one cancel in the whole run".
  const std::vector<nw::WindowEvent>& events() const { return events_; }

 private:
  nw::NativeWindowAttributes attributes_;
  nw::NativeWindow* window_ = nullptr;
  const nw::EventLoopTarget* target_ = nullptr;
  std::vector<nw::WindowEvent> events_;
};

// Copies the events of one kind, keeping their order of arrival.
template <class T>
std::vector<T> all_of(const std::vector<nw::WindowEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (const auto* t = std::get_if<T>(&e)) out.push_back(*t);
  }
  return out;
}
template <class T>
bool seen(const std::vector<nw::WindowEvent>& events) {
  return !all_of<T>(events).empty();
}
// Drops the wrapper around the key event, and with it is_synthetic. A test that must tell replayed
// keys from real ones filters the KeyboardInput events itself.
std::vector<nw::KeyEvent> key_events(const std::vector<nw::WindowEvent>& events) {
  std::vector<nw::KeyEvent> out;
  for (const auto& k : all_of<we::KeyboardInput>(events)) out.push_back(k.event);
  return out;
}
// Steps wait for releases and not for presses: once the last key has come up, its press and those
// before it have been delivered. "At least" lets the step end on a surplus, which the exact size
// checks after the run then expose.
bool key_releases(const std::vector<nw::WindowEvent>& events, std::size_t n) {
  std::size_t count = 0;
  for (const auto& k : key_events(events)) count += k.state == nw::ButtonState::Released;
  return count >= n;
}
std::vector<nw::KeyEvent> presses(const std::vector<nw::WindowEvent>& events) {
  std::vector<nw::KeyEvent> out;
  for (const auto& k : key_events(events)) {
    if (k.state == nw::ButtonState::Pressed) out.push_back(k);
  }
  return out;
}
// Comes before steps that type, because the X server sends key events to the focused window and
// earlier ones would be lost. It needs no action, since the session asks for the focus when the
// window is mapped.
Step wait_focused() {
  return {"focus", nullptr, [](const auto& ev) {
            for (const auto& f : all_of<we::Focused>(ev)) {
              if (f.focused) return true;
            }
            return false;
          }};
}

TEST(WindowInput, KeysGiveNamedKeysCharactersAndModifiers) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  // The expected characters assume this layout, so it is fixed before any key is looked up.
  ASSERT_TRUE(x->set_layout("us"));
  nw::testing::Input input;
  ASSERT_TRUE(input.ok());
  Session s;
  std::vector<nw::KeyEvent> got;
  std::vector<nw::ModifiersState> mods;
  std::vector<std::string> typed;
  const std::string failure = s.run({
      wait_focused(),
      {"keys",
       [&] {
         input.tap(input.keycode(XK_a));
         input.tap(input.keycode(XK_Return));
         // Shift is held around b and Control around c, while the other keys are pressed alone.
         // This makes the B, Ctrl+C and modifier rows below.
         input.key(input.keycode(XK_Shift_L), true);
         input.tap(input.keycode(XK_b));
         input.key(input.keycode(XK_Shift_L), false);
         input.key(input.keycode(XK_Control_L), true);
         input.tap(input.keycode(XK_c));
         input.key(input.keycode(XK_Control_L), false);
         input.tap(input.keycode(XK_KP_Enter));
       },
       [&](const auto& ev) {
         // Seven keys go down and up: a, Return, Shift, b, Control, c and KP_Enter. The vectors
         // are filled after this test passes, so they are filled once.
         if (!key_releases(ev, 7)) return false;
         got = presses(ev);
         for (const auto& m : all_of<we::ModifiersChanged>(ev)) mods.push_back(m.modifiers);
         for (const auto& t : all_of<we::ReceivedImeText>(ev)) typed.push_back(t.text);
         return true;
       }},
  });
  ASSERT_EQ(failure, "");
  using nw::Key;
  using nw::NamedKeyCode;
  struct Row {
    nw::KeyCode physical;
    Key logical;
    std::optional<std::string> text;
    nw::KeyLocation location;
    // The key as it would be with no modifier held, which turns the shifted "B" back into "b".
    Key without;
  };
  // One row per press, in typing order. The two Enter rows share the logical key and the text and
  // differ in physical key and location. Ctrl+C still has the logical key "c" but no text, and the
  // modifiers have neither text nor a standard location.
  const std::vector<Row> rows = {
      {NamedKeyCode::KeyA, Key::character("a"), "a", nw::KeyLocation::Standard, Key::character("a")},
      {NamedKeyCode::Enter, nw::NamedKey::Enter, "\r", nw::KeyLocation::Standard, nw::NamedKey::Enter},
      {NamedKeyCode::ShiftLeft, nw::NamedKey::Shift, std::nullopt, nw::KeyLocation::Left, nw::NamedKey::Shift},
      {NamedKeyCode::KeyB, Key::character("B"), "B", nw::KeyLocation::Standard, Key::character("b")},
      {NamedKeyCode::ControlLeft, nw::NamedKey::Control, std::nullopt, nw::KeyLocation::Left, nw::NamedKey::Control},
      {NamedKeyCode::KeyC, Key::character("c"), std::nullopt, nw::KeyLocation::Standard, Key::character("c")},
      {NamedKeyCode::NumpadEnter, nw::NamedKey::Enter, "\r", nw::KeyLocation::Numpad, nw::NamedKey::Enter},
  };
  // The loop indexes both vectors by the same number, so a difference in length has to stop the
  // test here.
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(nw::debug_text(got[i]));
    EXPECT_EQ(got[i].physical_key, rows[i].physical);
    EXPECT_EQ(got[i].logical_key, rows[i].logical);
    EXPECT_EQ(got[i].text, rows[i].text);
    EXPECT_EQ(got[i].location, rows[i].location);
    EXPECT_EQ(got[i].platform_specific.key_without_modifiers, rows[i].without);
    EXPECT_FALSE(got[i].repeat);
  }
  // Ctrl+C has no text but its text with every modifier is U+0003.
  EXPECT_EQ(got[5].platform_specific.text_with_all_modifiers, std::optional<std::string>("\x03"));
  using M = nw::ModifiersState;
  // Pressing and releasing Shift and then Control makes four changes; the ordinary keys typed in
  // between add none.
  EXPECT_EQ(mods, (std::vector<M>{M{M::SHIFT}, M{}, M{M::CONTROL}, M{}}));
  // Each typed character also comes as text, modifier keys type none.
  EXPECT_EQ(typed, (std::vector<std::string>{"a", "\r", "B", "\x03", "\r"}));
}

TEST(WindowInput, ADeadKeyComposesThroughTheInputMethodAndASecondLayoutApplies) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  // Set before the session brings up GTK, which picks its input method from this variable. The
  // simple context composes dead keys inside the process, so the test needs no input-method
  // service. The variable stays set for the rest of the process.
  setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
  ASSERT_TRUE(x->set_layout("us", "intl"));
  nw::testing::Input input;
  ASSERT_TRUE(input.ok());
  Session s;
  std::vector<nw::KeyEvent> composed;
  std::vector<std::string> composed_text;
  std::vector<nw::KeyEvent> german;
  // Keys are chosen by their place on the keyboard, as evdev code plus 8, because looking up a
  // character would give different keys under different layouts. Quote is evdev 40, so its X
  // keycode is 48.
  const unsigned apostrophe = 8 + *nw::evdev_from_key_code(nw::NamedKeyCode::Quote);
  const unsigned key_e = 8 + *nw::evdev_from_key_code(nw::NamedKeyCode::KeyE);
  const unsigned key_y = 8 + *nw::evdev_from_key_code(nw::NamedKeyCode::KeyY);
  const std::string failure = s.run({
      wait_focused(),
      {"dead acute then e",
       [&] {
         input.tap(apostrophe);
         input.tap(key_e);
       },
       [&](const auto& ev) {
         // Two taps, two releases. By then the composed letter's press is in the list as well.
         if (!key_releases(ev, 2)) return false;
         composed = presses(ev);
         for (const auto& t : all_of<we::ReceivedImeText>(ev)) composed_text.push_back(t.text);
         return true;
       }},
      {"german layout",
       [&] {
         // The layout changes while the window is open and focused, so the new keymap has to be
         // taken up in a running session. Y is a good probe because the German layout swaps it
         // with Z.
         ASSERT_TRUE(x->set_layout("de"));
         input.tap(key_y);
       },
       [&](const auto& ev) {
         if (!key_releases(ev, 1)) return false;
         german = presses(ev);
         return true;
       }},
  });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(composed.size(), 2u);
  // The dead key reports the accent it is waiting to apply but no text. The following e then
  // carries the finished letter both as its logical key and as its text, so a caller need not
  // combine the two presses.
  EXPECT_EQ(composed[0].logical_key, nw::Key{nw::KeyDead{U'\u00b4'}});
  EXPECT_EQ(composed[0].text, std::nullopt);
  EXPECT_EQ(composed[0].physical_key, nw::KeyCode{nw::NamedKeyCode::Quote});
  EXPECT_EQ(composed[1].logical_key, nw::Key::character("\u00e9"));
  EXPECT_EQ(composed[1].text, std::optional<std::string>("\u00e9"));
  // The dead key types nothing; the composed letter comes as text once.
  EXPECT_EQ(composed_text, (std::vector<std::string>{"\u00e9"}));
  ASSERT_EQ(german.size(), 1u);
  // The physical key stays KeyY; the German layout makes it a "z".
  EXPECT_EQ(german[0].physical_key, nw::KeyCode{nw::NamedKeyCode::KeyY});
  EXPECT_EQ(german[0].logical_key, nw::Key::character("z"));
}

TEST(WindowInput, PointerGeometryAndFocusEvents) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  nw::testing::Input input;
  ASSERT_TRUE(input.ok());
  // The window covers 100 to 500 across and 100 to 400 down. The move to (150, 160) therefore
  // lands inside it and the later one to (5, 5) outside.
  Session s({.title = "pointer", .inner_size = nw::Size::physical(400, 300), .position = nw::PixelPosition<int32_t>{100, 100}});
  std::vector<we::MouseInput> buttons;
  std::vector<we::MouseWheel> wheels;
  const std::string failure = s.run({
      wait_focused(),
      {"enter and move", [&] { input.move(150, 160); },
       [](const auto& ev) { return seen<we::CursorEntered>(ev) && seen<we::CursorMoved>(ev); }},
      {"buttons",
       [&] {
         // X reports the wheel as buttons 4 to 7, so button 9 is the second of the extra buttons
         // and is expected as Other(2).
         input.click(1);
         input.click(3);
         input.click(9);
       },
       [&](const auto& ev) {
         buttons = all_of<we::MouseInput>(ev);
         // Three clicks give three presses and three releases. The vector is replaced on each
         // call, so nothing piles up while waiting.
         return buttons.size() >= 6;
       }},
      {"wheel",
       [&] {
         // Buttons 4, 5 and 7 are wheel steps and are expected as line deltas (0, 1), (0, -1) and
         // (1, 0), not as mouse buttons.
         input.click(4);
         input.click(5);
         input.click(7);
       },
       [&](const auto& ev) {
         wheels = all_of<we::MouseWheel>(ev);
         return wheels.size() >= 3;
       }},
      {"leave", [&] { input.move(5, 5); }, [](const auto& ev) { return seen<we::CursorLeft>(ev); }},
      {"resize", [&] { s.window().set_inner_size(nw::Size::physical(500, 420)); },
       [](const auto& ev) {
         // Any matching Resized ends the step, so intermediate sizes on the way to 500 x 420 do no
         // harm. The move step treats positions in the same way.
         for (const auto& r : all_of<we::Resized>(ev)) {
           if (r.size == nw::PixelSize<uint32_t>{500, 420}) return true;
         }
         return false;
       }},
      {"move", [&] { s.window().set_outer_position({220, 180}); },
       [](const auto& ev) {
         for (const auto& m : all_of<we::Moved>(ev)) {
           if (m.position == nw::PixelPosition<int32_t>{220, 180}) return true;
         }
         return false;
       }},
  });
  ASSERT_EQ(failure, "");
  using K = nw::MouseButton::Kind;
  ASSERT_EQ(buttons.size(), 6u);
  const std::vector<std::pair<nw::MouseButton, nw::ButtonState>> expected = {
      {{K::Left}, nw::ButtonState::Pressed},      {{K::Left}, nw::ButtonState::Released},
      {{K::Right}, nw::ButtonState::Pressed},     {{K::Right}, nw::ButtonState::Released},
      {{K::Other, 2}, nw::ButtonState::Pressed},  {{K::Other, 2}, nw::ButtonState::Released},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(buttons[i].button, expected[i].first) << i;
    EXPECT_EQ(buttons[i].state, expected[i].second) << i;
  }
  ASSERT_EQ(wheels.size(), 3u);
  EXPECT_EQ(wheels[0].delta, (nw::ScrollDelta{nw::LineDelta{0, 1}}));
  EXPECT_EQ(wheels[1].delta, (nw::ScrollDelta{nw::LineDelta{0, -1}}));
  EXPECT_EQ(wheels[2].delta, (nw::ScrollDelta{nw::LineDelta{1, 0}}));
  EXPECT_EQ(wheels[0].phase, nw::TouchPhase::Moved);
}

// Keys held while the focus arrives are replayed as synthetic presses (the key before the
// modifier, text as without modifiers), and as synthetic releases (the modifier first, no text)
// when the focus leaves while they are still held.
TEST(WindowInput, HeldKeysAreReplayedWhenTheFocusChanges) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  ASSERT_TRUE(x->set_layout("us"));
  nw::testing::Input input;
  ASSERT_TRUE(input.ok());
  Session s({.title = "synthetic"});
  // With None no window has the focus and the server discards key events. The flush matters
  // because Xlib buffers requests, and the step would otherwise wait for a change that was never
  // sent.
  auto focus = [&](Window w) {
    XSetInputFocus(input.display(), w, RevertToNone, CurrentTime);
    XFlush(input.display());
  };
  // Builds a predicate for either direction. The flag is captured by value because the returned
  // function outlives this call.
  auto focused = [](bool on) {
    return [on](const std::vector<nw::WindowEvent>& ev) {
      for (const auto& f : all_of<we::Focused>(ev)) {
        if (f.focused == on) return true;
      }
      return false;
    };
  };
  // These vectors hide the helper function presses for the rest of the test. They hold the whole
  // KeyboardInput, because is_synthetic lies outside the inner key event.
  std::vector<we::KeyboardInput> presses, releases;
  auto synthetic = [](const std::vector<nw::WindowEvent>& ev) {
    std::vector<we::KeyboardInput> out;
    for (const auto& k : all_of<we::KeyboardInput>(ev)) {
      if (k.is_synthetic) out.push_back(k);
    }
    return out;
  };
  const unsigned shift = input.keycode(XK_Shift_L), a = input.keycode(XK_a);
  const std::string failure = s.run({
      wait_focused(),
      {"focus away", [&] { focus(None); }, focused(false)},
      {"hold Shift and A, then focus",
       [&] {
         // Shift goes down before A, yet the replay is expected to give A first. The order checked
         // below therefore comes from the replay rule and not from the order of pressing.
         input.key(shift, true);
         input.key(a, true);
         // The focus is given after both keys are confirmed as held, since a replay that looked
         // earlier could find fewer keys. If the wait fails, the assertion leaves this lambda
         // before the focus is moved, and the step then ends through the failure guard.
         ASSERT_TRUE(input.wait_held({shift, a}));
         focus(Window(s.window().id().value));
       },
       [&](const auto& ev) {
         // The list is taken anew on each call and the step ends with the Focused event, so the
         // replayed presses have to be delivered before that event to be counted. The releases in
         // the next step depend on the same order.
         presses = synthetic(ev);
         return focused(true)(ev);
       }},
      {"focus away while held", [&] { focus(None); },
       [&](const auto& ev) {
         releases = synthetic(ev);
         return focused(false)(ev);
       }},
      {"let go",
       [&] {
         // Lifts the keys so that they do not stay pressed in the X server. Nothing has the focus
         // any more, so there is no event to wait for and the predicate is true at once.
         input.key(a, false);
         input.key(shift, false);
       },
       [](const auto&) { return true; }},
  });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(presses.size(), 2u);
  EXPECT_EQ(presses[0].event.physical_key, nw::KeyCode(nw::NamedKeyCode::KeyA));
  EXPECT_EQ(presses[0].event.logical_key, nw::Key::character("a"));
  // Shift is held, but the replayed text is the plain "a" and not "A".
  EXPECT_EQ(presses[0].event.text, std::optional<std::string>("a"));
  EXPECT_EQ(presses[0].event.state, nw::ButtonState::Pressed);
  EXPECT_FALSE(presses[0].event.repeat);
  EXPECT_EQ(presses[1].event.physical_key, nw::KeyCode(nw::NamedKeyCode::ShiftLeft));
  EXPECT_EQ(presses[1].event.location, nw::KeyLocation::Left);
  // The modifier now leads, the reverse of the presses. Unlike its press, the replayed release of
  // A carries no text.
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].event.physical_key, nw::KeyCode(nw::NamedKeyCode::ShiftLeft));
  EXPECT_EQ(releases[1].event.physical_key, nw::KeyCode(nw::NamedKeyCode::KeyA));
  EXPECT_EQ(releases[1].event.state, nw::ButtonState::Released);
  EXPECT_EQ(releases[1].event.text, std::nullopt);
}

// Under a real window manager the window states are carried out and come back: maximised and
// restored, fullscreen and back, minimised and restored, each with the flags and events that
// report it.
TEST(WindowInput, MaximiseFullscreenAndMinimiseUnderAWindowManager) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  auto wm = nw::testing::WindowManager::start(x->display());
  if (!wm) GTEST_SKIP() << "openbox is not installed (/usr/bin/openbox) or did not start";
  Session s({.title = "states", .inner_size = nw::Size::physical(400, 300)});
  using F = nw::WindowFlags;
  // Takes a condition and not a fixed size, because the maximised size depends on the room the
  // window manager leaves, while the restored and fullscreen sizes are known exactly.
  auto resized_to = [](const std::vector<nw::WindowEvent>& ev, auto&& pred) {
    for (const auto& r : all_of<we::Resized>(ev)) {
      if (pred(r.size)) return true;
    }
    return false;
  };
  auto fullscreen_changed = [](const std::vector<nw::WindowEvent>& ev, bool on) {
    for (const auto& f : all_of<we::FullscreenChanged>(ev)) {
      if (f.fullscreen == on) return true;
    }
    return false;
  };
  // Starts as the opposite of what is expected, so the final check cannot pass unless the last
  // step has really stored an answer.
  bool fullscreen_at_end = true;
  const std::string failure = s.run({
      {"mapped",
       [&] {
         // A state change alone sends no event; a redraw request makes the loop look again.
         g_signal_connect(s.window().gtk_window(), "window-state-event",
                          G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer w) -> gboolean {
                            static_cast<nw::NativeWindow*>(w)->request_redraw();
                            return FALSE;
                          }),
                          &s.window());
       },
       [&](const auto& ev) { return seen<we::Focused>(ev); }},
      {"maximise", [&] { s.window().set_maximized(true); },
       [&](const auto& ev) {
         // The flag and the resize may arrive in either order, so the step waits for both. The
         // 1280 x 1024 screen leaves room for the bounds of 1000 and 800, which the original 400 x
         // 300 cannot meet.
         return has(s.window().flags(), F::MAXIMIZED) &&
                resized_to(ev, [](auto size) { return size.width > 1000 && size.height > 800; });
       }},
      {"restore", [&] { s.window().set_maximized(false); },
       [&](const auto& ev) {
         // The list holds events since this step began, so a 400 x 300 reported earlier does not
         // count and a new resize has to arrive.
         return !has(s.window().flags(), F::MAXIMIZED) &&
                resized_to(ev, [](auto size) { return size == nw::PixelSize<uint32_t>{400, 300}; });
       }},
      {"fullscreen", [&] { s.window().set_fullscreen(nw::FullscreenBorderless{}); },
       [&](const auto& ev) {
         // Fullscreen has to cover the whole 1280 x 1024 screen, where maximising was allowed to
         // fall short of it.
         return fullscreen_changed(ev, true) &&
                resized_to(ev, [](auto size) { return size == nw::PixelSize<uint32_t>{1280, 1024}; });
       }},
      {"leave fullscreen", [&] { s.window().set_fullscreen(std::nullopt); },
       [&](const auto& ev) {
         return fullscreen_changed(ev, false) &&
                resized_to(ev, [](auto size) { return size == nw::PixelSize<uint32_t>{400, 300}; });
       }},
      {"minimise", [&] { s.window().set_minimized(true); },
       [&](const auto&) { return has(s.window().flags(), F::MINIMIZED); }},
      {"unminimise", [&] { s.window().set_minimized(false); },
       [&](const auto&) {
         // Minimising is judged by the flag alone, with no resize to look for. The redraw
         // requested by the state handler is what gets this predicate called again.
         if (has(s.window().flags(), F::MINIMIZED)) return false;
         // Read here because the window no longer exists once run has returned.
         fullscreen_at_end = s.window().fullscreen().has_value();
         return true;
       }},
  });
  ASSERT_EQ(failure, "");
  EXPECT_FALSE(fullscreen_at_end);
}

// Files dragged from another client: a text drag is refused and sends nothing; a file drag
// sends one HoveredFile per file in list order, HoveredFileCancelled once when it leaves, and
// one DroppedFile per file (and no cancel) when it is dropped, which the source sees finished.
TEST(WindowInput, FilesDraggedFromAnotherClientHoverDropAndCancel) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  // The second name holds one character of four UTF-8 bytes, and the first a space, so both kinds
  // of percent-encoding in the list below have to be decoded. The \x80 escape ends at the dot,
  // which is not a hex digit. The test creates neither file; it is the paths that are compared.
  const std::vector<std::filesystem::path> files = {"/tmp/take one.mp4", "/tmp/b\xF0\x9F\x98\x80.wav"};
  XdndSource source("file:///tmp/take%20one.mp4\r\nfile:///tmp/b%F0%9F%98%80.wav\r\n");
  ASSERT_TRUE(source.ok());
  Session s({.title = "drop", .inner_size = nw::Size::physical(400, 300), .position = nw::PixelPosition<int32_t>{100, 100}});
  // The drag source needs root coordinates, so the middle of the 400 x 300 window, (200, 150), is
  // added to its origin. At the requested position this gives (300, 250).
  auto inside = [&] {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(s.window().gtk_window())), &ox, &oy);
    return std::pair{ox + 200, oy + 150};
  };
  auto start = [&](std::vector<Atom> types) {
    // Each answer of the target wakes the loop, so the steps look again.
    source.on_reply = [&] { s.window().request_redraw(); };
    // The drag protocol announces the source and its types before the first position, so enter has
    // to come before position.
    source.enter(Window(s.window().id().value), std::move(types));
    auto [px, py] = inside();
    source.position(px, py);
  };
  // Shared by both hover steps. The lists must be equal in length and order, so a missing, extra
  // or swapped file keeps the step from finishing, and the target must also have accepted the
  // drag.
  auto hovered = [&](const std::vector<nw::WindowEvent>& ev) {
    std::vector<std::filesystem::path> got;
    for (const auto& h : all_of<we::HoveredFile>(ev)) got.push_back(h.path);
    return got == files && source.accepted == std::optional<bool>(true);
  };
  std::vector<nw::WindowEvent> text_drag, cancelled, dropped;
  long version = 0;
  const std::string failure = s.run({
      wait_focused(),
      {"text drag refused",
       [&] {
         version = source.target_version(Window(s.window().id().value));
         start({source.atom("text/plain")});
       },
       [&](const auto& ev) {
         // The optional is empty until the target has answered, so an absent answer is not taken
         // for a refusal.
         if (source.accepted != std::optional<bool>(false)) return false;
         // The events are saved before the source leaves. What the leave might cause falls into
         // later steps, which is why the last check of this test counts cancels over the whole
         // run.
         text_drag = ev;
         source.leave();
         return true;
       }},
      {"file drag hovers", [&] { start({source.atom("text/plain"), source.atom("text/uri-list")}); }, hovered},
      {"leave cancels", [&] { source.leave(); },
       [&](const auto& ev) {
         // Saved on each call, so it ends up including the event that finishes the step.
         cancelled = ev;
         return seen<we::HoveredFileCancelled>(ev);
       }},
      {"file drag hovers again", [&] { start({source.atom("text/uri-list")}); }, hovered},
      {"drop", [&] { source.drop(); },
       [&](const auto& ev) {
         dropped = ev;
         // The window's events and the reply to the source travel separately, so the step waits
         // for both. The exact count of files stops a partial drop from passing.
         return all_of<we::DroppedFile>(ev).size() == files.size() && source.finished.has_value();
       }},
  });
  ASSERT_EQ(failure, "");
  EXPECT_GE(version, 5);
  EXPECT_FALSE(seen<we::HoveredFile>(text_drag));
  EXPECT_EQ(all_of<we::HoveredFileCancelled>(cancelled).size(), 1u);
  std::vector<std::filesystem::path> got;
  for (const auto& d : all_of<we::DroppedFile>(dropped)) got.push_back(d.path);
  EXPECT_EQ(got, files);
  EXPECT_EQ(source.finished, std::optional<bool>(true));
  // The refused text drag never produced a cancel, and the drop none either.
  EXPECT_EQ(all_of<we::HoveredFileCancelled>(s.events()).size(), 1u);
}

// The desktop's theme changes reach a window that follows it as ThemeChanged; a window with a
// theme of its own keeps it and hears nothing.
TEST(WindowInput, DesktopThemeChangesReachWindowsThatFollowIt) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  // GTK has to be running before its default settings can be fetched, which happens here earlier
  // than the session would start it.
  ASSERT_TRUE(nw::init_gtk());
  GtkSettings* settings = gtk_settings_get_default();
  // The settings belong to the whole process, so both are put into a known light state first and
  // do not depend on what ran before.
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita", nullptr);
  Session s({.title = "theme"});
  // Created within a step, because a window needs the loop's target, which exists during the run
  // alone.
  std::unique_ptr<nw::NativeWindow> own;
  std::vector<we::ThemeChanged> changes;
  // Both start as Dark, so the Light expected at the end has to come from the windows.
  nw::Theme final_theme = nw::Theme::Dark, own_theme = nw::Theme::Dark;
  auto themes = [](const std::vector<nw::WindowEvent>& ev) { return all_of<we::ThemeChanged>(ev); };
  const std::string failure = s.run({
      wait_focused(),
      {"dark preferred",
       [&] {
         EXPECT_EQ(s.window().theme(), nw::Theme::Light);
         // This window prefers Light, so it would visibly differ if it followed the desktop to
         // dark in the next line.
         own = *nw::NativeWindow::create(*s.target(), {.title = "own", .visible = false, .preferred_theme = nw::Theme::Light});
         g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
       },
       [&](const auto& ev) { return !themes(ev).empty(); }},
      {"dark variant kept, then light", [&] {
         // Both properties go into one call because GObject holds back the notifications until
         // both are set. Flag off and name "Adwaita-dark" still resolve to dark, so no change
         // should be reported. In two calls, a moment with flag off and plain "Adwaita" could add
         // a change to light.
         g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, "gtk-theme-name", "Adwaita-dark", nullptr);
         g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
       },
       [&](const auto& ev) {
         if (themes(ev).empty()) return false;
         // Taken from the whole history and not from this step, so the comparison below covers
         // both steps and would show an extra change in either.
         changes = themes(s.events());
         final_theme = s.window().theme();
         own_theme = own->theme();
         own.reset();  // windows go before their loop
         return true;
       }},
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(changes, (std::vector<we::ThemeChanged>{{nw::Theme::Dark}, {nw::Theme::Light}}));
  EXPECT_EQ(final_theme, nw::Theme::Light);
  EXPECT_EQ(own_theme, nw::Theme::Light);
}

// Window utilities: a window created without a size is 800 x 600 pixels; an RGBA icon is taken as it is (no channel swap) after its checks, a buffer
// that does not match its size is refused and leaves the icon alone; capture protection, which
// X11 lacks, is refused as not supported.
TEST(WindowInput, IconsAndContentProtection) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  Session s({.title = "utilities"});
  // The outer optional stays empty until the step has run, which keeps "never asked" apart from
  // both outcomes of the call.
  std::optional<std::expected<void, nw::OperationError>> on, off;
  std::vector<uint8_t> pixels;
  std::optional<nw::IconError> refused;
  bool kept = false;
  nw::PixelSize<uint32_t> default_size;
  const std::string failure = s.run({wait_focused(),
                                     {"ask", [&] {
                                        default_size = s.window().inner_size();
                                        nw::IconError error = nw::OsError{};
                                        // Four pixels of four bytes make 16. The bytes all differ,
                                        // so swapped channels or swapped rows would show in the
                                        // comparison.
                                        s.window().set_icon_rgba({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255}, 2, 2, &error);
                                        GdkPixbuf* icon = gtk_window_get_icon(s.window().gtk_window());
                                        // If the icon is missing or has another format, pixels
                                        // stays empty and the comparison after the run fails
                                        // without reading memory of unknown layout.
                                        if (icon && gdk_pixbuf_get_width(icon) == 2 && gdk_pixbuf_get_n_channels(icon) == 4) {
                                          const guchar* p = gdk_pixbuf_read_pixels(icon);
                                          const int stride = gdk_pixbuf_get_rowstride(icon);
                                          // Rows are copied one at a time because a pixbuf may pad
                                          // them: the stride can exceed the 8 bytes that two RGBA
                                          // pixels take.
                                          for (int row = 0; row < 2; ++row) pixels.insert(pixels.end(), p + row * stride, p + row * stride + 8);
                                        }
                                        // Starts with a different kind of error, so finding
                                        // DimensionsVsPixelCount afterwards proves that the call
                                        // wrote it.
                                        nw::IconError bad = nw::OsError{};
                                        // Twelve bytes are three whole pixels where 2 x 2 needs
                                        // four, which is the {2, 2, 4, 3} checked below.
                                        s.window().set_icon_rgba(std::vector<uint8_t>(12), 2, 2, &bad);
                                        refused = bad;
                                        // Compares the object and not its contents: the refused
                                        // call must leave the very same pixbuf in place.
                                        kept = gtk_window_get_icon(s.window().gtk_window()) == icon;
                                        on = s.window().set_content_protected(true);
                                        off = s.window().set_content_protected(false);
                                      },
                                      [](const auto&) { return true; }}});
  ASSERT_EQ(failure, "");
  EXPECT_EQ(default_size, (nw::PixelSize<uint32_t>{800, 600})) << "a window without a size is 800 x 600 pixels";
  EXPECT_EQ(pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255}));
  // std::get throws when another alternative is held, so the kind of error is settled first.
  ASSERT_TRUE(refused && std::holds_alternative<nw::icon_error::DimensionsVsPixelCount>(*refused));
  EXPECT_EQ(std::get<nw::icon_error::DimensionsVsPixelCount>(*refused), (nw::icon_error::DimensionsVsPixelCount{2, 2, 4, 3}));
  EXPECT_TRUE(kept);
  ASSERT_TRUE(on && off);
  // error() may be read just when there is no value, hence an ASSERT. Switching protection off
  // succeeds on X11, because the window is then already in the state asked for.
  ASSERT_FALSE(on->has_value());
  EXPECT_EQ(nw::error_text(on->error()), "the requested operation is not supported by Winloop");
  EXPECT_TRUE(off->has_value());
}

TEST(WindowInput, MonitorsComeFromGdk) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  ASSERT_TRUE(nw::init_gtk());
  auto monitors = nw::available_monitors();
  // The checks below index the first monitor, so an empty list has to stop the test.
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].size, (nw::PixelSize<uint32_t>{1280, 1024}));
  EXPECT_EQ(monitors[0].position, (nw::PixelPosition<int32_t>{0, 0}));
  EXPECT_EQ(monitors[0].scale_factor, 1.0);
  // One display: it is the primary one.
  EXPECT_EQ(nw::primary_monitor(), std::optional<nw::MonitorHandle>(monitors[0]));
}

// Touches given to the window as GDK events (synthesised, delivered to the window's widget on
// the loop thread; XTest has no touch devices): each reaches the window's queue as a Touch with
// its sequence as id, its place in the window and its phase; a stylus's press, move and release
// as well, with its device as id, next to the pointer events they also are.
TEST(WindowInput, TouchesReachTheWindowWithTheirSequenceAndPlace) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  Session s({.title = "touch", .inner_size = nw::Size::physical(400, 300), .position = nw::PixelPosition<int32_t>{100, 100}});
  struct Put {
    GdkEventType type;
    guint sequence;
    double x;
    double y;
  };
  // Two fingers overlap, 7 and 8, so their events have to be kept apart by id. The second ends
  // with a cancel, which is expected to arrive as Ended like a normal lift.
  const std::vector<Put> puts = {{GDK_TOUCH_BEGIN, 7, 23.45, 10.5},
                                 {GDK_TOUCH_BEGIN, 8, 200, 150.25},
                                 {GDK_TOUCH_UPDATE, 7, 30.75, 12},
                                 {GDK_TOUCH_END, 7, 31, 12.5},
                                 {GDK_TOUCH_CANCEL, 8, 201, 151}};
  auto put_all = [&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(s.window().gtk_window()));
    GdkDisplay* display = gdk_window_get_display(gdk);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    for (const auto& p : puts) {
      GdkEvent* e = gdk_event_new(p.type);
      // gdk_event_free drops the event's reference to its window, so the event needs one of its
      // own. The same holds for the other events built in this test.
      e->touch.window = GDK_WINDOW(g_object_ref(gdk));
      e->touch.send_event = TRUE;
      e->touch.time = GDK_CURRENT_TIME;
      e->touch.x = p.x;
      e->touch.y = p.y;
      // GDK treats the sequence as an opaque pointer, so a small number can be packed into it, and
      // the window is expected to report that number as the touch id.
      e->touch.sequence = reinterpret_cast<GdkEventSequence*>(GUINT_TO_POINTER(p.sequence));
      gdk_event_set_device(e, pointer);
      // Hands the event straight to the widget's handlers without passing through the X server.
      // The step then waits for the resulting window events to come out of the loop.
      gtk_widget_event(GTK_WIDGET(s.window().gtk_window()), e);
      gdk_event_free(e);
    }
  };
  // A stylus: its tip's press, a move and the release, from a pen device of its own.
  GdkDevice* stylus = nullptr;
  auto put_stylus = [&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(s.window().gtk_window()));
    GdkDisplay* display = gdk_window_get_display(gdk);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    // The device manager is deprecated in GTK 3, but it is passed as a property when the stylus
    // device is constructed below.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkDeviceManager* manager = gdk_display_get_device_manager(display);
    G_GNUC_END_IGNORE_DEPRECATIONS
    stylus = GDK_DEVICE(g_object_new(GDK_TYPE_X11_DEVICE_XI2, "name", "test stylus", "type", GDK_DEVICE_TYPE_SLAVE,
                                     "input-source", GDK_SOURCE_PEN, "input-mode", GDK_MODE_SCREEN, "has-cursor", FALSE,
                                     "display", display, "device-manager", manager, "device-id", 99, nullptr));
    // Types and places run in parallel: the entry at i in one belongs to the entry at i in the
    // other.
    const GdkEventType types[] = {GDK_BUTTON_PRESS, GDK_MOTION_NOTIFY, GDK_BUTTON_RELEASE};
    const double places[][2] = {{12.5, 20.25}, {14.75, 21}, {15, 22}};
    for (int i = 0; i < 3; ++i) {
      GdkEvent* e = gdk_event_new(types[i]);
      // GdkEvent is a union, and motion and button events have different layouts, so the window
      // and coordinates must be written through the member that matches the type.
      if (types[i] == GDK_MOTION_NOTIFY) {
        e->motion.window = GDK_WINDOW(g_object_ref(gdk));
        e->motion.x = places[i][0];
        e->motion.y = places[i][1];
      } else {
        e->button.window = GDK_WINDOW(g_object_ref(gdk));
        e->button.button = 1;
        e->button.x = places[i][0];
        e->button.y = places[i][1];
      }
      gdk_event_set_device(e, pointer);
      // The event is sent by the seat's pointer, while the source device names the pen behind it.
      // That is how a stylus stroke can be told from a mouse drag, and the expected touch id is
      // this device.
      gdk_event_set_source_device(e, stylus);
      gtk_widget_event(GTK_WIDGET(s.window().gtk_window()), e);
      gdk_event_free(e);
    }
  };
  // A touch and a pointer move over a child window of the window (as the content has, below the
  // menu bar) come in the child's coordinates and are reported in the window's.
  auto put_over_content = [&] {
    GtkWidget* top = GTK_WIDGET(s.window().gtk_window());
    GdkWindowAttr attributes{};
    attributes.x = 0;
    // The offset that the window has to add back: a touch at y 6.25 in the child lies at 46.25 in
    // the window, and the move at 8.75 lies at 48.75. With x at 0 the horizontal values stay as
    // they are.
    attributes.y = 40;
    attributes.width = 100;
    attributes.height = 100;
    attributes.wclass = GDK_INPUT_ONLY;
    attributes.window_type = GDK_WINDOW_CHILD;
    // GDK ignores the x and y of the attributes unless the mask names them, and the child would
    // then lose its offset.
    GdkWindow* child = gdk_window_new(gtk_widget_get_window(top), &attributes, GDK_WA_X | GDK_WA_Y);
    // GTK finds the widget for an event through the window's user data, so the child is tied to
    // the top-level widget and untied again before it is destroyed.
    gdk_window_set_user_data(child, top);
    // Shown: GTK drops pointer events of a window that is not viewable.
    gdk_window_show(child);
    GdkEvent* e = gdk_event_new(GDK_TOUCH_BEGIN);
    e->touch.window = GDK_WINDOW(g_object_ref(child));
    e->touch.x = 5.5;
    e->touch.y = 6.25;
    e->touch.sequence = reinterpret_cast<GdkEventSequence*>(GUINT_TO_POINTER(9));
    gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(child))));
    gtk_widget_event(top, e);
    gdk_event_free(e);
    // A pointer move over the same child window.
    GdkEvent* m = gdk_event_new(GDK_MOTION_NOTIFY);
    m->motion.window = GDK_WINDOW(g_object_ref(child));
    m->motion.x = 7.5;
    m->motion.y = 8.75;
    gdk_event_set_device(m, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(child))));
    gtk_widget_event(top, m);
    gdk_event_free(m);
    gdk_window_set_user_data(child, nullptr);
    gdk_window_destroy(child);
  };
  std::optional<nw::Touch> over_content;
  std::optional<nw::PixelPosition<double>> moved_over_content;
  std::vector<nw::Touch> touches;
  std::vector<nw::Touch> strokes;
  std::size_t pointer_buttons = 0;
  const std::string failure = s.run({
      wait_focused(),
      {"touches", put_all,
       [&](const auto& ev) {
         // Cleared because the predicate collects from the start of the step each time it is
         // called.
         touches.clear();
         for (const auto& t : all_of<we::TouchEvent>(ev)) touches.push_back(t.touch);
         // The last one put has arrived: everything before it has been delivered too.
         return !touches.empty() && touches.back().id == 8 && touches.back().phase == nw::TouchPhase::Ended;
       }},
      {"over the content", put_over_content,
       [&](const auto& ev) {
         for (const auto& t : all_of<we::TouchEvent>(ev)) over_content = t.touch;
         for (const auto& m : all_of<we::CursorMoved>(ev)) moved_over_content = m.position;
         return over_content.has_value() && moved_over_content.has_value();
       }},
      {"stylus", put_stylus,
       [&](const auto& ev) {
         strokes.clear();
         for (const auto& t : all_of<we::TouchEvent>(ev)) strokes.push_back(t.touch);
         pointer_buttons = all_of<we::MouseInput>(ev).size();
         // The press and release also arrive as mouse events, in no order this test relies on, so
         // the step waits for the end of the stroke and for two button events.
         return !strokes.empty() && strokes.back().phase == nw::TouchPhase::Ended && pointer_buttons >= 2;
       }},
  });
  ASSERT_EQ(failure, "");
  ASSERT_TRUE(over_content.has_value());
  EXPECT_DOUBLE_EQ(over_content->location.x, 5.5);
  EXPECT_DOUBLE_EQ(over_content->location.y, 46.25);
  EXPECT_EQ(over_content->id, 9u);
  ASSERT_TRUE(moved_over_content.has_value());
  EXPECT_DOUBLE_EQ(moved_over_content->x, 7.5);
  EXPECT_DOUBLE_EQ(moved_over_content->y, 48.75);
  ASSERT_NE(stylus, nullptr);
  // The id is the address of the device object. The test holds its reference until after the
  // comparison, so the address cannot pass to another object meanwhile.
  const uint64_t stylus_id = uint64_t(uintptr_t(stylus));
  const std::vector<nw::Touch> stroked = {{nw::DeviceId{0}, nw::TouchPhase::Started, {12.5, 20.25}, std::nullopt, stylus_id},
                                          {nw::DeviceId{0}, nw::TouchPhase::Moved, {14.75, 21}, std::nullopt, stylus_id},
                                          {nw::DeviceId{0}, nw::TouchPhase::Ended, {15, 22}, std::nullopt, stylus_id}};
  // Whole-value equality works here because the coordinates are multiples of a quarter, which a
  // double holds exactly. The touches further down include 23.45, which it does not, so those
  // places are compared with a tolerance.
  EXPECT_EQ(strokes, stroked);
  // The stylus is a pointer too: its press and release.
  EXPECT_EQ(pointer_buttons, 2u);
  // Gives up the reference that g_object_new returned to the test.
  g_object_unref(stylus);
  using P = nw::TouchPhase;
  const std::vector<nw::Touch> expected = {{nw::DeviceId{0}, P::Started, {23.45, 10.5}, std::nullopt, 7},
                                           {nw::DeviceId{0}, P::Started, {200, 150.25}, std::nullopt, 8},
                                           {nw::DeviceId{0}, P::Moved, {30.75, 12}, std::nullopt, 7},
                                           {nw::DeviceId{0}, P::Ended, {31, 12.5}, std::nullopt, 7},
                                           {nw::DeviceId{0}, P::Ended, {201, 151}, std::nullopt, 8}};
  ASSERT_EQ(touches.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(touches[i].phase, expected[i].phase) << i;
    EXPECT_DOUBLE_EQ(touches[i].location.x, expected[i].location.x) << i;
    EXPECT_DOUBLE_EQ(touches[i].location.y, expected[i].location.y) << i;
    EXPECT_EQ(touches[i].id, expected[i].id) << i;
    EXPECT_EQ(touches[i].device_id, nw::DeviceId{0}) << i;
    // The synthesised touches carry no pressure, so none may be reported.
    EXPECT_FALSE(touches[i].force.has_value()) << i;
  }
}

TEST(TouchFromSample, PhasesPlacesAndPressures) {
  using K = nw::TouchSample::Kind;
  using P = nw::TouchPhase;
  struct Case {
    K kind;
    double x, y, scale;
    std::optional<double> pressure;
    P phase;
    double at_x, at_y;
    std::optional<double> force;
  };
  // Places are multiplied by the scale without rounding: 23.45 * 2 = 46.9 and 20.25 * 1.5 =
  // 30.375. A pressure becomes a force when it is above 0 and at most 1, so 0.0, -0.5 and 1.0001
  // are dropped and 1.0 is kept. An unusable pressure does not cost the touch itself, which still
  // has its phase and place.
  const Case cases[] = {
      {K::TouchBegin, 23.45, 7.5, 1, std::nullopt, P::Started, 23.45, 7.5, std::nullopt},
      {K::TouchUpdate, 23.45, 7.5, 2, std::nullopt, P::Moved, 46.9, 15, std::nullopt},
      {K::TouchEnd, 0.25, 0.75, 1, std::nullopt, P::Ended, 0.25, 0.75, std::nullopt},
      {K::TouchCancel, 1, 2, 1, std::nullopt, P::Ended, 1, 2, std::nullopt},
      {K::TouchBegin, 1, 2, 1, 0.5, P::Started, 1, 2, 0.5},
      {K::PenPress, 10.5, 20.25, 1, 0.25, P::Started, 10.5, 20.25, 0.25},
      {K::PenMotion, 10.5, 20.25, 1.5, 1.0, P::Moved, 15.75, 30.375, 1.0},
      {K::PenRelease, 3, 4, 1, 0.0, P::Ended, 3, 4, std::nullopt},
      {K::PenMotion, 3, 4, 1, 1.0001, P::Moved, 3, 4, std::nullopt},
      {K::PenMotion, 3, 4, 1, -0.5, P::Moved, 3, 4, std::nullopt},
      {K::PenMotion, 3, 4, 1, std::nullopt, P::Moved, 3, 4, std::nullopt},
  };
  for (const auto& c : cases) {
    // -99 marks a missing pressure in the trace, well away from the pressures used in the table.
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " pressure " << c.pressure.value_or(-99));
    nw::TouchSample sample{c.kind, c.x, c.y, c.scale, c.pressure, 42};
    const nw::Touch t = nw::touch_from_sample(sample);
    EXPECT_EQ(t.device_id, nw::DeviceId{0});
    EXPECT_EQ(t.phase, c.phase);
    EXPECT_DOUBLE_EQ(t.location.x, c.at_x);
    EXPECT_DOUBLE_EQ(t.location.y, c.at_y);
    EXPECT_EQ(t.id, 42u);
    if (c.force) {
      // The force is dereferenced on the next line, so its absence has to stop the test here.
      ASSERT_TRUE(t.force.has_value());
      EXPECT_EQ(*t.force, (nw::Force{nw::ForceNormalized{*c.force}}));
    } else {
      EXPECT_FALSE(t.force.has_value());
    }
  }
}

// Counting code points would give 2 for the accented e and for the flag, and counting bytes would
// give 4 for the character outside the BMP. Empty text counts 0, and so does the byte 0xff, which
// cannot occur in valid UTF-8.
TEST(GraphemeClusters, CountCharactersAsTheUserSeesThem) {
  EXPECT_EQ(nw::grapheme_clusters("a"), 1u);
  EXPECT_EQ(nw::grapheme_clusters("e\u0301"), 1u);            // e and a combining acute
  EXPECT_EQ(nw::grapheme_clusters("\U0001F600"), 1u);         // one character outside the BMP
  EXPECT_EQ(nw::grapheme_clusters("\U0001F1E9\U0001F1EA"), 1u);  // a flag of two indicators
  EXPECT_EQ(nw::grapheme_clusters("ab"), 2u);
  EXPECT_EQ(nw::grapheme_clusters(""), 0u);
  EXPECT_EQ(nw::grapheme_clusters("\xff"), 0u);
}

TEST(UriList, FileLinesBecomePathsAndOtherLinesAreSkipped) {
  // The list mixes a comment, a web address and two files. Percent-encoding is decoded, so a%20b
  // becomes "a b", and the last line ends with a bare newline where the others have a carriage
  // return too, so both endings have to be accepted.
  auto paths = nw::paths_from_uri_list("# comment\r\nfile:///tmp/a%20b.mp4\r\nhttps://example.com/x\r\nfile:///c\n");
  EXPECT_EQ(paths, (std::vector<std::filesystem::path>{"/tmp/a b.mp4", "/c"}));
}

}  // namespace window_input_test
