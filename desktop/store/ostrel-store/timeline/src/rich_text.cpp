// Sizes, splits, trims and joins of rich-text documents, and their JSON text.
#include "ostrel/store/rich_text.hpp"

#include <optional>
#include <utility>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/unicode_text.hpp"

namespace ostrel::store {
namespace {

// Whether a block or item holds nothing after a trim: its `content` list is empty.
bool empty_content(const BlockNode& node) {
  return std::visit([](const auto& n) { return n.content.empty(); }, node.value);
}
bool empty_content(const ListItemNode& node) { return node.content.empty(); }

// Runs come either wrapped in an InlineNode or as bare TextNodes; these two overloads let the run
// templates below handle both lists alike.
TextNode& run_of(InlineNode& node) { return std::get<TextNode>(node.value); }
TextNode& run_of(TextNode& node) { return node; }

template <class T>
std::uint64_t sum_of_sizes(const std::vector<T>& nodes) {
  std::uint64_t sum = 0;
  for (const T& n : nodes) sum += node_size(n);
  return sum;
}

// The child that holds a position in its container's content coordinates, with the position
// relative to that child. A position on the boundary between two children belongs to the earlier
// one, and position 0 to the first child even when it is empty.
struct Located {
  std::size_t index = 0;
  std::uint64_t position = 0;
};

template <class T>
std::optional<Located> locate(const std::vector<T>& children, std::uint64_t position) {
  std::uint64_t before = 0;
  // With children of sizes 5 and 7, position 5 gives child 0 at 5, position 6 gives child 1 at 1,
  // and position 13 gives nothing. An empty list holds no position, not even 0.
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::uint64_t after = before + node_size(children[i]);
    if (after >= position) return Located{i, position - before};
    before = after;
  }
  return std::nullopt;
}

// Runs of a paragraph, heading or code block: the runs after the cut move to the returned list.
template <class Run>
std::vector<Run> split_runs(std::vector<Run>& runs, std::uint64_t position) {
  std::vector<Run> second;
  auto at = locate(runs, position);
  // No run holds the position when there are no runs or when it lies past the last one; the node
  // then keeps all its runs and the second half starts out empty.
  if (!at) return second;
  second.reserve(runs.size() - at->index);
  // The head of the cut run stays in place and only its tail moves. A cut at the very end of a run
  // still yields a tail, with empty text, which the later trims drop.
  second.push_back(Run(split_at(run_of(runs[at->index]), at->position)));
  for (std::size_t i = at->index + 1; i < runs.size(); ++i) second.push_back(std::move(runs[i]));
  // Cuts off the tail of the list, whose runs were moved from above and hold nothing useful.
  runs.resize(at->index + 1);
  return second;
}

// Run trims ---------------------------------------------------------------------------------------

void trim_leading_white_space(std::string& text) {
  // Stays at the full size when no visible character is found, so a text of white space alone is
  // erased completely.
  std::size_t cut = text.size();
  for (const Utf8Character& c : utf8_characters(text)) {
    if (!is_white_space(c.code_point)) {
      cut = c.begin;
      break;
    }
  }
  text.erase(0, cut);
}

void trim_trailing_white_space(std::string& text) {
  // Ends up as the byte after the last visible character, or 0 when there is none. Whole
  // characters are counted, so a multi-byte one is not cut in half.
  std::size_t keep = 0;
  for (const Utf8Character& c : utf8_characters(text))
    if (!is_white_space(c.code_point)) keep = c.end;
  text.resize(keep);
}

// Drops runs from the front until one keeps a visible character. That run loses its leading white
// space; the runs after it are not touched.
template <class Run>
void trim_runs_start(std::vector<Run>& runs) {
  std::size_t removed = 0;
  for (; removed < runs.size(); ++removed) {
    TextNode& run = run_of(runs[removed]);
    // A run without text counts as blank and is dropped with the others.
    if (!run.text) continue;
    trim_leading_white_space(*run.text);
    if (!run.text->empty()) break;
  }
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(removed));
}

// The mirror of trim_runs_start: `kept` shrinks past each run from the back that has no text or
// only white space.
template <class Run>
void trim_runs_end(std::vector<Run>& runs) {
  std::size_t kept = runs.size();
  for (; kept > 0; --kept) {
    TextNode& run = run_of(runs[kept - 1]);
    if (!run.text) continue;
    trim_trailing_white_space(*run.text);
    if (!run.text->empty()) break;
  }
  runs.resize(kept);
}

// Container trims: each child is trimmed at the named end and dropped when nothing is left in it;
// the walk stops at the first child that keeps content.
template <class Child>
void trim_children_start(std::vector<Child>& children) {
  std::size_t removed = 0;
  for (; removed < children.size(); ++removed) {
    trim_start(children[removed]);
    // The check comes after the child's own trim, so blank content counts as none. Nested
    // containers empty from the inside out: a quote holding just blank paragraphs loses them first
    // and is then dropped itself.
    if (!empty_content(children[removed])) break;
  }
  children.erase(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(removed));
}

