// The transcription actor with scripted fakes behind the task and module actors' handles: the
// models the settings call for, the module requests in their fixed order, the task request it
// builds, and the statuses it writes to the store as its tasks report. Also the queries that pick
// a project's media. Everything runs on one io_context that the test drives; no wait is timed.
#include <gtest/gtest.h>

#include <map>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "process/main/runtime/actors/transcription/transcription_actor.hpp"

namespace ostrel::app::actors::transcription {
namespace {

namespace cmd = store::cmd;
namespace tk = ::ostrel::tasks;
using Model = store::TranscriptionModel;
using Level = ::ostrel::log::Level;
using TaskId = ::ostrel::task::TaskRequestId;

// ---- the store's projects ---------------------------------------------------------------------

struct SegmentRow {
  // Names the scene whose timeline gets the segment and is also written into the segment's clip
  // reference, so a row can only point at a clip of its own scene.
  std::string scene;
  std::string clip;   // the clip the segment shows; a clip absent from the take is a deleted one
  bool audio = true;  // else a video clip segment
};

// Scenes "s1" (seq "a") and "s2" (seq "b"), one take "t" each; clip "c-<m>" shows medium <m>.
store::Project make_project(const std::string& id, const std::vector<std::string>& medias,
                            const std::vector<SegmentRow>& segments) {
  // Each medium gets a clip in both scenes, so a row may show any listed medium from either scene.
  // A clip name outside the list, such as "c-gone", leaves a segment whose reference resolves to
  // nothing. Transcription status is left unset, and tests that need one set it afterwards.
  store::Project p;
  p.id = id;
  for (const auto& [scene_id, seq] : {std::pair{"s1", "a"}, std::pair{"s2", "b"}}) {
    auto& scene = p.scenes[scene_id];
    scene.id = scene_id;
    scene.seq.value = seq;
    auto& take = scene.takes["t"];
    take.id = "t";
    for (const auto& m : medias) {
      auto& clip = take.clips["c-" + m];
      clip.id = "c-" + m;
      clip.media = m;
    }
  }
  for (const auto& m : medias) {
    // Ready and with a file location, so a medium can be scheduled as it is. Tests take the
    // location away to reach the path that skips a medium.
    auto& media = p.medias[m];
    media.id = m;
    media.status = store::MediaStatus::Ready{};
    media.location = "/media/" + m + ".mp4";
  }
  // Counts across both scenes, so a segment is named after its row: the third row becomes "seg2"
  // whichever scene it goes to.
  int n = 0;
  for (const auto& row : segments) {
    auto& segment = p.scenes[row.scene].timeline.segments["seg" + std::to_string(n)];
    // The increment comes here, after the same number has served as the map key, so key and id
    // agree.
    segment.id = "seg" + std::to_string(n++);
    if (row.audio) {
      store::SceneTimelineSegmentKind::AudioClip a;
      a.scene_id = row.scene, a.take_id = "t", a.clip_id = row.clip;
      segment.kind = a;
    } else {
      store::SceneTimelineSegmentKind::VideoClip v;
      v.scene_id = row.scene, v.take_id = "t", v.clip_id = row.clip;
      segment.kind = v;
    }
  }
  return p;
}

// Keeps order and repeats, which the query tests compare. The pointers must still point into a
// living project.
std::vector<std::string> ids(const std::vector<const store::Media*>& medias) {
  std::vector<std::string> out;
  for (const auto* m : medias) out.push_back(m->id);
  return out;
}

// ---- the fakes behind the handles -------------------------------------------------------------

struct FakeTask {
  // What the fake remembers of one task. A filled `run` means the actor is still waiting for the
  // outcome; a filled `updates` means progress can still be published. Emptying either is how the
  // fake ends that side.
  std::shared_ptr<const ::ostrel::task::TaskRequest> request;
  std::optional<async::OneshotSender<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>>> run;
  std::optional<async::BroadcastSender<::ostrel::task::SharedTaskUpdate>> updates;
  bool closed = false;
};

// Runs the real actor against three queues whose receiving ends the fixture serves itself. Tests
// steer the fakes through the plain fields at the bottom, push a request with send() or post(),
// and then read what the fakes recorded. Both helpers run the io_context until nothing is ready,
// so the records can be checked right after they return.
class TranscriptionActorTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The handles are the ordinary types under the ordinary actor names; only the receiving end of
    // the queue belongs to the test.
    task::TaskActorHandle task{RequestSender<task::TaskActorRequest>(task::kActorName, task_queue.sender)};
    module::ModuleActorHandle module{RequestSender<module::ModuleActorRequest>(module::kActorName, module_queue.sender)};
    TranscriptionActorOptions options;
    // Reads `vad_present` at each call rather than once, so a test can make the resource disappear
    // and come back between two requests.
    options.resource_path = [this](std::string_view name) -> std::expected<std::filesystem::path, std::string> {
      if (!vad_present) return std::unexpected("Resource not found: /app/resources/" + std::string(name));
      return std::filesystem::path("/app/resources") / std::string(name);
    };
    handle = spawn_transcription_actor(io.get_executor(), manager, std::move(module), std::move(task), commands.sender,
                                       std::move(options));
    async::spawn_detached(io, serve_tasks());
    async::spawn_detached(io, serve_modules());
    async::spawn_detached(io, note_commands());
  }
  // The order matters: cancelling the token ends the three serving loops, clearing `tasks`
  // destroys the reply senders still held, and the last run lets the waiting coroutines see both
  // and finish while the fixture's members still exist.
  void TearDown() override {
    stop.cancel();
    // The runs still waiting end with the fake's replies going away.
    tasks.clear();
    async::run_ready(io);
  }

