/*
 * Turns task requests, arguments, updates, results and errors into JSON and back, and derives the
 * hashes by which equal requests are recognised. Argument, update and result payloads carry a
 * "type" member: the writers add it, and the readers use it to pick a reader function from one of
 * three registries. The register functions fill those registries, and the first lookup in each
 * fixes its content, so registration has to come first. Enum values are written as names from
 * tables and read back by their position in the same table.
 */
#include "ostrel/task/task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "ostrel/blake3/blake3.hpp"
#include "ostrel/task/payload.hpp"
#include "ostrel/task/task_error_text.hpp"

namespace ostrel::task {

// ---- names ------------------------------------------------------------------------------------

namespace {
// The position of a name is the numeric value of its enum member, both when writing and in
// read_name. Reordering the enum or this table alone would change the meaning of written requests.
constexpr std::array<std::string_view, 5> kPriorityNames = {"Critical", "High", "Normal", "Low",
                                                            "Background"};
constexpr std::array<std::string_view, 2> kProfileNames = {"IOBound", "CPUBound"};
}  // namespace

std::string_view task_priority_name(TaskPriority priority) { return kPriorityNames[size_t(priority)]; }
std::string_view task_profile_name(TaskProfile profile) { return kProfileNames[size_t(profile)]; }

// ---- errors -----------------------------------------------------------------------------------

std::string TaskError::display() const {
  switch (kind) {
    case Kind::Cancelled: return "cancelled";
    case Kind::Busy: return "busy";
    case Kind::Crashed: return "crashed";
    case Kind::Other: break;
  }
  // Only Other carries a message: "disk full" gives "other disk full".
  return "other " + message;
}

namespace {
constexpr std::array<std::string_view, 4> kTaskErrorNames = {"Cancelled", "Busy", "Crashed", "Other"};

// The index found is cast straight to Kind, so kTaskErrorNames has to keep the order of the enum.
std::optional<TaskError::Kind> task_error_kind(std::string_view name) {
  for (size_t i = 0; i < kTaskErrorNames.size(); ++i)
    if (kTaskErrorNames[i] == name) return TaskError::Kind(i);
  return std::nullopt;
}
}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Plain char may be signed. Without the cast, bytes from 0x80 up could be negative, pass the
    // test for control characters below and be escaped, which would break up UTF-8 text.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out += '"';
  return out;
}

std::string task_error_debug_text(const TaskError& error) {
  if (error.kind != TaskError::Kind::Other) return std::string(kTaskErrorNames[size_t(error.kind)]);
  return "Other(" + debug_quoted(error.message) + ")";
}

// Kinds without data become a bare string such as "Busy", while Other becomes an object such as
// {"Other":"disk full"}. task_error_from_tree reads both forms.
json::Value task_error_to_tree(const TaskError& error) {
  if (error.kind != TaskError::Kind::Other) return json::Value(kTaskErrorNames[size_t(error.kind)]);
  json::Object o;
  o.insert("Other", json::Value(error.message));
  return json::Value(std::move(o));
}

json::Result<TaskError> task_error_from_tree(const json::Value& value) {
  const std::span<const std::string_view> names(kTaskErrorNames);
  if (value.is_string()) {
    auto kind = task_error_kind(value.as_string());
    if (!kind) return json::fail(json::unknown_variant(value.as_string(), names));
    // A bare "Other" is refused because its message would be missing.
    if (*kind == TaskError::Kind::Other)
      return json::fail(json::invalid_type(json::found::unit_variant, "newtype variant"));
    return TaskError{*kind, {}};
  }
  // The size check also protects the begin() below, which an empty object could not satisfy.
  if (!value.is_object() || value.as_object().size() != 1)
    return json::fail(json::invalid_type(json::describe(value), "enum TaskError"));
  const auto& [name, data] = *value.as_object().begin();
  auto kind = task_error_kind(name);
  if (!kind) return json::fail(json::unknown_variant(name, names));
  if (*kind == TaskError::Kind::Other) {
    if (!data.is_string()) return json::fail(json::invalid_type(json::describe(data), "a string"));
    return TaskError::other(std::string(data.as_string()));
  }
  // Kinds without data are accepted in object form too, provided the value is null: {"Busy":null}
  // reads the same as "Busy".
  if (!data.is_null()) return json::fail(json::invalid_type(json::describe(data), "unit"));
  return TaskError{*kind, {}};
}

// ---- tags -------------------------------------------------------------------------------------

TaskTags task_tags_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  TaskTags tags;
  // When a key occurs twice in the list, the later pair wins.
  for (const auto& [key, value] : pairs) tags.insert_or_assign(key, value);
  return tags;
}

