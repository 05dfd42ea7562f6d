/*
 * Pins the text forms that two processes must agree on: IPC addresses, socket paths, envelopes and
 * external messages. Values are built through the factory functions, turned into text or a tree,
 * and compared with exact literals; table tests run the opposite way and compare whole error
 * messages. The envelope and external message tests share no state and touch no files, while the
 * socket path test works below a runtime root supplied by its fixture. A changed literal here
 * therefore means a changed wire format or log text.
 */
#include <gtest/gtest.h>

#include "ostrel/ipc/address.hpp"
#include "ostrel/ipc/envelope.hpp"
#include "support.hpp"

namespace ostrel::ipc {
namespace {

using json::Value;

// An address is three fields split by ":::", namely a type letter, a value and a port. Only F
// selects a file; an unknown or empty letter reads as a name. The value may be empty, so six
// colons in a row are valid, but a fourth field is refused.
TEST(IpcAddress, ParseTable) {
  struct Row {
    std::string text;
    bool ok;
    IpcAddressKind::Type type;
    std::string value;
    uint32_t port;
    std::string error;
  };
  using T = IpcAddressKind::Type;
  // The port must fit in 32 unsigned bits: 4294967295 is the largest accepted and 4294967296
  // fails. A leading plus is allowed, yet a plus with no digit after it is an invalid digit, not
  // an empty string.
  const Row rows[] = {
      {"N:::prod-ostrel_main.sock:::0", true, T::Name, "prod-ostrel_main.sock", 0, ""},
      {"X:::abc:::5", true, T::Name, "abc", 5, ""},
      {":::abc:::5", true, T::Name, "abc", 5, ""},
      {"F:::/run/a.sock:::1", true, T::File, "/run/a.sock", 1, ""},
      {"N::::::4294967295", true, T::Name, "", 4294967295u, ""},
      {"N:::abc:::+7", true, T::Name, "abc", 7, ""},
      {"N:::abc", false, T::Name, "", 0, "Invalid IPC port format"},
      {"N:::a:::b:::1", false, T::Name, "", 0, "Invalid IPC port format"},
      {"N:::abc:::", false, T::Name, "", 0, "cannot parse integer from empty string"},
      {"N:::abc:::-1", false, T::Name, "", 0, "invalid digit found in string"},
      {"N:::abc:::+", false, T::Name, "", 0, "invalid digit found in string"},
      {"N:::abc:::1x", false, T::Name, "", 0, "invalid digit found in string"},
      {"N:::abc:::4294967296", false, T::Name, "", 0, "number too large to fit in target type"},
  };
  for (const auto& r : rows) {
    auto a = ipc_address_parse(r.text);
    // Stops the test on a mismatch, because the lines below read either the error or the value and
    // each exists in one outcome only. For failing rows the type, value and port columns are
    // placeholders that nothing compares.
    ASSERT_EQ(a.has_value(), r.ok) << r.text;
    if (!r.ok) {
      EXPECT_EQ(a.error().message, r.error) << r.text;
      continue;
    }
    EXPECT_EQ(a->kind.type, r.type) << r.text;
    EXPECT_EQ(a->kind.value, r.value) << r.text;
    EXPECT_EQ(a->port, r.port) << r.text;
  }
  IpcAddress main{IpcAddressKind::name("prod-ostrel_main.sock"), 0};
  EXPECT_EQ(ipc_address_to_string(main), "N:::prod-ostrel_main.sock:::0");
  // The byte 0xFF is not valid UTF-8, so it is written as the three-byte replacement character.
  // Such a path cannot be recovered from its text.
  EXPECT_EQ(ipc_address_to_string({IpcAddressKind::file("/a/b\xff"), 12}), "F:::/a/b\xEF\xBF\xBD:::12");
}

TEST(IpcAddress, MainAddressFollowsTheScope) {
  // ipc_manager_new falls back to this address when it is given none, so another name here moves
  // the default listening socket.
  EXPECT_EQ(main_ipc_address(), IpcAddressKind::name("prod-ostrel_main.sock"));
}

class SocketName : public test::TempRuntime {};

TEST_F(SocketName, NamesLiveInThePrivateIpcFolder) {
  auto path = ipc_address_to_socket_name(IpcAddressKind::name("prod-ostrel_main.sock"));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, (root_ / "ostrel/ipc/prod-ostrel_main.sock").string());
  // The folder must exist once a name is resolved, since listen_on fails without it. The mask
  // drops the set-id and sticky bits, leaving exactly 0700 to compare.
  EXPECT_EQ(std::filesystem::status(root_ / "ostrel/ipc").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A name must be one plain file name: a slash would reach another folder, and the empty and
  // dotted forms denote directories.
  for (const char* bad : {"a/b", "", "..", "."}) {
    EXPECT_FALSE(ipc_address_to_socket_name(IpcAddressKind::name(bad))) << bad;
  }
  EXPECT_TRUE(ipc_address_to_socket_name(IpcAddressKind::file("/run/x.sock")));
  EXPECT_FALSE(ipc_address_to_socket_name(IpcAddressKind::file("relative.sock")));
  // The slash plus 107 letters makes 108 bytes, which fills the Linux socket path field and leaves
  // no room for the terminating null.
  auto too_long = ipc_address_to_socket_name(IpcAddressKind::file("/" + std::string(107, 'a')));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().message.starts_with("socket path too long")) << too_long.error().message;
}

// One array with an integer, a fraction, a string, a null and a boolean, so a single payload
// exercises each scalar form in both writing and reading.
Value payload_tree() {
  json::Array a = {Value(1), Value(2.5), Value("s"), Value(), Value(true)};
  json::Object o;
  o.insert("k", Value(std::move(a)));
  return Value(std::move(o));
}

TEST(IpcEnvelope, WrittenCompactly) {
  auto main_text = [](const IpcMainEnvelope& e) {
    std::string out;
    serialize_ipc_main_envelope(e, out);
    return out;
  };
  auto service_text = [](const IpcServiceEnvelope& e) {
    std::string out;
    serialize_ipc_service_envelope(e, out);
    return out;
  };
  EXPECT_EQ(service_text(IpcServiceEnvelope::register_endpoint(7)), R"({"Register":7})");
  EXPECT_EQ(service_text(IpcServiceEnvelope::ready()), R"("Ready")");
  EXPECT_EQ(service_text(IpcServiceEnvelope::payload(payload_tree())), R"({"Payload":{"k":[1,2.5,"s",null,true]}})");
  EXPECT_EQ(main_text(IpcMainEnvelope::exit()), R"("Exit")");
  // A null argument still gets its object: the bare string "Args" is refused on reading, so the
  // shorter form would not survive a round trip.
  EXPECT_EQ(main_text(IpcMainEnvelope::args(Value())), R"({"Args":null})");
  EXPECT_EQ(main_text(IpcMainEnvelope::payload(Value(3))), R"({"Payload":3})");
  EXPECT_EQ(ipc_service_envelope_name(IpcServiceEnvelope::ready()), "Ready");
  EXPECT_EQ(ipc_main_envelope_name(IpcMainEnvelope::args(Value())), "Args");
}

TEST(IpcEnvelope, ReadTable) {
  struct Row {
    std::string body;
    std::string error;  // empty: reads
  };
  // Columns count from 1 and name the last character consumed. In {"Register":4294967296} the
  // digits fill columns 13 to 22, hence 22. A body holds one envelope: whitespace may follow it,
  // anything else is trailing characters.
  const Row service_rows[] = {
      {R"({"Register":0})", ""},
      {R"( { "Register" : 4294967295 } )" "\n", ""},
      {R"("Ready")" "\n", ""},
      {R"({"Ready":null})", ""},
      {R"({"Payload":{"k":[1,2.5,"s",null,true]}})", ""},
      {R"({"Register":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"Register":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"Register":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 15"},
      {R"("Ready"x)", "trailing characters at line 1 column 8"},
      {R"("Ready""Ready")", "trailing characters at line 1 column 8"},
      {R"("Register")", "invalid type: unit variant, expected newtype variant at line 1 column 10"},
      {R"("Hello")", "unknown variant `Hello`, expected one of `Register`, `Ready`, `Payload` at line 1 column 7"},
      {R"({"Ready":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1]", "expected value at line 1 column 1"},
  };
  for (const auto& r : service_rows) {
    auto e = deserialize_ipc_service_envelope(r.body);
    if (r.error.empty()) {
      EXPECT_TRUE(e) << r.body << ": " << e.error().text();
    } else {
      ASSERT_FALSE(e) << r.body;
      EXPECT_EQ(e.error().text(), r.error) << r.body;
    }
  }
  auto reg = deserialize_ipc_service_envelope(R"({"Register":4294967295})");
  EXPECT_EQ(*reg, IpcServiceEnvelope::register_endpoint(4294967295u));
  EXPECT_EQ(*deserialize_ipc_service_envelope(R"({"Payload":{"k":[1,2.5,"s",null,true]}})"),
            IpcServiceEnvelope::payload(payload_tree()));

  EXPECT_EQ(*deserialize_ipc_main_envelope(R"("Exit")"), IpcMainEnvelope::exit());
  EXPECT_EQ(*deserialize_ipc_main_envelope(R"({"Exit":null})"), IpcMainEnvelope::exit());
  EXPECT_EQ(*deserialize_ipc_main_envelope(R"({"Args":null})"), IpcMainEnvelope::args(Value()));
  EXPECT_FALSE(deserialize_ipc_main_envelope(R"({"Exit":1})"));
  EXPECT_FALSE(deserialize_ipc_main_envelope(R"("Args")"));
  // An envelope object has exactly one key. The error points at column 9, the value 1, just before
  // the offending comma.
  auto two = deserialize_ipc_main_envelope(R"({"Args":1,"Payload":2})");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "expected value at line 1 column 9");
}

