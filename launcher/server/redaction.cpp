#include "launcher/server/redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "launcher/util/json_depth.h"

namespace palvorn::server {
namespace {

constexpr std::size_t NPOS = std::string_view::npos;
constexpr char QUOTED_REPLACEMENT[] = "\"[token removed]\"";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the `digits` hexadecimal digits at `pos`, or absent.
std::optional<std::uint32_t> hex_at(std::string_view text, std::size_t pos, std::size_t digits) {
  if (pos + digits > text.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int digit = hex_value(text[pos + k]);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The code point of the JSON string escape at `pos` (which holds a backslash) and its length.
std::optional<std::pair<std::uint32_t, std::size_t>> json_escape_at(std::string_view text,
                                                                    std::size_t pos) {
  if (pos + 1 >= text.size()) return std::nullopt;
  static constexpr std::pair<char, std::uint32_t> SHORT[] = {{'"', 0x22}, {'\\', 0x5C}, {'/', 0x2F},
                                                             {'b', 0x08}, {'f', 0x0C},  {'n', 0x0A},
                                                             {'r', 0x0D}, {'t', 0x09}};
  for (const auto& [letter, code_point] : SHORT) {
    if (text[pos + 1] == letter) return std::pair<std::uint32_t, std::size_t>{code_point, 2};
  }
  if (text[pos + 1] != 'u') return std::nullopt;
  const auto unit = hex_at(text, pos + 2, 4);
  if (!unit) return std::nullopt;
  if (*unit >= 0xD800 && *unit <= 0xDBFF && text.substr(pos + 6, 2) == "\\u") {
    const auto low = hex_at(text, pos + 8, 4);
    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
      return std::pair<std::uint32_t, std::size_t>{
          0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), 12};
    }
  }
  return std::pair<std::uint32_t, std::size_t>{*unit, 6};
}

// One spelling unit of a text: a JSON escape, a percent-encoded byte, or a byte as written, with
// the bytes it stands for (a code point in UTF-8).
struct Unit {
  std::size_t length = 1;
  std::array<char, 4> bytes{};
  std::size_t count = 1;
};

Unit unit_at(std::string_view text, std::size_t pos) {
  Unit unit;
  unit.bytes[0] = text[pos];
  if (text[pos] == '\\') {
    if (const auto escape = json_escape_at(text, pos)) {
      const std::uint32_t cp = escape->first;
      unit.length = escape->second;
      auto byte = [](std::uint32_t value) { return static_cast<char>(value); };
      if (cp < 0x80) {
        unit.bytes = {byte(cp)};
      } else if (cp < 0x800) {
        unit.bytes = {byte(0xC0 | (cp >> 6)), byte(0x80 | (cp & 0x3F))};
        unit.count = 2;
      } else if (cp < 0x10000) {
        unit.bytes = {byte(0xE0 | (cp >> 12)), byte(0x80 | ((cp >> 6) & 0x3F)),
                      byte(0x80 | (cp & 0x3F))};
        unit.count = 3;
      } else {
        unit.bytes = {byte(0xF0 | (cp >> 18)), byte(0x80 | ((cp >> 12) & 0x3F)),
                      byte(0x80 | ((cp >> 6) & 0x3F)), byte(0x80 | (cp & 0x3F))};
        unit.count = 4;
      }
    }
  } else if (text[pos] == '%') {
    if (const auto value = hex_at(text, pos + 1, 2)) {
      unit.length = 3;
      unit.bytes[0] = static_cast<char>(*value);
    }
  }
  return unit;
}

// One character of a token for the spelling-by-spelling search: a UTF-8 sequence, which JSON
// may also write as \uXXXX, or a byte that is not UTF-8, which JSON cannot escape.
struct TokenChar {
  std::string_view raw;
  std::uint32_t code_point = 0;
  bool escapable = false;
};

bool continuation(std::string_view text, std::size_t pos) {
  return pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
}

std::vector<TokenChar> token_chars(std::string_view token) {
  std::vector<TokenChar> out;
  std::size_t i = 0;
  while (i < token.size()) {
    const auto lead = static_cast<unsigned char>(token[i]);
    std::size_t length = 1;
    std::uint32_t code_point = lead;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07;
    } else if (lead >= 0x80) {
      length = 0;  // not UTF-8
    }
    bool valid = length > 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = continuation(token, i + k);
      if (valid) code_point = (code_point << 6) | (static_cast<unsigned char>(token[i + k]) & 0x3F);
    }
    if (!valid) {
      out.push_back({token.substr(i, 1), lead, false});
      ++i;
      continue;
    }
    out.push_back({token.substr(i, length), code_point, true});
    i += length;
  }
  return out;
}

