// The names of the files an analysis generates in the temporary directory.
#pragma once

// Fills `transforms` and `settings` (kPathSize bytes each) with names no
// other process generates: mrn_<pid>-<64 random bits in hex>_<n>.trf and
// ..._<n>_settings.json, n counting this process's jobs from 1, in $TMPDIR
// (an existing directory named by an absolute path) or else /tmp/. No file
// is created here: the analysis creates its files exclusively.
void gen_tmp_paths(char* transforms, char* settings);
