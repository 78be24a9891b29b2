/*
 * Handles text by UTF-8 characters, with DecodeRune as the base: it gives a code point and the
 * bytes it takes, and the counting, cutting, padding and trimming functions step through the text
 * by that length. An invalid byte has length 1, so malformed input still moves each loop forward
 * and its bytes are kept. No state is shared between calls. TrimSpace returns a view into its
 * argument, which must outlive the result.
 */
#include "base/text.h"

#include <algorithm>

namespace tarnwick::base {

namespace {

// Also a valid character in its own right. Only the length tells them apart: 3 when the text
// really holds U+FFFD, 1 for an invalid byte.
constexpr char32_t kRuneError = 0xFFFD;

// Byte length of the character starting at s[i] (1 for an invalid byte).
size_t runeLen(std::string_view s, size_t i) {
  if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) return 1;
  size_t len = 1;
  DecodeRune(s, i, &len);
  return len;
}

// Byte offset just past the first n characters of s (or s.size()).
size_t offsetOfChar(std::string_view s, size_t n) {
  // An ASCII run is one byte per character.
  const size_t ascii = std::min(n, s.size());
  size_t i = 0;
  while (i < ascii && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // For "aéb" and n = 2 the ASCII run stops at i = 1 with count 1; é then adds two bytes and the
  // result is 3.
  for (size_t count = i; i < s.size() && count < n; ++count) i += runeLen(s, i);
  return i;
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  size_t dummy = 0;
  if (len == nullptr) len = &dummy;
  // Length 0 occurs only here, so a loop that steps by len must check i against the size first.
  if (i >= s.size()) {
    *len = 0;
    return kRuneError;
  }
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  size_t need = 0;
  char32_t r = 0;
  // The smallest value that needs this many bytes; a smaller result is an overlong form.
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, F5 and above would pass U+10FFFF, and 80 to BF
  // never begin a character. All of these fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    *len = 1;
    return kRuneError;
  }
  // i + need is the index of the last byte: a three-byte lead at 0 in a text of two bytes gives 2
  // >= 2.
  if (i + need >= s.size()) {  // the sequence runs past the end
    *len = 1;
    return kRuneError;
  }
  for (size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the lead byte is given up, so the byte that broke the sequence is decoded next: in E2
    // 41 the letter A survives.
    if ((b & 0xC0) != 0x80) {
      *len = 1;
      return kRuneError;
    }
    // Each further byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and values past U+10FFFF are invalid.
  if (r < min || (r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) {
    *len = 1;
    return kRuneError;
  }
  *len = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  // Values that UTF-8 cannot carry become U+FFFD, so what is appended is valid by itself.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC gives E2 from its top four bits, then 82 and AC from six bits each.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    const char32_t r = DecodeRune(s, i, &len);
    // The length test lets a properly encoded U+FFFD pass.
    if (r == kRuneError && len == 1) return false;
    i += len;
  }
  return true;
}

size_t CharCount(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  size_t count = i;
  for (; i < s.size(); i += runeLen(s, i)) ++count;
  return count;
}

std::string FirstChars(std::string_view s, size_t n) { return std::string(s.substr(0, offsetOfChar(s, n))); }

std::string CutChars(std::string_view s, size_t n) {
  const size_t keep = offsetOfChar(s, n);
  if (keep == s.size()) return std::string(s);
  if (n < 3) return std::string(s.substr(0, keep));
  // The dots count towards n: "abcdef" cut to 5 becomes "ab...".
  std::string out(s.substr(0, offsetOfChar(s, n - 3)));
  out += "...";
  return out;
}

// The suffix comes on top of n: "aé" has 3 bytes, and cut to 2 with suffix ".." it gives "a..",
// since é would end at byte 3.
std::string CutBytes(std::string_view s, size_t n, std::string_view suffix) {
  if (s.size() <= n) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    const size_t len = runeLen(s, end);
    if (end + len > n) break;
    end += len;
  }
  std::string out(s.substr(0, end));
  out += suffix;
  return out;
}

std::string PadRight(std::string_view s, size_t n) {
  std::string out(s);
  // Counted in characters, not columns, so wide characters still take more room on a screen. A
  // text of n or more is returned uncut.
  const size_t count = CharCount(s);
  if (count < n) out.append(n - count, ' ');
  return out;
}

std::string PadLeft(std::string_view s, size_t n) {
  const size_t count = CharCount(s);
  std::string out;
  if (count < n) out.append(n - count, ' ');
  out += s;
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    const char32_t r = DecodeRune(s, begin, &len);
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!IsSpaceRune(r)) break;
    begin += len;
  }
  // From the end backwards, so that a long text is not walked: each white
  // space rune is one ASCII byte or a valid sequence of two or three bytes
  // led by a byte that can only begin a rune, so a forward decoding would
  // split the tail at the same places.
  size_t end = s.size();
  while (end > begin) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) {
      if (!IsSpaceRune(last)) break;
      --end;
      continue;
    }
    size_t cut = 0;
    // The check len == k makes sure the character ends exactly at end. For "a" and U+3000 (E3 80
    // 80), k = 2 starts inside the sequence and fails, and k = 3 matches. The bound on end - begin
    // keeps the search out of the part already trimmed.
    for (size_t k = 2; k <= 3 && cut == 0 && end - begin >= k; ++k) {
      size_t len = 0;
      if (IsSpaceRune(DecodeRune(s.substr(0, end), end - k, &len)) && len == k) cut = k;
    }
    if (cut == 0) break;
    end -= cut;
  }
  return s.substr(begin, end - begin);
}

void TrimSpaceInPlace(std::string& s) {
  const std::string_view kept = TrimSpace(s);
  // kept points into s, so the offset is taken before anything is erased.
  const size_t begin = static_cast<size_t>(kept.data() - s.data());
  // The tail goes first, while begin is still a valid offset. For a text of nothing but white
  // space begin is s.size(), which erase accepts, and the next line empties it.
  s.erase(begin + kept.size());
  s.erase(0, begin);
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of longer UTF-8 sequences lie outside A to Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    // An empty separator splits into single characters.
    for (size_t i = 0; i < s.size();) {
      const size_t len = runeLen(s, i);
      out.emplace_back(s.substr(i, len));
      i += len;
    }
    return out;
  }
  // Empty parts are kept: ",a," at "," gives "", "a" and "". An empty s gives one empty part here,
  // but none with an empty separator.
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no field is open; otherwise it is the offset where the current one began.
  size_t fieldStart = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    const char32_t r = DecodeRune(s, i, &len);
    if (IsSpaceRune(r)) {
      if (fieldStart != std::string_view::npos) {
        out.emplace_back(s.substr(fieldStart, i - fieldStart));
        fieldStart = std::string_view::npos;
      }
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += len;
  }
  // A field that runs to the end of the text has no white space after it to close it.
  if (fieldStart != std::string_view::npos) out.emplace_back(s.substr(fieldStart));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every character and at the end.
    for (size_t i = 0; i < s.size();) {
      const size_t len = runeLen(s, i);
      out += to;
      out += s.substr(i, len);
      i += len;
    }
    out += to;
    return out;
  }
  // The search goes on after the match in s, so inserted text is never matched again, and matches
  // do not overlap: "aaa" with "aa" to "b" gives "ba".
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out += s.substr(start, pos - start);
    out += to;
    start = pos + from.size();
  }
  out += s.substr(start);
  return out;
}

}  // namespace tarnwick::base