// Every filter pair must be present with an equal value; extra tags do not matter. An empty filter
// matches any tags.
bool task_tags_match(const TaskTags& tags, const TaskTags& filter) {
  for (const auto& [key, value] : filter) {
    auto found = tags.find(key);
    if (found == tags.end() || found->second != value) return false;
  }
  return true;
}

// ---- paths ------------------------------------------------------------------------------------

bool is_valid_utf8(std::string_view text) { return json::is_valid_utf8(text); }

json::Error invalid_path_error() { return json::Error::data("path contains invalid UTF-8 characters"); }

// ---- hashes -----------------------------------------------------------------------------------

std::expected<std::string, Error> task_args_digest(const TaskArgs& args) {
  std::string text;
  text.reserve(128);
  json::TextWriter writer(text);
  // The digest covers the exact text that serialize writes, so a change in member order or number
  // format changes it even if the values stay the same.
  if (auto st = args.serialize(writer); !st) return std::unexpected(Error::of(st.error()));
  return blake3::hex_digest(text);
}

std::expected<std::string, Error> task_request_hash(std::string_view kind, const TaskArgs& args) {
  auto digest = args.hash();
  if (!digest) return std::unexpected(std::move(digest.error()));
  // The hashed text is kind, colon, digest. For a kind of 5 characters and a digest of 64, the
  // reserve is 5 + 1 + 64 = 70 bytes. The kind keeps equal arguments of different kinds apart.
  std::string preimage;
  preimage.reserve(kind.size() + 1 + digest->size());
  preimage.append(kind).append(":").append(*digest);
  return blake3::hex_digest(preimage);
}

std::string task_request_display(const TaskRequest& request) {
  return fmt::format("[kind={}, id={}, priority={}, profile={}, hash={}]", request.kind, request.id,
                     task_priority_name(request.priority), task_profile_name(request.profile), request.hash);
}

// ---- registries -------------------------------------------------------------------------------

std::string_view task_family_name(TaskFamily family) {
  switch (family) {
    case TaskFamily::Args: return "TaskArgs";
    case TaskFamily::Update: return "TaskUpdate";
    case TaskFamily::Result: return "TaskResult";
  }
  return "";
}

namespace {

// Collects name and reader pairs under the mutex until the first get() builds the lookup table
// from them. The published table is never rebuilt, so a reader added after that is not found.
template <class Reader>
struct Family {
  std::mutex mutex;
  // A list and not a map, so that a name registered twice is still visible as two entries when the
  // table is built.
  std::vector<std::pair<std::string, Reader>> registrations;
  std::atomic<const TaskRegistry<Reader>*> published{nullptr};

  void add(std::string_view name, Reader reader) {
    std::lock_guard lock(mutex);
    registrations.emplace_back(std::string(name), reader);
  }

  const TaskRegistry<Reader>& get() {
    // The acquire load pairs with the release half of the exchange below: a thread that sees the
    // pointer also sees the finished table behind it. Later calls take this path without the
    // mutex.
    if (auto* ready = published.load(std::memory_order_acquire)) return *ready;
    auto built = std::make_unique<TaskRegistry<Reader>>();
    {
      std::lock_guard lock(mutex);
      for (const auto& [name, reader] : registrations) {
        // emplace leaves an existing entry alone, so a repeated name clears its reader instead of
        // replacing it. After "A" is added twice, readers holds one null entry for "A" and names
        // lists it twice.
        auto [it, inserted] = built->readers.emplace(name, reader);
        if (!inserted) it->second = nullptr;  // ambiguous
        built->names.push_back(name);
      }
    }
    // Sorting keeps the names in the unknown-variant error in the same order, however registration
    // was ordered.
    std::sort(built->names.begin(), built->names.end());
    const TaskRegistry<Reader>* expected = nullptr;
    // Several threads may build a table at once, but just one exchange succeeds. For the losers
    // the failed exchange stores the winner's pointer in expected, so every caller gets the same
    // table.
    if (published.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) {
      return *built.release();  // lives until the program ends
    }
    return *expected;  // another thread published first; ours is dropped
  }
};

// A function-local static is built on first use, so registration also works from static
// initialisers that run before those of this source.
Family<TaskArgsReader>& args_family() {
  static Family<TaskArgsReader> family;
  return family;
}
Family<TaskUpdateReader>& update_family() {
  static Family<TaskUpdateReader> family;
  return family;
}
Family<TaskResultReader>& result_family() {
  static Family<TaskResultReader> family;
  return family;
}

// Picks the reader by the "type" member and gives it the rest of the tree. Out is what the reader
// returns, and family only supplies the name used in error texts.
template <class Out, class Reader>
json::Result<Out> read_tagged(json::Value tree, const TaskRegistry<Reader>& registry, TaskFamily family) {
  const std::string_view family_name = task_family_name(family);
  if (!tree.is_object()) return json::fail(json::invalid_type(json::describe(tree), family_name));
  auto& object = tree.as_object();
  const json::Value* tag = object.find("type");
  if (!tag) return json::fail(json::missing_field("type"));
  if (!tag->is_string()) return json::fail(json::invalid_type(json::describe(*tag), "variant identifier"));
  const std::string name(tag->as_string());
  auto found = registry.readers.find(name);
  if (found == registry.readers.end()) {
    std::vector<std::string_view> names(registry.names.begin(), registry.names.end());
    return json::fail(json::unknown_variant(name, names));
  }
  // A null reader marks a name that was registered more than once. No choice is made between the
  // candidates, so the payload is refused.
  if (!found->second)
    return json::fail(json::Error::data(fmt::format("non-unique tag of {}: \"{}\"", family_name, name)));
  // The tag is taken out again so that the reader sees just the payload's own members:
  // {"type":"X","n":1} arrives as {"n":1}.
  object.erase("type");
  return found->second(std::move(tree));
}

// Brings a payload into object form so that the tag can be added. An object keeps its members, a
// string "Done" becomes {"Done":null,"type":"X"}, and null becomes {"type":"X"}. Numbers, booleans
// and arrays have no place for a tag and give an error.
template <class V>
json::Result<json::Value> tagged_tree(const V& value) {
  auto own = value.to_tree();
  if (!own) return std::unexpected(std::move(own.error()));
  json::Object object;
  if (own->is_object()) {
    object = std::move(own->as_object());
  } else if (own->is_string()) {
    // An enumeration variant without data: the variant's name as the member, null as its value.
    object.insert(own->as_string(), json::Value());
  } else if (!own->is_null()) {
    return json::fail(json::Error::data(fmt::format("payload {} does not write an object", value.type_name())));
  }
  object.insert("type", json::Value(value.type_name()));
  return json::Value(std::move(object));
}

}  // namespace

