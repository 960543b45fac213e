/*
 * Writes and parses netstrings: a decimal length, a colon, that many bytes and a comma, so abc
 * becomes `3:abc,`. Both split functions use one strict parser that raises on malformed input;
 * split_netstring builds its parts from the views of split_netstring_views, which point into the
 * caller's data and are valid only as long as it is. plain_netstring reads a single netstring and
 * answers nullopt instead of raising.
 */
#include "orvanta/util/netstring.h"

#include <algorithm>
#include <limits>
#include <string>

#include "orvanta/util/assertutil.h"

namespace orvanta::util {

Bytes netstring(BytesView s) {
  std::string len = std::to_string(s.size());
  Bytes out;
  out.reserve(len.size() + s.size() + 2);
  out.append(len.data(), len.size()).push_back(':').append(s).push_back(',');
  return out;
}

namespace {

// The length field: one or more ASCII digits, nothing else. A value too
// large for size_t saturates; it is longer than any data, so the caller
// reports it as a short string.
size_t parse_length(BytesView field) {
  if (field.empty()) throw ValueError("netstring length is empty");
  size_t n = 0;
  for (char c : field.as_chars()) {
    if (c < '0' || c > '9')
      throw ValueError("netstring length is not a number: " + repr(field.substr(0, 32)));
    size_t d = static_cast<size_t>(c - '0');
    // Tests n * 10 + d against the maximum before computing it. Once saturated, n meets this
    // condition for every further digit and stays there.
    if (n > (std::numeric_limits<size_t>::max() - d) / 10)
      n = std::numeric_limits<size_t>::max();
    else
      n = n * 10 + d;
  }
  return n;
}

}  // namespace

SplitNetstringViews split_netstring_views(BytesView data, size_t count, size_t position,
                                          std::optional<BytesView> required_trailer) {
  precondition(position <= data.size(), "start position beyond the data", position, data.size());
  SplitNetstringViews r;
  // Callers ask for a handful of parts; an unbounded count grows as it goes.
  r.parts.reserve(std::min<size_t>(count, 16));
  while (r.parts.size() < count && position < data.size()) {
    size_t colon = data.find(':', position);
    if (colon == BytesView::npos)
      throw ValueError("netstring at position " + std::to_string(position) + " has no ':'");
    BytesView field = data.substr(position, colon - position);
    size_t length = parse_length(field);
    size_t start = colon + 1;
    size_t available = data.size() - start;
    // Checked before `start + length` is formed, so the sum cannot wrap. A length equal to
    // `available` passes here and fails below, as no byte is left for the comma.
    assert_(length <= available, "netstring is longer than the data", field.substr(0, 32),
            available);
    size_t end = start + length;
    assert_(end < data.size() && data[end] == ',', "netstring is not followed by ','", end);
    r.parts.push_back(data.substr(start, length));
    position = end + 1;
  }
  if (r.parts.size() < count) throw ValueError("ran out of netstrings");
  if (required_trailer) {
    // The trailer must equal the whole rest, not just begin it. Without one the rest is not
    // examined, and r.position says where it begins.
    if (data.substr(position) != *required_trailer) throw ValueError("leftover data in netstrings");
    position += required_trailer->size();
  }
  r.position = position;
  return r;
}

std::optional<BytesView> plain_netstring(BytesView data, size_t& position) {
  constexpr size_t kMaxDigits = 19;  // no overflow of a 64-bit length
  const size_t n = data.size();
  size_t i = position, length = 0;
  while (i < n && i - position < kMaxDigits && data[i] >= '0' && data[i] <= '9')
    length = length * 10 + static_cast<size_t>(data[i++] - '0');
  // With 20 digits the loop stops at a digit instead of the colon, so such lengths end here.
  // `position` changes only after the last check.
  if (i == position || i >= n || data[i] != ':') return std::nullopt;
  const size_t start = i + 1;
  // For `3:abc,` at position 0, start is 2 and 3 < 6 - 2, so the comma at index 5 can be read and
  // position becomes 6.
  if (length >= n - start || data[start + length] != ',') return std::nullopt;
  position = start + length + 1;
  return data.substr(start, length);
}

SplitNetstringResult split_netstring(BytesView data, size_t count, size_t position,
                                     std::optional<BytesView> required_trailer) {
  SplitNetstringViews views = split_netstring_views(data, count, position, required_trailer);
  SplitNetstringResult r;
  r.parts.reserve(views.parts.size());
  for (BytesView part : views.parts) r.parts.emplace_back(part);
  r.position = views.position;
  return r;
}

}  // namespace orvanta::util
