// One automatic-selection run over the service's pool plan, as named steps
// over the run's state (App::runAutoPool and its steps in
// connect/auto_select_run.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apirecords/records_servers.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/app.h"

namespace tavro::desktop {

struct AutoSelectRun {
  AutoSelectRun(const base::Context& caller, AutoSelectTrigger trigger, std::shared_ptr<const ServerSnapshot> snap,
                apirecords::AutoSelectPlan plan)
      : caller(caller), trigger(trigger), snap(std::move(snap)), plan(std::move(plan)) {}
  AutoSelectRun(const AutoSelectRun&) = delete;
  AutoSelectRun& operator=(const AutoSelectRun&) = delete;

  const base::Context& caller;  // the run's context without the budget
  const AutoSelectTrigger trigger;
  std::shared_ptr<const ServerSnapshot> snap;  // replaced when the service refreshes the plan
  const apirecords::AutoSelectPlan plan;

  // The budget of the whole run, on the App's clock.
  base::Context budget;
  base::CancelFunc cancelBudget;
  base::SteadyTime deadline{};
  uint64_t softNotice = 0;  // the timer that shows the soft notice

  std::set<std::string> tried;                   // nodes attempted, in any pass
  std::vector<apirecords::AutoSelectCandidate> remaining;  // candidates of the passes to come
};

// What a failed candidate leaves the run to do: go on with the next one,
// start the passes afresh on a refreshed plan, or end with an error.
struct AutoCandidateFailure {
  base::Error end;       // non-empty: the run ends with this error
  bool newPlan = false;  // the passes start again on run.remaining
};

// "service_unavailable" with the message: the run cannot begin.
AppError autoSelectUnavailable(const std::string& message);

}  // namespace tavro::desktop
