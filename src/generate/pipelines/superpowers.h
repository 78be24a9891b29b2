// The Superpowers and OMC pipelines' own steps (superpowers.cpp); the
// pipelines themselves are RunWithSuperpowers and RunWithOMCPipeline.
#pragma once

#include "base/duration.h"
#include "base/error.h"
#include "generate/generate.h"
#include "loop/loop.h"

namespace tarnwick::generate {

// BrainstormProbeTimeout when positive; else Timeout when positive and below
// 120 s; else 120 s.
base::Duration effectiveBrainstormProbeTimeout(const Options& opts);
base::Status requireCompletedLoopBeforeFinalGates(const loop::State& state);

}  // namespace tarnwick::generate
