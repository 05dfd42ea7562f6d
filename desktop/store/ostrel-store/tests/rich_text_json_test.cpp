// The JSON form of rich-text documents: what the writers produce, what every reading path
// accepts, and the exact error texts.
#include <gtest/gtest.h>

#include <string>

#include "json_cases.hpp"
#include "ostrel/store/rich_text.hpp"

namespace ostrel::store {
namespace {

// Marks and text that are unset are written as null, not left out, so a text node has the same
// keys whatever is set.
TEST(RichTextJson, WritesEveryFieldInOrderWithNullsAndTheTagFirst) {
  TextNode bold;
  bold.bold = true;
  HeadingNode heading{.level = 1};
  heading.content.push_back(InlineNode(bold));
  RichText d{.selection = Selection{3, 3}, .content = {BlockNode(heading)}};
  EXPECT_EQ(write_rich_text_json(d),
            R"({"selection":{"start":3,"end":3},"content":[{"type":"heading","level":1,"content":)"
            R"([{"type":"text","text":null,"bold":true,"italic":null,"code":null,"strike":null}]}]})");
  // The value tree keeps its keys sorted.
  EXPECT_EQ(json::print(json::to_tree(d.content[0])),
            R"({"content":[{"bold":true,"code":null,"italic":null,"strike":null,"text":null,"type":"text"}],)"
            R"("level":1,"type":"heading"})");

  EXPECT_EQ(write_rich_text_json(RichText{}), R"({"selection":null,"content":[]})");
  // Holds one block of each kind, with the largest 32-bit level and a start of 0 as edge values.
  // The text shows that quote, backslash and newline are escaped while the two UTF-8 bytes pass
  // through unchanged. List items and the text inside a code block carry no type tag, unlike text
  // in a paragraph or heading.
  RichText all{.content = {ParagraphNode{}, HeadingNode{.level = 4294967295u}, BulletListNode{{ListItemNode{}}},
                           OrderedListNode{.start = 0}, CodeBlockNode{{TextNode{.text = "a\"\\\n\xC3\xA9"}}},
                           QuoteNode{{QuoteNode{}}}}};
  EXPECT_EQ(write_rich_text_json(all),
            R"({"selection":null,"content":[{"type":"paragraph","content":[]},)"
            R"({"type":"heading","level":4294967295,"content":[]},{"type":"bullet-list","content":[{"content":[]}]},)"
            R"({"type":"ordered-list","start":0,"content":[]},)"
            R"({"type":"code-block","content":[{"text":"a\"\\\n)"
            "\xC3\xA9"
            R"(","bold":null,"italic":null,"code":null,"strike":null}]},)"
            R"({"type":"quote","content":[{"type":"quote","content":[]}]}]})");
  // The round trip also shows that a written null reads back as unset, since the result must equal
  // the original document.
  auto back = read_rich_text_json(write_rich_text_json(all));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, all);
}

TEST(RichTextJson, ReadsTheSameFromEverySource) {
  // Rows built with same expect one outcome from every source. Rows with three outcomes list them
  // as text, value tree and buffered. Structs may also come as arrays in field order, so [null,[]]
  // is a document without a selection. A selection whose start lies after its end is accepted.
  check_cases<RichText>({
      same(R"({"content":[]})", kOk),
      same(R"({"selection":{"start":9,"end":2},"content":[]})", kOk),
      same(R"({"selection":null})", "missing field `content`"),
      same(R"({"content":null})", "invalid type: null, expected a sequence"),
      // A value tree keeps one entry per key (the last), so only text and buffered reads see repeats.
      {R"({"content":[],"content":[]})", "duplicate field `content`", kOk, "duplicate field `content`"},
      same(R"([null,[]])", kOk),
      same(R"([null])", "invalid length 1, expected struct RichText with 2 elements"),
      same(R"(7)", "invalid type: integer `7`, expected struct RichText"),
      same(R"({"selection":{"start":-1,"end":0},"content":[]})", "invalid value: integer `-1`, expected usize"),
      same(R"({"selection":{"start":1.0,"end":0},"content":[]})",
           "invalid type: floating point `1.0`, expected usize"),
      same(R"({"selection":[1],"content":[]})", "invalid length 1, expected struct Selection with 2 elements"),
  });
  // The tag may stand anywhere in the object and may be a name or an index from 0 to 5, where 1 is
  // heading. In the array form it comes first and is not counted in length errors: ["heading",2]
  // has length 1. Unknown keys are skipped, but key names are case-sensitive, so "Content" does
  // not supply content. A code block's text needs no tag and treats one as an unknown key, while a
  // paragraph's text must have it.
  check_cases<BlockNode>({
      same(R"({"type":"paragraph","content":[],"align":"left"})", kOk),
      same(R"({"content":[],"type":"quote"})", kOk),
      same(R"({"type":1,"level":2,"content":[]})", kOk),
      same(R"({"type":6,"content":[]})", "invalid value: integer `6`, expected variant index 0 <= i < 6"),
      same(R"({"type":true,"content":[]})", "invalid type: boolean `true`, expected variant identifier"),
      same(R"({"type":"list","content":[]})",
           "unknown variant `list`, expected one of `paragraph`, `heading`, `bullet-list`, `ordered-list`, "
           "`code-block`, `quote`"),
      same(R"({"content":[]})", "missing field `type`"),
      {R"({"type":"quote","type":"quote","content":[]})", "duplicate field `type`", kOk, "duplicate field `type`"},
      same(R"(["heading",2,[]])", kOk),
      same(R"(["heading",2])", "invalid length 1, expected struct HeadingNode with 2 elements"),
      same(R"(["quote",[],5])", "invalid length 2, expected 1 element in sequence"),
      same(R"(["ordered-list",1,[],5])", "invalid length 3, expected 2 elements in sequence"),
      same(R"([])", "missing field `type`"),
      same(R"("paragraph")", "invalid type: string \"paragraph\", expected internally tagged enum BlockNode"),
      same(R"({"type":"heading","level":4294967295,"content":[]})", kOk),
      same(R"({"type":"heading","level":4294967296,"content":[]})",
           "invalid value: integer `4294967296`, expected u32"),
      same(R"({"type":"heading","level":-1,"content":[]})", "invalid value: integer `-1`, expected u32"),
      same(R"({"type":"heading","level":1.0,"content":[]})", "invalid type: floating point `1.0`, expected u32"),
      {R"({"type":"heading","level":1,"content":[],"content":5})", "duplicate field `content`",
       "invalid type: integer `5`, expected a sequence", "duplicate field `content`"},
      same(R"({"type":"bullet-list","content":[{"Content":[]}]})", "missing field `content`"),
      same(R"({"type":"bullet-list","content":[{"content":[],"x":{"y":[1]}}]})", kOk),
      same(R"({"type":"code-block","content":[{"type":"text","text":"a","extra":0}]})", kOk),
      same(R"({"type":"code-block","content":[{"bold":1}]})", "invalid type: integer `1`, expected a boolean"),
      same(R"({"type":"code-block","content":[{"text":5}]})", "invalid type: integer `5`, expected a string"),
      same(R"({"type":"paragraph","content":[{"text":"a"}]})", "missing field `type`"),
      same(R"({"type":"paragraph","content":[{"type":"link"}]})", "unknown variant `link`, expected `text`"),
      same(R"({"type":"paragraph","content":[{"type":1}]})",
           "invalid value: integer `1`, expected variant index 0 <= i < 1"),
      same(R"({"type":"paragraph","content":[["text","a",true,null,null,false]]})", kOk),
      same(R"({"type":"paragraph","content":"a"})", "invalid type: string \"a\", expected a sequence"),
  });
}

