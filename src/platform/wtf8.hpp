#pragma once

// Conversions between UTF-16 text (as Windows hands out arguments, environment
// values and file names) and the program's byte strings. A UTF-16 string that
// is not valid Unicode (an unpaired surrogate) converts to the 3-byte form of
// that surrogate, which is not valid UTF-8: every check that refuses invalid
// UTF-8 then refuses it too, and a path converts back to the exact UTF-16 it
// came from.

#include <optional>
#include <string>
#include <string_view>

namespace astrovane {

/// `text` as UTF-8, each unpaired surrogate written as its own 3-byte sequence.
std::string wtf8_from_utf16(std::u16string_view text);

/// The UTF-16 form of `text`, which must be UTF-8 whose only departure is
/// 3-byte surrogate sequences that do not form a pair. Nothing for anything
/// else (malformed, overlong or out-of-range sequences, or a lead surrogate
/// followed by a trail surrogate, which would not convert back).
std::optional<std::u16string> utf16_from_wtf8(std::string_view text);

/// The UTF-8 form of `bytes` read as UTF-16LE (two bytes a unit, the low one
/// first). Nothing for an odd number of bytes or an unpaired surrogate: only
/// valid UTF-16 converts. A byte-order mark is converted like any other
/// character (to U+FEFF). On failure the part already converted is wiped;
/// the result never reallocates while it grows, so that no copy of it is
/// left behind in freed memory.
std::optional<std::string> utf8_from_utf16le(std::string_view bytes);

/// The length of the longest start of `text` that does not end inside a
/// multi-byte sequence: `text.size()` less an incomplete sequence at its end.
/// Only the last three bytes are looked at; anything that cannot be the
/// start of a longer sequence counts as whole.
std::size_t whole_sequences_length(std::string_view text);

}  // namespace astrovane
