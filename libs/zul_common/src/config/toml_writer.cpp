/*
 * Builds TOML text piece by piece, appending keys, strings, arrays and table headers to a string
 * that the caller owns. For a string it first tries a literal form, which is copied as it stands,
 * and falls back to a basic form with escapes when some character rules that out. Arrays take
 * elements that are already rendered, so nested values are built from the inside out.
 */
#include "libs/zul_common/src/config/toml_writer.h"

#include <fmt/format.h>

namespace zul_common::config::toml_text {

namespace {

constexpr std::string_view kIndent = "    ";

bool is_control(char c) {
  // Without the cast, bytes above 0x7F would be negative where char is signed and would count as
  // controls.
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A literal string takes every character but its own quote and the controls other than tab.
bool fits_literal(std::string_view s) {
  for (char c : s)
    if (c == '\'' || (is_control(c) && c != '\t')) return false;
  return true;
}

// A multi-line literal string may hold line feeds and one or two quotes in a row.
bool fits_multiline_literal(std::string_view s) {
  if (s.find("'''") != std::string_view::npos) return false;
  for (char c : s)
    if (is_control(c) && c != '\t' && c != '\n') return false;
  return true;
}

void append_escaped(std::string& out, std::string_view s, bool keep_line_feeds) {
  for (char c : s) {
    switch (c) {
      // Escaped in the multi-line form too, so that three quotes in the text cannot close the
      // string early.
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += keep_line_feeds ? "\n" : "\\n";
        break;
      case '\t':
        out += '\t';
        break;
      default:
        if (is_control(c)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
}

// The four ways TOML writes a string.
struct StringForm {
  std::string_view open;
  std::string_view close;
  bool escaped;
  bool keeps_line_feeds;
};
// A multi-line string drops the line feed right after its opening quotes, so the text
// starts on the next line.
constexpr StringForm kLiteral{"'", "'", false, false};
constexpr StringForm kBasic{"\"", "\"", true, false};
constexpr StringForm kMultiLineLiteral{"'''\n", "'''", false, true};
constexpr StringForm kMultiLineBasic{"\"\"\"\n", "\"\"\"", true, true};

void append_in(std::string& out, std::string_view s, const StringForm& form) {
  out += form.open;
  if (form.escaped) {
    append_escaped(out, s, form.keeps_line_feeds);
  } else {
    out += s;
  }
  out += form.close;
}

const StringForm& one_line_form(std::string_view s) {
  return fits_literal(s) ? kLiteral : kBasic;
}

}  // namespace

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    append_in(out, key, one_line_form(key));
  }
}

void append_string(std::string& out, std::string_view s) {
  // Only a line feed selects a multi-line form. A lone CR stays on one line as \r, while a text
  // with CR LF fails the literal check and becomes a multi-line basic string with \r escaped and
  // the line feed kept.
  if (s.find('\n') == std::string_view::npos) {
    append_in(out, s, one_line_form(s));
  } else {
    append_in(out, s, fits_multiline_literal(s) ? kMultiLineLiteral : kMultiLineBasic);
  }
}

void append_quoted(std::string& out, std::string_view s) {
  append_in(out, s, kBasic);
}

void append_array(std::string& out, const std::vector<std::string>& elements, size_t depth) {
  if (elements.size() < 2) {
    out += '[';
    if (!elements.empty()) out += elements.front();
    out += ']';
    return;
  }
  out += "[\n";
  for (const std::string& e : elements) {
    // Runs depth + 1 times: at depth 1 the elements get eight spaces and the closing bracket four.
    for (size_t i = 0; i <= depth; ++i) out += kIndent;
    out += e;
    out += ",\n";
  }
  for (size_t i = 0; i < depth; ++i) out += kIndent;
  out += ']';
}

void append_header(std::string& out, std::string_view path) {
  if (!out.empty()) out += '\n';
  out += '[';
  out += path;
  out += "]\n";
}

}  // namespace zul_common::config::toml_text
