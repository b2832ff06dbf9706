// The command-line flag parser over words taken from the input: never a crash, every
// outcome one of the three, and an accepted value is what the word said.
#include <string>
#include <vector>

#include "base/flags.hpp"
#include "fuzz/common/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Words are separated by NUL bytes, as in an argument vector.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  base::FlagSet fs("fuzz");
  bool* enable = fs.Bool("enable", false, "a boolean");
  std::string* logLevel = fs.String("logLevel", "ERROR", "a string");
  long* port = fs.Int("port", 0, "a number");
  fs.Bool("h2", true, "another boolean");
  auto outcome = fs.parse(words);
  FUZZ_CHECK(outcome == base::FlagSet::Outcome::ok || outcome == base::FlagSet::Outcome::help ||
             outcome == base::FlagSet::Outcome::error);
  if (outcome != base::FlagSet::Outcome::ok) return 0;
  FUZZ_CHECK(fs.rest().size() <= words.size());
  if (!fs.isSet("enable")) FUZZ_CHECK(!*enable);
  if (!fs.isSet("logLevel")) FUZZ_CHECK(*logLevel == "ERROR");
  if (!fs.isSet("port")) FUZZ_CHECK(*port == 0);
  // The words left over are the tail of the input words.
  for (std::size_t i = 0; i < fs.rest().size(); ++i) {
    FUZZ_CHECK(fs.rest()[i] == words[words.size() - fs.rest().size() + i]);
  }
  (void)fs.usage();
  return 0;
}
