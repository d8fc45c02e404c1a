// The pieces of automatic selection that stand apart from App: the bounds a
// plan is held to, how a batch is cut from the eligible candidates, the plain
// TLS pre-probe and the ordering of a batch by its pre-probes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apirecords/records_servers.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "desktop/connect/auto_select_mode.h"

namespace tavro::desktop {

// The plan with every number held to AutoSelectBounds: counts and timeouts
// to [1, max], the soft notice, the attempt budget and the minimum left to
// start to the total budget, at most kMaxCandidates candidates, and probes
// with an empty host, blanks in it or a port outside 1-65535 dropped (that
// candidate rides along without a pre-probe). Call it on a plan that passed
// the validity rule.
apirecords::AutoSelectPlan ClampAutoSelectPlan(apirecords::AutoSelectPlan plan);

// The length of the next batch: the shortest prefix of eligible that holds
// probeCount candidates with a probe (the one that reaches the count
// included), or all of eligible when it holds fewer.
size_t AutoSelectBatchLength(const std::vector<apirecords::AutoSelectCandidate>& eligible, int64_t probeCount);

// "host:port", with an IPv6 host (one with a colon) in square brackets
// unless it already has them.
std::string JoinHostPort(const std::string& host, int64_t port);

// One pre-probe of a candidate's endpoint; no error: the endpoint answered.
using PreProbe = std::function<base::Error(const base::Context&, const std::string& host, int64_t port)>;

// Opens a TCP connection, completes a TLS handshake with the host as server
// name and closes at once; nothing is sent. The certificate is not checked:
// the answer only orders candidates and never decides whom to trust.
base::Error DirectTLSProbe(const base::Context& ctx, const std::string& host, int64_t port);

// The batch reordered: the candidates whose pre-probe passed, in the order
// their handshakes finished, then every other one (probe failed, unfinished
// when ctx ended, or none) in batch order. Each probe runs as a task of
// `tasks` under its own `timeout` on `clock`; none is dropped from the batch.
std::vector<apirecords::AutoSelectCandidate> ProbeBatch(const base::Context& ctx,
                                                 const std::vector<apirecords::AutoSelectCandidate>& batch,
                                                 base::Duration timeout, base::Clock& clock, base::TaskGroup& tasks,
                                                 const PreProbe& probe);

// The failure says the service cannot be reached at all: a network failure
// (or its interface error) with code "N2", "N3" or "T1".
bool IsControlPlaneUnreachable(const base::Error& err);

}  // namespace tavro::desktop
