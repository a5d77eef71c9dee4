/*
 * Checks that Object keeps insertion order and finds its members by key after reassignment,
 * growth, erasing and copying.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vasmid::json {
namespace {

TEST(Object, KeepsInsertionOrderAndPlaceOnReassignment) {
  Object o;
  o.set("b", 1);
  o.set("a", 2);
  o.set("b", 3);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.key_at(0), "b");
  EXPECT_EQ(o.value_at(0), Value(3));
  EXPECT_EQ(o.key_at(1), "a");
}

TEST(Object, LargeObjectsStayFindableAcrossGrowthAndErase) {
  Object o;
  // Short keys live inside std::string, so growth moves their bytes.
  for (int i = 0; i < 5000; ++i) o.append_new(std::to_string(i), i);
  for (int i = 0; i < 5000; i += 97) {
    const Value* v = o.find(std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(v->as_int(), i);
  }
  EXPECT_TRUE(o.erase("17"));
  EXPECT_EQ(o.find("17"), nullptr);
  EXPECT_EQ(o.find("18")->as_int(), 18);
  // Erasing moves later members down one place, so index 17 now holds "18", and lookups must
  // follow the shifted positions.
  EXPECT_EQ(o.key_at(17), "18");
  Object copy = o;
  // The copy must find keys through its own storage.
  EXPECT_EQ(copy.find("4999")->as_int(), 4999);
  EXPECT_TRUE(copy == o);
}

}  // namespace
}  // namespace vasmid::json