TEST(IpcEnvelope, NestingBudget) {
  auto nested = [](int levels) {  // the envelope's own braces are the first level
    std::string s = R"({"Payload":)";
    s += std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    return s;
  };
  // The limit is 127 levels: nested(127) is one brace plus 126 brackets and still reads, one more
  // bracket does not.
  EXPECT_TRUE(deserialize_ipc_service_envelope(nested(127)));
  auto deep = deserialize_ipc_service_envelope(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().text().starts_with("recursion limit exceeded")) << deep.error().text();
}

TEST(IpcExternalMessage, TreeForms) {
  auto project = IpcExternalMessage::open_project("/home/u/a b.otproj");
  Value tree = ipc_external_message_to_tree(project);
  EXPECT_EQ(json::print(tree), R"({"RequestOpenProject":{"project_path":"/home/u/a b.otproj"}})");
  EXPECT_EQ(*ipc_external_message_from_tree(tree), project);
  auto link = IpcExternalMessage::open_deep_link("ostrel://open");
  EXPECT_EQ(*ipc_external_message_from_tree(ipc_external_message_to_tree(link)), link);

  struct Row {
    std::string json;
    std::string error;
  };
  // These messages carry no line or column because the input is a tree, not text. An empty object
  // and one with two keys fail alike, before the contents of either key matter.
  const Row rows[] = {
      {"1", "invalid type: integer `1`, expected string or map"},
      {R"("RequestOpenProject")", "invalid type: unit variant, expected struct variant"},
      {R"("Other")", "unknown variant `Other`, expected `RequestOpenProject` or `RequestOpenDeepLink`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"RequestOpenDeepLink":{"deep_link":"a"},"RequestOpenProject":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"RequestOpenProject":[]})", "invalid type: sequence, expected struct variant"},
      {R"({"RequestOpenProject":{"other":1}})", "missing field `project_path`"},
      {R"({"RequestOpenDeepLink":{"deep_link":5}})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& r : rows) {
    // The row's text must itself be valid JSON, as the parse result is dereferenced unchecked;
    // only the conversion from the tree is meant to fail.
    auto m = ipc_external_message_from_tree(*json::parse(r.json));
    ASSERT_FALSE(m) << r.json;
    EXPECT_EQ(m.error().text(), r.error) << r.json;
  }
  // Other keys of the record are skipped.
  EXPECT_TRUE(ipc_external_message_from_tree(*json::parse(R"({"RequestOpenDeepLink":{"x":1,"deep_link":"l"}})")));
}

}  // namespace
}  // namespace ostrel::ipc
