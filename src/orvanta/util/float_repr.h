// The shortest decimal text of a real number that reads back to the same
// value: fixed notation with at least one fractional digit ("0.1", "2.0",
// "1700000000.25") for exponents from -4 to 15, else scientific ("1e+16",
// "1.5e-05").
#pragma once

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace orvanta::util {

inline std::string float_repr(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::string sign;
  if (s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  auto e = s.find('e');
  int exp = std::atoi(s.c_str() + e + 1);
  std::string digits = s.substr(0, e);
  if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
  if (exp >= -4 && exp < 16) {
    if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    auto int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
    std::string frac = digits.substr(int_len);
    return sign + digits.substr(0, int_len) + "." + (frac.empty() ? "0" : frac);
  }
  std::string mant = digits.substr(0, 1);
  if (digits.size() > 1) mant += "." + digits.substr(1);
  int a = std::abs(exp);
  return sign + mant + "e" + (exp < 0 ? "-" : "+") + (a < 10 ? "0" : "") + std::to_string(a);
}

}  // namespace orvanta::util
