// UTF-8 aware text helpers. Invalid bytes count as one character each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

// Number of characters (code points; each invalid byte counts as one).
size_t CharCount(std::string_view s);

// Cut to at most n characters: a longer text keeps its first n-3 characters
// followed by "..." (for n < 3, the first n characters).
std::string CutChars(std::string_view s, size_t n);

// The first n characters, no ellipsis.
std::string FirstChars(std::string_view s, size_t n);

// Cut to at most n bytes without splitting a UTF-8 sequence; suffix appended
// only when something was cut.
std::string CutBytes(std::string_view s, size_t n, std::string_view suffix = "");

// Pad with blanks on the right (or left when right is false) to n characters.
std::string PadRight(std::string_view s, size_t n);
std::string PadLeft(std::string_view s, size_t n);

// Trim the fixed white-space set: ASCII space, \t \n \v \f \r, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::string_view TrimSpace(std::string_view s);
// TrimSpace of s, in place: no second buffer for a large text.
void TrimSpaceInPlace(std::string& s);
bool IsSpaceRune(char32_t r);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Split at runs of white space (the fixed set), dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Decode one UTF-8 sequence at s[i]; returns the code point and its byte
// length (an invalid byte yields U+FFFD and length 1).
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

}  // namespace tarnwick::base