// Finds one token in texts. A token without "\" or "%" is searched on the text read unit by unit
// (each "\" or "%" in the text can then only begin an escape), by Knuth-Morris-Pratt over the
// bytes the units stand for, a match counting only from the start of a unit to the end of one.
// Another token is searched spelling by spelling from every byte.
class TokenMatcher {
 public:
  explicit TokenMatcher(std::string token)
      : token_(std::move(token)),
        linear_(token_.find_first_of("\\%") == std::string::npos),
        starts_(token_.size(), NPOS) {
    may_begin_.fill(false);
    may_begin_[static_cast<unsigned char>(token_.front())] = true;
    may_begin_['\\'] = may_begin_['%'] = true;
    if (linear_) {
      prefix_.assign(token_.size(), 0);
      for (std::size_t i = 1, k = 0; i < token_.size(); ++i) {
        while (k > 0 && token_[i] != token_[k]) k = prefix_[k - 1];
        if (token_[i] == token_[k]) ++k;
        prefix_[i] = k;
      }
    } else {
      chars_ = token_chars(token_);
    }
  }

  // Whether every match starts and ends on the boundary of a spelling unit.
  bool linear() const { return linear_; }

  // Appends `text` to `out` with every match replaced; true when there was one. With a null
  // `out`, only tells whether there is one. Stops once `out` holds more than `max_bytes`.
  bool replace(std::string_view text, std::string* out, std::size_t max_bytes = NPOS) {
    std::size_t emitted = 0;
    bool found = false;
    auto matched = [&](std::size_t start, std::size_t end) {
      found = true;
      if (!out) return false;
      out->append(text.substr(emitted, start - emitted)).append(TOKEN_REPLACEMENT);
      emitted = end;
      return out->size() <= max_bytes;
    };
    if (linear_) {
      search_units(text, matched);
    } else {
      search_spellings(text, matched);
    }
    if (out && out->size() <= max_bytes) out->append(text.substr(emitted));
    return found;
  }

 private:
  // The next position from `pos` where a unit that begins the token may start.
  std::size_t skip(std::string_view text, std::size_t pos) const {
    while (pos < text.size() && !may_begin_[static_cast<unsigned char>(text[pos])]) ++pos;
    return pos;
  }

  template <typename Matched>
  void search_units(std::string_view text, Matched& matched) {
    const std::size_t m = token_.size();
    std::size_t state = 0, decoded = 0, pos = 0;
    while (pos < text.size()) {
      if (state == 0) {
        pos = skip(text, pos);
        if (pos == text.size()) break;
      }
      const Unit unit = unit_at(text, pos);
      for (std::size_t k = 0; k < unit.count; ++k) {
        const char byte = unit.bytes[k];
        starts_[decoded % m] = k == 0 ? pos : NPOS;
        ++decoded;
        while (state > 0 && token_[state] != byte) state = prefix_[state - 1];
        if (token_[state] == byte) ++state;
        if (state < m) continue;
        const std::size_t start = starts_[decoded % m];
        if (k + 1 == unit.count && start != NPOS) {
          if (!matched(start, pos + unit.length)) return;
          state = 0;
        } else {
          state = prefix_[m - 1];
        }
      }
      pos += unit.length;
    }
  }