  // Plays the task actor. It hands out requests and channels but runs no work: a task stays open
  // until the test calls finish() or the actor cancels it, unless `answer_at_once` is set.
  asio::awaitable<void> serve_tasks() {
    for (;;) {
      auto next = co_await task_queue.receiver.recv(stop);
      // The received value has two layers, and the loop ends when either one is empty; past this
      // check `**next` is a real request.
      if (!next || !*next) co_return;
      auto& r = **next;
      if (auto* c = std::get_if<task::request::CreateRequest>(&r)) {
        auto request = std::make_shared<::ostrel::task::TaskRequest>();
        // Numbers go up in order of creation, so the first three tasks of a test are 41, 42 and
        // 43.
        request->id = next_id++;
        request->kind = c->kind;
        request->args = std::move(c->args);
        request->hash = "hash-" + std::to_string(request->id);
        request->priority = c->priority;
        request->profile = c->profile;
        request->poisonous = c->poisonous;
        request->max_concurrency = c->max_concurrency;
        // Recorded before the reply goes out, so the entry exists by the time the actor subscribes
        // to the task or runs it.
        tasks[request->id].request = request;
        order.push_back(request->id);
        (void)c->reply.send(::ostrel::task::SharedTaskRequest(request));
      } else if (auto* s = std::get_if<task::request::SubscribeUpdates>(&r)) {
        async::Broadcast<::ostrel::task::SharedTaskUpdate> channel(task::kTaskUpdateCapacity);
        // The local channel ends with this branch; the sender stored here is what keeps the
        // broadcast open for the subscriber until the close request drops it.
        tasks[s->id].updates = channel.sender;
        (void)s->reply.send(channel.sender.subscribe());
      } else if (auto* run = std::get_if<task::request::Run>(&r)) {
        auto& t = tasks[run->request->id];
        // Answering here gives the outcome in the same step that takes the run request, with no
        // progress in between. Otherwise the reply is parked and the actor's wait stays open.
        if (answer_at_once) {
          (void)run->reply.send(result_of("at once"));
        } else {
          t.run.emplace(std::move(run->reply));
        }
      } else if (auto* close = std::get_if<task::request::CloseUpdates>(&r)) {
        // Dropping the stored sender closes the channel for whoever follows it. `closed` is kept
        // apart because an empty `updates` could also mean that nobody had subscribed yet.
        tasks[close->id].updates.reset();
        tasks[close->id].closed = true;
        (void)close->reply.send(std::monostate{});
      } else if (auto* cancel = std::get_if<task::request::Cancel>(&r)) {
        // Recorded even when no run is waiting, so `cancelled` shows the cancel requests the actor
        // sent and not just those that took effect.
        cancelled.push_back(cancel->id);
        auto& t = tasks[cancel->id];
        // A waiting run ends with the cancelled error, which is how the actor learns of it.
        // Emptying `run` afterwards makes a later finish() on this task fail its assertion instead
        // of answering twice.
        if (t.run) {
          (void)t.run->send(std::unexpected(::ostrel::task::Error::of(::ostrel::task::TaskError::cancelled())));
          t.run.reset();
        }
        (void)cancel->reply.send(true);
      }
    }
  }

