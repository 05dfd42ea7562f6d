// Throughput of the JSON engine against nlohmann-json and simdjson on one synthetic document of
// about 5 MB: nested records (5 to 20 keys each, in no particular key order, as typed writers
// produce them), arrays, strings with escapes and non-ASCII text, integers and floats.
//
// After the runs a summary prints MB/s (10^6 bytes per second) and the two target ratios:
// our text -> tree within 3x of the simdjson DOM parse, and at least 3x faster than nlohmann.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <string>
#include <vector>

#include "ostrel/json/content.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"
#include "reference_parsers.hpp"
#include "report.hpp"
#include "rng.hpp"

namespace json = ostrel::json;

namespace {

// Lower limit, not an exact size: generation stops with the first record that brings the running
// total to this value or above, so the text can run over by most of one record.
constexpr size_t kTargetSize = 5 * 1000 * 1000;

using Rng = bench::Rng;  // the document is the same on every machine and every run

// DocumentBuilder::record draws up to 20 different entries per object, so this table must keep at
// least 20 names, and they must differ from each other or an object could hold the same key twice.
const char* const kKeys[] = {
    "id",           "name",          "kind",          "created_at",   "updated_at",     "start_offset",
    "duration",     "media_track",   "x_ratio",       "y_ratio",      "width_ratio",    "height_ratio",
    "clips",        "scenes",        "takes",         "sources",      "title",          "description",
    "enabled",      "closeable",     "progress",      "session_id",   "project_id",     "path",
    "layout_kind",  "corner_shape",  "main_fit",      "background",   "captions",       "cursor_style",
    "speed",        "volume",        "muted",         "fps",          "width",          "height",
    "transaction",  "interaction",   "items",         "label",        "primary",        "secondary",
};

const char* const kWords[] = {"recording", "scene", "clip", "camera", "screen", "microphone", "export",
                              "timeline", "caption", "layout", "wallpaper", "gradient", "take", "cursor"};
// Fragments that leave the plain ASCII path: characters JSON requires to be escaped, including a
// bare control character, and UTF-8 sequences of two, three and four bytes.
const char* const kSpecial[] = {"\n", "\t", "\"", "\\", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xac",
                                "\xe6\x97\xa5\xe6\x9c\xac", "\x01"};

class DocumentBuilder {
 public:
  explicit DocumentBuilder(uint64_t seed) : rng_(seed) {}

  // Builds one object with 5 to 20 distinct keys. Its values come from value(), which may call
  // back here one level deeper; the growing depth is what ends the recursion.
  json::Content record(int depth) {
    json::ContentMap map;
    const uint32_t n = 5 + rng_.below(16);
    std::vector<uint32_t> order(std::size(kKeys));
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Partial Fisher-Yates shuffle: step i swaps in a random index from the part not yet chosen,
    // so after n steps the first n slots hold distinct indexes in random order. With 42 keys and i
    // = 2, the pick falls in slots 2 to 41.
    for (uint32_t i = 0; i < n; ++i) std::swap(order[i], order[i + rng_.below(uint32_t(order.size()) - i)]);
    for (uint32_t i = 0; i < n; ++i) map.emplace_back(kKeys[order[i]], value(depth + 1));
    return json::Content(std::move(map));
  }

 private:
  json::Content value(int depth) {
    // Percent chance of a container by depth: records thin out so the document nests about
    // ten levels at most.
    static constexpr uint32_t kContainer[] = {40, 25, 15, 10, 6, 4, 3, 2, 1};
    // Depths beyond the table get 0 percent, and no unsigned draw is below 0, so value() returns a
    // scalar there and the recursion is bounded. A top-level record passes depth 1 for its values,
    // which gives them a 25 percent chance.
    const uint32_t container = size_t(depth) < std::size(kContainer) ? kContainer[depth] : 0;
    if (rng_.below(100) < container) {
      if (rng_.chance(55)) return record(depth);
      json::ContentSeq seq;
      const uint32_t n = rng_.below(9);
      // Decided once per array, so the elements are either all records or all scalars, though the
      // scalars can differ in type. The count can be 0, which puts empty arrays in the document
      // too.
      const bool records = rng_.chance(50);
      for (uint32_t i = 0; i < n; ++i) seq.push_back(records ? record(depth + 1) : scalar());
      return json::Content(std::move(seq));
    }
    return scalar();
  }

