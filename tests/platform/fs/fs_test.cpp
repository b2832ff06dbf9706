/*
 * Runs the file helpers on a real directory under /tmp and then asks the system itself, through
 * stat and readdir, what they left there. Each test makes its own TempDir, whose destructor
 * removes the tree, so tests share no files.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/fs/fs.hpp"

namespace fs = platform::fs;

namespace {

struct TempDir {
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char t[] = "/tmp/fs-test-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// The mask drops the file type bits. A path that cannot be read gives 0, which fails a comparison
// with an expected mode.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Names that begin with a dot are skipped, which covers "." and ".." but hidden files too.
int entries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

}  // namespace

TEST(Fs, AtomicReplaceLeavesOnlyTheNewFile) {
  TempDir t;
  std::string p = fs::join(t.path, "state.json");
  ASSERT_TRUE(fs::writeFileAtomic(p, "old"));
  ASSERT_TRUE(fs::writeFileAtomic(p, std::string(100000, 'n'), 0600));
  EXPECT_EQ(fs::readFile(p).value(), std::string(100000, 'n'));
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(entries(t.path), 1) << "temporary file left behind";

  auto bad = fs::writeFileAtomic(t.path + "/missing/x", "data");
  ASSERT_FALSE(bad);
  EXPECT_EQ(entries(t.path), 1);
  auto r = fs::readFile(t.path + "/nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + t.path + "/nope: no such file or directory");
}

// Temporary files of interrupted replacements go at start-up; everything else stays.
TEST(Fs, RemoveStaleTempsTakesOnlyOurPattern) {
  TempDir t;
  auto put = [&](const std::string& name) { ASSERT_TRUE(fs::writeFileAtomic(fs::join(t.path, name), "x")); };
  // Near misses of the pattern: five characters after the dash, a further ending, nothing before
  // the dot, and an underscore among the six.
  for (const char* keep : {"state.json", "x.tmp-12345", "notes.tmp-abcdef.bak", ".tmp-abcdef", "a.tmp-ab_def"}) {
    put(keep);
  }
  for (const char* stale : {"state.json.tmp-AbC123", "drovik_tickets.json.tmp-zzzzzz"}) put(stale);
  // A directory and a symbolic link whose names do match: both must survive, as just the two
  // regular files are counted as removed.
  ASSERT_EQ(::mkdir((t.path + "/d.tmp-ABCDEF").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/etc/hostname", (t.path + "/l.tmp-ABCDEF").c_str()), 0);
  auto n = fs::removeStaleTemps(t.path);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2);
  // Four kept files, the directory and the link; the kept ".tmp-abcdef" starts with a dot and is
  // not counted.
  EXPECT_EQ(entries(t.path), 6);
  EXPECT_FALSE(fs::exists(t.path + "/state.json.tmp-AbC123"));
  EXPECT_TRUE(fs::exists(t.path + "/state.json"));
  EXPECT_FALSE(fs::removeStaleTemps(t.path + "/missing"));
}

TEST(Fs, MkdirAllAndAppend) {
  TempDir t;
  std::string d = t.path + "/a/b//c/";
  ASSERT_TRUE(fs::mkdirAll(d));
  EXPECT_EQ(modeOf(t.path + "/a"), 0700u);
  EXPECT_EQ(modeOf(t.path + "/a/b/c"), 0700u);
  EXPECT_TRUE(fs::mkdirAll(d));
  ASSERT_TRUE(fs::writeFileAtomic(t.path + "/f", ""));
  EXPECT_EQ(fs::mkdirAll(t.path + "/f").error().text(),
            "mkdir " + t.path + "/f: not a directory");

  // join() leaves one slash where the parts meet, but the double slash inside the path stays.
  std::string log = fs::join(d, "/x.log");
  EXPECT_EQ(log, t.path + "/a/b//c/x.log");
  // The first open creates the file and the second must add after "one\n" instead of truncating
  // it.
  for (const char* text : {"one\n", "two\n"}) {
    auto fd = fs::openAppend(log);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(*fd, text, 4), 4);
    ::close(*fd);
  }
  EXPECT_EQ(fs::readFile(log).value(), "one\ntwo\n");
  EXPECT_EQ(modeOf(log), 0600u);
}