  template <typename Matched>
  void search_spellings(std::string_view text, Matched& matched) {
    std::size_t pos = 0;
    while ((pos = skip(text, pos)) < text.size()) {
      if (const std::size_t length = spelled_at(text, pos)) {
        if (!matched(pos, pos + length)) return;
        pos += length;
      } else {
        ++pos;
      }
    }
  }

  // Appends to `ends_` every position where a spelling of `c` that begins at `pos` ends: as
  // written, as a JSON escape, or percent-encoded.
  void char_ends(std::string_view text, std::size_t pos, const TokenChar& c) {
    auto add = [&](std::size_t end) {
      if (std::find(next_.begin(), next_.end(), end) == next_.end()) next_.push_back(end);
    };
    if (pos >= text.size()) return;
    if (text.compare(pos, c.raw.size(), c.raw) == 0) add(pos + c.raw.size());
    if (text[pos] == '\\' && c.escapable) {
      const auto escape = json_escape_at(text, pos);
      if (escape && escape->first == c.code_point) add(pos + escape->second);
    }
    if (text[pos] == '%') {
      std::size_t at = pos;
      for (char byte : c.raw) {
        const auto value =
            at < text.size() && text[at] == '%' ? hex_at(text, at + 1, 2) : std::nullopt;
        if (!value || *value != static_cast<unsigned char>(byte)) return;
        at += 3;
      }
      add(at);
    }
  }

  // How many bytes of `text` from `pos` spell the whole token (the longest spelling); 0 when
  // none does. Every spelling of each character is followed, since one can be a prefix of
  // another: a backslash as written is also the first byte of the escape that spells one.
  std::size_t spelled_at(std::string_view text, std::size_t pos) {
    at_.assign(1, pos);
    for (const auto& c : chars_) {
      next_.clear();
      for (std::size_t p : at_) char_ends(text, p, c);
      if (next_.empty()) return 0;
      at_.swap(next_);
    }
    return *std::max_element(at_.begin(), at_.end()) - pos;
  }

  std::string token_;
  bool linear_;
  std::array<bool, 256> may_begin_{};
  std::vector<std::size_t> prefix_;  // the prefix function of the token
  std::vector<std::size_t> starts_;  // per decoded byte of the last m: its unit's start, or NPOS
  std::vector<TokenChar> chars_;
  std::vector<std::size_t> at_, next_;
};

// The matchers of the distinct non-empty tokens, longest first.
std::vector<TokenMatcher> matchers_of(const std::vector<std::string>& tokens) {
  std::vector<std::string> ordered;
  for (const auto& token : tokens) {
    if (!token.empty()) ordered.push_back(token);
  }
  std::sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  std::vector<TokenMatcher> out;
  out.reserve(ordered.size());
  for (auto& token : ordered) out.emplace_back(std::move(token));
  return out;
}

bool any_found(std::string_view text, std::vector<TokenMatcher>& matchers) {
  for (auto& matcher : matchers) {
    if (matcher.replace(text, nullptr)) return true;
  }
  return false;
}

// Appends `text` to `out` with every token replaced, the longest first, each in the output of
// the one before; `scratch` holds what lies between. A token that is not there costs one search
// and no copy.
void replace_all(std::string_view text, std::vector<TokenMatcher>& matchers, std::string& out,
                 std::array<std::string, 2>& scratch) {
  std::string_view current = text;
  std::size_t which = 0;
  for (auto& matcher : matchers) {
    if (!matcher.replace(current, nullptr)) continue;
    std::string& next = scratch[which];
    next.clear();
    matcher.replace(current, &next);
    current = next;
    which ^= 1;
  }
  out.append(current);
}