  // Plays the module actor: module 3 is answered with the path "/modules/3", so a test can tell
  // from a path which module ended up in which argument. Requests without a reply are passed over
  // and not recorded.
  asio::awaitable<void> serve_modules() {
    for (;;) {
      auto next = co_await module_queue.receiver.recv(stop);
      if (!next || !*next) co_return;
      if (auto* get = std::get_if<module::RequestModule>(&**next); get && get->reply) {
        const auto module = static_cast<uint32_t>(get->module_id);
        // Noted before the failure check, so a module that is refused still counts as asked for.
        modules.push_back(module);
        if (failing_module && *failing_module == module) {
          (void)get->reply->send(std::unexpected(ActorError{"invalid module checksum"}));
        } else {
          (void)get->reply->send(std::filesystem::path("/modules/" + std::to_string(module)));
        }
      }
    }
  }

  // Turns the actor's store commands into short lines such as "p/a Pending". Commands of other
  // kinds are taken off the queue and ignored, and nothing is applied to the store.
  asio::awaitable<void> note_commands() {
    for (;;) {
      auto next = co_await commands.receiver.recv(stop);
      if (!next || !*next) co_return;
      auto* update = (*next)->kind.get_if<cmd::MediaTranscriptionStatusUpdate>();
      if (!update) continue;
      // A status without a media scope shows as "?", so a wrongly addressed command fails the
      // comparison rather than passing unseen.
      const auto* scope = (*next)->scope ? (*next)->scope->get_if<store::MediaScope>() : nullptr;
      statuses.push_back((scope ? scope->project_id + "/" + scope->media_id : std::string("?")) + " " +
                         text_of(update->status));
      if (update->status && update->status->is<store::TranscriptionStatus::Success>())
        transcripts.push_back(update->status->get_if<store::TranscriptionStatus::Success>()->transcription);
    }
  }

  // Four characters of the number are enough for the fractions used here: 0.25 prints as
  // "0.250000" and is cut to "0.25". A status that matches none of the checks reads as
  // "Cancelled".
  static std::string text_of(const std::optional<store::TranscriptionStatus>& s) {
    if (!s) return "none";
    if (const auto* p = s->get_if<store::TranscriptionStatus::Pending>())
      return p->progress ? "Pending(" + std::to_string(*p->progress).substr(0, 4) + ")" : "Pending";
    if (s->is<store::TranscriptionStatus::Success>()) return "Success";
    if (const auto* f = s->get_if<store::TranscriptionStatus::Failed>()) return "Failed(" + f->error + ")";
    return "Cancelled";
  }

  // A successful outcome with one segment holding one token, so a test can recognise its own
  // result by the word.
  static std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error> result_of(const std::string& word) {
    tk::TranscribeMediaTaskResult result;
    result.transcription.segments.push_back(store::TranscriptionSegment{{store::TranscriptionToken{word, 0.5, 0.9}}});
    return ::ostrel::task::make_task_result(std::move(result));
  }

