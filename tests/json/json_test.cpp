/*
 * Tests the JSON reader and writer in three ways: against tables of fixed texts, against Python's
 * json module on random documents, and by holding the one-pass reader with raw elements against
 * the plain tree. Generator supplies seeded documents to the second and third. For the third,
 * expect_same_reading parses a text into a tree, lets raw_at turn the elements at kStatePath into
 * Raw text, and asks the one-pass reader for an equal value or the same error message, on one
 * thread and on three. The state helpers wrap event texts in the nesting which that path needs.
 */
#include "json/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "json/detail.hpp"

namespace vasmid::json {
namespace {

// Numbers take the exponent form from 1e16 up and below 0.0001: 9999999999999998.0 and 0.0001 are
// written out, 1e16 and 1e-05 aren't. Everything outside space to ~ is escaped, 0x7f included, and
// characters above U+FFFF become two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
// give d83d and lower ten de00.
TEST(Writer, OneLineFormTable) {
  Object nested;
  // b is set before a on purpose: members are written in the order they were added, not sorted.
  nested.set("b", Array{1, "x"});
  nested.set("a", Object{});
  struct Case {
    Value value;
    std::string text;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {std::int64_t{-42}, "-42"},
      {BigInt{"1234567890123456789012345678901234567890"}, "1234567890123456789012345678901234567890"},
      {1.0, "1.0"},
      {1e16, "1e+16"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {-0.0, "-0.0"},
      {123456789012345.67, "123456789012345.67"},
      {1766312345.123456, "1766312345.123456"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {9999999999999998.0, "9999999999999998.0"},
      {NAN, "NaN"},
      {INFINITY, "Infinity"},
      {-INFINITY, "-Infinity"},
      {"", "\"\""},
      {"a\"b\\c/", "\"a\\\"b\\\\c/\""},
      {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\\u007f\""},
      {"\xc3\xbc\xe2\x80\x93\xe2\x86\x92", "\"\\u00fc\\u2013\\u2192\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"\xed\xa0\x80", "\"\\ud800\""},  // a lone surrogate, as the reader keeps it
      {Array{}, "[]"},
      {Object{}, "{}"},
      {Array{1, 2.5, nullptr}, "[1, 2.5, null]"},
      {Value(nested), "{\"b\": [1, \"x\"], \"a\": {}}"},
      {Array{Raw("{\"pre\": 1}"), 2}, "[{\"pre\": 1}, 2]"},
  };
  // The Raw case shows that its text goes out as it stands, without quotes or escapes, even inside
  // an array.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump(c.value), c.text);
  }
}

TEST(Writer, PrintableRunStopsAtEveryByteThatNeedsCare) {
  // Every byte value at every place of the eight-byte steps, and after them.
  for (int b = 0; b < 256; ++b) {
    const unsigned char c = static_cast<unsigned char>(b);
    // The bytes that may be copied unescaped. For any other byte the run has to end right at it.
    const bool plain = c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
    for (std::size_t at = 0; at < 20; ++at) {
      // The filler before is ~ and the filler after is a space, the two ends of the plain range,
      // so a bound that is off by one stops the run early. With at up to 19 the byte visits each
      // place of two full steps and some beyond.
      std::string s(at, '~');
      s += static_cast<char>(c);
      s += std::string(9, ' ');
      ASSERT_EQ(detail::printable_run(s), plain ? s.size() : at) << "byte " << b << " at " << at;
    }
  }
}

// Two spaces per level, one member or element per line, while empty objects and arrays stay closed
// on their line.
TEST(Writer, IndentedFormMatchesConfigLayout) {
  Object user;
  user.set("pw", "pbkdf2$x");
  user.set("recovery", Array{});
  Object users;
  users.set("j\xc3\xbcrgen", user);
  Object root;
  root.set("users", users);
  root.set("session_hours", 168);
  root.set("empty", Object{});
  root.set("list", Array{1, 2});
  EXPECT_EQ(dump_indented(root),
            "{\n"
            "  \"users\": {\n"
            "    \"j\\u00fcrgen\": {\n"
            "      \"pw\": \"pbkdf2$x\",\n"
            "      \"recovery\": []\n"
            "    }\n"
            "  },\n"
            "  \"session_hours\": 168,\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}");
  EXPECT_EQ(dump_indented(Object{}), "{}");
}

TEST(Reader, ValidInputs) {
  struct Case {
    std::string text;
    std::string written;  // dump(parse(text))
  } cases[] = {
      {" {\"a\": 1, \"b\": 2, \"a\": 3} ", "{\"a\": 3, \"b\": 2}"},
      {"123456789012345678901234567890123456789", "123456789012345678901234567890123456789"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1e400", "Infinity"},
      {"-1e400", "-Infinity"},
      {"1e-400", "0.0"},
      {"1E2", "100.0"},
      {"2.50", "2.5"},
      {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      {"\"\\u00FC\\/\"", "\"\\u00fc/\""},
      {"\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
      {"\"\\ud800x\\udc00\"", "\"\\ud800x\\udc00\""},
      {"\"\\ud800\\u0041\"", "\"\\ud800A\""},
      {"\"\xc3\xbc\"", "\"\\u00fc\""},
      {"[[[]], {}]", "[[[]], {}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump(parse(c.text)), c.written);
  }
}

TEST(Reader, InvalidInputs) {
  // Exactly kMaxDepth open brackets are still accepted; the text further down with one more isn't.
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_NO_THROW(parse(deep_ok));
  const char* cases[] = {
      "",        " ",      "[1,]",      "{\"a\" 1}", "{\"a\": 1,}", "{1: 2}",     "01",
      "1.",      ".5",     "1e",        "+1",        "-",           "--1",        "nan",
      "-NaN",    "Inf",    "tru",       "[1] 2",     "\"abc",       "\"\\x\"",    "\"\\u12\"",
      "\"\\u12g4\"", "\"a\nb\"", "\"\t\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"", "\"\xe2\x82\"", "[1 2]", "'a'", "\"a\0b\"",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_THROW(parse(c), ParseError);
  }
  // Given with its length, since a plain char pointer would end at the NUL and test only an
  // unclosed string.
  EXPECT_THROW(parse(std::string("\"a\0b\"", 5)), ParseError);
  const std::string too_deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  EXPECT_THROW(parse(too_deep), ParseError);
  // Far deeper than any stack would survive with a recursive reader.
  EXPECT_THROW(parse(std::string(1'000'000, '[')), ParseError);
}

TEST(Reader, DeepValueWritesWithoutRecursion) {
  Value v = Array{};
  for (int i = 0; i < 100000; ++i) {
    // v is moved into the wrapper before it is assigned again, so each turn adds one level without
    // copying what is inside.
    Array wrapper;
    wrapper.push_back(std::move(v));
    v = std::move(wrapper);
  }
  const std::string text = dump(v);
  // The first empty array and 100000 wrappers make 100001 levels, each with two brackets.
  EXPECT_EQ(text.size(), 2u * 100001u);
  // Destroying it recursively is the standard library's business; release step by step.
  while (!v.as_array().empty()) {
    // Taking the child out first leaves the parent with an emptied element, so the assignment
    // frees one level at a time.
    Value inner = std::move(v.as_array()[0]);
    v = std::move(inner);
  }
}

// No time is measured, but looking through all earlier keys for each member would take about 5
// billion comparisons and show as a stall.
TEST(Reader, ManyMembersAreNotQuadratic) {
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) {
    if (i) text += ", ";
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i);
  }
  // The repeated key must be found among 100000 others: the size stays the same, and place 5 now
  // holds -1.
  text += ", \"k5\": -1}";
  const Value v = parse(text);
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 100000u);
  EXPECT_EQ(o.key_at(5), "k5");
  EXPECT_EQ(o.value_at(5).as_int(), -1);
  EXPECT_EQ(o.find("k99999")->as_int(), 99999);
}

// Differential check against Python's json module, the reference for the
// system's text forms: json.dumps(json.loads(x)) and json.dumps(..., indent=2).
class Generator {
 public:
  // The fixed seed gives one build the same documents on each run, so a failure can be repeated.
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document(int depth = 0) {
    // Beyond depth 3 only picks 0 to 5 are left, all of them scalars. Containers thus nest at most
    // four deep and the recursion ends.
    const int pick = static_cast<int>(rng_() % (depth > 3 ? 6 : 8));
    switch (pick) {
      case 0: return "null";
      case 1: return rng_() % 2 ? "true" : "false";
      case 2: return integer();
      case 3: return number();
      case 4:
      case 5: return string();
      case 6: {
        std::string s = "[";
        const int n = static_cast<int>(rng_() % 5);
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + document(depth + 1);
        return s + "]";
      }
      // The spacing differs on purpose from what dump writes: no space after the colon, and one
      // after the comma only at times.
      default: {
        std::string s = "{";
        const int n = static_cast<int>(rng_() % 5);
        for (int i = 0; i < n; ++i)
          s += (i ? "," : "") + std::string(rng_() % 2 ? " " : "") + key() + ":" + document(depth + 1);
        return s + "}";
      }
    }
  }

 private:
  // Two keys in three come from a list of five in which "a" stands twice, so repeated keys within
  // one object are common.
  std::string key() {
    static const char* keys[] = {"\"a\"", "\"b\"", "\"run_id\"", "\"\\u00fc\"", "\"a\""};
    return rng_() % 3 ? keys[rng_() % 5] : string();
  }
  // Up to 45 digits, well past the 19 of a 64-bit integer. The first digit is never 0, as a
  // leading zero is malformed; one result in ten is a bare 0 instead.
  std::string integer() {
    std::string s = rng_() % 4 ? "" : "-";
    const int len = 1 + static_cast<int>(rng_() % 45);
    s += static_cast<char>('1' + rng_() % 9);
    for (int i = 1; i < len; ++i) s += static_cast<char>('0' + rng_() % 10);
    return rng_() % 10 ? s : "0";
  }
  std::string number() {
    switch (rng_() % 4) {
      case 0: {
        // Random bits as a double reach every magnitude, subnormals included. 17 significant
        // digits are enough to read the same double back.
        std::uint64_t bits = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) return "NaN";
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", d);
        std::string s = buf;
        // %.17g prints a whole value without a point, 5 as "5", which would be read as an integer.
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
      }
      case 1: return std::to_string(rng_() % 100000) + "." + std::to_string(rng_() % 1000);
      // Exponents run to 399, so some values overflow to Infinity and others shrink to 0.
      case 2: return std::to_string(rng_() % 10) + "e" + (rng_() % 2 ? "-" : "+") + std::to_string(rng_() % 400);
      default: return rng_() % 2 ? "Infinity" : "-Infinity";
    }
  }
  std::string string() {
    static const char* parts[] = {"a", " ", "\\\"", "\\\\", "\\n", "\\t", "\\u0000", "\\u001f", "\\u007f",
                                  "\xc3\xbc", "\xe2\x80\x93", "\xf0\x9f\x98\x80", "\\ud83d\\ude00",
                                  "\\ud800", "\\udfff", "\\u00e9", "~", "\\/", "\xe2\x86\x92"};
    std::string s = "\"";
    const int n = static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) s += parts[rng_() % (sizeof parts / sizeof *parts)];
    return s + "\"";
  }
  std::mt19937 rng_;
};

// The script stands in single quotes and may not contain one; the path goes to the shell unquoted,
// so it must be free of spaces. If the command can't be started the result is empty.
std::string run_python(const std::string& script, const std::filesystem::path& input) {
  const std::string cmd = "python3 -c '" + script + "' < " + input.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[65536];
  // The chunk is appended by its length, so the NUL bytes that separate the indented documents
  // survive.
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Differential, MatchesPythonJsonModule) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  Generator gen(12345);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vasmid-json-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "docs.txt";
  std::vector<std::string> docs;
  {
    // The inner block closes the file, and so flushes it, before Python reads it.
    std::ofstream f(input, std::ios::binary);
    for (int i = 0; i < 3000; ++i) {
      docs.push_back(gen.document());
      f << docs.back() << '\n';
    }
  }
  const std::string one_line = run_python(
      "import json,sys\nfor l in sys.stdin: print(json.dumps(json.loads(l)))", input);
  const std::string indented = run_python(
      "import json,sys\nfor l in sys.stdin: print(json.dumps(json.loads(l), indent=2)); print(\"\\x00\")", input);
  std::istringstream a(one_line);
  std::string expected;
  std::size_t pos = 0;
  for (const auto& doc : docs) {
    SCOPED_TRACE(doc);
    ASSERT_TRUE(std::getline(a, expected));
    const Value v = parse(doc);
    EXPECT_EQ(dump(v), expected);
    // The length 3 is needed because the pattern contains a NUL, at which a plain C string would
    // end after one byte.
    const std::size_t end = indented.find("\n\x00\n", pos, 3);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(dump_indented(v), indented.substr(pos, end - pos));
    pos = end + 3;
  }
  std::filesystem::remove_all(dir);
}

// The one-pass reading of state.json against the tree it replaces: parse,
// then each element at the path written with dump.
const RawElements kStatePath{{"clients", "runs", "events"}, nullptr};

// level counts the names already followed. With clients, runs and events, each client is visited
// at level 1 and each run at level 2, and the events array itself arrives at level 3, where its
// elements become text. A member that is missing or no array is left alone, as are elements that
// aren't objects.
void raw_at(Value& v, std::size_t level, const std::vector<std::string>& path) {
  if (level == path.size()) {
    // dump also tidies: {"a": 1, "b": 2, "a": 3} becomes {"a": 3, "b": 2}. The one-pass reader has
    // to produce this text, not a copy of its input.
    for (Value& e : v.as_array()) e = Raw(dump(e));
    return;
  }
  Value* member = v.is_object() ? v.as_object().find(path[level]) : nullptr;
  if (member == nullptr || !member->is_array()) return;
  if (level + 1 == path.size()) return raw_at(*member, level + 1, path);
  for (Value& e : member->as_array())
    if (e.is_object()) raw_at(e, level + 1, path);
}

// Both readings give equal values (Raw texts compared), or the same error,
// on one thread and on several.
void expect_same_reading(const std::string& text) {
  // If parsing throws, the value stays null on both sides, so comparing the values holds for
  // malformed texts too, and the messages decide.
  std::string tree_error;
  Value tree;
  try {
    tree = parse(text);
    raw_at(tree, 0, kStatePath.path);
  } catch (const ParseError& e) {
    tree_error = e.what();
  }
  // With several threads a later app may fail first, yet the message must be the one that reading
  // from the front gives.
  for (const unsigned threads : {1U, 3U}) {
    SCOPED_TRACE(threads);
    RawElements raw_path = kStatePath;
    raw_path.threads = threads;
    std::string raw_error;
    Value raw;
    try {
      raw = parse_with_raw_elements(text, raw_path);
    } catch (const ParseError& e) {
      raw_error = e.what();
    }
    EXPECT_EQ(raw_error, tree_error);
    EXPECT_TRUE(raw == tree) << dump(raw) << "\n" << dump(tree);
  }
}

// A state of several apps, for the reading side by side: each app's events.
std::string state_of_apps(const std::vector<std::string>& apps) {
  // The event texts go in unchecked, so a case can break one app and leave its neighbours whole.
  std::string text = "{\"clients\": [";
  for (std::size_t a = 0; a < apps.size(); ++a)
    text += std::string(a ? ", " : "") + R"({"id": "a", "runs": [{"run_id": 1, "events": [)" + apps[a] + "]}]}";
  return text + "]}";
}

std::string state_with_events(const std::string& events) {
  return R"({"clients": [{"id": "a", "runs": [{"run_id": 1, "events": [)" + events + "]}]}]}";
}

TEST(RawElements, TrickyDocumentsReadAsTheTree) {
  const std::string many_members = [] {
    std::string s = "{";
    // 40 members share 35 names, so k0 to k4 come a second time and end up as 35 to 39.
    for (int i = 0; i < 40; ++i) s += (i ? ", \"k" : "\"k") + std::to_string(i % 35) + "\": " + std::to_string(i);
    return s + "}";
  }();
  // An event lies inside six open containers, so kMaxDepth - 6 brackets just fit and kMaxDepth - 5
  // are one too many. The case with - 8 adds an object and an array and fits as well, though its
  // deep value is then replaced by a repeated key. In the cases with several apps, strings hold
  // brackets and escaped quotes that would mislead a search for an app's end that ignores strings.
  const std::string cases[] = {
      state_with_events(R"({"a": 1, "b": 2, "a": 3})"),
      state_with_events(R"({"x": {"a": 1, "a": [2]}, "y": {"a": 1}}, {"a": 1})"),
      state_with_events(R"({"\u0061": 1, "a": 2}, {"\u00e9": 1, "\u00c9": 2})"),
      state_with_events(many_members),
      state_with_events(R"(-0, -0.0, 0, 1E2, 2.50, 1e400, -1e400, 1e-400, 5e-324, 123456789012345678901234567890)"),
      state_with_events(R"(9223372036854775807, -9223372036854775808, 9223372036854775808, 0.1, 1766312345.25)"),
      state_with_events(R"(0.0001, 0.00001, 0.00012, -0.25, 100.5, 5.0, 0.30000000000000004, 2.675, 1e5, 1.5E-3)"),
      state_with_events(R"(12345678901234.5, 123456789012345.6, 1234567890123456.5, 0.000123456789012345, 9.999999999999999)"),
      state_with_events(R"(NaN, Infinity, -Infinity, true, false, null, "", [], {}, [[]], {"a": {}})"),
      state_with_events(R"("\ud83d\ude00", "\ud800", "\ud800x\udc00", "\ud800\u0041", "\udfff", "\u0000\u001f\u007f")"),
      state_with_events("\"\xc3\xbc\xe2\x80\x93\xf0\x9f\x98\x80\x7f~\", \"\\/\\b\\f\\n\\r\\t\\\"\\\\\""),
      state_with_events(" \n\t{ \"a\" :1 ,\"b\":[ 1 ,2 ] } \r\n, \"s\" "),
      R"({"clients": [{"id": "a", "runs": [{"run_id": 1, "events": [1], "events": [{"b": 1, "b": 2}]}]}]})",
      R"({"clients": [{"runs": [{"events": [1]}]}], "clients": [{"runs": [{"events": [{"a": 2.0}]}]}]})",
      R"({"clients": [{"runs": [{"events": {"a": [1.0]}}, 5, [{"events": [1.0]}]]}, 7, {"runs": {"events": [1.0]}}]})",
      R"({"clients": {"runs": [{"events": [1.0]}]}, "runs": [{"events": [1.0]}], "events": [1.0]})",
      R"([{"clients": [{"runs": [{"events": [1.0]}]}]}])",
      R"({"clients": [{"runs": [{"events": []}, {"events": [[{"events": [1.0]}]]}]}]})",
      state_with_events(std::string(kMaxDepth - 6, '[') + std::string(kMaxDepth - 6, ']')),
      state_with_events(std::string(kMaxDepth - 5, '[') + std::string(kMaxDepth - 5, ']')),
      state_with_events("{\"a\": [" + std::string(kMaxDepth - 8, '[') + std::string(kMaxDepth - 8, ']') + "], \"a\": 1}"),
      // Malformed, inside and outside the elements written straight to text.
      state_with_events(R"({"a": 1,})"),
      state_with_events(R"({"a" 1})"),
      state_with_events(R"({1: 2})"),
      state_with_events(R"([1 2])"),
      state_with_events(R"(01)"),
      state_with_events(R"(1.)"),
      state_with_events(R"(-)"),
      state_with_events(R"(nan)"),
      state_with_events(R"(-NaN)"),
      state_with_events(R"("\x")"),
      state_with_events(R"("\u12g4")"),
      state_with_events("\"a\nb\""),
      state_with_events("\"\xff\""),
      state_with_events("\"\xed\xa0\x80\""),
      state_with_events(R"({"a": 1, "a": 2, "b": })"),
      state_with_events(R"(1,)"),
      R"({"clients": [{"id": "a", "runs": [{"run_id": 1, "events": [1, 2)",
      R"({"clients": [{"id": "a", "runs": [{"run_id": 1, "events": [{"a": "b)",
      R"({"clients": [{"id": "a", "runs": [{"run_id": 1, "events": []}]}]} x)",
      R"({"clients": [{"id": "a" "runs": []}]})",
      // Several apps, read side by side: where one app ends, and the first error.
      state_of_apps({"1", "{\"a\": [2]}", "3"}),
      state_of_apps({"1", "[1 2]", "3", "\"\\x\""}),
      state_of_apps({"1", "2", "\"\\x\"", "[1}"}),
      state_of_apps({R"("a\\", "\"]}, {\"", "\\\"", "]}]}")", R"("\\\\")", "1"}),
      state_of_apps({"[1}", "2"}),
      state_of_apps({"{\"a\": [}]}", "2"}),
      state_of_apps({std::string(kMaxDepth - 5, '['), "1"}),
      R"({"clients": []})",
      " \n{ \"clients\" :\t[ ] } \n",
      R"({"clients": [ 1 , [2] ,{"a": 3} ]})",
      R"({"clients": [1, 2], "x": 1})",
      R"({"x": 1, "clients": [1, 2]})",
      R"({"clients ": [1, 2]})",
      R"({"\u0063lients": [{"runs": [{"events": [1.0]}]}]})",
      R"({"clients": [1, 2]} x)",
      R"({"clients": [1, 2]}})",
      R"({"clients": [1, 2])",
      R"({"clients": [1,, 2]})",
      R"({"clients": [1, 2,]})",
      R"({"clients": [,]})",
      R"({"clients": [1, "2]})",
      R"({"clients": [1, "2\"]})",
      R"({"clients": [1, 2}})",
      R"({"clients": [{"runs": [{"events": [1.0]}]}, {"runs": [{"events": [2.50, "]"]}]}, 3]})",
  };
  for (const std::string& text : cases) {
    // Cut to 200 characters because the nesting cases are very long.
    SCOPED_TRACE(text.substr(0, 200));
    expect_same_reading(text);
  }
}

