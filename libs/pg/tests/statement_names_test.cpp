// Prepared statements' names: derived from the text alone, one text per name, and the
// bound on how many a connection holds.
#include "statement_names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using pg::detail::StatementNames;

std::string name_of(StatementNames& names, const std::string& sql) {
  auto name = names.claim(sql);
  if (!name) return "(unnamed)";
  names.confirm(sql, *name);
  return *name;
}

TEST(StatementNames, ATextHasOneNameOnEveryConnectionAndTextsTheirOwn) {
  const std::vector<std::string> texts = {"SELECT 1", "SELECT 2", "SELECT $1::int", "SELECT $1::int ", ""};
  StatementNames a, b;
  std::vector<std::string> on_a, on_b(texts.size());
  for (const auto& t : texts) on_a.push_back(name_of(a, t));
  for (std::size_t i = texts.size(); i-- > 0;) on_b[i] = name_of(b, texts[i]);  // met in the other order
  EXPECT_EQ(on_a, on_b);
  EXPECT_EQ(std::set<std::string>(on_a.begin(), on_a.end()).size(), texts.size());
  // The hash is fixed (FNV-1a), not the standard library's: builds and versions of the server
  // behind one pooler name a text alike.
  EXPECT_EQ(on_a[0], "q199e7bca63ea84f2");
  EXPECT_EQ(pg::detail::text_hash("foobar"), 0x85944171f73967e8u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(*a.prepared(texts[i]), on_a[i]);
  EXPECT_EQ(a.prepared("SELECT 3"), nullptr);
}

TEST(StatementNames, ASecondNameForAHeldTextTakesASuffixAndAFreedNameComesBack) {
  StatementNames names;
  const std::string base = *names.claim("SELECT 1");  // being prepared by a reader ahead
  EXPECT_EQ(names.prepared("SELECT 1"), nullptr);
  EXPECT_EQ(names.claim("SELECT 1"), base + "_1");  // a reader behind it prepares it too
  names.confirm("SELECT 1", base + "_1");
  names.confirm("SELECT 1", base);
  EXPECT_EQ(*names.prepared("SELECT 1"), base + "_1") << "the first confirmed stays";
  // Its plan went stale: forgotten, the name held (it stays on the server).
  EXPECT_EQ(names.forget("SELECT 1"), base + "_1");
  EXPECT_EQ(names.prepared("SELECT 1"), nullptr);
  EXPECT_EQ(names.forget("SELECT 1"), std::nullopt);
  EXPECT_EQ(names.claim("SELECT 1"), base + "_2");
  EXPECT_EQ(names.held(), 3u);
  // Deallocated or failed to prepare: free again.
  names.release(base + "_1");
  names.release(base);
  EXPECT_EQ(names.claim("SELECT 1"), base);
  // A released name that the text ran under is no longer its name.
  names.confirm("SELECT 1", base);
  names.release(base);
  EXPECT_EQ(names.prepared("SELECT 1"), nullptr);
}

// Every text hashes alike: the first met keeps the name, the others run unnamed rather than
// under a name that another connection gives the first.
std::uint64_t same_hash(std::string_view) noexcept { return 42; }

TEST(StatementNames, ATextWhoseHashCollidesRunsUnnamed) {
  StatementNames a(same_hash), b(same_hash);
  const std::string name = name_of(a, "SELECT 1");
  EXPECT_EQ(name, "q000000000000002a");
  EXPECT_EQ(a.claim("SELECT 2"), std::nullopt);
  EXPECT_EQ(a.prepared("SELECT 2"), nullptr);
  EXPECT_EQ(*a.prepared("SELECT 1"), name);
  // Also while the first one's name carries a suffix.
  a.forget("SELECT 1");
  EXPECT_EQ(a.claim("SELECT 1"), name + "_1");
  EXPECT_EQ(a.claim("SELECT 2"), std::nullopt);
  // Met in the other order, the other text has the name: never another name for either.
  EXPECT_EQ(name_of(b, "SELECT 2"), name);
  EXPECT_EQ(b.claim("SELECT 1"), std::nullopt);
}

TEST(StatementNames, AtMostMaxNamesAreHeld) {
  StatementNames names;
  std::vector<std::string> held;
  for (std::size_t i = 0; i < StatementNames::max_names; ++i) {
    auto name = names.claim("SELECT " + std::to_string(i));
    ASSERT_TRUE(name);
    held.push_back(*name);
  }
  EXPECT_EQ(names.claim("SELECT -1"), std::nullopt);
  EXPECT_EQ(names.claim("SELECT 0"), std::nullopt) << "nor a second name for a held text";
  names.release(held[0]);
  EXPECT_TRUE(names.claim("SELECT -1"));
}

}  // namespace
