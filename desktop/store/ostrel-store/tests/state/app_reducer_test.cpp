// The application reducer: one application patch per served command, the active screen moved by
// project and loading-session commands, the refused commands, the source affinities, and the
// builtin presets of a new application.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/source_affinities.hpp"
#include "slice_test_support.hpp"

namespace ostrel::store {
namespace {

using test::command;

// Builds the text that `debug_text` gives for a layout source. `kind` is the printed optional, so
// pass `Some(Screen)` or `None` and not a bare name; the layer index is 0 throughout these
// presets.
std::string layout_source(const char* kind) {
  return std::string("LayoutSource { content_kind: ") + kind + ", layer_index: 0 }";
}

TEST(BuiltinPresets, LayoutsInTheirOrder) {
  const std::string screen = layout_source("Some(Screen)");
  const std::string camera = layout_source("Some(Camera)");
  const std::string open = layout_source("None");
  // The position in this list is part of the check: presets are compared index by index, so
  // inserting one in the middle shifts the rest. They come as four fullscreen, five corner and
  // three side layouts.
  const std::vector<std::string> expected = {
      "Fullscreen { source: " + camera + ", fit: None }",
      "Fullscreen { source: " + screen + ", fit: Some(Cover) }",
      "Fullscreen { source: " + screen + ", fit: Some(Padding) }",
      "Fullscreen { source: " + open + ", fit: None }",
      "Corner { main_source: " + screen + ", corner_source: " + camera +
          ", corner_shape: Some(Squircle), main_fit: Some(Cover) }",
      "Corner { main_source: " + screen + ", corner_source: " + camera +
          ", corner_shape: Some(Squircle), main_fit: Some(Padding) }",
      "Corner { main_source: " + screen + ", corner_source: " + camera +
          ", corner_shape: Some(Circle), main_fit: Some(Cover) }",
      "Corner { main_source: " + screen + ", corner_source: " + camera +
          ", corner_shape: Some(Circle), main_fit: Some(Padding) }",
      "Corner { main_source: " + open + ", corner_source: " + camera + ", corner_shape: None, main_fit: None }",
      "Side { main_source: " + screen + ", main_size: Some(Fixed { ratio: 0.7 }), side_source: " + camera + " }",
      "Side { main_source: " + screen + ", main_size: None, side_source: " + camera + " }",
      "Side { main_source: " + open + ", main_size: None, side_source: " + camera + " }",
  };
  const std::vector<LayoutKind> presets = builtin_layout_presets();
  // Stops the test on a different count, since the loop indexes `expected` by the size of
  // `presets`.
  ASSERT_EQ(presets.size(), expected.size());
  for (size_t i = 0; i < presets.size(); ++i) EXPECT_EQ(debug_text(presets[i]), expected[i]) << "preset " << i + 1;
}

TEST(BuiltinPresets, CaptionsInTheirOrder) {
  const RgbaColor white{255, 255, 255, 255};
  const RgbaColor black{0, 0, 0, 255};
  // Fields not named here keep their default values, and the comparison covers them too, so a
  // preset that sets an extra field fails if `debug_text` prints it. Designators must follow the
  // declaration order of `CaptionsStyle`, or the list does not compile.
  const std::vector<CaptionsStyle> expected = {
      {.text_size = 56.0,
       .text_color = white,
       .future_color = RgbaColor{255, 255, 255, 120},
       .background_color = RgbaColor{0, 0, 0, 160},
       .border_radius = 30.0},
      {.text_size = 56.0, .text_color = white, .highlight_color = RgbaColor{0, 153, 255, 255}, .bold = true},
      {.text_size = 56.0,
       .text_color = white,
       .accent_color = RgbaColor{255, 212, 0, 255},
       .casing_mode = CaptionsCasingMode::Uppercase,
       .bold = true},
      {.paragraph_mode = CaptionsParagraphMode::SingleWord,
       .text_size = 120.0,
       .text_color = white,
       .casing_mode = CaptionsCasingMode::Uppercase,
       .font_families = std::vector<std::string>{"Arial Black", "Arial", "sans-serif"},
       .bold = true,
       .italic = true,
       .stroke_color = black,
       .stroke_width = 20.0},
      {.text_size = 60.0,
       .text_color = black,
       .background_color = white,
       .border_radius = 20.0,
       .accent_color = RgbaColor{0, 166, 255, 255},
       .casing_mode = CaptionsCasingMode::Uppercase,
       .bold = true},
      {.text_size = 56.0, .text_color = white, .stroke_color = black, .stroke_width = 10.0},
  };
  const std::vector<CaptionsStyle> presets = builtin_captions_presets();
  ASSERT_EQ(presets.size(), expected.size());
  // Comparing the printed forms makes a failure show both styles in readable text. The message
  // counts presets from 1.
  for (size_t i = 0; i < presets.size(); ++i)
    EXPECT_EQ(debug_text(presets[i]), debug_text(expected[i])) << "preset " << i + 1;
}

// The fixture with two more projects, "a" and "z", and project "p" shown.
Root three_projects() {
  // The added projects are copies of "p" with another id, and the map key is kept equal to that
  // id. The ids surround "p" in sort order, so the close cases can tell "first by id" from "next"
  // or "last".
  Root root = test::fixture_root();
  for (const char* id : {"a", "z"}) {
    Project project = root.projects.at("p");
    project.id = id;
    root.projects.emplace(id, project);
  }
  root.app.active_screen = ActiveScreen::Project{"p"};
  return root;
}

// Leaves status, configurations and transport at their defaults; `source_of` copies them across,
// so the expected source has the same ones.
SourceUpdate camera_update(std::string id, std::string name) {
  SourceUpdate source;
  source.id = std::move(id);
  source.name = std::move(name);
  source.kind = SourceKind::Camera{};
  source.is_default = true;
  return source;
}

// The values are given by position and must stay in the member order of `Source`. Every field
// comes from the update, which means a refreshed source keeps nothing of the one it replaces.
Source source_of(const SourceUpdate& update) {
  return Source{update.id,         update.kind,     update.name, update.status, update.supported_configurations,
                update.is_default, update.transport};
}

TEST(AppReducer, EachCommandWritesOneApplicationPatch) {
  // These values are shared by the commands and, through reference captures, by the expected
  // changes below, so they must not be altered once the table is built.
  Advice advice{"tip", std::string("Try this"), std::nullopt};
  Project created;
  created.id = "new";
  Notification notification;
  notification.id = "n2";
  notification.title = "Exported";
  Permissions permissions;
  permissions.loaded = true;
  permissions.has_camera_permission = PermissionStatus::Granted;
  Activity activity;
  activity.loaded = true;
  activity.has_clicked_get_started = true;
  const SourceUpdate cam = camera_update("cam", "Front camera");
  // Adds a source that the refresh commands either omit or name as a removal, to show which of the
  // two makes it disappear.
  const auto with_second_source = [](Root& r) {
    Source other;
    other.id = "old";
    r.app.sources.emplace("old", other);
  };
  const auto loading = [](Root& r) { r.app.active_screen = ActiveScreen::ProjectLoading{"ls"}; };

  // An empty `change` function differs from a null one: it demands a patch that leaves the
  // application as it was, as when the wizard is opened twice or the shown project is focused
  // again. Null demands that no patch is written, by the application or by its children.
  struct Case {
    const char* name;
    GenericCommand command;
    std::function<void(Root&)> setup;  // null: the three-project fixture as it is
    std::function<void(App&)> change;  // null: no patch at all
  };
  // Closing the shown project picks a new screen: with "a", "p" and "z", closing "p" shows "a",
  // closing "a" shows "p", and closing the only project shows the new-project screen. Closing "z"
  // in the background writes nothing. The cases that expect `clear()` on notifications or advices
  // rely on the fixture holding no others, so adding one there breaks them.
  const Case cases[] = {
      {"active screen", command(cmd::AppActiveScreenUpdate{ActiveScreen::Settings{SettingsTab{}, "fps"}}), nullptr,
       [](App& a) {
         a.active_screen = ActiveScreen::Settings{SettingsTab{}, "fps"};
       }},
      {"permissions", command(cmd::AppPermissionsUpdate{permissions}), nullptr,
       [&](App& a) { a.permissions = permissions; }},
      {"activity as a whole", command(cmd::AppActivityUpdate{activity}), nullptr,
       [&](App& a) { a.activity = activity; }},
      {"wizard open", command(cmd::AppWizardDialogOpen{}), nullptr, [](App& a) { a.wizard_dialog = WizardDialog{}; }},
      {"wizard open while open", command(cmd::AppWizardDialogOpen{}),
       [](Root& r) { r.app.wizard_dialog = WizardDialog{}; }, [](App&) {}},
      {"wizard close", command(cmd::AppWizardDialogClose{}), [](Root& r) { r.app.wizard_dialog = WizardDialog{}; },
       [](App& a) { a.wizard_dialog.reset(); }},
      {"framebuffers, the later of one id winning",
       command(cmd::AppFramebufferMetadataUpdate{{{"f1", 640, 480}, {"f2", 1, 1}, {"f1", 800, 600}}}),
       [](Root& r) {
         // Puts "f2" in place beforehand with another size, so the case also covers replacing an
         // entry that already exists.
         r.app.framebuffers.emplace("f2", FramebufferMetadata{"f2", 5, 5});
       },
       [](App& a) {
         // The command lists "f1" twice, 640 by 480 and then 800 by 600. Inserting without
         // overwriting would keep the first and fail here.
         a.framebuffers["f1"] = {"f1", 800, 600};
         a.framebuffers["f2"] = {"f2", 1, 1};
       }},
      {"projects folder error", command(cmd::AppOverrideProjectsDirValidationErrorUpdate{"Not writable"}), nullptr,
       [](App& a) { a.override_projects_dir_validation_error = "Not writable"; }},
      {"projects folder error cleared", command(cmd::AppOverrideProjectsDirValidationErrorUpdate{std::nullopt}),
       [](Root& r) { r.app.override_projects_dir_validation_error = "Not writable"; },
       [](App& a) { a.override_projects_dir_validation_error.reset(); }},
      {"advice without scope", command(cmd::AdviceCreate{advice}), nullptr,
       [&](App& a) { a.advices.emplace("tip", advice); }},
      {"advice with a settings scope", command(cmd::AdviceCreate{advice}, SettingsScope{}), nullptr,
       [&](App& a) { a.advices.emplace("tip", advice); }},
      {"advice of a project", command(cmd::AdviceCreate{advice}, ProjectScope{"p"}), nullptr, nullptr},
      {"advice of a scene", command(cmd::AdviceCreate{advice}, SceneScope{"p", "s"}), nullptr, nullptr},
      {"advice closed", command(cmd::AdviceClose{"tip"}), [&](Root& r) { r.app.advices.emplace("tip", advice); },
       [](App& a) { a.advices.clear(); }},
      {"advice closed in a project", command(cmd::AdviceClose{"tip"}, ProjectScope{"p"}),
       [&](Root& r) { r.app.advices.emplace("tip", advice); }, nullptr},
      {"closing an advice that is not there", command(cmd::AdviceClose{"tip"}), nullptr, nullptr},
      {"notification created", command(cmd::NotificationCreate{notification}), nullptr,
       [&](App& a) { a.notifications.emplace("n2", notification); }},
      {"notification deleted", command(cmd::NotificationDelete{}, NotificationScope{"n"}), nullptr,
       [](App& a) { a.notifications.clear(); }},
      {"deleting a notification that is not there", command(cmd::NotificationDelete{}, NotificationScope{"x"}), nullptr,
       nullptr},
      {"sources: nothing given", command(cmd::SourcesUpdate{{}, {}, std::nullopt}), nullptr, nullptr},
      {"sources: hard refresh of nothing removes all", command(cmd::SourcesUpdate{{}, {}, true}), with_second_source,
       [](App& a) { a.sources.clear(); }},
      {"sources: hard refresh keeps the listed",
       command(cmd::SourcesUpdate{{cam, camera_update("src", "S")}, {}, true}), with_second_source,
       [&](App& a) {
         // "old" is in neither list of the command; with a hard refresh, being left out of the
         // updates is enough to be removed.
         a.sources.erase("old");
         a.sources["src"] = source_of(camera_update("src", "S"));
         a.sources["cam"] = source_of(cam);
       }},
      {"sources: no hard refresh removes only the removals",
       command(cmd::SourcesUpdate{{cam}, {"old", "missing"}, false}), with_second_source,
       [&](App& a) {
         // Here "old" goes because it is named among the removals. The unknown id "missing" is
         // passed over without an error, and sources that the command does not mention stay.
         a.sources.erase("old");
         a.sources["cam"] = source_of(cam);
       }},
      {"loading session created", command(cmd::ProjectLoadingSessionCreate{ProjectLoadingSession{"ls2", {}}}), nullptr,
       [](App& a) { a.active_screen = ActiveScreen::ProjectLoading{"ls2"}; }},
      {"the shown loading session closed", command(cmd::ProjectLoadingSessionClose{}, ProjectLoadingSessionScope{"ls"}),
       loading, [](App& a) { a.active_screen = ActiveScreen::NewProject{}; }},
      {"another loading session closed",
       command(cmd::ProjectLoadingSessionClose{}, ProjectLoadingSessionScope{"other"}), loading, nullptr},
      {"the shown project closed: the first other by id", command(cmd::ProjectClose{}, ProjectScope{"p"}), nullptr,
       [](App& a) { a.active_screen = ActiveScreen::Project{"a"}; }},
      {"the first project closed", command(cmd::ProjectClose{}, ProjectScope{"a"}),
       [](Root& r) { r.app.active_screen = ActiveScreen::Project{"a"}; },
       [](App& a) { a.active_screen = ActiveScreen::Project{"p"}; }},
      {"the last project closed", command(cmd::ProjectClose{}, ProjectScope{"p"}),
       [](Root& r) { std::erase_if(r.projects, [](const auto& e) { return e.first != "p"; }); },
       [](App& a) { a.active_screen = ActiveScreen::NewProject{}; }},
      {"a project in the background closed", command(cmd::ProjectClose{}, ProjectScope{"z"}), nullptr, nullptr},
      {"focus", command(cmd::ProjectFocus{}, ProjectScope{"z"}), nullptr,
       [](App& a) { a.active_screen = ActiveScreen::Project{"z"}; }},
      {"focus on the shown project", command(cmd::ProjectFocus{}, ProjectScope{"p"}), nullptr, [](App&) {}},
      {"project created", command(cmd::ProjectCreate{created}), nullptr,
       [](App& a) { a.active_screen = ActiveScreen::Project{"new"}; }},
      {"audio output devices", command(cmd::AppAudioOutputDevicesUpdate{{{"d1", "Speakers", true}}}), nullptr,
       [](App& a) {
         // Assigned as a whole: the command replaces the device list and does not add to it.
         a.audio_output_devices = {{"d1", "Speakers", true}};
       }},
      {"another kind", command(cmd::TeleprompterFontSizeUpdate{20.0}), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that one case's setup cannot reach the next.
    Root root = three_projects();
    if (c.setup) c.setup(root);
    Patches patches;
    // The call reports success even when nothing is patched; a command that does not concern the
    // application is no error.
    ASSERT_TRUE(app_handle_command(root.app, root, c.command, patches).has_value());
    // `continue` skips the patch checks, which would index into an empty list.
    if (!c.change) {
      EXPECT_TRUE(patches.empty()) << debug_text(patches);
      continue;
    }
    // Exactly one patch also means that no child of the application answered. Commands that a
    // child handles therefore do not belong in this table but in the test for the children.
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_TRUE(patches[0].scope == Scope(AppScope{}));
    // Starts from the application after the setup, so `change` states only the differences and any
    // other field that the patch alters by mistake shows up in the comparison.
    App expected = root.app;
    c.change(expected);
    // Compares the outcome of applying the patch and not its contents, so the reducer is free in
    // how it expresses a change. Only the `app` part is looked at; projects in the root are
    // outside this check.
    EXPECT_EQ(debug_text(test::applied(root, patches).app), debug_text(expected));
  }
}

TEST(AppReducer, RefusedCommandsAppendNothing) {
  struct Case {
    GenericCommand command;
    const char* error;
  };
  // Three kinds of refusal: no scope, a scope of the wrong kind, and a project id that does not
  // exist. A scene scope is refused for `ProjectClose` even though it names project "p". An
  // unknown id is not refused everywhere: deleting a missing notification or closing another
  // loading session succeeds without a patch.
  const Case cases[] = {
      {command(cmd::NotificationDelete{}), "NotificationDelete command must have a scope"},
      {command(cmd::NotificationDelete{}, SettingsScope{}), "NotificationDelete command must have a scope"},
      {command(cmd::ProjectLoadingSessionClose{}), "Expected a project loading session scope"},
      {command(cmd::ProjectLoadingSessionClose{}, ProjectScope{"p"}), "Expected a project loading session scope"},
      {command(cmd::ProjectClose{}), "Expected a project scope"},
      {command(cmd::ProjectClose{}, SceneScope{"p", "s"}), "Expected a project scope"},
      {command(cmd::ProjectFocus{}, ProjectLoadingSessionScope{"ls"}), "Expected a project scope"},
      {command(cmd::ProjectFocus{}, ProjectScope{"gone"}), "Project not found"},
  };
  // One constant root serves all the cases, since the reducer reports its changes through
  // `patches` and leaves the root alone.
  const Root root = three_projects();
  for (const Case& c : cases) {
    Patches patches;
    auto result = app_handle_command(root.app, root, c.command, patches);
    // Must end the test on an unexpected success, because reading `error()` from a result that
    // holds a value is undefined behavior.
    ASSERT_FALSE(result.has_value()) << debug_text(c.command);
    EXPECT_EQ(result.error().message, c.error);
    // A refusal must come before the first patch is appended, or the caller would be left with
    // half a change.
    EXPECT_TRUE(patches.empty());
  }
}

// The command reaches the application's children after the application's own patch.
TEST(AppReducer, HandsTheCommandToTheChildren) {
  const Root root = three_projects();
  Patches patches;
  // The application has no change of its own for this command, so the single patch carries the
  // scope of the notification, which shows that the child wrote it.
  ASSERT_TRUE(app_handle_command(root.app, root, command(cmd::NotificationClose{}, NotificationScope{"n"}), patches));
  EXPECT_EQ(test::scopes_of(patches),
            std::vector<std::string>{"Notification(NotificationScope { notification_id: \"n\" })"});

  // The reducer appends to the list it is given, so the patch of the first command has to go
  // before the second is checked.
  patches.clear();
  // The skip is sent without a scope and still reaches the activity, whose patch has its own
  // scope. `AppActivityUpdate` in the table above instead replaces the whole activity through an
  // application patch.
  ASSERT_TRUE(app_handle_command(root.app, root, command(cmd::AppWizardDialogScreenSkip{}), patches));
  EXPECT_EQ(test::scopes_of(patches), std::vector<std::string>{"Activity(ActivityScope)"});
}

TEST(SourceAffinities, ByKind) {
  struct Case {
    SourceKind kind;
    std::string name;
    std::vector<std::string> affinities;
  };
  // Cameras and microphones give id and then name, screens only the name, and system sound only
  // the id. The order within a list is compared too. A screen with an empty name still gives one
  // entry, the empty string, and not an empty list.
  const Case cases[] = {
      {SourceKind::Camera{}, "Front", {"id-1", "Front"}},
      {SourceKind::Microphone{}, "Mic", {"id-1", "Mic"}},
      {SourceKind::Screen{false}, "Display 1", {"Display 1"}},
      {SourceKind::Screen{true}, "Editor", {"Editor"}},
      {SourceKind::Screen{false}, "", {""}},
      {SourceKind::SystemSound{}, "Speakers", {"id-1"}},
  };
  for (const Case& c : cases) {
    // The id is the same for every kind, so a wrong "id-1" in the result of a screen, or a missing
    // one elsewhere, comes from the choice by kind.
    Source source;
    source.id = "id-1";
    source.kind = c.kind;
    source.name = c.name;
    EXPECT_EQ(source_affinities(source), c.affinities) << debug_text(c.kind);
  }
}

}  // namespace
}  // namespace ostrel::store