TEST(RawElements, GeneratedDocumentsReadAsTheTree) {
  Generator gen(4242);
  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::string> apps(1 + rng() % 3);
    for (std::string& events : apps) {
      const int n = static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) events += (k ? ", " : "") + gen.document();
    }
    std::string text = state_of_apps(apps);
    // Every third one is broken somewhere: cut short, or a byte changed.
    if (i % 3 == 1) text.resize(rng() % text.size());
    // The literal has 16 bytes and the index runs to 16, so its closing NUL is one of the choices.
    // A changed byte may leave the text valid; then the values must match instead of the errors.
    if (i % 3 == 2) text[rng() % text.size()] = "{}[]\",:\\ 0-e.x\x01\xc3"[rng() % 17];
    SCOPED_TRACE(text);
    expect_same_reading(text);
    if (HasFailure()) break;
  }
}

TEST(RawElements, DecimalFractionsReadAsTheTree) {
  // Up to 18 digits, the point anywhere, up to six zeros after "0.".
  std::mt19937 rng(5);
  std::string events;
  for (int i = 0; i < 20000; ++i) {
    std::string digits;
    // 18 digits can be more than a double holds, so the result depends on correct rounding. The
    // elements are compared as written text, where a wrong last digit shows.
    const int n = 1 + static_cast<int>(rng() % 18);
    for (int k = 0; k < n; ++k) digits += static_cast<char>('0' + rng() % 10);
    std::string number = rng() % 4 ? "" : "-";
    if (rng() % 3 == 0) {
      number += "0." + std::string(rng() % 7, '0') + digits;
    } else {
      // The point may fall behind the last digit, and a 0 is then added: 12 with point 2 becomes
      // 12.0. The first digit is replaced because a leading zero would make the whole text
      // malformed.
      const std::size_t point = 1 + rng() % digits.size();
      digits[0] = static_cast<char>('1' + rng() % 9);
      number += digits.substr(0, point) + "." + (point < digits.size() ? digits.substr(point) : "0");
    }
    events += (i ? ", " : "") + number;
  }
  expect_same_reading(state_with_events(events));
}