void register_task_args(std::string_view name, TaskArgsReader reader) { args_family().add(name, reader); }
void register_task_update(std::string_view name, TaskUpdateReader reader) { update_family().add(name, reader); }
void register_task_result(std::string_view name, TaskResultReader reader) { result_family().add(name, reader); }

const TaskRegistry<TaskArgsReader>& task_args_registry() { return args_family().get(); }
const TaskRegistry<TaskUpdateReader>& task_update_registry() { return update_family().get(); }
const TaskRegistry<TaskResultReader>& task_result_registry() { return result_family().get(); }

json::Result<std::unique_ptr<const TaskArgs>> read_task_args(json::Value tree) {
  return read_tagged<std::unique_ptr<const TaskArgs>>(std::move(tree), task_args_registry(), TaskFamily::Args);
}
json::Result<SharedTaskUpdate> read_task_update(json::Value tree) {
  return read_tagged<SharedTaskUpdate>(std::move(tree), task_update_registry(), TaskFamily::Update);
}
json::Result<SharedTaskResult> read_task_result(json::Value tree) {
  return read_tagged<SharedTaskResult>(std::move(tree), task_result_registry(), TaskFamily::Result);
}

json::Result<SharedTaskResult> read_task_result_text(std::string_view text) {
  // A repeated key in the file is refused, as a record read from text refuses it.
  auto tree = json::parse(text, json::RepeatedKeys::Refuse);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return read_task_result(std::move(*tree));
}

// Joins two pieces of text instead of building a tree. A payload {"n":1} of type X yields
// {"type":"X","n":1}, with the tag in front, whereas tagged_tree inserts it after the members.
json::Result<std::string> task_result_to_text(const TaskResult& result) {
  std::string own;
  json::TextWriter writer(own);
  if (auto written = result.serialize(writer); !written) return std::unexpected(std::move(written.error()));
  std::string text;
  json::TextWriter tagged(text);
  tagged.begin_object();
  tagged.key("type");
  tagged.string(result.type_name());
  tagged.end_object();
  // Empty payloads have to leave here: joining "{}" below would put a comma right before the
  // closing brace.
  if (own == "null" || own == "{}") return text;
  // Drops the closing brace of the tag object. The payload text brings its own closing brace and
  // loses its opening one through substr(1).
  text.pop_back();
  if (own.front() == '{') return text + "," + own.substr(1);
  if (own.front() == '"') {
    // An enumeration variant without data: its name as a member whose value is null.
    return text + "," + own + ":null}";
  }
  return json::fail(json::Error::data(fmt::format("payload {} does not write an object", result.type_name())));
}

