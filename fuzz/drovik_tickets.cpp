// The drovik ticket file: any content loads as a store or fails with an error value, and a
// loaded store hands out each ticket at most once.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/common/fuzz.hpp"
#include "zarn4/transports/drovik/ticket_store.hpp"

namespace dk = zarn4::transports::drovik;

namespace {

// A plain array, so the exit handler can still read it after statics are destroyed.
char dirName[] = "/tmp/fuzz-drovik-XXXXXX";

const std::string& stateDir() {
  static const std::string dir = [] {
    FUZZ_CHECK(mkdtemp(dirName) != nullptr);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dirName, ec);
    });
    return std::string(dirName);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = stateDir() + "/" + dk::kTicketFileName;
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto store = dk::TicketStore::load(stateDir(), [] { return std::int64_t{1700000000}; });
  if (!store) return 0;
  // Addresses that a seed corpus uses, and one that no file names.
  for (const char* addr : {"127.0.0.1:443", "[::1]:80", "", "nowhere:1"}) {
    auto first = (*store)->getTicket(addr);
    if (!first) continue;
    auto second = (*store)->getTicket(addr);
    FUZZ_CHECK(!second || !*second);
  }
  return 0;
}
