// Rich-text documents: sizes and positions, splits with their trims, joins and the end position.
// Documents are built with small helpers and compared through a one-line outline:
//   P["Hello"]  paragraph      H2["Ti"]  heading of level 2     C["x"]  code block
//   Q[...]      quote          B[...]    bullet list            O3[...] ordered list from 3
//   I[...]      list item      "a"b      run with bold set (b/B: bold true/false, i/I, c/C, s/S)
//   ~           run without text          @3 or @3-5: the selection
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/store/rich_text.hpp"

namespace ostrel::store {
namespace {

// Builders --------------------------------------------------------------------------------------

TextNode run(std::string text) { return TextNode{.text = std::move(text)}; }
// Leaves the optional text unset, which the outline prints as `~`, while `run("")` holds an empty
// string and prints `""`. Both count 0 code points, so a size check cannot tell them apart.
TextNode no_text() { return TextNode{}; }
// Wraps every run in an `InlineNode`, the element type of paragraph content. To get an empty
// paragraph, pass `std::vector<TextNode>{}` by name: a bare `{}` would fit the string overload
// equally well and not compile.
BlockNode para(std::vector<TextNode> runs) {
  ParagraphNode p;
  for (auto& r : runs) p.content.push_back(InlineNode(std::move(r)));
  return p;
}
// Makes one run even for an empty string, so `para("")` is `P[""]` and not `P[]`.
BlockNode para(std::string text) { return para(std::vector<TextNode>{run(std::move(text))}); }
BlockNode heading(std::uint32_t level, std::string text) {
  HeadingNode h{.level = level};
  h.content.push_back(InlineNode(run(std::move(text))));
  return h;
}
// Code blocks take their runs without the `InlineNode` wrapper, which is why `outline_block` has
// to cope with two element types.
BlockNode code(std::vector<TextNode> runs) { return CodeBlockNode{std::move(runs)}; }
BlockNode quote(std::vector<BlockNode> blocks) { return QuoteNode{std::move(blocks)}; }
ListItemNode item(std::vector<BlockNode> blocks) { return ListItemNode{std::move(blocks)}; }
BlockNode bullets(std::vector<ListItemNode> items) { return BulletListNode{std::move(items)}; }
BlockNode ordered(std::uint32_t start, std::vector<ListItemNode> items) {
  return OrderedListNode{start, std::move(items)};
}
// The selection stays unset, so an outline shows `@` only after a test or the tested function has
// set one.
RichText doc(std::vector<BlockNode> blocks) { return RichText{.content = std::move(blocks)}; }

// Outline -----------------------------------------------------------------------------------------

void outline_run(std::string& out, const TextNode& r) {
  // The text goes in unescaped: a quote or bracket inside a run would look like outline syntax, so
  // keep such characters out of the samples.
  out += r.text ? "\"" + *r.text + "\"" : "~";
  // A mark has three states, and an unset one prints nothing. That lets a test see the difference
  // between a mark that is absent and one explicitly set to false.
  auto mark = [&](const std::optional<bool>& m, char on, char off) {
    if (m) out += *m ? on : off;
  };
  mark(r.bold, 'b', 'B');
  mark(r.italic, 'i', 'I');
  mark(r.code, 'c', 'C');
  mark(r.strike, 's', 'S');
}

// Declared ahead because the recursion is mutual: items print their blocks, and list blocks print
// their items.
void outline_block(std::string& out, const BlockNode& b);

// Writes the brackets and the single spaces between elements, leaving the element itself to
// `each`. An empty list gives `[]`.
template <class T, class F>
void outline_list(std::string& out, const std::vector<T>& items, F&& each) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    each(items[i]);
  }
  out += ']';
}

void outline_item(std::string& out, const ListItemNode& item) {
  out += 'I';
  outline_list(out, item.content, [&](const BlockNode& b) { outline_block(out, b); });
}

void outline_block(std::string& out, const BlockNode& b) {
  // Serves both kinds of run list. The `if constexpr` compiles only the branch that fits the
  // element type; with a plain `if`, `outline_run(out, r)` would also have to compile for an
  // `InlineNode`.
  auto runs = [&](const auto& list) {
    outline_list(out, list, [&](const auto& r) {
      if constexpr (std::is_same_v<std::decay_t<decltype(r)>, InlineNode>)
        outline_run(out, std::get<TextNode>(r.value));
      else
        outline_run(out, r);
    });
  };
  // Tries the block kinds one after another. A kind without a branch here would add nothing to the
  // outline, so a new block type needs its own letter or the comparisons would miss it.
  if (auto* p = b.get_if<ParagraphNode>()) {
    out += 'P';
    runs(p->content);
  } else if (auto* h = b.get_if<HeadingNode>()) {
    out += 'H' + std::to_string(h->level);
    runs(h->content);
  } else if (auto* c = b.get_if<CodeBlockNode>()) {
    out += 'C';
    runs(c->content);
  } else if (auto* q = b.get_if<QuoteNode>()) {
    out += 'Q';
    outline_list(out, q->content, [&](const BlockNode& x) { outline_block(out, x); });
  } else if (auto* l = b.get_if<BulletListNode>()) {
    out += 'B';
    outline_list(out, l->content, [&](const ListItemNode& x) { outline_item(out, x); });
  } else if (auto* o = b.get_if<OrderedListNode>()) {
    out += 'O' + std::to_string(o->start);
    outline_list(out, o->content, [&](const ListItemNode& x) { outline_item(out, x); });
  }
}

