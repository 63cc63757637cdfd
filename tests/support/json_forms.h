// Other spellings of one tagged JSON message, for checking that a reader accepts every form a
// peer may send and refuses the broken ones.
//
// A text is parsed into a small editable tree; the tagged enumeration objects in it (objects
// whose keys are "t" first and then at most "c") are found in document order, the outermost
// first, and one or all of them are rewritten; the tree is then printed compactly again, or
// with whitespace around every token.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support::json_forms {

struct Node {
  enum class Kind { Scalar, Array, Object } kind = Kind::Scalar;
  std::string scalar;  // the token as written: a number, true, false, null or a quoted string
  std::vector<std::pair<std::string, Node>> members;  // arrays leave the keys empty
};

// REQUIRES: `text` is valid JSON.
Node parse(std::string_view text);
std::string print(const Node& n, bool spaced = false);

// The tagged enumeration objects of the tree, outermost first.
std::vector<Node*> tagged_objects(Node& root);

enum class Rewrite {
  HeldBack,          // "c" moved before "t"
  ArrayForm,         // [name, payload], null for a unit variant
  UnknownMembers,    // other keys before, between and after "t" and "c"
  DuplicateTag,      // a second "t"
  DuplicatePayload,  // a second "c" (two null ones for a unit variant)
  LowerCaseTag,      // the variant name in lower case
  NoPayload,         // "c" removed
};

// Rewrites one tagged object in place.
void rewrite(Node& tagged, Rewrite how);
// `text` with its index-th tagged object rewritten (index 0 is the outermost); `text` itself
// when it is not JSON or has no such object.
std::string rewritten(std::string_view text, size_t index, Rewrite how);
// `text` with every tagged object rewritten.
std::string rewritten_all(std::string_view text, Rewrite how);
// `text` with whitespace around every token.
std::string spaced(std::string_view text);
// True when the tagged object holds "c" with a value other than null.
bool has_payload(const Node& tagged);

}  // namespace test_support::json_forms
