#include <gtest/gtest.h>

#include <optional>

#include "platform/instance.hpp"
#include "test_util.hpp"

using namespace quorin;
namespace fs = std::filesystem;

// The language of a second start's message: the first program's note wins,
// else the system's locale in POSIX order (an empty variable counts as unset).
TEST(SecondStartLanguage, TheNoteOfTheRunningProgramElseTheSystemLocale) {
  struct Case {
    std::optional<std::string> note;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* want;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, nullptr, nullptr, "en"},
      {std::nullopt, nullptr, nullptr, "ru_RU.UTF-8", "ru"},
      {std::nullopt, nullptr, nullptr, "uk_UA.UTF-8", "ru"},
      {std::nullopt, nullptr, nullptr, "C.UTF-8", "en"},
      {std::nullopt, "en_US.UTF-8", nullptr, "ru_RU.UTF-8", "en"},
      {std::nullopt, "", "ru_RU.UTF-8", "en_GB.UTF-8", "ru"},
      {"ru", nullptr, nullptr, "en_US.UTF-8", "ru"},
      {"en", "ru_RU.UTF-8", nullptr, nullptr, "en"},
      // A note that is no language code is no note.
      {"ru\nrm -rf", nullptr, nullptr, "en_US.UTF-8", "en"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    if (c.note) platform::note_language(dir.path(), *c.note);
    test::ScopedEnv a("LC_ALL", c.lc_all), m("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
    EXPECT_EQ(platform::second_start_language(dir.path()), c.want)
        << "note " << c.note.value_or("(none)") << ", LC_ALL " << (c.lc_all ? c.lc_all : "-") << ", LANG "
        << (c.lang ? c.lang : "-");
  }
}

TEST(SecondStartLanguage, AnEmptyLanguageTakesTheNoteAway) {
  test::TempDir dir;
  platform::note_language(dir.path(), "ru");
  EXPECT_EQ(test::read_file(dir.path() / platform::kLanguageFile), "ru\n");
  platform::note_language(dir.path(), "");
  EXPECT_FALSE(fs::exists(dir.path() / platform::kLanguageFile));
}