// Top-level blocks are joined by spaces without outer brackets, so an empty document without a
// selection gives an empty string. Expected texts without `@` therefore also check that no
// selection is set.
std::string outline(const RichText& d) {
  std::string out;
  for (std::size_t i = 0; i < d.content.size(); ++i) {
    if (i) out += ' ';
    outline_block(out, d.content[i]);
  }
  if (d.selection) {
    // The space is left out when there are no blocks, so an empty document with its caret at 0
    // reads `@0`. The end follows only when it differs from the start: {2, 2} is `@2` and {1, 3}
    // is `@1-3`.
    out += (out.empty() ? "@" : " @") + std::to_string(d.selection->start);
    if (d.selection->end != d.selection->start) out += "-" + std::to_string(d.selection->end);
  }
  return out;
}

// Sizes -------------------------------------------------------------------------------------------

TEST(RichTextSize, CountsCodePointsAndTwoBoundariesPerBlockAndItem) {
  // Worked example for the size 11: "Hi" takes 2 + 2 = 4; the list takes 2 for itself, 2 for its
  // item and 3 for the paragraph "a", which is 7. Characters count as code points, neither bytes
  // nor visible glyphs: the precomposed é adds 1, and e with a combining accent adds 2.
  struct Row {
    const char* what;
    RichText document;
    std::uint64_t size;
  } rows[] = {
      {"empty document", doc({}), 0},
      {"empty paragraph", doc({para(std::vector<TextNode>{})}), 2},
      {"bullet list with one empty item", doc({bullets({item({})})}), 4},
      {"quote holding an empty quote", doc({quote({quote({})})}), 4},
      {"run without text", doc({para({no_text()})}), 2},
      {"run with empty text", doc({para("")}), 2},
      {"precomposed e acute", doc({para("\xC3\xA9")}), 3},
      {"e and combining acute", doc({para("e\xCC\x81")}), 4},
      {"emoji outside the basic plane", doc({para("\xF0\x9F\x98\x80")}), 3},
      {"paragraph then a list of one item holding 'a'", doc({para("Hi"), bullets({item({para("a")})})}), 11},
      {"code block of two runs", doc({code({run("ab"), run("c")})}), 5},
      {"heading of the largest level", doc({heading(std::numeric_limits<std::uint32_t>::max(), "T")}), 3},
      {"ordered list from 0", doc({ordered(0, {item({para("x")})})}), 7},
  };
  for (const Row& row : rows) EXPECT_EQ(rich_text_size(row.document), row.size) << row.what;
}

TEST(RichTextSize, CopiesAreDeepAndKeepAbsentTextApartFromEmptyText) {
  RichText source = doc({quote({bullets({item({para({no_text(), run("")})})})})});
  RichText copy = source;
  // Walks quote, bullet list, item and paragraph down to the innermost runs of the copy. The item
  // needs no `std::get`, since a list holds items directly and not as a variant.
  auto& inner = std::get<ParagraphNode>(std::get<BulletListNode>(std::get<QuoteNode>(copy.content[0].value)
                                                                     .content[0]
                                                                     .value)
                                            .content[0]
                                            .content[0]
                                            .value);
  EXPECT_FALSE(std::get<TextNode>(inner.content[0].value).text.has_value());
  EXPECT_EQ(std::get<TextNode>(inner.content[1].value).text, "");
  // Changes the copy at its deepest level: if any level were shared between the two documents, the
  // outline of the source below would show "changed" as well.
  std::get<TextNode>(inner.content[1].value).text = "changed";
  EXPECT_EQ(outline(source), R"(Q[B[I[P[~ ""]]]])");
  EXPECT_EQ(outline(copy), R"(Q[B[I[P[~ "changed"]]]])");
}