// 20 apps with 10 runs of 100 events give 20000 raw elements. Names and titles are random as well
// but lie off the path, so they must come back as ordinary values.
TEST(RawElements, LargeGeneratedStateReadsAsTheTree) {
  Generator gen(7);
  std::string text = "{\"clients\": [";
  for (int a = 0; a < 20; ++a) {
    text += a ? ", " : "";
    text += "{\"id\": \"app-" + std::to_string(a) + "\", \"name\": " + gen.document() + ", \"runs\": [";
    for (int r = 0; r < 10; ++r) {
      text += r ? ", " : "";
      text += "{\"run_id\": " + std::to_string(r) + ", \"title\": " + gen.document() + ", \"events\": [";
      for (int e = 0; e < 100; ++e) text += (e ? ", " : "") + gen.document();
      text += "]}";
    }
    text += "]}";
  }
  text += "]}";
  Value tree = parse(text);
  raw_at(tree, 0, kStatePath.path);
  for (const unsigned threads : {1U, 4U}) {
    SCOPED_TRACE(threads);
    std::size_t last_released = 0;
    bool forward = true;
    RawElements raw = kStatePath;
    raw.threads = threads;
    // The offsets may repeat but never go back, and each lies inside the text. The lambda changes
    // plain locals without a lock, so the test counts on calls that don't overlap, with four
    // threads too.
    raw.released = [&](std::size_t offset) {
      forward = forward && offset >= last_released && offset < text.size();
      last_released = offset;
    };
    const Value direct = parse_with_raw_elements(text, raw);
    EXPECT_TRUE(direct == tree);
    EXPECT_TRUE(forward);
    // Guards against a callback that is never called or stops early, which the order check alone
    // would let pass.
    EXPECT_GT(last_released, text.size() / 2);
  }
}

}  // namespace
}  // namespace vasmid::json
