#include "analysis/analysis_pass.h"

#include "jobs/session.h"

// Placeholder until the analysis pass lands.
void analyze_thread(Session* session) { session_fail(session, "analysis not implemented"); }
