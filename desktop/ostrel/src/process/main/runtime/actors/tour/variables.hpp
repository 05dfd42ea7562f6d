#pragma once
// The facts about the open projects that the advice rules read, recomputed on every tick of the
// tour from the previous value and the store: when each project was first seen, which tools it
// has used, whether it had a script or takes at first sight and since.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/store/gen/types.hpp"

namespace ostrel::app::actors::tour {

struct ProjectTourVariables {
  std::optional<double> seconds_since_last_script_update;
  async::TimePoint first_seen_at{};
  bool has_used_record_tool = false;
  bool has_used_edit_tool = false;
  bool had_no_script_at_first_sight = false;
  bool has_had_script = false;
  bool had_no_takes_at_first_sight = false;
  bool has_had_takes_since_first_sight = false;
  bool has_had_takes_in_every_scene = false;
  friend bool operator==(const ProjectTourVariables&, const ProjectTourVariables&) = default;
};

struct TourVariables {
  async::TimePoint started_at{};
  std::map<std::string, ProjectTourVariables> projects;
};

// The variables of this tick. Without previous ones: no projects, started now. `wall_seconds`
// is the wall-clock time in seconds since the Unix epoch (none before the epoch: no project
// then has a time since its last script update).
TourVariables compute_tour_variables(const std::optional<TourVariables>& previous, const store::Root& root,
                                     async::TimePoint now, std::optional<double> wall_seconds);

// One advice that the tour may offer, about the application as a whole.
class AdviceGlobalRule {
 public:
  virtual ~AdviceGlobalRule() = default;
  virtual std::string id() const = 0;
  virtual std::optional<store::Advice> evaluate(const TourVariables& variables) const = 0;
  virtual bool should_close(const TourVariables& variables) const = 0;
};

// One advice about one open project.
class AdviceProjectRule {
 public:
  virtual ~AdviceProjectRule() = default;
  virtual std::string id() const = 0;
  virtual std::optional<store::Advice> evaluate(const std::string& project_id, const ProjectTourVariables& project,
                                                const TourVariables& variables) const = 0;
  virtual bool should_close(const std::string& project_id, const ProjectTourVariables& project,
                            const TourVariables& variables) const = 0;
};

struct AdviceRules {
  std::vector<std::shared_ptr<const AdviceGlobalRule>> global;
  std::vector<std::shared_ptr<const AdviceProjectRule>> project;
};

// The rules of the application: none are defined yet, so no advice is created or closed.
const AdviceRules& advice_rules();

}  // namespace ostrel::app::actors::tour
