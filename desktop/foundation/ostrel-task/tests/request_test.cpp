// Requests and payloads: the JSON form and its member order, hash stability against b3sum,
// reading back, the registries' refusals, task errors, tags and the display text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ostrel/blake3/blake3.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/manager.hpp"
#include "ostrel/task/task_error_text.hpp"
#include "ostrel/task/worker_protocol.hpp"
#include "support.hpp"

namespace {

using namespace ostrel::task;
using namespace ostrel::tasks;
namespace json = ostrel::json;

// Checks the text forms that requests, payloads, errors and worker messages take, by writing
// values out, comparing whole strings and reading them back. Payloads are read from a JSON tree by
// the name in their type member, through registries that registration.cpp fills before the tests
// run. The main hashes are checked against fixed digests and against this helper, which runs the
// configured b3sum program on a temporary file. With no program configured it uses the library's
// own digest, and the fixed values are then the independent check. It returns an empty string when
// the file cannot be made or written.
std::string b3sum_text(const std::string& bytes) {
  if (std::string(OSTREL_B3SUM).empty()) return ostrel::blake3::hex_digest(bytes);
  // mkstemp fills in the six X's in place, so this has to be a writable array and not a pointer to
  // a literal.
  char path[] = "/tmp/ostrel-task-b3-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return {};
  close(fd);
  std::string out;
  if (FILE* pipe = popen((std::string(OSTREL_B3SUM) + " --no-names " + path).c_str(), "r")) {
    char buf[128];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
  }
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A sample request shared by the tests. max_width and max_height stay unset and therefore appear
// as null in the text. The hash is computed after kind and arguments are in place, since it
// depends on both.
TaskRequest thumbnail_request() {
  TaskRequest r;
  r.id = 7;
  r.kind = "compute_thumbnail";
  ComputeThumbnailTaskArgs args;
  args.project_id = "p1";
  args.path = {"/m/a.mp4"};
  args.time = 1.5;
  args.rotation = 90;
  args.mirror = true;
  r.args = make_task_args(args);
  r.hash = *task_request_hash(r.kind, *r.args);
  r.priority = TaskPriority::Low;
  r.profile = TaskProfile::CPUBound;
  r.max_concurrency = 1;
  return r;
}

TEST(TaskRequestJson, MembersAreWrittenInNameOrder) {
  const TaskRequest request = thumbnail_request();
  // Name order holds at both levels: args comes first among the members, and inside it type is
  // sorted in with the fields and ends up last.
  EXPECT_EQ(*task_request_to_text(request),
            "{\"args\":{\"max_height\":null,\"max_width\":null,\"mirror\":true,\"path\":\"/m/a.mp4\","
            "\"project_id\":\"p1\",\"rotation\":90,\"time\":1.5,\"type\":\"ComputeThumbnailTaskArgs\"},"
            "\"hash\":\"" + request.hash + "\",\"id\":7,\"kind\":\"compute_thumbnail\",\"max_concurrency\":1,"
            "\"poisonous\":false,\"priority\":\"Low\",\"profile\":\"CPUBound\"}");
}

TEST(TaskRequestJson, HashIsStableAndMatchesB3sumOfThePreimage) {
  FetchMediaMetadataTaskArgs args{"p1", {"/m/a.mp4"}, 2.5};
  auto boxed = make_task_args(args);
  // The digest covers the arguments' own form in declaration order, without "type".
  const std::string preimage = "{\"project_id\":\"p1\",\"path\":\"/m/a.mp4\",\"time\":2.5}";
  const std::string digest = *boxed->hash();
  EXPECT_EQ(digest, b3sum_text(preimage));
  // Pins the digest itself: a change to the names, the order or the number form of the argument
  // fields shows here.
  EXPECT_EQ(digest, "bfce4ef10ac880cb6a30c3c704ac481af2d5b11fe723d151b72194172936ea31");
  // Hashing goes in two steps: first the arguments' digest as hex text, then the kind, a colon and
  // that digest. The second input here is fetch_media_metadata: followed by the 64 hex digits
  // checked above.
  const std::string hash = *task_request_hash("fetch_media_metadata", *boxed);
  EXPECT_EQ(hash, b3sum_text("fetch_media_metadata:" + digest));
  EXPECT_EQ(hash, "1f94d8d2d77b22665759e7559945d81eec511fd4570ee03e763dd01a46e94ab6");

  // Arguments without fields hash the two bytes {}.
  auto fonts = make_task_args(ListFontsTaskArgs{});
  EXPECT_EQ(*fonts->hash(), b3sum_text("{}"));
  EXPECT_EQ(*task_request_hash("list_fonts", *fonts),
            "e46d7ca1715e29b3479422656626c463db8ac64494dc2455a9a8ff7520772bf7");

  // Equal arguments under another kind give another hash; equal arguments read back from text
  // with their keys in another order hash alike.
  EXPECT_NE(*task_request_hash("compute_thumbnail", *boxed), hash);
  // The keys come in the order time, type, path, project_id. Reading fills the struct, and hashing
  // writes it again in declaration order, so the order in the text has no effect.
  auto reread = read_task_args(*json::from_text<json::Value>(
      "{\"time\":2.5,\"type\":\"FetchMediaMetadataTaskArgs\",\"path\":\"/m/a.mp4\",\"project_id\":\"p1\"}"));
  ASSERT_TRUE(reread) << reread.error().text();
  EXPECT_EQ(*task_request_hash("fetch_media_metadata", **reread), hash);
}

TEST(TaskRequestJson, ARequestReadsBackWithEveryField) {
  const TaskRequest request = thumbnail_request();
  auto back = task_request_from_text(*task_request_to_text(request));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->id, 7u);
  EXPECT_EQ(back->kind, "compute_thumbnail");
  EXPECT_EQ(back->hash, request.hash);
  EXPECT_EQ(back->priority, TaskPriority::Low);
  EXPECT_EQ(back->profile, TaskProfile::CPUBound);
  EXPECT_FALSE(back->poisonous);
  EXPECT_EQ(back->max_concurrency, std::optional<size_t>(1));
  // The pointer is null if the payload read back is of another type, so it is checked before the
  // fields are compared.
  const auto* args = back->args->as_any().get<ComputeThumbnailTaskArgs>();
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(*args, *request.args->as_any().get<ComputeThumbnailTaskArgs>());
}

TEST(TaskRequestJson, MaxConcurrencyNullAndAbsentBothReadAsNoLimit) {
  TaskRequest request;
  request.id = 1;
  request.kind = "list_fonts";
  request.args = make_task_args(ListFontsTaskArgs{});
  // A made-up hash is enough here, because reading does not compare it with the arguments.
  request.hash = "h";
  const std::string text = *task_request_to_text(request);
  EXPECT_NE(text.find("\"max_concurrency\":null"), std::string::npos);
  EXPECT_FALSE(task_request_from_text(text)->max_concurrency.has_value());
  auto without = task_request_from_text(
      "{\"args\":{\"type\":\"ListFontsTaskArgs\"},\"hash\":\"h\",\"id\":1,\"kind\":\"list_fonts\","
      "\"poisonous\":false,\"priority\":\"Normal\",\"profile\":\"CPUBound\"}");
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_FALSE(without->max_concurrency.has_value());
}

TEST(TaskRequestJson, ReadingRefusesBadRequests) {
  const std::string args = "\"args\":{\"type\":\"ListFontsTaskArgs\"}";
  // The members that most cases share. Each case leaves out or spoils one thing, so its error has
  // a single cause.
  const std::string rest = "\"id\":1,\"kind\":\"list_fonts\",\"poisonous\":false,\"priority\":\"Normal\","
                           "\"profile\":\"CPUBound\"";
  // Only the start of the message is compared, because an unknown variant is followed by the list
  // of known names, which changes as kinds are added.
  struct Case {
    std::string text;
    std::string error_start;
  } cases[] = {
      {"{" + args + "," + rest + "}", "missing field `hash`"},
      {"{\"hash\":\"h\"," + rest + "}", "missing field `args`"},
      {"{\"args\":{\"type\":\"NopeTaskArgs\"},\"hash\":\"h\"," + rest + "}",
       "unknown variant `NopeTaskArgs`, expected one of "},
      {"{\"args\":{\"type\":\"DuplicatedTaskArgs\"},\"hash\":\"h\"," + rest + "}",
       "non-unique tag of TaskArgs: \"DuplicatedTaskArgs\""},
      {"{\"args\":{},\"hash\":\"h\"," + rest + "}", "missing field `type`"},
      {"{" + args + ",\"hash\":\"h\",\"id\":1,\"kind\":\"list_fonts\",\"poisonous\":false,"
                    "\"priority\":\"Urgent\",\"profile\":\"CPUBound\"}",
       "unknown variant `Urgent`"},
  };
  // DuplicatedTaskArgs is registered twice by registration.cpp, both times with the same reader;
  // the name is refused on reading all the same.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = task_request_from_text(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message.substr(0, c.error_start.size()), c.error_start) << read.error().message;
  }
}

