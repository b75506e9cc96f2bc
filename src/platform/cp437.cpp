// Code page 437, the PC's character set, and its Unicode equivalents.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crt.h"

namespace mx::platform {

namespace {

// 0x00..0x1F as the PC shows them (0x00 is the blank cell).
constexpr std::array<char32_t, 32> kLowGlyphs = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};

// Indexed by byte minus 0x80; together with the low table and the 0x7F case it covers every byte
// that is not printable ASCII.
constexpr std::array<char32_t, 128> kHighGlyphs = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Look-alikes that keyboards and editors produce for the same glyphs.
struct Alias {
  char32_t code_point;
  std::uint8_t ch;
};
// Searched only after both tables, so a code point found in a table never reaches these.
constexpr Alias kAliases[] = {
    {0x03B2, 0xE1},  // Greek beta, drawn as the sharp s
    {0x03BC, 0xE6},  // Greek mu, the micro sign's twin
    {0x2126, 0xEA},  // ohm sign
    {0x2205, 0xED},  // empty set
    {0x03D5, 0xED},  // phi symbol
    {0x2208, 0xEE},  // element of
};

// Code points below 0x80, zero included, return as themselves, which is why the low-table scan can
// start at slot 1; otherwise 0x2302 gives 0x7F, then the low table, the high table and the aliases
// are scanned in that order, the first match wins, and -1 means no byte fits.
int Cp437FromCodePoint(char32_t code_point) {
  if (code_point < 0x80) return static_cast<int>(code_point);
  if (code_point == 0x2302) return 0x7F;
  for (std::size_t i = 1; i < kLowGlyphs.size(); ++i) {
    if (kLowGlyphs[i] == code_point) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < kHighGlyphs.size(); ++i) {
    if (kHighGlyphs[i] == code_point) return static_cast<int>(0x80 + i);
  }
  for (const Alias& alias : kAliases) {
    if (alias.code_point == code_point) return alias.ch;
  }
  return -1;
}

}  // namespace

// Writes one, two or three bytes by range; for example 0x100 gives 0xC4 0x80.
void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// Bytes 0x20..0x7E map to themselves; every other byte comes from a table or the 0x7F case.
char32_t Cp437ToUnicode(std::uint8_t ch) {
  if (ch < 0x20) return kLowGlyphs[ch];
  if (ch == 0x7F) return 0x2302;
  if (ch < 0x80) return ch;
  return kHighGlyphs[ch - 0x80];
}

// Decodes one sequence at a time; each malformed, truncated or unmappable sequence becomes a
// single '?', so the result is never longer than the input.
std::string Utf8ToCp437(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<std::uint8_t>(utf8[i]);
    int extra = 0;
    char32_t code_point = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0 && lead >= 0xC2) {
      extra = 1;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0 && lead <= 0xF4) {
      extra = 3;
      code_point = lead & 0x07;
    } else {
      out.push_back('?');  // a stray continuation byte or an invalid lead
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (; j < utf8.size() && j <= i + static_cast<std::size_t>(extra); ++j) {
      const auto next = static_cast<std::uint8_t>(utf8[j]);
      if ((next & 0xC0) != 0x80) break;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    // For "\xC3A" the loop stops at 'A' with j one past the lead, short of two, so '?' is written
    // and 'A' is read again as ASCII.
    if (j != i + 1 + static_cast<std::size_t>(extra)) {
      out.push_back('?');  // cut short: the next byte starts afresh
      i = j;
      continue;
    }
    i = j;
    const int ch = Cp437FromCodePoint(code_point);
    out.push_back(ch < 0 ? '?' : static_cast<char>(ch));
  }
  return out;
}

}  // namespace mx::platform
