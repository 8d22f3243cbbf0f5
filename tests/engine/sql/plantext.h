// The plan text a list of lines makes, each wrapped as the plan-line routine wraps it, and the seconds of
// a plan's footer taken out, for tests that compare plan texts whole.
#pragma once

#include <string>
#include <vector>

#include "engine/sql/statement.h"

namespace vaskor::test {

inline std::string PlanRuler(char c) {
  return std::string(80, c);
}

inline std::string PlanTextOf(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\r\n") + WrapPlanText(line);
  return joined;
}

// The footer's time depends on the clock: it reads 0 seconds here.
inline std::string PlanWithoutSeconds(std::string plan) {
  const size_t in = plan.find(" rows affected in ");
  if (in != std::string::npos) plan.replace(in, plan.find(" seconds", in) - in, " rows affected in 0");
  return plan;
}

}  // namespace vaskor::test
