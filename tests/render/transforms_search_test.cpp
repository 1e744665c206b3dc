/*
 * Checks which transforms file a stabilize job picks when several sources could name one, and what
 * then becomes the job's own transforms name. Each table row fills a Session with some of the
 * sources, each naming a differently named file, so the path that comes back from
 * resolve_transforms_path() tells which source won. The order is the options' transforms, the
 * options' settings file, the registry's entry for the input, the job's own name, then the job's
 * settings file or its temporary one. A last test shows that choosing a path and reading it are
 * separate steps, and that a missing file fails only in the second.
 */
#include "render/transforms_search.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/text.h"
#include "io/transforms_file.h"
#include "jobs/registry.h"
#include "jobs/session.h"
#include "support/temp_dir.h"

namespace {

// What a settings file given to the job looks like.
enum class Settings { kNone, kWithLine, kWithoutLine, kMissing };

// The flags and Settings values say which sources exist; the two expect fields hold source names
// that source_file() turns into paths. They differ where a source wins without renaming the job.
struct SourceCase {
  const char* name;
  bool option_transforms;  // options' "transforms"
  bool registry;           // an analysis of the input is registered
  // The settings file named in the options, as opposed to the two below, which the job itself
  // holds.
  Settings option_settings;
  bool job_transforms;  // the job's own (generated) transforms name
  Settings settings_path;
  Settings tmp_settings_path;
  // Which source wins ("" for none) and what the job's name ends up as.
  const char* expect_out;
  // An empty text means that the job ends up with no name.
  const char* expect_job_name;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

// The file names behind each source, so a result names its source.
std::string source_file(const TempDir& dir, const std::string& source) {
  return dir.file(source + ".trf");
}

// For kMissing nothing is written, so the caller's path names a file that does not exist. The
// transforms file named inside is not created either, as these cases only look at the path chosen
// and never open it.
void write_settings_file(const TempDir& dir, const std::string& path, Settings kind,
                         const std::string& source) {
  if (kind == Settings::kWithLine) {
    // The "transforms" entry stands on a line of its own, and its file name carries the source,
    // which shows later which settings file was read.
    write_file(path,
               "{\n  \"engine\": \"tindrel-morvane\",\n  \"frames\": 3,\n  \"transforms\": \"" +
                   source_file(dir, source) + "\",\n  \"suggested_strength\": 2\n}\n");
  } else if (kind == Settings::kWithoutLine) {
    write_file(path, "{\n  \"engine\": \"tindrel-morvane\",\n  \"frames\": 3\n}\n");
  }
}

// The texts a stabilize job searches, as its slot holds them.
TransformsSearch search_of(const Session& s) {
  return {.input_path = s.input_path,
          .transforms_option = s.options.transforms,
          .settings_option = s.options.settings,
          .job_transforms = s.transforms_path,
          .settings_path = s.settings_path,
          .tmp_settings_path = s.tmp_settings_path};
}

class ResolveSources : public ::testing::TestWithParam<SourceCase> {};

// Sets up the sources, resolves once, then checks both the path and the name the job would carry
// on with. A row with no source still expects an ok status: finding nothing is reported through
// the source value and not as an error.
TEST_P(ResolveSources, FirstSourceThatNamesAFileWins) {
  const SourceCase& c = GetParam();
  TempDir dir;
  auto session = std::make_unique<Session>();
  const std::string input = dir.file("clip.mp4");
  copy_text(session->input_path, input.c_str());
  if (c.option_transforms)
    copy_text(session->options.transforms, source_file(dir, "options").c_str());
  // Stored under the input's path and not in the session, so it must be the same text as
  // input_path for the search to find it.
  if (c.registry) registry_record(input.c_str(), source_file(dir, "registry").c_str());
  // kMissing also comes in here: the option is set, but no file stands behind it.
  if (c.option_settings != Settings::kNone) {
    const std::string path = dir.file("options_settings.json");
    copy_text(session->options.settings, path.c_str());
    write_settings_file(dir, path, c.option_settings, "option_settings");
  }
  if (c.job_transforms) copy_text(session->transforms_path, source_file(dir, "job").c_str());
  if (c.settings_path != Settings::kNone) {
    const std::string path = dir.file("settings.json");
    copy_text(session->settings_path, path.c_str());
    write_settings_file(dir, path, c.settings_path, "settings");
  }
  if (c.tmp_settings_path != Settings::kNone) {
    const std::string path = dir.file("tmp_settings.json");
    copy_text(session->tmp_settings_path, path.c_str());
    write_settings_file(dir, path, c.tmp_settings_path, "tmp_settings");
  }

  char out[kPathSize];
  // Filled with non-zero bytes so that a buffer the call never wrote cannot pass for a short or
  // empty path.
  memset(out, 'x', sizeof out);
  // Starts as something other than kNone, so a row that expects no source passes only if the call
  // sets the value.
  TransformsSource source = TransformsSource::kElsewhere;
  const Status found = resolve_transforms_path(search_of(*session), out, &source);
  EXPECT_TRUE(found.ok()) << found.message();
  if (c.expect_out[0] == '\0') {
    EXPECT_EQ(source, TransformsSource::kNone);
  } else {
    // Must stop here on failure, because out may hold no terminated text when there is no source.
    ASSERT_NE(source, TransformsSource::kNone);
    EXPECT_EQ(std::string(out), source_file(dir, c.expect_out));
  }
  // Only a path found elsewhere takes the place of the job's own name.
  const std::string job_name = source == TransformsSource::kElsewhere
                                   ? std::string(out)
                                   : std::string(session->transforms_path);
  // In OptionSettingsWithoutLineSkipsJobName the path comes from "settings" while the job keeps
  // "job", so that source must be reported as neither kNone nor kElsewhere. In OptionSettingsLine
  // the source is kElsewhere and both are "option_settings".
  const std::string expected =
      c.expect_job_name[0] ? source_file(dir, c.expect_job_name) : std::string();
  EXPECT_EQ(job_name, expected);
}

using S = Settings;
// Many rows also fill sources that rank lower, so they prove the order and not just that a source
// works: the first has all six and expects the options' name. A new source needs a place in this
// order and rows with its neighbours present.
const SourceCase kSourceCases[] = {
    {"OptionsTransformsFirst", true, true, S::kWithLine, true, S::kWithLine, S::kWithLine,
     "options", "options"},
    // A settings file the caller names beats the registry's entry for the input.
    {"OptionSettingsBeforeRegistry", false, true, S::kWithLine, true, S::kWithLine, S::kWithLine,
     "option_settings", "option_settings"},
    {"RegistryWhenOptionSettingsHaveNoLine", false, true, S::kWithoutLine, true, S::kWithLine,
     S::kWithLine, "registry", "registry"},
    {"RegistryBeforeJobName", false, true, S::kNone, true, S::kWithLine, S::kWithLine, "registry",
     "registry"},
    {"OptionSettingsLine", false, false, S::kWithLine, true, S::kWithLine, S::kWithLine,
     "option_settings", "option_settings"},
    // A caller's settings without a usable line go to the settings scan
    // and never to the job's own name, which stays as it was.
    {"OptionSettingsWithoutLineSkipsJobName", false, false, S::kWithoutLine, true, S::kWithLine,
     S::kWithLine, "settings", "job"},
    {"OptionSettingsMissingSkipsJobName", false, false, S::kMissing, true, S::kNone, S::kWithLine,
     "tmp_settings", "job"},
    {"OptionSettingsWithoutLineAndNothingElse", false, false, S::kWithoutLine, true, S::kNone,
     S::kNone, "", "job"},
    {"JobNameWithoutOptionSettings", false, false, S::kNone, true, S::kWithLine, S::kWithLine,
     "job", "job"},
    {"SettingsPathBeforeTmp", false, false, S::kNone, false, S::kWithLine, S::kWithLine, "settings",
     ""},
    {"TmpSettingsWhenNoSettingsPath", false, false, S::kNone, false, S::kNone, S::kWithLine,
     "tmp_settings", ""},
    // A named settings path is not passed over for the temporary one.
    {"SettingsPathWithoutLine", false, false, S::kNone, false, S::kWithoutLine, S::kWithLine, "",
     ""},
    {"NoSource", false, false, S::kNone, false, S::kNone, S::kNone, "", ""},
};

// The names in the table are used as they are, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ResolveSources, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A transforms file named in the options is final. If it is missing the job must fail and not
// quietly use the analysis registered for the same input.
TEST(ResolveTransforms, NamedMissingFileFailsEvenWithARegisteredAnalysis) {
  TempDir dir;
  auto session = std::make_unique<Session>();
  const std::string input = dir.file("clip.mp4");
  const std::string registered = dir.file("registered.trf");
  // This file does exist, so falling back to the registry would have something to find.
  write_file(registered, "VID.STAB 1\nF 1 0 0 0\nF 2 1 1 0\n");
  registry_record(input.c_str(), registered.c_str());
  copy_text(session->input_path, input.c_str());
  const std::string named = dir.file("missing.trf");
  copy_text(session->options.transforms, named.c_str());

  char out[kPathSize];
  // Starts as kNone, the opposite of what is expected, so the check below depends on the call
  // setting it.
  TransformsSource source = TransformsSource::kNone;
  // Resolving succeeds although the file is missing; the error comes from read_transforms() below.
  ASSERT_TRUE(resolve_transforms_path(search_of(*session), out, &source).ok());
  ASSERT_EQ(source, TransformsSource::kElsewhere);
  EXPECT_EQ(std::string(out), named);
  std::vector<CameraPose> poses;
  const Status read = read_transforms(out, poses);
  EXPECT_FALSE(read.ok());
  // The whole message is compared, path and advice included, so a change of its wording has to be
  // made here too.
  EXPECT_EQ(std::string(read.message()),
            "cannot read transforms " + named + " (run analyze first)");
}

}  // namespace
