// Every process numbers its jobs' /tmp/ names from 1, and each test runs as
// a process of its own, so parallel tests would share /tmp/mrn_1.trf and
// remove each other's files. Tests whose jobs write or clean up those names
// start their process's numbers far from 1 instead.
#pragma once

void isolate_tmp_names();