// With a last paragraph the result is the size less 1, just before its closing boundary: two
// paragraphs "abc" have size 10 and give 9. Otherwise it is the full size: "abc" and a heading "x"
// give 5 + 3 = 8, and a quote gives 5 even though a paragraph sits inside it.
TEST(RichTextEndPosition, IsInsideALastParagraphAndAfterAnyOtherLastBlock) {
  EXPECT_EQ(rich_text_end_position(doc({})), 0u);
  EXPECT_EQ(rich_text_end_position(doc({para("abc")})), 4u);
  EXPECT_EQ(rich_text_end_position(doc({para("abc"), para("abc")})), 9u);
  EXPECT_EQ(rich_text_end_position(doc({para("abc"), heading(1, "x")})), 8u);
  EXPECT_EQ(rich_text_end_position(doc({quote({para("a")})})), 5u);
}

// Splits ------------------------------------------------------------------------------------------

TEST(RichTextSplit, TwoParagraphsAtEveryInterestingPosition) {
  // "Hello" covers positions 0 to 7 and "World" 7 to 14. Position 3 is one boundary plus two
  // characters, hence "He" and "llo". At 6 and 8 the cut falls just inside a paragraph and leaves
  // an empty one beside it, which the trim removes, so both match the cut at 7. Position 0 leaves
  // the first block whole in the first part.
  struct Row {
    std::uint64_t position;
    const char* first;
    const char* second;
  } rows[] = {
      {3, R"(P["He"])", R"(P["llo"] P["World"] @0)"},
      {6, R"(P["Hello"])", R"(P["World"] @0)"},
      {7, R"(P["Hello"])", R"(P["World"] @0)"},
      {8, R"(P["Hello"])", R"(P["World"] @0)"},
      {1, "", R"(P["Hello"] P["World"] @0)"},
      {14, R"(P["Hello"] P["World"])", "@0"},
      {0, R"(P["Hello"])", R"(P["World"] @0)"},
  };
  for (const Row& row : rows) {
    RichText d = doc({para("Hello"), para("World")});
    // Set so that the test can see it go: the first part must come back without a selection, and
    // the second with a caret at 0.
    d.selection = Selection{2, 2};
    auto second = rich_text_split_at(d, row.position);
    ASSERT_TRUE(second.has_value()) << row.position;
    EXPECT_EQ(outline(d), row.first) << row.position;
    EXPECT_EQ(outline(*second), row.second) << row.position;
  }
}

TEST(RichTextSplit, BeyondTheBlocksFailsAndChangesNothing) {
  RichText d = doc({para("Hello"), para("World")});
  // The size is 14, so 15 is the first position that fails. The selection is there to show that a
  // failed split leaves it alone too.
  d.selection = Selection{1, 3};
  auto r = rich_text_split_at(d, 15);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to split rich text at position: 15");
  EXPECT_EQ(outline(d), R"(P["Hello"] P["World"] @1-3)");

  // Without a block even position 0 is refused, though the same position works in a document that
  // has blocks.
  RichText empty = doc({});
  EXPECT_EQ(rich_text_split_at(empty, 0).error(), "Failed to split rich text at position: 0");
}

TEST(RichTextSplit, NodesKeepTheirKindMarksLevelAndStart) {
  TextNode bold = run("Hello");
  bold.bold = true;
  bold.italic = false;
  // Positions count from the start of the document through each level. In the ordered list, items
  // take 5 each, so 9 is the end of "b" in the second item (1 + 5 + 1 + 1 + 1). The empty
  // remainder of that item is trimmed away, and "c" opens a list that again starts at 3.
  struct Row {
    const char* what;
    RichText document;
    std::uint64_t position;
    const char* first;
    const char* second;
  } rows[] = {
      {"white space at the cut goes either way, at 6", doc({para("Hello world")}), 6, R"(P["Hello"])",
       R"(P["world"] @0)"},
      {"white space at the cut goes either way, at 7", doc({para("Hello world")}), 7, R"(P["Hello"])",
       R"(P["world"] @0)"},
      {"marks are kept on both sides, unset ones unset", doc({para({bold})}), 3, R"(P["He"bI])",
       R"(P["llo"bI] @0)"},
      {"heading keeps its level", doc({heading(2, "Title")}), 3, R"(H2["Ti"])", R"(H2["tle"] @0)"},
      {"code block cut on a run boundary", doc({code({run("ab"), run("cd")})}), 3, R"(C["ab"])", R"(C["cd"] @0)"},
      {"code block cut inside a run", doc({code({run("ab"), run("cd")})}), 4, R"(C["ab" "c"])", R"(C["d"] @0)"},
      {"ordered list keeps its start on both sides",
       doc({ordered(3, {item({para("a")}), item({para("b")}), item({para("c")})})}), 9, R"(O3[I[P["a"]] I[P["b"]]])",
       R"(O3[I[P["c"]]] @0)"},
      {"a cut inside a list item makes a new item", doc({bullets({item({para("ab")})})}), 4,
       R"(B[I[P["a"]]])", R"(B[I[P["b"]]] @0)"},
      {"a cut inside a quote", doc({quote({para("ab"), para("cd")})}), 3, R"(Q[P["a"]])",
       R"(Q[P["b"] P["cd"]] @0)"},
      {"blank paragraph and blank quote after the cut are removed",
       doc({para("ab"), para("   "), quote({para(" \t")}), para("cd")}), 4, R"(P["ab"])", R"(P["cd"] @0)"},
      {"blank paragraph in the middle stays", doc({para("ab"), para("  "), para("cd"), para("ef")}), 13,
       R"(P["ab"] P["  "] P["cd"])", R"(P["ef"] @0)"},
      {"a run without text next to the cut is removed, one away stays",
       doc({para({run("ab"), no_text(), run("cd"), no_text()})}), 3, R"(P["ab"])", R"(P["cd" ~] @0)"},
      {"only white space of the Unicode class is trimmed",
       doc({para("a\xE2\x80\x83 b"), para("\xC2\xA0x")}), 3, R"(P["a"])", "P[\"b\"] P[\"\xC2\xA0x\"] @0"},
  };
  for (const Row& row : rows) {
    // Split a copy, because the call shortens its argument to the first part.
    RichText d = row.document;
    auto second = rich_text_split_at(d, row.position);
    ASSERT_TRUE(second.has_value()) << row.what;
    EXPECT_EQ(outline(d), row.first) << row.what;
    EXPECT_EQ(outline(*second), row.second) << row.what;
  }
}