  // The guard holds the store's write lock until the helper returns, so the actor finds it free
  // when the io_context next runs. The key is read from `project.id` before the assignment moves
  // the project away.
  void add_project(store::Project project) {
    auto guard = manager->store->blocking_write();
    guard->root.projects[project.id] = std::move(project);
  }
  // Replaces both settings each time: leaving out the model clears an explicit one set earlier and
  // goes back to choosing by language.
  void set_languages(std::vector<std::string> languages, std::optional<Model> model = std::nullopt) {
    auto guard = manager->store->blocking_write();
    guard->root.settings.transcription_languages = std::move(languages);
    guard->root.settings.transcription_model = model;
  }
  // Two stages: the first run only delivers the request, the second lets the actor and the fakes
  // work it through. Success here therefore says nothing about how the actor handled it; that
  // shows in the logs and records.
  void send(asio::awaitable<std::expected<void, ActorError>> request) {
    auto out = async::testing::run_to_end(io, std::move(request));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    async::run_ready(io);
  }
  // Puts a raw request on the actor's queue, for those that have no helper function or would
  // normally come from the actor's own tasks.
  void post(TranscriptionActorRequest request) {
    send(handle.requests.send(std::move(request)));
  }
  // Expects a task that exists and carries transcription arguments; the reference stays good while
  // the task is in `tasks`.
  const tk::TranscribeMediaTaskArgs& args_of(TaskId id) {
    return *tasks.at(id).request->args->as_any().get<tk::TranscribeMediaTaskArgs>();
  }
  // Works between the actor's subscription and the close request. Running the io_context after
  // each send lets the actor handle one update before the next is published.
  void publish(TaskId id, float percentage) {
    ASSERT_TRUE(tasks.at(id).updates);
    tk::TranscribeMediaTaskUpdate update{tk::TranscribeMediaTaskUpdate::Progress{percentage}};
    ASSERT_TRUE(tasks.at(id).updates->send(::ostrel::task::make_task_update(std::move(update))));
    async::run_ready(io);
  }
  // Ends a task whose reply is parked. The sender is dropped after use, so one task can be
  // finished once.
  void finish(TaskId id, std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error> outcome) {
    ASSERT_TRUE(tasks.at(id).run) << "task " << id << " is not running";
    (void)tasks.at(id).run->send(std::move(outcome));
    tasks.at(id).run.reset();
    async::run_ready(io);
  }

  // Declared first and so destroyed last among the members.
  asio::io_context io;
  async::CancellationToken stop;
  // Shared with the actor, so settings and projects written by a test are what the actor reads on
  // its next request.
  store::StoreManagerHandle manager = store::store_manager_new();
  async::Channel<store::GenericCommand> commands{10000};
  async::Channel<task::TaskActorRequest> task_queue{task::kRequestCapacity};
  async::Channel<module::ModuleActorRequest> module_queue{module::kRequestCapacity};
  TranscriptionActorHandle handle;
  log::Capture logs;

  bool vad_present = true;
  bool answer_at_once = false;
  // Looked up when a module request is served, so it can be set in the middle of a test.
  std::optional<uint32_t> failing_module;
  TaskId next_id = 41;
  // Entries stay after a task has ended, which lets tests look at its arguments and its `closed`
  // flag later.
  std::map<TaskId, FakeTask> tasks;
  std::vector<TaskId> order;
  std::vector<TaskId> cancelled;
  std::vector<uint32_t> modules;
  std::vector<std::string> statuses;
  std::vector<store::Transcription> transcripts;
};

// ---- the models and the module requests -------------------------------------------------------

TEST(TranscriptionModels, FromTheLanguagesOrTheExplicitModel) {
  // An explicit model wins whatever the languages are, even with none. Otherwise each model is
  // expected once, where its first language stands: "en" gives Parakeet, "da" the large model,
  // "fr" Whisper. Two codes that both lead to Whisper give one entry, and no languages give no
  // models.
  struct Row {
    std::vector<std::string> languages;
    std::optional<Model> model;
    std::vector<Model> expected;
  };
  using M = Model;
  for (const Row& row : std::vector<Row>{
           {{"en", "da", "fr"}, std::nullopt, {M::Parakeet, M::WhisperLargeV3Turbo, M::Whisper}},
           {{"fr", "de", "it", "es"}, std::nullopt, {M::Whisper, M::Parakeet}},
           // Only the exact code "da" selects the large model.
           {{"da-DK", "DA"}, std::nullopt, {M::Whisper}},
           {{}, std::nullopt, {}},
           {{"fr"}, M::Parakeet, {M::Parakeet}},
           {{}, M::WhisperLargeV3Turbo, {M::WhisperLargeV3Turbo}},
       }) {
    EXPECT_EQ(transcription_models(row.languages, row.model), row.expected) << ::testing::PrintToString(row.languages);
  }
}

