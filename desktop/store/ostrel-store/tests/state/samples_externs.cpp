// The samples of this test binary, compiled here once, with the sample of the one extern of the
// schema, the rich-text document of a scene's script.
#include <string>

#define OSTREL_STORE_SAMPLES_IMPLEMENTATION
#include "ostrel/store/gen/json_samples.hpp"

namespace ostrel::store::samples {

void fill(Sampler& s, rich_text::RichText& v) {
  json::Object paragraph;
  paragraph.insert("type", json::Value("paragraph"));
  paragraph.insert("text", json::Value("line " + std::to_string(s.next())));
  v.document = json::Value(std::move(paragraph));
}

}  // namespace ostrel::store::samples