TEST(RichTextSplit, NodeSplitsBeyondTheContentGiveAnEmptySecondPart) {
  // `split_at` returns the second part and changes its argument into the first, so the two
  // outlines below are read in that order.
  BlockNode p = para("abc");
  EXPECT_EQ(outline(doc({split_at(p, 0)})), "P[]");  // relative 0 wraps: the block stays whole
  EXPECT_EQ(outline(doc({p})), R"(P["abc"])");
  OrderedListNode list{7, {item({para("a")})}};
  // A position past the content moves nothing, yet the returned list still carries the start
  // number 7.
  OrderedListNode rest = split_at(list, 99);
  EXPECT_EQ(rest.start, 7u);
  EXPECT_TRUE(rest.content.empty());
  // Splitting a run without text must not turn the absent text into an empty string; the marks are
  // carried over all the same.
  TextNode none;
  none.code = true;
  TextNode none_rest = split_at(none, 0);
  EXPECT_FALSE(none_rest.text.has_value());
  EXPECT_EQ(none_rest.code, true);
}

TEST(RichTextTrim, StopsAtTheFirstNodeThatKeepsContent) {
  // From the start, the run without text and the blank run are dropped, " a " loses its leading
  // space and the trim stops there, so the blank run after it survives. From the end, the blank
  // paragraph goes and " b " becomes " b", which shields the blank heading and list before it.
  RichText d = doc({para({no_text(), run("  "), run(" a "), run(" ")}), heading(1, " "), bullets({item({para(" ")})}),
                    para(" b "), para(" ")});
  rich_text_trim_start(d);
  EXPECT_EQ(outline(d), R"(P["a " " "] H1[" "] B[I[P[" "]]] P[" b "] P[" "])");
  rich_text_trim_end(d);
  EXPECT_EQ(outline(d), R"(P["a " " "] H1[" "] B[I[P[" "]]] P[" b"])");
  // Nothing here keeps content, so the trim works through all the blocks, nested ones and the code
  // block with its line break included, until the document is empty.
  RichText blank = doc({heading(1, " "), bullets({item({para(" ")})}), code({run("\n")})});
  rich_text_trim_end(blank);
  EXPECT_EQ(outline(blank), "");
}

// Joins -------------------------------------------------------------------------------------------

TEST(RichTextAppend, CopiesTheBlocksAndPutsTheCaretInsideTheFirstAppendedBlock) {
  // The caret lands at the old size plus 1 for the opening boundary: "A" has size 3, giving 4.
  // With nothing appended it stays at the old size, 3. Unlike a split, a join trims nothing, so "A
  // " and " B" keep their spaces.
  struct Row {
    RichText document;
    RichText other;
    const char* result;
  } rows[] = {
      {doc({para("A")}), doc({para("B")}), R"(P["A"] P["B"] @4)"},
      {doc({para("A")}), doc({}), R"(P["A"] @3)"},
      {doc({}), doc({para("B")}), R"(P["B"] @1)"},
      {doc({para("A ")}), doc({para(" B")}), R"(P["A "] P[" B"] @5)"},
  };
  for (Row& row : rows) {
    // A position outside these small documents, so a stale selection that was not replaced would
    // show up in the outline.
    row.document.selection = Selection{9, 9};
    RichText other_before = row.other;
    rich_text_append(row.document, row.other);
    EXPECT_EQ(outline(row.document), row.result);
    EXPECT_EQ(row.other, other_before);
  }
}

}  // namespace
}  // namespace ostrel::store