// Module numbers of the catalogue: 0 tiny, 1 small, 2 and 3 the large model's parts, 4 to 8 the
// Parakeet files (encoder parts, decoder, preprocessor, vocabulary).
TEST_F(TranscriptionActorTest, AsksForTheModulesInTheirFixedOrderAndBuildsTheTaskRequest) {
  // `modules` is the expected order of requests, `processors` the expected order in the task's
  // arguments. Neither follows the order of the languages.
  struct Row {
    std::vector<std::string> languages;
    std::optional<Model> model;
    std::vector<uint32_t> modules;
    std::vector<std::string> processors;
  };
  add_project(make_project("p", {"m"}, {{"s1", "c-m"}}));
  int round = 0;
  // In the first row the languages infer Parakeet first and Whisper last, yet module 1 is asked
  // for first and the Parakeet files after the large model. Module 0 comes last in each row. The
  // second row's "fr" alone would infer Whisper, but the explicit model replaces it. With no
  // languages a task is still created, with no processors.
  for (const Row& row : std::vector<Row>{
           {{"en", "da", "fr"}, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 0}, {"Whisper", "WhisperLargeV3Turbo", "Parakeet"}},
           {{"fr"}, Model::Parakeet, {4, 5, 6, 7, 8, 0}, {"Parakeet"}},
           {{}, std::nullopt, {0}, {}},
       }) {
    SCOPED_TRACE(round);
    set_languages(row.languages, row.model);
    // The fake keeps adding to this list, so it is emptied for each round to compare that round's
    // requests alone.
    modules.clear();
    send(transcribe_medias(handle, "p", {"m"}));
    EXPECT_EQ(modules, row.modules);
    // `order` is not cleared, so its size also proves that each round created exactly one task.
    ASSERT_EQ(order.size(), size_t(round + 1));
    const TaskId id = order.back();
    const auto& request = *tasks.at(id).request;
    EXPECT_EQ(request.kind, "transcribe_media");
    EXPECT_EQ(request.priority, ::ostrel::task::TaskPriority::Normal);
    EXPECT_EQ(request.profile, ::ostrel::task::TaskProfile::CPUBound);
    EXPECT_FALSE(request.poisonous);
    EXPECT_EQ(request.max_concurrency, std::optional<size_t>(1));
    const auto& args = args_of(id);
    EXPECT_EQ(args.project_id, "p");
    EXPECT_EQ(args.media_path.text, "/media/m.mp4");
    EXPECT_EQ(args.languages, row.languages);
    EXPECT_EQ(args.whisper_tiny_model_path.text, "/modules/0");
    std::vector<std::string> kinds;
    using P = tk::TranscribeProcessor;
    // The names are gathered in argument order. A processor of another type would add no name and
    // make the comparison below fail.
    for (const auto& p : args.processors) {
      if (const auto* w = p.get_if<P::Whisper>()) {
        kinds.push_back("Whisper");
        EXPECT_EQ(w->whisper_model_path.text, "/modules/1");
        EXPECT_EQ(w->silero_vad_model_path.text, "/app/resources/silero_vad.onnx");
      } else if (const auto* t = p.get_if<P::WhisperLargeV3Turbo>()) {
        kinds.push_back("WhisperLargeV3Turbo");
        EXPECT_EQ(t->whisper_model_paths, (std::vector<::ostrel::task::TaskPath>{{"/modules/2"}, {"/modules/3"}}));
      } else if (const auto* k = p.get_if<P::Parakeet>()) {
        kinds.push_back("Parakeet");
        EXPECT_EQ(k->parakeet_model_encoder_part_paths,
                  (std::vector<::ostrel::task::TaskPath>{{"/modules/4"}, {"/modules/5"}}));
        EXPECT_EQ(k->parakeet_model_decoder_path.text, "/modules/6");
        EXPECT_EQ(k->parakeet_model_nemo_path.text, "/modules/7");
        EXPECT_EQ(k->parakeet_model_vocab_path.text, "/modules/8");
      }
    }
    EXPECT_EQ(kinds, row.processors);
    // Done, so that the medium can be scheduled again in the next round.
    finish(id, result_of("round"));
    ++round;
  }
  // The log lists the models as inferred from the languages, unlike the module requests, which
  // keep their own order.
  EXPECT_TRUE(logs.contains(Level::Info,
                            "Inferred transcription models: [Parakeet, WhisperLargeV3Turbo, Whisper] for languages: "
                            "[\"en\", \"da\", \"fr\"]"));
  EXPECT_TRUE(logs.contains(Level::Info, "Using explicit transcription model: Parakeet, languages: [\"fr\"]"));
}

