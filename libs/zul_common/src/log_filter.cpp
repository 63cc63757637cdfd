/*
 * Turns a filter text into a default level, a list of target prefixes with levels, and an optional
 * message expression, then judges records against them. parse() sorts the prefixes longest first,
 * and enabled() relies on that order by stopping at the first that covers the target. enabled()
 * needs only level and target, while matches() needs the finished message. choose_log_filter()
 * replaces an unusable text as a whole by the built-in filter.
 */
#include "libs/zul_common/src/log_filter.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <re2/re2.h>

#include "libs/zul_common/src/text.h"

namespace zul_common {

using log::Level;

// Matched in time linear in the message and without recursion, so that no message, however
// long, can exhaust the stack of the thread that logs it.
struct LogFilter::MessageExpression {
  explicit MessageExpression(std::string_view pattern) : regex(as_piece(pattern), options()) {}

  static re2::StringPiece as_piece(std::string_view text) {
    return re2::StringPiece(text.data(), text.size());
  }
  static RE2::Options options() {
    RE2::Options o;
    // RE2 would otherwise print a bad pattern itself; parse() learns of it from ok().
    o.set_log_errors(false);
    return o;
  }

  RE2 regex;
};

namespace {

constexpr std::array<std::pair<std::string_view, Level>, 6> kLevelNames{{
    {"off", Level::Off},
    {"error", Level::Error},
    {"warn", Level::Warn},
    {"info", Level::Info},
    {"debug", Level::Debug},
    {"trace", Level::Trace},
}};

std::optional<Level> parse_level(std::string_view name) {
  for (const auto& [text, level] : kLevelNames) {
    if (text::equals_ignore_ascii_case(name, text)) return level;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kBlanks) - begin + 1);
}

// Entries name target prefixes as plain text: "libkorvel::ip" covers "libkorvel::ipc" too.
bool covers(std::string_view prefix, std::string_view target) {
  return target.starts_with(prefix);
}

}  // namespace

LogFilter::LogFilter(Level level) : default_level_(level) {}

std::optional<LogFilter> LogFilter::parse(std::string_view filter_text) {
  std::string_view entries = filter_text;
  std::optional<std::string_view> expression;
  // Cut at the first slash before splitting at commas, so the expression may hold commas, "=" and
  // more slashes: "info/a,b/c" has the entry "info" and the expression "a,b/c".
  if (size_t slash = filter_text.find('/'); slash != std::string_view::npos) {
    entries = filter_text.substr(0, slash);
    expression = filter_text.substr(slash + 1);
  }

  LogFilter filter;
  while (true) {
    size_t comma = entries.find(',');
    std::string_view entry = trim(entries.substr(0, comma));
    if (!entry.empty()) {
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(entry);
        if (!level) return std::nullopt;
        filter.default_level_ = *level;
      } else {
        std::string_view target = trim(entry.substr(0, eq));
        // A second "=" ends up in the level text and fails there: "a=b=info" asks for the level
        // "b=info".
        auto level = parse_level(trim(entry.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) {
          same->level = *level;
        } else {
          filter.directives_.push_back(Directive{std::string(target), *level});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    entries.remove_prefix(comma + 1);
  }
  // Targets are unique by now, and two different ones of equal length cannot both begin the same
  // target, so the first match in this order is the most specific.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });

  if (expression) {
    auto compiled = std::make_shared<const MessageExpression>(*expression);
    if (!compiled->regex.ok()) return std::nullopt;
    filter.message_ = std::move(compiled);
  }
  return filter;
}

// The covering entry replaces the default even when it is stricter: under "debug,zul_common=warn",
// a zul_common record at Info (3) fails against Warn (2).
bool LogFilter::enabled(Level level, std::string_view target) const {
  Level admitted = default_level_;
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) {
      admitted = d.level;
      break;
    }
  }
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(admitted);
}

bool LogFilter::matches(std::string_view message) const {
  if (!message_) return true;
  return RE2::PartialMatch(MessageExpression::as_piece(message), message_->regex);
}

// Must not be below anything enabled() admits, or such records would be dropped at the call site:
// "info,libkorvel::ipc=trace" gives Trace.
Level LogFilter::max_level() const {
  Level most = default_level_;
  for (const Directive& d : directives_) most = std::max(most, d.level);
  return most;
}

LogFilter default_log_filter() {
  return LogFilter(Level::Debug);
}

// An empty but set value is a valid text and switches every target off; only an unset or invalid
// one gets the built-in filter.
LogFilter choose_log_filter(std::optional<std::string_view> value) {
  if (value && text::is_valid_utf8(*value)) {
    if (auto parsed = LogFilter::parse(*value)) return std::move(*parsed);
  }
  return default_log_filter();
}

LogFilter log_filter_from_env() {
  const char* value = std::getenv(kLogFilterVariable);
  if (value == nullptr) return choose_log_filter(std::nullopt);
  return choose_log_filter(std::string_view(value));
}

}  // namespace zul_common
