/*
 * Turns a pattern into a small program and runs that program over a label value. Parser reads the
 * pattern by recursive descent into a tree of Nodes, working out the flags as it goes and putting
 * literals and classes into a table that the nodes refer to by index. Compiler flattens the tree
 * into instructions with jump targets. LabelRegex::compile moves the table and the program into
 * one object, so the indices must survive unchanged. matches() then walks the value one code point
 * at a time, keeping the set of instructions reachable at each position.
 */
#include "alerts/label_regex.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "types/utf8.hpp"

namespace nodeagent::silences {
namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;
using Inst = LabelRegex::Inst;
using Op = Inst::Op;

// The last Unicode code point: negated() closes its last range here, and \x{...} is refused above
// it.
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char32_t kReplacement = 0xFFFD;
// Go's limits: a repeat count, and the nesting of groups and repeats.
constexpr int kMaxRepeat = 1000;
// Each group goes one level down through group(), alternation() and concatenation(), so this also
// bounds the parser's recursion.
constexpr int kMaxNesting = 1000;
// Instructions of one compiled expression: each step of a match visits each at most once.
constexpr std::size_t kMaxInstructions = 20000;

// Unscoped and based on int, so that a value passes unchanged through Node::arg and Inst::arg to
// the switch in matches().
enum Assertion : int { beginText, endText, beginLine, endLine, wordBoundary, notWordBoundary };

// Flags act while parsing only: they decide which class or node is built, and the compiled program
// knows nothing of them. A plain value, so group() can save and restore it by copying.
struct Flags {
  bool foldCase = false;   // i
  bool multiLine = false;  // m: ^ and $ at line breaks too
  bool dotNl = false;      // s: . matches '\n'
};

// One piece of the parsed pattern, owning its parts in subs. A repeat has exactly one sub. A
// value-initialised Node{} is of kind empty, the first enumerator, which the error paths return.
struct Node {
  enum class Kind { empty, klass, any, anyNotNl, assertion, concat, alternate, repeat } kind;
  int arg = 0;  // klass: its index; assertion: its kind
  int min = 0;  // repeat
  int max = 0;  // repeat; -1: no upper bound
  std::vector<Node> subs;
};

// Sorts R and merges ranges that overlap or touch: a-c, b-e and f-f become the single a-f. Both
// negated() and the binary search in matches() need ranges that are sorted and disjoint.
void normalize(Ranges& r) {
  std::sort(r.begin(), r.end());
  Ranges merged;
  for (const auto& [lo, hi] : r) {
    // The + 1 joins neighbours without a gap. It cannot overflow, as no range ends above kMaxRune.
    if (!merged.empty() && lo <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, hi);
    } else {
      merged.emplace_back(lo, hi);
    }
  }
  r = std::move(merged);
}

// Collects the gaps between the ranges of R, which must be sorted and disjoint. For 0-9 these are
// U+0000 to '/' and ':' to kMaxRune; an empty R gives the whole range of code points.
Ranges negated(const Ranges& r) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : r) {
    // A range starting at 0 leaves no gap before it, and without this test lo - 1 would wrap
    // around.
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  // Nothing is left over when the last range already ends at kMaxRune.
  if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
  return out;
}

// Adds the other case of every ASCII letter in R.
void addAsciiFold(Ranges& r) {
  // The count is taken before anything is appended, so the added ranges are not folded again.
  const std::size_t n = r.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A copy and not a reference, because emplace_back below may move the elements. Each range is
    // cut to its lower-case and its upper-case part: 'X' to 'c' adds 'A' to 'C' and 'x' to 'z'.
    // The result is unsorted, so normalize() has to follow.
    const auto [lo, hi] = r[i];
    const char32_t lowLo = std::max<char32_t>(lo, 'a'), lowHi = std::min<char32_t>(hi, 'z');
    if (lowLo <= lowHi) r.emplace_back(lowLo - 32, lowHi - 32);
    const char32_t upLo = std::max<char32_t>(lo, 'A'), upHi = std::min<char32_t>(hi, 'Z');
    if (upLo <= upHi) r.emplace_back(upLo + 32, upHi + 32);
  }
}