// ---- statuses ---------------------------------------------------------------------------------

TEST_F(TranscriptionActorTest, WritesPendingThenProgressThenTheOutcome) {
  add_project(make_project("p", {"a", "b", "c"}, {{"s1", "c-a"}, {"s1", "c-b"}, {"s2", "c-c"}}));
  send(transcribe_medias(handle, "p", {"a", "b", "c"}));
  // Stops the test here if a task is missing, since the next lines index into `order`.
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(statuses, (std::vector<std::string>{"p/a Pending", "p/b Pending", "p/c Pending"}));
  statuses.clear();
  const TaskId a = order[0], b = order[1], c = order[2];

  publish(a, 0.25f);
  publish(a, 0.5f);
  finish(a, result_of("hello"));
  finish(b, std::unexpected(::ostrel::task::Error::msg("Failed to load samples")));
  // The fake answers this cancel by ending c's run with the cancelled error. The actor is expected
  // to store that as Cancelled and not as Failed, although the log line further down has the same
  // form as b's failure.
  send(cancel_transcriptions(handle, "p", {"c"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"p/a Pending(0.25)", "p/a Pending(0.50)", "p/a Success",
                                                "p/b Failed(Failed to load samples)", "p/c Cancelled"}));
  // One transcript from three tasks: the failed and the cancelled one deliver none.
  ASSERT_EQ(transcripts.size(), 1u);
  EXPECT_EQ(transcripts[0].segments.at(0).tokens.at(0).text, "hello");
  EXPECT_TRUE(logs.contains(Level::Info, "Transcription for media 'a' completed"));
  EXPECT_TRUE(logs.contains(Level::Error, "Transcription for media 'b' failed: Failed to load samples"));
  EXPECT_TRUE(logs.contains(Level::Error, "Transcription for media 'c' failed: cancelled"));
  // Each follower ends once its task's channel is closed.
  EXPECT_EQ(logs.count(Level::Error, "Failed to receive transcription task update: Closed"), 3u);
  for (TaskId id : {a, b, c}) EXPECT_TRUE(tasks.at(id).closed);

  // Progress that comes after the final status changes nothing.
  statuses.clear();
  // Posted straight to the actor because the tasks' update channels are closed by now. A late
  // Pending is refused in the same way as late progress, hence two warnings.
  post(request::UpdateTaskStatus{status::Progress{0.75}, a});
  post(request::UpdateTaskStatus{status::Pending{}, b});
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(logs.count(Level::Warn, "is already completed, skipping progress update"), 2u);
  // The tasks here are 41 to 43, so 999 stands for one the actor has no entry for.
  post(request::UpdateTaskStatus{status::Progress{0.75}, 999});
  EXPECT_TRUE(logs.contains(Level::Warn, "Transcription task 999 not found"));
}

TEST_F(TranscriptionActorTest, ATaskThatEndsAtOnceStillShowsPendingFirst) {
  // Set before the request, as the fake reads it when the run arrives. Pending must be written
  // before the outcome can be handled, or the final status would be overwritten by it.
  answer_at_once = true;
  add_project(make_project("p", {"a"}, {{"s1", "c-a"}}));
  send(transcribe_medias(handle, "p", {"a"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"p/a Pending", "p/a Success"}));
}