  json::Content scalar() {
    switch (rng_.below(10)) {
      case 0: return json::Content(nullptr);
      case 1: return json::Content(rng_.chance(50));
      case 2: return json::Content(uint64_t(rng_.below(100)));
      // The random shift spreads the values over many magnitudes, from full width down to a single
      // digit. It stays at 63 or less because shifting a 64-bit value by 64 is undefined.
      case 3: return json::Content(uint64_t(rng_.next() >> rng_.below(64)));
      // Gives -1 down to -1000000, so this case never overlaps the unsigned ones at zero.
      case 4: return json::Content(-1 - int64_t(rng_.below(1000000)));
      case 5: return json::Content(rng_.unit() * 3600.0);               // a duration in seconds
      // Widening exposes the float's rounding error, so the shortest exact text is long: 0.1f
      // becomes 0.10000000149011612.
      case 6: return json::Content(double(float(rng_.unit())));         // a widened 32-bit ratio
      case 7: return json::Content(double(rng_.below(100000)) / 100.0);  // few digits
      default: return json::Content(text());
    }
  }

  std::string text() {
    std::string s;
    const uint32_t words = 1 + rng_.below(6);
    for (uint32_t i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += kWords[rng_.below(std::size(kWords))];
      if (rng_.chance(10)) s += kSpecial[rng_.below(std::size(kSpecial))];
    }
    if (rng_.chance(20)) s += "-" + std::to_string(rng_.next() % 100000);
    return s;
  }

  Rng rng_;
};

// Recursive walk that emits members in stored order, which keeps the shuffled keys unsorted in the
// text. Each key must be written directly before its value, and each begin call needs its matching
// end after the children.
void write_content(const json::Content& c, json::TextWriter& w) {
  switch (c.kind()) {
    case json::Kind::Null: w.null(); break;
    case json::Kind::Bool: w.boolean(c.as_bool()); break;
    case json::Kind::U64: w.u64(c.as_u64()); break;
    case json::Kind::I64: w.i64(c.as_i64()); break;
    case json::Kind::F64: w.f64(c.as_f64()); break;
    case json::Kind::String: w.string(c.as_string()); break;
    case json::Kind::Array:
      w.begin_array();
      for (const auto& e : c.as_seq()) write_content(e, w);
      w.end_array();
      break;
    case json::Kind::Object:
      w.begin_object();
      for (const auto& [k, v] : c.as_map()) {
        w.key(k);
        write_content(v, w);
      }
      w.end_object();
      break;
  }
}

// One document in the form each library needs, shared by the benchmarks, the check and the
// summary.
struct Fixture {
  std::string text;  // keys in document (unsorted) order
  // Converted from the generated content rather than parsed from the text, so comparing it with a
  // parse result is a real test of the parser.
  json::Value tree;
  nlohmann::json ref;
  // A separate copy, because simdjson may read past the end of its input and needs the spare bytes
  // this type allocates.
  simdjson::padded_string padded;
  size_t items = 0;
  int depth = 0;
};

// Counts container levels: a scalar is 0, an empty array is 1, and {"a":[1]} is 2. For the whole
// document, the root object and its items array add two levels above the records.
int depth_of(const json::Content& c) {
  int d = 0;
  if (c.kind() == json::Kind::Array) {
    for (const auto& e : c.as_seq()) d = std::max(d, depth_of(e));
    return d + 1;
  }
  if (c.kind() == json::Kind::Object) {
    for (const auto& [k, v] : c.as_map()) d = std::max(d, depth_of(v));
    return d + 1;
  }
  return 0;
}

// The static local is built on the first call and reused afterwards, so every caller sees the same
// document.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    DocumentBuilder b(0x05742e1);
    json::ContentSeq items;
    size_t size = 0;
    while (size < kTargetSize) {
      json::Content item = b.record(0);
      std::string one;
      json::TextWriter w(one);
      write_content(item, w);
      // The record is serialised only to measure it; the extra byte stands for the comma between
      // array elements. This has to happen before the item is moved away below.
      size += one.size() + 1;
      items.push_back(std::move(item));
    }
    json::ContentMap root;
    root.emplace_back("version", json::Content(uint64_t(3)));
    root.emplace_back("items", json::Content(std::move(items)));
    json::Content doc(std::move(root));
    json::TextWriter w(f.text);
    write_content(doc, w);
    // Index 1 relies on "items" being the second member added to the root.
    f.items = doc.as_map()[1].second.as_seq().size();
    f.depth = depth_of(doc);
    f.tree = json::to_value(json::Content(doc));
    // This and the padded copy are made from the finished text, so the writer must have run first.
    // A parse failure here throws instead of returning an error.
    f.ref = nlohmann::json::parse(f.text);
    f.padded = simdjson::padded_string(f.text);
    return f;
  }();
  return f;
}