// A mark has three states, unset, false and true, and absent text differs from empty text. Reading
// must not merge them, or writing the document again would turn null into false or "".
TEST(RichTextJson, UnsetMarksAndAbsentTextStayApartFromFalseAndEmpty) {
  auto d = read_rich_text_json(R"({"content":[{"type":"paragraph","content":[{"type":"text"},)"
                               R"({"type":"text","text":"","bold":false}]},{"type":"code-block","content":[{}]}]})");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(write_rich_text_json(*d),
            R"({"selection":null,"content":[{"type":"paragraph","content":[)"
            R"({"type":"text","text":null,"bold":null,"italic":null,"code":null,"strike":null},)"
            R"({"type":"text","text":"","bold":false,"italic":null,"code":null,"strike":null}]},)"
            R"({"type":"code-block","content":[{"text":null,"bold":null,"italic":null,"code":null,"strike":null}]}]})");
}

// A document whose deepest JSON value stands at the given depth, the document's own object being
// depth 1: quotes nested in quotes (each an object and its content array), ending in an empty
// quote's array at an even depth, or in a paragraph's text node at an odd one.
std::string nested(int depth) {
  std::string open = R"({"content":[)";
  std::string close = "]}";
  // The document's object and array take two levels, each quote two more, and the closing
  // paragraph three (object, array, text node). So 128 needs 63 quotes, and 127 needs 61 quotes
  // plus the paragraph. The smallest depths this can build are 2 for even values and 5 for odd
  // ones.
  int quotes = (depth % 2 == 0) ? (depth - 2) / 2 : (depth - 5) / 2;
  for (int i = 0; i < quotes; ++i) {
    open += R"({"type":"quote","content":[)";
    close = "]}" + close;
  }
  if (depth % 2 == 1) open += R"({"type":"paragraph","content":[{"type":"text"}]})";
  return open + close;
}

// 127 levels are the most that reading from text accepts. Testing 126 as well covers both endings
// that nested can produce on the accepted side.
TEST(RichTextJson, TextReadingRefusesTheHundredAndTwentyEighthLevel) {
  auto ok = read_rich_text_json(nested(127));
  EXPECT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(read_rich_text_json(nested(126)).has_value());
  auto deep = read_rich_text_json(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().starts_with("recursion limit exceeded at line 1 column ")) << deep.error();
  // The writer does not refuse what the reader would.
  RichText d;
  // Always points at the innermost quote. It stays valid because each content list receives a
  // single element before the pointer steps into it, and no outer list grows afterwards.
  QuoteNode* q = nullptr;
  d.content.push_back(QuoteNode{});
  q = &std::get<QuoteNode>(d.content[0].value);
  // Together with the first quote this makes 81, so the deepest array stands at level 2 + 2 * 81 =
  // 164, well past the limit.
  for (int i = 0; i < 80; ++i) {
    q->content.push_back(QuoteNode{});
    q = &std::get<QuoteNode>(q->content[0].value);
  }
  EXPECT_FALSE(read_rich_text_json(write_rich_text_json(d)).has_value());

  // Columns count from 1: the object fills columns 1 to 14, the space is 15 and the stray x is 16.
  // Whitespace around the document is not an error, as the last check shows.
  auto trailing = read_rich_text_json(R"({"content":[]} x)");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 16");
  EXPECT_TRUE(read_rich_text_json(" {\"content\":[]}\n\t ").has_value());
}

}  // namespace
}  // namespace ostrel::store
