// Reading a result line as docs/protocol.md says a reader must: any JSON
// object (RFC 8259) with "frame", the number expected, and "faces", objects
// with the numbers x, y, w, h and score, whatever else it holds and however
// it is spaced or ordered; everything else refused with its kind, checked in
// the order clients/python/glintbox/_protocol.py checks, so that the three
// clients say the same of the same line (tests/protocol/result_lines.json).
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "glintbox/client.h"

namespace glintbox {

namespace {

// A number's text and whether it is written as a whole number (no fraction,
// no exponent), which is compared exactly as the frame number.
struct NumberText {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool integer = false;
};

// RFC 8259's grammar over one line, by hand: from_chars and the rest of the
// standard library take more (a "+", "inf", leading zeros) or less (escapes).
// Iterative, so that a line of a million '[' cannot overflow the stack.
class Json {
 public:
  Json(const char* begin, const char* end) : begin_(begin), p_(begin), end_(end) {}

  const char* at() const { return p_; }
  bool done() const { return p_ == end_; }
  bool peek(char c) const { return p_ != end_ && *p_ == c; }
  bool at_number() const { return peek('-') || (p_ != end_ && *p_ >= '0' && *p_ <= '9'); }
  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Why the text is not JSON, once a call returned false.
  const std::string& error() const { return error_; }

  bool fail(const char* what) {
    error_ = std::string(what) + " at byte " + std::to_string(p_ - begin_);
    return false;
  }

  // A string; with key, its text with the escapes resolved. A character
  // outside ASCII, which no key of the protocol has, stands in key as the one
  // byte 0x80, so that it matches none of them.
  bool string(std::string* key) {
    if (!take('"')) return fail("expected a string");
    for (;;) {
      if (p_ == end_) return fail("a string without its closing quote");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail("a control character in a string");
      if (c == '\\') {
        if (!escape(key)) return false;
      } else if (c >= 0x80) {
        if (!utf8()) return false;
        if (key) key->push_back('\x80');
      } else {
        if (key) key->push_back(static_cast<char>(c));
        ++p_;
      }
    }
  }

  bool number(NumberText* text) {
    text->begin = p_;
    take('-');
    if (!take('0')) {
      if (!digit()) return fail("expected a value");
      while (digit()) {
      }
    }
    text->integer = true;
    if (take('.')) {
      text->integer = false;
      if (!digit()) return fail("a number without digits after its point");
      while (digit()) {
      }
    }
    if (peek('e') || peek('E')) {
      ++p_;
      text->integer = false;
      if (!take('+')) take('-');
      if (!digit()) return fail("a number without digits in its exponent");
      while (digit()) {
      }
    }
    text->end = p_;
    return true;
  }