// ASCII only, for group names as well as for \b and \B: between "a" and "é" there is a word
// boundary.
bool isWordChar(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isAsciiAlnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The digit's value from 0 to 15, or -1 for anything else, including a byte that did not decode.
int hexValue(char32_t c) {
  if (c == kNotUtf8) return -1;
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// \d \s \w and their capitals, as Perl and RE2 define them (ASCII).
std::optional<Ranges> perlClass(char32_t c) {
  Ranges r;
  switch (c) {
    case 'd':
    case 'D': r = {{'0', '9'}}; break;
    case 's':
    // Without '\v', unlike [[:space:]] below, whose range from '\t' to '\r' includes it. The
    // ranges are listed in ascending order because negated() gets them without a normalize().
    case 'S': r = {{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}}; break;
    case 'w':
    case 'W': r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}; break;
    default: return std::nullopt;
  }
  if (c == 'D' || c == 'S' || c == 'W') r = negated(r);
  return r;
}

std::optional<Ranges> posixClass(std::string_view name) {
  struct Named {
    std::string_view name;
    Ranges ranges;
  };
  // Built once, at the first call. The ranges of each entry have to stay sorted and disjoint, as
  // negated() is applied to them directly.
  static const Named kClasses[] = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  // [[:^alpha:]] arrives here as "^alpha" and gives the complement of alpha.
  const bool negate = !name.empty() && name.front() == '^';
  if (negate) name.remove_prefix(1);
  for (const Named& n : kClasses)
    if (n.name == name) return negate ? negated(n.ranges) : n.ranges;
  return std::nullopt;
}

// A recursive descent parser over one pattern. All methods share the position, the current flags
// and the class table. After a failure the nodes returned are meaningless, so callers test failed_
// before they use a result or go on.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : text_(pattern) {}

  Result<Node> parse() {
    Node n = alternation(0);
    if (failed_) return makeError(error_);
    if (pos_ < text_.size()) {  // alternation stops at ')' only
      fail("unexpected )", text_);
      return makeError(error_);
    }
    return n;
  }

  // Handed out by reference so that LabelRegex::compile can move the table away. It is complete
  // only after parse(), and its order must be kept, since klass nodes hold indices into it.
  std::vector<Ranges>& classes() { return classes_; }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }

  // The code point at the position without taking it; kNotUtf8 at the end.
  char32_t peek() const {
    if (atEnd()) return kNotUtf8;
    return decodeUtf8(text_, pos_).rune;
  }
  // Compares one byte, which is enough for the ASCII characters of the syntax: no byte of a
  // multi-byte UTF-8 character is in the ASCII range.
  bool peekIs(char c) const { return !atEnd() && text_[pos_] == c; }

  // Moves past one code point. It does not look for the end itself, so callers make sure that
  // something is left.
  char32_t take() {
    const Utf8Char c = decodeUtf8(text_, pos_);
    pos_ += c.size;
    return c.rune;
  }

  // Only the first failure is kept; later ones, met while the recursion unwinds, do not replace
  // its text.
  void fail(std::string_view why, std::string_view part) {
    if (failed_) return;
    failed_ = true;
    error_ = "error parsing regexp: " + std::string(why) + ": `" + std::string(part) + "`";
  }

  std::string_view since(std::size_t start) const { return text_.substr(start, pos_ - start); }

  // Stores R as a new table entry and returns its index. Folding comes before normalize() because
  // it appends out of order.
  int addClass(Ranges r) {
    if (flags_.foldCase) addAsciiFold(r);
    normalize(r);
    classes_.push_back(std::move(r));
    return static_cast<int>(classes_.size() - 1);
  }

  // A single literal is a class too, with one range of one code point, so (?i) needs no
  // instruction of its own: "k" under it becomes K-K and k-k.
  Node classNode(Ranges r) { return Node{Node::Kind::klass, addClass(std::move(r)), 0, 0, {}}; }

  // Parses branches up to a ')' or the end and leaves the ')' to the caller. The flags are not
  // reset between branches, so in "a(?i)b|c" the c is folded as well. A single branch is returned
  // without a wrapper.
  Node alternation(int depth) {
    Node alt{Node::Kind::alternate, 0, 0, 0, {}};
    alt.subs.push_back(concatenation(depth));
    while (!failed_ && peekIs('|')) {
      ++pos_;
      alt.subs.push_back(concatenation(depth));
    }
    if (alt.subs.size() == 1) return std::move(alt.subs.front());
    return alt;
  }

  // Parses items up to '|', ')' or the end. A quantifier does not look ahead: it wraps the item
  // added last, so "ab*" repeats only b.
  Node concatenation(int depth) {
    Node cat{Node::Kind::concat, 0, 0, 0, {}};
    // Whether the last item may take a quantifier: none after '(', '|' or a flags group, and
    // none after a quantifier.
    bool operand = false;
    bool quantified = false;
    std::size_t lastQuantifier = 0;
    while (!failed_ && !atEnd() && !peekIs('|') && !peekIs(')')) {
      const std::size_t start = pos_;
      const char c = text_[pos_];
      if (c == '*' || c == '+' || c == '?' || (c == '{' && repeatAhead())) {
        int min = 0, max = -1;
        if (c == '{') {
          if (!readRepeat(min, max)) return cat;
        } else {
          ++pos_;
          min = c == '+' ? 1 : 0;
          max = c == '?' ? 1 : -1;
        }
        // Taken before the check below, so "a*?" is one quantifier while "a**" and "a*?*" are
        // stacked ones and refused.
        if (peekIs('?')) ++pos_;  // lazy: the same texts match
        if (quantified) {
          fail("invalid nested repetition operator",
               text_.substr(lastQuantifier, pos_ - lastQuantifier));
          return cat;
        }
        if (!operand) {
          fail("missing argument to repetition operator", since(start));
          return cat;
        }
        if (depth + 1 > kMaxNesting) {
          fail("expression nests too deeply", text_);
          return cat;
        }
        // The last item moves into a repeat node that takes its place, so the sequence keeps its
        // length.
        Node sub = std::move(cat.subs.back());
        cat.subs.back() = Node{Node::Kind::repeat, 0, min, max, {}};
        cat.subs.back().subs.push_back(std::move(sub));
        quantified = true;
        lastQuantifier = start;
        continue;
      }
      const bool wasOperand = operand;
      quantified = false;
      operand = true;
      switch (c) {
        case '(': {
          // An empty result means either a failure or a flags group, so failed_ has to be tested
          // first.
          std::optional<Node> g = group(depth);
          if (failed_) return cat;
          if (!g) {  // a flags group, (?i): a quantifier after it applies to what came before
            operand = wasOperand;
            continue;
          }
          cat.subs.push_back(std::move(*g));
          break;
        }
        case '[': cat.subs.push_back(charClass()); break;
        case '.':
          ++pos_;
          cat.subs.push_back(
              Node{flags_.dotNl ? Node::Kind::any : Node::Kind::anyNotNl, 0, 0, 0, {}});
          break;
        case '^':
          ++pos_;
          cat.subs.push_back(assertion(flags_.multiLine ? beginLine : beginText));
          break;
        case '$':
          ++pos_;
          cat.subs.push_back(assertion(flags_.multiLine ? endLine : endText));
          break;
        case '\\': {
          if (text_.substr(pos_, 2) == "\\Q") {
            // Literals up to \E or the end, each an item of its own: a quantifier after them
            // applies to the last one, or to what came before when there are none.
            const std::size_t before = cat.subs.size();
            if (!quotedLiterals(cat)) return cat;
            operand = wasOperand || cat.subs.size() > before;
            break;
          }
          std::optional<Node> e = escapeOutsideClass();
          if (failed_) return cat;
          cat.subs.push_back(std::move(*e));
          break;
        }
        default: {
          const char32_t r = take();
          if (r == kNotUtf8) {
            fail("invalid UTF-8", text_.substr(start, 1));
            return cat;
          }
          // Also reached by a '{' that starts no valid repeat: "a{,3}" is read as five literal
          // characters.
          cat.subs.push_back(classNode({{r, r}}));
        }
      }
    }
    if (cat.subs.size() == 1) return std::move(cat.subs.front());
    if (cat.subs.empty()) return Node{Node::Kind::empty, 0, 0, 0, {}};
    return cat;
  }

  static Node assertion(Assertion a) { return Node{Node::Kind::assertion, a, 0, 0, {}}; }

  // Whether a repeat {n}, {n,} or {n,m} starts here; anything else makes '{' a literal.
  bool repeatAhead() const {
    std::size_t p = pos_ + 1;
    auto digits = [&] {
      const std::size_t s = p;
      while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') ++p;
      return p > s;
    };
    if (!digits()) return false;
    if (p < text_.size() && text_[p] == ',') {
      ++p;
      digits();
    }
    return p < text_.size() && text_[p] == '}';
  }

  // Reads the repeat without bounds checks, relying on repeatAhead() having just seen digits, an
  // optional second number and the '}'. On success max is -1 for {n,}, and equal to min for {n}.
  bool readRepeat(int& min, int& max) {
    const std::size_t start = pos_;
    ++pos_;  // '{'
    auto number = [&] {
      long v = 0;
      while (text_[pos_] >= '0' && text_[pos_] <= '9') {
        // Stops growing once past the limit, so a long run of digits cannot overflow and is still
        // refused below: 99999 stops at 9999.
        if (v <= kMaxRepeat) v = v * 10 + (text_[pos_] - '0');
        ++pos_;
      }
      return v;
    };
    long lo = number(), hi = lo;
    if (text_[pos_] == ',') {
      ++pos_;
      hi = text_[pos_] == '}' ? -1 : number();
    }
    ++pos_;  // '}'
    // An open upper bound is -1, so the order of the bounds is compared only when hi is not
    // negative; {3,2} fails here.
    if (lo > kMaxRepeat || hi > kMaxRepeat || (hi >= 0 && hi < lo)) {
      fail("invalid repeat count", since(start));
      return false;
    }
    min = static_cast<int>(lo);
    max = static_cast<int>(hi);
    return true;
  }

  // After '(': a group, or nothing for a flags group that changes the flags for the rest of the
  // enclosing group.
  std::optional<Node> group(int depth) {
    const std::size_t start = pos_;
    ++pos_;
    if (depth + 1 > kMaxNesting) {
      fail("expression nests too deeply", text_);
      return std::nullopt;
    }
    // Kept to be put back at the closing ')'. A flags group returns before that point, which is
    // how its change lasts.
    const Flags outer = flags_;
    if (peekIs('?')) {
      ++pos_;
      // (?P<name>re), when something follows "(?P<"; Go before 1.22, and the Alertmanagers
      // built with it, refuse (?<name>re).
      if (text_.substr(pos_, 2) == "P<" && pos_ + 2 < text_.size()) {
        pos_ += 2;
        const std::size_t close = text_.find('>', pos_);
        if (close == std::string_view::npos) {
          fail("invalid named capture", text_.substr(start));
          return std::nullopt;
        }
        // The name is checked and then dropped: matching gives only yes or no, so the group is
        // parsed like a plain one.
        const std::string_view name = text_.substr(pos_, close - pos_);
        const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return isWordChar(static_cast<unsigned char>(c));
        });
        if (!valid) {
          fail("invalid named capture", text_.substr(start, close + 1 - start));
          return std::nullopt;
        }
        pos_ = close + 1;
      } else {
        // Changes collect in a copy and take effect only at ':' or ')'. In "(?i-s:re)" the i is
        // set to true, and the s after the sign to false.
        Flags f = flags_;
        bool negative = false, flagAfterSign = false;
        for (;;) {
          if (atEnd()) {
            fail("invalid or unsupported Perl syntax", since(start));
            return std::nullopt;
          }
          const char c = text_[pos_++];
          bool value = !negative;
          switch (c) {
            case 'i': f.foldCase = value; break;
            case 'm': f.multiLine = value; break;
            case 's': f.dotNl = value; break;
            case 'U': break;  // ungreedy: the same texts match
            case '-':
              if (negative) {
                fail("invalid or unsupported Perl syntax", since(start));
                return std::nullopt;
              }
              negative = true;
              flagAfterSign = false;
              continue;
            case ':':
            case ')':
              // No flags at all is no change ("(?:", even "(?)"); a sign needs a flag after it.
              if (negative && !flagAfterSign) {
                fail("invalid or unsupported Perl syntax", since(start));
                return std::nullopt;
              }
              flags_ = f;
              if (c == ')') return std::nullopt;  // for the rest of the enclosing group
              goto body;
            default: fail("invalid or unsupported Perl syntax", since(start)); return std::nullopt;
          }
          if (negative) flagAfterSign = true;
        }
      }
    }
  body:
    Node inner = alternation(depth + 1);
    if (failed_) return std::nullopt;
    if (!peekIs(')')) {
      fail("missing closing )", text_);
      return std::nullopt;
    }
    ++pos_;
    // Flags changed inside the group end with it: in "(a(?i)b)c" the b is folded and the c is not.
    flags_ = outer;
    return inner;
  }

  // At "\\Q": the literals up to "\\E" or the end, added to CAT; false on bad UTF-8.
  bool quotedLiterals(Node& cat) {
    pos_ += 2;
    const std::size_t end = text_.find("\\E", pos_);
    // Without a "\\E" the quoted text runs to the end of the pattern.
    const std::string_view literal =
        text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 2;
    for (std::size_t i = 0; i < literal.size();) {
      const Utf8Char u = decodeUtf8(literal, i);
      if (u.rune == kNotUtf8) {
        fail("invalid UTF-8", literal.substr(i, 1));
        return false;
      }
      cat.subs.push_back(classNode({{u.rune, u.rune}}));
      i += u.size;
    }
    return true;
  }

  // After '\\' outside a class.
  std::optional<Node> escapeOutsideClass() {
    const std::size_t start = pos_;
    if (pos_ + 1 >= text_.size()) {
      fail("trailing backslash at end of expression", "");
      return std::nullopt;
    }
    const char c = text_[pos_ + 1];
    // These four are assertions only outside a class, so they are handled before classEscape(),
    // which charClass() uses too.
    switch (c) {
      case 'A': pos_ += 2; return assertion(beginText);
      case 'z': pos_ += 2; return assertion(endText);
      case 'b': pos_ += 2; return assertion(wordBoundary);
      case 'B': pos_ += 2; return assertion(notWordBoundary);
      default: break;
    }
    std::optional<Ranges> r = classEscape();
    if (failed_) return std::nullopt;
    if (!r) {
      fail("invalid escape sequence", since(start));
      return std::nullopt;
    }
    return classNode(std::move(*r));
  }

  // After '\\', in a class or out of one: a Perl class, or one character; nullopt and the
  // position unchanged when it is neither.
  std::optional<Ranges> classEscape() {
    // Reads the character after the backslash unchecked; both callers have made sure there is one.
    const char c = text_[pos_ + 1];
    if (std::optional<Ranges> perl = perlClass(static_cast<unsigned char>(c))) {
      pos_ += 2;
      return perl;
    }
    if (c == 'p' || c == 'P') {
      const std::size_t start = pos_;
      // The whole \pL or \p{Greek} is passed over first, so that the error quotes all of it.
      pos_ += 2;
      if (peekIs('{')) {
        const std::size_t close = text_.find('}', pos_);
        pos_ = close == std::string_view::npos ? text_.size() : close + 1;
      } else if (!atEnd()) {
        take();
      }
      fail("Unicode classes are not supported", since(start));
      return std::nullopt;
    }
    const std::optional<char32_t> r = escapedChar();
    if (!r) return std::nullopt;
    return Ranges{{*r, *r}};
  }

  // After '\\': the character an escape stands for.
  std::optional<char32_t> escapedChar() {
    const std::size_t start = pos_;
    ++pos_;  // '\\'
    if (atEnd()) {
      fail("trailing backslash at end of expression", "");
      return std::nullopt;
    }
    const char32_t c = take();
    auto octal = [](char32_t d) { return d >= '0' && d <= '7'; };
    switch (c) {
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // A single digit is a backreference, which RE2 does not have.
        if (atEnd() || !octal(static_cast<unsigned char>(text_[pos_]))) break;
        [[fallthrough]];
      case '0': {
        char32_t v = c - '0';
        // Up to two more octal digits. For \101 the value goes 1, 8, 65, which is 'A'; \0 alone
        // gives 0.
        for (int i = 0; i < 2 && !atEnd() && octal(static_cast<unsigned char>(text_[pos_])); ++i)
          v = v * 8 + static_cast<char32_t>(text_[pos_++] - '0');
        return v;
      }
      case 'x': {
        if (atEnd()) break;
        if (peekIs('{')) {
          ++pos_;
          char32_t v = 0;
          int digits = 0;
          while (!atEnd() && hexValue(static_cast<unsigned char>(text_[pos_])) >= 0) {
            v = v * 16 + static_cast<char32_t>(hexValue(static_cast<unsigned char>(text_[pos_])));
            ++pos_;
            // Leaves the loop as soon as the value is too large, so v cannot overflow however many
            // digits follow. The test after the loop then refuses it.
            if (v > kMaxRune) break;
            ++digits;
          }
          if (digits == 0 || v > kMaxRune || !peekIs('}')) break;
          ++pos_;
          return v;
        }
        // Two characters taken before they are judged, as Go does.
        const int hi = hexValue(take());
        if (atEnd()) break;
        const int lo = hexValue(take());
        if (hi < 0 || lo < 0) break;
        return static_cast<char32_t>(hi * 16 + lo);
      }
      case 'a': return 7;
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'v': return '\v';
      default:
        // Escaped ASCII punctuation stands for itself. Letters and digits without a meaning above
        // are refused, and so is anything outside ASCII.
        if (c != kNotUtf8 && c < 0x80 && !isAsciiAlnum(c)) return c;
    }
    const std::size_t end = std::min(pos_, text_.size());
    // The error quotes the escape as far as it was read, and the position goes back to the
    // backslash.
    pos_ = start;
    fail("invalid escape sequence", text_.substr(start, end - start));
    return std::nullopt;
  }

  // One character of a class, literal or escaped.
  std::optional<char32_t> classChar() {
    if (peekIs('\\')) return escapedChar();
    const std::size_t start = pos_;
    const char32_t r = take();
    if (r == kNotUtf8) {
      fail("invalid UTF-8", text_.substr(start, 1));
      return std::nullopt;
    }
    return r;
  }

  // Parses from '[' to its ']', collecting ranges in any order and tidying them at the end. The
  // node holds the index of the finished set, with the negation already worked out.
  Node charClass() {
    const std::size_t start = pos_;
    ++pos_;  // '['
    const bool negate = peekIs('^');
    if (negate) ++pos_;
    Ranges r;
    bool first = true;
    // A ']' in first place, also after '^', is a literal: "[]a]" holds ']' and 'a'. The end of the
    // pattern enters the loop too, so that the missing ']' is reported there.
    while (atEnd() || !peekIs(']') || first) {
      if (atEnd()) {
        fail("missing closing ]", text_.substr(start));
        return Node{};
      }
      first = false;
      if (text_.substr(pos_, 2) == "[:") {
        const std::size_t close = text_.find(":]", pos_ + 2);
        // Without a closing ":]" the '[' falls through and is an ordinary member of the class.
        if (close != std::string_view::npos) {
          const std::string_view name = text_.substr(pos_ + 2, close - pos_ - 2);
          std::optional<Ranges> named = posixClass(name);
          if (!named) {
            fail("invalid character class range", text_.substr(pos_, close + 2 - pos_));
            return Node{};
          }
          r.insert(r.end(), named->begin(), named->end());
          pos_ = close + 2;
          continue;
        }
      }
      // Perl classes are taken here, before the range code, because they are sets and cannot be
      // the start of a range.
      if (peekIs('\\') && pos_ + 1 < text_.size()) {
        const char e = text_[pos_ + 1];
        if (perlClass(static_cast<unsigned char>(e)) || e == 'p' || e == 'P') {
          std::optional<Ranges> c = classEscape();
          if (failed_) return Node{};
          r.insert(r.end(), c->begin(), c->end());
          continue;
        }
      }
      const std::size_t rangeStart = pos_;
      const std::optional<char32_t> lo = classChar();
      if (!lo) return Node{};
      char32_t hi = *lo;
      // A '-' right before ']' starts no range; the next round takes it as a literal, so "[a-]"
      // holds 'a' and '-'.
      if (peekIs('-') && pos_ + 1 < text_.size() && text_[pos_ + 1] != ']') {
        ++pos_;
        const std::optional<char32_t> h = classChar();
        if (!h) return Node{};
        hi = *h;
        if (hi < *lo) {
          fail("invalid character class range", since(rangeStart));
          return Node{};
        }
      }
      r.emplace_back(*lo, hi);
    }
    ++pos_;  // ']'
    // Folding has to come before the negation: "(?i)[^a]" must leave out 'A' as well, and folding
    // the negated set would bring 'a' back in.
    if (flags_.foldCase) addAsciiFold(r);
    normalize(r);
    if (negate) r = negated(r);
    classes_.push_back(std::move(r));
    return Node{Node::Kind::klass, static_cast<int>(classes_.size() - 1), 0, 0, {}};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  Flags flags_;
  bool failed_ = false;
  std::string error_;
  std::vector<Ranges> classes_;
};