json::Result<json::Value> task_args_to_tree(const TaskArgs& args) { return tagged_tree(args); }
json::Result<json::Value> task_update_to_tree(const TaskUpdate& update) { return tagged_tree(update); }
json::Result<json::Value> task_result_to_tree(const TaskResult& result) { return tagged_tree(result); }

namespace {
// The payload is ignored because the type name already says everything.
json::Result<SharedTaskUpdate> read_void_update(json::Value) { return make_task_update(VoidTaskUpdate{}); }
}  // namespace

void register_void_task_update() {
  // Runs once however often it is called. A second registration of the same name would make it
  // ambiguous, and such updates could no longer be read.
  static std::once_flag once;
  std::call_once(once, [] { register_task_update(VoidTaskUpdate::kTypeName, &read_void_update); });
}

// ---- requests ---------------------------------------------------------------------------------

json::Result<json::Value> task_request_to_tree(const TaskRequest& request) {
  auto args = task_args_to_tree(*request.args);
  if (!args) return std::unexpected(std::move(args.error()));
  json::Object o;
  o.insert("id", json::Value(uint64_t(request.id)));
  o.insert("kind", json::Value(request.kind));
  o.insert("args", std::move(*args));
  o.insert("hash", json::Value(request.hash));
  o.insert("priority", json::Value(task_priority_name(request.priority)));
  o.insert("profile", json::Value(task_profile_name(request.profile)));
  o.insert("poisonous", json::Value(request.poisonous));
  // A missing limit is written as null, so the key is present in every written request.
  o.insert("max_concurrency",
           request.max_concurrency ? json::Value(uint64_t(*request.max_concurrency)) : json::Value());
  return json::Value(std::move(o));
}

json::Result<std::string> task_request_to_text(const TaskRequest& request) {
  auto tree = task_request_to_tree(request);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return json::print(*tree);
}

namespace {

// The position here is the index that task_request_from_tree switches on. A new field needs its
// own case there, and inserting one in the middle shifts the cases after it.
constexpr json::FieldDesc kRequestFields[] = {
    {"id"}, {"kind"}, {"args"}, {"hash"}, {"priority"}, {"profile"}, {"poisonous"},
    {"max_concurrency", json::FieldRule::Optional},
};

// Returns the position of the name, which the caller casts to its enum: "Low" in kPriorityNames
// gives 3. The match is exact, including case.
template <size_t N>
json::Result<size_t> read_name(json::TreeDe& de, const std::array<std::string_view, N>& names) {
  std::string text;
  if (auto st = json::read_string(de, text, "variant identifier"); !st) return std::unexpected(std::move(st.error()));
  for (size_t i = 0; i < N; ++i)
    if (names[i] == text) return i;
  return json::fail(json::unknown_variant(text, std::span<const std::string_view>(names)));
}

}  // namespace

// Reads the record field by field through the callback, whose first error ends the reading. The
// hash is taken as it stands in the tree and is not computed again from kind and args.
json::Result<TaskRequest> task_request_from_tree(json::Value tree) {
  static const json::RecordDesc desc{"struct TaskRequest", "struct TaskRequest with 8 elements",
                                     std::span<const json::FieldDesc>(kRequestFields)};
  TaskRequest out;
  json::TreeDe de(tree);
  auto st = json::read_record(de, desc, [&](size_t index, json::TreeDe& value) -> json::Status {
    switch (index) {
      case 0: return json::read(value, out.id);
      case 1: return json::read(value, out.kind);
      case 2: {
        // The arguments are first read as a plain tree, because the concrete type is known only
        // once read_task_args has looked at the tag.
        json::Value args;
        OSTREL_JSON_TRY(json::read(value, args));
        auto read = read_task_args(std::move(args));
        if (!read) return std::unexpected(std::move(read.error()));
        out.args = std::move(*read);
        return {};
      }
      case 3: return json::read(value, out.hash);
      case 4: {
        auto i = read_name(value, kPriorityNames);
        if (!i) return std::unexpected(std::move(i.error()));
        out.priority = TaskPriority(*i);
        return {};
      }
      case 5: {
        auto i = read_name(value, kProfileNames);
        if (!i) return std::unexpected(std::move(i.error()));
        out.profile = TaskProfile(*i);
        return {};
      }
      case 6: return json::read(value, out.poisonous);
      case 7: {
        std::optional<json::Usize> limit;
        OSTREL_JSON_TRY(json::read(value, limit));
        // Without a limit, max_concurrency stays unset, which is distinct from a limit of 0.
        if (limit) out.max_concurrency = limit->value;
        return {};
      }
    }
    return {};
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

json::Result<TaskRequest> task_request_from_text(std::string_view text) {
  auto tree = json::from_text<json::Value>(text, json::RepeatedKeys::Refuse);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return task_request_from_tree(std::move(*tree));
}

}  // namespace ostrel::task
