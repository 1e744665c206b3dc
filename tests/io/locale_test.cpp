// A host that runs with a decimal-comma locale must still get files that
// every reader understands.
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "io/transforms_file.h"
#include "support/temp_dir.h"

namespace {

// Builds a German locale into the test's own folder; null when the system
// has no locale sources to build it from.
locale_t decimal_comma_locale(const TempDir& dir) {
  std::string command =
      "localedef -i de_DE -f UTF-8 '" + dir.file("de_DE.UTF-8") + "' >/dev/null 2>&1";
  if (system(command.c_str()) != 0 && !file_exists(dir.file("de_DE.UTF-8"))) return nullptr;
  setenv("LOCPATH", dir.path().c_str(), 1);
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  unsetenv("LOCPATH");
  return german;
}

}  // namespace

// glibc keeps the composite locale name that newlocale(LC_ALL_MASK, ...) builds
// with argz until exit; under LeakSanitizer this binary says so itself, so
// a plain ctest run of a sanitizer build passes as CI's does.
extern "C" const char* __lsan_default_suppressions() { return "leak:argz_add_sep\n"; }

TEST(FilesUnderAHostLocale, NumbersKeepTheirDecimalPoint) {
  TempDir dir;
  locale_t german = decimal_comma_locale(dir);
  if (!german) GTEST_SKIP() << "no de_DE locale can be built here";
  locale_t host = uselocale(german);
  char probe[16];
  snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5") << "the locale under test must use a decimal comma";

  const CameraPose path[] = {{0, 0, 0}, {1.25, -2.5, 0.0125}};
  const std::string trf = dir.file("a.trf");
  const std::string settings = dir.file("a.json");
  ASSERT_TRUE(write_transforms(trf.c_str(), path, 2, 640, 360, 29.97).ok());
  const SettingsFacts facts{.input_path = "in.mp4",
                            .width = 640,
                            .height = 360,
                            .fps = 29.97,
                            .frames = 2,
                            .shakiness = 0.25,
                            .max_shift_px = 3.5,
                            .suggested_strength = 3,
                            .transforms_path = trf.c_str()};
  ASSERT_TRUE(write_settings(settings.c_str(), facts, false).ok());
  std::vector<CameraPose> back;
  const bool read = read_transforms(trf.c_str(), back).ok();
  uselocale(host);
  freelocale(german);

  const std::string text = read_file(trf);
  EXPECT_NE(text.find("@ 29.970 fps"), std::string::npos) << text;
  EXPECT_NE(text.find("F 2 1.2500 -2.5000 0.0125000 1.000 measured\n"), std::string::npos) << text;
  EXPECT_NE(read_file(settings).find("  \"shakiness\": 0.2500,\n"), std::string::npos);
  ASSERT_TRUE(read);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_DOUBLE_EQ(back[1].x, 1.25);
  EXPECT_DOUBLE_EQ(back[1].angle, 0.0125);
}
