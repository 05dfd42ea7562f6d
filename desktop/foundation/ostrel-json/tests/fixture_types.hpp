/*
 * Plain records and enums, and the Codec specializations that fill them from JSON. A codec
 * describes its type in static tables of keys or variant names and hands them to read_record,
 * read_tagged or read_external, which answer with an index into the table, as a callback argument
 * or as a result. That index picks the member or variant to fill, so the order of a table's
 * entries and the code that interprets the index have to change together. For an internally tagged
 * enum the tag is resolved first, and the variant's own fields are then taken from what
 * read_tagged left in rest. Only PlayerStatus and RenderTarget can be written as text too, and
 * only RenderTarget can become a tree.
 */
#pragma once
// Small types with hand-written codecs, in the shape the type generator emits, so the reading
// vocabulary is tested on real records and enums.
#include <optional>
#include <string>
#include <variant>

#include "ostrel/json/read.hpp"

namespace fixture {

using namespace ostrel::json;

// A unit-only enum, internally tagged on "kind".
enum class PlayerStatus { Idle, Loading, Playing, Paused, End };
// Two and one variants: the unknown-variant lists read "`A` or `B`" and "`A`".
enum class FitBehavior { Cover, Padding };
enum class SupportedConfiguration { Camera };

// A record with an optional field.
struct RenderTarget {
  // Stored under the key "template", which is a C++ keyword and so can't be the member's name.
  std::optional<std::string> template_name;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const RenderTarget&, const RenderTarget&) = default;
};

// A record whose last field is defaulted (older rows lack it).
struct CompatColor {
  // The 255 here is the only place that gives the alpha a fallback; the codec has none of its own.
  // If no value is read for "a", the member keeps what it held, which is 255 only in a freshly
  // made object.
  int32_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const CompatColor&, const CompatColor&) = default;
};

struct EmptyDialog {
  friend bool operator==(const EmptyDialog&, const EmptyDialog&) = default;
};

// An enum with unit and struct variants.
struct MediaStatus {
  struct Recording {};
  struct Ready {};
  struct Recovering { double progress = 0; };
  // Its tag in JSON is "Error", not the name of the struct.
  struct Failed { std::string error; };
  // A default-made MediaStatus holds Recording, the first alternative.
  std::variant<Recording, Ready, Recovering, Failed> v;
};

// A miniature command enum with dotted variant names.
struct Command {
  struct Undo {};
  struct Redo {};
  struct OpenUrl { std::string url; };
  struct RecorderOpen { bool start_countdown = false; std::string target; };
  std::variant<Undo, Redo, OpenUrl, RecorderOpen> v;
};

// A record holding an enum under the key "kind" (the enum carries its own inner "kind").
struct Envelope {
  // The outer key leads to a whole Command object with a tag inside it:
  // {"kind":{"kind":"request.undo"}} gives an Envelope holding Undo.
  Command kind;
  std::optional<uint32_t> transaction;
  std::optional<std::string> interaction;
};

// An externally tagged enum.
struct Message {
  // The content is kept as a Value tree, so no further type is imposed on it.
  struct Args { Value args; };
  struct Payload { Value payload; };
  struct Exit {};
  std::variant<Args, Payload, Exit> v;
};

struct Nothing {};  // an enum without variants

// An internally tagged enum whose variants wrap records of their own (newtype variants).
struct RootScope {};
struct ClipScope {
  std::string clip_id;
  std::string project_id;
};
struct Scope {
  std::variant<RootScope, ClipScope> v;
};

}  // namespace fixture

