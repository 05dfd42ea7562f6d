#pragma once
// Sizes, positions and editing of the rich-text document of a scene's script (the types are
// generated from the schema: RichText, BlockNode and the node records).
//
// Positions count places in a flat walk of the document: a run of text spans its code points,
// every block and list item adds one place for its opening and one for its closing boundary, and
// the document itself adds none. Inside a block, relative position 0 lies before its opening
// boundary; its content position is the relative position minus one. No size is cached: every
// call walks the tree.
//
// Splitting cuts a node in two at a position, keeps the first part in place and returns the
// second part; the white space and the emptied nodes at the cut are trimmed away by the enclosing
// container. The operations work on a copy that the caller owns.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/store/gen/rich_text.hpp"

namespace ostrel::store {

// Sizes ------------------------------------------------------------------------------------------

// The number of code points of the run's text (0 when it has none).
std::uint64_t node_size(const TextNode& node);
std::uint64_t node_size(const InlineNode& node);
std::uint64_t node_size(const ParagraphNode& node);
std::uint64_t node_size(const HeadingNode& node);
std::uint64_t node_size(const CodeBlockNode& node);
std::uint64_t node_size(const QuoteNode& node);
std::uint64_t node_size(const ListItemNode& node);
std::uint64_t node_size(const BulletListNode& node);
std::uint64_t node_size(const OrderedListNode& node);
std::uint64_t node_size(const BlockNode& node);
// The sum of the sizes of the document's blocks.
std::uint64_t rich_text_size(const RichText& document);

// Where the caret goes at the end of a script: 0 without blocks; the document's size, less one
// when the last block is a paragraph (the end of its text, inside its closing boundary).
std::uint64_t rich_text_end_position(const RichText& document);

// Node splits -----------------------------------------------------------------------------------
//
// Each changes the node into its first part and returns its second part. A position beyond the
// node's content leaves the node whole and returns an empty second part; splits never fail.

// At a code-point index; both parts keep the run's four marks. A run without text stays as it is
// and its second part has no text either.
TextNode split_at(TextNode& node, std::uint64_t index);
// At content positions.
ParagraphNode split_at(ParagraphNode& node, std::uint64_t position);
HeadingNode split_at(HeadingNode& node, std::uint64_t position);
CodeBlockNode split_at(CodeBlockNode& node, std::uint64_t position);
QuoteNode split_at(QuoteNode& node, std::uint64_t position);
// The blocks of the second part, which the list wraps in a new item.
std::vector<BlockNode> split_at(ListItemNode& node, std::uint64_t position);
BulletListNode split_at(BulletListNode& node, std::uint64_t position);
// The second list keeps the first list's `start`.
OrderedListNode split_at(OrderedListNode& node, std::uint64_t position);
// At a relative position; the second part is a block of the same kind. Relative position 0 wraps
// to the largest content position, so the block stays whole.
BlockNode split_at(BlockNode& node, std::uint64_t position);

// Trims ------------------------------------------------------------------------------------------
//
// Remove white space (the Unicode White_Space characters) and the nodes left empty at one end of a
// container, up to the first node that keeps content; nothing beyond it changes.

void trim_start(ParagraphNode& node);
void trim_end(ParagraphNode& node);
void trim_start(HeadingNode& node);
void trim_end(HeadingNode& node);
void trim_start(CodeBlockNode& node);
void trim_end(CodeBlockNode& node);
void trim_start(QuoteNode& node);
void trim_end(QuoteNode& node);
void trim_start(ListItemNode& node);
void trim_end(ListItemNode& node);
void trim_start(BulletListNode& node);
void trim_end(BulletListNode& node);
void trim_start(OrderedListNode& node);
void trim_end(OrderedListNode& node);
void trim_start(BlockNode& node);
void trim_end(BlockNode& node);
void rich_text_trim_start(RichText& document);
void rich_text_trim_end(RichText& document);

// Document operations ------------------------------------------------------------------------------

// Cuts the document at a document position: it keeps the first part, without selection and trimmed
// at its end, and the second part is returned with the caret at 0, trimmed at its start. A
// position beyond the document's blocks (also any position in a document without blocks) fails
// with "Failed to split rich text at position: <position>" and leaves the document unchanged.
std::expected<RichText, std::string> rich_text_split_at(RichText& document, std::uint64_t position);

// Appends copies of the other document's blocks, joins and trims nothing, and puts the caret just
// inside the first appended block (the previous size plus one), or at the previous size when the
// other document has no blocks.
void rich_text_append(RichText& document, const RichText& other);

// JSON text ----------------------------------------------------------------------------------------

// Compact JSON: every field in declared order, the tag "type" first, absent values as null.
std::string write_rich_text_json(const RichText& document);
// Reads the JSON form (objects or arrays nested at most 127 deep; only white space may follow);
// the error is the reader's message with its line and column.
std::expected<RichText, std::string> read_rich_text_json(std::string_view text);

}  // namespace ostrel::store