// Writes the tree as a flat program in which an instruction continues at the next one unless it
// jumps. Forward targets are not known when a split or jump is pushed, so they are filled in
// afterwards. "a|b" becomes 0 split to 3, 1 a, 2 jump to 4, 3 b, 4 match.
class Compiler {
 public:
  explicit Compiler(std::vector<Inst>& program) : program_(program) {}

  bool compile(const Node& root) {
    emit(root);
    push({Op::match, 0});
    return !tooLarge_;
  }

 private:
  // Returns the index of the new instruction. When the program is full nothing is added and the
  // index is that of the last instruction, so callers check tooLarge_ before they fill in a
  // target.
  std::size_t push(Inst i) {
    if (program_.size() >= kMaxInstructions) {
      tooLarge_ = true;
      return program_.size() - 1;
    }
    program_.push_back(i);
    return program_.size() - 1;
  }
  // The index the next pushed instruction will get, used as the target of jumps to "just after
  // this".
  int here() const { return static_cast<int>(program_.size()); }

  void emit(const Node& n) {
    if (tooLarge_) return;
    switch (n.kind) {
      case Node::Kind::empty: break;
      case Node::Kind::klass: push({Op::klass, n.arg}); break;
      case Node::Kind::any: push({Op::any, 0}); break;
      case Node::Kind::anyNotNl: push({Op::anyNotNl, 0}); break;
      case Node::Kind::assertion: push({Op::assertion, n.arg}); break;
      case Node::Kind::concat:
        for (const Node& s : n.subs) emit(s);
        break;
      case Node::Kind::alternate: {
        std::vector<std::size_t> exits;
        // Each branch but the last gets a split leading to the next branch and a jump past the
        // end; the last simply runs on.
        for (std::size_t i = 0; i + 1 < n.subs.size(); ++i) {
          const std::size_t split = push({Op::split, 0});
          emit(n.subs[i]);
          exits.push_back(push({Op::jump, 0}));
          if (tooLarge_) return;
          program_[split].arg = here();
        }
        emit(n.subs.back());
        if (tooLarge_) return;
        for (std::size_t e : exits) program_[e].arg = here();
        break;
      }
      case Node::Kind::repeat: {
        const Node& sub = n.subs.front();
        // The required copies are written out in full, each referring to the same class entries.
        // "a{2,4}" becomes a, a, split to 6, a, split to 6, a, with the program going on at 6.
        for (int i = 0; i < n.min; ++i) emit(sub);
        if (n.max < 0) {
          // "a+" is one a, then split to 4, a, jump to 1. A sub that can match nothing may come
          // back to the split without taking a character; the visited check in matches() ends that
          // loop.
          const int loop = here();
          const std::size_t split = push({Op::split, 0});
          emit(sub);
          push({Op::jump, loop});
          if (tooLarge_) return;
          program_[split].arg = here();
        } else {
          std::vector<std::size_t> splits;
          for (int i = n.min; i < n.max; ++i) {
            splits.push_back(push({Op::split, 0}));
            emit(sub);
          }
          if (tooLarge_) return;
          // All optional copies leave for the same place: once one is skipped, so are those after
          // it.
          for (std::size_t s : splits) program_[s].arg = here();
        }
        break;
      }
    }
  }