TEST(TaskPayloads, TaggedFormsOfTheFamilies) {
  // An enumeration update whose variant carries a bare number.
  auto progress = read_task_update(*json::from_text<json::Value>("{\"type\":\"RecoverMediaTaskUpdate\",\"Progress\":0.5}"));
  ASSERT_TRUE(progress) << progress.error().text();
  EXPECT_EQ(progress->get()->as_any().get<RecoverMediaTaskUpdate>()->progress, 0.5f);
  EXPECT_EQ(json::print(*task_update_to_tree(**progress)), "{\"Progress\":0.5,\"type\":\"RecoverMediaTaskUpdate\"}");
  // The variant takes the bare number only; the same value wrapped in an object with a named
  // member is refused.
  EXPECT_FALSE(read_task_update(
      *json::from_text<json::Value>("{\"type\":\"RecoverMediaTaskUpdate\",\"Progress\":{\"percentage\":0.5}}")));
  // Update types without variants can never be read.
  auto none = read_task_update(*json::from_text<json::Value>("{\"type\":\"ListFontsTaskUpdate\",\"X\":null}"));
  // The type name itself is known, so the refusal is about the variant X and not about the type.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "unknown variant `X`, there are no variants");
  // VoidTaskUpdate is the object with "type" alone.
  EXPECT_EQ(json::print(*task_update_to_tree(*make_task_update(VoidTaskUpdate{}))), "{\"type\":\"VoidTaskUpdate\"}");
  // A nested record may come as an array of its fields; the result of read_disk_stats is "DiskStats".
  auto stats = read_task_result(*json::from_text<json::Value>(
      "{\"type\":\"DiskStats\",\"entries\":[[\"/\",100,40]]}"));
  // The array's values go to the fields by position, so the third one, 40, lands in free_bytes.
  // The entry after this one has only two values and is refused.
  ASSERT_TRUE(stats) << stats.error().text();
  EXPECT_EQ(stats->get()->as_any().get<DiskStats>()->entries.at(0).free_bytes, 40u);
  auto short_entry = read_task_result(*json::from_text<json::Value>("{\"type\":\"DiskStats\",\"entries\":[[\"/\",100]]}"));
  ASSERT_FALSE(short_entry);
  EXPECT_EQ(short_entry.error().message, "invalid length 2, expected struct DiskStatsEntry with 3 elements");
  // Unknown members are skipped.
  EXPECT_TRUE(read_task_args(*json::from_text<json::Value>("{\"type\":\"ListFontsTaskArgs\",\"x\":1}")));
  // Registered names are sorted.
  const auto& names = task_update_registry().names;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "VoidTaskUpdate"), names.end());
}