template <class Child>
void trim_children_end(std::vector<Child>& children) {
  std::size_t kept = children.size();
  for (; kept > 0; --kept) {
    trim_end(children[kept - 1]);
    if (!empty_content(children[kept - 1])) break;
  }
  children.resize(kept);
}

// Container splits: the blocks (or items) after the cut move to the returned list, the first list
// is trimmed at its end and the second at its start.
std::vector<BlockNode> split_blocks(std::vector<BlockNode>& blocks, std::uint64_t position) {
  std::vector<BlockNode> second;
  auto at = locate(blocks, position);
  // This return comes before the trims, so a position outside the list leaves the blocks exactly
  // as they were.
  if (!at) return second;
  second.reserve(blocks.size() - at->index);
  // Both halves are blocks of the same kind. Cutting the paragraph "abc" at position 4, right
  // after the "c", gives a second paragraph with an empty run, which trim_children_start removes
  // again.
  second.push_back(split_at(blocks[at->index], at->position));
  for (std::size_t i = at->index + 1; i < blocks.size(); ++i) second.push_back(std::move(blocks[i]));
  blocks.resize(at->index + 1);
  trim_children_end(blocks);
  trim_children_start(second);
  return second;
}

// Works like split_blocks, except that splitting an item returns bare blocks, which have to be
// wrapped in a new item. The step from item position to content position is also made here, while
// for blocks the BlockNode overload of split_at makes it.
std::vector<ListItemNode> split_items(std::vector<ListItemNode>& items, std::uint64_t position) {
  std::vector<ListItemNode> second;
  auto at = locate(items, position);
  if (!at) return second;
  second.reserve(items.size() - at->index);
  // Content position inside the item; wraps for the first item at position 0, which stays whole.
  second.push_back(ListItemNode{split_at(items[at->index], at->position - 1)});
  for (std::size_t i = at->index + 1; i < items.size(); ++i) second.push_back(std::move(items[i]));
  items.resize(at->index + 1);
  trim_children_end(items);
  trim_children_start(second);
  return second;
}

}  // namespace

// Sizes ------------------------------------------------------------------------------------------

std::uint64_t node_size(const TextNode& node) { return node.text ? utf8_character_count(*node.text) : 0; }
std::uint64_t node_size(const InlineNode& node) { return node_size(std::get<TextNode>(node.value)); }
// The 2 counts the node's own start and end, one position each. A paragraph with the text "abc"
// has size 5, and a quote around that paragraph has size 7.
std::uint64_t node_size(const ParagraphNode& node) { return 2 + sum_of_sizes(node.content); }
std::uint64_t node_size(const HeadingNode& node) { return 2 + sum_of_sizes(node.content); }
std::uint64_t node_size(const CodeBlockNode& node) { return 2 + sum_of_sizes(node.content); }
std::uint64_t node_size(const QuoteNode& node) { return 2 + sum_of_sizes(node.content); }
std::uint64_t node_size(const ListItemNode& node) { return 2 + sum_of_sizes(node.content); }
std::uint64_t node_size(const BulletListNode& node) { return 2 + sum_of_sizes(node.content); }
std::uint64_t node_size(const OrderedListNode& node) { return 2 + sum_of_sizes(node.content); }
std::uint64_t node_size(const BlockNode& node) {
  return std::visit([](const auto& n) { return node_size(n); }, node.value);
}
// The document adds no start and end of its own: with the single paragraph "abc" its size is 5.
std::uint64_t rich_text_size(const RichText& document) { return sum_of_sizes(document.content); }

std::uint64_t rich_text_end_position(const RichText& document) {
  if (document.content.empty()) return 0;
  std::uint64_t size = rich_text_size(document);
  // Behind a final paragraph the position moves back inside it, after its last character: 4 for
  // the single paragraph "abc". After another kind of block it is the position behind the block.
  return document.content.back().is<ParagraphNode>() ? size - 1 : size;
}

// Node splits -----------------------------------------------------------------------------------

TextNode split_at(TextNode& node, std::uint64_t index) {
  // Copying the whole run first gives the second half its other fields too; just the text is then
  // divided.
  TextNode second = node;
  if (!node.text) return second;
  // `index` counts characters while substr and resize need bytes: in "éa" with a two-byte "é",
  // index 1 is byte 2. An index past the end leaves the whole text in the first half.
  std::size_t cut = utf8_character_offset(*node.text, index);
  second.text = node.text->substr(cut);
  node.text->resize(cut);
  return second;
}

ParagraphNode split_at(ParagraphNode& node, std::uint64_t position) {
  return ParagraphNode{split_runs(node.content, position)};
}

