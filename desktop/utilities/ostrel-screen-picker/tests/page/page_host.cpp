// The native side of the picker for the page's browser tests, without windows:
//   page_host page              prints the embedded page
//   page_host init <id>         prints the initialisation script of window <id>
//   page_host host <mode> <window>...
//                               runs the picker's state machine in <mode> ("region", "screen",
//                               "window") over standard input and output; each <window> is
//                               "id,display_id,x,y,width,height".
// In host mode each input line is one message a page posted. Output lines, tab-separated:
//   eval <window> <script>   a script the native side has that window's page evaluate
//   rejected <error>         a message the native side could not read (the message is dropped)
//   loop <event>             a loop event handled ("Cancel", "ConfirmRegion", "Error")
//   result <line>            the picker's result line; the host then ends
#include <cstdio>
#include <deque>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "ostrel/screen_picker/picker.hpp"

using namespace ostrel::screen_picker;

namespace {

const char* loop_name(LoopEvent e) {
  switch (e) {
    case LoopEvent::Cancel: return "Cancel";
    case LoopEvent::ConfirmRegion: return "ConfirmRegion";
    case LoopEvent::Error: return "Error";
  }
  return "?";
}

bool parse_window(const std::string& text, StateWindow& w) {
  std::istringstream in(text);
  std::string field[6];
  for (auto& f : field) {
    if (!std::getline(in, f, ',')) return false;
  }
  try {
    w = {std::stoi(field[0]),
         field[1],
         std::stoi(field[2]),
         std::stoi(field[3]),
         uint32_t(std::stoul(field[4])),
         uint32_t(std::stoul(field[5]))};
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void say(const std::string& line) { std::cout << line << '\n' << std::flush; }

int run_host(int argc, char** argv) {
  const auto mode = argc > 2 ? parse_mode(argv[2]) : std::nullopt;
  if (!mode) {
    std::cerr << "bad mode\n";
    return 2;
  }
  std::deque<std::pair<LoopEvent, std::string>> queue;
  PickerCore core(
      *mode,
      [&](LoopEvent e, std::string message) {
        queue.emplace_back(e, std::move(message));
        return true;
      },
      [&](size_t window, const std::string& script) {
        say("eval\t" + std::to_string(window) + "\t" + script);
        return true;
      });
  for (int i = 3; i < argc; ++i) {
    StateWindow w;
    if (!parse_window(argv[i], w)) {
      std::cerr << "bad window: " << argv[i] << '\n';
      return 2;
    }
    core.add_window(w);
    if (auto e = core.push_state()) {
      std::cerr << *e << '\n';
      return 1;
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    auto event = parse_ui_event(line);
    if (!event) {
      say("rejected\t" + event.error());
      continue;
    }
    if (auto e = core.handle_ui_event(*event)) say("rejected\t" + *e);
    // Loop events are handled after the push that follows them, as the event loop does.
    while (!queue.empty()) {
      auto [loop_event, message] = std::move(queue.front());
      queue.pop_front();
      say(std::string("loop\t") + loop_name(loop_event));
      if (core.handle_loop_event(loop_event, message)) {
        auto outcome = core.outcome();
        ScreenPickerResult result = Canceled{};
        if (!outcome)
          result = PickerError{outcome.error()};
        else if (*outcome)
          result = **outcome;
        say("result\t" + result_line(result));
        return 0;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "page") {
    std::cout << page_html();
    return 0;
  }
  if (mode == "init" && argc == 3) {
    std::cout << init_script(std::stoi(argv[2]));
    return 0;
  }
  if (mode == "host") return run_host(argc, argv);
  std::cerr << "usage: page_host page | init <id> | host <mode> <id,display_id,x,y,width,height>...\n";
  return 2;
}