  // One value of any kind, checked and passed over.
  bool value() {
    std::vector<char> open;  // what closes each container entered: '}' or ']'
    for (;;) {
      space();
      if (take('{')) {
        space();
        if (!take('}')) {
          open.push_back('}');
          if (!member_key()) return false;
          continue;
        }
      } else if (take('[')) {
        space();
        if (!take(']')) {
          open.push_back(']');
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      for (;;) {  // after a value: close containers, or on to the next item
        if (open.empty()) return true;
        space();
        if (take(open.back())) {
          open.pop_back();
          continue;
        }
        if (!take(','))
          return fail(open.back() == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
        if (open.back() == '}' && !member_key()) return false;
        break;
      }
    }
  }

  // A member's key and its colon; with key, the key's text.
  bool member_key(std::string* key = nullptr) {
    space();
    if (!string(key)) return false;
    space();
    if (!take(':')) return fail("expected ':'");
    space();
    return true;
  }

 private:
  bool digit() {
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    ++p_;
    return true;
  }

  bool scalar() {
    if (peek('"')) return string(nullptr);
    if (at_number()) {
      NumberText text;
      return number(&text);
    }
    for (const char* word : {"true", "false", "null"}) {
      const std::size_t n = std::char_traits<char>::length(word);
      if (static_cast<std::size_t>(end_ - p_) >= n &&
          std::char_traits<char>::compare(p_, word, n) == 0) {
        p_ += n;
        return true;
      }
    }
    return fail("expected a value");
  }

  int hex() {
    if (p_ == end_) return -1;
    const char c = *p_++;
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool escape(std::string* key) {
    ++p_;  // the backslash
    if (p_ == end_) return fail("a string without its closing quote");
    const char c = *p_++;
    char resolved = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        resolved = c;
        break;
      case 'b':
        resolved = '\b';
        break;
      case 'f':
        resolved = '\f';
        break;
      case 'n':
        resolved = '\n';
        break;
      case 'r':
        resolved = '\r';
        break;
      case 't':
        resolved = '\t';
        break;
      case 'u': {
        int code = 0;
        for (int k = 0; k < 4; ++k) {
          const int h = hex();
          if (h < 0) return fail("\\u without four hex digits");
          code = code * 16 + h;
        }
        // A surrogate, paired or not, is a character outside ASCII all the same.
        resolved = code < 0x80 ? static_cast<char>(code) : '\x80';
        break;
      }
      default:
        --p_;
        return fail("an escape JSON does not have");
    }
    if (key) key->push_back(resolved);
    return true;
  }

  // One UTF-8 character outside ASCII, as a strict decoder takes it: no
  // overlong forms, no surrogates, nothing past U+10FFFF.
  bool utf8() {
    const auto lead = static_cast<unsigned char>(*p_);
    int more = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fail("a byte that is not UTF-8");
    }
    ++p_;
    for (int k = 0; k < more; ++k, low = 0x80, high = 0xBF) {
      if (p_ == end_) return fail("a byte that is not UTF-8");
      const auto c = static_cast<unsigned char>(*p_);
      if (c < low || c > high) return fail("a byte that is not UTF-8");
      ++p_;
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
};

// Whether a number from_chars found out of range is too large, rather than
// too small to be told from 0: from the power of ten of its first non-zero
// digit (every double from about 1e-324 to 1.8e308 is in range).
bool too_large(const NumberText& text) {
  long long digits = 0, point = -1, first = -1;
  const char* p = text.begin;
  if (*p == '-') ++p;
  for (; p != text.end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      point = digits;
      continue;
    }
    if (*p != '0' && first < 0) first = digits;
    ++digits;
  }
  if (point < 0) point = digits;
  if (first < 0) return false;
  long long exponent = 0;
  bool negative = false;
  if (p != text.end) {
    ++p;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    for (; p != text.end; ++p) {
      if (exponent < 1000000000000LL) exponent = exponent * 10 + (*p - '0');
    }
  }
  return point - first - 1 + (negative ? -exponent : exponent) > 0;
}

// A finite number's value; false for a number too large to be finite.
// from_chars reads the same in every locale, unlike strtod.
bool finite(const NumberText& text, double* value) {
  const std::from_chars_result r = std::from_chars(text.begin, text.end, *value);
  if (r.ec == std::errc::result_out_of_range) {
    if (too_large(text)) return false;
    *value = *text.begin == '-' ? -0.0 : 0.0;  // 1e-400 is 0, as JSON readers take it
    return true;
  }
  return r.ec == std::errc() && r.ptr == text.end && std::isfinite(*value);
}

// Whether a number, in any of its forms, is the whole number expected.
bool is_frame(const NumberText& text, double value, unsigned long expected) {
  if (text.integer) {  // exactly, however many digits
    const char* digits = *text.begin == '-' ? text.begin + 1 : text.begin;
    if (digits != text.begin) {  // negative: only -0 is a frame number
      return expected == 0 && text.end - digits == 1 && *digits == '0';
    }
    unsigned long long n = 0;
    const std::from_chars_result r = std::from_chars(digits, text.end, n);
    return r.ec == std::errc() && r.ptr == text.end && n == expected;
  }
  // Every whole double below 2^64 converts exactly.
  return value >= 0 && value < 18446744073709551616.0 && value == std::floor(value) &&
         static_cast<unsigned long long>(value) == expected;
}

bool refuse(Refusal* refusal, Refusal::Kind kind, std::string reason) {
  if (refusal) {
    refusal->kind = kind;
    refusal->reason = std::move(reason);
  }
  return false;
}

constexpr const char* kFaceKeys[] = {"x", "y", "w", "h", "score"};

// One element of "faces", at its first byte (the whole line is known to be JSON).
bool read_face(Json* json, Face* face, Refusal* refusal) {
  if (!json->take('{')) return refuse(refusal, Refusal::wrong_type, "a face is not an object");
  const char* at[5] = {};  // where each key's last value starts
  json->space();
  if (!json->take('}')) {
    for (;;) {
      std::string key;
      json->member_key(&key);
      for (int k = 0; k < 5; ++k) {
        if (key == kFaceKeys[k]) at[k] = json->at();
      }
      json->value();
      json->space();
      if (!json->take(',')) break;
    }
    json->take('}');
  }
  double* fields[5] = {&face->x, &face->y, &face->w, &face->h, &face->score};
  for (int k = 0; k < 5; ++k) {
    const std::string key = kFaceKeys[k];
    if (!at[k]) return refuse(refusal, Refusal::missing_key, "a face has no '" + key + "'");
    Json item(at[k], json->at());
    NumberText text;
    if (!item.at_number() || !item.number(&text) || !finite(text, fields[k])) {
      return refuse(refusal, Refusal::wrong_type, "a face's '" + key + "' is not a finite number");
    }
  }
  return true;
}

}  // namespace

const char* Refusal::kind_name() const {
  switch (kind) {
    case none:
      break;
    case not_json:
      return "not JSON";
    case missing_key:
      return "missing key";
    case wrong_type:
      return "wrong type";
    case wrong_frame:
      return "wrong frame";
  }
  return "";
}

std::string Refusal::message() const { return std::string(kind_name()) + ": " + reason; }

bool parse_result_line(std::string_view line, unsigned long expected_frame, Result* result,
                       Refusal* refusal) {
  const char* begin = line.data();
  const char* end = begin + line.size();
  if (end != begin && end[-1] == '\r') --end;  // a Windows build writes its lines in text mode
  result->frame = expected_frame;
  result->index = expected_frame;
  result->faces.clear();
  if (refusal) *refusal = Refusal();

  // The whole line first: one JSON text, or nothing else is looked at.
  Json json(begin, end);
  const char* frame_at = nullptr;  // where the last "frame" and "faces" values start
  const char* faces_at = nullptr;
  json.space();
  const bool object = json.peek('{');
  if (object) {
    json.take('{');
    json.space();
    if (!json.take('}')) {
      for (;;) {
        std::string key;
        if (!json.member_key(&key)) return refuse(refusal, Refusal::not_json, json.error());
        const char* at = json.at();
        if (!json.value()) return refuse(refusal, Refusal::not_json, json.error());
        if (key == "frame") frame_at = at;
        if (key == "faces") faces_at = at;
        json.space();
        if (json.take(',')) continue;
        if (json.take('}')) break;
        json.fail("expected ',' or '}'");
        return refuse(refusal, Refusal::not_json, json.error());
      }
    }
  } else if (!json.value()) {
    return refuse(refusal, Refusal::not_json, json.error());
  }
  json.space();
  if (!json.done()) {
    json.fail("text after the JSON value");
    return refuse(refusal, Refusal::not_json, json.error());
  }

  if (!object) return refuse(refusal, Refusal::wrong_type, "not an object");
  if (!frame_at) return refuse(refusal, Refusal::missing_key, "no 'frame'");
  if (!faces_at) return refuse(refusal, Refusal::missing_key, "no 'faces'");
  Json frame(frame_at, end);
  NumberText frame_text;
  double frame_value = 0;
  if (!frame.at_number() || !frame.number(&frame_text) ||
      (!frame_text.integer && !finite(frame_text, &frame_value))) {
    return refuse(refusal, Refusal::wrong_type, "'frame' is not a finite number");
  }
  Json faces(faces_at, end);
  if (!faces.take('[')) return refuse(refusal, Refusal::wrong_type, "'faces' is not an array");
  faces.space();
  if (!faces.take(']')) {
    for (;;) {
      faces.space();
      Face face;
      if (!read_face(&faces, &face, refusal)) {
        result->faces.clear();
        return false;
      }
      result->faces.push_back(face);
      faces.space();
      if (!faces.take(',')) break;
    }
  }
  if (!is_frame(frame_text, frame_value, expected_frame)) {
    result->faces.clear();
    return refuse(refusal, Refusal::wrong_frame,
                  "frame " + std::string(frame_text.begin, frame_text.end) + " where " +
                      std::to_string(expected_frame) + " was expected");
  }
  return true;
}

}  // namespace glintbox
