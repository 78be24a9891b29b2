#include <string>

#include "base/text.h"
#include "doctor/doctor.h"

namespace tarnwick::doctor {

ErrorClassification ClassifyClaudeError(const std::string& text) {
  const std::string t = base::ToLowerASCII(text);
  if (base::TrimSpace(t).empty()) return {"none", ""};
  auto any = [&](std::initializer_list<const char*> markers) {
    for (const char* m : markers) {
      if (base::Contains(t, m)) return true;
    }
    return false;
  };
  // A time-out while reading a JSON answer is transient, and "permission
  // denied" anywhere (a file-system error too) counts as authentication: the
  // order of these tests is part of the rule.
  if (any({"socket connection was closed unexpectedly", "connection reset", "connection refused", "fetch failed",
           "bad gateway", "service unavailable", "gateway timeout", "context deadline exceeded", "timeout",
           "temporarily unavailable"})) {
    return {"transient",
            "这是临时网络/API 链路问题；建议稍后重试、增大超时，普通 generate 默认不运行对抗评估，可在需要时使用 "
            "--adversarial 单独调试。"};
  }
  if (any({"not authenticated", "login", "unauthorized", "invalid api key", "authentication", "permission denied"})) {
    return {"auth", "检查 Claude 登录态、ANTHROPIC_API_KEY、apiKeyHelper 或 ~/.claude/settings.json 认证配置。"};
  }
  if (any({"settings.json", "json", "$claude_plugin_root"})) {
    return {"config", "检查 ~/.claude/settings.json、hooks 和 OMC hook 路径是否有效。"};
  }
  return {"runtime", "使用 tarnwick doctor --debug-bundle 收集诊断包，或加 -v 重新运行失败命令。"};
}

}  // namespace tarnwick::doctor