// Checks once that all three libraries read the document and agree with the tree we built.
bool check_fixture() {
  Fixture& f = fixture();
  auto parsed = json::parse(f.text);
  if (!parsed) {
    std::fprintf(stderr, "ostrel::json::parse failed: %s\n", parsed.error().text().c_str());
    return false;
  }
  if (!(*parsed == f.tree)) {
    std::fprintf(stderr, "ostrel::json::parse gave a different tree\n");
    return false;
  }
  // nlohmann objects compare by key, not by position, so the printed tree may order its members
  // differently from the original text.
  if (nlohmann::json::parse(json::print(f.tree)) != f.ref) {
    std::fprintf(stderr, "nlohmann reads the printed tree differently\n");
    return false;
  }
  // The parser owns the memory that the element points into, so it must outlive it.
  simdjson::dom::parser parser;
  simdjson::dom::element el;
  if (auto err = parser.parse(f.padded).get(el)) {
    std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(err));
    return false;
  }
  return true;
}

void BM_OursTextToTree(benchmark::State& state) {
  // Fetched before the loop so that building the document is not timed.
  const std::string& text = fixture().text;
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so freeing the tree counts towards the
    // measured time.
    auto v = json::parse(text);
    if (!v) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(v.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_OursTreeToText(benchmark::State& state) {
  const json::Value& tree = fixture().tree;
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each pass, so growing the buffer is part of the cost. Throughput is based on
    // the size of this output, not of the fixture text.
    std::string out;
    json::print(tree, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_OursTextToContent(benchmark::State& state) {
  const std::string& text = fixture().text;
  for (auto _ : state) {
    auto c = json::parse_content(text);
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  ostrel::bench::nlohmann_parse_loop(state, fixture().text);
}

void BM_NlohmannDump(benchmark::State& state) {
  ostrel::bench::nlohmann_dump_loop(state, fixture().ref);
}

void BM_SimdjsonDomParse(benchmark::State& state) {
  ostrel::bench::simdjson_parse_loop(state, fixture().padded);
}

// print_summary looks these functions up by name as strings, so a rename here must be repeated
// there.
BENCHMARK(BM_OursTextToTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTreeToText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTextToContent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

// The document, the best run of each benchmark and the time ratios to the other libraries.
void print_summary(const ostrel::bench::BestRunsReporter& reporter) {
  const Fixture& f = fixture();
  std::printf("\nDocument: %zu bytes, %zu top-level records, nesting depth %d\n", f.text.size(), f.items, f.depth);
  std::printf("%-24s %12s %10s\n", "benchmark", "ms/iter", "MB/s");
  for (const auto& [name, e] : reporter.best())
    std::printf("%-24s %12.3f %10.1f\n", name.c_str(), e.seconds * 1e3, e.mbps);
  // A ratio is printed only when both times are positive, which also avoids dividing by zero. The
  // first ratio is better when low, the second when high: with ours at 30 ms, simdjson at 12 ms
  // and nlohmann at 120 ms, they print 2.50x and 4.00x.
  const double ours = reporter.seconds_of("BM_OursTextToTree");
  const double simd = reporter.seconds_of("BM_SimdjsonDomParse");
  const double nl = reporter.seconds_of("BM_NlohmannParse");
  if (ours > 0 && simd > 0)
    std::printf("text->tree time, ours / simdjson DOM: %.2fx (target <= 3.00)\n", ours / simd);
  if (ours > 0 && nl > 0)
    std::printf("text->tree time, nlohmann / ours:     %.2fx (target >= 3.00)\n", nl / ours);
  const double print = reporter.seconds_of("BM_OursTreeToText");
  const double dump = reporter.seconds_of("BM_NlohmannDump");
  if (print > 0 && dump > 0) std::printf("tree->text time, nlohmann / ours:     %.2fx\n", dump / print);
}

}  // namespace

int main(int argc, char** argv) {
  return ostrel::bench::run_with_summary(argc, argv, ostrel::bench::BestRunsReporter::Naming::Function,
                                         check_fixture, print_summary);
}
