/*
 * Checks the ticket store against real files in a temporary directory: what loading accepts, what
 * a lookup hands out, and what is on disk afterwards. Tests either write the JSON by hand and load
 * it, or start from an empty store and fill it through storeTicket. Where expiry matters, load
 * gets a clock function, so the edge is tested to the second. Taking a ticket changes the file as
 * well as the memory, so the order of calls matters.
 */
#include "zarn4/transports/drovik/ticket_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/encoding/encoding.hpp"
#include "platform/fs/fs.hpp"
#include "tests/zarn4/transports/drovik/helpers.hpp"

namespace zarn4::transports::drovik {
namespace {

using namespace testing_helpers;

constexpr std::int64_t kNow = 1'700'000'000;

base::Bytes payload(std::uint8_t fill, std::size_t n = kTicketPacketPayload) { return base::Bytes(n, fill); }

// A length other than the default still gives valid base32, so such an entry is refused for its
// size and not for its encoding.
std::string entry(std::uint8_t fill, std::int64_t issuedAt, std::size_t n = kTicketPacketPayload) {
  return nlohmann::json{{"key-ticket", platform::encoding::base32Encode(payload(fill, n))},
                        {"issuedAt", issuedAt}}
      .dump();
}

// Returns null when loading fails, because EXPECT does not leave the function; callers must assert
// the pointer before use.
std::shared_ptr<TicketStore> loadWith(const TempDir& dir, const std::string& content) {
  EXPECT_TRUE(platform::fs::writeFileAtomic(platform::fs::join(dir.path, kTicketFileName), content));
  auto s = TicketStore::load(dir.path, [] { return kNow; });
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : nullptr;
}

TEST(DrovikTicketStoreTest, MissingFileIsAnEmptyStore) {
  TempDir dir;
  auto s = TicketStore::load(dir.path);
  ASSERT_TRUE(s);
  auto t = (*s)->getTicket("127.0.0.1:1");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());
  EXPECT_FALSE(platform::fs::exists((*s)->filePath()));
}

TEST(DrovikTicketStoreTest, MalformedJsonStopsTheFactory) {
  TempDir dir;
  std::string path = platform::fs::join(dir.path, kTicketFileName);
  // The first text is cut off; the second is valid JSON but an array, where the store needs an
  // object.
  for (std::string bad : {"{\"a\": ", "[1, 2]"}) {
    ASSERT_TRUE(platform::fs::writeFileAtomic(path, bad));
    auto s = TicketStore::load(dir.path);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().text().starts_with("failed to load ticket store '" + path + "': '"))
        << s.error().text();
  }
  ASSERT_TRUE(platform::fs::writeFileAtomic(path, "{\"a\": "));
  // The exact text carries the parser's message.
  std::string why;
  // Parsing the same text here yields the library's own message, so the test does not fix its
  // wording.
  try {
    auto j = nlohmann::json::parse("{\"a\": ");
    (void)j;
  } catch (const nlohmann::json::exception& e) {
    why = e.what();
  }
  EXPECT_EQ(TicketStore::load(dir.path).error().text(),
            "failed to load ticket store '" + path + "': '" + why + "'");
}

TEST(DrovikTicketStoreTest, BadAndExpiredMembersAreLeftOut) {
  TempDir dir;
  // A ticket expires at an age of exactly kTicketLifetime: good:1 is one second younger and stays,
  // expired:1 has reached it and goes. Bad members do not make the load fail.
  auto s = loadWith(dir, "{"
                         "\"good:1\": " + entry(1, kNow - kTicketLifetime + 1) + ","
                         "\"expired:1\": " + entry(2, kNow - kTicketLifetime) + ","
                         "\"short:1\": " + entry(3, kNow, 143) + ","
                         "\"notbase32:1\": {\"key-ticket\": \"!!\", \"issuedAt\": 1},"
                         "\"wrongtype:1\": {\"key-ticket\": 5, \"issuedAt\": 1},"
                         "\"scalar:1\": 7"
                         "}");
  ASSERT_TRUE(s);
  for (const char* gone : {"expired:1", "short:1", "notbase32:1", "wrongtype:1", "scalar:1"}) {
    auto t = s->getTicket(gone);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->has_value()) << gone;
  }
  auto t = s->getTicket("good:1");
  ASSERT_TRUE(t && t->has_value());
  EXPECT_EQ((*t)->key[0], 1);
  EXPECT_EQ((*t)->issuedAt, kNow - kTicketLifetime + 1);
  // Used once.
  EXPECT_FALSE(s->getTicket("good:1")->has_value());
}

TEST(DrovikTicketStoreTest, StoreReplacesAndWritesAPrivateSortedFile) {
  TempDir dir;
  std::int64_t now = kNow;
  // The clock captures now by reference, so later changes to it reach the loaded store.
  auto s = *TicketStore::load(dir.path, [&] { return now; });
  s->storeTicket("b:2", payload(7));
  s->storeTicket("a:1", payload(8));
  now += 5;
  s->storeTicket("b:2", payload(9));
  s->storeTicket("c:3", payload(9, 143));  // dropped

  std::string text = *platform::fs::readFile(s->filePath());
  // ordered_json keeps the order of the text; plain json would sort the keys itself and hide a
  // wrong order in the file.
  auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "a:1");
  EXPECT_EQ(doc["b:2"].begin().key(), "key-ticket");
  EXPECT_EQ(doc["b:2"]["issuedAt"].get<std::int64_t>(), kNow + 5);
  EXPECT_EQ(doc["b:2"]["key-ticket"].get<std::string>(), platform::encoding::base32Encode(payload(9)));
  struct stat st;
  ASSERT_EQ(::stat(s->filePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A ticket that expires while held is dropped when asked for, and leaves the file.
  now = kNow + 5 + kTicketLifetime;
  EXPECT_FALSE(s->getTicket("b:2")->has_value());
  auto after = nlohmann::json::parse(*platform::fs::readFile(s->filePath()));
  EXPECT_FALSE(after.contains("b:2"));
  // a:1 was issued five seconds before b:2 and so has expired too; it stays because the lookup
  // removed just the address asked for.
  EXPECT_TRUE(after.contains("a:1"));
}

TEST(DrovikTicketStoreTest, FailedRewriteFailsGetTicket) {
  TempDir dir;
  auto s = *TicketStore::load(dir.path, [] { return kNow; });
  s->storeTicket("a:1", payload(1));
  // A non-empty directory where the file belongs: no rename can replace it.
  ASSERT_EQ(::unlink(s->filePath().c_str()), 0);
  ASSERT_TRUE(platform::fs::mkdirAll(platform::fs::join(s->filePath(), "x")));
  // Handing out a ticket needs a rewrite of the file without it; when that fails, the caller gets
  // the error in place of the ticket.
  auto t = s->getTicket("a:1");
  ASSERT_FALSE(t);
  EXPECT_EQ(newTicket(payload(1, 145), 0).error().text(), "drovik: invalid serialized ticket");
}

}  // namespace
}  // namespace zarn4::transports::drovik
