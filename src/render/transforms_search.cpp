#include "render/transforms_search.h"

#include "common/text.h"
#include "io/transforms_file.h"
#include "jobs/registry.h"

Status resolve_transforms_path(const TransformsSearch& search, char* chosen,
                               TransformsSource* source) {
  // The first source that names a file wins; a file that then cannot be
  // read fails the job rather than falling back to a later source.
  *source = TransformsSource::kElsewhere;
  if (search.transforms_option[0] != '\0') {
    copy_text(chosen, kPathSize, search.transforms_option);
    return Status();
  }
  // A settings file the caller named is as explicit as a transforms file,
  // so it comes before the registry's guess from the input's name.
  if (search.settings_option[0] != '\0') {
    Status scanned = find_transforms_in_settings(search.settings_option, "\"transforms\"", chosen);
    if (!scanned.ok() || chosen[0] != '\0') return scanned;
  }
  if (registry_find(search.input_path, chosen) && chosen[0] != '\0') return Status();
  // A caller's settings file without a usable line skips the job's own
  // transforms name: that name is only a guess when no settings are given.
  if (search.settings_option[0] == '\0' && search.job_transforms[0] != '\0') {
    copy_text(chosen, kPathSize, search.job_transforms);
    *source = TransformsSource::kJobName;
    return Status();
  }
  const char* settings =
      search.settings_path[0] != '\0' ? search.settings_path : search.tmp_settings_path;
  *source = TransformsSource::kSettings;
  if (settings[0] != '\0') {
    Status scanned = find_transforms_in_settings(settings, "\"transforms\":", chosen);
    if (!scanned.ok() || chosen[0] != '\0') return scanned;
  }
  chosen[0] = '\0';
  *source = TransformsSource::kNone;
  return Status();
}