  std::vector<Inst>& program_;
  bool tooLarge_ = false;
};

// The instructions reached at one position of the text, each once, in the order reached.
class ThreadList {
 public:
  explicit ThreadList(std::size_t size) : sparse_(size), dense_(size) {}
  // Entries of sparse_ may be left over from before a clear(), so one counts only if it points
  // into the used part of dense_ and that slot names pc.
  bool contains(int pc) const {
    const std::size_t i = sparse_[static_cast<std::size_t>(pc)];
    return i < count_ && dense_[i] == pc;
  }
  // PC must not be in the list yet: with each instruction in it at most once, dense_ has room for
  // the whole program.
  void insert(int pc) {
    sparse_[static_cast<std::size_t>(pc)] = count_;
    dense_[count_++] = pc;
  }
  // Constant time, since old entries are told apart by contains().
  void clear() { count_ = 0; }
  std::size_t size() const { return count_; }
  int operator[](std::size_t i) const { return dense_[i]; }

 private:
  std::vector<std::size_t> sparse_;
  std::vector<int> dense_;
  std::size_t count_ = 0;
};

// The code point at POS of TEXT, U+FFFD for a byte that is not UTF-8; nullopt at the end.
struct Decoded {
  std::optional<char32_t> rune;
  std::size_t size = 0;
};
Decoded decodeAt(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {};
  const Utf8Char c = decodeUtf8(text, pos);
  // The size stays that of the bytes decoded, not of U+FFFD, so the position moves on correctly in
  // the text.
  return {c.rune == kNotUtf8 ? kReplacement : c.rune, c.size};
}

}  // namespace

