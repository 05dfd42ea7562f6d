// The proposals of automatic source bindings, the resolution of a recording's sources from the
// recorder's target, and the reader of the screen picker's printed result, as tables of cases.
#include <gtest/gtest.h>

#include "process/main/runtime/helpers/screen_picker.hpp"
#include "process/main/runtime/heuristics/source_binding.hpp"
#include "process/main/runtime/selectors/source.hpp"
#include "source_fixture.hpp"

namespace ostrel::app {
namespace {

using capture_support::SourceKind;
using capture_support::SourceStatus;
using Bindings = std::map<std::string, std::string>;

// Runs four functions over tables of cases: the proposals for unbound project sources, the score
// of one device for one project source, the resolution of a recorder target into bound devices,
// and the reader of the picker's printed text. The first and third take a whole store root, which
// each row builds or copies afresh so that no case affects another. The scores explain the
// proposals: the pair with the highest score is served first and its device is then used up for
// that project. Failures are compared by kind and text, or by a part of the message.
const SourceKind kCamera{SourceKind::Camera{}};
const SourceKind kMic{SourceKind::Microphone{}};
// Displays and windows are one kind with a different flag. This makes them a weak match for each
// other, where a camera and a microphone are no match at all.
const SourceKind kDisplay{SourceKind::Screen{false}};
const SourceKind kWindow{SourceKind::Screen{true}};
const SourceKind kSystem{SourceKind::SystemSound{}};

using source_fixture::project_source;
using source_fixture::source;

// ---- automatic bindings -------------------------------------------------------------------------

TEST(AutoSourceBindings, ProposalsFollowTheScoresAndEachDeviceServesOneProjectSource) {
  using Row = source_fixture::AutoBindingRow;
  // The winners follow from the scores: 100 for the same kind, 100 more for the default device,
  // 1000 for each matching text. For the later project source served first, ps2 has 1000 + 200 =
  // 1200 against 200 for ps1, so it takes the only camera. Where own affinities come first, c2 has
  // 1100 by its id; had the remembered "Cam A" counted as well, c1 would have won with 1200. A
  // window offered to a display scores 0 and is still proposed, but loses to a plain display with
  // 100.
  const std::vector<Row> rows = {
      {"no unbound project source",
       {source("c1", kCamera, "Cam", true)},
       {project_source("ps", "a", kCamera, {}, "c1")},
       {},
       {}},
      {"no connected source",
       {source("c1", kCamera, "Cam", true, SourceStatus::Disconnected), source("m1", kMic, "Mic", true, SourceStatus::Disconnected)},
       {project_source("ps1", "a", kCamera, {"c1"}), project_source("ps2", "b", kMic)},
       {},
       {}},
      // 1000 for the remembered name + 100 beats the default's 200.
      {"a remembered affinity beats the default microphone",
       {source("m1", kMic, "Headset"), source("m2", kMic, "Built-in", true)},
       {project_source("ps", "a", kMic)},
       {{kCamera, {"Built-in"}}, {kMic, {"Headset"}}},
       {{"ps", "m1"}}},
      {"the second camera inherits what the latest project's second camera remembered",
       {source("c1", kCamera, "Cam A", true), source("c2", kCamera, "Cam B"), source("c3", kCamera, "Cam C")},
       {project_source("ps1", "a", kCamera), project_source("ps2", "b", kCamera)},
       {{kCamera, {"Cam B"}}, {kMic, {"Cam C"}}, {kCamera, {"Cam C"}}},
       {{"ps1", "c2"}, {"ps2", "c3"}}},
      {"own affinities come before remembered ones",
       {source("c1", kCamera, "Cam A", true), source("c2", kCamera, "Cam B")},
       {project_source("ps", "a", kCamera, {"c2"})},
       {{kCamera, {"Cam A"}}},
       {{"ps", "c2"}}},
      {"two unbound cameras and one device: the first in sorted order only",
       {source("c1", kCamera, "Cam", true)},
       {project_source("ps1", "a", kCamera), project_source("ps2", "b", kCamera)},
       {},
       {{"ps1", "c1"}}},
      {"a later project source with a better score is served first",
       {source("c1", kCamera, "Cam", true)},
       {project_source("ps1", "a", kCamera), project_source("ps2", "b", kCamera, {"Cam"})},
       {},
       {{"ps2", "c1"}}},
      {"a display source with only a window connected gets the window",
       {source("w", kWindow, "Editor", true), source("m", kMic, "Mic", true)},
       {project_source("ps", "a", kDisplay)},
       {},
       {{"ps", "w"}}},
      {"a display prefers a display to a window",
       {source("w", kWindow, "Editor", true), source("d", kDisplay, "Display")},
       {project_source("ps", "a", kDisplay)},
       {},
       {{"ps", "d"}}},
      {"a screen's id and the system sound's name are not compared",
       {source("d1", kDisplay, "Left"), source("d2", kDisplay, "Right", true), source("s1", kSystem, "Speakers"),
        source("s2", kSystem, "Other", true)},
       {project_source("ps1", "a", kDisplay, {"d1"}), project_source("ps2", "b", kSystem, {"Speakers"})},
       {},
       {{"ps1", "d2"}, {"ps2", "s2"}}},
      {"other kinds are never proposed",
       {source("m1", kMic, "Cam"), source("s1", kSystem, "c1")},
       {project_source("ps", "a", kCamera, {"Cam", "c1"})},
       {},
       {}},
      {"a disconnected device is never proposed, even when named",
       {source("c1", kCamera, "Cam A", false, SourceStatus::Disconnected), source("c2", kCamera, "Cam B")},
       {project_source("ps", "a", kCamera, {"c1"})},
       {},
       {{"ps", "c2"}}},
      // A bound project source holds the device it is bound to, and no other: a bound camera
      // does not leave the unbound one without a device.
      {"a bound project source holds its own device only",
       {source("c1", kCamera, "Cam A", true), source("c2", kCamera, "Cam B")},
       {project_source("ps1", "a", kCamera, {}, "c1"), project_source("ps2", "b", kCamera)},
       {},
       {{"ps2", "c2"}}},
      {"a project source bound elsewhere holds nothing",
       {source("c1", kCamera, "Cam A", true), source("c2", kCamera, "Cam B")},
       {project_source("ps1", "a", kCamera, {"Cam A"}, "c9"), project_source("ps2", "b", kCamera)},
       {},
       {{"ps2", "c1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    store::Root root;
    // Devices are keyed by their id, and the same id is what a binding and the expected map hold.
    for (const auto& s : row.sources) root.app.sources.emplace(s.id, s);
    // Remembered names are matched by kind and by position within the kind: with entries camera,
    // microphone, camera, the second camera takes the third entry and the microphone in between is
    // passed over.
    root.app.activity.latest_project_sources_configs = row.latest;
    // This reference is used again after two more projects are looked up by key, so the container
    // must keep references valid when it inserts, as the standard maps do.
    store::Project& project = root.projects["p"];
    project.id = "p";
    for (const auto& s : row.project_sources) project.sources.emplace(s.id, s);
    // A second project gets its own proposals: devices are shared between projects.
    store::Project& copy = root.projects["q"];
    // The same project under another key must get the same devices, which would fail if a device
    // used in one project were taken from the others.
    copy = project;
    copy.id = "q";
    // A project without sources still has its entry in the result, with no proposals in it.
    root.projects["empty"].id = "empty";
    auto bindings = heuristics::compute_auto_source_bindings(root);
    // Checked before the lookups below, because indexing a map adds a missing key and would make
    // an absent project look like one with no proposals.
    ASSERT_EQ(bindings.size(), 3u);
    EXPECT_EQ(bindings["p"], row.expected);
    EXPECT_EQ(bindings["q"], row.expected);
    EXPECT_TRUE(bindings["empty"].empty());
  }
}

// Fixes the numbers that the proposals rest on, one device and one wanted kind at a time, without
// the competition between pairs.
TEST(AutoSourceBindings, ScoresOfOnePair) {
  struct Row {
    const char* label;
    store::Source source;
    SourceKind wanted;
    std::vector<std::string> affinities;
    int score;
  };
  // A camera that is the default and is named by both id and name gets 1000 + 1000 + 100 + 100 =
  // 2200; the text "x" matches nothing. The same text listed twice adds 1000 once, but a text
  // equal to both id and name adds it twice: 2000 + 100 = 2100. Between a window and a display the
  // kind and default points fall away, leaving 0, or 1000 with a matching name. Another kind costs
  // 100000, so two matching texts still end at 2000 - 100000 = -98000, far below any real match.
  const std::vector<Row> rows = {
      {"default of the kind", source("c", kCamera, "Cam", true), kCamera, {}, 200},
      {"other device of the kind", source("c", kCamera, "Cam"), kCamera, {}, 100},
      {"camera name", source("c", kCamera, "Cam"), kCamera, {"Cam"}, 1100},
      {"camera id and name", source("c", kCamera, "Cam", true), kCamera, {"Cam", "c", "x"}, 2200},
      {"one text equal to the id and the name", source("same", kMic, "same"), kMic, {"same"}, 2100},
      {"a text listed twice counts once", source("c", kCamera, "Cam"), kCamera, {"Cam", "Cam"}, 1100},
      {"a screen by its name only", source("d1", kDisplay, "Left"), kDisplay, {"d1", "Left"}, 1100},
      {"system sound by its id only", source("s1", kSystem, "Speakers", true), kSystem, {"Speakers", "s1"}, 1200},
      {"a window for a display", source("w", kWindow, "Editor", true), kDisplay, {}, 0},
      {"a display for a window, named", source("d", kDisplay, "Left"), kWindow, {"Left"}, 1000},
      {"another kind", source("m", kMic, "Cam", true), kCamera, {"Cam", "m"}, -98000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The project source built here has no affinities of its own; the texts that count are those
    // of the third argument.
    EXPECT_EQ(heuristics::binding_score(row.source, project_source("ps", "a", row.wanted), row.affinities), row.score);
  }
}

// ---- recording sources --------------------------------------------------------------------------

TEST(RecordingSources, TheTargetsProjectSourcesResolveToTheirBoundDevicesInOrder) {
  using Kind = selectors::RecordingSourcesError::Kind;
  // Only one project source gets a configuration, so the rows show both that it is passed on and
  // that the others stay without one.
  const store::SourceConfiguration camera_config{store::SourceConfiguration::Camera{1280, 720, 30.0}};
  store::Root base;
  base.app.sources.emplace("c1", source("c1", kCamera, "Cam"));
  // Disconnected on purpose: resolution still returns it, unlike the automatic proposals, which
  // leave such devices out.
  base.app.sources.emplace("m1", source("m1", kMic, "Mic", false, SourceStatus::Disconnected));
  base.app.sources.emplace("w1", source("w1", kWindow, "Editor"));
  store::Project project;
  project.id = "p";
  // Changed before it is stored, since the project receives a copy and later changes to this
  // variable would not reach it.
  auto cam = project_source("cam", "a", kCamera, {}, "c1");
  cam.preferred_source_configuration = camera_config;
  cam.enabled = false;
  project.sources.emplace("cam", cam);
  project.sources.emplace("mic", project_source("mic", "b", kMic, {}, "m1"));
  // Wants a display but is bound to a window, so the kind in the result shows whether it was read
  // from the device or from the project source.
  project.sources.emplace("win", project_source("win", "c", kDisplay, {}, "w1"));
  project.sources.emplace("free", project_source("free", "d", kCamera));
  // Has a binding, but to an id that is not among the devices. This is a different error from
  // having no binding at all.
  project.sources.emplace("lost", project_source("lost", "e", kCamera, {}, "gone"));
  base.projects["p"] = project;

  using Resolved = selectors::ResolvedRecordingSource;
  const Resolved cam_entry{"c1", camera_config, "cam", kCamera};
  const Resolved mic_entry{"m1", std::nullopt, "mic", kMic};
  // The kind is the window's, although the project source asks for a display.
  const Resolved win_entry{"w1", std::nullopt, "win", kWindow};
  struct Row {
    const char* label;
    std::optional<store::RecorderTarget> target;
    std::vector<Resolved> expected;
    // When set, the row expects a failure and its list of sources is not looked at; when empty,
    // the row expects success.
    std::optional<Kind> error;
    std::string text;
  };
  // The result is all or nothing: with "cam" and "free" the first resolves, yet the unbound second
  // makes the whole call fail. An empty list is a success with no sources, and an entry listed
  // twice is returned twice.
  const std::vector<Row> rows = {
      {"no active target", std::nullopt, {}, Kind::MissingActiveTarget, "missing active target"},
      {"unknown project", store::RecorderTarget{"x", "s", {"cam"}}, {}, Kind::Other,
       "Requested to start recording with an invalid project target"},
      {"empty list", store::RecorderTarget{"p", "s", {}}, {}, std::nullopt, ""},
      // Neither the connection nor the enabled flag is looked at; the kind is the device's.
      {"in the target's order", store::RecorderTarget{"p", "s", {"win", "mic", "cam"}},
       {win_entry, mic_entry, cam_entry}, std::nullopt, ""},
      {"listed twice", store::RecorderTarget{"p", "s", {"cam", "cam"}}, {cam_entry, cam_entry}, std::nullopt, ""},
      {"the second is unbound", store::RecorderTarget{"p", "s", {"cam", "free"}}, {}, Kind::UnbindedSource,
       "unbinded source"},
      {"unknown project source", store::RecorderTarget{"p", "s", {"cam", "nope"}}, {}, Kind::Other,
       "Requested to start recording with an invalid source target"},
      {"bound to an unknown device", store::RecorderTarget{"p", "s", {"lost"}}, {}, Kind::Other,
       "Requested to start recording with an invalid source target"},
      // The first failing entry decides.
      {"unbound before unknown", store::RecorderTarget{"p", "s", {"free", "nope"}}, {}, Kind::UnbindedSource,
       "unbinded source"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A copy for each row, so that a target set by one row does not stay for the next.
    store::Root root = base;
    root.recorder.active_target = row.target;
    auto resolved = selectors::resolve_project_recording_sources(root);
    if (row.error) {
      // Has to stop the test on failure, because the error may be read only when there is no
      // value.
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().kind, *row.error);
      EXPECT_EQ(resolved.error().text(), row.text);
    } else {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
      // Equal sizes are required before the loop, which indexes the result by the expected list's
      // length.
      ASSERT_EQ(resolved->size(), row.expected.size());
      for (size_t i = 0; i < row.expected.size(); ++i) {
        EXPECT_EQ((*resolved)[i].source, row.expected[i].source) << i;
        EXPECT_EQ((*resolved)[i].configuration, row.expected[i].configuration) << i;
        EXPECT_EQ((*resolved)[i].project_source, row.expected[i].project_source) << i;
        EXPECT_EQ((*resolved)[i].kind, row.expected[i].kind) << i;
      }
    }
  }
  // No projects at all.
  store::Root empty;
  // The same target with an empty list succeeds in the table above, where the project exists. Here
  // it fails, so the project is looked up even when there is nothing to resolve.
  empty.recorder.active_target = store::RecorderTarget{"p", "s", {}};
  EXPECT_EQ(selectors::resolve_project_recording_sources(empty).error().kind, Kind::Other);
}

// ---- the screen picker's result -----------------------------------------------------------------

TEST(ScreenPickerResult, ExactlyOneExternallyTaggedValue) {
  using runtime::helpers::parse_screen_picker_result;
  using Result = runtime::helpers::ScreenPickerResult;
  // An expected value means the text must be read; without one, reading must fail and the error
  // part is looked for in the message.
  struct Row {
    std::string text;
    std::optional<Result> expected;
    std::string error;  // a part of the reader's message
  };
  const Result canceled{Result::Canceled{}};
  // A value is a bare name or an object with exactly one key. "Canceled" carries no data, so it
  // may be a bare string or have null as its content, but not 0. "Error" needs a string and
  // "Success" a selection, so neither is accepted as a bare name. White space and line ends around
  // the value are fine, while a second line after it is refused as trailing characters. Two keys,
  // a missing colon, an unclosed object, an array, a number and no text at all fail too.
  const std::vector<Row> rows = {
      {"\"Canceled\"\n", canceled, ""},
      {" \t\r\n\"Canceled\" \r\n", canceled, ""},
      {"{\"Canceled\":null}", canceled, ""},
      {"{\"Error\":\"no display\"}", Result{Result::Error{"no display"}}, ""},
      {"{\"Success\":{\"Window\":{}}}", Result{Result::Success{main_process::ScreenPickerSelection{
                                             main_process::ScreenPickerSelection::Window{}}}},
       ""},
      {"{\"Canceled\":0}", std::nullopt, ""},
      {"{\"Error\":5}", std::nullopt, "invalid type"},
      {"\"Canceled\"\nsecond line", std::nullopt, "trailing characters"},
      {"\"Success\"", std::nullopt, "invalid type"},
      {"\"Error\"", std::nullopt, "invalid type"},
      {"\"Cancelled\"", std::nullopt, "unknown variant `Cancelled`, expected one of"},
      {"{\"Error\":\"a\",\"Canceled\":null}", std::nullopt, ""},
      {"{\"Error\" \"a\"}", std::nullopt, ""},
      {"{\"Error\":\"a\"", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"5", std::nullopt, ""},
      {"[\"Canceled\"]", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    // The input text itself serves as the label, as these rows have no other name.
    SCOPED_TRACE(row.text);
    auto read = parse_screen_picker_result(row.text);
    if (row.expected) {
      // Dereferencing the result is allowed only when it holds a value, so a failed read must end
      // the test here and print the reader's message.
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, *row.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      // Searches for a part of the message, so the names listed after "expected one of" can change
      // without breaking the row for the misspelt variant.
      EXPECT_NE(read.error().text().find(row.error), std::string::npos) << read.error().text();
    }
  }
}

}  // namespace
}  // namespace ostrel::app
