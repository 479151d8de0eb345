// Command-line flags, the one parser of both programs (tessarune and tessarune-desktop).
//
// A flag is written with one or two leading dashes ("-config-root" and "--config-root" are the
// same flag) and takes its value after "=" in the same argument or, for all but switches, as the
// next argument. A switch (a bool flag) stands alone for true, or takes a truth word after "="
// (1 t T true TRUE True, 0 f F false FALSE False); the next argument is never its value.
// Parsing stops at the first argument that does not begin with a dash (a lone "-" is such an
// argument) or after a lone "--", which is dropped. A flag given twice keeps its last value.
// "-h", "-help", "--h" and "--help" ask for help unless a flag of that name is defined.
//
// The parser prints nothing: errors come back as values, and a mode that shows its flags prints
// defaults() itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tessarune::cli {

// The help request; parse returns it (by identity) for -h, -help and their two-dash forms.
extern const Error ErrHelp;  // "flag: help requested"

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Each binds a variable that holds def from now on and that parse sets; the variable must
  // outlive the set. Names are given without dashes and are unique within a set.
  void string_var(std::string* dst, std::string name, std::string def, std::string usage);
  void bool_var(bool* dst, std::string name, bool def, std::string usage);
  void int_var(int64_t* dst, std::string name, int64_t def, std::string usage);
  // Written with units, as in "5s", "1m30s", "200ms".
  void duration_var(Duration* dst, std::string name, Duration def, std::string usage);

  // Parses the arguments that follow the program name or mode word. The errors read:
  //   flag provided but not defined: -<name>
  //   flag needs an argument: -<name>
  //   bad flag syntax: <argument>             (nothing after the dashes, or "-" or "=" first)
  //   invalid boolean value "<v>" for -<name>: parse error
  //   invalid value "<v>" for flag -<name>: parse error
  // or ErrHelp. The arguments left after the flags are in args() either way.
  Result<void> parse(std::span<const std::string> arguments);
  const std::vector<std::string>& args() const { return args_; }

  // Every flag in name order with its kind, help text and default (shown when not the zero value):
  //   --url string
  //         the address the window loads
  //   --width int
  //         window width (default 1280)
  std::string defaults() const;

 private:
  struct Flag {
    std::string usage;
    std::string kind;          // "string", "int", "duration"; "" for a switch
    std::string default_text;  // empty when the default is the zero value
    std::function<Result<void>(std::string_view)> set;
  };
  void add(std::string name, Flag flag);
  // Parses arguments[i] as a flag, advancing i; false when it ends the flags.
  Result<bool> parse_one(std::span<const std::string> arguments, size_t& i);

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> args_;
};

}  // namespace tessarune::cli
