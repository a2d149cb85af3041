// option_table.cpp: reading and describing the options of the table.
#include "option_table.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace lvpm_tool {
namespace {

// Whole numbers are written without a sign, a point or an exponent; more
// digits than this can only be out of bounds.
constexpr std::size_t kMaxDigits = 9;

std::string number_text(double v) {
  // Whole values print without a point, 3600.0 as "3600"; the 1e15 limit keeps the cast within
  // long long.
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<long long>(v));
  // std::to_string writes six decimals, so 0.5 arrives as "0.500000" and is cut to "0.5".
  std::string s = std::to_string(v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

// The match is exact and without a prefix: "timeout" is found, "pz-timeout" is not. The pointer is
// into the static table, so it stays valid.
const OptionRow *find_option_spec(std::string_view name) {
  for (const OptionRow &o : kOptionTable)
    if (o.name == name) return &o;
  return nullptr;
}

std::string_view option_default(const OptionRow &o, unsigned host) {
  // A mask that mixes a player with lvpm or the mount counts as no player. For timeout, kHostMpv
  // gives "15", while kHostAll gives "60".
  const bool player = (host & kHostPlayers) != 0 && (host & ~kHostPlayers) == 0;
  return player && !o.player_default.empty() ? o.player_default
                                             : o.default_text;
}

std::optional<double> option_number(const OptionRow &o,
                                    std::string_view value) {
  if (value.empty()) return std::nullopt;
  const std::string v(value);
  if (o.type == OptionType::kWhole) {
    // These checks must come before std::stoll, which throws on text without digits or on
    // overflow; nine digits always fit.
    if (v.size() > kMaxDigits ||
        v.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    const double n = static_cast<double>(std::stoll(v));
    if (n < o.lo || n > o.hi) return std::nullopt;
    return n;
  }
  if (o.type != OptionType::kSeconds) return std::nullopt;
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // refuse a good number.
  errno = 0;
  const double t = std::strtod(v.c_str(), &end);
  // Text left over, as in "5s", is refused. The comparisons are negated so that NaN, for which
  // both are false, is refused too. With timeout's bounds "0" fails and "3600" passes.
  if (*end != '\0' || errno != 0 || !(t > o.lo) || !(t <= o.hi))
    return std::nullopt;
  return t;
}

std::string option_refusal(const OptionRow &o, std::string_view spelt) {
  const std::string name(spelt);
  const std::string unit = o.unit.empty() ? "" : " of " + std::string(o.unit);
  switch (o.type) {
    case OptionType::kFlag: return name + " takes yes or no";
    case OptionType::kText:
    case OptionType::kPath: return name + " needs a value";
    case OptionType::kSeconds:
      return name + " needs a number" + unit + " above " + number_text(o.lo) +
             " and at most " + number_text(o.hi);
    case OptionType::kWhole:
      // A lower bound of 0 goes unmentioned: wait gives "needs a whole number of minutes, at most
      // 1440", max-answer "needs a whole number of MiB from 1 to 65536".
      return name + " needs a whole number" + unit +
             (o.lo == 0 ? ", at most " + number_text(o.hi)
                        : " from " + number_text(o.lo) + " to " +
                              number_text(o.hi));
  }
  return name + " is not understood";
}

std::string option_bounds_text(const OptionRow &o, unsigned host) {
  std::string bounds;
  if (o.type == OptionType::kSeconds)
    bounds = "above " + number_text(o.lo) + ", at most " + number_text(o.hi);
  else if (o.type == OptionType::kWhole)
    bounds = o.lo == 0 ? "at most " + number_text(o.hi)
                       : number_text(o.lo) + " to " + number_text(o.hi);
  const std::string_view def = option_default(o, host);
  // A default of "0" is left out, so wait shows just "(at most 1440)", while max-answer shows "(1
  // to 65536; default 1536)".
  const bool shows_default =
      !def.empty() && o.type != OptionType::kFlag && def != "0";
  if (bounds.empty() && !shows_default) return "";
  std::string text = "(" + bounds;
  if (shows_default)
    text += (bounds.empty() ? "default " : "; default ") + std::string(def);
  return text + ")";
}

std::string pairing_refusal(const Pairing &p, std::string_view prefix,
                            std::string_view assign, std::string_view sep) {
  const std::string n(prefix);
  // Tested first, so when both pairs clash this is the one reported. With "pz-", "=" and "," the
  // example reads "pz-season=2,pz-episode=5".
  if (p.episode && !p.season)
    return n + "episode needs " + n + "season: give the season the episode "
           "is in (" + n + "season" + std::string(assign) + "2" +
           std::string(sep) + n + "episode" + std::string(assign) + "5)";
  if (p.waits && p.keep_instant_only)
    return n + "wait waits for the transfer that " + n +
           "keep-instant-only would remove: give one of them";
  return "";
}

std::string option_names(unsigned host, std::string_view prefix) {
  std::string names;
  for (const OptionRow &o : kOptionTable) {
    // One shared bit is enough, so a mask of several hosts lists what at least one of them reads,
    // in table order.
    if (!read_by(o, host)) continue;
    if (!names.empty()) names += ", ";
    names += std::string(prefix) + std::string(o.name);
  }
  return names;
}

}  // namespace lvpm_tool
