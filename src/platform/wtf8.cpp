#include "platform/wtf8.hpp"

#include <algorithm>

#include "core/wipe.hpp"

namespace astrovane {
namespace {

bool is_lead(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_trail(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string wtf8_from_utf16(std::u16string_view text) {
  std::string out;
  // Three bytes per unit is the worst case, since a pair takes four bytes for two units.
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (is_lead(unit) && i + 1 < text.size() && is_trail(text[i + 1])) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      ++i;
    }
    append_code_point(out, unit);
  }
  return out;
}

std::optional<std::u16string> utf16_from_wtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  bool after_lead = false;  // the previous unit written was an unpaired lead surrogate
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (byte < 0x80) {
      length = 1;
      cp = byte;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      cp = byte & 0x1F;
      min = 0x80;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      cp = byte & 0x0F;
      min = 0x800;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      cp = byte & 0x07;
      min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    // The shortest-form check refuses E0 80 80, which decodes to 0, below 0x800; the upper bound
    // refuses F4 90 80 80, which decodes to 0x110000.
    if (cp < min || cp > 0x10FFFF) return std::nullopt;
    i += length;
    // Written as two separate sequences, a lead and a trail surrogate would
    // read back as one pair, not as what was converted.
    if (after_lead && is_trail(cp)) return std::nullopt;
    // A code point written as a full pair leaves this false, so a lone trail surrogate may follow
    // it.
    after_lead = is_lead(cp);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::optional<std::string> utf8_from_utf16le(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  // A unit takes at most three bytes of UTF-8, a pair of them four. Beyond
  // the string's own small buffer from the start, so that returning it moves
  // its buffer instead of copying the text.
  out.reserve(std::max<std::size_t>(bytes.size() / 2 * 3, 32));
  const auto unit_at = [&bytes](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  bool valid = true;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = unit_at(i);
    if (is_lead(unit) && i + 3 < bytes.size() && is_trail(unit_at(i + 2))) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (unit_at(i + 2) - 0xDC00);
      i += 2;
    } else if (is_lead(unit) || is_trail(unit)) {
      valid = false;
      break;
    }
    append_code_point(out, unit);
  }
  if (!valid) {
    secure_wipe(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

// For 61 E2 82, the byte 82 is passed over and E2, two from the end, needs three, so the result is
// 1; with AC appended the sequence is complete and the result is 4.
std::size_t whole_sequences_length(std::string_view text) {
  // The last lead byte within reach, and how many bytes its sequence takes.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = 1;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
    }
    return length > back ? text.size() - back : text.size();
  }
  // Reached for empty text or when the bytes looked at are all continuations, as at the end of a
  // complete four-byte sequence.
  return text.size();
}

}  // namespace astrovane
