// The worker of an analysis job.
#pragma once

struct Session;

void analyze_thread(Session* session);
