/*
 * Pins down how parsed JSON values convert to emptiness, integers, doubles and text, and the order
 * used to sort them. Most inputs are JSON text passed through parse, so the expectations also
 * depend on how the reader types a literal: 2.9 is a double, "7" with quotes a string. Both
 * conversion tables pair a text with an optional result, where nullopt means that ConversionError
 * must be thrown. The sort test checks single pairs first, then a stable sort over mixed kinds.
 */
#include "json/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace vasmid::json {
namespace {

TEST(Convert, Empty) {
  const char* empty[] = {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"};
  // A container's size decides, not its contents, so [0] and {"a": null} are non-empty. Strings
  // are not trimmed or read as numbers either: a lone blank and "0" both count as content.
  const char* non_empty[] = {"true", "1", "-1", "0.5", "NaN", "\" \"", "\"0\"", "[0]", "{\"a\": null}",
                             "100000000000000000000000"};
  EXPECT_TRUE(is_empty(nullptr));
  for (const char* t : empty) EXPECT_TRUE(is_empty(parse(t))) << t;
  for (const char* t : non_empty) EXPECT_FALSE(is_empty(parse(t))) << t;
}

// Doubles truncate toward zero (-2.9 gives -2), but a string must be a whole integer literal:
// outer whitespace, a sign, leading zeros and single underscores between digits pass, while "7.5"
// and "1e3" fail. The upper limit is exact: 9223372036854775807 as text converts, and one more
// throws both as text and as a number.
TEST(Convert, IntegerTable) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> result;  // nullopt: fails
  } cases[] = {
      {"7", 7},           {"-7", -7},           {"2.9", 2},         {"-2.9", -2},
      {"true", 1},        {"false", 0},         {"\"7\"", 7},       {"\" 7 \"", 7},
      {"\"\\t+7\\n\"", 7}, {"\"-7\"", -7},       {"\"1_000\"", 1000}, {"\"007\"", 7},
      {"\"\\u00a07\\u3000\"", 7},
      {"\"9223372036854775807\"", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"null", std::nullopt},   {"\"\"", std::nullopt},     {"\"7.5\"", std::nullopt},
      {"\"1e3\"", std::nullopt}, {"\"_1\"", std::nullopt},   {"\"1_\"", std::nullopt},
      {"\"1__0\"", std::nullopt}, {"\"- 7\"", std::nullopt}, {"\"0x10\"", std::nullopt},
      {"\"abc\"", std::nullopt}, {"[]", std::nullopt},       {"[1]", std::nullopt},
      {"{}", std::nullopt},     {"NaN", std::nullopt},      {"Infinity", std::nullopt},
      {"9223372036854775808", std::nullopt}, {"\"9223372036854775808\"", std::nullopt},
      {"1e19", std::nullopt},   {"-1e300", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.result) {
      EXPECT_EQ(to_integer(parse(c.json)), *c.result);
    } else {
      EXPECT_THROW(to_integer(parse(c.json)), ConversionError);
    }
  }
}

// Strings may carry a fraction or an exponent here, unlike in to_integer. Text too large for a
// double, such as "1e400", gives infinity instead of an error.
TEST(Convert, NumberTable) {
  struct Case {
    const char* json;
    std::optional<double> result;
  } cases[] = {
      {"12", 12.0},           {"2.5", 2.5},           {"true", 1.0},         {"false", 0.0},
      {"\"12.5\"", 12.5},     {"\" -3 \"", -3.0},     {"\"1e3\"", 1000.0},   {"\".5\"", 0.5},
      {"\"5.\"", 5.0},        {"\"1_0.5\"", 10.5},    {"\"inf\"", INFINITY}, {"\"-Infinity\"", -INFINITY},
      {"\"+INF\"", INFINITY}, {"\"1e400\"", INFINITY}, {"Infinity", INFINITY},
      {"null", std::nullopt}, {"\"\"", std::nullopt}, {"\"abc\"", std::nullopt}, {"\"1e\"", std::nullopt},
      {"\".\"", std::nullopt}, {"\"1_\"", std::nullopt}, {"\"infinit\"", std::nullopt},
      {"[1]", std::nullopt},   {"{\"a\": 1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.result) {
      EXPECT_EQ(to_number(parse(c.json)), *c.result);
    } else {
      EXPECT_THROW(to_number(parse(c.json)), ConversionError);
    }
  }
  // NaN is unequal even to itself, so these cases cannot use the table's EXPECT_EQ.
  EXPECT_TRUE(std::isnan(to_number(parse("\"NaN\""))));
  EXPECT_TRUE(std::isnan(to_number(parse("\"-nan\""))));
  EXPECT_TRUE(std::isnan(to_number(parse("NaN"))));
  // A whole number beyond a double is an overflow, not a failed conversion.
  EXPECT_THROW(to_number(parse("1" + std::string(400, '0'))), OverflowError);
  // 300 zeros stay below the double limit of about 1.8e308, so this big integer rounds to the
  // nearest double.
  EXPECT_EQ(to_number(parse("1" + std::string(300, '0'))), 1e300);
}