TEST_F(TranscriptionActorTest, QueuesEachMediumOncePerProject) {
  // "p2" is a duplicate of "p": the same media ids.
  add_project(make_project("p", {"a", "b"}, {{"s1", "c-a"}, {"s2", "c-a"}, {"s1", "c-b"}}));
  add_project(make_project("p2", {"a", "b"}, {{"s1", "c-a"}}));
  // Takes its media from the timelines instead of a list, so "a" comes up twice. It leaves
  // order[0] for "a" and order[1] for "b".
  send(retranscribe_medias(handle, "p"));
  // "a" is used by two segments: scheduled once, the second time it is already queued.
  EXPECT_EQ(order.size(), 2u);
  EXPECT_EQ(logs.count(Level::Warn, "Media a is already queued or being transcribed"), 1u);
  send(transcribe_medias(handle, "p2", {"a", "missing"}));
  // One new task: the same media id in another project is not a duplicate, and the unknown one is
  // skipped with a warning without stopping the request.
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(args_of(order[2]).project_id, "p2");
  EXPECT_TRUE(logs.contains(Level::Warn, "Media missing not found in project for transcription"));
  // A medium whose only entry is final is scheduled again.
  finish(order[1], result_of("b"));
  send(transcribe_medias(handle, "p", {"b", "a"}));
  // "b" gets a second task because its first has finished, while "a" is refused again because
  // order[0] is still open.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(args_of(order[3]).media_path.text, "/media/b.mp4");
  EXPECT_EQ(logs.count(Level::Warn, "Media a is already queued or being transcribed"), 2u);

  // Cancelling project p's "a" never touches p2's "a".
  send(cancel_transcriptions(handle, "p", {"a"}));
  EXPECT_EQ(cancelled, (std::vector<TaskId>{order[0]}));
  EXPECT_TRUE(logs.contains(Level::Info, "Cancelling transcription task " + std::to_string(order[0]) + " for media a"));
  send(cancel_transcriptions(handle, "p", {}));
  // An empty list means no media, not all of them; cancelling everything has its own request.
  EXPECT_EQ(cancelled.size(), 1u);
  // All: the active ones only (p2's "a" and p's second "b"), in list order.
  send(cancel_all_transcriptions(handle));
  // The list adds up over the test. order[0] is not cancelled a second time, and order[1] is
  // absent because it had finished.
  EXPECT_EQ(cancelled, (std::vector<TaskId>{order[0], order[2], order[3]}));
  EXPECT_TRUE(logs.contains(Level::Debug, "All transcription tasks cancelled"));
}

TEST_F(TranscriptionActorTest, RequestsThatStopEarly) {
  add_project(make_project("p", {"a", "b", "c"}, {{"s1", "c-a"}}));
  {
    // The inner scope releases the write lock before the actor has to read the store.
    auto guard = manager->store->blocking_write();
    guard->root.projects["p"].medias["b"].location.reset();
  }
  // A project that does not exist changes nothing.
  send(retranscribe_medias(handle, "nope"));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to get medias to be transcribed: Project nope not found"));
  // A medium without a file is skipped; the missing model stops the request at the next one,
  // after "a" was scheduled.
  send(transcribe_medias(handle, "p", {"a", "b"}));
  vad_present = false;
  send(transcribe_medias(handle, "p", {"b", "c", "a"}));
  // One warning from each of the two requests. The second shows that the location is checked
  // before the resource is looked up, since "b" is reported even though the resource is already
  // gone.
  EXPECT_EQ(logs.count(Level::Warn, "Unable to transcribe media, b has no location"), 2u);
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to handle transcription actor request: Resource not found: "
                                          "/app/resources/silero_vad.onnx"));
  EXPECT_EQ(order.size(), 1u);
  // A module that cannot be had stops the request too.
  vad_present = true;
  // The module that is requested last, so the failure comes when everything before it has been
  // obtained.
  failing_module = 0;
  send(transcribe_medias(handle, "p", {"c"}));
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to handle transcription actor request: invalid module checksum"));
  EXPECT_EQ(order.size(), 1u);
  // Neither "b" nor "c" has a status: a medium that gets no task is not marked Pending.
  EXPECT_EQ(statuses, (std::vector<std::string>{"p/a Pending"}));
}

