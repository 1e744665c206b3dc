#include "render/transforms_search.h"

#include "common/text.h"
#include "io/transforms_file.h"
#include "jobs/registry.h"

TransformsSource resolve_transforms_path(const TransformsSearch& search, char* chosen,
                                         Status* refusal) {
  // The first source that names a file wins; a file that then cannot be
  // read fails the job rather than falling back to a later source.
  if (search.transforms_option[0] != '\0') {
    copy_text(chosen, kPathSize, search.transforms_option);
    return TransformsSource::kElsewhere;
  }
  // A settings file the caller named is as explicit as a transforms file,
  // so it comes before the registry's guess from the input's name.
  if (search.settings_option[0] != '\0') {
    *refusal = find_transforms_in_settings(search.settings_option, "\"transforms\"", chosen);
    if (!refusal->ok()) return TransformsSource::kRefused;
    if (chosen[0] != '\0') return TransformsSource::kElsewhere;
  }
  if (registry_find(search.input_path, chosen) && chosen[0] != '\0') {
    return TransformsSource::kElsewhere;
  }
  // A caller's settings file without a usable line skips the job's own
  // transforms name: that name is only a guess when no settings are given.
  if (search.settings_option[0] == '\0' && search.job_transforms[0] != '\0') {
    copy_text(chosen, kPathSize, search.job_transforms);
    return TransformsSource::kJobName;
  }
  const char* settings =
      search.settings_path[0] != '\0' ? search.settings_path : search.tmp_settings_path;
  if (settings[0] != '\0') {
    *refusal = find_transforms_in_settings(settings, "\"transforms\":", chosen);
    if (!refusal->ok()) return TransformsSource::kRefused;
    if (chosen[0] != '\0') return TransformsSource::kSettings;
  }
  chosen[0] = '\0';
  return TransformsSource::kNone;
}
