/*
 * Checks parsing with a table of texts, and loading with real files in a temporary directory tree.
 * The table rows need no file or environment. The loading tests change the working directory and
 * the environment of the whole process, so their fixture records both kinds of change and undoes
 * them after each test. Each of them writes its files first, moves into the tree and then calls
 * load(), which starts its search there.
 */
#include "dotenv/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using dotenv::Entry;

namespace {

struct Case {
  const char* name;
  // A std::string and not a C string, so that the NUL row can give its length and keep the bytes
  // after the NUL.
  std::string text;
  std::vector<Entry> entries;
  // Left out by the rows that parse; the malformed rows give a line and expect no entries.
  std::optional<std::size_t> error_line = std::nullopt;
};

std::vector<Case> cases() {
  return {
      {"empty", "", {}},
      {"blank and comment lines", "\n  \n# comment\n   # indented comment\n\t\n", {}},
      {"plain", "A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
      {"blanks around equals trimmed", "  A  =  x y  \n", {{"A", "x y"}}},
      {"empty value", "A=\nB=   \n", {{"A", ""}, {"B", ""}}},
      {"export prefix", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"key named export", "export=1", {{"export", "1"}}},
      {"key with dot underscore digits", "_a.b9=x", {{"_a.b9", "x"}}},
      {"inline comment after blank", "A=abc # note\nB=x\t#y", {{"A", "abc"}, {"B", "x"}}},
      {"hash inside unquoted value kept",
       "A=abc#def\nURL=http://h/#frag",
       {{"A", "abc#def"}, {"URL", "http://h/#frag"}}},
      {"hash starting value is a comment", "A=#nothing", {{"A", ""}}},
      {"equals inside value", "A=b=c", {{"A", "b=c"}}},
      {"unquoted backslash and dollar literal", R"(A=c:\x $HOME)", {{"A", R"(c:\x $HOME)"}}},
      {"single quoted literal", R"(A='a \n "b" #c $d')", {{"A", R"(a \n "b" #c $d)"}}},
      {"single quoted keeps blanks", "A='  x  '", {{"A", "  x  "}}},
      {"double quoted escapes", R"(A="l1\nl2\tt\rr\"q\\b\$d")", {{"A", "l1\nl2\tt\rr\"q\\b$d"}}},
      {"double quoted unknown escape kept", R"(A="C:\Users\x")", {{"A", R"(C:\Users\x)"}}},
      {"double quoted hash and single quote", R"(A="a #b 'c'")", {{"A", "a #b 'c'"}}},
      {"comment after quoted value", "A=\"x\" # c\nB='y'#c", {{"A", "x"}, {"B", "y"}}},
      {"multi-line double quoted", "A=\"one\ntwo\"\nB=3", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"multi-line single quoted", "A='one\n#two'\nB=3", {{"A", "one\n#two"}, {"B", "3"}}},
      {"empty quoted values", "A=''\nB=\"\"", {{"A", ""}, {"B", ""}}},
      {"crlf line ends", "A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"duplicate keys kept in order", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
      {"no equals sign", "A=1\nJUSTAKEY\n", {}, 2},
      {"export without assignment", "export A", {}, 1},
      {"empty key", "=1", {}, 1},
      {"key starting with digit", "1A=x", {}, 1},
      {"key with dash", "A-B=x", {}, 1},
      {"blank inside key", "A B=x", {}, 1},
      {"unterminated double quote", "A=1\nB=\"abc\nC=2", {}, 2},
      {"unterminated single quote", "B='abc", {}, 1},
      {"escaped closing quote does not close", R"(A="abc\")", {}, 1},
      {"text after closing quote", "A=\"x\"y", {}, 1},
      {"error line counts lines inside quotes", "A=\"1\n2\n3\"\nB", {}, 4},
      {"nul byte in value", std::string("A=x\0y", 5), {}, 1},
  };
}

TEST(DotenvParse, Table) {
  for (const Case& c : cases()) {
    // Names the row in a failure message, as the loop goes on after a failed EXPECT.
    SCOPED_TRACE(c.name);
    const dotenv::ParseResult r = dotenv::parse(c.text);
    EXPECT_EQ(r.entries, c.entries);
    EXPECT_EQ(r.error_line, c.error_line);
    EXPECT_EQ(r.ok(), !c.error_line.has_value());
  }
}

// A temporary directory tree that is the working directory while the test runs.
class DotenvLoad : public ::testing::Test {
 protected:
  // Only builds the tree. The old working directory is noted here, before a test moves away from
  // it.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    root_ = fs::temp_directory_path() / ("dotenv_test_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  // Leaves the tree before deleting it. The variables are cleared because what load() sets would
  // otherwise last into later tests.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
    for (const std::string& k : touched_) ::unsetenv(k.c_str());
  }
  // The temporary stream is closed at the end of its statement, so the text is in the file before
  // load() opens it.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Variables are named per test so that tests do not see each other's values.
  std::string var(const std::string& suffix) {
    std::string name = "QUORVEL_DOTENV_TEST_" + suffix;
    ::unsetenv(name.c_str());
    // Noted even if the test never sets it: unsetting a missing variable does no harm.
    touched_.push_back(name);
    return name;
  }
  // Keeps an unset variable apart from one set to the empty text, which the precedence test relies
  // on.
  static std::optional<std::string> get(const std::string& k) {
    const char* v = std::getenv(k.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  fs::path old_cwd_;
  fs::path root_;
  std::vector<std::string> touched_;
};

TEST_F(DotenvLoad, FindsNearestFileInParents) {
  const std::string a = var("NEAR"), b = var("FAR");
  write(root_ / ".env", a + "=outer\n" + b + "=outer\n");
  // Leaves out the second variable, so a value of "outer" there would show that the search went on
  // to the outer file.
  write(root_ / "x" / ".env", a + "=inner\n");
  fs::create_directories(root_ / "x" / "y" / "z");
  // A directory named .env is no file: the search goes past it.
  fs::create_directories(root_ / "x" / "y" / ".env");
  fs::current_path(root_ / "x" / "y" / "z");

  EXPECT_EQ(dotenv::find(fs::current_path()), root_ / "x" / ".env");
  EXPECT_EQ(dotenv::load(), dotenv::Outcome::loaded);
  EXPECT_EQ(get(a), "inner");
  // Only the first file found is read.
  EXPECT_EQ(get(b), std::nullopt);
}

TEST_F(DotenvLoad, AlreadySetVariableWins) {
  // Four cases: set to a text, set but empty, not set, and given twice in the file.
  const std::string set = var("SET"), empty = var("EMPTY"), fresh = var("FRESH"), dup = var("DUP");
  ::setenv(set.c_str(), "from-env", 1);
  ::setenv(empty.c_str(), "", 1);
  write(root_ / ".env",
        set + "=from-file\n" + empty + "=from-file\n" + fresh + "=\"a b\"\n" + dup + "=first\n" + dup + "=second\n");
  fs::current_path(root_);

  EXPECT_EQ(dotenv::load(), dotenv::Outcome::loaded);
  EXPECT_EQ(get(set), "from-env");
  EXPECT_EQ(get(empty), "");
  EXPECT_EQ(get(fresh), "a b");
  EXPECT_EQ(get(dup), "first");
}

// The bad line stands between two good ones: the first would show values set while parsing, the
// second a parser that skips bad lines and carries on.
TEST_F(DotenvLoad, MalformedFileSetsNothing) {
  const std::string before = var("BEFORE"), after = var("AFTER");
  write(root_ / ".env", before + "=1\nnot an assignment\n" + after + "=2\n");
  fs::current_path(root_);

  EXPECT_EQ(dotenv::load(), dotenv::Outcome::malformed);
  EXPECT_EQ(get(before), std::nullopt);
  EXPECT_EQ(get(after), std::nullopt);
}

TEST_F(DotenvLoad, MissingFile) {
  fs::current_path(root_);
  // Some parent of the temp folder may hold a .env file; only check when none does.
  if (dotenv::find(root_)) GTEST_SKIP() << "a parent of " << root_ << " holds a .env file";
  EXPECT_EQ(dotenv::load(), dotenv::Outcome::not_found);
}

TEST_F(DotenvLoad, UnreadableFileIsIgnored) {
  const std::string a = var("UNREADABLE");
  write(root_ / ".env", a + "=1\n");
  fs::permissions(root_ / ".env", fs::perms::none);
  // Opens the directory to other users, so that the child below can still find the file and fails
  // only on reading it.
  fs::permissions(root_, fs::perms::all);
  fs::current_path(root_);
  if (::geteuid() != 0) {
    EXPECT_EQ(dotenv::load(), dotenv::Outcome::unreadable);
    EXPECT_EQ(get(a), std::nullopt);
    return;
  }
  // Root reads any file: check in a child that has given up root.
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // The group goes first, since a process that has given up root may no longer change it. Exit
    // code 10 tells a failed switch from a wrong outcome, which gives 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // The child reports through its exit code, as a failed EXPECT in it would not reach the
    // parent's results. _exit then ends it without running the rest of the test program.
    const bool ok = dotenv::load() == dotenv::Outcome::unreadable && !std::getenv(a.c_str());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code has a meaning only for a child that ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
