// Command-line options in the Go style: "-name" or "--name", booleans also as
// "-name=true"; parsing stops at the first argument that is not an option or
// after "--". An unknown option is an error; "-h"/"-help" asks for the usage.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pageloom::util {

class FlagSet {
 public:
  // Go: options listed and named as "-name" (the wire commands). Long: as
  // "--name", the way Linux programs write them, and an unknown option
  // named as it was typed. Both accept one dash or two.
  enum class Style { Go, Long };
  explicit FlagSet(std::string programName, Style style = Style::Go)
      : program_(std::move(programName)), style_(style) {}

  void boolFlag(const std::string& name, bool* target, std::string usage);
  void stringFlag(const std::string& name, std::string* target, std::string usage);
  void intFlag(const std::string& name, int* target, std::string usage);

  enum class Outcome {
    Ok,     // options applied; args() holds what follows them
    Help,   // -h or -help: print usage(), exit 0
    Error,  // message() says why: print it and usage(), exit 2
  };
  Outcome parse(const std::vector<std::string>& args);

  const std::vector<std::string>& args() const { return rest_; }
  const std::string& message() const { return message_; }
  // "Usage of NAME:" and one entry per option, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    bool isBool;
    bool* boolTarget;
    std::string* stringTarget;
    int* intTarget;
    std::string usage;
    std::string defaultText;
  };

  std::string program_;
  Style style_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string message_;
};

}  // namespace pageloom::util