// The second half stays a heading of the same level.
HeadingNode split_at(HeadingNode& node, std::uint64_t position) {
  return HeadingNode{node.level, split_runs(node.content, position)};
}

CodeBlockNode split_at(CodeBlockNode& node, std::uint64_t position) {
  return CodeBlockNode{split_runs(node.content, position)};
}

QuoteNode split_at(QuoteNode& node, std::uint64_t position) { return QuoteNode{split_blocks(node.content, position)}; }

// Returns the blocks after the cut rather than an item; split_items wraps them.
std::vector<BlockNode> split_at(ListItemNode& node, std::uint64_t position) {
  return split_blocks(node.content, position);
}

BulletListNode split_at(BulletListNode& node, std::uint64_t position) {
  return BulletListNode{split_items(node.content, position)};
}

// The second list takes over the same `start`; it does not count on from the items before the cut.
OrderedListNode split_at(OrderedListNode& node, std::uint64_t position) {
  return OrderedListNode{node.start, split_items(node.content, position)};
}

// Takes the position relative to the block's outer start, as `locate` gives it, and passes on one
// relative to the content. Position 3 in the paragraph "hello" becomes 2 and gives "he" and "llo".
// Position 0 wraps to a value that no child can hold, so the whole content stays in the first half
// and the second is empty.
BlockNode split_at(BlockNode& node, std::uint64_t position) {
  // Unsigned arithmetic: relative position 0 gives the largest content position.
  const std::uint64_t content_position = position - 1;
  return std::visit([&](auto& n) { return BlockNode(split_at(n, content_position)); }, node.value);
}

// Trims ------------------------------------------------------------------------------------------

void trim_start(ParagraphNode& node) { trim_runs_start(node.content); }
void trim_end(ParagraphNode& node) { trim_runs_end(node.content); }
void trim_start(HeadingNode& node) { trim_runs_start(node.content); }
void trim_end(HeadingNode& node) { trim_runs_end(node.content); }
void trim_start(CodeBlockNode& node) { trim_runs_start(node.content); }
void trim_end(CodeBlockNode& node) { trim_runs_end(node.content); }
void trim_start(QuoteNode& node) { trim_children_start(node.content); }
void trim_end(QuoteNode& node) { trim_children_end(node.content); }
void trim_start(ListItemNode& node) { trim_children_start(node.content); }
void trim_end(ListItemNode& node) { trim_children_end(node.content); }
void trim_start(BulletListNode& node) { trim_children_start(node.content); }
void trim_end(BulletListNode& node) { trim_children_end(node.content); }
void trim_start(OrderedListNode& node) { trim_children_start(node.content); }
void trim_end(OrderedListNode& node) { trim_children_end(node.content); }
// Trims the content but keeps the block, even if nothing is left in it. Dropping an empty block is
// up to the list that holds it, in trim_children_start or trim_children_end.
void trim_start(BlockNode& node) {
  std::visit([](auto& n) { trim_start(n); }, node.value);
}
void trim_end(BlockNode& node) {
  std::visit([](auto& n) { trim_end(n); }, node.value);
}
// A document with nothing but blank blocks ends up with no blocks at all.
void rich_text_trim_start(RichText& document) { trim_children_start(document.content); }
void rich_text_trim_end(RichText& document) { trim_children_end(document.content); }

// Document operations ------------------------------------------------------------------------------

std::expected<RichText, std::string> rich_text_split_at(RichText& document, std::uint64_t position) {
  // Checked ahead of the split because an empty second list is no sign of failure: a cut at the
  // end of the document gives one too. On failure the document is unchanged. An empty document
  // fails at every position, 0 included.
  if (!locate(document.content, position))
    return std::unexpected("Failed to split rich text at position: " + std::to_string(position));
  std::vector<BlockNode> second = split_blocks(document.content, position);
  // The old selection may point past the shortened content, so it is cleared; the second document
  // starts with its caret at 0.
  document.selection.reset();
  RichText out{.selection = Selection{.start = 0, .end = 0}, .content = std::move(second)};
  return out;
}

void rich_text_append(RichText& document, const RichText& other) {
  // Measured before the insertion, since the caret is placed from the old end.
  const std::uint64_t size = rich_text_size(document);
  document.content.insert(document.content.end(), other.content.begin(), other.content.end());
  // One step past the old end lies inside the first appended block: a document of size 5 gets its
  // caret at 6. With nothing appended the caret stays at 5.
  const std::uint64_t caret = other.content.empty() ? size : size + 1;
  document.selection = Selection{.start = caret, .end = caret};
}

// JSON text ----------------------------------------------------------------------------------------

std::string write_rich_text_json(const RichText& document) { return json::to_text(document); }

std::expected<RichText, std::string> read_rich_text_json(std::string_view text) {
  auto read = json::from_text<RichText>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace ostrel::store