TEST(Convert, TextForm) {
  EXPECT_EQ(text_form(parse("\"1.2.3\"")), "1.2.3");
  EXPECT_EQ(text_form(parse("42")), "42");
  EXPECT_EQ(text_form(parse("123456789012345678901234567890")), "123456789012345678901234567890");
  EXPECT_EQ(text_form(parse("1.5")), "1.5");
  EXPECT_EQ(cut_code_points("abc", 2), "ab");
  // Each pair of bytes is one code point, so a limit of 2 keeps four bytes.
  EXPECT_EQ(cut_code_points("\xc3\xbc\xc3\xbc\xc3\xbc", 2), "\xc3\xbc\xc3\xbc");
  EXPECT_EQ(cut_code_points("ab", 20), "ab");
  EXPECT_EQ(cut_code_points(std::string(25, 'x'), 20), std::string(20, 'x'));
}

TEST(Convert, SortKeyOrder) {
  auto lt = [](const char* a, const char* b) { return compare_sort_keys(parse(a), parse(b)) < 0; };
  auto eq = [](const char* a, const char* b) { return compare_sort_keys(parse(a), parse(b)) == 0; };
  EXPECT_TRUE(lt("0.5", "true"));
  EXPECT_TRUE(lt("true", "2"));
  EXPECT_TRUE(eq("true", "1"));
  EXPECT_TRUE(eq("1", "1.0"));
  // A double cannot hold 2^53 + 1, so comparing by way of double would make these two equal. The
  // next line needs the same care with a double on one side.
  EXPECT_TRUE(lt("9007199254740992", "9007199254740993"));
  EXPECT_TRUE(lt("9007199254740992.0", "9007199254740993"));
  EXPECT_TRUE(lt("9223372036854775807", "9223372036854775808"));
  EXPECT_TRUE(lt("-99999999999999999999", "-1e10"));
  EXPECT_TRUE(lt("1e19", "10000000000000000001"));
  EXPECT_TRUE(eq("1e19", "10000000000000000000"));
  EXPECT_TRUE(lt("100000000000000000000000", "Infinity"));
  EXPECT_TRUE(lt("-Infinity", "-100000000000000000000000"));
  EXPECT_TRUE(lt("\"a\"", "\"b\""));
  EXPECT_TRUE(lt("\"z\"", "\"\\u00e9\""));
  // The order is by code point. By UTF-16 units the emoji would start with d83d and sort before
  // ffff.
  EXPECT_TRUE(lt("\"\\uffff\"", "\"\\ud83d\\ude00\""));
  EXPECT_TRUE(lt("[1, 2]", "[1, 3]"));
  EXPECT_TRUE(lt("[1]", "[1, 0]"));
  // Kinds without a natural order: numbers < strings < lists < objects.
  EXPECT_TRUE(lt("99", "\"\""));
  EXPECT_TRUE(lt("\"z\"", "[]"));
  EXPECT_TRUE(lt("[1]", "{\"a\": 1}"));
  // NaN needs a fixed place below the numbers, because the plain < operator finds it neither
  // smaller nor larger than anything, which breaks sorting.
  EXPECT_TRUE(lt("NaN", "-Infinity"));
  EXPECT_TRUE(eq("{\"a\": 1}", "{\"b\": 2}"));

  // Any mix of kinds sorts without violating the ordering's rules.
  std::vector<Value> keys;
  for (const char* t : {"3", "\"x\"", "[1]", "{\"a\": 1}", "true", "NaN", "2.5", "[\"a\"]", "\"a\"",
                        "100000000000000000000", "-Infinity", "[]", "0"})
    keys.push_back(parse(t));
  // Asking for > 0 sorts in descending order, so no key may be smaller than the one after it.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const Value& a, const Value& b) { return compare_sort_keys(a, b) > 0; });
  for (std::size_t i = 1; i < keys.size(); ++i)
    EXPECT_FALSE(compare_sort_keys(keys[i - 1], keys[i]) < 0) << i;
}

}  // namespace
}  // namespace vasmid::json