// `text` with every token replaced, as replace_all does; absent past `max_bytes`.
std::optional<std::string> replaced(std::string_view text, std::vector<TokenMatcher>& matchers,
                                    std::size_t max_bytes) {
  std::optional<std::string> current;
  for (auto& matcher : matchers) {
    const std::string_view from = current ? std::string_view(*current) : text;
    if (!matcher.replace(from, nullptr)) continue;
    std::string next;
    next.reserve(std::min(from.size(), max_bytes));
    matcher.replace(from, &next, max_bytes);
    if (next.size() > max_bytes) return std::nullopt;
    current = std::move(next);
  }
  if (!current && text.size() > max_bytes) return std::nullopt;
  return current ? std::move(current) : std::string(text);
}

bool scalar_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
         c == 'E';
}

// The end of the JSON string whose opening quote is at `pos`: the position of its closing quote.
std::size_t string_end(std::string_view text, std::size_t pos) {
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

// The valid JSON `body` in its own layout with the tokens replaced inside each string, and each
// scalar that holds a token replaced by the quoted replacement; absent past `max_bytes`.
std::optional<std::string> redact_json(std::string_view body, std::vector<TokenMatcher>& matchers,
                                       std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(body.size(), max_bytes));
  std::array<std::string, 2> scratch;
  std::size_t emitted = 0;  // what is in `out` of the body; the rest goes in large pieces
  auto copy_to = [&](std::size_t end) {
    out.append(body.substr(emitted, end - emitted));
    emitted = end;
  };
  std::size_t pos = 0;
  while (pos < body.size()) {
    const char c = body[pos];
    if (c == '"') {
      const std::size_t end = string_end(body, pos);
      const std::string_view inner = body.substr(pos + 1, end - pos - 1);
      if (any_found(inner, matchers)) {
        copy_to(pos + 1);
        replace_all(inner, matchers, out, scratch);
        emitted = end;
      }
      pos = end + 1;
    } else if (scalar_byte(c)) {
      std::size_t end = pos;
      while (end < body.size() && scalar_byte(body[end])) ++end;
      if (any_found(body.substr(pos, end - pos), matchers)) {
        copy_to(pos);
        out += QUOTED_REPLACEMENT;
        emitted = end;
      }
      pos = end;
    } else {
      ++pos;  // punctuation, white space, a byte-order mark
    }
    if (out.size() > max_bytes) return std::nullopt;
  }
  copy_to(body.size());
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

bool is_json(std::string_view text) {
  return util::json_depth_within(text) && nlohmann::json::accept(text.begin(), text.end());
}

}  // namespace

std::string redact_tokens(std::string_view text, const std::vector<std::string>& tokens) {
  auto matchers = matchers_of(tokens);
  return *replaced(text, matchers, NPOS);
}

std::optional<std::string> redact_body_within(std::string_view body,
                                              const std::vector<std::string>& tokens,
                                              std::size_t max_bytes) {
  auto matchers = matchers_of(tokens);
  if (!any_found(body, matchers)) {
    if (body.size() > max_bytes) return std::nullopt;
    return std::string(body);
  }
  if (is_json(body)) {
    auto json = redact_json(body, matchers, max_bytes);
    if (!json) return std::nullopt;
    // A token that only the punctuation spells, or (for a token searched spelling by spelling)
    // a replacement that began inside an escape, leaves the body to be replaced as text.
    const bool spelled_by_layout = any_found(*json, matchers);
    const bool linear = std::all_of(matchers.begin(), matchers.end(),
                                    [](const TokenMatcher& matcher) { return matcher.linear(); });
    if (!spelled_by_layout && (linear || is_json(*json))) return json;
  }
  return replaced(body, matchers, max_bytes);
}

std::string redact_body_tokens(std::string_view body, const std::vector<std::string>& tokens) {
  return *redact_body_within(body, tokens, std::numeric_limits<std::size_t>::max());
}

}  // namespace palvorn::server
