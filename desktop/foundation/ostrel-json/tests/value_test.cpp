/*
 * Checks the JSON tree type with small fixed cases and with seeded random operations compared
 * against a simple model. The object tests fix the rules the rest relies on: members stay sorted
 * by key bytes, a key occurs once, and the last value given for it wins. Number tests pin which
 * kind a C++ number gets, and conversion tests carry trees to buffered content and back. The last
 * group parses one shared document, then takes parts out or edits it in place, and looks at the
 * results after the source tree is gone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/json/content.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::json {
namespace {

// Lists the keys in iteration order, without sorting them, so a comparison with a literal list
// also checks the object's own order.
std::vector<std::string> keys_of(const Object& o) {
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.first.str());
  return keys;
}

using Strings = std::vector<std::string>;

TEST(Object, KeysAreSortedBytewise) {
  Object o;
  for (const char* k : {"b", "ab", "a", "B", "\xc3\xa9", "\x7f", ""}) o.insert(k, Value(1));
  // The explicit length keeps the zero byte in the key. Passed as a plain C string the key would
  // end at that byte, become "a", and replace the member inserted above.
  o.insert(std::string("a\0", 2), Value(2));
  // Upper case before lower case, a prefix before its extensions, bytes above 0x7f last.
  EXPECT_EQ(keys_of(o), (Strings{"", "B", "a", std::string("a\0", 2), "ab", "b", "\x7f", "\xc3\xa9"}));
  EXPECT_EQ(print(Value(o)), std::string(R"({"":1,"B":1,"a":1,"a\u0000":2,"ab":1,"b":1,")") + "\x7f\":1,\"\xc3\xa9\":1}");
}

TEST(Object, InsertReplacesAndKeepsOneMember) {
  Object o;
  // The result tells whether the key was already there: false for a new member, true when an
  // existing value was replaced. The replacement may be of another kind, as "a" goes from a number
  // to an array.
  EXPECT_FALSE(o.insert("id", Value("first")));
  EXPECT_FALSE(o.insert("a", Value(1)));
  EXPECT_TRUE(o.insert("id", Value("second")));
  EXPECT_TRUE(o.insert("a", Value(Array{Value(2)})));
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(print(Value(o)), R"({"a":[2],"id":"second"})");
}

TEST(Object, FindAndErase) {
  Object o;
  o.insert("x", Value(1));
  o.insert("y", Value(2));
  // A fatal check, because the next lines dereference the result of the look-up.
  ASSERT_NE(o.find("y"), nullptr);
  EXPECT_EQ(o.find("y")->as_u64(), 2u);
  *o.find("x") = Value("changed");
  // Reads back through the const overload what was written through the pointer from the mutable
  // one, so both must reach the same stored value.
  EXPECT_EQ(std::as_const(o).find("x")->as_string(), "changed");
  EXPECT_EQ(o.find("z"), nullptr);
  // The empty key and "xx" are a prefix and an extension of the stored "x"; neither may count as a
  // match.
  EXPECT_EQ(o.find(""), nullptr);
  EXPECT_EQ(o.find("xx"), nullptr);
  EXPECT_FALSE(o.erase("z"));
  EXPECT_TRUE(o.erase("x"));
  EXPECT_FALSE(o.erase("x"));
  EXPECT_EQ(keys_of(o), Strings{"y"});
  EXPECT_TRUE(o.erase("y"));
  EXPECT_TRUE(o.empty());
  EXPECT_EQ(Object().find("a"), nullptr);
}

// Random inserts, erases and look-ups agree with std::map (same byte order, last insert wins).
TEST(Object, BehavesLikeAnOrderedMap) {
  // A fixed seed gives the same sequence in each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const char* const alphabet[] = {"a", "b", "B", "ab", "\xc3\xa9", "z", "aa"};
  for (int round = 0; round < 50; ++round) {
    Object o;
    std::map<std::string, uint64_t> ref;
    for (int step = 0; step < 200; ++step) {
      std::string key;
      // Keys join one to three pieces, and different picks can meet in one key: "a" then "b" gives
      // the same key as "ab". The small key space makes replacements, successful erases and hits
      // frequent.
      const int len = 1 + int(rng() % 3);
      for (int i = 0; i < len; ++i) key += alphabet[rng() % std::size(alphabet)];
      const uint64_t v = rng() % 1000;
      // Two of the four outcomes insert, so objects tend to grow while erases and look-ups still
      // get a quarter of the steps each.
      switch (rng() % 4) {
        case 0:
        case 1: {
          // Must be read before the assignment below, since operator[] creates the key and count
          // would then always be 1.
          const bool had = ref.count(key) != 0;
          ref[key] = v;
          ASSERT_EQ(o.insert(key, Value(v)), had);
          break;
        }
        case 2: ASSERT_EQ(o.erase(key), ref.erase(key) == 1); break;
        default: {
          const Value* found = o.find(key);
          auto it = ref.find(key);
          ASSERT_EQ(found != nullptr, it != ref.end());
          if (found) {
            ASSERT_EQ(found->as_u64(), it->second);
          }
        }
      }
    }
    // Equal sizes are required first; otherwise the walk below could move the map iterator past
    // its end.
    ASSERT_EQ(o.size(), ref.size());
    auto it = ref.begin();
    for (const auto& [k, v] : o) {
      ASSERT_EQ(k, it->first);
      ASSERT_EQ(v.as_u64(), it->second);
      ++it;
    }
  }
}

// Keeps the order and the repeated keys of the list, which is the input from_unsorted has to sort
// out.
std::vector<Object::Member> members_of(const std::vector<std::pair<std::string, int>>& list) {
  std::vector<Object::Member> out;
  for (const auto& [k, v] : list) out.emplace_back(k, Value(v));
  return out;
}

TEST(Object, FromUnsortedSortsAndKeepsTheLastDuplicate) {
  struct Case {
    std::vector<std::pair<std::string, int>> in;
    const char* out;
  };
  // The cases cover empty, sorted, reversed and repeated input. In the longest, "id" comes with 1,
  // 3 and 5 between other keys; only 5 survives, and sorting gives a:4, id:5, x:2.
  const Case cases[] = {
      {{}, "{}"},
      {{{"a", 1}}, R"({"a":1})"},
      {{{"a", 1}, {"b", 2}, {"c", 3}}, R"({"a":1,"b":2,"c":3})"},
      {{{"c", 3}, {"b", 2}, {"a", 1}}, R"({"a":1,"b":2,"c":3})"},
      {{{"b", 1}, {"ab", 2}, {"B", 3}, {"a", 4}}, R"({"B":3,"a":4,"ab":2,"b":1})"},
      {{{"id", 1}, {"id", 2}}, R"({"id":2})"},
      {{{"a", 1}, {"a", 2}, {"b", 3}}, R"({"a":2,"b":3})"},
      {{{"id", 1}, {"x", 2}, {"id", 3}, {"a", 4}, {"id", 5}}, R"({"a":4,"id":5,"x":2})"},
      {{{"k", 1}, {"k", 2}, {"k", 3}, {"k", 4}}, R"({"k":4})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(print(Value(Object::from_unsorted(members_of(c.in)))), c.out);
  }
}

// Objects of every size (sorted by insertion or by std::sort, with sort buffers on the stack or
// the heap) with many repeated keys agree with inserting the members one by one.
TEST(Object, FromUnsortedAgreesWithInsertingInOrder) {
  std::mt19937 rng(11);
  for (size_t n : {2u, 5u, 20u, 31u, 32u, 33u, 64u, 65u, 100u, 1000u}) {
    for (int round = 0; round < 20; ++round) {
      // Between 1 and 2n possible keys. With n = 2 that is 1 to 4; a draw of 1 makes each member
      // share one key, while a high draw leaves few repeats.
      const uint32_t distinct = 1 + rng() % uint32_t(n * 2);
      std::vector<Object::Member> members;
      std::map<std::string, uint64_t> ref;
      Object inserted;
      for (size_t i = 0; i < n; ++i) {
        // Short keys and keys that share their first eight bytes.
        const uint32_t id = rng() % distinct;
        // Odd ids give short keys such as "k7", even ids long ones such as "shared_prefix_6". Two
        // long keys differ only after their fourteenth byte, so a comparison of the leading bytes
        // alone can't order them.
        const std::string key = (id % 2 ? "k" : "shared_prefix_") + std::to_string(id);
        // The value is the position in the input, so the surviving number shows which of the
        // repeats was kept.
        members.emplace_back(key, Value(uint64_t(i)));
        ref[key] = i;
        inserted.insert(key, Value(uint64_t(i)));
      }
      // The range form moves out of a scratch buffer and leaves its size alone.
      std::vector<Object::Member> scratch = members;
      // Runs on a copy, because the vector form below consumes the members themselves.
      const Object from_range = Object::from_unsorted(std::span<Object::Member>(scratch));
      ASSERT_EQ(scratch.size(), n);
      const Object o = Object::from_unsorted(std::move(members));
      ASSERT_EQ(o, inserted) << "n " << n;
      ASSERT_EQ(from_range, inserted) << "n " << n;
      ASSERT_EQ(o.size(), ref.size());
      auto it = ref.begin();
      for (const auto& [k, v] : o) {
        ASSERT_EQ(k, it->first);
        ASSERT_EQ(v.as_u64(), it->second) << "key " << k;
        ++it;
      }
    }
  }
}

TEST(ValueNumbers, KindsAndNonFiniteFloats) {
  // Non-negative integers are U64 even when they come from a signed type; only negative ones are
  // I64. A floating-point value stays F64 even when it is whole.
  EXPECT_EQ(Value(5).kind(), Kind::U64);
  EXPECT_EQ(Value(0).kind(), Kind::U64);
  EXPECT_EQ(Value(int64_t(0)).kind(), Kind::U64);
  EXPECT_EQ(Value(-5).kind(), Kind::I64);
  EXPECT_EQ(Value(int64_t(-5)).as_i64(), -5);
  EXPECT_EQ(Value(2.0).kind(), Kind::F64);
  // Equality takes the kind into account, so 2.0 and 2 differ although they are the same number.
  EXPECT_NE(Value(2.0), Value(2));
  EXPECT_EQ(Value(-0.0).kind(), Kind::F64);
  // JSON has no text for NaN or infinity, so these become null when the value is built, through
  // the constructor and the f64 factory alike.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_TRUE(Value(d).is_null());
    EXPECT_TRUE(Value::f64(d).is_null());
  }
  EXPECT_TRUE(Value(std::nanf("")).is_null());
  EXPECT_TRUE(Value(std::numeric_limits<float>::infinity()).is_null());
}

TEST(ValueNumbers, F32IsWidenedToDouble) {
  // 0.1f is not exactly 0.1, and as a double it prints as 0.10000000149011612. 0.5 is exact in
  // both widths and keeps its short text.
  Object o;
  o.insert("ratio", Value(0.1f));
  o.insert("half", Value(0.5f));
  o.insert("nan", Value(std::nanf("")));
  o.insert("f64", Value(0.1));
  EXPECT_EQ(print(Value(std::move(o))), R"({"f64":0.1,"half":0.5,"nan":null,"ratio":0.10000000149011612})");
}

// ---- Conversions between trees and buffered content ----------------------------------------

TEST(Conversions, TreeToContentKeepsKeyOrder) {
  // Both objects are filled out of key order ("z" before "m", "b" before "a"), so the positions
  // checked below can only come from the tree's sorting.
  Object inner;
  inner.insert("z", Value(-1));
  inner.insert("m", Value(Array{Value(1.5), Value("s")}));
  Object root;
  root.insert("b", Value(std::move(inner)));
  root.insert("a", Value(true));
  root.insert("c", Value(nullptr));
  root.insert("d", Value(uint64_t(18446744073709551615u)));

  const Content c = to_content(Value(std::move(root)));
  ASSERT_EQ(c.kind(), Kind::Object);
  const ContentMap& map = c.as_map();
  // The size is checked fatally before members are reached by index.
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].first, "a");
  EXPECT_TRUE(map[0].second.as_bool());
  EXPECT_EQ(map[1].first, "b");
  EXPECT_EQ(map[2].first, "c");
  EXPECT_TRUE(map[2].second.is_null());
  EXPECT_EQ(map[3].second.as_u64(), 18446744073709551615u);
  const ContentMap& b = map[1].second.as_map();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].first, "m");
  EXPECT_EQ(b[0].second.as_seq().at(0).as_f64(), 1.5);
  EXPECT_EQ(b[0].second.as_seq().at(1).as_string(), "s");
  EXPECT_EQ(b[1].first, "z");
  EXPECT_EQ(b[1].second.as_i64(), -1);
}

TEST(Conversions, ContentToTreeSortsAndKeepsTheLastRepeat) {
  // Buffered content, unlike a tree object, can hold a key twice and in any order. Here "y" is 1
  // and then "again", and the same happens to "kind" one level up, so the rule is tested in a
  // nested object too.
  ContentMap inner;
  inner.emplace_back("y", Content(uint64_t(1)));
  inner.emplace_back("x", Content(int64_t(-2)));
  inner.emplace_back("y", Content(std::string("again")));
  ContentMap map;
  map.emplace_back("kind", Content(std::string("first")));
  map.emplace_back("list", Content(ContentSeq{Content(), Content(false), Content(0.25), Content(ContentMap(inner))}));
  map.emplace_back("kind", Content(std::string("second")));
  map.emplace_back("B", Content(ContentMap{}));
  const Value v = to_value(Content(std::move(map)));
  EXPECT_EQ(print(v), R"({"B":{},"kind":"second","list":[null,false,0.25,{"x":-2,"y":"again"}]})");
}

TEST(Conversions, RoundTripThroughContentGivesTheSameTree) {
  Object leaf;
  leaf.insert("\xc3\xa9", Value(std::string("\n")));
  leaf.insert("e", Value(Array{}));
  Object root;
  root.insert("leaf", Value(leaf));
  root.insert("nums", Value(Array{Value(0), Value(-9), Value(1e300), Value(Object{})}));
  const Value tree(std::move(root));
  // The conversion gets a copy it may consume, which leaves the original for the comparison.
  Value copy = tree;
  EXPECT_EQ(to_value(to_content(std::move(copy))), tree);
  // As equality tells kinds apart, 3, -3 and 2.5 must also come back as U64, I64 and F64.
  for (const Value& scalar : {Value(), Value(true), Value(3), Value(-3), Value(2.5), Value("s")}) {
    Value c = scalar;
    EXPECT_EQ(to_value(to_content(std::move(c))), scalar);
  }
}

// ---- Trees read from text -------------------------------------------------------------------
// A read tree keeps its storage in one arena owned by its root. Nothing taken out of it may
// depend on it, and changing it must keep every part valid (run under AddressSanitizer, these
// catch any part freed twice, used after its tree or leaked).

Value read(std::string_view text) {
  // A parse failure becomes an exception carrying the error text, so a test stops with the reason
  // instead of using a missing value.
  auto v = parse(text);
  if (!v) throw std::runtime_error(v.error().text());
  return std::move(*v);
}

// Mixes strings shorter and longer than fourteen bytes, long and short keys, nested and empty
// containers, so that each way of storing a part occurs.
constexpr std::string_view kDocument =
    R"({"title":"a title that is longer than fourteen bytes","items":[1,"short",)"
    R"({"name":"another string well over the inline size","tags":["x","a tag over fourteen"]},)"
    R"([[],{}],-2.5],"nested_key_of_some_length":{"deep":{"deeper":"the deepest string of all"}}})";

TEST(ReadTree, PartsTakenOutOutliveTheTree) {
  // Declared outside the block, so these parts are still alive when the tree they came from has
  // been destroyed at its closing brace.
  Value title, item, tags, deep;
  Key key;
  std::vector<Object::Member> members;
  {
    Value tree = read(kDocument);
    Object& root = tree.as_object();
    title = std::move(*root.find("title"));                  // a moved long string is copied
    item = root.find("items")->as_array()[2];                // a copied object
    tags = root.find("items")->as_array()[2].as_object().find("tags")->as_array();  // an array, by value
    deep = std::move(*root.find("nested_key_of_some_length"));  // a moved nested object
    key = root.begin()->first;
    members = Value(read(kDocument)).as_object().take_members();  // taken from another tree
  }
  EXPECT_EQ(print(title), R"("a title that is longer than fourteen bytes")");
  EXPECT_EQ(print(item), R"({"name":"another string well over the inline size","tags":["x","a tag over fourteen"]})");
  EXPECT_EQ(print(tags), R"(["x","a tag over fourteen"])");
  EXPECT_EQ(print(deep), R"({"deep":{"deeper":"the deepest string of all"}})");
  EXPECT_EQ(key, "items");
  // Members come in key order: "items", "nested_key_of_some_length", "title". The first twelve
  // characters of the items text reach just into its third element.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[2].first, "title");
  EXPECT_EQ(print(members[0].second).substr(0, 12), R"([1,"short",{)");
}

// The same random changes made to a read tree and to a heap copy of it keep the two equal; the
// parts taken out at the end stay valid after both trees are gone.
TEST(ReadTree, ChangesAgreeWithAHeapCopy) {
  std::mt19937 rng(23);
  const std::string long_text(40, 'L');
  // Draws its contents from the shared generator, so it is called once per step and both trees are
  // given the same value.
  auto make = [&](uint32_t pick) -> Value {
    switch (pick % 5) {
      case 0: return Value(uint64_t(rng() % 100));
      case 1: return Value("s");
      case 2: return Value(long_text + std::to_string(rng() % 10));
      case 3: return Value(Array{Value(long_text), Value(1)});
      default: {
        Object o;
        o.insert(long_text, Value(long_text));
        return Value(std::move(o));
      }
    }
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<Value> taken;
    {
      Value read_tree = read(kDocument);
      Value heap_tree = Value(read_tree);  // a copy: on the heap
      ASSERT_EQ(read_tree, heap_tree);
      for (int step = 0; step < 30; ++step) {
        // The one random pick selects the kind of the new value, the index to overwrite and the
        // key suffix, which keeps the step identical for both trees.
        const uint32_t op = rng() % 7, pick = rng();
        Value v = make(pick);
        // The same change on both trees: the mutable containers are found by the same path.
        for (Value* t : {&read_tree, &heap_tree}) {
          // References are fetched anew for each change, because an insert into the root or a push
          // may move the elements they point to.
          Object& root = t->as_object();
          Array& items = root.find("items")->as_array();
          Object& deep = root.find("nested_key_of_some_length")->as_object();
          switch (op) {
            case 0: items.push_back(v); break;
            // Insert and erase draw from the same eight keys, so later erases often find a member
            // to remove.
            case 1: deep.insert(std::to_string(pick % 8) + long_text, v); break;
            case 2: items[pick % items.size()] = v; break;
            case 3: deep.erase(std::to_string(pick % 8) + long_text); break;
            case 4:
              // The last element is kept; an empty array would make the index in the overwrite
              // case a remainder by zero.
              if (items.size() > 1) items.pop_back();
              break;
            case 5: root.insert("k" + std::to_string(pick % 4), v); break;
            default: *root.find("title") = v; break;
          }
        }
        ASSERT_EQ(read_tree, heap_tree) << "round " << round << " step " << step;
      }
      // Parts leave both trees by move and by copy.
      taken.push_back(std::move(*read_tree.as_object().find("items")));
      // Entries 0 and 1 come from the read tree, 2 and 3 from the heap copy, so each pair must
      // stay equal.
      taken.push_back(*read_tree.as_object().find("nested_key_of_some_length"));
      taken.push_back(std::move(*heap_tree.as_object().find("items")));
      taken.push_back(*heap_tree.as_object().find("nested_key_of_some_length"));
      ASSERT_EQ(taken[0], taken[2]);
      if (round % 2) {
        // A whole read tree moved into a heap container belongs to it.
        Array holder;
        holder.push_back(std::move(read_tree));
        taken.push_back(Value(std::move(holder)));
      }
    }
    // Repeated after both trees are destroyed: comparing and printing walk the whole parts and
    // would touch any storage that went away with a tree.
    ASSERT_EQ(taken[0], taken[2]);
    ASSERT_EQ(taken[1], taken[3]);
    ASSERT_EQ(print(taken[1]), print(taken[3]));
  }
}

}  // namespace
}  // namespace ostrel::json
