/*
 * Turns JSON text into a tree of Nodes that own their strings, changes the tagged objects in it
 * and prints it again. Scalars are stored as finished JSON tokens and copied out as they stand,
 * whereas member names are stored without quotes and quoted on printing. tagged_objects() hands
 * out pointers into the tree, so they hold only while the member vectors around them keep their
 * elements in place.
 */
#include "tests/support/json_forms.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "libs/zul_common/src/json/reader.h"
#include "libs/zul_common/src/json/writer.h"

namespace test_support::json_forms {

namespace {

using zul_common::json::Kind;
using zul_common::json::Value;

std::string quoted(std::string_view s) {
  std::string out;
  {
    zul_common::json::Writer w(out);
    w.string(s);
  }
  return out;
}

// A number keeps its lexeme, so 1.0 does not turn into 1. A string is written anew through
// quoted(), so the token is the writer's spelling of it.
Node from_value(Value v) {
  Node n;
  switch (v.kind()) {
    case Kind::Null:
      n.scalar = "null";
      break;
    case Kind::Bool:
      n.scalar = v.as_bool() ? "true" : "false";
      break;
    case Kind::Number:
      n.scalar = std::string(v.number_lexeme());
      break;
    case Kind::String:
      n.scalar = quoted(v.as_string());
      break;
    case Kind::Array:
    case Kind::Object:
      n.kind = v.is_array() ? Node::Kind::Array : Node::Kind::Object;
      for (Value child : v.children())
        n.members.emplace_back(v.is_object() ? std::string(child.key()) : "", from_value(child));
      break;
  }
  return n;
}

// The whitespace goes after each token, and print() adds some in front of the first. Spaced output
// uses the four characters JSON allows: space, tab, carriage return and newline.
void print_to(const Node& n, bool spaced, std::string& out) {
  const std::string_view ws = spaced ? " \t\r\n" : "";
  const auto token = [&](std::string_view t) {
    out += t;
    out += ws;
  };
  if (n.kind == Node::Kind::Scalar) {
    token(n.scalar);
    return;
  }
  const bool object = n.kind == Node::Kind::Object;
  token(object ? "{" : "[");
  for (size_t i = 0; i < n.members.size(); ++i) {
    if (i) token(",");
    if (object) {
      token(quoted(n.members[i].first));
      token(":");
    }
    print_to(n.members[i].second, spaced, out);
  }
  token(object ? "}" : "]");
}

// The order matters: an object with "c" before "t" does not count, nor does one with a third
// member. An object already rewritten to such a form is therefore not found again.
bool is_tagged(const Node& n) {
  if (n.kind != Node::Kind::Object || n.members.empty() || n.members.size() > 2) return false;
  if (n.members[0].first != "t") return false;
  return n.members.size() == 1 || n.members[1].first == "c";
}

// Adds an object before descending into it, which gives document order with parents ahead of their
// children.
void collect(Node& n, std::vector<Node*>& out) {
  if (is_tagged(n)) out.push_back(&n);
  for (auto& [key, child] : n.members) collect(child, out);
}

Node scalar(std::string token) {
  Node n;
  n.scalar = std::move(token);
  return n;
}

}  // namespace

Node parse(std::string_view text) {
  auto doc = zul_common::json::parse(text);
  if (!doc) std::abort();  // the texts come from the tests themselves
  return from_value(doc->root());
}

std::string print(const Node& n, bool spaced) {
  std::string out = spaced ? " \n" : "";
  print_to(n, spaced, out);
  return out;
}

std::vector<Node*> tagged_objects(Node& root) {
  std::vector<Node*> out;
  collect(root, out);
  return out;
}

// An array or object payload has an empty scalar and so counts as a payload. The string "null"
// counts too, because its token includes the quotes.
bool has_payload(const Node& tagged) {
  return tagged.members.size() == 2 && tagged.members[1].second.scalar != "null";
}

// REQUIRES: `tagged` has the shape is_tagged() accepts, since the tag is taken from the first
// member and the payload from the second. HeldBack and NoPayload leave an object without "c" as it
// is.
void rewrite(Node& tagged, Rewrite how) {
  auto& m = tagged.members;
  const Node tag = m[0].second;
  const bool with_payload = m.size() == 2;
  switch (how) {
    case Rewrite::HeldBack:
      if (with_payload) std::swap(m[0], m[1]);
      break;
    case Rewrite::ArrayForm: {
      // Built completely before the assignment, because m refers to the members that the
      // assignment replaces.
      Node array;
      array.kind = Node::Kind::Array;
      array.members.emplace_back("", tag);
      array.members.emplace_back("", with_payload ? m[1].second : scalar("null"));
      tagged = std::move(array);
      break;
    }
    case Rewrite::UnknownMembers: {
      // {"t":"A","c":1} becomes
      // {"T":"Close","t":"A","cc":[1,{"t":"Close","c":null}],"c":1,"":null}. The extra names
      // resemble the real ones, and the nested object looks like a message itself, so a reader has
      // to skip it whole.
      Node noise = parse(R"([1,{"t":"Close","c":null}])");
      m.insert(m.begin(), {"T", scalar(R"("Close")")});
      m.insert(m.begin() + 2, {"cc", noise});
      m.emplace_back("", scalar("null"));
      break;
    }
    case Rewrite::DuplicateTag:
      m.emplace_back("t", tag);
      break;
    case Rewrite::DuplicatePayload:
      if (!with_payload) m.emplace_back("c", scalar("null"));
      m.emplace_back("c", Node(m[1].second));
      break;
    case Rewrite::LowerCaseTag: {
      // The token still has its quotes, which lowering leaves alone: "Close" becomes "close". The
      // unsigned char parameter keeps bytes above 127 from reaching tolower as negative values.
      std::string& name = m[0].second.scalar;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      break;
    }
    case Rewrite::NoPayload:
      if (with_payload) m.pop_back();
      break;
  }
}

std::string rewritten(std::string_view text, size_t index, Rewrite how) {
  // Does not use parse(), which aborts on text that is not JSON. The text comes back untouched in
  // that case and when the index is too large; otherwise the whole tree is printed compactly.
  auto doc = zul_common::json::parse(text);
  if (!doc) return std::string(text);
  Node root = from_value(doc->root());
  std::vector<Node*> tagged = tagged_objects(root);
  if (index >= tagged.size()) return std::string(text);
  rewrite(*tagged[index], how);
  return print(root);
}

std::string rewritten_all(std::string_view text, Rewrite how) {
  Node root = parse(text);
  // Innermost first, so that rewriting an outer object cannot move an inner one.
  std::vector<Node*> tagged = tagged_objects(root);
  // The list was taken before the first change, so tagged objects that UnknownMembers inserts are
  // not rewritten in turn.
  for (auto it = tagged.rbegin(); it != tagged.rend(); ++it) rewrite(**it, how);
  return print(root);
}

std::string spaced(std::string_view text) {
  return print(parse(text), true);
}

}  // namespace test_support::json_forms
