// Driver.Sql.h - a small SQL lexer for the statements the drivers must understand before their
// database does: where named parameters are, and which words are keywords at the top of a
// statement. It knows literals, quoted names and comments, so nothing inside them is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrova::driver::support {

//! The kinds of token.
enum class TTokenKind {
  Space,      //!< blanks and line breaks
  Comment,    //!< "-- ..." to the end of the line, "/* ... */"
  Word,       //!< a keyword or a bare name (letters, digits, "_", "$", any non-ASCII byte)
  QuotedName, //!< "...", and in SQLite also [...] and `...`
  String,     //!< '...', and in PostgreSQL E'...' and $tag$...$tag$
  Number,     //!< digits with an optional fraction and exponent
  Parameter,  //!< ":name", and in PostgreSQL "$n"
  Symbol      //!< any other character; "::" is one symbol
};

//! One token: its kind and where it lies in the text.
struct TToken {
  TTokenKind Kind;
  size_t Pos;
  size_t Len;
};

//! What the lexer must know of a dialect.
struct TSqlDialect {
  //! PostgreSQL: E'...' strings with backslash escapes, dollar quotes, nested comments, "$n".
  bool PostgreSQL = false;
};

//! The tokens of a statement text, covering it completely. An unterminated literal, name or
//! comment runs to the end of the text.
std::vector<TToken> Tokenize(std::string_view sql, const TSqlDialect& dialect);

//! The text of a token.
inline std::string_view TokenText(std::string_view sql, const TToken& t) { return sql.substr(t.Pos, t.Len); }

//! The unquoted name of a Word or QuotedName token (doubled quote characters made single).
std::string TokenName(std::string_view sql, const TToken& t);

//! The indexes of the tokens that are neither Space nor Comment, in order.
std::vector<size_t> Significant(const std::vector<TToken>& tokens);

}  // namespace kestrova::driver::support
