#include "sys/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/utf8.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace moltravine::sys {
namespace {

#if defined(_WIN32)
// Set through the wide-character interface, as a shell or a parent process on Windows does.
void set_variable(const wchar_t* name, const wchar_t* value) { ASSERT_TRUE(SetEnvironmentVariableW(name, value)); }
void unset_variable(const wchar_t* name) { SetEnvironmentVariableW(name, nullptr); }
#define MOLTRAVINE_NATIVE(text) L##text
using NativeChar = wchar_t;
#else
void set_variable(const char* name, const char* value) { ASSERT_EQ(::setenv(name, value, 1), 0); }
void unset_variable(const char* name) { ::unsetenv(name); }
#define MOLTRAVINE_NATIVE(text) text
using NativeChar = char;
#endif

TEST(EnvironmentVariable, ReadsValuesAsSet) {
  struct Case {
    const NativeChar* value;
    std::string_view expected;
  };
  // A path with Latin, Greek and CJK letters and a character beyond the Basic Multilingual Plane
  // (a surrogate pair in UTF-16).
  const Case cases[] = {
      {MOLTRAVINE_NATIVE("plain"), "plain"},
      {MOLTRAVINE_NATIVE(""), ""},
      {MOLTRAVINE_NATIVE("C:\\caf\u00e9\\\u03b1\u03b2\\\u65e5\u672c\\\U0001D11E.pem"),
       "C:\\caf\xc3\xa9\\\xce\xb1\xce\xb2\\\xe6\x97\xa5\xe6\x9c\xac\\\xf0\x9d\x84\x9e.pem"},
  };
  for (const auto& c : cases) {
    set_variable(MOLTRAVINE_NATIVE("MOLTRAVINE_ENVIRONMENT_TEST"), c.value);
    auto got = environment_variable("MOLTRAVINE_ENVIRONMENT_TEST");
    ASSERT_TRUE(got) << c.expected;
    EXPECT_EQ(*got, c.expected);
  }
  unset_variable(MOLTRAVINE_NATIVE("MOLTRAVINE_ENVIRONMENT_TEST"));
  EXPECT_FALSE(environment_variable("MOLTRAVINE_ENVIRONMENT_TEST"));
}

// Settings that must be text take a value that is not UTF-8 as unset, whichever way it got there.
TEST(EnvironmentText, ValueThatIsNotUtf8IsNotText) {
#if defined(_WIN32)
  const wchar_t value[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
#else
  const char* value = "caf\xe9";
#endif
  set_variable(MOLTRAVINE_NATIVE("MOLTRAVINE_ENVIRONMENT_TEST"), value);
  EXPECT_TRUE(environment_variable("MOLTRAVINE_ENVIRONMENT_TEST"));
  EXPECT_FALSE(environment_text("MOLTRAVINE_ENVIRONMENT_TEST"));
  set_variable(MOLTRAVINE_NATIVE("MOLTRAVINE_ENVIRONMENT_TEST"), MOLTRAVINE_NATIVE(""));
  EXPECT_EQ(environment_text("MOLTRAVINE_ENVIRONMENT_TEST"), std::optional<std::string>(""));
  unset_variable(MOLTRAVINE_NATIVE("MOLTRAVINE_ENVIRONMENT_TEST"));
  EXPECT_FALSE(environment_text("MOLTRAVINE_ENVIRONMENT_TEST"));
}

TEST(EnvironmentVariable, NameThatIsNotUtf8IsNeverSet) { EXPECT_FALSE(environment_variable("MOLTRAVINE_\xff")); }

#if defined(_WIN32)
// A long value takes the wide call's second round, with the size it asked for.
TEST(EnvironmentVariable, ReadsLongValuesWhole) {
  std::wstring value(5000, L'\u00e9');
  set_variable(L"MOLTRAVINE_ENVIRONMENT_TEST", value.c_str());
  auto got = environment_variable("MOLTRAVINE_ENVIRONMENT_TEST");
  unset_variable(L"MOLTRAVINE_ENVIRONMENT_TEST");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 10000u);
  EXPECT_TRUE(base::is_utf8(*got));
}

// An unpaired surrogate is kept in a form that is never UTF-8, so it is refused as text instead
// of being read as another value.
TEST(EnvironmentVariable, UnpairedSurrogateIsNotText) {
  const wchar_t value[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  set_variable(L"MOLTRAVINE_ENVIRONMENT_TEST", value);
  auto got = environment_variable("MOLTRAVINE_ENVIRONMENT_TEST");
  unset_variable(L"MOLTRAVINE_ENVIRONMENT_TEST");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a\xed\xa0\x80" "b");
  EXPECT_FALSE(base::is_utf8(*got));
}
#endif

}  // namespace
}  // namespace moltravine::sys