TEST(TaskPayloads, APathThatIsNotUtf8CannotBeHashed) {
  // The byte ff occurs nowhere in UTF-8. Arguments can still be boxed with it; the error comes
  // when the hash needs their text form.
  auto args = make_task_args(RecoverMediaTaskArgs{"p", {std::string("/m/\xff.mp4")}});
  auto hash = task_request_hash("recover_media", *args);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().message, "path contains invalid UTF-8 characters");
}

TEST(TaskErrors, FormsAndTexts) {
  struct Case {
    TaskError error;
    std::string display;
    std::string json;
  } cases[] = {
      {TaskError::cancelled(), "cancelled", "\"Cancelled\""},
      {TaskError::busy(), "busy", "\"Busy\""},
      {TaskError::crashed(), "crashed", "\"Crashed\""},
      {TaskError::other(""), "other ", "{\"Other\":\"\"}"},
      {TaskError::other("disk full"), "other disk full", "{\"Other\":\"disk full\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(json::print(task_error_to_tree(c.error)), c.json);
    EXPECT_EQ(*task_error_from_tree(*json::from_text<json::Value>(c.json)), c.error);
  }
  // A variant without a payload may also come as an object whose value is null.
  EXPECT_EQ(*task_error_from_tree(*json::from_text<json::Value>("{\"Cancelled\":null}")), TaskError::cancelled());
  // In turn: neither a string nor an object, a payload of the wrong type, no variant, two variants
  // at once, and a name that is no variant.
  for (const char* bad : {"42", "{\"Other\":5}", "{}", "{\"Busy\":null,\"Crashed\":null}", "\"Sleepy\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(task_error_from_tree(*json::from_text<json::Value>(bad)));
  }
}

TEST(TaskErrors, DebugTexts) {
  const std::pair<TaskError, std::string_view> rows[] = {
      {TaskError::cancelled(), "Cancelled"},
      {TaskError::busy(), "Busy"},
      {TaskError::crashed(), "Crashed"},
      {TaskError::other(""), R"(Other(""))"},
      {TaskError::other("disk full"), R"(Other("disk full"))"},
      {TaskError::other("say \"no\"\\ \n\t\x01 é"), R"(Other("say \"no\"\\ \n\t\u{1} é"))"},
      {TaskError::other(std::string("a\0b\r\x7f", 5)), R"(Other("a\0b\r\u{7f}"))"},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(task_error_debug_text(error), text);
}

TEST(TaskTagsMatch, FiltersByEveryPair) {
  const TaskTags a = task_tags_from_pairs({{"compute_thumbnail", "true"}, {"project", "A"}});
  const TaskTags b = task_tags_from_pairs({{"compute_thumbnail", "true"}, {"project", "B"}});
  const TaskTags none = task_tags_from_pairs({{"list_fonts", "true"}});
  const TaskTags filter = {{"project", "A"}};
  // Each pair of the filter must be present with the same value; further tags do not matter. Here
  // a has project=A, b has project=B, and the third set has no project at all.
  EXPECT_TRUE(task_tags_match(a, filter));
  EXPECT_FALSE(task_tags_match(b, filter));
  EXPECT_FALSE(task_tags_match(none, filter));
  // With no pair that could fail, an empty filter matches; empty tags under a filter with a pair
  // do not.
  EXPECT_TRUE(task_tags_match(none, {}));
  EXPECT_FALSE(task_tags_match({}, filter));
  // With a repeated key the later pair wins: k is 2, not 1.
  EXPECT_EQ(task_tags_from_pairs({{"k", "1"}, {"k", "2"}}).at("k"), "2");
}

TEST(TaskRequestDisplay, ShowsEveryField) {
  TaskRequest r;
  r.id = 7;
  r.kind = "list_fonts";
  r.args = make_task_args(ListFontsTaskArgs{});
  r.hash = *task_request_hash(r.kind, *r.args);
  r.priority = TaskPriority::Normal;
  // The profile is not set above, so CPUBound is the default of a new request.
  EXPECT_EQ(task_request_display(r), "[kind=list_fonts, id=7, priority=Normal, profile=CPUBound, hash=" + r.hash + "]");
}

}  // namespace

namespace {

using namespace ostrel::task;
using namespace ostrel::tasks;
namespace json = ostrel::json;

TEST(TaskWorkerMessages, FormsOfTheWorkerProtocol) {
  // A message is an object with one member named after its kind. CancelTask carries the bare id,
  // while the service messages below carry an object.
  EXPECT_EQ(json::print(*task_worker_main_message_to_tree(CancelTaskMessage{5})), "{\"CancelTask\":5}");
  auto cancel = task_worker_main_message_from_tree(*json::from_text<json::Value>("{\"CancelTask\":5}"));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<CancelTaskMessage>(*cancel).id, 5u);

  // A failed outcome is written under Err, a finished one under Ok, where the payload keeps its
  // type member so that the reader can pick the result type.
  const TaskWorkerServiceMessage failed = TaskResultMessage{3, std::unexpected(TaskError::cancelled())};
  EXPECT_EQ(json::print(*task_worker_service_message_to_tree(failed)),
            "{\"TaskResult\":{\"request_id\":3,\"result\":{\"Err\":\"Cancelled\"}}}");
  const TaskWorkerServiceMessage ok = TaskResultMessage{4, make_task_result(ListFontsTaskResult{{"Sans"}})};
  const std::string ok_text = json::print(*task_worker_service_message_to_tree(ok));
  EXPECT_EQ(ok_text, "{\"TaskResult\":{\"request_id\":4,\"result\":{\"Ok\":{\"fonts\":[\"Sans\"],\"type\":\"ListFontsTaskResult\"}}}}");
  auto back = task_worker_service_message_from_tree(*json::from_text<json::Value>(ok_text));
  ASSERT_TRUE(back) << back.error().text();
  const auto& result = std::get<TaskResultMessage>(*back);
  EXPECT_EQ(result.request_id, 4u);
  // Turns the general payload into the result type of the given kind, so its fields can be
  // compared directly.
  EXPECT_EQ((*task_result_into<ListFontsTask>(*result.result))->fonts, std::vector<std::string>{"Sans"});

  const TaskWorkerServiceMessage update = TaskUpdateMessage{4, make_task_update(RecoverMediaTaskUpdate{0.5f})};
  EXPECT_EQ(json::print(*task_worker_service_message_to_tree(update)),
            "{\"TaskUpdate\":{\"request_id\":4,\"update\":{\"Progress\":0.5,\"type\":\"RecoverMediaTaskUpdate\"}}}");
  // request_id is missing and the result is neither Ok nor Err, so the message is refused.
  EXPECT_FALSE(task_worker_service_message_from_tree(*json::from_text<json::Value>("{\"TaskResult\":{\"result\":{}}}")));
}

}  // namespace