namespace ostrel::json {

template <>
struct Codec<fixture::PlayerStatus> {
  // Same order as the enumerators, because read casts the index to the enum and write uses the
  // enum as the index: "Paused" is entry 3 and PlayerStatus::Paused is 3. A new enumerator needs
  // its entry at the same place here and in units.
  static constexpr std::string_view names[] = {"Idle", "Loading", "Playing", "Paused", "End"};
  static constexpr std::string_view units[] = {"unit variant PlayerStatus::Idle", "unit variant PlayerStatus::Loading",
                                               "unit variant PlayerStatus::Playing", "unit variant PlayerStatus::Paused",
                                               "unit variant PlayerStatus::End"};
  static constexpr VariantsDesc desc{"internally tagged enum PlayerStatus", names};
  template <class D>
  static Status read(D& de, fixture::PlayerStatus& out) {
    auto t = read_tagged(de, "kind", desc);
    if (!t) return std::unexpected(std::move(t.error()));
    // A unit variant has no fields of its own, so the remainder is checked before out is assigned;
    // when the check fails, out keeps its old value.
    OSTREL_JSON_TRY(check_unit(t->rest, units[t->index]));
    out = fixture::PlayerStatus(t->index);
    return {};
  }
  static void write(TextWriter& w, fixture::PlayerStatus v) {
    w.begin_object();
    w.key("kind");
    // The value must be one of the enumerators, since nothing checks the index into names. Paused
    // comes out as {"kind":"Paused"}, which read turns back into Paused.
    w.string(names[size_t(v)]);
    w.end_object();
  }
};

template <>
struct Codec<fixture::FitBehavior> {
  static constexpr std::string_view names[] = {"Cover", "Padding"};
  static constexpr VariantsDesc desc{"internally tagged enum FitBehavior", names};
  template <class D>
  static Status read(D& de, fixture::FitBehavior& out) {
    auto t = read_tagged(de, "kind", desc);
    if (!t) return std::unexpected(std::move(t.error()));
    // Both variants share one description here, where PlayerStatus picks one for each variant.
    OSTREL_JSON_TRY(check_unit(t->rest, "unit variant FitBehavior"));
    out = fixture::FitBehavior(t->index);
    return {};
  }
};

template <>
struct Codec<fixture::SupportedConfiguration> {
  static constexpr std::string_view names[] = {"Camera"};
  static constexpr VariantsDesc desc{"internally tagged enum SupportedConfiguration", names};
  template <class D>
  static Status read(D& de, fixture::SupportedConfiguration& out) {
    auto t = read_tagged(de, "kind", desc);
    if (!t) return std::unexpected(std::move(t.error()));
    // With a single name the index can only be 0, so it isn't looked at. The assignment comes
    // before the check, so out is already Camera when the check fails.
    out = fixture::SupportedConfiguration::Camera;
    return check_unit(t->rest, "unit variant SupportedConfiguration::Camera");
  }
};

template <>
struct Codec<fixture::RenderTarget> {
  // The callback in read gets positions in this table: 0 is the template, 1 the width, and 2 falls
  // to the default case.
  static constexpr FieldDesc fields[] = {{"template", FieldRule::Optional}, {"width"}, {"height"}};
  // The second text spells out the number of fields by hand, optional ones included, so it has to
  // follow any change to the table.
  static constexpr RecordDesc desc{"struct RenderTarget", "struct RenderTarget with 3 elements", fields};
  template <class D>
  static Status read(D& de, fixture::RenderTarget& out) {
    return read_record(de, desc, [&](size_t i, auto& d) -> Status {
      switch (i) {
        // The json:: is needed because a bare read would find this struct's own static member and
        // not the function of the namespace.
        case 0: return json::read(d, out.template_name);
        case 1: return json::read(d, out.width);
        default: return json::read(d, out.height);
      }
    });
  }
  static void write(TextWriter& w, const fixture::RenderTarget& v) {
    w.begin_object();
    w.key("template");
    // The key goes out whether or not the optional holds a value; nothing is skipped for an empty
    // one.
    json::write(w, v.template_name);
    w.key("width");
    json::write(w, v.width);
    w.key("height");
    json::write(w, v.height);
    w.end_object();
  }
  // Inserts the same keys in the same order as write, so a new field has to be added to both.
  static Value to_tree(const fixture::RenderTarget& v) {
    Object o;
    o.insert("template", json::to_tree(v.template_name));
    o.insert("width", json::to_tree(v.width));
    o.insert("height", json::to_tree(v.height));
    return o;
  }
};

template <>
struct Codec<fixture::CompatColor> {
  static constexpr FieldDesc fields[] = {{"r"}, {"g"}, {"b"}, {"a", FieldRule::Defaulted}};
  static constexpr RecordDesc desc{"struct CompatColor", "struct CompatColor with 4 elements", fields};
  template <class D>
  static Status read(D& de, fixture::CompatColor& out) {
    return read_record(de, desc, [&](size_t i, auto& d) -> Status {
      // Lines up with fields, so index 2 reads into b and 3 into a. There is no bounds check: a
      // fifth field needs a fifth slot.
      int32_t* slots[] = {&out.r, &out.g, &out.b, &out.a};
      return json::read(d, *slots[i]);
    });
  }
};

template <>
struct Codec<fixture::EmptyDialog> {
  static constexpr RecordDesc desc{"struct EmptyDialog", "struct EmptyDialog with 0 elements", {}};
  template <class D>
  static Status read(D& de, fixture::EmptyDialog&) {
    // There are no fields to dispatch on, so the callback does nothing and out has no parameter
    // name.
    return read_record(de, desc, [](size_t, auto&) -> Status { return {}; });
  }
};

template <>
struct Codec<fixture::MediaStatus> {
  // The last entry, "Error", selects the default case below, which builds Failed. The switch does
  // the mapping, so the order of the alternatives in the std::variant doesn't matter to read.
  static constexpr std::string_view names[] = {"Recording", "Ready", "Recovering", "Error"};
  static constexpr VariantsDesc desc{"internally tagged enum MediaStatus", names};
  static constexpr FieldDesc recovering_fields[] = {{"progress"}};
  static constexpr RecordDesc recovering{"struct variant MediaStatus::Recovering",
                                         "struct variant MediaStatus::Recovering with 1 element", recovering_fields};
  static constexpr FieldDesc error_fields[] = {{"error"}};
  static constexpr RecordDesc error{"struct variant MediaStatus::Error", "struct variant MediaStatus::Error with 1 element",
                                    error_fields};
  template <class D>
  static Status read(D& de, fixture::MediaStatus& out) {
    auto t = read_tagged(de, "kind", desc);
    if (!t) return std::unexpected(std::move(t.error()));
    ContentDe rest(t->rest);
    switch (t->index) {
      // Unit variants are stored before the remainder is checked, so a failing check leaves out
      // changed. The struct variants below are read into a local first and stored only after the
      // record was read.
      case 0: out.v = fixture::MediaStatus::Recording{}; return check_unit(t->rest, "unit variant MediaStatus::Recording");
      case 1: out.v = fixture::MediaStatus::Ready{}; return check_unit(t->rest, "unit variant MediaStatus::Ready");
      case 2: {
        fixture::MediaStatus::Recovering v;
        // The index is ignored because the record has one field, progress; a second field would
        // need a choice here.
        OSTREL_JSON_TRY(read_record(rest, recovering, [&](size_t, auto& d) { return json::read(d, v.progress); }));
        out.v = v;
        return {};
      }
      default: {
        fixture::MediaStatus::Failed v;
        OSTREL_JSON_TRY(read_record(rest, error, [&](size_t, auto& d) { return json::read(d, v.error); }));
        out.v = v;
        return {};
      }
    }
  }
};

template <>
struct Codec<fixture::Command> {
  // The whole dotted text is one name and is not split at the dots: "request.recorder.open" is
  // entry 3 and reaches the default case.
  static constexpr std::string_view names[] = {"request.undo", "request.redo", "request.open_url", "request.recorder.open"};
  static constexpr VariantsDesc desc{"internally tagged enum CommandKind", names};
  static constexpr FieldDesc url_fields[] = {{"url"}};
  static constexpr RecordDesc open_url{"struct variant CommandKind::RequestOpenUrl",
                                       "struct variant CommandKind::RequestOpenUrl with 1 element", url_fields};
  static constexpr FieldDesc recorder_fields[] = {{"start_countdown"}, {"target"}};
  static constexpr RecordDesc recorder_open{"struct variant CommandKind::RequestRecorderOpen",
                                            "struct variant CommandKind::RequestRecorderOpen with 2 elements",
                                            recorder_fields};
  template <class D>
  static Status read(D& de, fixture::Command& out) {
    auto t = read_tagged(de, "kind", desc);
    if (!t) return std::unexpected(std::move(t.error()));
    ContentDe rest(t->rest);
    switch (t->index) {
      case 0: out.v = fixture::Command::Undo{}; return check_unit(t->rest, "unit variant CommandKind::RequestUndo");
      case 1: out.v = fixture::Command::Redo{}; return check_unit(t->rest, "unit variant CommandKind::RequestRedo");
      case 2: {
        fixture::Command::OpenUrl v;
        OSTREL_JSON_TRY(read_record(rest, open_url, [&](size_t, auto& d) { return json::read(d, v.url); }));
        out.v = v;
        return {};
      }
      default: {
        fixture::Command::RecorderOpen v;
        OSTREL_JSON_TRY(read_record(rest, recorder_open, [&](size_t i, auto& d) -> Status {
          // Follows recorder_fields: 0 is start_countdown, and any other index is taken as target.
          return i == 0 ? json::read(d, v.start_countdown) : json::read(d, v.target);
        }));
        out.v = v;
        return {};
      }
    }
  }
};

template <>
struct Codec<fixture::Envelope> {
  static constexpr FieldDesc fields[] = {
      {"kind"}, {"transaction", FieldRule::Optional}, {"interaction", FieldRule::Optional}};
  static constexpr RecordDesc desc{"struct GenericCommand", "struct GenericCommand with 3 elements", fields};
  template <class D>
  static Status read(D& de, fixture::Envelope& out) {
    return read_record(de, desc, [&](size_t i, auto& d) -> Status {
      switch (i) {
        // Hands the value under the outer "kind" to Codec<Command>, which looks for its own "kind"
        // inside that value.
        case 0: return json::read(d, out.kind);
        case 1: return json::read(d, out.transaction);
        default: return json::read(d, out.interaction);
      }
    });
  }
};

template <>
struct Codec<fixture::Message> {
  static constexpr std::string_view names[] = {"Args", "Payload", "Exit"};
  // Parallel to names: Args and Payload wrap a value, while Exit is a bare unit. The internally
  // tagged enums in this header pass no shapes.
  static constexpr VariantShape shapes[] = {VariantShape::Newtype, VariantShape::Newtype, VariantShape::Unit};
  static constexpr VariantsDesc desc{"enum Message", names, shapes};
  template <class D>
  static Status read(D& de, fixture::Message& out) {
    auto index = read_external(de, desc, [&](size_t i, auto& d) -> Status {
      // The value is read before the index is looked at, as both newtype variants hold a Value and
      // differ only in which alternative receives it.
      Value v;
      OSTREL_JSON_TRY(json::read(d, v));
      if (i == 0) out.v = fixture::Message::Args{std::move(v)};
      else out.v = fixture::Message::Payload{std::move(v)};
      return {};
    });
    if (!index) return std::unexpected(std::move(index.error()));
    // The callback can build only Args or Payload, so Exit is set from the returned index, once
    // read_external has succeeded.
    if (*index == 2) out.v = fixture::Message::Exit{};
    return {};
  }
};

template <>
struct Codec<fixture::Nothing> {
  // The list of names is empty, so there is no variant for a tag to select, and the callback has
  // nothing to fill.
  static constexpr VariantsDesc desc{"enum Nothing", {}};
  template <class D>
  static Status read(D& de, fixture::Nothing&) {
    auto index = read_external(de, desc, [](size_t, auto&) -> Status { return {}; });
    if (!index) return std::unexpected(std::move(index.error()));
    return {};
  }
};

template <>
struct Codec<fixture::Scope> {
  static constexpr std::string_view names[] = {"Root", "Clip"};
  static constexpr VariantsDesc desc{"internally tagged enum Scope", names};
  // The descriptions name the wrapped records themselves, not variants of Scope as the struct
  // variants of MediaStatus do.
  static constexpr RecordDesc root{"struct RootScope", "struct RootScope with 0 elements", {}};
  static constexpr FieldDesc clip_fields[] = {{"clip_id"}, {"project_id"}};
  static constexpr RecordDesc clip{"struct ClipScope", "struct ClipScope with 2 elements", clip_fields};
  template <class D>
  static Status read(D& de, fixture::Scope& out) {
    auto t = read_tagged(de, "kind", desc);
    if (!t) return std::unexpected(std::move(t.error()));
    ContentDe rest(t->rest);
    if (t->index == 0) {
      out.v = fixture::RootScope{};
      // Root wraps a record without fields, so its remainder goes through read_record with an
      // empty table and not through check_unit as for a unit variant.
      return read_record(rest, root, [](size_t, auto&) -> Status { return {}; });
    }
    fixture::ClipScope v;
    OSTREL_JSON_TRY(read_record(rest, clip, [&](size_t i, auto& d) -> Status {
      // Both members are strings, so the conditional yields a reference to the chosen one and the
      // read fills it in place: index 0 is clip_id, 1 is project_id.
      return json::read(d, i == 0 ? v.clip_id : v.project_id);
    }));
    out.v = std::move(v);
    return {};
  }
};

}  // namespace ostrel::json