// Checks the length before parsing, then parses, takes over the class table and compiles the tree
// against it.
Result<LabelRegex> LabelRegex::compile(std::string_view pattern) {
  if (pattern.size() > kMaxPatternBytes)
    return makeError("error parsing regexp: expression too large: longer than " +
                     std::to_string(kMaxPatternBytes) + " bytes");
  Parser parser(pattern);
  Result<Node> root = parser.parse();
  if (!root) return makeError(root.error());
  LabelRegex re;
  re.pattern_ = std::string(pattern);
  re.classes_ = std::move(parser.classes());
  if (!Compiler(re.program_).compile(*root))
    return makeError("error parsing regexp: expression too large: `" +
                     std::string(pattern.substr(0, 64)) + (pattern.size() > 64 ? "...`" : "`"));
  return re;
}

// Tracks every instruction the text so far can lead to, and moves the whole set on by one code
// point per round. With "a|b" and "b" it starts with 0, 1 and 3; only 3 takes the b and leads to
// 4, the match, which counts as the text has ended.
bool LabelRegex::matches(std::string_view text) const {
  const std::size_t size = program_.size();
  ThreadList current(size), next(size);
  std::vector<int> stack;
  stack.reserve(size);

  std::optional<char32_t> before;  // the code point before the position
  Decoded at = decodeAt(text, 0);  // the one at it
  // Reads before and at by reference, so an assertion is judged at the position these describe
  // when add() runs.
  auto holds = [&](int kind) {
    const bool wordBefore = before && isWordChar(*before);
    const bool wordAt = at.rune && isWordChar(*at.rune);
    switch (kind) {
      case beginText: return !before.has_value();
      case endText: return !at.rune.has_value();
      case beginLine: return !before || *before == '\n';
      case endLine: return !at.rune || *at.rune == '\n';
      case wordBoundary: return wordBefore != wordAt;
      case notWordBoundary: return wordBefore == wordAt;
    }
    return false;
  };
  // Puts START in LIST with everything reachable from it without taking a character. It uses an
  // explicit stack instead of recursion, and skips instructions already listed, which keeps loops
  // finite.
  auto add = [&](ThreadList& list, int start) {
    stack.push_back(start);
    while (!stack.empty()) {
      const int pc = stack.back();
      stack.pop_back();
      if (list.contains(pc)) continue;
      list.insert(pc);
      const Inst& inst = program_[static_cast<std::size_t>(pc)];
      switch (inst.op) {
        case Op::jump: stack.push_back(inst.arg); break;
        case Op::split:
          stack.push_back(inst.arg);
          stack.push_back(pc + 1);
          break;
        case Op::assertion:
          if (holds(inst.arg)) stack.push_back(pc + 1);
          break;
        default: break;
      }
    }
  };

  // The program is started here and nowhere else, which anchors the match at the start of the
  // text.
  add(current, 0);
  std::size_t pos = 0;
  for (;;) {
    // No path is left, so the rest of the text need not be read.
    if (current.size() == 0) return false;
    const Decoded following = decodeAt(text, pos + at.size);
    const std::optional<char32_t> c = at.rune;
    // The threads that take C run on from the next position.
    before = c;
    const Decoded thisOne = at;
    at = following;
    for (std::size_t i = 0; i < current.size(); ++i) {
      const int pc = current[i];
      const Inst& inst = program_[static_cast<std::size_t>(pc)];
      bool takes = false;
      switch (inst.op) {
        case Op::match:
          // Counts only at the end of the text, which anchors the other side: "a" does not match
          // "ab".
          if (!c) return true;
          break;
        case Op::klass: {
          if (!c) break;
          const auto& ranges = classes_[static_cast<std::size_t>(inst.arg)];
          // Finds the first range starting above C; only the one before it can hold C. With A-Z
          // and a-z, '_' lands on a-z, and A-Z before it ends too early.
          auto it = std::upper_bound(
              ranges.begin(), ranges.end(), *c,
              [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
          takes = it != ranges.begin() && *c <= std::prev(it)->second;
          break;
        }
        case Op::any: takes = c.has_value(); break;
        case Op::anyNotNl: takes = c && *c != '\n'; break;
        default: break;
      }
      if (takes) add(next, pc + 1);
    }
    // The end was reached and no thread stood at the match instruction.
    if (!c) return false;
    pos += thisOne.size;
    // The two lists trade places, so their storage is reused for each code point.
    std::swap(current, next);
    next.clear();
  }
}

}  // namespace nodeagent::silences
