// Engine data parser: a recursive descent over the PostScript-like text that
// Photoshop stores as a type layer's 'EngineData'.
#include "psd/engine_data.h"

#include <charconv>
#include <cmath>
#include <string>

#include "psd/descriptor.h"

namespace psd::detail {

namespace {

// A NUL byte counts as space, so zero padding between tokens is skipped and also ends a name or
// number.
bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
bool is_delimiter(uint8_t c) {
  return is_space(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' || c == '(' || c == ')';
}

// One cursor, i_, is shared by all the methods: each starts at i_ and leaves it just past what it
// consumed. Errors leave by exception, so no method returns a partial result.
class EngineParser {
 public:
  EngineParser(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  // Reads a single value from the start; bytes after it are not looked at.
  Value document() {
    skip_space();
    if (i_ >= n_) fail("no data", ErrorCode::Truncated);
    return value(0);
  }

 private:
  // The message reports i_ as it stands, so a caller that wants to point at the start of a token
  // must move i_ back first.
  [[noreturn]] void fail(const std::string& msg, ErrorCode code = ErrorCode::Damaged) const {
    throw Error("engine data: " + msg + " at offset " + std::to_string(i_), code);
  }

  void skip_space() {
    while (i_ < n_ && is_space(p_[i_])) ++i_;
  }

  // The first byte picks the form. Opening brackets and the slash are consumed here, so dict,
  // list, string and name begin just inside. The root has depth 0 and depth 256 is still accepted;
  // the limit keeps damaged data from exhausting the call stack.
  Value value(int depth) {
    if (depth > kMaxEngineDepth) fail("nested deeper than " + std::to_string(kMaxEngineDepth) + " levels");
    skip_space();
    if (i_ >= n_) fail("data ends where a value was expected", ErrorCode::Truncated);
    uint8_t c = p_[i_];
    if (c == '<') {
      if (i_ + 1 >= n_ || p_[i_ + 1] != '<') fail("'<' that does not open a dictionary");
      i_ += 2;
      return dict(depth);
    }
    if (c == '[') {
      ++i_;
      return list(depth);
    }
    if (c == '(') {
      ++i_;
      return string();
    }
    if (c == '/') {
      ++i_;
      return Value(name());
    }
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return number();
    std::string word = bare_word();
    if (word == "true") return Value(true);
    if (word == "false") return Value(false);
    if (word == "null") return Value();
    // The word is empty when the byte is a delimiter that opens nothing, such as a stray ']' or
    // ')'.
    fail(word.empty() ? std::string("unexpected character '") + char(c) + "'" : "unknown word '" + word + "'");
  }

  Value dict(int depth) {
    Value d = Value::dict();
    auto& items = d.as_dict();
    for (;;) {
      skip_space();
      if (i_ >= n_) fail("data ends inside a dictionary", ErrorCode::Truncated);
      if (p_[i_] == '>') {
        if (i_ + 1 >= n_ || p_[i_ + 1] != '>') fail("'>' that does not close a dictionary");
        i_ += 2;
        return d;
      }
      if (p_[i_] != '/') fail("dictionary key expected");
      ++i_;
      std::string key = name();
      // Appended without a duplicate check (which would make big dictionaries
      // quadratic); a key repeats only in damaged data and find() then sees the first.
      Value v = value(depth + 1);
      items.emplace_back(std::move(key), std::move(v));
    }
  }

  Value list(int depth) {
    Value::List items;
    for (;;) {
      skip_space();
      if (i_ >= n_) fail("data ends inside an array", ErrorCode::Truncated);
      if (p_[i_] == ']') {
        ++i_;
        return Value::list(std::move(items));
      }
      items.push_back(value(depth + 1));
    }
  }

  // May return an empty text, when a delimiter follows the slash directly. Backslashes have no
  // special meaning here.
  std::string name() {
    size_t start = i_;
    while (i_ < n_ && !is_delimiter(p_[i_])) ++i_;
    return std::string(reinterpret_cast<const char*>(p_ + start), i_ - start);
  }

  std::string bare_word() {
    size_t start = i_;
    while (i_ < n_ && !is_delimiter(p_[i_])) ++i_;
    return std::string(reinterpret_cast<const char*>(p_ + start), i_ - start);
  }

  Value number() {
    size_t start = i_;
    while (i_ < n_ && !is_delimiter(p_[i_])) ++i_;
    const char* b = reinterpret_cast<const char*>(p_ + start);
    const char* e = reinterpret_cast<const char*>(p_ + i_);
    // from_chars accepts a leading minus but no plus, so "+.5" is parsed as ".5".
    if (b < e && *b == '+') ++b;
    double d = 0;
    auto [ptr, ec] = std::from_chars(b, e, d);
    // The whole token must be used up, which refuses "12px"; the finite test refuses "-inf", which
    // from_chars itself would accept.
    if (ec != std::errc() || ptr != e || !std::isfinite(d)) {
      i_ = start;
      fail("malformed number '" + std::string(reinterpret_cast<const char*>(p_ + start), e - reinterpret_cast<const char*>(p_ + start)) + "'");
    }
    return Value(d);
  }

  // A (string): a backslash takes the next byte literally, so \( \) \\ give the
  // bracket or backslash. Byte strings may hold balanced unescaped brackets. A
  // UTF-16 string (byte order mark FE FF) ends at an unescaped ')' that falls
  // between code units; one inside a code unit is part of the character.
  Value string() {
    size_t start = i_;
    std::string bytes;
    bool utf16 = false;
    int nesting = 0;
    for (;;) {
      if (i_ >= n_) {
        // Points the error at the string's first byte, not at the end of the data where the
        // missing bracket was noticed.
        i_ = start;
        fail("data ends inside a string", ErrorCode::Truncated);
      }
      uint8_t c = p_[i_++];
      if (c == '\\') {
        if (i_ >= n_) {
          i_ = start;
          fail("data ends inside a string", ErrorCode::Truncated);
        }
        // An escaped byte skips the bracket tests but still counts towards the length that decides
        // where UTF-16 code units begin.
        bytes += static_cast<char>(p_[i_++]);
      } else if (c == ')' && (utf16 ? bytes.size() % 2 == 0 : nesting == 0)) {
        break;
      } else {
        // In "(a(b)c)" the inner '(' raises nesting to 1 and its ')' lowers it to 0, both kept;
        // the last ')' then ends the string as "a(b)c".
        if (!utf16) {
          if (c == '(') ++nesting;
          if (c == ')') --nesting;
        }
        bytes += static_cast<char>(c);
      }
      // Tested after every byte, so the mark is recognised even when its bytes were escaped. From
      // then on parity decides: after FE FF 01, a 29 byte arrives at length 3 and is kept, while
      // the next 29 arrives at length 4 and closes.
      if (bytes.size() == 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) utf16 = true;
    }
    if (utf16) {
      // The closing bracket was accepted at an even length, so the division drops no byte; a mark
      // alone gives zero units.
      std::string text = utf16be_to_utf8(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, (bytes.size() - 2) / 2);
      return Value(std::move(text));
    }
    return Value(std::move(bytes));
  }

  // Borrowed, not copied: the input must stay alive while the parser runs.
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

Value parse_engine_data(const uint8_t* data, size_t size) { return EngineParser(data, size).document(); }

}  // namespace psd::detail
