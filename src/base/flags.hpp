#pragma once
// The command-line flag syntax of both programs: one or two dashes, a value after "=" or as
// the next word, booleans only with "=". Parsing stops at the first non-flag word or "--".

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // Registration returns a pointer to the value, valid as long as the FlagSet.
  bool* Bool(const std::string& name, bool def, const std::string& help);
  std::string* String(const std::string& name, const std::string& def, const std::string& help);
  long* Int(const std::string& name, long def, const std::string& help);

  enum class Outcome { ok, help, error };
  // On help or error the usage text (and the error) has been printed on stderr; callers exit
  // with status 0 for help and 2 for an error.
  Outcome parse(const std::vector<std::string>& args);
  std::string usage() const;
  // Words left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  // True when the flag appeared on the command line.
  bool isSet(const std::string& name) const;

 private:
  struct Flag;
  std::string program_;
  std::map<std::string, std::shared_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base