// Builds its own actor instead of using the fixture, because the task handle has to be an empty
// one here.
TEST(TranscriptionActorWithoutTaskActor, FailsWithTheTaskActorsError) {
  asio::io_context io;
  log::Capture logs;
  auto manager = store::store_manager_new();
  {
    auto guard = manager->store->blocking_write();
    guard->root.projects["p"] = make_project("p", {"a"}, {{"s1", "c-a"}});
  }
  async::Channel<store::GenericCommand> commands{16};
  async::Channel<module::ModuleActorRequest> modules{16};
  TranscriptionActorOptions options;
  options.resource_path = [](std::string_view) -> std::expected<std::filesystem::path, std::string> {
    return std::filesystem::path("/vad.onnx");
  };
  auto handle = spawn_transcription_actor(
      io.get_executor(), manager,
      module::ModuleActorHandle{RequestSender<module::ModuleActorRequest>(module::kActorName, modules.sender)},
      task::TaskActorHandle{}, commands.sender, std::move(options));
  // Answers a single module request, which is enough with the default settings. Without it the
  // actor would wait for the module and never reach the empty task handle.
  auto answer = [&]() -> asio::awaitable<void> {
    auto r = co_await modules.receiver.recv();
    (void)std::get<module::RequestModule>(*r).reply->send(std::filesystem::path("/tiny"));
  };
  async::testing::start(io, answer());
  // The request itself is delivered successfully; the failure comes up while it is handled and is
  // found in the log.
  ASSERT_TRUE(async::testing::run_to_end(io, transcribe_medias(handle, "p", {"a"})));
  async::run_ready(io);
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to handle transcription actor request: Task actor is not available"));
  // Not even Pending was written, so the medium is not left showing a transcription that will not
  // run.
  EXPECT_FALSE(commands.receiver.try_recv());
}

// ---- the project media queries ----------------------------------------------------------------

TEST(ProjectMediaQueries, PickTheMediaTheTimelinesUse) {
  // s2 comes after s1 by its position; "v" is used by a video segment only; "gone" is a clip
  // that was deleted.
  store::Project p = make_project("p", {"a", "b", "v", "f", "x"},
                                  {{"s2", "c-b"}, {"s1", "c-a"}, {"s1", "c-gone"}, {"s2", "c-v", false},
                                   {"s2", "c-f"}, {"s2", "c-x"}, {"s1", "c-a"}});
  p.medias["v"].cursor_tracking_location = "/media/v.cursor";
  p.medias["a"].cursor_tracking_location = "/media/a.cursor";
  // One medium for each of three statuses; "a" and "v" have none. The first query ignores the
  // status, and the second filters by it.
  p.medias["f"].transcription_status = store::TranscriptionStatus::Failed{"boom"};
  p.medias["x"].transcription_status = store::TranscriptionStatus::Cancelled{};
  p.medias["b"].transcription_status = store::TranscriptionStatus::Success{};
  log::Capture logs;
  // Five entries from seven segments: "v" has no audio segment, and "c-gone" is skipped with a
  // warning. The repeated "a" stays twice, as removing repeats is left to the scheduling.
  auto all = ids(project_medias_for_transcription(p));
  // Within a scene the segments come in the map's order; compare scene by scene.
  ASSERT_EQ(all.size(), 5u);
  // The rows list an s2 segment first, so finding s1's two entries in front shows that the scenes
  // are ordered by their position.
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2), (std::vector<std::string>{"a", "a"}));
  std::vector<std::string> second(all.begin() + 2, all.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<std::string>{"b", "f", "x"}));
  EXPECT_EQ(logs.count(Level::Warn, "Clip c-gone not found in project for transcription"), 1u);

  auto pending = ids(project_pending_medias_for_transcription(p));
  std::sort(pending.begin(), pending.end());
  // No status and Failed count as still to do; Success and Cancelled do not, so a cancelled medium
  // is not picked up again by this query.
  EXPECT_EQ(pending, (std::vector<std::string>{"a", "a", "f"}));

  const auto cursors = project_media_cursor_paths(p);
  // Keyed by media id, so the two segments of "a" give one entry. Video segments count here, which
  // brings in "v", and media without a cursor file are left out.
  EXPECT_EQ(cursors, (std::map<std::string, std::filesystem::path>{{"a", "/media/a.cursor"}, {"v", "/media/v.cursor"}}));

  // A project without scenes gives empty results rather than an error.
  store::Project empty;
  EXPECT_TRUE(project_medias_for_transcription(empty).empty());
  EXPECT_TRUE(project_media_cursor_paths(empty).empty());
}

}  // namespace
}  // namespace ostrel::app::actors::transcription
