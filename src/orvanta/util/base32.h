// Lower-case base32 without fill, the text form of keys, hashes, storage
// indexes and secrets; and the text forms of storage indexes and node ids.
//
// Only canonical text decodes: every character in the alphabet, a length that
// whole bytes can give, and no set bits beyond the encoded bytes. The
// character sets and the length check below follow the same rule, so a
// hand-written matcher built from them agrees with could_be_base32_encoded.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "orvanta/base.h"

namespace orvanta::util {

// Value 0 is 'a', 25 is 'z', 26 is '2', 31 is '7'.
inline constexpr std::string_view rfc3548_alphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Allowed characters, as sets. BASE32CHAR_<n>bits: the final character of a
// partial group that carries n significant bits (the spare low bits zero).
inline constexpr std::string_view BASE32CHAR = rfc3548_alphabet;
inline constexpr std::string_view BASE32CHAR_4bits = "acegikmoqsuwy246";
inline constexpr std::string_view BASE32CHAR_3bits = "aeimquy4";
inline constexpr std::string_view BASE32CHAR_2bits = "aiqy";
inline constexpr std::string_view BASE32CHAR_1bits = "aq";

// Whether c is one of the 32 alphabet characters.
bool is_base32_char(char c);
// Whether c may end an encoding whose last character carries `bits`
// significant bits (1 to 5; 5 allows any alphabet character).
bool is_base32_final_char(char c, int bits);
// The number of characters in the encoding of n bytes: ceil(8n/5).
size_t base32_length(size_t nbytes);
// Whether text is the canonical encoding of exactly nbytes bytes (16 bytes
// give 26 characters, 20 give 32, 32 give 52).
bool is_base32_of_length(std::string_view text, size_t nbytes);
bool is_base32_of_length(BytesView text, size_t nbytes);

// Base32 of the bytes, lower case, without '=' fill.
Bytes b2a(BytesView data);
// b2a of the value; a missing value stays missing.
std::optional<Bytes> b2a_or_none(std::optional<BytesView> data);
// Whether text is the canonical encoding of some byte string ("" is).
bool could_be_base32_encoded(BytesView text);
bool could_be_base32_encoded(std::string_view text);
// Decodes canonical base32; anything else fails with AssertionError.
Bytes a2b(BytesView text);
Bytes a2b(std::string_view text);
// The bytes of canonical base32 text, or none for any other text.
std::optional<Bytes> a2b_if_canonical(BytesView text);

// Storage indexes (16 bytes) and node ids (20 bytes) as text.
Bytes si_b2a(BytesView storage_index);
Bytes si_a2b(BytesView text);
Bytes si_a2b(std::string_view text);
std::string si_to_human_readable(BytesView storage_index);
// "<first two characters>/<all 26 characters>": where the shares of a storage
// index live, below the shares directory. The index must be 16 bytes
// (AssertionError otherwise), so no index can name the shares directory
// itself or a prefix directory.
std::string storage_index_to_dir(BytesView storage_index);
std::string nodeid_b2a(BytesView nodeid);
// The first 8 characters of nodeid_b2a.
std::string shortnodeid_b2a(BytesView nodeid);

}  // namespace orvanta::util
