// The generated samples of the store types, compiled once for all the tests that use them, and
// the samples of the rich-text document: the placeholder holds any JSON value, so a small
// document will do.
#define OSTREL_STORE_SAMPLES_IMPLEMENTATION
#include "ostrel/store/gen/json_samples.hpp"

#include <string>
#include <utility>

namespace ostrel::store::samples {

void fill(Sampler& s, rich_text::RichText& v) {
  json::Object paragraph;
  paragraph.insert("type", json::Value("paragraph"));
  paragraph.insert("text", json::Value("line " + std::to_string(s.next()) + " \"quoted\""));
  json::Object doc;
  doc.insert("type", json::Value("doc"));
  doc.insert("content", json::Value(json::Array{json::Value(std::move(paragraph))}));
  v.document = json::Value(std::move(doc));
}

}  // namespace ostrel::store::samples
