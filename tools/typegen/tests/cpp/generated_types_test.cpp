// The plain C++ types generated from the store schema: value semantics of commands, enums
// with data and boxed recursion, defaults, and the command name tables.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::store {
namespace {

// The variant name of a command: its dotted name split at "." and "_", each piece
// capitalised, the pieces joined.
std::string derived_variant_name(std::string_view dotted) {
  // start begins as true, so the first letter is raised too; a separator is dropped and sets start
  // for the letter behind it. For "main_kind" the underscore makes the k a capital and the result
  // is MainKind.
  std::string out;
  bool start = true;
  for (char c : dotted) {
    if (c == '.' || c == '_') {
      start = true;
      continue;
    }
    // std::toupper needs a value that fits unsigned char (or EOF), so a negative char passed
    // without the inner cast would be undefined behaviour.
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return out;
}

TEST(CommandNames, EveryCommandRoundTripsThroughItsDottedName) {
  // The set holds views, not copies, so the duplicate check counts on the text behind
  // command_kind_name outliving the loop turn that asked for it.
  std::set<std::string_view> seen;
  // Every number below command_kind_count is cast to an id, so the ids have to run from 0 without
  // gaps; a hole would show up as an empty name.
  for (std::size_t i = 0; i < command_kind_count; ++i) {
    const auto id = static_cast<CommandKindId>(i);
    const std::string_view name = command_kind_name(id);
    ASSERT_FALSE(name.empty()) << i;
    // insert gives false in second when the name is already in the set. Two ids under one name
    // could not both come back from the parser.
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(parse_command_kind_name(name), id) << name;
    EXPECT_EQ(command_kind_variant_name(id), derived_variant_name(name)) << name;
  }
  EXPECT_EQ(command_kind_name(CommandKindId::RequestUndo), "request.undo");
  // Pins the number itself: a command added or removed ahead of this one in the numbering shifts
  // it, and the expected value has to follow.
  EXPECT_EQ(static_cast<int>(CommandKindId::RequestUndo), 231);
  // Valid ids end at command_kind_count - 1, so this is the first one out of range. It yields an
  // empty name, which is why the loop can take an empty name for a missing command.
  EXPECT_EQ(command_kind_name(static_cast<CommandKindId>(command_kind_count)), "");
}

TEST(CommandNames, OnlyExactNamesAreRecognised) {
  const std::string longest = "request.project.timeline.background.main_kind.import_from_media";
  EXPECT_TRUE(parse_command_kind_name(longest).has_value());
  EXPECT_EQ(parse_command_kind_name("exit"), CommandKindId::Exit);
  for (std::string_view bad : {"", "exi", "exit ", " exit", "Request.undo", "request.und", "request.undoo"}) {
    EXPECT_FALSE(parse_command_kind_name(bad).has_value()) << bad;
  }
  EXPECT_FALSE(parse_command_kind_name(longest + "x").has_value());
  // "request.undo" has 12 characters, so a length of 13 takes in the zero byte. Without the
  // explicit length the view would stop at that zero and the name would match.
  EXPECT_FALSE(parse_command_kind_name(std::string_view("request.undo\0", 13)).has_value());
}

TEST(CommandNames, RequestsNameWhatTheyNeed) {
  EXPECT_EQ(command_kind_requirement(CommandKindId::RequestUndo), CommandRequirement::ProjectId);
  EXPECT_EQ(command_kind_requirement(CommandKindId::RequestProjectSceneDelete), CommandRequirement::SceneId);
  EXPECT_EQ(command_kind_requirement(CommandKindId::RequestPlayerRegister), CommandRequirement::ProjectScope);
  EXPECT_EQ(command_kind_requirement(CommandKindId::RequestProjectSourceSelectRegionWithScreenPicker),
            CommandRequirement::ProjectSourceScope);
  EXPECT_EQ(command_kind_requirement(CommandKindId::RequestMenuShow), CommandRequirement::SourceWindow);
  EXPECT_EQ(command_kind_requirement(CommandKindId::ProjectClose), CommandRequirement::None);
}

TEST(CommandKind, CopiesAreDeepAndMovesLeaveTheSourceEmpty) {
  Project project;
  project.id = "p1";
  project.scenes["s1"].id = "s1";
  CommandKind original = cmd::ProjectCreate{.project = project};

  CommandKind copy = original;
  // get_if points into the copy's own payload, so the write lands there. If the two commands
  // shared the payload, the name would appear in the original as well.
  copy.get_if<cmd::ProjectCreate>()->project.scenes["s1"].name = "changed";
  EXPECT_FALSE(original.get_if<cmd::ProjectCreate>()->project.scenes["s1"].name.has_value());
  EXPECT_NE(copy, original);

  CommandKind moved = std::move(copy);
  EXPECT_EQ(moved.id(), CommandKindId::ProjectCreate);
  EXPECT_TRUE(copy.valueless_after_move());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(copy.get_if<cmd::ProjectCreate>(), nullptr);
  // A command emptied by a move can be assigned to again and is then whole, payload included.
  copy = original;
  EXPECT_EQ(copy, original);

  // Commands without fields need no payload and keep nothing to move.
  CommandKind undo = cmd::RequestUndo{};
  CommandKind undo2 = std::move(undo);
  EXPECT_FALSE(undo.valueless_after_move());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(undo, undo2);
  EXPECT_NE(undo, CommandKind(cmd::RequestRedo{}));
  // get_if answers with a non-null pointer even for a command without fields, so it can serve as a
  // test of the kind; null means that another kind is held.
  EXPECT_NE(undo.get_if<cmd::RequestUndo>(), nullptr);
  EXPECT_EQ(undo.get_if<cmd::RequestRedo>(), nullptr);
}

TEST(CommandKind, DefaultIsTheFirstCommand) {
  CommandKind k;
  EXPECT_EQ(k.id(), static_cast<CommandKindId>(0));
  // An assertion and not an expectation, because the next line dereferences the same pointer.
  ASSERT_NE(k.get_if<cmd::AppActiveScreenUpdate>(), nullptr);
  EXPECT_EQ(k.get_if<cmd::AppActiveScreenUpdate>()->screen.kind(), ActiveScreen::Kind::NewProject);
}

TEST(CommandKind, EqualityFollowsTheFloatRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CommandKind a = cmd::TeleprompterFontSizeUpdate{.font_size = nan};
  // Both sides are the same object, so equality must not take a shortcut through the address: a
  // NaN inside makes the command differ from itself.
  EXPECT_NE(a, a);
  // The two zeros have different bits but compare equal, which rules out a bytewise comparison of
  // payloads.
  EXPECT_EQ(CommandKind(cmd::TeleprompterFontSizeUpdate{.font_size = 0.0}),
            CommandKind(cmd::TeleprompterFontSizeUpdate{.font_size = -0.0}));
}

TEST(GenericCommand, MenusCarryCommandsRecursively) {
  GenericCommand undo{.kind = cmd::RequestUndo{}, .scope = Scope(ProjectScope{.project_id = "p"})};
  Menu inner{.items = {MenuItem::Item{.id = "u", .label = "Undo", .command = undo}}};
  Menu menu{.items = {MenuItem::Submenu{.label = "Edit", .items = inner.items}, MenuItem::Separator{}}};
  // The nesting is now command, menu, submenu, item, command: the undo command sits inside the
  // command that shows the menu.
  GenericCommand show{.kind = cmd::RequestContextMenuShow{.menu = menu}, .source_window = 3u};

  GenericCommand copy = show;
  EXPECT_EQ(copy, show);
  // These must be references: the path goes through the copy down to its inner item, and a
  // by-value step would change a temporary and leave the copy equal to show.
  auto& submenu = std::get<MenuItem::Submenu>(copy.kind.get_if<cmd::RequestContextMenuShow>()->menu.items[0].value);
  auto& item = std::get<MenuItem::Item>(submenu.items[0].value);
  item.command->interaction = 7u;
  EXPECT_NE(copy, show);
  const auto& original =
      std::get<MenuItem::Item>(std::get<MenuItem::Submenu>(
                                   show.kind.get_if<cmd::RequestContextMenuShow>()->menu.items[0].value)
                                   .items[0]
                                   .value);
  EXPECT_FALSE(original.command->interaction.has_value());

  // Envelopes that differ only in one of the numbers differ.
  GenericCommand other = undo;
  other.transaction = 1u;
  EXPECT_NE(other, undo);
}

TEST(Enums, DataEnumsHoldOneVariantAndNameIt) {
  ActiveScreen screen;
  EXPECT_EQ(screen.kind(), ActiveScreen::Kind::NewProject);
  screen = ActiveScreen::Settings{.tab = SettingsTab::Advanced};
  ASSERT_TRUE(screen.is<ActiveScreen::Settings>());
  EXPECT_EQ(screen.get_if<ActiveScreen::Settings>()->tab, SettingsTab::Advanced);
  EXPECT_EQ(screen.get_if<ActiveScreen::Project>(), nullptr);
  EXPECT_EQ(variant_name(screen.kind()), "Settings");
  EXPECT_EQ(variant_name(PlaybackQuality::Faster), "Faster");

  // Scope variants hold their records directly.
  Scope scope = Scope::Clip{.scene_id = "s", .take_id = "t", .clip_id = "c", .project_id = "p"};
  EXPECT_EQ(scope.kind(), Scope::Kind::Clip);
  // ClipScope is filled by position as scene, take, clip, project, so the "q" in the next check
  // changes the project id alone.
  EXPECT_EQ(scope, Scope(ClipScope{"s", "t", "c", "p"}));
  EXPECT_NE(scope, Scope(ClipScope{"s", "t", "c", "q"}));
  EXPECT_EQ(variant_name(Scope::Kind::Root), "Root");

  // Two screen sources that differ only in `is_window` are different kinds.
  EXPECT_NE(SourceKind(SourceKind::Screen{.is_window = true}), SourceKind(SourceKind::Screen{.is_window = false}));
}

TEST(Records, DefaultsAreEmptyZeroAndTheFirstVariantUnlessTheSchemaGivesAnInitialValue) {
  Settings s;
  EXPECT_FALSE(s.loaded);
  EXPECT_EQ(s.playback_quality, PlaybackQuality::Faster);  // @init(Faster)
  EXPECT_TRUE(s.use_source_timestamps_synchronization);    // @init(true)
  EXPECT_EQ(s.countdown_sound, CountdownSound::Sticks);    // an optional with @init(Sticks)
  // Optionals without an initial value in the schema start absent, unlike countdown_sound above,
  // which starts with a value.
  EXPECT_EQ(s.transcription_model, std::nullopt);
  EXPECT_FALSE(s.export_video_fps.has_value());
  EXPECT_TRUE(s.favorite_layout_presets.empty());
  RenderTarget target;
  EXPECT_EQ(target.width, 0);
  EXPECT_FALSE(target.template_.has_value());
  SceneTimelineSegment segment;
  EXPECT_EQ(segment.kind.kind(), SceneTimelineSegmentKind::Kind::VideoClip);
  EXPECT_EQ(segment.order, 0);
  Store store;
  EXPECT_EQ(store.patch_sequence, 0u);
  EXPECT_EQ(store, Store{});
}

TEST(Records, MapsCompareByContentAndOptionalsByPresence) {
  Project a;
  Project b;
  // operator[] creates the entry and the assignment fills its id. b receives the same two entries
  // in the opposite order.
  a.medias["m1"].id = "m1";
  a.medias["m2"].id = "m2";
  b.medias["m2"].id = "m2";
  b.medias["m1"].id = "m1";
  EXPECT_EQ(a, b);
  b.active_scene = "";
  EXPECT_NE(a, b);
  EXPECT_EQ(LSeq{"a"} < LSeq{"ab"}, true);
  // Order keys compare by character code, not alphabetically: "B" is 66 and "a" is 97, so the
  // capital comes first. In the line above, a prefix sorts before the longer key.
  EXPECT_EQ(LSeq{"B"} < LSeq{"a"}, true);
}

}  // namespace
}  // namespace ostrel::store
