#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tq::platform {

// A variable and the value WebKit's processes should find in their environment.
struct EnvironmentValue {
    const char* name;
    const char* value;
};

// JavaScriptCore's thresholds for its compilers in the web process. The page's start-up
// code runs often enough to reach the default thresholds, and the compiler work that
// follows stays resident for as long as the window lives: about 3.5 MiB for the
// optimizing compiler, about 2 MiB more for the baseline compiler and the machine code
// it writes for code that ran a few hundred times and then never again. Twenty times the
// default warm-up keeps such code in the interpreter; work that is really hot (the signature checks
// of a chat channel, say, whose loops count every turn) still reaches both compilers
// within a fraction of a second.
inline constexpr EnvironmentValue javascript_tuning[] = {
    {"JSC_thresholdForJITAfterWarmUp", "10000"},
    {"JSC_thresholdForJITSoon", "10000"},
    {"JSC_thresholdForOptimizeAfterWarmUp", "20000"},
    {"JSC_thresholdForOptimizeAfterLongWarmUp", "20000"},
    {"JSC_thresholdForOptimizeSoon", "20000"},
};

// Sets each of `values` that the environment does not hold yet, for as long as it lives,
// and then removes them again. WebKit starts its web process with the environment of
// the moment, so the process gets them, while the program's later children (agents, the
// person's browser) do not inherit settings that were only meant for it. A value the
// person set themselves is left as it is, both ways.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(std::span<const EnvironmentValue> values);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::string> m_set;
};

} // namespace tq::platform
