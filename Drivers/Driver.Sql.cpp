// Driver.Sql.cpp - the SQL lexer of the drivers.
#include "Driver.Sql.h"

namespace kestrova::driver::support {

namespace {

// Cuts SQL text into tokens that lie end to end, so their texts put together give the statement
// back unchanged. Tokenize chooses a branch from the first bytes of each token and finds its end,
// with QuotedEnd and DollarTagLength for the quoted forms. Tokens hold positions only, so
// TokenName needs the very text they were cut from, and Significant returns indexes into the token
// list. The byte tests count everything from 0x80 up as a letter, which keeps a UTF-8 name in one
// piece.
bool IsWordStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
// A "$" continues a word but does not start one: "a$1" is a single word, while "$1" on its own is
// left to the PostgreSQL parameter branch.
bool IsWordChar(unsigned char c) { return IsWordStart(c) || (c >= '0' && c <= '9') || c == '$'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The end of a literal or name closed by quote, where a doubled quote stands for one.
size_t QuotedEnd(std::string_view s, size_t pos, char quote, bool backslashEscapes) {
  for (size_t i = pos + 1; i < s.size(); ++i) {
    // A backslash hides the byte after it, so in E'a\'b' the middle quote does not close the
    // string. After a backslash at the very end i passes the size, the loop stops and the size is
    // returned.
    if (backslashEscapes && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] != quote) continue;
    if (i + 1 < s.size() && s[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return s.size();
}

// A dollar-quote opener "$tag$" at pos, or 0.
size_t DollarTagLength(std::string_view s, size_t pos) {
  size_t i = pos + 1;
  if (i < s.size() && s[i] == '$') return 2;
  // A tag must begin like a word, so "$1" gives 0 here.
  if (i >= s.size() || !IsWordStart(static_cast<unsigned char>(s[i]))) return 0;
  while (i < s.size() && IsWordChar(static_cast<unsigned char>(s[i])) && s[i] != '$') ++i;
  // For "$ab$" at 0 the scan stops at 3 and the length is 4; "$ab " has no second "$" and gives 0.
  return i < s.size() && s[i] == '$' ? i + 1 - pos : 0;
}

}  // namespace

std::vector<TToken> Tokenize(std::string_view s, const TSqlDialect& dialect) {
  std::vector<TToken> tokens;
  size_t pos = 0;
  // Every branch passes an end beyond pos. That keeps the loop moving and leaves no gap between
  // tokens.
  auto add = [&](TTokenKind kind, size_t end) {
    tokens.push_back({kind, pos, end - pos});
    pos = end;
  };
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    size_t end = pos + 1;
    if (IsSpace(c)) {
      while (end < s.size() && IsSpace(static_cast<unsigned char>(s[end]))) ++end;
      add(TTokenKind::Space, end);
    } else if (c == '-' && end < s.size() && s[end] == '-') {
      // The line break stays out of the comment and starts the next Space token.
      size_t nl = s.find('\n', end);
      add(TTokenKind::Comment, nl == std::string_view::npos ? s.size() : nl);
    } else if (c == '/' && end < s.size() && s[end] == '*') {
      // PostgreSQL nests block comments; SQLite ends them at the first "*/".
      int depth = 1;
      end = pos + 2;
      while (end < s.size() && depth > 0) {
        if (s[end] == '*' && end + 1 < s.size() && s[end + 1] == '/') {
          --depth;
          end += 2;
        } else if (dialect.PostgreSQL && s[end] == '/' && end + 1 < s.size() && s[end + 1] == '*') {
          ++depth;
          end += 2;
        } else {
          ++end;
        }
      }
      add(TTokenKind::Comment, std::min(end, s.size()));
    } else if (c == '\'') {
      add(TTokenKind::String, QuotedEnd(s, pos, '\'', false));
    } else if (c == '"') {
      add(TTokenKind::QuotedName, QuotedEnd(s, pos, '"', false));
    } else if (!dialect.PostgreSQL && c == '`') {
      add(TTokenKind::QuotedName, QuotedEnd(s, pos, '`', false));
    } else if (!dialect.PostgreSQL && c == '[') {
      // Brackets have no doubled form: the first "]" closes the name.
      size_t close = s.find(']', end);
      add(TTokenKind::QuotedName, close == std::string_view::npos ? s.size() : close + 1);
    } else if (dialect.PostgreSQL && (c == 'E' || c == 'e') && end < s.size() && s[end] == '\'') {
      // Tested before words, or the E would become a word of its own and the backslashes would
      // lose their meaning. The scan starts from end, which is the quote, not from the E.
      add(TTokenKind::String, QuotedEnd(s, end, '\'', true));
    } else if (dialect.PostgreSQL && c == '$' && end < s.size() && IsDigit(static_cast<unsigned char>(s[end]))) {
      while (end < s.size() && IsDigit(static_cast<unsigned char>(s[end]))) ++end;
      add(TTokenKind::Parameter, end);
    } else if (dialect.PostgreSQL && c == '$' && DollarTagLength(s, pos) > 0) {
      size_t tagLen = DollarTagLength(s, pos);
      std::string_view tag = s.substr(pos, tagLen);
      // The whole tag must come again, so "$$" inside $a$...$a$ is plain text.
      size_t close = s.find(tag, pos + tagLen);
      add(TTokenKind::String, close == std::string_view::npos ? s.size() : close + tagLen);
    } else if (IsWordStart(c)) {
      while (end < s.size() && IsWordChar(static_cast<unsigned char>(s[end]))) ++end;
      add(TTokenKind::Word, end);
    } else if (IsDigit(c) || (c == '.' && end < s.size() && IsDigit(static_cast<unsigned char>(s[end])))) {
      while (end < s.size() && (IsDigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
      if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
        // The exponent is taken only if a digit follows: "1e5" is one number, "1e" is the number
        // "1" and the word "e".
        size_t e = end + 1;
        if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
        if (e < s.size() && IsDigit(static_cast<unsigned char>(s[e]))) {
          end = e;
          while (end < s.size() && IsDigit(static_cast<unsigned char>(s[end]))) ++end;
        }
      }
      add(TTokenKind::Number, end);
    } else if (c == ':' && end < s.size() && s[end] == ':') {
      // Kept together so that the cast in "x::text" is not read as ":" and a parameter ":text".
      add(TTokenKind::Symbol, end + 1);
    } else if (c == ':' && end < s.size() && IsWordStart(static_cast<unsigned char>(s[end]))) {
      while (end < s.size() && IsWordChar(static_cast<unsigned char>(s[end]))) ++end;
      add(TTokenKind::Parameter, end);
    } else {
      add(TTokenKind::Symbol, end);
    }
  }
  return tokens;
}

std::string TokenName(std::string_view sql, const TToken& t) {
  std::string_view text = TokenText(sql, t);
  if (t.Kind != TTokenKind::QuotedName || text.size() < 2) return std::string(text);
  char close = text[0] == '[' ? ']' : text[0];
  std::string name;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == close) {
      // A bracketed name ends at its "]"; for the other quotes only a single one ends the name, so
      // "a""b" gives a"b.
      if (close == ']' || i + 1 >= text.size() || text[i + 1] != close) break;
      ++i;  // a doubled quote stands for one
    }
    name += text[i];
  }
  return name;
}

// Indexes rather than copies let the caller get back to each token's place in the text; they hold
// as long as the token list is not changed.
std::vector<size_t> Significant(const std::vector<TToken>& tokens) {
  std::vector<size_t> out;
  out.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i].Kind != TTokenKind::Space && tokens[i].Kind != TTokenKind::Comment) out.push_back(i);
  return out;
}

}  // namespace kestrova::driver::support
