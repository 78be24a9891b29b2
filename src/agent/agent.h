// Agent definitions: Markdown with YAML front matter, read strictly (name,
// model and a tools list are required).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnwick::agent {

struct Meta {
  std::string Name;
  std::string Description;
  std::vector<std::string> Tools;
  std::string Model;
  std::string Color;
};

struct Document {
  Meta meta;
  std::string body;  // trimmed
};

base::Result<Document> Parse(std::string_view doc);

}  // namespace tarnwick::agent
