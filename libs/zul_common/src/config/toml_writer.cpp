#include "libs/zul_common/src/config/toml_writer.h"

#include <fmt/format.h>

namespace zul_common::config::toml_text {

namespace {

constexpr std::string_view kIndent = "    ";

bool is_control(char c) {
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

void append_one_line(std::string& out, std::string_view s) {
  if (fits_literal(s)) {
    out += '\'';
    out += s;
    out += '\'';
  } else {
    out += '"';
    append_escaped(out, s, false);
    out += '"';
  }
}

}  // namespace

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    append_one_line(out, key);
  }
}

void append_string(std::string& out, std::string_view s) {
  if (s.find('\n') == std::string_view::npos) {
    append_one_line(out, s);
  } else if (fits_multiline_literal(s)) {
    // The reader drops the line feed right after the opening quotes.
    out += "'''\n";
    out += s;
    out += "'''";
  } else {
    out += "\"\"\"\n";
    append_escaped(out, s, true);
    out += "\"\"\"";
  }
}

void append_array(std::string& out, const std::vector<std::string>& elements, bool inline_layout) {
  if (inline_layout || elements.size() < 2) {
    out += '[';
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) out += ", ";
      out += elements[i];
    }
    out += ']';
    return;
  }
  out += "[\n";
  for (const std::string& e : elements) {
    out += kIndent;
    out += e;
    out += ",\n";
  }
  out += ']';
}

void append_header(std::string& out, std::string_view path) {
  if (!out.empty()) out += '\n';
  out += '[';
  out += path;
  out += "]\n";
}

}  // namespace zul_common::config::toml_text
