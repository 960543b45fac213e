/*
 * Makes invitation codes and takes the nameplate back out of a code that someone typed. make_code
 * joins a given nameplate and randomly drawn words with dashes. code_nameplate splits at the first
 * dash and uses is_valid_nameplate for the part before it. The words after that dash are not
 * looked up in the list, so codes made with other words are accepted too.
 */
#include "platform/wormhole/code.h"

#include <sodium.h>

#include <array>

#include "platform/wormhole/errors.h"
#include "platform/wormhole/spake2.h"

namespace platform::wormhole {

namespace {

// Short, distinct, easy to spell and to read aloud.
constexpr std::array<const char*, kWordCount> kWords = {
    "acorn",   "actor",    "adobe",    "agent",   "alarm",   "album",    "alley",   "amber",
    "anchor",  "angle",    "ankle",    "apple",   "apron",   "arena",    "arrow",   "aspen",
    "atlas",   "attic",    "autumn",   "badge",   "bagel",   "bakery",   "bamboo",  "banana",
    "banjo",   "barley",   "basket",   "beacon",  "beaver",  "bench",    "berry",   "blossom",
    "border",  "bottle",   "bramble",  "breeze",  "brick",   "bridge",   "bronze",  "brook",
    "bucket",  "buffalo",  "bugle",    "butter",  "button",  "cabin",    "cactus",  "camel",
    "candle",  "canoe",    "canyon",   "carbon",  "carpet",  "carrot",   "castle",  "cedar",
    "cellar",  "cherry",   "chimney",  "cider",   "circus",  "clover",   "cobalt",  "cocoa",
    "comet",   "copper",   "coral",    "cotton",  "cradle",  "crater",   "cricket", "crystal",
    "curtain", "daisy",    "delta",    "desert",  "diamond", "dinner",   "dolphin", "donkey",
    "dragon",  "drum",     "eagle",    "easel",   "echo",    "eclipse",  "elbow",   "ember",
    "emerald", "engine",   "falcon",   "feather", "ferry",   "fiddle",   "finch",   "flute",
    "forest",  "fossil",   "fountain", "fox",     "galaxy",  "garden",   "garlic",  "geyser",
    "ginger",  "glacier",  "globe",    "goblet",  "granite", "grape",    "gravel",  "guitar",
    "hammer",  "harbor",   "harvest",  "hazel",   "helmet",  "heron",    "honey",   "hornet",
    "iceberg", "igloo",    "indigo",   "island",  "ivory",   "jacket",   "jaguar",  "jasmine",
    "jelly",   "jungle",   "kayak",    "kettle",  "kiwi",    "koala",    "ladder",  "lagoon",
    "lantern", "lemon",    "lettuce",  "lilac",   "lily",    "linen",    "lizard",  "lobster",
    "locket",  "lotus",    "magnet",   "mango",   "maple",   "marble",   "meadow",  "melon",
    "meteor",  "monsoon",  "mosaic",   "muffin",  "mustard", "nectar",   "needle",  "nickel",
    "noodle",  "oasis",    "ocean",    "olive",   "onion",   "orbit",    "orchid",  "otter",
    "oyster",  "paddle",   "pagoda",   "palace",  "panda",   "panther",  "parrot",  "peach",
    "peanut",  "pebble",   "pelican",  "pepper",  "pickle",  "pigeon",   "pillow",  "pine",
    "planet",  "plum",     "pocket",   "pony",    "poppy",   "potato",   "prism",   "pumpkin",
    "puzzle",  "quartz",   "quill",    "rabbit",  "radar",   "radish",   "raven",   "ribbon",
    "river",   "rocket",   "rodeo",    "ruby",    "saddle",  "salmon",   "sandal",  "satin",
    "scarf",   "seagull",  "shadow",   "shovel",  "silver",  "sketch",   "sleigh",  "sparrow",
    "spider",  "spinach",  "sponge",   "spruce",  "squash",  "squirrel", "statue",  "stone",
    "summit",  "sunset",   "swan",     "tango",   "teapot",  "thistle",  "thunder", "tiger",
    "timber",  "tomato",   "topaz",    "tornado", "trumpet", "tulip",    "tundra",  "turnip",
    "turtle",  "umbrella", "valley",   "velvet",  "violet",  "violin",   "volcano", "waffle",
    "walnut",  "walrus",   "willow",   "window",  "wizard",  "yogurt",   "zebra",   "zigzag",
};
// An initializer with too few words would compile and leave null pointers at the end, which
// make_code could then draw. One with too many is already a compile error.
static_assert(kWords.back() != nullptr, "the word list is short of kWordCount words");

}  // namespace

// The nameplate is used as given, without a check. With `words` at 0 or below the result is the
// nameplate alone, which code_nameplate would refuse.
std::string make_code(std::string_view nameplate, int words) {
  // libsodium has to be initialized before its random numbers are used.
  ensure_sodium();
  std::string code(nameplate);
  for (int i = 0; i < words; ++i) {
    code += '-';
    // Draws an index from 0 to 255, each equally likely. Words are drawn independently and may
    // repeat, so two words give 256 * 256 = 65536 possible codes.
    code += kWords[randombytes_uniform(kWordCount)];
  }
  return code;
}

bool is_valid_nameplate(std::string_view nameplate) {
  // The nameplate stays text and is never converted to a number, so 20 digits cannot overflow and
  // leading zeros are kept: "007" and "7" are different nameplates.
  if (nameplate.empty() || nameplate.size() > 20) return false;
  for (char c : nameplate)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string code_nameplate(std::string_view code) {
  // The bytes are read as unsigned: where char is signed, those of a UTF-8 letter would be
  // negative and count as control characters.
  for (unsigned char c : code)
    if (c <= ' ' || c == 0x7f)
      throw KeyFormatError("The code contains spaces or control characters.");
  size_t dash = code.find('-');
  std::string_view nameplate = code.substr(0, dash);
  // "7" has no dash, "7-" has nothing after it and "-walrus" has an empty nameplate, so all three
  // are refused; "7-x" passes. The test for a missing dash comes first, as adding 1 to npos would
  // wrap around to 0.
  if (dash == std::string_view::npos || dash + 1 == code.size() || !is_valid_nameplate(nameplate))
    throw KeyFormatError(
        "The code must be a number, a dash and words separated by dashes (such as "
        "7-walrus-lagoon).");
  return std::string(nameplate);
}

}  // namespace platform::wormhole
