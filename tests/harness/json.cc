// A small strict JSON parser, to read oberlag-status's --json back.
#include "json.h"

#include <cstdlib>
#include <cstring>

namespace oberlag_test {

namespace {

// Recursive descent over one JSON text: parse_json() starts value() at the outermost value, and
// value() picks a branch by the first character and calls itself for members and items. The
// methods share the cursor i, which moves forward only and stays within the text, and err. A
// method that returns false has recorded an error through fail(), and its callers pass the false
// straight up, so the tree built so far may be incomplete. The results append to what they are
// given, so they need fresh Json objects and strings.
struct Parser {
  const std::string& t;
  size_t i = 0;
  std::string err;

  bool fail(const std::string& what) {
    // The first message wins, because it was made where the parse stopped; a caller that fails
    // again on the way up cannot replace it.
    if (err.empty()) err = what + " at byte " + std::to_string(i);
    return false;
  }
  // strchr() also finds the terminating NUL of its list, so without the last test a NUL byte in
  // the text would count as white space.
  void ws() {
    while (i < t.size() && strchr(" \t\r\n", t[i]) != nullptr && t[i] != '\0') i++;
  }
  bool lit(const char* word) {
    size_t n = strlen(word);
    // At the end of the text compare() sees an empty piece, which differs from the word, so
    // truncated input fails here too.
    if (t.compare(i, n, word) != 0) return fail(std::string("expected ") + word);
    i += n;
    return true;
  }
  static void put_utf8(std::string* s, unsigned cp) {
    if (cp < 0x80) {
      *s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *s += static_cast<char>(0xc0 | (cp >> 6));
      *s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *s += static_cast<char>(0xe0 | (cp >> 12));
      *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *s += static_cast<char>(0xf0 | (cp >> 18));
      *s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      *s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *s += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  bool hex4(unsigned* v) {
    if (i + 4 > t.size()) return fail("short \\u escape");
    *v = 0;
    for (int k = 0; k < 4; k++) {
      char c = t[i++];
      *v <<= 4;
      if (c >= '0' && c <= '9')
        *v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        *v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        *v |= c - 'A' + 10;
      else
        return fail("bad hex digit");
    }
    return true;
  }
  bool str(std::string* s) {
    if (i >= t.size() || t[i] != '"') return fail("expected string");
    i++;
    for (;;) {
      if (i >= t.size()) return fail("unterminated string");
      // Unsigned, so that bytes of 0x80 and above, as in UTF-8 text, do not turn negative and fail
      // the control character test below.
      unsigned char c = t[i++];
      if (c == '"') return true;
      if (c < 0x20) return fail("raw control character in string");
      if (c != '\\') {
        *s += static_cast<char>(c);
        continue;
      }
      if (i >= t.size()) return fail("dangling backslash");
      char e = t[i++];
      switch (e) {
        case '"':
          *s += '"';
          break;
        case '\\':
          *s += '\\';
          break;
        case '/':
          *s += '/';
          break;
        case 'b':
          *s += '\b';
          break;
        case 'f':
          *s += '\f';
          break;
        case 'n':
          *s += '\n';
          break;
        case 'r':
          *s += '\r';
          break;
        case 't':
          *s += '\t';
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xd800 && cp <= 0xdbff) {
            unsigned lo;
            // The order matters: lo is judged only once hex4() has read it.
            if (!lit("\\u") || !hex4(&lo) || lo < 0xdc00 || lo > 0xdfff)
              return fail("lone high surrogate");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            return fail("lone low surrogate");
          }
          put_utf8(s, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }
  bool num(Json* v) {
    size_t start = i;
    if (i < t.size() && t[i] == '-') i++;
    if (i >= t.size() || !isdigit(static_cast<unsigned char>(t[i]))) return fail("bad number");
    // A leading zero stands alone: of "01" only the "0" is taken, and the "1" left over fails in
    // the caller.
    if (t[i] == '0')
      i++;
    else
      while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) i++;
    if (i < t.size() && t[i] == '.') {
      i++;
      if (i >= t.size() || !isdigit(static_cast<unsigned char>(t[i]))) return fail("bad fraction");
      while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) i++;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      i++;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
      if (i >= t.size() || !isdigit(static_cast<unsigned char>(t[i]))) return fail("bad exponent");
      while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) i++;
    }
    v->kind = Json::number;
    // strtod() gets just the characters checked above, so forms it would also accept, such as
    // "inf" or hexadecimal, never reach it.
    v->n = strtod(t.substr(start, i - start).c_str(), nullptr);
    return true;
  }
  bool value(Json* v, int depth) {
    // The outermost value has depth 0, so a value inside 65 containers is refused, which bounds
    // the recursion.
    if (depth > 64) return fail("nested too deep");
    ws();
    if (i >= t.size()) return fail("expected a value");
    char c = t[i];
    if (c == '{') {
      v->kind = Json::object;
      i++;
      ws();
      if (i < t.size() && t[i] == '}') return ++i, true;
      for (;;) {
        ws();
        std::string key;
        if (!str(&key)) return false;
        for (auto& m : v->members)
          if (m.first == key) return fail("duplicate key " + key);
        ws();
        if (!lit(":")) return false;
        Json item;
        if (!value(&item, depth + 1)) return false;
        v->members.emplace_back(key, item);
        ws();
        if (i < t.size() && t[i] == ',') {
          // Another key must follow the comma, so {"a":1,} fails in str().
          i++;
          continue;
        }
        return lit("}");
      }
    }
    if (c == '[') {
      v->kind = Json::array;
      i++;
      ws();
      if (i < t.size() && t[i] == ']') return ++i, true;
      for (;;) {
        Json item;
        if (!value(&item, depth + 1)) return false;
        v->items.push_back(item);
        ws();
        if (i < t.size() && t[i] == ',') {
          i++;
          continue;
        }
        return lit("]");
      }
    }
    if (c == '"') {
      v->kind = Json::string;
      return str(&v->s);
    }
    if (c == 't') {
      v->kind = Json::boolean;
      v->b = true;
      return lit("true");
    }
    if (c == 'f') {
      v->kind = Json::boolean;
      v->b = false;
      return lit("false");
    }
    if (c == 'n') {
      v->kind = Json::null;
      return lit("null");
    }
    return num(v);
  }
};

}  // namespace

// The shared null outlives the call, so lookups can be chained through absent keys; has() tells an
// absent key from an explicit null.
const Json& Json::operator[](const std::string& key) const {
  static const Json none;
  for (auto& m : members)
    if (m.first == key) return m.second;
  return none;
}

bool Json::has(const std::string& key) const {
  for (auto& m : members)
    if (m.first == key) return true;
  return false;
}

bool parse_json(const std::string& text, Json* out, std::string* error) {
  Parser p{text, 0, {}};
  *out = Json();
  if (!p.value(out, 0)) {
    *error = p.err;
    return false;
  }
  p.ws();
  // A valid value may end early, as in "{} x", where i stops at 3 of 4 bytes.
  if (p.i != text.size()) {
    *error = "text after the document at byte " + std::to_string(p.i);
    return false;
  }
  return true;
}

}  // namespace oberlag_test
