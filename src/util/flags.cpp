/*
 * Binds option names to the caller's variables and fills these from the command line. The *Flag
 * calls come first, each recording a target pointer and its value at that time as the default;
 * parse then writes through the pointers, so the targets must still be alive. Values are stored as
 * each option is read, so those ahead of a faulty one stay changed when parse returns Error. The
 * style alters only the wording of messages and usage, not what is accepted.
 */
#include "util/flags.h"

#include <charconv>

#include "util/strings.h"

namespace pageloom::util {
namespace {

bool parseBool(const std::string& s, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

void FlagSet::boolFlag(const std::string& name, bool* target, std::string usage) {
  // An empty default text makes usage() leave the default out, as for false here, 0 or an empty
  // string.
  flags_[name] = Flag{true, target, nullptr, nullptr, std::move(usage), *target ? "true" : ""};
}

void FlagSet::stringFlag(const std::string& name, std::string* target, std::string usage) {
  flags_[name] = Flag{false, nullptr, target, nullptr, std::move(usage), *target};
}

void FlagSet::intFlag(const std::string& name, int* target, std::string usage) {
  flags_[name] = Flag{false, nullptr, nullptr, target, std::move(usage), *target != 0 ? std::to_string(*target) : ""};
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  rest_.clear();
  message_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is too short to be an option and ends the parsing as an ordinary argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    const bool go = style_ == Style::Go;
    // How a message names the option: as Go does, or as it was typed.
    const auto named = [&](const std::string& n) { return (go ? "-" : std::string(dashes, '-')) + n; };
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      message_ = (go ? "bad flag syntax: " : "bad option syntax: ") + arg;
      return Outcome::Error;
    }
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits: "--size=a=b" gives the name "size" and the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Asked only after the lookup, so a program may register its own "h" or "help".
      if (name == "help" || name == "h") return Outcome::Help;
      message_ = go ? "flag provided but not defined: -" + name : "unknown option " + named(name);
      return Outcome::Error;
    }
    Flag& flag = it->second;
    if (flag.isBool) {
      // A boolean never takes the next argument: "-v false" sets v to true, and "false" is where
      // parsing stops.
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        message_ = go ? "invalid boolean value " + quote(value) + " for -" + name + ": parse error"
                      : "invalid value " + quote(value) + " for " + named(name) + ": it takes true or false";
        return Outcome::Error;
      }
      *flag.boolTarget = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        message_ = go ? "flag needs an argument: -" + name : "option " + named(name) + " needs a value";
        return Outcome::Error;
      }
      // The next argument is taken whatever it looks like, even with a leading dash; the index
      // moves on so that it is not read again as an option.
      value = args[++i];
    }
    if (flag.intTarget != nullptr) {
      int n = 0;
      const char* begin = value.data();
      // from_chars accepts a minus sign but no plus, so a plus is stepped over.
      if (!value.empty() && value[0] == '+') ++begin;
      const auto [end, ec] = std::from_chars(begin, value.data() + value.size(), n);
      // The whole text must be used up: for "12x" from_chars succeeds with 12 but stops at the x,
      // so it is refused. A number too large for int comes back in `ec`.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        message_ = go ? "invalid value " + quote(value) + " for flag -" + name + ": parse error"
                      : "invalid value " + quote(value) + " for " + named(name) + ": it takes a whole number";
        return Outcome::Error;
      }
      *flag.intTarget = n;
      continue;
    }
    *flag.stringTarget = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  const bool go = style_ == Style::Go;
  std::string out = go ? "Usage of " + program_ + ":\n" : "Usage: " + program_ + " [options] [FILE]\nOptions:\n";
  for (const auto& [name, flag] : flags_) {
    out += go ? "  -" : "  --";
    out += name;
    if (!flag.isBool) out += flag.intTarget != nullptr ? " int" : " string";
    // A one-letter boolean has its description on the same line; the others get it on the next.
    out += name.size() == 1 && flag.isBool ? "\t" : "\n    \t";
    out += flag.usage;
    if (!flag.defaultText.empty()) {
      out += " (default " + (flag.isBool || flag.intTarget != nullptr ? flag.defaultText : quote(flag.defaultText)) + ")";
    }
    out += '\n';
  }
  return out;
}

}  // namespace pageloom::util
