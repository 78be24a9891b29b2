// The legacy pipeline's own steps (legacy.cpp); the pipeline itself is Run.
#pragma once

#include <string>

namespace tarnwick::generate {

std::string buildPrompt(const std::string& name, const std::string& description, const std::string& skillDir);

}  // namespace tarnwick::generate
